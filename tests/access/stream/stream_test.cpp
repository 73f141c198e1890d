/*
 * Checks the memory streams' typed record encoding, the c_buffer_ptr ownership rules and the read
 * and write streams' bounds and block layout. A record is written into a CMemoryDataWriteStream,
 * copied out with Bytes, then compared as hex text or read back in order through a
 * CMemoryDataReadStream over those bytes. String records begin with a 16-bit type (0 narrow, 1
 * wide) and a 16-bit byte length that counts the terminator, so the length field is what limits
 * how long a string can be. Integers are little-endian.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tessel/tessel.h"

namespace {

using tessel::access::c_buffer_ptr;
using tessel::access::CMemoryDataReadStream;
using tessel::access::CMemoryDataWriteStream;
using tessel::access::StringStreamData;

// Sizes the string from GetLength and expects CopyBuffer to report exactly that many bytes; an
// empty stream passes nullptr so &out[0] is never taken on an empty string.
std::string Bytes(CMemoryDataWriteStream& s) {
  std::string out(s.GetLength(), '\0');
  EXPECT_EQ(out.size(), s.CopyBuffer(out.empty() ? nullptr : &out[0]));
  return out;
}

// Two uppercase hex digits per byte with one space between bytes and none at either end: bytes
// 0xFE 0x0A give "FE 0A", which keeps the expected strings below easy to compare.
std::string Hex(const std::string& b) {
  static const char* d = "0123456789ABCDEF";
  std::string h;
  for (unsigned char c : b) {
    if (!h.empty()) h += ' ';
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

// Each case pins the exact little-endian bytes of one record. An empty wide string is its type and
// a length of 2 for its terminator alone, and "ab" has length 3 with its zero byte; a null narrow
// pointer is written like an empty narrow string, length 1.
TEST(Encoding, TypedRecordsHaveFixedBytes) {
  struct Case {
    const char* name;
    void (*write)(CMemoryDataWriteStream&);
    const char* hex;
  } cases[] = {
      {"wide empty", [](CMemoryDataWriteStream& s) { s.WriteString(L""); }, "01 00 02 00 00 00"},
      {"narrow ab", [](CMemoryDataWriteStream& s) { s.WriteString("ab"); },
       "00 00 03 00 61 62 00"},
      {"long -2", [](CMemoryDataWriteStream& s) { s.WriteLong(-2); }, "FE FF FF FF"},
      {"long max", [](CMemoryDataWriteStream& s) { s.WriteLong(0x7FFFFFFF); }, "FF FF FF 7F"},
      {"i64", [](CMemoryDataWriteStream& s) { s.WriteI64(-0x0102030405060708LL); },
       "F8 F8 F9 FA FB FC FD FE"},
      {"wide beyond BMP",
       [](CMemoryDataWriteStream& s) {
         // One character outside the BMP is stored as two UTF-16 units, so the record's length is
         // 8: 'A', the surrogate pair and the terminator at 2 bytes each, on either wchar_t width.
         std::wstring t = tessel::FromUtf8("A\xF0\x9F\x98\x80");  // U+1F600
         s.WriteString(t.c_str());
       },
       "01 00 08 00 41 00 3D D8 00 DE 00 00"},
      {"wide CJK", [](CMemoryDataWriteStream& s) { s.WriteString(L"\u4E2D"); },
       "01 00 04 00 2D 4E 00 00"},
      {"null narrow", [](CMemoryDataWriteStream& s) { s.WriteString(static_cast<const char*>(nullptr)); },
       "00 00 01 00 00"},
  };
  // A fresh stream per case, so the hex text holds that single record and nothing left from an
  // earlier case.
  for (const Case& c : cases) {
    CMemoryDataWriteStream s;
    c.write(s);
    EXPECT_EQ(c.hex, Hex(Bytes(s))) << c.name;
  }
}

TEST(Encoding, RoundTripThroughMemoryStreams) {
  std::wstring astral = tessel::FromUtf8("x\xF0\x9F\x98\x80y\xE4\xB8\xAD");
  CMemoryDataWriteStream w;
  w.WriteLong(-123456);
  w.WriteI64(INT64_MIN);
  w.WriteString(astral.c_str());
  w.WriteString("narrow");
  w.WriteString(L"");
  w.WriteLong(7);
  std::string bytes = Bytes(w);

  // Records must be read in the order they were written. The narrow string goes through
  // ReadStringData to expose its type and byte length, which ReadString does not give.
  CMemoryDataReadStream r(&bytes[0], static_cast<unsigned long>(bytes.size()));
  EXPECT_EQ(-123456L, r.ReadLong());
  EXPECT_EQ(INT64_MIN, r.ReadI64());
  EXPECT_EQ(astral, std::wstring(r.ReadString()));
  StringStreamData d = r.ReadStringData();
  EXPECT_EQ(0, d.type);
  EXPECT_EQ(7, d.length);
  EXPECT_STREQ("narrow", static_cast<const char*>(d.data));
  // The empty wide string comes back as type 1 with length 2: its terminator only.
  d = r.ReadStringData();
  EXPECT_EQ(1, d.type);
  EXPECT_EQ(2, d.length);
  EXPECT_EQ(7L, r.ReadLong());
  // The position ends at the total size, so no padding sits between records.
  EXPECT_EQ(bytes.size(), r.GetPosition());
}

// With fewer bytes left than the integer's width, the bytes that exist fill the low end and the
// rest stay zero: FE FF reads as 0xFFFE, not as a negative long.
TEST(Encoding, ShortReadsLeaveHighBytesZero) {
  unsigned char two[2] = {0xFE, 0xFF};
  CMemoryDataReadStream r(two, 2);
  EXPECT_EQ(0xFFFEL, r.ReadLong());
  unsigned char three[3] = {1, 2, 3};
  CMemoryDataReadStream r64(three, 3);
  EXPECT_EQ(0x030201LL, r64.ReadI64());
}

// The header's length is not trusted. The read is cut to the bytes present and the text gets a
// terminator, and an odd wide length loses its half unit.
TEST(Encoding, HostileStringRecordsStayInBounds) {
  // Header claims 100 bytes, 3 follow, no terminator: the text is cut and terminated.
  unsigned char rec[] = {1, 0, 100, 0, 'a', 0, 'b'};
  CMemoryDataReadStream r(rec, sizeof rec);
  EXPECT_EQ(std::wstring(L"ab"), r.ReadString());
  // Odd wide length without a terminating unit.
  unsigned char odd[] = {1, 0, 3, 0, 'z', 0, 'q'};
  CMemoryDataReadStream r2(odd, sizeof odd);
  std::wstring t = r2.ReadString();
  EXPECT_EQ(L'z', t[0]);
  EXPECT_LE(t.size(), 2u);
}

// The byte length field is 16 bits, so length plus terminator must stay at or below 65535. The
// astral string has 16384 characters but 32768 UTF-16 units, (32768 + 1) x 2 bytes, so it is
// refused even where wchar_t holds each character in one unit.
TEST(Encoding, OverlongStringsAreRefusedBeforeWriting) {
  CMemoryDataWriteStream s;
  s.WriteLong(1);
  std::string narrowOk(65534, 'n');   // 65535 bytes with terminator: fits
  std::string narrowBad(65535, 'n');
  std::wstring wideOk(32766, L'w');   // (32766 + 1) x 2 = 65534
  std::wstring wideBad(32767, L'w');  // 65536: does not fit
  std::wstring astralBad;             // fits in characters on 32-bit wchar_t, not in units
  for (int i = 0; i < 16384; ++i) astralBad += tessel::FromUtf8("\xF0\x9F\x98\x80");

  EXPECT_THROW(s.WriteString(narrowBad.c_str()), tessel::Exception);
  EXPECT_THROW(s.WriteString(wideBad.c_str()), tessel::Exception);
  EXPECT_THROW(s.WriteString(astralBad.c_str()), tessel::Exception);
  // The size check comes before any byte is written, so only the first long's 4 bytes remain after
  // the three refusals.
  EXPECT_EQ(4u, s.GetLength());  // nothing of the refused records was written

  EXPECT_EQ(1, s.WriteString(narrowOk.c_str()));
  EXPECT_EQ(1, s.WriteString(wideOk.c_str()));
  std::string b = Bytes(s);
  CMemoryDataReadStream r(&b[0], static_cast<unsigned long>(b.size()));
  EXPECT_EQ(1L, r.ReadLong());
  StringStreamData d = r.ReadStringData();
  EXPECT_EQ(65535, d.length);
  EXPECT_EQ(wideOk, std::wstring(r.ReadString()));
  EXPECT_EQ(b.size(), r.GetPosition());

  // The exception's text names the refused byte length, 65536 for wideBad.
  try {
    s.WriteString(wideBad.c_str());
  } catch (const tessel::Exception& e) {
    EXPECT_NE(std::wstring(e.what()).find(L"65536"), std::wstring::npos);
  }
}

// Copy construction and assignment move the buffer: the source is left null with length 0, and the
// destination's old 4-byte buffer is replaced.
TEST(CBufferPtr, OwnershipTransfers) {
  c_buffer_ptr a = c_buffer_ptr::alloc(16);
  ASSERT_NE(nullptr, a.get());
  EXPECT_EQ(16u, a.length());
  unsigned char* raw = a.get();
  c_buffer_ptr b(a);
  EXPECT_EQ(nullptr, a.get());
  EXPECT_EQ(0u, a.length());
  EXPECT_EQ(raw, b.get());
  c_buffer_ptr c = c_buffer_ptr::alloc(4);
  c = b;
  EXPECT_EQ(raw, c.get());
  EXPECT_EQ(nullptr, b.get());
  c = c;  // self-assignment keeps the buffer
  EXPECT_EQ(raw, c.get());
  unsigned char* released = c.release();
  EXPECT_EQ(raw, released);
  EXPECT_EQ(nullptr, c.get());
  // reset takes ownership of the pointer and the length given with it.
  c.reset(released, 16);
  EXPECT_EQ(raw, static_cast<void*>(c));
  c.reset(c.get(), 8);  // same pointer: not freed
  EXPECT_EQ(8u, c.length());
}

TEST(MemoryReadStream, ReadsAndPositions) {
  c_buffer_ptr buf = c_buffer_ptr::alloc(10);
  for (int i = 0; i < 10; ++i) buf.get()[i] = static_cast<unsigned char>(i);
  unsigned char* raw = buf.get();
  // Building the read stream from a c_buffer_ptr takes its buffer, leaving buf empty; the stream
  // reads the same memory.
  CMemoryDataReadStream r(buf);
  EXPECT_EQ(nullptr, buf.get());
  EXPECT_EQ(raw, r.getOriginalBuffer());
  EXPECT_EQ(10u, r.GetLength());
  EXPECT_EQ(1, r.SetPosition(6));
  unsigned char out[10] = {};
  unsigned long got = 99;
  EXPECT_EQ(1, r.Read(out, 10, got));  // 4 left: copies them and succeeds
  EXPECT_EQ(4u, got);
  EXPECT_EQ(9, out[3]);
  EXPECT_EQ(10u, r.GetPosition());
  // A zero size and a null destination are both refused with 0.
  EXPECT_EQ(0, r.Read(out, 0, got));
  EXPECT_EQ(0, r.Read(nullptr, 3, got));
  EXPECT_EQ(0, r.SetPosition(10));  // the length itself is refused
  EXPECT_EQ(1, r.SetPosition(9));
}

// The write stream keeps its data in 8192-byte blocks, so 20000 bytes fill 8192 + 8192 + 3616.
TEST(MemoryWriteStream, BlocksOverwriteAndPositions) {
  std::vector<unsigned char> data(20000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  CMemoryDataWriteStream s;
  EXPECT_EQ(0u, s.GetLength());
  EXPECT_EQ(1, s.Write(data.data(), 0));
  // On an empty stream even position 0 is refused: a position must lie below the length, as in the
  // read stream.
  EXPECT_EQ(0, s.SetPosition(0));
  ASSERT_EQ(1, s.Write(data.data(), 20000));
  ASSERT_EQ(3u, s.GetBlocks().size());
  EXPECT_EQ(8192u, s.GetBlocks()[0].used);
  EXPECT_EQ(8192u, s.GetBlocks()[1].used);
  EXPECT_EQ(3616u, s.GetBlocks()[2].used);
  EXPECT_EQ(20000u, s.GetLength());
  EXPECT_EQ(0, s.SetPosition(20000));

  EXPECT_EQ(1, s.SetPosition(100));
  unsigned char ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(1, s.Write(ten, 10));
  EXPECT_EQ(110u, s.GetPosition());
  EXPECT_EQ(20000u, s.GetLength());
  std::memcpy(&data[100], ten, 10);

  // Across a block boundary and past the end: overwrite then append.
  std::vector<unsigned char> tail(300, 0xAB);
  // 8100 to 8400 crosses the first block's end at 8192, so the overwrite spans two blocks.
  EXPECT_EQ(1, s.SetPosition(8100));
  EXPECT_EQ(1, s.Write(tail.data(), 300));
  std::memcpy(&data[8100], tail.data(), 300);
  // 19900 + 300 = 20200, so 100 bytes overwrite and 200 are appended; the third block grows from
  // 3616 to 3816 used and no fourth block is made.
  EXPECT_EQ(1, s.SetPosition(19900));
  EXPECT_EQ(1, s.Write(tail.data(), 300));
  data.resize(20200);
  std::memcpy(&data[19900], tail.data(), 300);
  EXPECT_EQ(20200u, s.GetLength());
  ASSERT_EQ(3u, s.GetBlocks().size());
  EXPECT_EQ(3816u, s.GetBlocks()[2].used);

  // data mirrors every write made above, so the whole content must match it byte for byte.
  std::string out = Bytes(s);
  ASSERT_EQ(data.size(), out.size());
  EXPECT_EQ(0, std::memcmp(data.data(), out.data(), data.size()));
}

}  // namespace
