// Small named value stores: CMetaVariant values keyed by name, per tree-list
// item (IMetaDataAccess) or grouped by an integer type and shared between
// threads (CTypeMetaDataAccess).
#ifndef TESSEL_PARALLEL_CALC_META_DATA_ACCESS_H
#define TESSEL_PARALLEL_CALC_META_DATA_ACCESS_H

#include <cstdint>
#include <functional>
#include <map>

#include "tessel/config.h"
#include "tessel/foundation/thread.h"
#include "tessel/foundation/types.h"

namespace tessel {
namespace parallel {

// A bool, long, double or owned text. Texts convert as _wtof/_wtol do,
// doubles to long by truncation toward zero.
class TESSEL_API CMetaVariant {
 public:
  CMetaVariant();  // long 0
  CMetaVariant(bool value);
  CMetaVariant(long value);
  CMetaVariant(double value);
  CMetaVariant(const wchar_t* value);  // copied
  CMetaVariant(const CMetaVariant& other);
  virtual ~CMetaVariant();

  CMetaVariant& operator=(const CMetaVariant& other);
  CMetaVariant& operator=(bool value);
  CMetaVariant& operator=(long value);
  CMetaVariant& operator=(double value);
  CMetaVariant& operator=(const wchar_t* value);

  operator double() const;
  operator long() const;
  operator bool() const;
  // The stored text; null unless this holds a text.
  operator const wchar_t*() const;

  void clearData();

 private:
  enum { kBool = 1, kLong = 2, kDouble = 3, kString = 4 };
  void Release();
  void SetText(const wchar_t* value);

  int32_t m_type;
  union {
    bool b;
    long l;
    double d;
    wchar_t* s;
  } m_value;
};

// Lookups take a const wchar_t* without building a string.
typedef std::map<CString, CMetaVariant, std::less<> > CMetaDataMap;

class TESSEL_API IMetaDataAccess {
 public:
  virtual ~IMetaDataAccess() {}
  virtual CMetaDataMap* getMetaDataMap() = 0;

  // The map of getMetaDataMap(), without locking.
  void setMetaData(const wchar_t* name, const CMetaVariant& value);
  // def when absent; null for an entry that is not a text.
  const wchar_t* getMetaString(const wchar_t* name, const wchar_t* def);
  long getMetaLong(const wchar_t* name, long def);
  bool getMetaBool(const wchar_t* name, bool def);
  double getMetaDouble(const wchar_t* name, double def);
};

// Values grouped by type, shared between threads: reads take the shared
// lock, writes and map creation the exclusive one.
class TESSEL_API CTypeMetaDataAccess {
 public:
  CTypeMetaDataAccess();
  virtual ~CTypeMetaDataAccess();
  CTypeMetaDataAccess(const CTypeMetaDataAccess&) = delete;
  CTypeMetaDataAccess& operator=(const CTypeMetaDataAccess&) = delete;

  virtual void setValue(int type, const wchar_t* name, const CMetaVariant& value);
  virtual bool getValue(int type, const wchar_t* name, CMetaVariant& out);
  virtual bool getBoolValue(int type, const wchar_t* name, bool def);
  virtual long getLongValue(int type, const wchar_t* name, long def);
  virtual double getDoubleValue(int type, const wchar_t* name, double def);
  // Valid until the entry changes; null for an entry that is not a text.
  virtual const wchar_t* getStringValue(int type, const wchar_t* name, const wchar_t* def);
  // Created when absent.
  virtual CMetaDataMap* getTypeMap(int type);
  virtual void RemoveAll();
  virtual void RemoveAllByType(int type);

 protected:
  virtual CMetaDataMap* getNonLockTypeMap(int type);

 private:
  CRWLock m_lock;
  std::map<int, CMetaDataMap> m_types;  // nodes are stable: map pointers stay valid
};

}  // namespace parallel
}  // namespace tessel

#endif
