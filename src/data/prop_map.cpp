/*
 * Maps int keys to owned CObject pointers through a fixed count of bucket chains whose nodes come
 * from pooled blocks. Nodes are taken from a free list refilled one Block at a time, and all
 * blocks are released together once the count returns to zero. The table is allocated on the first
 * SetAt. POSITION is simply a node pointer, walked bucket by bucket and along each chain. Remove
 * functions leave values to the caller; Delete functions free them.
 */
#include <new>

#include "tessel/data/object.h"

namespace tessel {
namespace data {

struct CPropMap::Block {
  Block* next;
  CObjectNode nodes[kBlockSize];
};

CPropMap::CPropMap() : m_pHashTable(nullptr), m_nCount(0), m_pFreeList(nullptr), m_pBlocks(nullptr) {}

CPropMap::~CPropMap() {
  delete[] m_pHashTable;
  FreeBlocks();
}

void CPropMap::Init() {
  if (m_pHashTable) return;
  // The trailing () zeroes every bucket head.
  m_pHashTable = new CObjectNode*[kBuckets]();
}

void CPropMap::FreeBlocks() {
  while (m_pBlocks) {
    Block* b = m_pBlocks;
    m_pBlocks = b->next;
    delete b;
  }
  m_pFreeList = nullptr;
}

CPropMap::CObjectNode* CPropMap::NewNode(int key, unsigned bucket) {
  if (!m_pFreeList) {
    Block* b = new Block;
    b->next = m_pBlocks;
    m_pBlocks = b;
    // Threads the new block onto the free list in reverse, so nodes are handed out from index 0
    // upward.
    for (int i = kBlockSize - 1; i >= 0; --i) {
      b->nodes[i].m_pNext = m_pFreeList;
      m_pFreeList = &b->nodes[i];
    }
  }
  CObjectNode* node = m_pFreeList;
  m_pFreeList = node->m_pNext;
  node->m_key = key;
  node->m_value = nullptr;
  // New nodes go at the head of their chain, so within a bucket the newest key is visited first.
  node->m_pNext = m_pHashTable[bucket];
  m_pHashTable[bucket] = node;
  ++m_nCount;
  return node;
}

void CPropMap::FreeNode(CObjectNode* node) {
  node->m_value = nullptr;
  node->m_pNext = m_pFreeList;
  m_pFreeList = node;
  // When the last node is freed, all blocks go at once, free list included.
  if (--m_nCount == 0) FreeBlocks();
}

CPropMap::CObjectNode* CPropMap::Find(int key) const {
  if (!m_pHashTable) return nullptr;
  for (CObjectNode* n = m_pHashTable[Bucket(key)]; n; n = n->m_pNext)
    if (n->m_key == key) return n;
  return nullptr;
}

POSITION CPropMap::GetPosition(int key) const { return Find(key); }

POSITION CPropMap::SetAt(int key, const CObject* value) {
  Init();
  CObjectNode* node = Find(key);
  if (node) {
    // The map owns its values: a replaced value is deleted unless the same pointer is set again.
    if (node->m_value != value) delete node->m_value;
  } else {
    node = NewNode(key, Bucket(key));
  }
  node->m_value = const_cast<CObject*>(value);
  return node;
}

POSITION CPropMap::SetValue(int key, CObject* value) { return SetAt(key, value); }

bool CPropMap::Lookup(int key, CObject*& value) const {
  CObjectNode* n = Find(key);
  if (!n) return false;
  value = n->m_value;
  return true;
}

CObject* CPropMap::GetValue(int key) const {
  CObjectNode* n = Find(key);
  return n ? n->m_value : nullptr;
}

bool CPropMap::GetValue(int key, CObject*& value) const { return Lookup(key, value); }

bool CPropMap::Unlink(int key, bool deleteValue) {
  if (!m_pHashTable) return false;
  CObjectNode** link = &m_pHashTable[Bucket(key)];
  // link follows the pointer that refers to n, so unlinking works the same for a chain head and a
  // later node.
  for (CObjectNode* n = *link; n; link = &n->m_pNext, n = n->m_pNext) {
    if (n->m_key != key) continue;
    *link = n->m_pNext;
    if (deleteValue) delete n->m_value;
    FreeNode(n);
    return true;
  }
  return false;
}

bool CPropMap::RemoveKey(int key) { return Unlink(key, false); }
bool CPropMap::DeleteKey(int key) { return Unlink(key, true); }

void CPropMap::RemoveAll() {
  // Values are left alive here; DeleteAll deletes them first.
  delete[] m_pHashTable;
  m_pHashTable = nullptr;
  m_nCount = 0;
  FreeBlocks();
}

void CPropMap::DeleteAll() {
  if (m_pHashTable) {
    for (int b = 0; b < kBuckets; ++b)
      for (CObjectNode* n = m_pHashTable[b]; n; n = n->m_pNext) delete n->m_value;
  }
  RemoveAll();
}

POSITION CPropMap::GetStartPosition() const {
  if (!m_pHashTable || m_nCount == 0) return nullptr;
  for (int b = 0; b < kBuckets; ++b)
    if (m_pHashTable[b]) return m_pHashTable[b];
  return nullptr;
}

POSITION CPropMap::PositionAfter(CObjectNode* node) const {
  if (node->m_pNext) return node->m_pNext;
  // At a chain's end the walk resumes at the next nonempty bucket after the node's own.
  for (unsigned b = Bucket(node->m_key) + 1; b < kBuckets; ++b)
    if (m_pHashTable[b]) return m_pHashTable[b];
  return nullptr;
}

CPropMap::CObjectNode* CPropMap::GetNext(POSITION& pos) const {
  CObjectNode* node = static_cast<CObjectNode*>(pos);
  if (!node) return nullptr;
  pos = PositionAfter(node);
  return node;
}

int CPropMap::GetNextKey(POSITION& pos) const {
  CObjectNode* n = GetNext(pos);
  // The end of iteration also reads as 0, the same as a real key 0.
  return n ? n->m_key : 0;
}

CObject* CPropMap::GetNextValue(POSITION& pos) const {
  CObjectNode* n = GetNext(pos);
  return n ? n->m_value : nullptr;
}

}  // namespace data
}  // namespace tessel
