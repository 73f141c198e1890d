// The package abstraction and the tar package.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "access/package/package_test_util.h"
#include "platform/platform.h"
#include "support/scoped_faults.h"
#include "support/test_support.h"
#include "tessel/tessel.h"

using namespace tessel::access;
using package_test::HugeStream;
using package_test::Mem;
using package_test::ReadAll;
using package_test::TestTar;
using package_test::ThrownText;
namespace pf = tessel::platform;

namespace {

const unsigned char kDefaultKeyStream[12] = {0x30, 0x78, 0x37, 0x33, 0x31, 0xF5,
                                             0xF3, 0x72, 0x15, 0x92, 0x4B, 0x00};

using tessel_test::EntryText;
using tessel_test::Names;

// True when nobody holds the file open any more.
bool Released(const std::wstring& path) {
  // Opening for read and write with no sharing fails while any other handle on the file is open,
  // and also fails if the file is missing. Success therefore means the package has let go of the
  // file. The probe handle is closed at once so the probe itself never keeps the file held.
  pf::FileHandle h = pf::OpenFile(path, pf::kAccessRead | pf::kAccessWrite, pf::kShareNone, pf::kOpenExisting);
  if (h == nullptr) return false;
  pf::CloseFile(h);
  return true;
}

// Writes a package with the given flags and password holding the entries.
std::wstring WritePackage(const tessel_test::TempDir& dir, const std::wstring& name, unsigned long flags,
                          const wchar_t* password,
                          const std::vector<std::pair<std::wstring, std::string> >& entries) {
  TestTar p(flags);
  // A null password keeps the package's default key. An empty string is a real password that turns
  // scrambling off, as ScramblingFollowsFlagsAndPassword shows.
  if (password) p.setPassword(password);
  for (const auto& e : entries) p.putNextEntry(e.first.c_str(), Mem(e.second));
  std::wstring path = dir.file(name);
  p._submit(path);
  return path;
}

}  // namespace

TEST(TarPackage, RoundTripKeepsEntriesAndOrder) {
  tessel_test::TempDir dir;
  // Every flag value from 0 to 3 must round-trip. Tests below show that flag 1 scrambles the
  // header and table, and flag 3 also scrambles the data.
  for (unsigned long flags : {0ul, 1ul, 2ul, 3ul}) {
    SCOPED_TRACE(flags);
    // The entries cover an entry above 64 KiB, a zero-length entry, and a non-ASCII name that
    // contains a backslash.
    std::wstring path = WritePackage(dir, L"rt" + std::to_wstring(flags) + L".tar", flags, nullptr,
                                     {{L"b.xml", "<b/>"}, {L"A.bin", std::string(70000, '\x5a')},
                                      {L"empty", ""}, {L"子目录\\数据.xmdx", "中文"}});
    TestTar p;
    p.open(path.c_str());
    // Names come back in insertion order, not sorted: "b.xml" stays ahead of "A.bin".
    EXPECT_EQ(Names(p), (std::vector<std::wstring>{L"b.xml", L"A.bin", L"empty", L"子目录\\数据.xmdx"}));
    // Lookups ignore case: "B.XML" finds the entry stored as "b.xml".
    EXPECT_EQ(EntryText(p, L"B.XML"), "<b/>");
    EXPECT_EQ(EntryText(p, L"a.bin"), std::string(70000, '\x5a'));
    EXPECT_EQ(EntryText(p, L"empty"), "");
    EXPECT_EQ(EntryText(p, L"子目录\\数据.xmdx"), "中文");
    EXPECT_EQ(p.header().flags, flags);
    FILEENTRY* e = p.getEntry(L"a.bin");
    EXPECT_EQ(e->size, 70000u);
    EXPECT_EQ(e->storedSize, 70000u);
    EXPECT_EQ(e->sourceKind, 1u);
    // The computed length must equal the bytes actually written, so it counts header, table and
    // data with no padding.
    EXPECT_EQ(p.calcPackageLength(), tessel_test::ReadFileBytes(path).size());
  }
}

