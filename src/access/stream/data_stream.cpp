// c_buffer_ptr and the typed encoding shared by every data stream.
#include <cstdlib>
#include <cstring>
#include <utility>
#include <cwchar>

#include "tessel/access/stream/streams.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/text.h"
#include "tessel/foundation/types.h"
#include "util/coding.h"

namespace tessel {
namespace access {

namespace {

// Aligned so it can also be read as a wide text.
alignas(8) const unsigned char kEmptyText[4] = {0, 0, 0, 0};
// The limit applies to the encoded bytes including the terminator, so a narrow text may hold at
// most 65534 characters before its zero byte.
const unsigned long kMaxStringBytes = 0xFFFF;  // the header's 16-bit length
const size_t kPad = 4;                         // zero bytes kept after every string read

// Takes a 64-bit value so the check also compiles where unsigned long is 32-bit.
bool Above32Bits(uint64_t v) { return v > 0xFFFFFFFFull; }

// Both WriteString overloads call this before anything is written, so a text that is too long
// leaves the stream unchanged and raises an Exception carrying the caller's name and the byte
// count.
[[noreturn]] void ThrowTooLong(const wchar_t* where, uint64_t bytes) {
  throw Exception(Format(L"%s：字符串编码后长度为%I64u字节，超过了长度字段允许的65535字节，未写入",
                         where, static_cast<unsigned long long>(bytes))
                      .c_str());
}

}  // namespace

// ------------------------------------------------------------------ c_buffer_ptr

c_buffer_ptr::c_buffer_ptr(unsigned char* p, unsigned long length)
    : m_ptr(p), m_length(static_cast<uint32_t>(length)) {}

// The source is left empty, so its destructor's free has nothing to release.
c_buffer_ptr::c_buffer_ptr(c_buffer_ptr&& other) noexcept
    : m_ptr(std::exchange(other.m_ptr, nullptr)), m_length(std::exchange(other.m_length, 0)) {}

c_buffer_ptr& c_buffer_ptr::operator=(c_buffer_ptr&& other) noexcept {
  if (this != &other) {
    // The length must be taken first because release() zeroes it along with the pointer.
    unsigned long length = other.m_length;
    reset(other.release(), length);
  }
  return *this;
}

// The buffer is always released with std::free, so any pointer handed to reset() must come from a
// malloc-family allocator.
c_buffer_ptr::~c_buffer_ptr() { std::free(m_ptr); }

c_buffer_ptr c_buffer_ptr::alloc(unsigned long length) {
  // m_length is 32-bit, so where unsigned long is 64-bit a larger length is refused rather than
  // truncated.
  if (Above32Bits(length)) AtlThrow(kE_OUTOFMEMORY);
  // A zero length still allocates one byte, so the pointer is non-null while length() reports 0.
  unsigned char* p = static_cast<unsigned char*>(CMemBaseAlloc::ExpMalloc(length ? length : 1));
  return c_buffer_ptr(p, length);
}

void c_buffer_ptr::reset(unsigned char* p, unsigned long length) {
  // Resetting to the pointer already held keeps that buffer instead of freeing memory that is
  // still in use.
  if (p != m_ptr) std::free(m_ptr);
  m_ptr = p;
  m_length = static_cast<uint32_t>(length);
}

// Ownership passes to the caller, who must free the pointer; the object then holds nothing.
unsigned char* c_buffer_ptr::release() {
  unsigned char* p = m_ptr;
  m_ptr = nullptr;
  m_length = 0;
  return p;
}

// ------------------------------------------------------------------ reading

IDataReadStream::~IDataReadStream() { std::free(m_strBuffer); }

IDataReadStream::IDataReadStream(IDataReadStream&& other) noexcept
    : m_strBuffer(std::exchange(other.m_strBuffer, nullptr)),
      m_strCapacity(std::exchange(other.m_strCapacity, 0)),
      m_wide(std::move(other.m_wide)) {}

IDataReadStream& IDataReadStream::operator=(IDataReadStream&& other) noexcept {
  if (this != &other) {
    // The target's own string buffer is freed first so it does not leak when the source's buffer
    // is taken over.
    std::free(m_strBuffer);
    m_strBuffer = std::exchange(other.m_strBuffer, nullptr);
    m_strCapacity = std::exchange(other.m_strCapacity, 0);
    m_wide = std::move(other.m_wide);
  }
  return *this;
}

long IDataReadStream::ReadLong() {
  // Read's result and count are ignored: bytes a short read does not fill stay zero.
  unsigned char b[4] = {0, 0, 0, 0};
  unsigned long got = 0;
  Read(b, 4, got);
  // Going through int32_t sign-extends where long is 64-bit, so the bytes of 0xFFFFFFFF read back
  // as -1.
  return static_cast<long>(static_cast<int32_t>(coding::DecodeFixed32(b)));
}

int64_t IDataReadStream::ReadI64() {
  unsigned char b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  unsigned long got = 0;
  Read(b, 8, got);
  return static_cast<int64_t>(coding::DecodeFixed64(b));
}

// The header's first two bytes carry the type (0 narrow, 1 wide, as WriteString writes it) and the
// next two the byte length, terminator included.
StringStreamData IDataReadStream::ReadStringData() {
  unsigned char h[4] = {0, 0, 0, 0};
  unsigned long got = 0;
  Read(h, 4, got);
  StringStreamData r;
  r.type = coding::DecodeFixed16(h);
  r.length = coding::DecodeFixed16(h + 2);
  r.data = kEmptyText;
  // An empty record returns the static zero text and leaves the reusable buffer untouched.
  if (r.length == 0) return r;
  // The buffer only grows and is reused by every call, so the returned data stays valid only until
  // the next ReadStringData or ReadString.
  if (m_strCapacity < r.length || !m_strBuffer) {
    std::free(m_strBuffer);
    m_strBuffer = nullptr;
    m_strCapacity = 0;
    m_strBuffer = static_cast<unsigned char*>(CMemBaseAlloc::ExpMalloc(r.length + kPad));
    // The capacity excludes kPad; every allocation adds the pad on top, so the memset below never
    // runs past the block.
    m_strCapacity = r.length;
  }
  got = 0;
  Read(m_strBuffer, r.length, got);
  if (got > r.length) got = r.length;
  // Whatever was not read, and the pad, is zero: the text is always terminated.
  std::memset(m_strBuffer + got, 0, r.length - got + kPad);
  r.data = m_strBuffer;
  return r;
}

const wchar_t* IDataReadStream::ReadString() {
  StringStreamData d = ReadStringData();
  if (sizeof(wchar_t) == 2) return static_cast<const wchar_t*>(d.data);
  // The length counts the UTF-16 terminator, so the conversion yields a trailing L'\0' that is cut
  // off here, together with anything after an embedded zero.
  m_wide = FromUtf16LE(d.data, d.length);
  size_t end = m_wide.find(L'\0');
  if (end != std::wstring::npos) m_wide.resize(end);
  return m_wide.c_str();
}

// ------------------------------------------------------------------ writing

int IDataWriteStream::WriteLong(long v) {
  unsigned char b[4];
  // The value is stored as its 32-bit two's-complement pattern, which ReadLong sign-extends back.
  coding::EncodeFixed32(b, static_cast<uint32_t>(static_cast<unsigned long>(v)));
  return Write(b, 4);
}

int IDataWriteStream::WriteI64(int64_t v) {
  unsigned char b[8];
  coding::EncodeFixed64(b, static_cast<uint64_t>(v));
  return Write(b, 8);
}

int IDataWriteStream::WriteString(const char* s) {
  if (!s) s = "";
  // The count includes the terminating zero byte; "abc" gives 4 bytes and an 8-byte record.
  uint64_t bytes = static_cast<uint64_t>(std::strlen(s)) + 1;
  if (bytes > kMaxStringBytes) ThrowTooLong(L"IDataWriteStream::WriteString", bytes);
  // One Write per record, so a record is taken whole or reported as failed.
  unsigned char small[260];
  std::string big;
  unsigned char* rec = small;
  // A text of up to 256 bytes with its terminator (256 + 4 = 260) fits the stack buffer; longer
  // ones use the heap string.
  if (bytes + 4 > sizeof small) {
    big.resize(static_cast<size_t>(bytes + 4));
    rec = reinterpret_cast<unsigned char*>(&big[0]);
  }
  coding::EncodeFixed16(rec, 0);
  coding::EncodeFixed16(rec + 2, static_cast<uint32_t>(bytes));
  std::memcpy(rec + 4, s, static_cast<size_t>(bytes));
  return Write(rec, static_cast<unsigned long>(bytes + 4));
}

int IDataWriteStream::WriteString(const wchar_t* s) {
  if (!s) s = L"";
  size_t n = std::wcslen(s);
  uint64_t units = Utf16Length(s, n);
  // Each UTF-16 unit takes two bytes, plus two for the terminator: "ab" is 2 units, 6 bytes, a
  // 10-byte record.
  uint64_t bytes = (units + 1) * 2;
  if (bytes > kMaxStringBytes) ThrowTooLong(L"IDataWriteStream::WriteString", bytes);
  // Short texts (most names and values) are encoded on the stack.
  unsigned char small[516];
  std::string big;
  unsigned char* rec = small;
  if (bytes + 4 > sizeof small) {
    big.reserve(static_cast<size_t>(bytes + 4));
    big.append(4, '\0');
    AppendUtf16LE(big, s, n);
    big.append(2, '\0');
    rec = reinterpret_cast<unsigned char*>(&big[0]);
  } else {
    unsigned char* p = rec + 4;
    for (size_t i = 0; i < n; ++i) {
      uint32_t c = static_cast<uint32_t>(s[i]);
      if (sizeof(wchar_t) > 2 && c > 0x10FFFF) c = 0xFFFD;  // as AppendUtf16LE
      // Characters above U+FFFF become a surrogate pair: U+1F600 gives c = 0xF600, high 0xD800 +
      // 0x3D = 0xD83D, low 0xDC00 + 0x200 = 0xDE00.
      if (sizeof(wchar_t) > 2 && c >= 0x10000) {
        c -= 0x10000;
        coding::EncodeFixed16(p, 0xD800 + (c >> 10));
        coding::EncodeFixed16(p + 2, 0xDC00 + (c & 0x3FF));
        p += 4;
      } else {
        coding::EncodeFixed16(p, c);
        p += 2;
      }
    }
    coding::EncodeFixed16(p, 0);
  }
  // Type 1 marks a UTF-16 record, against 0 for the narrow one.
  coding::EncodeFixed16(rec, 1);
  coding::EncodeFixed16(rec + 2, static_cast<uint32_t>(bytes));
  return Write(rec, static_cast<unsigned long>(bytes + 4));
}

}  // namespace access
}  // namespace tessel
