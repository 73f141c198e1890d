// The chunk memory pool and the read stream over memory committed directly
// from the operating system.
#ifndef TESSEL_ACCESS_STREAM_MEMORY_POOL_H
#define TESSEL_ACCESS_STREAM_MEMORY_POOL_H

#include "tessel/access/stream/alloc_memory_pool.h"
#include "tessel/access/stream/streams.h"
#include "tessel/config.h"

namespace tessel {
namespace access {

// A memory read stream whose data is one committed virtual-memory region owned
// by the stream, so a whole entry or file is held without fragmenting the heap.
// Not synchronised.
class TESSEL_API CVirtualMemReadStream : public CMemoryDataReadStream {
 public:
  CVirtualMemReadStream();
  ~CVirtualMemReadStream() override;

  // Releases the current data and commits size bytes, read from position 0.
  // On failure logs "虚拟内存申请失败", leaves the stream empty and returns 0.
  int ReAllocMem(unsigned long size);
  // Reads the rest of an open file (from its current pointer to its end) into
  // new committed memory. 0 when the size cannot be read or the memory not
  // committed; a failed or short read throws tessel::Exception.
  int InitDataFromFile(void* file);

 protected:
  void ResetData();
};

}  // namespace access
}  // namespace tessel

#endif
