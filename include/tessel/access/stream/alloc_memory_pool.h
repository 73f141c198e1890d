// Chunk memory pool: many small allocations of a few size classes served from
// large blocks that are allocated in one piece and given back together.
//
// Block layout: a 28-byte tagMEMORYHEAD (padded to 32 so payloads are 8-byte
// aligned on every target), then root x root chunks in root groups, each chunk
// an 8-byte tagCHUNKHEAD followed by its payload. The chunk head refers to its
// block by a 32-bit byte offset instead of a pointer, so the head stays 8 bytes
// on 64-bit targets too. TotalAllocBytes() reports 28 + total x (size + 8) per
// block on every target (the pool's accounting unit, independent of padding).
#ifndef TESSEL_ACCESS_STREAM_ALLOC_MEMORY_POOL_H
#define TESSEL_ACCESS_STREAM_ALLOC_MEMORY_POOL_H

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "tessel/config.h"
#include "tessel/foundation/thread.h"

namespace tessel {
namespace access {

class TESSEL_API IAllocMemoryPool {
 public:
  virtual ~IAllocMemoryPool() {}
  // At least size bytes, or null for size 0. count: chunks the caller expects
  // to need (sizes a new block); roundUp: round a new block's chunk size up to
  // the pool's unit.
  virtual void* Alloc(unsigned int size, unsigned int count, int roundUp) = 0;
  // Returns the chunk holding p (null ignored); release gives an unused block
  // back at once.
  virtual void Free(void* p, int release) = 0;
  virtual void FreeAll() = 0;
  virtual void ClearUp() = 0;
  virtual uint64_t TotalAllocBytes() = 0;
};

struct tagMEMORYHEAD {
  uint32_t total;          // groups x chunks per group
  uint32_t chunkSize;      // payload bytes of each chunk
  uint32_t freeCount;
  uint32_t groups;
  uint32_t groupChunks;    // chunks per group (== groups)
  uint32_t lastGroup;      // group of the chunk last taken or returned
  uint32_t lastIndex;      // its index within the group
};

struct tagCHUNKHEAD {
  uint8_t inUse;
  uint8_t group;
  uint8_t index;
  uint8_t groupFree;       // kept in the group's first chunk only
  uint32_t headOffset;     // bytes back from this head to its block's tagMEMORYHEAD
};

// The pool's critical section (see CSpinCriticalSection): the pool holds it
// for a few dozen instructions per call.
typedef CSpinCriticalSection CPoolLock;

class TESSEL_API CAllocMemoryPool : public IAllocMemoryPool {
 public:
  explicit CAllocMemoryPool(unsigned int unit);
  ~CAllocMemoryPool() override;
  CAllocMemoryPool(const CAllocMemoryPool&) = delete;
  CAllocMemoryPool& operator=(const CAllocMemoryPool&) = delete;

  void* Alloc(unsigned int size, unsigned int count, int roundUp) override;
  void Free(void* p, int release) override;
  void FreeAll() override;
  void ClearUp() override;
  uint64_t TotalAllocBytes() override;

  // Chunks handed out and not yet freed (diagnostics and tests).
  unsigned int UsedChunks();
  // Blocks currently held.
  size_t BlockCount();

 protected:
  unsigned int CalculateBestMemoryBlockSize(unsigned int size) const;
  unsigned int CalculateNeededChunks(unsigned int size) const;
  static unsigned int CalculateBestMemoryChunkCount(unsigned int count, unsigned int* root);
  // Index in the free-block list of the best-fit block for size, or -1.
  int FindCanAllocMemory(unsigned int size) const;
  tagMEMORYHEAD* FindBestMemoryHead(unsigned int size) const;
  tagCHUNKHEAD* LookupMemoryChunk(tagMEMORYHEAD* head) const;
  tagMEMORYHEAD* ExtandMemoryChunk(unsigned int chunkSize, unsigned int count);
  void* AllocChunk(tagMEMORYHEAD* head, tagCHUNKHEAD* chunk);
  void FreeChunk(tagCHUNKHEAD* chunk, int release);
  void FreeMemoryAt(tagMEMORYHEAD* head);
  static tagCHUNKHEAD* GetGroupChunkHead(tagMEMORYHEAD* head, unsigned int group);
  static tagCHUNKHEAD* GetMemoryChunkHead(tagMEMORYHEAD* head, unsigned int group,
                                          unsigned int index);

  std::vector<tagMEMORYHEAD*> m_blocks;      // in order of creation
  std::vector<tagMEMORYHEAD*> m_freeBlocks;  // blocks with at least one free chunk
  unsigned int m_unit;
  unsigned int m_used;
  unsigned int m_reserved;
  CPoolLock m_cs;

 private:
  void* AllocInNewBlock(unsigned int size, unsigned int count, int roundUp);
};

}  // namespace access
}  // namespace tessel

#endif
