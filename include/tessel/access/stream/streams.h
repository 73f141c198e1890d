// Byte, data and random-access streams, the typed encoding every binary format
// of the library is written in, the single-owner byte buffer, and the file and
// memory streams.
//
// Types and encoding. The signatures keep `long`/`unsigned long` as hosts know
// them, but `long` is 8 bytes on Linux x86-64 and 4 on Windows, so the
// encoding never depends on it:
//   WriteLong   4 bytes, the value as signed 32-bit little-endian (a Linux
//               long outside 32 bits keeps its low 32 bits); ReadLong returns
//               the 32-bit value sign-extended.
//   WriteI64    8 bytes, signed 64-bit little-endian (`__int64` is int64_t).
//   WriteString narrow: header {type 0, length strlen+1}, the bytes and the
//               terminating zero; wide: header {type 1, length (units+1) x 2},
//               UTF-16LE code units (surrogate pairs beyond the BMP, whatever
//               wchar_t is) and a zero unit. The header is two unsigned 16-bit
//               values, so a string whose encoded length exceeds 65535 bytes is
//               refused with tessel::Exception before anything is written.
// Positions and lengths of the random streams are 32-bit byte offsets.
#ifndef TESSEL_ACCESS_STREAM_STREAMS_H
#define TESSEL_ACCESS_STREAM_STREAMS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tessel/access/stream/alloc_memory_pool.h"
#include "tessel/config.h"

namespace tessel {
namespace access {

// ------------------------------------------------------------------ c_buffer_ptr

// Single-owner malloc'ed byte buffer: copying transfers ownership and leaves
// the source empty.
class TESSEL_API c_buffer_ptr {
 public:
  c_buffer_ptr() : m_ptr(nullptr), m_length(0) {}
  // Takes ownership of p (allocated with malloc).
  c_buffer_ptr(unsigned char* p, unsigned long length);
  c_buffer_ptr(c_buffer_ptr& other) : c_buffer_ptr(std::move(other)) {}
  c_buffer_ptr(c_buffer_ptr&& other) noexcept;
  c_buffer_ptr& operator=(c_buffer_ptr& other) { return *this = std::move(other); }
  c_buffer_ptr& operator=(c_buffer_ptr&& other) noexcept;
  ~c_buffer_ptr();

  // A new buffer of length bytes; failure (or a length over 32 bits) throws
  // CAtlException(E_OUTOFMEMORY).
  static c_buffer_ptr alloc(unsigned long length);
  // Frees the old buffer (when it is not p) and takes p.
  void reset(unsigned char* p = nullptr, unsigned long length = 0);
  // Gives up the pointer without freeing it; the object is left empty.
  unsigned char* release();
  unsigned char* get() const { return m_ptr; }
  unsigned long length() const { return m_length; }
  operator char*() const { return reinterpret_cast<char*>(m_ptr); }
  operator void*() const { return m_ptr; }

 private:
  unsigned char* m_ptr;
  uint32_t m_length;
};

// ------------------------------------------------------------------ interfaces

// The result of ReadStringData. data belongs to the stream and stays valid
// until its next string read or its destruction; it is followed by at least
// four zero bytes, so it is always a terminated narrow and wide text.
struct StringStreamData {
  uint16_t type;    // 0 narrow (system code page), 1 UTF-16LE
  uint16_t length;  // bytes, terminator included
  const void* data;
};

class TESSEL_API IByteReadStream {
 public:
  virtual ~IByteReadStream() {}
  // Copies up to count bytes; read receives the number copied.
  virtual int Read(void* buffer, unsigned long count, unsigned long& read) = 0;
};

class TESSEL_API IByteWriteStream {
 public:
  virtual ~IByteWriteStream() {}
  virtual int Write(const void* data, unsigned long count) = 0;
};

class TESSEL_API IDataReadStream : public IByteReadStream {
 public:
  IDataReadStream() : m_strBuffer(nullptr), m_strCapacity(0) {}
  ~IDataReadStream() override;
  int Read(void* buffer, unsigned long count, unsigned long& read) override = 0;
  // Short reads are not reported: missing high bytes stay zero.
  virtual long ReadLong();
  virtual int64_t ReadI64();
  // The text of a record written by the wide WriteString (type not checked).
  virtual const wchar_t* ReadString();
  virtual StringStreamData ReadStringData();

 protected:
  IDataReadStream(const IDataReadStream&) = delete;
  IDataReadStream& operator=(const IDataReadStream&) = delete;
  // The string buffer moves with a derived stream that is moved.
  IDataReadStream(IDataReadStream&& other) noexcept;
  IDataReadStream& operator=(IDataReadStream&& other) noexcept;

  unsigned char* m_strBuffer;
  uint32_t m_strCapacity;
  std::wstring m_wide;  // ReadString's result where wchar_t is not UTF-16
};

class TESSEL_API IDataWriteStream : public IByteWriteStream {
 public:
  int Write(const void* data, unsigned long count) override = 0;
  // Each returns Write's result for the whole record.
  virtual int WriteLong(long v);
  virtual int WriteI64(int64_t v);
  // Throw tessel::Exception, writing nothing, when the text does not fit the
  // 16-bit length field (narrow: 65535 bytes with terminator; wide: 32766
  // UTF-16 units). A null pointer is written as the empty text.
  virtual int WriteString(const char* s);
  virtual int WriteString(const wchar_t* s);
};

class TESSEL_API IRandomReadStream : public IDataReadStream {
 public:
  virtual unsigned long GetPosition() = 0;
  virtual int SetPosition(unsigned long position) = 0;
  virtual unsigned long GetLength() = 0;
};

class TESSEL_API IRandomWriteStream : public IDataWriteStream {
 public:
  virtual unsigned long GetPosition() = 0;
  virtual int SetPosition(unsigned long position) = 0;
  virtual unsigned long GetLength() = 0;
};

// ------------------------------------------------------------------ file streams

// Reads through a 32768-byte buffer from a platform file handle. The handle
// given to the constructor stays with the caller; one opened by OpenFile is
// closed by CloseFile (or by the destructor when the caller forgot).
class TESSEL_API CFileDataReadStream : public IRandomReadStream {
 public:
  enum { kBufferSize = 32768 };
  explicit CFileDataReadStream(void* file = nullptr);
  // Copies transfer the handle and the buffer state, as moves do; the source
  // keeps neither.
  CFileDataReadStream(CFileDataReadStream& other) : CFileDataReadStream(std::move(other)) {}
  CFileDataReadStream(CFileDataReadStream&& other) noexcept;
  CFileDataReadStream& operator=(CFileDataReadStream& other) { return *this = std::move(other); }
  CFileDataReadStream& operator=(CFileDataReadStream&& other) noexcept;
  ~CFileDataReadStream() override;