// Names are stored as UTF-16 with a terminator. "ab" takes 3 units (6 bytes) and "c" takes 2 units
// (4 bytes). Each table entry is 12 bytes of fields plus its name. The total is 136 + 38 + 5 = 179
// bytes.
TEST(TarPackage, LayoutOfHeaderTableAndData) {
  tessel_test::TempDir dir;
  std::wstring path = WritePackage(dir, L"plain.tar", 0, nullptr, {{L"ab", "xyz"}, {L"c", "12"}});
  std::string f = tessel_test::ReadFileBytes(path);
  // Header: tag, zeros, version 0, flags 0, 136, table length 4 + (12+6) + (12+4).
  ASSERT_EQ(f.size(), 136u + 38u + 5u);
  EXPECT_EQ(f.substr(0, 6), std::string("V\0a\0r\0", 6));
  EXPECT_EQ(f.substr(58, 2), std::string("\0\0", 2));
  // The four 32-bit fields are little-endian: version 0, flags 0, header length 0x88 = 136, and
  // table length 0x26 = 38.
  EXPECT_EQ(f.substr(120, 16), std::string("\0\0\0\0\0\0\0\0\x88\0\0\0\x26\0\0\0", 16));
  // Table: count 2; "ab": length 3, offset 174, name length 3.
  EXPECT_EQ(f.substr(136, 22), std::string("\2\0\0\0\3\0\0\0\xAE\0\0\0\3\0\0\0a\0b\0\0\0", 22));
  // Entry data is packed back to back in table order: "xyz" at 174, then "12" at 177.
  EXPECT_EQ(f.substr(174), "xyz12");
}

TEST(TarPackage, ShortFilesOpenEmpty) {
  tessel_test::TempDir dir;
  // Sizes 0, 1 and 135 all fall short of the 136-byte header. Such files open as empty packages
  // rather than being refused.
  for (size_t size : {0, 1, 135}) {
    std::wstring path = dir.file(L"short" + std::to_wstring(size));
    ASSERT_TRUE(tessel_test::WriteFileBytes(path, std::string(size, 'V')));
    CTarFilePackage p;
    p.open(path.c_str());
    EXPECT_TRUE(p.isOpen());
    EXPECT_TRUE(Names(p).empty()) << size;
  }
  // A missing path is created empty.
  CTarFilePackage p;
  std::wstring fresh = dir.file(L"fresh.tar");
  p.open(fresh.c_str());
  EXPECT_TRUE(Names(p).empty());
  // Opening a path that does not exist creates the file.
  EXPECT_TRUE(tessel_test::Exists(fresh));
}

TEST(TarPackage, DefaultKeyStreamRepeatsEveryTwelveBytes) {
  // Scrambling a zero buffer exposes the keystream itself, because XOR with zero yields the stream
  // bytes unchanged.
  std::vector<unsigned char> buf(36, 0);
  std::wstring key = GetDefaultPackageKey();
  // The key has 11 characters, yet the expected stream repeats every 12 bytes. The test pins that
  // period as observed.
  ASSERT_EQ(key.size(), 11u);
  CTarFilePackage::_encryptDataBuffer(buf.data(), static_cast<unsigned long>(buf.size()), key.c_str(),
                                      static_cast<unsigned long>(key.size()));
  for (size_t i = 0; i < buf.size(); ++i) EXPECT_EQ(buf[i], kDefaultKeyStream[i % 12]) << i;
  // Symmetric: a second pass restores the bytes.
  CTarFilePackage::_encryptDataBuffer(buf.data(), static_cast<unsigned long>(buf.size()), key.c_str(),
                                      static_cast<unsigned long>(key.size()));
  // XOR is its own inverse, so the same call both scrambles and unscrambles.
  EXPECT_EQ(buf, std::vector<unsigned char>(36, 0));
  // Nothing happens without a key.
  buf.assign(4, 7);
  // A key length of zero leaves the buffer unchanged.
  CTarFilePackage::_encryptDataBuffer(buf.data(), 4, L"", 0);
  EXPECT_EQ(buf, std::vector<unsigned char>(4, 7));
}

