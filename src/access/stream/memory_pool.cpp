// CAllocMemoryPool: square blocks of equal chunks, best fit by chunk size.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tessel/access/stream/alloc_memory_pool.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/types.h"
#include "util/scoped_enter.h"

namespace tessel {
namespace access {

namespace {

// The 28-byte head is padded to 32 and chunk strides to a multiple of 8 so
// every payload is 8-byte aligned (the pool holds pointers and doubles).
const uint64_t kHeadBytes = 32;
const uint64_t kHeadAccounted = 28;
const uint64_t kChunkHeadBytes = 8;
const unsigned int kMaxRoot = 255;  // group and index are 8-bit

inline uint64_t Stride(uint32_t chunkSize) {
  return (static_cast<uint64_t>(chunkSize) + kChunkHeadBytes + 7) & ~uint64_t(7);
}

// Internal forms of the chunk addressing: the exported members go through the
// dynamic symbol table, which costs more than the arithmetic itself.
inline tagCHUNKHEAD* ChunkAt(tagMEMORYHEAD* head, uint64_t n) {
  return reinterpret_cast<tagCHUNKHEAD*>(reinterpret_cast<unsigned char*>(head) + kHeadBytes +
                                         n * Stride(head->chunkSize));
}

inline tagCHUNKHEAD* GroupHead(tagMEMORYHEAD* head, unsigned int group) {
  return ChunkAt(head, static_cast<uint64_t>(group) * head->groupChunks);
}

template <class T>
void EraseKeepingOrder(std::vector<T*>& list, T* p) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == p) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

typedef ScopedEnter<CPoolLock> Hold;

// The best-fit block: the smallest chunk size that holds size, the first
// such in the list on a tie (so an exact fit ends the search).
inline tagMEMORYHEAD* BestFit(const std::vector<tagMEMORYHEAD*>& blocks, unsigned int size) {
  tagMEMORYHEAD* best = nullptr;
  for (tagMEMORYHEAD* h : blocks) {
    if (h->chunkSize < size || h->freeCount == 0) continue;
    if (h->chunkSize == size) return h;
    if (best == nullptr || h->chunkSize < best->chunkSize) best = h;
  }
  return best;
}

// A free chunk of a block with free chunks: the group last used, else the
// first group with one; in the group from the index last used to its end,
// then from its start.
inline tagCHUNKHEAD* FreeChunkOf(tagMEMORYHEAD* head, tagCHUNKHEAD** groupFirst) {
  const size_t stride = static_cast<size_t>(Stride(head->chunkSize));
  const size_t groupBytes = stride * head->groupChunks;
  unsigned char* chunks = reinterpret_cast<unsigned char*>(head) + kHeadBytes;
  unsigned int group = head->lastGroup < head->groups ? head->lastGroup : 0;
  unsigned char* first = chunks + group * groupBytes;
  if (reinterpret_cast<tagCHUNKHEAD*>(first)->groupFree == 0) {
    unsigned int g = 0;
    first = chunks;
    while (g < head->groups && reinterpret_cast<tagCHUNKHEAD*>(first)->groupFree == 0) {
      ++g;
      first += groupBytes;
    }
    if (g == head->groups) return nullptr;
  }
  *groupFirst = reinterpret_cast<tagCHUNKHEAD*>(first);
  const unsigned int n = head->groupChunks;
  const unsigned int start = head->lastIndex < n ? head->lastIndex : 0;
  unsigned char* end = first + n * stride;
  for (unsigned char* c = first + start * stride; c != end; c += stride)
    if (!reinterpret_cast<tagCHUNKHEAD*>(c)->inUse) return reinterpret_cast<tagCHUNKHEAD*>(c);
  for (unsigned char* c = first; c != first + start * stride; c += stride)
    if (!reinterpret_cast<tagCHUNKHEAD*>(c)->inUse) return reinterpret_cast<tagCHUNKHEAD*>(c);
  return nullptr;
}

// The group's first chunk, where the group's free count is kept.
inline tagCHUNKHEAD* GroupFirst(tagMEMORYHEAD* head, const tagCHUNKHEAD* chunk) {
  return reinterpret_cast<tagCHUNKHEAD*>(const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(chunk)) -
                                         static_cast<size_t>(chunk->index) * Stride(head->chunkSize));
}

}  // namespace

CAllocMemoryPool::CAllocMemoryPool(unsigned int unit)
    : m_unit(unit ? unit : 1), m_used(0), m_reserved(0) {}

CAllocMemoryPool::~CAllocMemoryPool() { FreeAll(); }

unsigned int CAllocMemoryPool::CalculateBestMemoryBlockSize(unsigned int size) const {
  // Single precision as the pool has always rounded; large sizes where float
  // loses the last units fall back to exact integer arithmetic so a chunk is
  // never smaller than the request.
  float rounded = std::ceil(static_cast<float>(size) / static_cast<float>(m_unit)) *
                  static_cast<float>(m_unit);
  if (rounded >= static_cast<float>(size) && rounded < 4294967040.0f) {
    unsigned int r = static_cast<unsigned int>(rounded);
    if (r >= size) return r;
  }
  uint64_t exact = (static_cast<uint64_t>(size) + m_unit - 1) / m_unit * m_unit;
  return exact > 0xFFFFFFFFu ? size : static_cast<unsigned int>(exact);
}

