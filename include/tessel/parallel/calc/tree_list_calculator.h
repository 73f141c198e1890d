// Single-threaded calculator for the rows of a tree list whose values depend
// on each other: the host's proxy computes one item at a time and may ask for
// another item's results, which is then computed first (depth first). A
// calculation stack catches items that depend on themselves.
#ifndef TESSEL_PARALLEL_CALC_TREE_LIST_CALCULATOR_H
#define TESSEL_PARALLEL_CALC_TREE_LIST_CALCULATOR_H

#include <cstddef>
#include <memory>
#include <vector>

#include "tessel/config.h"
#include "tessel/foundation/types.h"
#include "tessel/parallel/calc/meta_data_access.h"

namespace tessel {
namespace parallel {

class CSimpleCalculator;

// One host object to compute, with its results by name.
class TESSEL_API CTreeListCalcItem : public IMetaDataAccess {
 public:
  CTreeListCalcItem(void* calcObject, void* parentObject, unsigned long calcParam);
  ~CTreeListCalcItem() override;

  CMetaDataMap* getMetaDataMap() override;

  void* getCalcObject() const { return m_calcObject; }
  void* getParentObject() const { return m_parentObject; }
  unsigned long getCalcParam() const { return m_calcParam; }
  void setCalcComplete() { m_complete = 1; }
  bool hasCalcComplete() const { return m_complete != 0; }
  void setCalcResult(const wchar_t* name, double value);
  double getCalcResult(const wchar_t* name, double def);

 private:
  void* m_calcObject;
  void* m_parentObject;
  unsigned long m_calcParam;
  int m_complete;
  CMetaDataMap m_metaData;
};

// Owned items in the order the proxy added them.
class TESSEL_API CTreeListCalcItemArray {
 public:
  CTreeListCalcItemArray();
  virtual ~CTreeListCalcItemArray();
  CTreeListCalcItemArray(const CTreeListCalcItemArray&) = delete;
  CTreeListCalcItemArray& operator=(const CTreeListCalcItemArray&) = delete;

  CTreeListCalcItem* Add(void* calcObject, void* parentObject, unsigned long calcParam);
  void DeleteAll();

  size_t GetCount() const { return m_items.size(); }
  bool IsEmpty() const { return m_items.empty(); }
  // An index outside the array throws CAtlException(E_INVALIDARG).
  CTreeListCalcItem* GetAt(size_t index) const;
  CTreeListCalcItem* operator[](size_t index) const { return GetAt(index); }

 private:
  friend class CTreeListCalculator;
  // The first item added for the object, or null.
  CTreeListCalcItem* FindFirst(void* calcObject) const;

  void Index(CTreeListCalcItem* item);

  std::vector<CTreeListCalcItem*> m_items;
  // Open-addressing table from object to its first item (a free slot has no
  // item): lookups stay at about one cache line over large lists.
  struct Slot {
    void* object;
    CTreeListCalcItem* item;
  };
  std::vector<Slot> m_index;
  size_t m_indexed;
};

class ITreeListCalculator;

// Implemented by the host.
class TESSEL_API ITreeListCalcProxy {
 public:
  virtual ~ITreeListCalcProxy() {}
  // One item per host object to compute, in calculation order.
  virtual void fillCalcItems(CTreeListCalcItemArray& items) = 0;
  // Readable name, shown in the nesting message.
  virtual CString getItemName(CTreeListCalcItem* item) = 0;
  // Computes the item and stores its results on it; may call the
  // calculator's calcFormula and findItemByObject.
  virtual void calcItem(ITreeListCalculator* calculator, CTreeListCalcItem* item) = 0;
  virtual double getVariableValue(ITreeListCalculator* calculator, const wchar_t* name) = 0;
};

class TESSEL_API ITreeListCalculator {
 public:
  virtual ~ITreeListCalculator() {}
  virtual void calcTreeList(ITreeListCalcProxy* proxy) = 0;
  virtual ITreeListCalcProxy* getCalcProxy() = 0;
  virtual double calcFormula(const wchar_t* formula) = 0;
  virtual CTreeListCalcItem* findItemByObject(void* object, int calcIfNeeded) = 0;
  virtual const CTreeListCalcItemArray& getCalcResultArray() = 0;
  virtual void clearCalcResult() = 0;
};

// Failures (a cycle, an unknown object, a formula that does not compute)
// throw tessel::Exception; nothing is caught inside.
class TESSEL_API CTreeListCalculator : public ITreeListCalculator {
 public:
  CTreeListCalculator();
  ~CTreeListCalculator() override;
  CTreeListCalculator(const CTreeListCalculator&) = delete;
  CTreeListCalculator& operator=(const CTreeListCalculator&) = delete;

  void calcTreeList(ITreeListCalcProxy* proxy) override;
  ITreeListCalcProxy* getCalcProxy() override;
  // Empty gives 0.0; variables are asked of the proxy once per occurrence
  // (0.0 while there is no proxy).
  double calcFormula(const wchar_t* formula) override;
  CTreeListCalcItem* findItemByObject(void* object, int calcIfNeeded) override;
  const CTreeListCalcItemArray& getCalcResultArray() override;
  void clearCalcResult() override;

 protected:
  void calcItemAt(CTreeListCalcItem* item);

 private:
  ITreeListCalcProxy* m_proxy;
  CTreeListCalcItemArray m_items;
  std::vector<CTreeListCalcItem*> m_stack;  // items being computed, innermost last
  // One formula calculator per nesting level of calcFormula, kept between
  // calls: its fixed tables are large to set up.
  std::vector<std::unique_ptr<CSimpleCalculator> > m_calculators;
  size_t m_formulaDepth;
};

}  // namespace parallel
}  // namespace tessel

#endif