TEST(TarPackage, ScramblingFollowsFlagsAndPassword) {
  tessel_test::TempDir dir;
  // Default package: header and table scrambled with the default key, data plain.
  std::wstring path = WritePackage(dir, L"def.tar", 1, nullptr, {{L"n", "DATA"}});
  std::string f = tessel_test::ReadFileBytes(path);
  EXPECT_EQ(static_cast<unsigned char>(f[0]), 'V' ^ kDefaultKeyStream[0]);
  // Byte 4 is the low byte of the third UTF-16 unit of the tag. It pairs with stream byte 4, so
  // the header is scrambled from key position 0 at file offset 0.
  EXPECT_EQ(static_cast<unsigned char>(f[4]), 'r' ^ kDefaultKeyStream[4]);  // tag unit 2
  // With flag 1 alone the entry bytes at the end of the file stay readable.
  EXPECT_EQ(f.substr(f.size() - 4), "DATA");
  // Flags 3 scramble the data too, each part from key position 0.
  std::wstring all = WritePackage(dir, L"all.tar", 3, nullptr, {{L"n", "DATA"}});
  f = tessel_test::ReadFileBytes(all);
  // The data restarts at key position 0 instead of continuing from its file offset.
  EXPECT_EQ(static_cast<unsigned char>(f[f.size() - 4]), 'D' ^ kDefaultKeyStream[0]);
  // The table at offset 136 also restarts at key position 0. Its first byte is the low byte of the
  // entry count 1.
  EXPECT_EQ(static_cast<unsigned char>(f[136]), 1 ^ kDefaultKeyStream[0]);  // table count
  // An empty password disables all scrambling.
  std::wstring none = WritePackage(dir, L"none.tar", 3, L"", {{L"n", "DATA"}});
  f = tessel_test::ReadFileBytes(none);
  // Even with flags 3, an empty password leaves the tag readable and the data plain.
  EXPECT_EQ(f.substr(0, 2), std::string("V\0", 2));
  EXPECT_EQ(f.substr(f.size() - 4), "DATA");
}

TEST(TarPackage, PlainHeaderIsReadWithoutUnscrambling) {
  tessel_test::TempDir dir;
  std::wstring plain = WritePackage(dir, L"plain.tar", 0, nullptr, {{L"x", "plain"}});
  // Reading detects an unscrambled tag and skips unscrambling, whatever this package's flags and
  // password are.
  TestTar p(1);  // this package would scramble when writing
  p.setPassword(L"another key");
  p.open(plain.c_str());
  EXPECT_EQ(EntryText(p, L"x"), "plain");
}

TEST(TarPackage, ScrambledFileNeedsItsPassword) {
  tessel_test::TempDir dir;
  std::wstring path = WritePackage(dir, L"pw.tar", 3, L"secret", {{L"x", "hidden"}});
  CTarFilePackage wrong;
  // A wrong key shows up as a failed tag check. The package stays closed and the file is not held.
  EXPECT_EQ(ThrownText([&] { wrong.open(path.c_str()); }), L"文件头校验错误。");
  EXPECT_FALSE(wrong.isOpen());
  EXPECT_TRUE(Released(path));
  CTarFilePackage right;
  right.setPassword(L"secret");
  right.open(path.c_str());
  EXPECT_EQ(EntryText(right, L"x"), "hidden");
}

TEST(TarPackage, DefaultKeyIsAProcessWideSetting) {
  tessel_test::TempDir dir;
  SetDefaultPackageKey(L"site key");
  std::wstring path = WritePackage(dir, L"site.tar", 1, nullptr, {{L"x", "1"}});
  CTarFilePackage withSiteKey;
  // Null restores the built-in 11-character key for packages constructed afterwards.
  SetDefaultPackageKey(nullptr);
  CTarFilePackage withBuiltIn;
  EXPECT_EQ(std::wstring(withBuiltIn.getPassword()).size(), 11u);
  // The built-in key cannot read a file scrambled with the site key.
  EXPECT_EQ(ThrownText([&] { withBuiltIn.open(path.c_str()); }), L"文件头校验错误。");
  withSiteKey.setPassword(L"site key");
  withSiteKey.open(path.c_str());
  EXPECT_EQ(EntryText(withSiteKey, L"x"), "1");
}