unsigned int CAllocMemoryPool::CalculateNeededChunks(unsigned int size) const {
  return static_cast<unsigned int>((static_cast<uint64_t>(size) + m_unit - 1) / m_unit);
}

unsigned int CAllocMemoryPool::CalculateBestMemoryChunkCount(unsigned int count,
                                                             unsigned int* rootOut) {
  unsigned int root = static_cast<unsigned int>(std::ceil(std::sqrt(static_cast<double>(count))));
  if (root < 1) root = 1;
  if (root > kMaxRoot) root = kMaxRoot;
  if (rootOut) *rootOut = root;
  return root * root;
}

int CAllocMemoryPool::FindCanAllocMemory(unsigned int size) const {
  // The same choice as BestFit, as an index.
  int best = -1;
  for (size_t i = 0; i < m_freeBlocks.size(); ++i) {
    const tagMEMORYHEAD* h = m_freeBlocks[i];
    if (h->chunkSize < size || h->freeCount == 0) continue;
    if (best < 0 || h->chunkSize < m_freeBlocks[static_cast<size_t>(best)]->chunkSize)
      best = static_cast<int>(i);
  }
  return best;
}

tagMEMORYHEAD* CAllocMemoryPool::FindBestMemoryHead(unsigned int size) const {
  int i = FindCanAllocMemory(size);
  return i < 0 ? nullptr : m_freeBlocks[static_cast<size_t>(i)];
}

tagCHUNKHEAD* CAllocMemoryPool::GetMemoryChunkHead(tagMEMORYHEAD* head, unsigned int group,
                                                   unsigned int index) {
  return ChunkAt(head, static_cast<uint64_t>(group) * head->groupChunks + index);
}

tagCHUNKHEAD* CAllocMemoryPool::GetGroupChunkHead(tagMEMORYHEAD* head, unsigned int group) {
  return GroupHead(head, group);
}

tagCHUNKHEAD* CAllocMemoryPool::LookupMemoryChunk(tagMEMORYHEAD* head) const {
  if (!head || head->freeCount == 0) return nullptr;
  tagCHUNKHEAD* first = nullptr;
  return FreeChunkOf(head, &first);
}

tagMEMORYHEAD* CAllocMemoryPool::ExtandMemoryChunk(unsigned int chunkSize, unsigned int count) {
  unsigned int root = 1;
  unsigned int total = CalculateBestMemoryChunkCount(count, &root);
  uint64_t stride = Stride(chunkSize);
  uint64_t bytes = kHeadBytes + static_cast<uint64_t>(total) * stride;
  // Chunk heads find their block by a 32-bit offset.
  if (bytes > 0xFFFFFFFFu || bytes > static_cast<uint64_t>(SIZE_MAX)) AtlThrow(kE_OUTOFMEMORY);
  tagMEMORYHEAD* head =
      static_cast<tagMEMORYHEAD*>(CMemBaseAlloc::ExpMalloc(static_cast<size_t>(bytes)));
  head->total = total;
  head->chunkSize = chunkSize;
  head->freeCount = total;
  head->groups = root;
  head->groupChunks = root;
  head->lastGroup = 0;
  head->lastIndex = 0;
  for (unsigned int g = 0; g < root; ++g) {
    for (unsigned int i = 0; i < root; ++i) {
      tagCHUNKHEAD* c = ChunkAt(head, static_cast<uint64_t>(g) * root + i);
      c->inUse = 0;
      c->group = static_cast<uint8_t>(g);
      c->index = static_cast<uint8_t>(i);
      c->groupFree = i == 0 ? static_cast<uint8_t>(root & 0xFF) : 0;
      c->headOffset = static_cast<uint32_t>(reinterpret_cast<unsigned char*>(c) -
                                            reinterpret_cast<unsigned char*>(head));
    }
  }
  try {
    // The free list never holds more blocks than there are: with room for
    // all of them, Free never has to grow it.
    m_freeBlocks.reserve(m_blocks.size() + 1);
    m_blocks.push_back(head);
    m_freeBlocks.push_back(head);
  } catch (const std::bad_alloc&) {
    std::free(head);
    AtlThrow(kE_OUTOFMEMORY);
  }
  return head;
}

