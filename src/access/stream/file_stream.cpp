// File read and write streams over the platform layer's handles, each through
// one 32768-byte buffer.
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/platform.h"
#include "tessel/access/stream/streams.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/log.h"
#include "tessel/foundation/text.h"

namespace tessel {
namespace access {

namespace {

int64_t CurrentPointer(void* file) {
  int64_t pos = 0;
  if (!file || !platform::SeekFile(file, 0, platform::kSeekCurrent, &pos)) return 0;
  return pos;
}

unsigned long FileLength(void* file) {
  int64_t size = 0;
  if (!file || !platform::GetFileSize(file, &size)) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(size));
}

}  // namespace

// ------------------------------------------------------------------ read stream

CFileDataReadStream::CFileDataReadStream(void* file)
    : m_file(file),
      m_buffer(static_cast<unsigned char*>(CMemBaseAlloc::ExpMalloc(kBufferSize))),
      m_bufPos(0),
      m_bufValid(0),
      m_bufOffset(CurrentPointer(file)),
      m_ownsFile(false) {}

CFileDataReadStream::CFileDataReadStream(CFileDataReadStream&& other) noexcept
    : IRandomReadStream(std::move(other)),
      m_file(std::exchange(other.m_file, nullptr)),
      m_buffer(std::exchange(other.m_buffer, nullptr)),
      m_bufPos(std::exchange(other.m_bufPos, 0)),
      m_bufValid(std::exchange(other.m_bufValid, 0)),
      m_bufOffset(std::exchange(other.m_bufOffset, 0)),
      m_ownsFile(std::exchange(other.m_ownsFile, false)) {}

CFileDataReadStream& CFileDataReadStream::operator=(CFileDataReadStream&& other) noexcept {
  if (this != &other) {
    if (m_ownsFile) CloseFile();
    std::free(m_buffer);
    IRandomReadStream::operator=(std::move(other));
    m_file = std::exchange(other.m_file, nullptr);
    m_buffer = std::exchange(other.m_buffer, nullptr);
    m_bufPos = std::exchange(other.m_bufPos, 0);
    m_bufValid = std::exchange(other.m_bufValid, 0);
    m_bufOffset = std::exchange(other.m_bufOffset, 0);
    m_ownsFile = std::exchange(other.m_ownsFile, false);
  }
  return *this;
}

CFileDataReadStream::~CFileDataReadStream() {
  // A handle the caller gave stays open; one this stream opened is not leaked.
  if (m_ownsFile) CloseFile();
  std::free(m_buffer);
}

int CFileDataReadStream::Read(void* buffer, unsigned long count, unsigned long& read) {
  read = 0;
  if (count == 0) return 1;
  if (!buffer || !m_buffer || !m_file) return 0;
  unsigned char* out = static_cast<unsigned char*>(buffer);
  uint64_t copied = 0;
  while (copied < count) {
    if (m_bufPos >= m_bufValid && count - copied >= kBufferSize) {
      // A large read goes straight into the caller's memory: the bytes are
      // copied once, in one call, and the buffer is left empty at the new
      // position as if it had been filled and read out.
      int64_t at = 0;
      uint32_t got = 0;
      uint64_t want = count - copied;
      if (want > 0x40000000u) want = 0x40000000u;
      if (!platform::SeekFile(m_file, 0, platform::kSeekCurrent, &at) ||
          !platform::ReadFile(m_file, out + copied, static_cast<uint32_t>(want), &got)) {
        read = static_cast<unsigned long>(copied);
        return 0;
      }
      m_bufOffset = at + got;
      m_bufPos = 0;
      m_bufValid = 0;
      copied += got;
      if (got < want) break;  // the end of the file
      continue;
    }
    if (m_bufPos >= m_bufValid) {
      int64_t at = 0;
      uint32_t got = 0;
      if (!platform::SeekFile(m_file, 0, platform::kSeekCurrent, &at) ||
          !platform::ReadFile(m_file, m_buffer, kBufferSize, &got)) {
        read = static_cast<unsigned long>(copied);
        return 0;
      }
      m_bufOffset = at;
      m_bufPos = 0;
      m_bufValid = got;
      if (got == 0) break;
    }
    uint64_t n = m_bufValid - m_bufPos;
    if (n > count - copied) n = count - copied;
    std::memcpy(out + copied, m_buffer + m_bufPos, static_cast<size_t>(n));
    m_bufPos += static_cast<uint32_t>(n);
    copied += n;
  }
  read = static_cast<unsigned long>(copied);
  return copied == count ? 1 : 0;
}

unsigned long CFileDataReadStream::GetPosition() {
  return static_cast<uint32_t>(static_cast<uint64_t>(m_bufOffset) + m_bufPos);
}

int CFileDataReadStream::SetPosition(unsigned long position) {
  if (position > GetLength()) return 0;
  if (static_cast<uint64_t>(m_bufOffset) <= 0xFFFFFFFFu && position >= static_cast<uint64_t>(m_bufOffset) &&
      position < static_cast<uint64_t>(m_bufOffset) + m_bufValid) {
    m_bufPos = static_cast<uint32_t>(position - static_cast<uint64_t>(m_bufOffset));
    return 1;
  }
  if (!m_file ||
      !platform::SeekFile(m_file, static_cast<int64_t>(position), platform::kSeekBegin, nullptr))
    return 0;
  m_bufPos = m_bufValid = 0;
  m_bufOffset = static_cast<int64_t>(position);
  return 1;
}

unsigned long CFileDataReadStream::GetLength() { return FileLength(m_file); }

int CFileDataReadStream::OpenFile(const wchar_t* path) {
  if (m_ownsFile) CloseFile();
  m_bufPos = m_bufValid = 0;
  m_bufOffset = 0;
  if (!path) return 0;
  void* h = platform::OpenFile(path, platform::kAccessRead,
                               platform::kShareRead | platform::kShareWrite,
                               platform::kOpenExisting);
  if (!h) return 0;
  if (!m_buffer) m_buffer = static_cast<unsigned char*>(CMemBaseAlloc::ExpMalloc(kBufferSize));
  m_file = h;
  m_ownsFile = true;
  return 1;
}

void CFileDataReadStream::CloseFile() {
  m_bufPos = m_bufValid = 0;
  m_bufOffset = 0;
  if (m_file) platform::CloseFile(m_file);
  m_file = nullptr;
  m_ownsFile = false;
}

// ------------------------------------------------------------------ write stream

CFileDataWriteStream::CFileDataWriteStream(void* file)
    : m_file(file),
      m_buffer(static_cast<unsigned char*>(CMemBaseAlloc::ExpMalloc(kBufferSize))),
      m_bufPos(0),
      m_bufUsed(0),
      m_bufCapacity(kBufferSize),
      m_bufOffset(CurrentPointer(file)),
      m_error(0) {}

CFileDataWriteStream::CFileDataWriteStream(CFileDataWriteStream&& other) noexcept
    : m_file(std::exchange(other.m_file, nullptr)),
      m_buffer(std::exchange(other.m_buffer, nullptr)),
      m_bufPos(std::exchange(other.m_bufPos, 0)),
      m_bufUsed(std::exchange(other.m_bufUsed, 0)),
      m_bufCapacity(std::exchange(other.m_bufCapacity, 0)),
      m_bufOffset(std::exchange(other.m_bufOffset, 0)),
      m_error(other.m_error) {}

CFileDataWriteStream& CFileDataWriteStream::operator=(CFileDataWriteStream&& other) {
  if (this != &other) {
    FlushStream();  // may throw on a first write failure, as before
    std::free(m_buffer);
    m_file = std::exchange(other.m_file, nullptr);
    m_buffer = std::exchange(other.m_buffer, nullptr);
    m_bufPos = std::exchange(other.m_bufPos, 0);
    m_bufUsed = std::exchange(other.m_bufUsed, 0);
    m_bufCapacity = std::exchange(other.m_bufCapacity, 0);
    m_bufOffset = std::exchange(other.m_bufOffset, 0);
    m_error = other.m_error;
  }
  return *this;
}

CFileDataWriteStream::~CFileDataWriteStream() {
  // The final flush must not throw: a first failure is recorded by the
  // exception's own log line, a repeated one is logged here.
  try {
    if (!FlushStream())
      CBLog::WriteLog(CBLog::eCodeLog,
                      Format(L"CFileDataWriteStream：关闭时仍有%u字节未能写入文件", m_bufUsed));
  } catch (...) {
  }
  std::free(m_buffer);
}

int CFileDataWriteStream::FlushStream() {
  if (m_bufUsed == 0) return 1;
  uint32_t written = 0;
  bool ok = m_file && platform::WriteFile(m_file, m_buffer, m_bufUsed, &written);
  if (!ok || written < m_bufUsed) {
    uint32_t err = platform::LastError();
    // Keep every buffered byte and put the file pointer back at the buffer's
    // start: the next flush writes the whole buffer again, so nothing the
    // caller was told is written can go missing in between.
    if (m_file) platform::SeekFile(m_file, m_bufOffset, platform::kSeekBegin, nullptr);
    if (!ok && !m_error) {
      m_error = 1;
      std::wstring msg = L"CFileDataWriteStream::FlushStream：_File.Write:";
      msg += platform::ErrorText(err);
      throw Exception(msg.c_str());
    }
    return 0;
  }
  // The file pointer now stands just after the flushed bytes; that is where
  // the next buffered byte goes, also after an overwrite inside the file.
  m_bufOffset += m_bufUsed;
  m_bufPos = m_bufUsed = 0;
  return 1;
}

int CFileDataWriteStream::Write(const void* data, unsigned long count) {
  if (!data || count == 0 || !m_buffer) return 0;
  const unsigned char* src = static_cast<const unsigned char*>(data);
  uint64_t left = count;
  while (left > 0) {
    if (m_bufPos >= m_bufCapacity && m_bufUsed > 0) {
      if (!FlushStream()) return 0;
    }
    uint64_t n = m_bufCapacity - m_bufPos;
    if (n > left) n = left;
    std::memcpy(m_buffer + m_bufPos, src, static_cast<size_t>(n));
    m_bufPos += static_cast<uint32_t>(n);
    if (m_bufPos > m_bufUsed) m_bufUsed = m_bufPos;
    src += n;
    left -= n;
  }
  return 1;
}

unsigned long CFileDataWriteStream::GetPosition() {
  return static_cast<uint32_t>(static_cast<uint64_t>(m_bufOffset) + m_bufPos);
}

int CFileDataWriteStream::SetPosition(unsigned long position) {
  uint64_t p = position;
  uint64_t start = static_cast<uint64_t>(m_bufOffset);
  if (p >= start && p <= start + m_bufUsed) {
    m_bufPos = static_cast<uint32_t>(p - start);
    return 1;
  }
  // Buffered bytes belong at the old offset: they must reach the file first.
  if (!FlushStream()) return 0;
  if (!m_file || !platform::SeekFile(m_file, static_cast<int64_t>(p), platform::kSeekBegin, nullptr))
    return 0;
  m_bufPos = m_bufUsed = 0;
  m_bufOffset = static_cast<int64_t>(p);
  return 1;
}

unsigned long CFileDataWriteStream::GetLength() { return FileLength(m_file); }

}  // namespace access
}  // namespace tessel