TEST(TarPackage, DamagedFilesAreRefused) {
  tessel_test::TempDir dir;
  // The good file is "ab" → "xyz". The patches below hit fixed offsets: tag 0, version 120, table
  // length 132, count 136, entry length 140, offset 144, name length 148.
  std::string good = tessel_test::ReadFileBytes(WritePackage(dir, L"g.tar", 0, nullptr, {{L"ab", "xyz"}}));
  auto patched = [&](size_t at, const std::string& bytes) {
    std::string f = good;
    f.replace(at, bytes.size(), bytes);
    return f;
  };
  struct Case {
    const char* what;
    std::string file;
    std::wstring text;
  } cases[] = {
      {"version 2", patched(120, std::string("\2\0\0\0", 4)), L"不支持高版本“2”的文件。"},
      {"tag", patched(0, "X"), L"文件头校验错误。"},
      {"table past end", patched(132, std::string("\xff\0\0\0", 4)), L"该工程文件损坏，请查找备份工程文件。"},
      {"entry past end", patched(140, std::string("\4\0\0\0", 4)), L"该工程文件损坏，请查找备份工程文件。"},
      {"offset past end", patched(144, std::string("\xff\xff\xff\xff", 4)), L"该工程文件损坏，请查找备份工程文件。"},
      {"name too long", patched(148, std::string("\x05\x01\0\0", 4)), L"该工程文件损坏，请查找备份工程文件。"},
      {"name past table", patched(148, std::string("\x09\0\0\0", 4)), L"该工程文件损坏，请查找备份工程文件。"},
      {"count too high", patched(136, std::string("\2\0\0\0", 4)), L"该工程文件损坏，请查找备份工程文件。"},
      {"truncated data", good.substr(0, good.size() - 1), L"该工程文件损坏，请查找备份工程文件。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::wstring path = dir.file(L"bad.tar");
    ASSERT_TRUE(tessel_test::WriteFileBytes(path, c.file));
    CTarFilePackage p;
    EXPECT_EQ(ThrownText([&] { p.open(path.c_str()); }), c.text);
    EXPECT_FALSE(p.isOpen());
    // A failed open must close the package and release the file, not only throw.
    EXPECT_TRUE(Released(path));
    // The same bytes through a caller's stream fail the same way.
    CTarFilePackage q;
    std::unique_ptr<IRandomReadStream> s = Mem(c.file);
    // Opening from a caller's stream runs the same checks.
    EXPECT_EQ(ThrownText([&] { q.open(s.get()); }), c.text);
    EXPECT_FALSE(q.isOpen());
  }
}

// Opening replaces what was read before, not what was added: an added entry
// also replaces its namesake in the opened file.
TEST(TarPackage, EntriesAddedBeforeOpenAreKept) {
  tessel_test::TempDir dir;
  std::wstring path = WritePackage(dir, L"k.tar", 1, nullptr, {{L"r1", "a"}, {L"r2", "b"}});
  std::wstring bad = dir.file(L"bad.tar");
  ASSERT_TRUE(tessel_test::WriteFileBytes(bad, std::string(200, 'x')));
  TestTar p;
  p.putNextEntry(L"added", Mem("c"));
  p.putNextEntry(L"R1", Mem("new"));
  // A failed open keeps entries already added.
  EXPECT_EQ(ThrownText([&] { p.open(bad.c_str()); }), L"文件头校验错误。");
  p.open(path.c_str());
  // The read "r1" is dropped because the added "R1" replaces it. Read entries come first, then
  // added entries in the order they were added, with the added entry's own case.
  std::vector<std::wstring> expected{L"r2", L"added", L"R1"};
  EXPECT_EQ(Names(p), expected);
  EXPECT_EQ(EntryText(p, L"r1"), "new");
  // The save writes the same order, so reopening the result reproduces it exactly.
  p._submit(dir.file(L"k2.tar"));
  TestTar q;
  q.open(dir.file(L"k2.tar").c_str());
  EXPECT_EQ(Names(q), expected);
  EXPECT_EQ(EntryText(q, L"added"), "c");
}

TEST(TarPackage, SecondOpenFailsAndKeepsTheFirst) {
  tessel_test::TempDir dir;
  std::wstring a = WritePackage(dir, L"a.tar", 1, nullptr, {{L"first", "1"}});
  std::wstring b = WritePackage(dir, L"b.tar", 1, nullptr, {{L"second", "2"}});
  CTarFilePackage p;
  p.open(a.c_str());
  // A second open throws without closing the first package. The rejected file b is never held.
  EXPECT_EQ(ThrownText([&] { p.open(b.c_str()); }), L"文件已打开，请先关闭。");
  std::unique_ptr<IRandomReadStream> s = Mem("x");
  EXPECT_EQ(ThrownText([&] { p.open(s.get()); }), L"文件已打开，请先关闭。");
  EXPECT_EQ(EntryText(p, L"first"), "1");
  EXPECT_TRUE(Released(b));
  p.close();
  p.close();  // closing a closed package does nothing
  EXPECT_TRUE(Released(a));
  p.open(b.c_str());
  EXPECT_EQ(Names(p), std::vector<std::wstring>{L"second"});
}

TEST(TarPackage, ReplacingKeepsTheNewCase) {
  CTarFilePackage p;
  p.putNextEntry(L"data.xml", Mem("old"));
  p.putNextEntry(L"other", Mem("o"));
  // Replacing removes the old entry and appends the new one at the end, with the new spelling.
  p.putNextEntry(L"Data.xml", Mem("new"));
  EXPECT_EQ(Names(p), (std::vector<std::wstring>{L"other", L"Data.xml"}));
  EXPECT_EQ(EntryText(p, L"DATA.XML"), "new");
}

// The caller's name may be the replaced entry's own buffer.
TEST(TarPackage, ReplacingByTheEntrysOwnName) {
  tessel_test::TempDir dir;
  std::wstring path = WritePackage(dir, L"own.tar", 1, nullptr, {{L"read-entry.xml", "a"}});
  TestTar p;
  p.open(path.c_str());
  p.putNextEntry(L"added-entry.xml", Mem("b"));
  for (const wchar_t* name : {L"read-entry.xml", L"added-entry.xml"}) {
    FILEENTRY* e = p.getEntry(name);
    ASSERT_NE(e, nullptr);
    // Tracing the order: replacing the read entry moves it after "added-entry.xml". Replacing
    // "added-entry.xml" then moves that one to the end. The two moves restore the original order.
    p.putNextEntry(e->name, Mem("new"));
    EXPECT_EQ(EntryText(p, name), "new") << name;
  }
  EXPECT_EQ(Names(p), (std::vector<std::wstring>{L"read-entry.xml", L"added-entry.xml"}));
}

TEST(TarPackage, ReadEntriesListBeforeAddedOnes) {
  tessel_test::TempDir dir;
  std::wstring path = WritePackage(dir, L"o.tar", 1, nullptr, {{L"r1", "a"}, {L"r2", "b"}});
  TestTar p;
  p.open(path.c_str());
  p.putNextEntry(L"z-added", Mem("c"));
  p.putNextEntry(L"a-added", Mem("d"));
  p.putNextEntry(L"R1", Mem("e"));  // replaces a read entry: now an added one
  std::vector<std::wstring> expected{L"r2", L"z-added", L"a-added", L"R1"};
  EXPECT_EQ(Names(p), expected);
  std::wstring saved = dir.file(L"o2.tar");
  p._submit(saved);
  TestTar q;
  q.open(saved.c_str());
  EXPECT_EQ(Names(q), expected);
  EXPECT_EQ(EntryText(q, L"r1"), "e");
}

TEST(TarPackage, NameLengthLimit) {
  CTarFilePackage p;
  // 259 characters are accepted and 260 refused. A refused add leaves the entry list untouched.
  std::wstring ok(259, L'n'), tooLong(260, L'n');
  p.putNextEntry(ok.c_str(), Mem("x"));
  EXPECT_EQ(ThrownText([&] { p.putNextEntry(tooLong.c_str(), Mem("y")); }), L"文件名称超出允许的长度。");
  EXPECT_EQ(Names(p), std::vector<std::wstring>{ok});
  // The 259-character name survives a save.
  tessel_test::TempDir dir;
  TestTar t;
  t.putNextEntry(ok.c_str(), Mem("x"));
  t._submit(dir.file(L"long.tar"));
  CTarFilePackage r;
  r.open(dir.file(L"long.tar").c_str());
  EXPECT_EQ(EntryText(r, ok.c_str()), "x");
}

TEST(TarPackage, PackageStaysBelowFourGiB) {
  CTarFilePackage p;
  // 0x80000000 plus 0x7FFFFFF0 is already 0xFFFFFFF0. Adding 136 + 4 + 2 × (12 + 10) = 184 bytes
  // of header and table passes 0xFFFFFFFF, so the second add throws and is not recorded.
  p.putNextEntry(L"half", std::unique_ptr<IRandomReadStream>(new HugeStream(0x80000000ul)));
  EXPECT_EQ(ThrownText([&] { p.putNextEntry(L"more", std::unique_ptr<IRandomReadStream>(new HugeStream(0x7FFFFFF0ul))); }),
            L"文件已达到最大长度。");
  EXPECT_EQ(Names(p), std::vector<std::wstring>{L"half"});
  // 0x80000000 + 0x7FFF0000 = 0xFFFF0000, which plus 184 stays below 4 GiB.
  p.putNextEntry(L"fits", std::unique_ptr<IRandomReadStream>(new HugeStream(0x7FFF0000ul)));
  // The ull literals keep this sum from wrapping in 32-bit arithmetic.
  EXPECT_EQ(p.calcPackageLength(), 136u + 4u + 12u + 10u + 12u + 10u + 0x80000000ull + 0x7FFF0000ull);
}

TEST(TarPackage, ForeignEntriesAndNonMemoryStreams) {
  CTarFilePackage p, other;
  other.putNextEntry(L"foreign", Mem("f"));
  FILEENTRY* foreign = other.getEntry(L"foreign");
  // An entry is matched by identity, not by name, so an entry from another package is reported as
  // missing.
  EXPECT_EQ(ThrownText([&] { p.getReadStream(foreign); }), L"foreign 不存在。");
  EXPECT_EQ(ThrownText([&] { p.removeEntry(foreign); }), L"foreign 不存在。");
  EXPECT_EQ(ThrownText([&] { p.getReadStream(nullptr); }), L"entry为空 不存在。");
  p.putNextEntry(L"huge", std::unique_ptr<IRandomReadStream>(new HugeStream(10)));
  // An added entry can be read back before saving only when its source is a memory stream.
  EXPECT_EQ(ThrownText([&] { p.getReadStream(p.getEntry(L"huge")); }),
            L"huge还在内存中，需要为CMemoryDataReadStream类型的原始数据流才能读取。");
  p.putNextEntry(L"null", nullptr);  // logged and ignored
  EXPECT_EQ(p.getEntry(L"null"), nullptr);
  // Writing to a buffer is not implemented and throws.
  EXPECT_EQ(ThrownText([&] { p.submitToBuffer(); }), L"函数未实现");
  p.removeEntry(p.getEntry(L"huge"));
  EXPECT_EQ(p.getEntry(L"huge"), nullptr);
}

TEST(TarPackage, EnumerationIsASnapshot) {
  CTarFilePackage p;
  p.putNextEntry(L"a", Mem("1"));
  p.putNextEntry(L"b", Mem("2"));
  // The enumeration copies the list when created, so "c", added afterwards, is never returned.
  std::unique_ptr<IEntryEnumeration> en = p.getEntries();
  p.putNextEntry(L"c", Mem("3"));
  ASSERT_TRUE(en->hasMoreElements());
  EXPECT_STREQ(en->nextElement()->name, L"a");
  EXPECT_STREQ(en->nextElement()->name, L"b");
  EXPECT_FALSE(en->hasMoreElements());
  // After the end, nextElement keeps returning null rather than throwing.
  EXPECT_EQ(en->nextElement(), nullptr);
  EXPECT_EQ(en->nextElement(), nullptr);
}

TEST(TarPackage, OpensOnCallerStreamsAndHandles) {
  tessel_test::TempDir dir;
  std::wstring path = WritePackage(dir, L"s.tar", 3, nullptr, {{L"k", "value"}, {L"e", ""}});
  // A file stream: read by seeking, not mapped; the stream stays the caller's.
  CFileDataReadStream fs;
  ASSERT_TRUE(fs.OpenFile(path.c_str()));
  {
    CTarFilePackage p;
    p.open(static_cast<IRandomReadStream*>(&fs));
    EXPECT_EQ(EntryText(p, L"k"), "value");
    EXPECT_EQ(EntryText(p, L"e"), "");
  }
  // The caller's stream is still open with its full length after the package is destroyed, so the
  // package did not close it.
  EXPECT_EQ(fs.GetLength(), tessel_test::ReadFileBytes(path).size());
  fs.CloseFile();
  // A handle belongs to the package once passed.
  pf::FileHandle h = pf::OpenFile(path, pf::kAccessRead, pf::kShareRead, pf::kOpenExisting);
  ASSERT_NE(h, nullptr);
  CTarFilePackage p;
  // The void* cast selects the handle overload. From here on the package owns the handle, and
  // close releases it.
  p.open(static_cast<void*>(h));
  EXPECT_EQ(EntryText(p, L"k"), "value");
  p.close();
  EXPECT_TRUE(Released(path));
  CTarFilePackage none;
  // A null handle is refused before anything is read.
  EXPECT_EQ(ThrownText([&] { none.open(static_cast<void*>(nullptr)); }), L"缺少数据流。");
}

TEST(TarPackage, CopyMovesTheOpenPackage) {
  tessel_test::TempDir dir;
  std::wstring path = WritePackage(dir, L"c.tar", 1, L"pw", {{L"k", "v"}});
  CTarFilePackage a;
  a.setPassword(L"pw");
  a.open(path.c_str());
  a.putNextEntry(L"added", Mem("x"));
  // Copy construction transfers the open package, its added entries and its password. The source
  // is left closed and empty.
  CTarFilePackage b(a);
  EXPECT_FALSE(a.isOpen());
  EXPECT_TRUE(Names(a).empty());
  EXPECT_EQ(EntryText(b, L"k"), "v");
  EXPECT_EQ(EntryText(b, L"added"), "x");
  EXPECT_STREQ(b.getPassword(), L"pw");
  // Moves and assignments hand on the same way; the target's own package is closed first.
  CTarFilePackage c(std::move(b));
  EXPECT_FALSE(b.isOpen());
  EXPECT_EQ(Names(c), (std::vector<std::wstring>{L"k", L"added"}));
  CTarFilePackage d;
  d.open(WritePackage(dir, L"d.tar", 1, nullptr, {{L"other", "o"}}).c_str());
  // The target's own package (d.tar) is closed before it takes over c's state.
  d = std::move(c);
  EXPECT_FALSE(c.isOpen());
  EXPECT_TRUE(Names(c).empty());
  EXPECT_EQ(EntryText(d, L"k"), "v");
  EXPECT_EQ(Names(d), (std::vector<std::wstring>{L"k", L"added"}));
  // Copy assignment transfers too, so d ends closed.
  a = d;
  EXPECT_FALSE(d.isOpen());
  EXPECT_EQ(EntryText(a, L"added"), "x");
  EXPECT_STREQ(a.getPassword(), L"pw");
}

TEST(TarPackage, FailedSaveLeavesNoTemporaryFile) {
  tessel_test::TempDir dir;
  TestTar p;
  std::wstring temp = dir.file(L"save.1");
  // Entries written through the stream's buffer and (large ones) straight to the file.
  for (size_t size : {size_t(200000), size_t(3) << 20}) {
    p.putNextEntry(L"big", Mem(std::string(size, 'q')));
    for (int nth : {1, 2}) {
      bool threw = false;
      try {
        // The fault makes the nth write fail, so both the first and a later write failure are
        // covered.
        tessel_test::ScopedFaults faults(pf::kFaultWrite, nth, true);
        p._submit(temp);
      } catch (tessel::ExpParam&) {
        threw = true;
      }
      EXPECT_TRUE(threw) << size << " " << nth;
      // A failed save removes the partial file it created.
      EXPECT_FALSE(tessel_test::Exists(temp));
    }
  }
  // An existing temporary name is refused with the system's text.
  ASSERT_TRUE(tessel_test::WriteFileBytes(temp, "x"));
  EXPECT_NE(ThrownText([&] { p._submit(temp); }), L"<none>");
  EXPECT_EQ(tessel_test::ReadFileBytes(temp), "x");
}
