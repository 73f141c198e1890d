// Typed variant values with pooled texts, and integer-keyed property maps.
#ifndef TESSEL_DATA_OBJECT_H
#define TESSEL_DATA_OBJECT_H

#include <cstdint>

#include "tessel/foundation/types.h"

namespace tessel {
namespace data {

// Values start at 1, so the 0 that GetType returns for an object left without a value matches none
// of them.
enum eBasicDataType { eInteger = 1, eFloat = 2, eChars = 3 };

// One value record; texts are shared through the process-wide pool.
struct tagObjectData {
  eBasicDataType _eValueType;
  volatile long _nRefCount;
  // Only the member that _eValueType names holds a value; reading another member gives nothing
  // meaningful.
  union {
    int _nValue;
    double _dValue;
    wchar_t* _pValue;
  } _value;
};

class TESSEL_API CObject {
 public:
  explicit CObject(int value);
  explicit CObject(double value);
  CObject(const wchar_t* value);
  CObject(const CString& value);
  CObject(eBasicDataType type, CString val);
  CObject(const CObject& other);
  CObject& operator=(const CObject& other);
  ~CObject();

  // 0 for an object left without a value.
  eBasicDataType GetType() const;
  double ToDouble() const;
  int ToInt() const;
  wchar_t* ToChar() const;
  CString ToString() const;
  bool TryToString(CString& out) const;
  CString Literally() const;

  bool operator==(const CObject& other) const;
  // Defined as the negation of operator==, so any change to equality changes both operators.
  bool operator!=(const CObject& other) const { return !(*this == other); }

  // The record (tests see the pool's sharing through it).
  const tagObjectData* GetData() const { return _pObjectData; }

 private:
  void CopyFrom(const CObject& other);
  void Release();

  tagObjectData* _pObjectData;
};

// An opaque cursor: each POSITION this map hands out is one of its node pointers.
typedef void* POSITION;

// int -> owned CObject*, 10 buckets with the newest node first in each.
class TESSEL_API CPropMap {
 public:
  struct CObjectNode {
    CObjectNode* m_pNext;
    CObject* m_value;
    int m_key;
  };

  CPropMap();
  ~CPropMap();
  CPropMap(const CPropMap&) = delete;
  CPropMap& operator=(const CPropMap&) = delete;

  void Init();
  POSITION SetAt(int key, const CObject* value);
  POSITION SetValue(int key, CObject* value);
  bool Lookup(int key, CObject*& value) const;
  CObject* GetValue(int key) const;
  bool GetValue(int key, CObject*& value) const;
  CObjectNode* Find(int key) const;
  POSITION GetPosition(int key) const;
  bool RemoveKey(int key);
  bool DeleteKey(int key);
  void RemoveAll();
  void DeleteAll();
  int GetCount() const { return m_nCount; }
  bool IsEmpty() const { return m_nCount == 0; }

  POSITION GetStartPosition() const;
  CObjectNode* GetNext(POSITION& pos) const;
  int GetNextKey(POSITION& pos) const;
  CObject* GetNextValue(POSITION& pos) const;
  // Only casts the cursor back to a node and checks nothing, so pos must be a non-null POSITION
  // from this same map.
  CObjectNode* GetAt(POSITION pos) const { return static_cast<CObjectNode*>(pos); }
  int GetKeyAt(POSITION pos) const { return GetAt(pos)->m_key; }
  CObject* GetValueAt(POSITION pos) const { return GetAt(pos)->m_value; }

  void FreeNode(CObjectNode* node);
  CObjectNode* NewNode(int key, unsigned bucket);

 private:
  enum { kBuckets = 10, kBlockSize = 10 };
  // The key is turned unsigned before the modulo, so negative keys also land in 0..9; for example
  // 23 goes to bucket 3, and -1 becomes 4294967295 with a 32-bit unsigned and goes to bucket 5.
  static unsigned Bucket(int key) { return static_cast<unsigned>(key) % kBuckets; }
  POSITION PositionAfter(CObjectNode* node) const;
  bool Unlink(int key, bool deleteValue);
  void FreeBlocks();

  // Chain heads indexed by Bucket(key); a new node goes at the head of its chain.
  CObjectNode** m_pHashTable;
  int m_nCount;
  CObjectNode* m_pFreeList;
  struct Block;
  Block* m_pBlocks;
};

}  // namespace data
}  // namespace tessel

#endif
