// Memory read and write streams, and the read stream over committed memory.
#include <cstring>

#include "platform/platform.h"
#include "tessel/access/stream/memory_pool.h"
#include "tessel/access/stream/streams.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/log.h"
#include "tessel/foundation/text.h"

namespace tessel {
namespace access {

namespace {
// The unit is the pool's rounding step: with roundUp, a chunk size is taken up to the next
// multiple of 32.
const unsigned int kPoolUnit = 32;
const uint64_t kMaxLength = 0xFFFFFFFFu;  // positions are 32-bit
// Blocks asked of the pool for each new piece of its memory.
const unsigned int kMinPiece = 2;
// The block count passed as a hint is held between kMinPiece and kMaxPiece.
const unsigned int kMaxPiece = 1024;
}  // namespace

// ------------------------------------------------------------------ read stream

CMemoryDataReadStream::CMemoryDataReadStream()
    : m_data(nullptr), m_length(0), m_current(nullptr), m_pool(kPoolUnit), m_chunk(nullptr) {}

// The stream takes over the buffer; a null buffer gives an empty stream of length 0.
CMemoryDataReadStream::CMemoryDataReadStream(c_buffer_ptr buffer)
    : m_data(nullptr), m_owned(buffer), m_length(0), m_current(nullptr), m_pool(kPoolUnit),
      m_chunk(nullptr) {
  m_data = m_owned.get();
  m_length = m_data ? static_cast<uint32_t>(m_owned.length()) : 0;
  m_current = m_data;
}

// The memory stays the caller's: the destructor frees only m_chunk, so data must outlive the
// stream. Lengths above 32 bits are clamped.
CMemoryDataReadStream::CMemoryDataReadStream(void* data, unsigned long length)
    : m_data(static_cast<unsigned char*>(data)),
      m_length(data ? static_cast<uint32_t>(length > kMaxLength ? kMaxLength : length) : 0),
      m_current(static_cast<unsigned char*>(data)),
      m_pool(kPoolUnit),
      m_chunk(nullptr) {}

CMemoryDataReadStream::~CMemoryDataReadStream() {
  // Release 1 lets the pool drop the chunk's block once all of that block's chunks are free.
  if (m_chunk) m_pool.Free(m_chunk, 1);
}

// Reaching the end is not a failure: the call returns 1 with read set to 0, and only a null buffer
// or a zero count returns 0.
int CMemoryDataReadStream::Read(void* buffer, unsigned long count, unsigned long& read) {
  if (!buffer || count == 0) {
    read = 0;
    return 0;
  }
  // Bytes left from the current position to the end; a count beyond them is cut to what remains.
  uint64_t left = m_data ? m_length - static_cast<uint64_t>(m_current - m_data) : 0;
  uint64_t n = count < left ? count : left;
  if (n) std::memcpy(buffer, m_current, static_cast<size_t>(n));
  m_current += n;
  read = static_cast<unsigned long>(n);
  return 1;
}

unsigned long CMemoryDataReadStream::GetPosition() {
  return static_cast<unsigned long>(m_current - m_data);
}

int CMemoryDataReadStream::SetPosition(unsigned long position) {
  // Only positions inside the data are accepted, so the end position itself, and any position in
  // an empty stream, is refused.
  if (position >= m_length) return 0;
  m_current = m_data + position;
  return 1;
}

unsigned long CMemoryDataReadStream::GetLength() { return m_length; }

// ------------------------------------------------------------------ write stream

CMemoryDataWriteStream::CMemoryDataWriteStream()
    : m_pool(kPoolUnit), m_blockSize(kBlockSize), m_position(0) {}

CMemoryDataWriteStream::~CMemoryDataWriteStream() {
  // Blocks are returned with release 0; FreeAll then drops every pool block at once.
  for (const DATABUFFERINFO& b : m_blocks) m_pool.Free(b.data, 0);
  m_pool.FreeAll();
}

unsigned long CMemoryDataWriteStream::GetLength() {
  if (m_blocks.empty()) return 0;
  // Every block but the last is full, because a new block is added only when the last one is full:
  // three blocks of size B with 10 bytes in the last give 2B + 10.
  return static_cast<unsigned long>(static_cast<uint64_t>(m_blocks.size() - 1) * m_blockSize +
                                    m_blocks.back().used);
}

int CMemoryDataWriteStream::Write(const void* data, unsigned long count) {
  if (count == 0) return 1;
  if (!data) return 0;
  uint64_t length = GetLength();
  // A write that would carry the position past 32 bits is refused before any byte is copied.
  if (static_cast<uint64_t>(m_position) + count > kMaxLength) return 0;
  const unsigned char* src = static_cast<const unsigned char*>(data);
  uint64_t left = count;
  // Overwrite what is already there.
  while (left > 0 && m_position < length) {
    DATABUFFERINFO& b = m_blocks[m_position / m_blockSize];
    // With block size B, position 2B + 5 maps to block 2 at offset 5.
    uint32_t off = m_position % m_blockSize;
    uint64_t n = b.capacity - off;
    if (n > left) n = left;
    std::memcpy(b.data + off, src, static_cast<size_t>(n));
    if (off + n > b.used) b.used = static_cast<uint32_t>(off + n);
    m_position += static_cast<uint32_t>(n);
    src += n;
    left -= n;
  }
  // Then append, block by block.
  while (left > 0) {
    if (m_blocks.empty() || m_blocks.back().used >= m_blocks.back().capacity) {
      // The pool makes each new piece about as large as the stream so far
      // (up to 8 MB, which a 32-bit process still finds in one piece): few,
      // growing allocations, which the C library hands back and reuses whole
      // instead of faulting in fresh pages for every stream.
      const size_t have = m_blocks.size();
      // The hint is the current block count held to 2..1024: 0 blocks give 2, 10 give 10, 5000
      // give 1024. The pool rounds it up to a square, so 10 yields a 16-chunk block.
      const unsigned int hint =
          have < kMinPiece ? kMinPiece : have > kMaxPiece ? kMaxPiece : static_cast<unsigned int>(have);
      // roundUp 1 lets the pool round the chunk size up to its 32-byte unit.
      void* p = m_pool.Alloc(m_blockSize, hint, 1);
      if (!p) return 0;
      DATABUFFERINFO info = {static_cast<unsigned char*>(p), m_blockSize, 0};
      try {
        m_blocks.push_back(info);
      } catch (const std::bad_alloc&) {
        // The chunk goes back to the pool before the throw so it is not lost. Bytes copied earlier
        // in this call remain in the stream.
        m_pool.Free(p, 0);
        AtlThrow(kE_OUTOFMEMORY);
      }
    }
    DATABUFFERINFO& b = m_blocks.back();
    uint64_t n = b.capacity - b.used;
    if (n > left) n = left;
    std::memcpy(b.data + b.used, src, static_cast<size_t>(n));
    b.used += static_cast<uint32_t>(n);
    m_position += static_cast<uint32_t>(n);
    src += n;
    left -= n;
  }
  return 1;
}

unsigned long CMemoryDataWriteStream::GetPosition() { return m_position; }

int CMemoryDataWriteStream::SetPosition(unsigned long position) {
  // As in the read stream, the position must lie before the end, so writing can only continue at
  // the end position left by the last write.
  if (position >= GetLength()) return 0;
  m_position = static_cast<uint32_t>(position);
  return 1;
}

// The target must hold at least GetLength() bytes; the blocks are copied in order and the total is
// returned.
unsigned long CMemoryDataWriteStream::CopyBuffer(void* target) {
  if (!target) return 0;
  unsigned char* out = static_cast<unsigned char*>(target);
  uint64_t done = 0;
  for (const DATABUFFERINFO& b : m_blocks) {
    std::memcpy(out + done, b.data, b.used);
    done += b.used;
  }
  return static_cast<unsigned long>(done);
}

// ------------------------------------------------------------------ virtual memory

CVirtualMemReadStream::CVirtualMemReadStream() {}

CVirtualMemReadStream::~CVirtualMemReadStream() { ResetData(); }

void CVirtualMemReadStream::ResetData() {
  // The platform's release reports no failure, so "虚拟内存释放失败" cannot arise.
  if (m_data) platform::VirtualRelease(m_data, m_length ? m_length : 1);
  m_data = m_current = nullptr;
  m_length = 0;
}

int CVirtualMemReadStream::ReAllocMem(unsigned long size) {
  // Earlier data is always released first, even when the new allocation then fails.
  ResetData();
  // A zero size leaves the stream empty and counts as success.
  if (size == 0) return 1;
  void* p = static_cast<uint64_t>(size) <= kMaxLength ? platform::VirtualAllocate(size) : nullptr;
  if (!p) {
    CBLog::WriteLog(CBLog::eCodeLog, L"虚拟内存申请失败");
    return 0;
  }
  m_data = m_current = static_cast<unsigned char*>(p);
  m_length = static_cast<uint32_t>(size);
  return 1;
}

// The file is read from its current pointer to its end, and the pointer advances by the bytes
// read.
int CVirtualMemReadStream::InitDataFromFile(void* file) {
  int64_t size = 0;
  int64_t at = 0;
  if (!file || !platform::GetFileSize(file, &size) ||
      !platform::SeekFile(file, 0, platform::kSeekCurrent, &at)) {
    CBLog::WriteLog(CBLog::eCodeLog, L"文件长度数据读取失败");
    return 0;
  }
  // A pointer at or past the end leaves nothing to read.
  uint64_t remainder = size > at ? static_cast<uint64_t>(size - at) : 0;
  if (remainder == 0) {
    ResetData();
    return 1;
  }
  if (remainder > kMaxLength) {
    CBLog::WriteLog(CBLog::eCodeLog, Format(L"文件长度%I64d超出了内存流的4GB上限", size));
    return 0;
  }
  if (!ReAllocMem(static_cast<unsigned long>(remainder))) return 0;
  uint64_t done = 0;
  while (done < remainder) {
    uint64_t want = remainder - done;
    // Reads go in pieces of at most 1 GB so each count fits the platform's 32-bit argument.
    if (want > 0x40000000u) want = 0x40000000u;
    uint32_t got = 0;
    // A read that returns no bytes before the end is reached counts as a failure; the data is
    // released before the throw, so the stream is left empty.
    if (!platform::ReadFile(file, m_data + done, static_cast<uint32_t>(want), &got) || got == 0) {
      uint32_t err = platform::LastError();
      ResetData();
      std::wstring msg = L"文件Read失败：";
      msg += platform::ErrorText(err);
      throw Exception(msg.c_str());
    }
    done += got;
  }
  return 1;
}

}  // namespace access
}  // namespace tessel