// Alloc and Free work through these inline forms: the exported members
// would be reached through the dynamic symbol table.
namespace {

inline void* TakeChunk(std::vector<tagMEMORYHEAD*>& freeBlocks, unsigned int& used, tagMEMORYHEAD* head,
                       tagCHUNKHEAD* chunk, tagCHUNKHEAD* groupFirst) {
  chunk->inUse = 1;
  --head->freeCount;
  --groupFirst->groupFree;
  head->lastGroup = chunk->group;
  head->lastIndex = chunk->index;
  ++used;
  if (head->freeCount == 0) EraseKeepingOrder(freeBlocks, head);
  return chunk + 1;
}

// The chunk's block when the chunk was in use, else null.
inline tagMEMORYHEAD* ReturnChunk(std::vector<tagMEMORYHEAD*>& freeBlocks, unsigned int& used,
                                  tagCHUNKHEAD* chunk) noexcept {
  if (!chunk->inUse) return nullptr;  // a second Free of the same chunk changes nothing
  tagMEMORYHEAD* head = reinterpret_cast<tagMEMORYHEAD*>(reinterpret_cast<unsigned char*>(chunk) -
                                                         chunk->headOffset);
  chunk->inUse = 0;
  ++head->freeCount;
  ++GroupFirst(head, chunk)->groupFree;
  head->lastGroup = chunk->group;
  head->lastIndex = chunk->index;
  --used;
  if (head->freeCount == 1) freeBlocks.push_back(head);  // room reserved when the block was made
  return head;
}

}  // namespace

void* CAllocMemoryPool::AllocChunk(tagMEMORYHEAD* head, tagCHUNKHEAD* chunk) {
  return TakeChunk(m_freeBlocks, m_used, head, chunk, GroupFirst(head, chunk));
}

void CAllocMemoryPool::FreeMemoryAt(tagMEMORYHEAD* head) {
  EraseKeepingOrder(m_freeBlocks, head);
  EraseKeepingOrder(m_blocks, head);
  std::free(head);
}

void CAllocMemoryPool::FreeChunk(tagCHUNKHEAD* chunk, int release) {
  tagMEMORYHEAD* head = ReturnChunk(m_freeBlocks, m_used, chunk);
  if (head && release && head->freeCount == head->total) FreeMemoryAt(head);
}

void* CAllocMemoryPool::Alloc(unsigned int size, unsigned int count, int roundUp) {
  if (size == 0) return nullptr;
  // A block that fits exists nearly always: that path neither throws nor
  // allocates; making a new block is left to the slow path.
  m_cs.Enter();
  tagMEMORYHEAD* head = BestFit(m_freeBlocks, size);
  if (head) {
    tagCHUNKHEAD* first = nullptr;
    tagCHUNKHEAD* chunk = FreeChunkOf(head, &first);
    void* p = chunk ? TakeChunk(m_freeBlocks, m_used, head, chunk, first) : nullptr;
    m_cs.Leave();
    return p;
  }
  m_cs.Leave();
  return AllocInNewBlock(size, count, roundUp);
}

void* CAllocMemoryPool::AllocInNewBlock(unsigned int size, unsigned int count, int roundUp) {
  Hold lock(m_cs);
  tagMEMORYHEAD* head = BestFit(m_freeBlocks, size);  // another thread may have made one meanwhile
  if (!head) {
    unsigned int chunkSize = roundUp ? CalculateBestMemoryBlockSize(size) : size;
    head = ExtandMemoryChunk(chunkSize, count);
  }
  tagCHUNKHEAD* first = nullptr;
  tagCHUNKHEAD* chunk = head->freeCount != 0 ? FreeChunkOf(head, &first) : nullptr;
  if (!chunk) return nullptr;
  return TakeChunk(m_freeBlocks, m_used, head, chunk, first);
}

void CAllocMemoryPool::Free(void* p, int release) {
  if (!p) return;
  Hold lock(m_cs);
  tagMEMORYHEAD* head = ReturnChunk(m_freeBlocks, m_used, static_cast<tagCHUNKHEAD*>(p) - 1);
  if (head && release && head->freeCount == head->total) FreeMemoryAt(head);
}

void CAllocMemoryPool::FreeAll() {
  Hold lock(m_cs);
  for (size_t i = m_blocks.size(); i > 0; --i) std::free(m_blocks[i - 1]);
  m_blocks.clear();
  m_freeBlocks.clear();
  m_used = 0;
}

void CAllocMemoryPool::ClearUp() {
  Hold lock(m_cs);
  std::vector<tagMEMORYHEAD*> keep;
  keep.reserve(m_blocks.size());
  for (tagMEMORYHEAD* h : m_blocks) {
    if (h->freeCount == h->total) {
      EraseKeepingOrder(m_freeBlocks, h);
      std::free(h);
    } else {
      keep.push_back(h);
    }
  }
  m_blocks.swap(keep);
}

uint64_t CAllocMemoryPool::TotalAllocBytes() {
  Hold lock(m_cs);
  uint64_t sum = 0;
  for (const tagMEMORYHEAD* h : m_blocks)
    sum += kHeadAccounted + static_cast<uint64_t>(h->total) * (h->chunkSize + kChunkHeadBytes);
  return sum;
}

unsigned int CAllocMemoryPool::UsedChunks() {
  Hold lock(m_cs);
  return m_used;
}

size_t CAllocMemoryPool::BlockCount() {
  Hold lock(m_cs);
  return m_blocks.size();
}

}  // namespace access
}  // namespace tessel