  int Read(void* buffer, unsigned long count, unsigned long& read) override;
  unsigned long GetPosition() override;
  int SetPosition(unsigned long position) override;
  unsigned long GetLength() override;

  // Opens an existing file for reading, sharing read and write; 0 on failure.
  int OpenFile(const wchar_t* path);
  void CloseFile();
  int IsOpen() const { return m_file != nullptr; }
  operator void*() const { return m_file; }

 private:
  void* m_file;
  unsigned char* m_buffer;
  uint32_t m_bufPos;
  uint32_t m_bufValid;
  int64_t m_bufOffset;
  bool m_ownsFile;
};

// Writes through a 32768-byte buffer to a platform file handle (never closed
// by the stream). A write failure is thrown once; after that the stream only
// reports failures by result, so its destructor never throws. Bytes that could
// not be written stay buffered and are tried again by the next flush.
class TESSEL_API CFileDataWriteStream : public IRandomWriteStream {
 public:
  enum { kBufferSize = 32768 };
  explicit CFileDataWriteStream(void* file);
  // Copies transfer the handle and the buffered bytes, as moves do; the
  // source keeps neither. Assignment first flushes what the target buffered.
  CFileDataWriteStream(CFileDataWriteStream& other) : CFileDataWriteStream(std::move(other)) {}
  CFileDataWriteStream(CFileDataWriteStream&& other) noexcept;
  CFileDataWriteStream& operator=(CFileDataWriteStream& other) { return *this = std::move(other); }
  CFileDataWriteStream& operator=(CFileDataWriteStream&& other);
  ~CFileDataWriteStream() override;

  int Write(const void* data, unsigned long count) override;
  unsigned long GetPosition() override;
  int SetPosition(unsigned long position) override;
  // The size on disk: buffered bytes are not counted.
  unsigned long GetLength() override;

  // 1 when nothing was buffered or everything was written, else 0.
  int FlushStream();
  operator void*() const { return m_file; }

 private:
  void* m_file;
  unsigned char* m_buffer;
  uint32_t m_bufPos;
  uint32_t m_bufUsed;
  uint32_t m_bufCapacity;
  int64_t m_bufOffset;
  int m_error;
};

// ------------------------------------------------------------------ memory streams

class TESSEL_API CMemoryDataReadStream : public IRandomReadStream {
 public:
  // Owns the buffer and reads it from its start.
  explicit CMemoryDataReadStream(c_buffer_ptr buffer);
  // Borrows the memory: the caller keeps it alive and frees it.
  CMemoryDataReadStream(void* data, unsigned long length);
  ~CMemoryDataReadStream() override;
  CMemoryDataReadStream(const CMemoryDataReadStream&) = delete;
  CMemoryDataReadStream& operator=(const CMemoryDataReadStream&) = delete;

  int Read(void* buffer, unsigned long count, unsigned long& read) override;
  unsigned long GetPosition() override;
  // Fails for a position not less than the length.
  int SetPosition(unsigned long position) override;
  unsigned long GetLength() override;

  void* getOriginalBuffer() const { return m_data; }

 protected:
  CMemoryDataReadStream();

  unsigned char* m_data;
  c_buffer_ptr m_owned;
  uint32_t m_length;
  unsigned char* m_current;
  CAllocMemoryPool m_pool;
  void* m_chunk;
};

struct DATABUFFERINFO {
  unsigned char* data;
  uint32_t capacity;
  uint32_t used;
};

// Grows by 8192-byte blocks from its own pool; written data never moves.
class TESSEL_API CMemoryDataWriteStream : public IRandomWriteStream {
 public:
  enum { kBlockSize = 8192 };
  CMemoryDataWriteStream();
  ~CMemoryDataWriteStream() override;
  CMemoryDataWriteStream(const CMemoryDataWriteStream&) = delete;
  CMemoryDataWriteStream& operator=(const CMemoryDataWriteStream&) = delete;

  // 0 when the data would pass 4 GB - 1 (nothing is written then).
  int Write(const void* data, unsigned long count) override;
  unsigned long GetPosition() override;
  // Fails for a position not less than the length.
  int SetPosition(unsigned long position) override;
  unsigned long GetLength() override;

  // Copies all data to target (GetLength() bytes) and returns the length.
  unsigned long CopyBuffer(void* target);
  // The blocks in order (every one but the last is full).
  const std::vector<DATABUFFERINFO>& GetBlocks() const { return m_blocks; }

 private:
  CAllocMemoryPool m_pool;
  uint32_t m_blockSize;
  std::vector<DATABUFFERINFO> m_blocks;
  uint32_t m_position;
};

}  // namespace access
}  // namespace tessel

#endif
