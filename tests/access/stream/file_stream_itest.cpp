/*
 * Exercises the buffered file streams over handles from the platform layer. CFileDataWriteStream
 * holds written bytes until a flush, a full buffer, a seek outside the buffer or its destructor,
 * so the file length lags behind the position. CFileDataReadStream reads through its own buffer
 * and serves large reads beyond it. Copying or moving a stream hands over its handle, buffer and
 * last read text, and leaves the source closed. Write faults injected through platform::SetFault
 * show that a failed flush throws once and afterwards only reports results.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "support/scoped_faults.h"
#include "support/test_support.h"
#include "tessel/tessel.h"

namespace {

namespace platform = tessel::platform;
using tessel::access::CFileDataReadStream;
using tessel::access::CFileDataWriteStream;
using tessel_test::ReadFileBytes;
using tessel_test::TempDir;
using tessel_test::WriteFileBytes;

// An open handle closed at the end of the test.
struct Handle {
  // For writing, it opens read/write and always creates the file, emptying an existing one. For
  // reading, it opens an existing file read-only. Both forms share read and write.
  explicit Handle(const std::wstring& path, bool write = true)
      : h(platform::OpenFile(path, write ? (platform::kAccessRead | platform::kAccessWrite)
                                         : platform::kAccessRead,
                             platform::kShareRead | platform::kShareWrite,
                             write ? platform::kCreateAlways : platform::kOpenExisting)) {}
  // A null handle means the open failed, and closing is skipped.
  ~Handle() {
    if (h) platform::CloseFile(h);
  }
  void* h;
};

// Byte i is (i*31 + seed) modulo 256, so seed 3 gives 3, 34, 65 and so on.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xFF);
  return s;
}

TEST(FileStreams, BufferedLengthAndRoundTrip) {
  TempDir dir;
  std::wstring path = dir.file(L"data.bin");
  std::string big = Pattern(100000, 3);
  {
    Handle f(path);
    ASSERT_TRUE(f.h);
    CFileDataWriteStream w(f.h);
    ASSERT_EQ(1, w.Write("0123456789", 10));
    // GetLength reports the file's size, which stays 0 until the buffer is flushed. GetPosition
    // already counts the buffered bytes.
    EXPECT_EQ(0u, w.GetLength());  // still buffered
    EXPECT_EQ(10u, w.GetPosition());
    EXPECT_EQ(1, w.FlushStream());
    EXPECT_EQ(10u, w.GetLength());
    EXPECT_EQ(1, w.FlushStream());  // nothing buffered
    w.WriteLong(-2);
    w.WriteI64(0x1122334455667788LL);
    w.WriteString(L"\u4E2D\u6587");
    w.WriteString("ansi");
    ASSERT_EQ(1, w.Write(big.data(), static_cast<unsigned long>(big.size())));
    w.WriteLong(77);
  }  // the destructor flushes
  std::string file = ReadFileBytes(path);
  // The two strings take 10 and 9 bytes. That fits a 4-byte length, the characters and a
  // terminator in each case.
  ASSERT_EQ(10u + 4 + 8 + 10 + 9 + big.size() + 4, file.size());

  CFileDataReadStream r;
  ASSERT_EQ(1, r.OpenFile(path.c_str()));
  EXPECT_TRUE(r.IsOpen());
  char head[10];
  unsigned long got = 0;
  EXPECT_EQ(1, r.Read(head, 10, got));
  EXPECT_EQ(0, std::memcmp(head, "0123456789", 10));
  EXPECT_EQ(-2L, r.ReadLong());
  EXPECT_EQ(0x1122334455667788LL, r.ReadI64());
  EXPECT_EQ(std::wstring(L"\u4E2D\u6587"), r.ReadString());
  EXPECT_STREQ("ansi", static_cast<const char*>(r.ReadStringData().data));
  std::string back(big.size(), '\0');
  EXPECT_EQ(1, r.Read(&back[0], static_cast<unsigned long>(back.size()), got));
  EXPECT_EQ(big, back);
  EXPECT_EQ(77L, r.ReadLong());
  // After every item is read, the position equals the file size.
  EXPECT_EQ(file.size(), r.GetPosition());
  r.CloseFile();
  EXPECT_FALSE(r.IsOpen());
}

TEST(FileStreams, ReadPositionsAndEnd) {
  TempDir dir;
  std::wstring path = dir.file(L"r.bin");
  std::string data = Pattern(70000, 9);
  ASSERT_TRUE(WriteFileBytes(path, data));
  Handle f(path, false);
  ASSERT_TRUE(f.h);
  CFileDataReadStream r(f.h);
  EXPECT_EQ(70000u, r.GetLength());
  // The end itself is accepted, but one byte past it is refused with 0.
  EXPECT_EQ(1, r.SetPosition(70000));  // the end itself is a valid position
  EXPECT_EQ(0, r.SetPosition(70001));
  EXPECT_EQ(1, r.SetPosition(69996));
  char buf[10];
  unsigned long got = 0;
  EXPECT_EQ(0, r.Read(buf, 10, got));  // 4 left: copied, but reported short
  EXPECT_EQ(4u, got);
  EXPECT_EQ(0, std::memcmp(buf, &data[69996], 4));
  // A zero-byte read succeeds and reports 0.
  EXPECT_EQ(1, r.Read(buf, 0, got));
  EXPECT_EQ(0u, got);

  // Inside the current buffer, backwards far away, then forwards again.
  struct Case {
    unsigned long pos;
  } cases[] = {{69990}, {5}, {40000}, {32767}, {32768}, {0}};
  for (const Case& c : cases) {
    ASSERT_EQ(1, r.SetPosition(c.pos));
    EXPECT_EQ(c.pos, r.GetPosition());
    EXPECT_EQ(1, r.Read(buf, 3, got)) << c.pos;
    EXPECT_EQ(0, std::memcmp(buf, &data[c.pos], 3)) << c.pos;
  }
  // Large reads (beyond the buffer) from a position, then small ones after
  // them and back inside what they covered; the last runs past the end.
  struct Big {
    unsigned long pos, count;
    int result;
    unsigned long got;
  } bigs[] = {{5, 40000, 1, 40000}, {40010, 3, 1, 3}, {100, 3, 1, 3}, {1000, 65536, 1, 65536},
              {30000, 50000, 0, 40000}};
  std::string big(65536, '\0');
  for (const Big& b : bigs) {
    ASSERT_EQ(1, r.SetPosition(b.pos));
    EXPECT_EQ(b.result, r.Read(&big[0], b.count, got)) << b.pos;
    ASSERT_EQ(b.got, got) << b.pos;
    EXPECT_EQ(0, std::memcmp(big.data(), &data[b.pos], got)) << b.pos;
    EXPECT_EQ(b.pos + got, r.GetPosition()) << b.pos;
    // A zero-byte read after each large read shows the stream is still usable.
    EXPECT_EQ(1, r.Read(buf, 0, got));
  }
  ASSERT_EQ(1, r.SetPosition(5));
  ASSERT_EQ(1, r.Read(&big[0], 40000, got));
  // A small read right after a large one must continue at 5 + 40000 = 40005.
  ASSERT_EQ(1, r.Read(buf, 10, got));  // straight after a large read
  EXPECT_EQ(0, std::memcmp(buf, &data[40005], 10));

  // The stream never closes a handle it was given.
  {
    // Destroying a stream built on a borrowed handle leaves that handle open, as GetFileSize shows
    // below.
    CFileDataReadStream other(f.h);
  }
  int64_t size = 0;
  EXPECT_TRUE(platform::GetFileSize(f.h, &size));
}

TEST(FileStreams, TransferAndMissingFiles) {
  TempDir dir;
  std::wstring path = dir.file(L"t.bin");
  ASSERT_TRUE(WriteFileBytes(path, "abcdef"));
  CFileDataReadStream a;
  // Opening a missing file returns 0. The unopened stream then fails reads and reports length 0.
  EXPECT_EQ(0, a.OpenFile(dir.file(L"missing.bin").c_str()));
  char c[3];
  unsigned long got = 5;
  EXPECT_EQ(0, a.Read(c, 3, got));
  EXPECT_EQ(0u, a.GetLength());
  ASSERT_EQ(1, a.OpenFile(path.c_str()));
  EXPECT_EQ(1, a.Read(c, 2, got));
  // Copying hands over the handle and position. a is closed afterwards, and b goes on from offset
  // 2 with "cde" and reaches position 5.
  CFileDataReadStream b(a);
  EXPECT_FALSE(a.IsOpen());
  EXPECT_EQ(0, a.Read(c, 1, got));
  EXPECT_EQ(1, b.Read(c, 3, got));
  EXPECT_EQ(0, std::memcmp(c, "cde", 3));
  EXPECT_EQ(5u, b.GetPosition());
}

TEST(FileStreams, MovesCarryHandleBufferAndLastText) {
  TempDir dir;
  std::wstring path = dir.file(L"m.bin");
  {
    Handle f(path);
    CFileDataWriteStream w(f.h);
    ASSERT_EQ(1, w.WriteString(L"first record, longer than any short-string buffer"));
    CFileDataWriteStream moved(std::move(w));  // the buffered record moves too
    // A moved-from write stream refuses writes.
    EXPECT_EQ(0, w.Write("x", 1));
    Handle g(dir.file(L"other.bin"));
    CFileDataWriteStream target(g.h);
    ASSERT_EQ(1, target.Write("o", 1));
    // Move-assigning first flushes the target's own buffered "o" to other.bin. The target then
    // writes to m.bin after the moved record.
    target = std::move(moved);  // flushes what the target held first
    ASSERT_EQ(1, target.WriteString(L"second"));
  }
  EXPECT_EQ("o", ReadFileBytes(dir.file(L"other.bin")));

  CFileDataReadStream a;
  ASSERT_EQ(1, a.OpenFile(path.c_str()));
  const wchar_t* text = a.ReadString();
  CFileDataReadStream b(std::move(a));
  EXPECT_FALSE(a.IsOpen());
  EXPECT_STREQ(L"first record, longer than any short-string buffer", text);  // the text belongs to the stream it moved to
  CFileDataReadStream c;
  // Move assignment carries the open file and the last read text just as move construction does.
  c = std::move(b);
  EXPECT_FALSE(b.IsOpen());
  EXPECT_STREQ(L"first record, longer than any short-string buffer", text);
  EXPECT_STREQ(L"second", c.ReadString());
  c.CloseFile();
}

// After 50000 bytes, seeking to 4 lies outside the buffer, so the stream flushes and seeks.
// WriteLong stores 0x41424344 little-endian as 44 43 42 41. Seeking to 6 falls inside the new
// buffer, and "zz" overwrites bytes 6 and 7, leaving 44 43 'z' 'z'. The length is still 50000, so
// seeking to it returns to the end for "END".
TEST(FileStreams, OverwriteInsideThenAppend) {
  TempDir dir;
  std::wstring path = dir.file(L"w.bin");
  std::string data = Pattern(50000, 1);
  {
    Handle f(path);
    CFileDataWriteStream w(f.h);
    ASSERT_EQ(1, w.Write(data.data(), 50000));
    // Patch a header at the start (outside the buffer: flush, seek), then go
    // back to the end and continue.
    ASSERT_EQ(1, w.SetPosition(4));
    ASSERT_EQ(1, w.WriteLong(0x41424344));
    EXPECT_EQ(8u, w.GetPosition());
    ASSERT_EQ(1, w.SetPosition(6));  // inside the buffer
    ASSERT_EQ(1, w.Write("zz", 2));
    EXPECT_EQ(8u, w.GetPosition());
    ASSERT_EQ(1, w.FlushStream());
    // A flush does not move the position.
    EXPECT_EQ(8u, w.GetPosition());
    ASSERT_EQ(1, w.SetPosition(1));
    ASSERT_EQ(1, w.Write("y", 1));
    ASSERT_EQ(1, w.SetPosition(w.GetLength()));
    ASSERT_EQ(1, w.Write("END", 3));
    EXPECT_EQ(50003u, w.GetPosition());
  }
  std::memcpy(&data[1], "y", 1);
  std::memcpy(&data[4], "\x44\x43zz", 4);
  data += "END";
  EXPECT_EQ(data, ReadFileBytes(path));
}

// A null buffer or a zero count is refused with 0. Copying hands the handle and the buffered "abc"
// to b, so writes through a fail. Flushing a has nothing to write and returns 1.
TEST(FileStreams, WriteStreamTransfersItsBuffer) {
  TempDir dir;
  std::wstring path = dir.file(L"move.bin");
  {
    Handle f(path);
    CFileDataWriteStream a(f.h);
    EXPECT_EQ(0, a.Write(nullptr, 3));
    EXPECT_EQ(0, a.Write("x", 0));
    ASSERT_EQ(1, a.Write("abc", 3));
    CFileDataWriteStream b(a);  // the buffered bytes move with the handle
    EXPECT_EQ(0, a.Write("def", 3));
    EXPECT_EQ(1, a.FlushStream());
    ASSERT_EQ(1, b.Write("def", 3));
    EXPECT_EQ(6u, b.GetPosition());
  }
  EXPECT_EQ("abcdef", ReadFileBytes(path));
}

// A third argument of true keeps the fault after its one exception, so later flushes return 0.
// false lets the next flush write the buffered bytes.
TEST(FileStreams, DiskFullThrowsOnceAndKeepsWhatWasWritten) {
  tessel_test::ScopedFaults faults;
  TempDir dir;
  std::wstring path = dir.file(L"full.bin");
  std::string first = Pattern(30000, 5);
  {
    Handle f(path);
    CFileDataWriteStream w(f.h);
    ASSERT_EQ(1, w.Write(first.data(), 30000));
    platform::SetFault(platform::kFaultWrite, 1, true);
    int thrown = 0;
    std::wstring message;
    try {
      // The 30000 bytes were still buffered and never reached the file, so the file ends empty.
      w.Write(first.data(), 10000);  // fills the buffer: the flush fails
    } catch (const tessel::Exception& e) {
      ++thrown;
      message = e.what();
    }
    EXPECT_EQ(1, thrown);
    EXPECT_EQ(std::wstring(L"CFileDataWriteStream::FlushStream：_File.Write:") +
                  platform::ErrorText(platform::ErrorDiskFull()),
              message);
    // Reported once: later failures are results only.
    EXPECT_EQ(0, w.FlushStream());
    EXPECT_EQ(0, w.Write(first.data(), 10000));
    EXPECT_EQ(0u, w.GetLength());
  }  // the destructor does not throw either
  EXPECT_EQ(0u, ReadFileBytes(path).size());

  // A fault that passes: the buffered bytes are written by the next flush.
  platform::ClearFaults();
  {
    Handle f(path);
    CFileDataWriteStream w(f.h);
    ASSERT_EQ(1, w.Write(first.data(), 100));
    platform::SetFault(platform::kFaultWrite, 1, false);
    // The single injected failure throws. The next flush then writes the 100 buffered bytes.
    EXPECT_THROW(w.FlushStream(), tessel::Exception);
    EXPECT_EQ(1, w.FlushStream());
    EXPECT_EQ(100u, w.GetLength());
    EXPECT_EQ(100u, w.GetPosition());
    ASSERT_EQ(1, w.Write(first.data() + 100, 29900));
  }
  EXPECT_EQ(first, ReadFileBytes(path));

  // The final flush in the destructor fails: logged, not thrown, earlier data kept.
  {
    Handle f(path);
    CFileDataWriteStream w(f.h);
    ASSERT_EQ(1, w.Write(first.data(), 30000));
    // 35000 bytes pass the 32768-byte buffer, so 32768 are written and 2232 stay buffered. The
    // fault makes the destructor's final flush fail, and the file keeps only the first 32768
    // bytes.
    ASSERT_EQ(1, w.Write(first.data(), 5000));  // 32768 flushed, the rest buffered
    platform::SetFault(platform::kFaultWrite, 1, true);
  }
  std::string partial = ReadFileBytes(path);
  ASSERT_EQ(32768u, partial.size());
  EXPECT_EQ(first, partial.substr(0, 30000));
}

}  // namespace
