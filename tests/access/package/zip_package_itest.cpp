// The zip engine, the zip package and the zip wrappers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "access/package/package_test_util.h"
#include "access/package/zip_engine.h"
#include "platform/platform.h"
#include "support/scoped_faults.h"
#include "support/test_support.h"
#include "tessel/tessel.h"

using namespace tessel::access;
using package_test::Mem;
using package_test::ReadAll;
using package_test::TestZip;
using package_test::ThrownText;
namespace pf = tessel::platform;

namespace {

// Builds n pseudo-random bytes from a linear congruential step and keeps bits 23 and up of each
// state as one byte. The same seed always gives the same bytes, so a test can rebuild the expected
// contents later. Such bytes barely compress, which makes the writer store the item rather than
// deflate it.
std::string Noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 23);
  }
  return s;
}

// Joins a fixture file name onto the test data folder's access/package subfolder.
std::wstring Fixture(const wchar_t* name) { return tessel_test::DataDir() + L"access/package/" + name; }

using tessel_test::EntryText;
using tessel_test::Names;

// Compares exactly four bytes of needle, so a needle holding a NUL still matches in full; every
// needle here is a four-byte zip record signature.
bool Contains(const std::string& hay, const char* needle) { return hay.find(needle, 0, 4) != std::string::npos; }

// 50004 bytes: a long run that deflates to almost nothing, plus a distinct tail that catches a
// reader stopping short of the end.
const std::string kBig = std::string(50000, 'r') + "tail";

// Adds five entries: a small text, a large compressible item in a subfolder, incompressible noise,
// a zero-length item and a non-ASCII folder and name. CheckFilled expects exactly these, in this
// order.
void FillPackage(IFilePackage& p) {
  p.putNextEntry(L"doc.xml", Mem("<root>text</root>"));
  p.putNextEntry(L"sub\\big.xml", Mem(kBig));
  p.putNextEntry(L"noise.bin", Mem(Noise(3000, 7)));
  p.putNextEntry(L"empty.dat", Mem(""));
  p.putNextEntry(L"目录\\名字.txt", Mem("中文"));
}

void CheckFilled(IFilePackage& p) {
  // Names come back in insertion order and keep their backslash separators.
  EXPECT_EQ(Names(p), (std::vector<std::wstring>{L"doc.xml", L"sub\\big.xml", L"noise.bin", L"empty.dat",
                                                 L"目录\\名字.txt"}));
  // Looking up "DOC.XML" finds "doc.xml", because entry lookup ignores case.
  EXPECT_EQ(EntryText(p, L"DOC.XML"), "<root>text</root>");
  EXPECT_EQ(EntryText(p, L"sub\\big.xml"), kBig);
  EXPECT_EQ(EntryText(p, L"noise.bin"), Noise(3000, 7));
  EXPECT_EQ(EntryText(p, L"empty.dat"), "");
  // The empty entry also records a size of zero, not just empty text.
  EXPECT_EQ(p.getEntry(L"empty.dat")->size, 0u);
  EXPECT_EQ(EntryText(p, L"目录\\名字.txt"), "中文");
}

using tessel_test::RunTool;

}  // namespace

// ------------------------------------------------------------------ package

TEST(ZipPackage, RoundTripInBothFormats) {
  tessel_test::TempDir dir;
  // Each format is written, then read back by a reader set to the standard format.
  for (ZipFilePackageFormat f : {zfpStandard, zfpPrivateSignature}) {
    SCOPED_TRACE(f);
    std::wstring path = dir.file(f == zfpStandard ? L"std.zip" : L"vt.zip");
    TestZip w(f);
    FillPackage(w);
    w._submit(path);
    std::string bytes = tessel_test::ReadFileBytes(path);
    bool standard = f == zfpStandard;
    // The standard format must hold the local, central and end-of-directory signatures; the
    // private format must hold none of these PK forms.
    EXPECT_EQ(Contains(bytes, "PK\x03\x04"), standard);
    EXPECT_EQ(Contains(bytes, "PK\x01\x02"), standard);
    EXPECT_EQ(Contains(bytes, "PK\x05\x06"), standard);
    // Package saves never emit the data-descriptor signature in either format.
    EXPECT_FALSE(Contains(bytes, "PK\x07\x08"));
    // The file must begin with its format's own local-header signature, and the private format has
    // its own end record.
    EXPECT_EQ(bytes.compare(0, 4, standard ? "PK\x03\x04" : "VT\x03\x04"), 0);
    EXPECT_EQ(Contains(bytes, "VT\x05\x06"), !standard);
    // Either format reads both.
    TestZip r(zfpStandard);
    r.open(path.c_str());
    CheckFilled(r);
    // The 50004 bytes of kBig deflate to fewer than 1000 stored bytes.
    EXPECT_LT(r.getEntry(L"sub\\big.xml")->storedSize, 1000u);
    EXPECT_EQ(r.getEntry(L"noise.bin")->storedSize, 3000u);  // deflate would not shrink it: stored
    // An empty item survives another save.
    std::wstring again = path + L".again";
    // Resaving a package that was read from a file rewrites every entry; r2 then proves that the
    // empty item and all the others survive this second save.
    r._submit(again);
    TestZip r2;
    r2.open(again.c_str());
    CheckFilled(r2);
  }
}

TEST(ZipPackage, ReadsWhatOtherWritersProduce) {
  // Info-ZIP: folder items, an empty item, stored and deflated items, Unix attributes.
  CZipFilePackage z;
  // This fixture was written by Info-ZIP; it mixes folder items, an empty item, stored and
  // deflated items, and Unix attributes.
  z.open(Fixture(L"infozip.zip").c_str());
  // Folder items keep their trailing separator, shown as a backslash like every separator.
  EXPECT_EQ(Names(z), (std::vector<std::wstring>{L"docs\\", L"docs\\empty.bin", L"docs\\sub\\",
                                                 L"docs\\sub\\rep.xml", L"docs\\a.txt", L"emptydir\\"}));
  EXPECT_EQ(EntryText(z, L"docs\\"), "<null>");  // a folder reads as null
  EXPECT_EQ(EntryText(z, L"emptydir\\"), "<null>");
  EXPECT_EQ(EntryText(z, L"docs\\empty.bin"), "");
  EXPECT_EQ(EntryText(z, L"docs\\sub\\rep.xml"), std::string(2000, 'x'));
  EXPECT_EQ(EntryText(z, L"docs\\a.txt"), "hello from info-zip\n");
  // Python to an unseekable stream: data descriptors (also on a stored item),
  // a UTF-8 name flagged by bit 11, an empty item and a folder item.
  CZipFilePackage py;
  py.open(Fixture(L"python_stream.zip").c_str());
  EXPECT_EQ(Names(py), (std::vector<std::wstring>{L"数据\\文件.txt", L"empty.dat", L"folder\\", L"stored.txt"}));
  std::string chinese;
  // 50 repeats of a four-character phrase give 200 characters, or 600 UTF-8 bytes.
  for (int i = 0; i < 50; ++i) chinese += "中文内容";
  EXPECT_EQ(EntryText(py, L"数据\\文件.txt"), chinese);
  EXPECT_EQ(EntryText(py, L"stored.txt"), "stored bytes");
  EXPECT_EQ(EntryText(py, L"empty.dat"), "");
  EXPECT_EQ(EntryText(py, L"folder\\"), "<null>");
  // Info-ZIP on Linux writes the locale's UTF-8 without the flag.
  CZipFilePackage u;
  u.open(Fixture(L"infozip_utf8.zip").c_str());
  // This name has no UTF-8 flag but is still decoded as UTF-8.
  EXPECT_EQ(EntryText(u, L"名字.txt"), "utf8 name\n");
}

TEST(ZipPackage, FolderAndEmptyItemsSurviveASave) {
  tessel_test::TempDir dir;
  TestZip z;
  z.open(Fixture(L"infozip.zip").c_str());
  z.putNextEntry(L"added.txt", Mem("new"));
  std::wstring path = dir.file(L"resaved.zip");
  z._submit(path);
  TestZip r;
  r.open(path.c_str());
  // The six items from the fixture plus added.txt make seven.
  EXPECT_EQ(Names(r).size(), 7u);
  EXPECT_EQ(EntryText(r, L"docs\\sub\\"), "<null>");
  EXPECT_EQ(EntryText(r, L"docs\\empty.bin"), "");
  EXPECT_EQ(EntryText(r, L"docs\\sub\\rep.xml"), std::string(2000, 'x'));
  EXPECT_EQ(EntryText(r, L"added.txt"), "new");
}

TEST(ZipPackage, PasswordProtectedArchives) {
  tessel_test::TempDir dir;
  // Info-ZIP's traditional encryption.
  // (The package opens its file for writing too, sharing only reading: one at a time.)
  CZipFilePackage none, wrong, right;
  none.open(Fixture(L"infozip_enc.zip").c_str());
  EXPECT_EQ(ThrownText([&] { EntryText(none, L"docs\\a.txt"); }), L"Password is incorrect");
  // Each package is closed before the next one opens the same fixture, since an open package
  // shares its file only for reading.
  none.close();
  // Passwords are case-sensitive: "Secret" fails where "secret" works.
  wrong.setPassword(L"Secret");
  wrong.open(Fixture(L"infozip_enc.zip").c_str());
  EXPECT_EQ(ThrownText([&] { EntryText(wrong, L"docs\\sub\\rep.xml"); }), L"Password is incorrect");
  wrong.close();
  right.setPassword(L"secret");
  right.open(Fixture(L"infozip_enc.zip").c_str());
  EXPECT_EQ(EntryText(right, L"docs\\a.txt"), "hello from info-zip\n");
  EXPECT_EQ(EntryText(right, L"docs\\sub\\rep.xml"), std::string(2000, 'x'));
  // Our own encrypted archives.
  TestZip w;
  // A password that mixes CJK and ASCII characters exercises the conversion of the password to
  // bytes.
  w.setPassword(L"口令pw");
  FillPackage(w);
  std::wstring path = dir.file(L"enc.zip");
  w._submit(path);
  CZipFilePackage r;
  r.setPassword(L"口令pw");
  r.open(path.c_str());
  CheckFilled(r);
  r.close();
  CZipFilePackage bad;
  // Opening succeeds without a password; only reading an entry's data fails.
  bad.open(path.c_str());
  EXPECT_EQ(ThrownText([&] { EntryText(bad, L"doc.xml"); }), L"Password is incorrect");
  int code = 0;
  // unzip -tqq quietly tests every entry and exits 0 when all of them pass. If unzip cannot run,
  // the test is skipped only after every in-process check has already passed.
  if (!RunTool(L"unzip", {L"-tqq", L"-P", L"口令pw", path}, &code))
    GTEST_SKIP() << "Info-ZIP unzip not available: the encrypted archive was not checked by it";
  EXPECT_EQ(code, 0);
}

TEST(ZipPackage, RefusedNames) {
  CZipFilePackage z;
  // Each refused suffix is matched without regard to case (ZIP, ARJ), and a folder prefix does not
  // change the result.
  for (const wchar_t* name : {L"backup.ZIP", L"a.z", L"b.Zoo", L"c.arc", L"d.lzh", L"e.ARJ", L"f.gz", L"dir\\g.tgz"}) {
    EXPECT_NE(CZipFilePackage::checkSuffix(name), 0) << name;
    EXPECT_EQ(ThrownText([&] { z.putNextEntry(name, Mem("x")); }),
              L"不支持添加压缩文件(z,zip,zoo,arc,lzh,arj,gz,tgz)");
  }
  // Only the final suffix counts: "a.zipx" and "a.gz.txt" are accepted, and so is a bare "zip"
  // with no dot.
  for (const wchar_t* name : {L"noext", L"a.zipx", L"zip", L"a.gz.txt"}) {
    EXPECT_EQ(CZipFilePackage::checkSuffix(name), 0) << name;
    z.putNextEntry(name, Mem("x"));
  }
  EXPECT_EQ(Names(z).size(), 4u);
  // 259 characters is the longest name accepted; a name of 260 throws.
  std::wstring ok(259, L'n'), tooLong(260, L'n');
  z.putNextEntry(ok.c_str(), Mem("x"));
  EXPECT_EQ(ThrownText([&] { z.putNextEntry(tooLong.c_str(), Mem("x")); }), L"文件名称超出允许的长度。");
  // A name that differs only in case replaces the earlier entry, and the entry takes the newer
  // spelling. The count therefore goes 4 + 1 (the long name) + 1 = 6.
  z.putNextEntry(L"Data.xml", Mem("1"));
  z.putNextEntry(L"DATA.XML", Mem("2"));
  EXPECT_STREQ(z.getEntry(L"data.xml")->name, L"DATA.XML");
  EXPECT_EQ(Names(z).size(), 6u);
}

// Names that leave no item name once separators are dropped are refused when
// added, so that the package stays savable.
TEST(ZipPackage, NamesWithoutAnItemAreRefused) {
  tessel_test::TempDir dir;
  TestZip z;
  z.putNextEntry(L"kept.txt", Mem("k"));
  // The empty name and names made only of separators, in either direction, are all refused.
  for (const wchar_t* name : {L"", L"\\", L"/", L"\\/\\"}) {
    EXPECT_EQ(ThrownText([&] { z.putNextEntry(name, Mem("x")); }), L"文件名称不能为空或只含路径分隔符。")
        << "[" << testing::PrintToString(std::wstring(name)) << "]";
  }
  // A null name gets the same refusal as an empty one.
  EXPECT_EQ(ThrownText([&] { z.putNextEntry(nullptr, Mem("x")); }), L"文件名称不能为空或只含路径分隔符。");
  // Refused adds leave the package exactly as it was, so the save below succeeds.
  EXPECT_EQ(Names(z), std::vector<std::wstring>{L"kept.txt"});
  z._submit(dir.file(L"saved.zip"));
  CZipFilePackage r;
  r.open(dir.file(L"saved.zip").c_str());
  EXPECT_EQ(EntryText(r, L"kept.txt"), "k");
}

// The caller's name may be the replaced entry's own buffer.
TEST(ZipPackage, ReplacingByTheEntrysOwnName) {
  tessel_test::TempDir dir;
  std::wstring path = dir.file(L"own.zip");
  {
    TestZip w;
    w.putNextEntry(L"read-entry.xml", Mem("a"));
    w._submit(path);
  }
  TestZip p;
  p.open(path.c_str());
  p.putNextEntry(L"added-entry.xml", Mem("b"));
  for (const wchar_t* name : {L"read-entry.xml", L"added-entry.xml"}) {
    // The name passed next is e->name, a buffer owned by the very entry that the call replaces.
    // This is checked for an entry read from the file and for one added in memory.
    FILEENTRY* e = p.getEntry(name);
    ASSERT_NE(e, nullptr);
    p.putNextEntry(e->name, Mem("new"));
    EXPECT_EQ(EntryText(p, name), "new") << name;
  }
  // A replacement keeps each entry's position in the order and adds no duplicate.
  EXPECT_EQ(Names(p), (std::vector<std::wstring>{L"read-entry.xml", L"added-entry.xml"}));
}

// Opening replaces what was read before, not what was added: an added entry
// also replaces its namesake in the opened file.
TEST(ZipPackage, EntriesAddedBeforeOpenAreKept) {
  tessel_test::TempDir dir;
  std::wstring path = dir.file(L"k.zip");
  {
    TestZip w;
    w.putNextEntry(L"r1", Mem("a"));
    w.putNextEntry(L"r2", Mem("b"));
    w._submit(path);
  }
  std::wstring bad = dir.file(L"bad.zip");
  ASSERT_TRUE(tessel_test::WriteFileBytes(bad, std::string(200, 'x')));
  TestZip p;
  // These entries are added before any file is open.
  p.putNextEntry(L"added", Mem("c"));
  // "R1" matches the file's "r1" regardless of case, so once the file is opened it replaces that
  // entry.
  p.putNextEntry(L"R1", Mem("new"));
  // Opening a 200-byte junk file fails, yet the entries added earlier must still be there for the
  // next open.
  EXPECT_EQ(ThrownText([&] { p.open(bad.c_str()); }), L"Zip archive is corrupt or not a zip archive");
  p.open(path.c_str());
  // Entries read from the file come first, minus r1 which R1 replaces, then the added entries in
  // the order they were added.
  std::vector<std::wstring> expected{L"r2", L"added", L"R1"};
  EXPECT_EQ(Names(p), expected);
  // A lookup of "r1" reaches the added "R1" and its new data.
  EXPECT_EQ(EntryText(p, L"r1"), "new");
  p._submit(dir.file(L"k2.zip"));
  CZipFilePackage q;
  q.open(dir.file(L"k2.zip").c_str());
  // Saving and reopening keeps the same names in the same order.
  EXPECT_EQ(Names(q), expected);
  EXPECT_EQ(EntryText(q, L"added"), "c");
}

namespace {

// Reads a one-item archive with Python 3.11's zipfile (unflagged names as
// GBK) and lists it with Info-ZIP (unzip: "none", "plain" or "cp936" for
// -O CP936). Expects the item name want. Gives why a tool check could not
// run, or "" when every check ran.
std::string CheckNameWithTools(const std::wstring& path, const std::wstring& want, bool utf8, const wchar_t* unzip) {
  // The script exits 5 when Python is older than 3.11 and 3 when unzip is missing. It exits 4 when
  // unzip rejects -O, which it reports as exit 10. A failed assert makes Python exit 1, which the
  // caller treats as a failed check.
  const std::wstring script =
      L"import sys,zipfile,subprocess,shutil\n"
      L"if sys.version_info<(3,11): sys.exit(5)\n"
      L"path,want,mode,opt=sys.argv[1],bytes.fromhex(sys.argv[2]).decode('utf-8'),sys.argv[3],sys.argv[4]\n"
      L"z=zipfile.ZipFile(path,metadata_encoding='gbk')\n"
      L"assert z.namelist()==[want],z.namelist()\n"
      L"assert bool(z.infolist()[0].flag_bits&0x800)==(mode=='utf8')\n"
      L"if opt=='none': sys.exit(0)\n"
      L"if shutil.which('unzip') is None: sys.exit(3)\n"
      L"opt=['-O','CP936'] if opt=='cp936' else []\n"
      L"r=subprocess.run(['unzip']+opt+['-Z1',path],capture_output=True)\n"
      L"if r.returncode==10 and opt: sys.exit(4)\n"
      L"assert r.returncode==0,r\n"
      L"assert r.stdout.decode('utf-8').splitlines()==[want],r.stdout\n";
  // The wanted name reaches the script as hex of its UTF-8 bytes, so the command line holds only
  // ASCII whatever the console encoding; the script decodes it with bytes.fromhex.
  static const char kHex[] = "0123456789abcdef";
  std::wstring hex;
  for (unsigned char b : tessel::ToUtf8(want)) {
    hex += static_cast<wchar_t>(kHex[b >> 4]);
    hex += static_cast<wchar_t>(kHex[b & 15]);
  }
  int code = 0;
  // The mode argument tells the script whether bit 0x800 must be set on the item.
  if (!RunTool(L"python3", {L"-c", script, path, hex, utf8 ? L"utf8" : L"ansi", unzip}, &code))
    return "python3 not available";
  if (code == 5) return "python3 older than 3.11 (zipfile has no metadata_encoding)";
  if (code == 3) return "Info-ZIP unzip not available";
  if (code == 4) return "this Info-ZIP unzip has no -O option (Debian's build lacks it)";
  // Any exit code other than 0, 3, 4 or 5 means one of the script's assertions failed.
  EXPECT_EQ(code, 0) << "tool check failed";
  return "";
}

// One naming case: the ANSI code page in force while writing, the item name, and the encoding the
// name is expected to take.
struct NameCase {
  uint32_t codePage;
  std::wstring name;
  bool ansi;  // expected in the ANSI code page, else UTF-8
};
// The Chinese name fits code page 936 and goes out as ANSI. Adding a Thai character forces UTF-8
// under the same code page. Under 65001 the name is always written as UTF-8.
const NameCase kNameCases[] = {
    {936, L"目录\\名字.txt", true},
    {936, L"目录\\名字\u0E01.txt", false},  // Thai is not in code page 936
    {65001, L"目录\\名字.txt", false},
};

// Writes a one-item zip package under the case's code page.
std::wstring WriteNamed(const tessel_test::TempDir& dir, const NameCase& c) {
  // The guard sets the process's ANSI code page for this write and restores the old one when it
  // leaves scope.
  tessel_test::ScopedAnsiCodePage guard(c.codePage);
  // The file name carries the code page and the expected encoding, for example names936a.zip and
  // names936u.zip, so the two cases under 936 do not overwrite each other.
  std::wstring path = dir.file(L"names" + std::to_wstring(c.codePage) + (c.ansi ? L"a.zip" : L"u.zip"));
  TestZip w;
  w.putNextEntry(c.name.c_str(), Mem("x"));
  w._submit(path);
  return path;
}

// Zip records, Python and unzip all use '/' as the separator, while the package shows backslashes.
std::wstring Slashed(std::wstring name) {
  std::replace(name.begin(), name.end(), L'\\', L'/');
  return name;
}

}  // namespace

// Non-ASCII item names go out in the ANSI code page when every character has
// a form there that reads back the same (no flag, made by MS-DOS, as Windows
// tools write them), else as UTF-8 with the language-encoding flag and made
// by NTFS, so that Info-ZIP takes the bytes as they are.
TEST(ZipPackage, ItemNamesInTheAnsiCodePageWhereTheyFit) {
  std::vector<std::string> skipped;
  tessel_test::TempDir dir;
  for (const NameCase& c : kNameCases) {
    SCOPED_TRACE(testing::Message() << "code page " << c.codePage << (c.ansi ? " ansi" : " utf8"));
    std::wstring path = WriteNamed(dir, c);
    // The expected stored bytes are the name with slashes, either in code page 936 or in UTF-8.
    std::string want = c.ansi ? tessel::WideToAnsi(Slashed(c.name), 936) : tessel::ToUtf8(Slashed(c.name));
    std::string bytes = tessel_test::ReadFileBytes(path);
    // A local header has 30 fixed bytes before the name, and the only item starts at offset 0.
    ASSERT_GT(bytes.size(), 30u + want.size());
    EXPECT_EQ(bytes.substr(30, want.size()), want);
    // The flag field is bytes 6 and 7, little-endian, so flag 0x800 is bit 0x08 of byte 7.
    EXPECT_EQ((static_cast<uint8_t>(bytes[7]) & 0x08) != 0, !c.ansi);  // flag 0x800 of the local header
    // The central header's "version made by" field starts 4 bytes in, so byte 5 is its host byte.
    size_t central = bytes.find(std::string("PK\1\2", 4));
    ASSERT_NE(central, std::string::npos);
    EXPECT_EQ(static_cast<uint8_t>(bytes[central + 5]), c.ansi ? 0 : 11);  // host: MS-DOS or NTFS
    {
      // The read happens under the same code page, so the ANSI bytes decode back to the original
      // name with backslashes.
      tessel_test::ScopedAnsiCodePage guard(c.codePage);
      CZipFilePackage r;
      r.open(path.c_str());
      EXPECT_EQ(Names(r), std::vector<std::wstring>{c.name});
    }
    // Info-ZIP without -O reads only the UTF-8 names right.
    std::string why = CheckNameWithTools(path, Slashed(c.name), !c.ansi, c.ansi ? L"none" : L"plain");
    // A missing tool is only recorded here, so that the checks for later cases still run.
    if (!why.empty()) skipped.push_back(why);
  }
  // The test is skipped after all cases have run, and the report names the first reason.
  if (!skipped.empty()) GTEST_SKIP() << "tool checks skipped: " << skipped.front();
}

TEST(ZipPackage, InfoZipReadsNamesWithTheCodePageOption) {
  tessel_test::TempDir dir;
  for (const NameCase& c : kNameCases) {
    SCOPED_TRACE(testing::Message() << "code page " << c.codePage << (c.ansi ? " ansi" : " utf8"));
    // With -O CP936, unzip must read both the unflagged ANSI names and the flagged UTF-8 names.
    // GTEST_SKIP returns at the first missing tool, so the remaining cases are not checked.
    std::string why = CheckNameWithTools(WriteNamed(dir, c), Slashed(c.name), !c.ansi, L"cp936");
    if (!why.empty()) GTEST_SKIP() << why;
  }
}

// Copies hand the open package on, as moves do; the target's own package is closed first.
TEST(ZipPackage, CopyAndMoveHandOnTheOpenPackage) {
  tessel_test::TempDir dir;
  std::wstring path = dir.file(L"m.zip"), other = dir.file(L"o.zip");
  for (const std::wstring& f : {path, other}) {
    TestZip w;
    w.putNextEntry(f == path ? L"k" : L"other", Mem("v"));
    w._submit(f);
  }
  // The package is opened in the private format and gets an added entry, so both the file's
  // entries and the added one travel on.
  CZipFilePackage a(zfpPrivateSignature);
  a.open(path.c_str());
  a.putNextEntry(L"added", Mem("x"));
  // Copy construction takes the package over: a is left closed and empty.
  CZipFilePackage b(a);
  EXPECT_FALSE(a.isOpen());
  EXPECT_TRUE(Names(a).empty());
  // The format travels with the package.
  EXPECT_EQ(b.format(), zfpPrivateSignature);
  CZipFilePackage c(std::move(b));
  EXPECT_FALSE(b.isOpen());
  EXPECT_TRUE(Names(b).empty());
  CZipFilePackage d;
  // d has its own open package (o.zip). The move closes it first, so the names below show nothing
  // from o.zip.
  d.open(other.c_str());
  d = std::move(c);
  EXPECT_FALSE(c.isOpen());
  EXPECT_EQ(Names(d), (std::vector<std::wstring>{L"k", L"added"}));
  EXPECT_EQ(EntryText(d, L"k"), "v");
  // Copy assignment also takes over, leaving d closed.
  a = d;
  EXPECT_FALSE(d.isOpen());
  EXPECT_EQ(EntryText(a, L"added"), "x");
  EXPECT_EQ(a.format(), zfpPrivateSignature);
}

TEST(ZipPackage, ResultTexts) {
  // Both 0 and 20 map to empty text; the other codes map to fixed messages.
  EXPECT_EQ(CZipFilePackage::_formatZipResult(0), L"");
  EXPECT_EQ(CZipFilePackage::_formatZipResult(20), L"");
  EXPECT_EQ(CZipFilePackage::_formatZipResult(1), L"Can't create/open file");
  EXPECT_EQ(CZipFilePackage::_formatZipResult(6), L"Zip archive is corrupt or not a zip archive");
  EXPECT_EQ(CZipFilePackage::_formatZipResult(8),
            L"The item is in a format that can't be decompressed by this Unzip add-on");
  EXPECT_EQ(CZipFilePackage::_formatZipResult(19), L"Password is incorrect");
}

TEST(ZipPackage, OpeningFailuresAndStreams) {
  tessel_test::TempDir dir;
  std::wstring junk = dir.file(L"junk.zip");
  ASSERT_TRUE(tessel_test::WriteFileBytes(junk, "this is not a zip archive at all"));
  CZipFilePackage z;
  // After a failed open the package is not open, and the file can then be deleted.
  EXPECT_EQ(ThrownText([&] { z.open(junk.c_str()); }), L"Zip archive is corrupt or not a zip archive");
  EXPECT_FALSE(z.isOpen());
  EXPECT_TRUE(pf::DeleteFile(junk));
  // An empty (or missing) file is an empty package.
  z.open(dir.file(L"new.zip").c_str());
  EXPECT_TRUE(Names(z).empty());
  // A second open while one is open throws; close must come first.
  EXPECT_EQ(ThrownText([&] { z.open(dir.file(L"other.zip").c_str()); }), L"文件已打开，请先关闭。");
  z.close();
  std::unique_ptr<IRandomReadStream> empty = Mem("");
  // A memory stream of length zero is refused.
  EXPECT_EQ(ThrownText([&] { z.open(empty.get()); }), L"传入的数据流长度不能为0。");
  CFileDataReadStream fs;
  ASSERT_TRUE(fs.OpenFile(Fixture(L"infozip.zip").c_str()));
  // Only memory streams are accepted; a file-backed stream is refused even though it holds a valid
  // archive.
  EXPECT_EQ(ThrownText([&] { z.open(static_cast<IRandomReadStream*>(&fs)); }),
            L"传入的数据流必须为CMemoryDataReadStream类型。");
  fs.CloseFile();
  std::unique_ptr<IRandomReadStream> mem = Mem(tessel_test::ReadFileBytes(Fixture(L"infozip.zip")));
  // The same fixture, loaded into memory, opens and reads normally.
  z.open(mem.get());
  EXPECT_EQ(EntryText(z, L"docs\\a.txt"), "hello from info-zip\n");
  TestZip noHandle;
  noHandle.open(mem.get());
  // A package opened from a memory stream can still be submitted to a path.
  EXPECT_EQ(ThrownText([&] { noHandle._submit(dir.file(L"x.zip")); }), L"<none>");  // writing needs no handle
}

TEST(ZipPackage, SubmitToBufferHoldsManyLongNames) {
  CZipFilePackage z;
  FillPackage(z);
  // Names far longer than their data: the buffer must make room for the headers.
  for (int i = 0; i < 40; ++i) z.putNextEntry((std::wstring(250, L'名') + std::to_wstring(i)).c_str(), Mem("v"));
  std::unique_ptr<IRandomReadStream> buf = z.submitToBuffer();
  ASSERT_TRUE(buf != nullptr);
  CZipFilePackage r;
  r.open(buf.get());
  // The five entries from FillPackage plus the 40 long names make 45.
  EXPECT_EQ(Names(r).size(), 45u);
  EXPECT_EQ(EntryText(r, (std::wstring(250, L'名') + L"39").c_str()), "v");
  EXPECT_EQ(EntryText(r, L"sub\\big.xml"), kBig);
}

TEST(ZipPackage, ForeignEntries) {
  CZipFilePackage z, other;
  other.putNextEntry(L"foreign", Mem("x"));
  // An entry that belongs to another package is refused, and the error message names it.
  EXPECT_EQ(ThrownText([&] { z.getReadStream(other.getEntry(L"foreign")); }), L"foreign 不存在。");
  EXPECT_EQ(ThrownText([&] { z.removeEntry(other.getEntry(L"foreign")); }), L"foreign 不存在。");
  // Adding with a null stream creates no entry.
  z.putNextEntry(L"x", nullptr);
  EXPECT_EQ(z.getEntry(L"x"), nullptr);
}

// ------------------------------------------------------------------ engine

TEST(ZipEngine, LyingSizesAndDamageAreCaught) {
  CZipWriter w;
  // A 1 MiB memory block with no password; the last argument is the same flag that later tests
  // pass as vt.
  ASSERT_EQ(w.CreateInMemory(1 << 20, nullptr, false), ZR_OK);
  ASSERT_EQ(w.AddBuffer(L"a.txt", kBig.data(), static_cast<uint32_t>(kBig.size())), ZR_OK);
  const void* data;
  uint32_t length;
  // GetMemory finishes the archive, so any later add returns ZR_ENDED.
  ASSERT_EQ(w.GetMemory(&data, &length), ZR_OK);
  EXPECT_EQ(w.AddBuffer(L"late", "x", 1), ZR_ENDED);
  const std::string good(static_cast<const char*>(data), length);
  // cd is the start of the single central header. The offsets below are zip-format fields counted
  // from it: method at 10, CRC at 16, compressed size at 20, uncompressed size at 24, name length
  // at 28 and local-header offset at 42. The end record's entry counts sit at size-14 and its
  // directory offset at size-6.
  size_t cd = good.find("PK\x01\x02");
  ASSERT_NE(cd, std::string::npos);
  // open is the expected result of OpenMemory; unzip is the expected result of UnzipToBuffer and
  // is checked only when the open succeeds. Read little-endian, "size larger" claims 50192 and
  // "size smaller" 49936 bytes against kBig's true 50004.
  struct Case {
    const char* what;
    size_t at;
    std::string bytes;
    uint32_t open, unzip;
  } cases[] = {
      {"size larger", cd + 24, std::string("\x10\xC4\0\0", 4), ZR_OK, ZR_CORRUPT},
      {"size smaller", cd + 24, std::string("\x10\xC3\0\0", 4), ZR_OK, ZR_CORRUPT},
      {"bomb", cd + 24, std::string("\xff\xff\xff\x7f", 4), ZR_OK, ZR_CORRUPT},
      {"crc", cd + 16, std::string("\0\0\0\0", 4), ZR_OK, ZR_CORRUPT},
      {"method", cd + 10, std::string("\x0c\0", 2), ZR_OK, ZR_NOTSUPPORTED},
      {"local offset", cd + 42, std::string("\x05\0\0\0", 4), ZR_OK, ZR_CORRUPT},
      {"compressed past end", cd + 20, std::string("\xff\xff\0\0", 4), ZR_OK, ZR_CORRUPT},
      {"central name past end", cd + 28, std::string("\xff\xff", 2), ZR_CORRUPT, ZR_OK},
      {"directory offset", good.size() - 6, std::string("\xff\xff\xff\x7f", 4), ZR_CORRUPT, ZR_OK},
      {"prefix guessed from offset", good.size() - 6, std::string("\x01\0\0\0", 4), ZR_OK, ZR_CORRUPT},
      {"count", good.size() - 14, std::string("\x02\0\x02\0", 4), ZR_CORRUPT, ZR_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = good;
    // Each case patches a fresh copy of the good archive.
    bad.replace(c.at, c.bytes.size(), c.bytes);
    CZipReader r;
    ASSERT_EQ(r.OpenMemory(bad.data(), bad.size(), nullptr), c.open);
    if (c.open != ZR_OK) continue;
    // 70000 bytes exceeds every true size, so any failure comes from the reader's checks and not
    // from a short buffer.
    std::string out(70000, '\0');
    EXPECT_EQ(r.UnzipToBuffer(0, &out[0], static_cast<uint32_t>(out.size())), c.unzip);
  }
  // Every cut of the archive fails cleanly.
  for (size_t cut = 0; cut < good.size(); cut += 7) {
    CZipReader r;
    if (r.OpenMemory(good.data(), cut, nullptr) != ZR_OK) continue;
    std::string out(kBig.size(), '\0');
    EXPECT_NE(r.UnzipToBuffer(0, &out[0], static_cast<uint32_t>(out.size())), ZR_OK) << cut;
  }
}

TEST(ZipEngine, SmallBufferGetsTheFirstBytes) {
  CZipWriter w;
  ASSERT_EQ(w.CreateInMemory(1 << 20, nullptr, true), ZR_OK);
  ASSERT_EQ(w.AddBuffer(L"a", kBig.data(), static_cast<uint32_t>(kBig.size())), ZR_OK);
  const void* data;
  uint32_t length;
  ASSERT_EQ(w.GetMemory(&data, &length), ZR_OK);
  CZipReader r;
  ASSERT_EQ(r.OpenMemory(data, length, nullptr), ZR_OK);
  std::string head(100, '\0');
  // A 100-byte buffer for a 50004-byte item returns ZR_MORE, with the first 100 bytes filled in.
  EXPECT_EQ(r.UnzipToBuffer(0, &head[0], 100), ZR_MORE);
  EXPECT_EQ(head, kBig.substr(0, 100));
  ZIPENTRY ze;
  // Index 0xFFFFFFFF asks GetItem for the summary, which reports the item count (1) in index.
  ze.index = 0xFFFFFFFFu;
  EXPECT_EQ(r.GetItem(&ze), ZR_OK);
  EXPECT_EQ(ze.index, 1u);
  // With true, "A" finds the item "a"; with false the match is exact and fails.
  EXPECT_EQ(r.FindItem(L"A", true, &ze), ZR_OK);
  EXPECT_EQ(r.FindItem(L"A", false, &ze), ZR_NOTFOUND);
}

TEST(ZipEngine, WriterLimitsAndModes) {
  CZipWriter mem;
  ASSERT_EQ(mem.CreateInMemory(100, nullptr, false), ZR_OK);
  std::string noise = Noise(1000, 3);
  // 1000 noise bytes are stored as they are, which cannot fit a 100-byte block.
  EXPECT_EQ(mem.AddBuffer(L"n", noise.data(), 1000), ZR_MEMSIZE);
  EXPECT_EQ(mem.AddBuffer(L"m", "x", 1), ZR_FAILED);  // the block holds a partial item
  // Creating again on a writer that was already created returns ZR_NOCHANGE.
  EXPECT_EQ(mem.CreateInMemory(100, nullptr, false), ZR_NOCHANGE);
  tessel_test::TempDir dir;
  CZipWriter file;
  ASSERT_EQ(file.CreateOnPath(dir.file(L"f.zip").c_str(), nullptr, false), ZR_OK);
  const void* data;
  uint32_t length;
  // A file-backed writer has no memory block to hand out.
  EXPECT_EQ(file.GetMemory(&data, &length), ZR_NOTMMAP);
  // A missing source file returns ZR_NOFILE, and the writer stays usable for the adds that follow.
  EXPECT_EQ(file.AddFile(L"missing", dir.file(L"nope").c_str()), ZR_NOFILE);
  EXPECT_EQ(file.AddFolder(L"only\\folder"), ZR_OK);
  // An empty item name returns ZR_ARGS.
  EXPECT_EQ(file.AddBuffer(L"", "x", 1), ZR_ARGS);
  EXPECT_EQ(file.Close(), ZR_OK);
  CZipReader r;
  ASSERT_EQ(r.OpenPath(dir.file(L"f.zip").c_str(), nullptr), ZR_OK);
  ZIPENTRY ze;
  ze.index = 0;
  ASSERT_EQ(r.GetItem(&ze), ZR_OK);
  // A folder is stored with a trailing backslash and carries the directory attribute.
  EXPECT_STREQ(ze.name, L"only\\folder\\");
  EXPECT_EQ(ze.attributes & kZipAttrDirectory, kZipAttrDirectory);
}

TEST(ZipEngine, StreamedFilesCarryDataDescriptors) {
  tessel_test::TempDir dir;
  // 50004 compressible bytes followed by 100000 noise bytes.
  std::string content = kBig + Noise(100000, 9);
  ASSERT_TRUE(tessel_test::WriteFileBytes(dir.file(L"src.bin"), content));
  bool unzipMissing = false;
  for (const char* password : {static_cast<const char*>(nullptr), "pw"}) {
    for (bool vt : {false, true}) {
      CZipWriter w;
      // A threshold of 0 makes every AddFile write in streamed form, with a data descriptor.
      w.SetStreamThreshold(0);
      std::wstring path = dir.file(L"s.zip");
      ASSERT_EQ(w.CreateOnPath(path.c_str(), password, vt), ZR_OK);
      ASSERT_EQ(w.AddFile(L"src.bin", dir.file(L"src.bin").c_str()), ZR_OK);
      // A second streamed item checks that its header follows the first item's descriptor
      // correctly.
      ASSERT_EQ(w.AddFile(L"again.bin", dir.file(L"src.bin").c_str()), ZR_OK);
      ASSERT_EQ(w.Close(), ZR_OK);
      std::string bytes = tessel_test::ReadFileBytes(path);
      // The descriptor signature follows the format: VT in the private one, PK in the standard
      // one.
      EXPECT_TRUE(Contains(bytes, vt ? "VT\x07\x08" : "PK\x07\x08"));
      CZipReader r;
      ASSERT_EQ(r.OpenPath(path.c_str(), password), ZR_OK);
      for (uint32_t i = 0; i < 2; ++i) {
        std::string out(content.size(), '\0');
        EXPECT_EQ(r.UnzipToBuffer(i, &out[0], static_cast<uint32_t>(out.size())), ZR_OK);
        EXPECT_TRUE(out == content);
      }
      int code = 0;
      if (!vt) {
        // -P pw is passed for the unencrypted archive too; unzip is run only on the standard
        // format.
        if (RunTool(L"unzip", {L"-tqq", L"-P", L"pw", path}, &code))
          EXPECT_EQ(code, 0);
        else
          unzipMissing = true;
      }
      r.Close();
      // The archive is deleted so the next combination can create the same path.
      pf::DeleteFile(path);
    }
  }
  if (unzipMissing) GTEST_SKIP() << "Info-ZIP unzip not available: the streamed archives were not checked by it";
}

// Text-like bytes that deflate well but not trivially.
std::string Words(size_t n, uint32_t seed) {
  // Seven fragments; (seed >> 16) % 7 picks one per step, and the result is cut to exactly n
  // bytes.
  static const char* const kWords[] = {"<item ", "name=\"", "value", "\"/>\n", "</group>", "alpha ", "42 "};
  std::string s;
  while (s.size() < n) {
    seed = seed * 1103515245u + 12345u;
    s += kWords[(seed >> 16) % 7];
  }
  s.resize(n);
  return s;
}

TEST(ZipEngine, ThreadedWriterKeepsOrderAndBytes) {
  tessel_test::TempDir dir;
  const std::string streamed = Words(300000, 4);
  ASSERT_TRUE(tessel_test::WriteFileBytes(dir.file(L"streamed.bin"), streamed));
  ASSERT_TRUE(tessel_test::WriteFileBytes(dir.file(L"small.txt"), "small file"));
  // Sizes around the point where items start going to the workers, stored
  // (noise) and deflated items, a streamed file and a folder between them.
  std::vector<std::pair<std::wstring, std::string> > items;
  // Sizes from 0 to 1 MiB, with 65535 and 65536 on either side of one step.
  const size_t sizes[] = {0, 1, 65535, 65536, 70000, 300000, 1 << 20};
  for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    // Each size gives a word item, which deflates, and a noise item, which is stored.
    items.emplace_back(L"w" + std::to_wstring(i) + L".xml", Words(sizes[i], static_cast<uint32_t>(i)));
    items.emplace_back(L"n" + std::to_wstring(i) + L".bin", Noise(sizes[i], static_cast<uint32_t>(i)));
  }
  for (unsigned threads : {1u, 4u}) {
    for (const char* password : {static_cast<const char*>(nullptr), "pw"}) {
      SCOPED_TRACE(std::to_string(threads) + (password ? " with password" : ""));
      std::wstring path = dir.file(L"t.zip");
      CZipWriter w;
      w.SetThreads(threads);
      // streamed.bin at 300000 bytes is over this threshold and goes out streamed; small.txt is
      // under it.
      w.SetStreamThreshold(200000);
      ASSERT_EQ(w.CreateOnPath(path.c_str(), password, false), ZR_OK);
      std::vector<std::pair<std::wstring, std::string> > expect;
      for (size_t i = 0; i < items.size(); ++i) {
        ASSERT_EQ(w.AddBuffer(items[i].first.c_str(), items[i].second.data(),
                              static_cast<uint32_t>(items[i].second.size())), ZR_OK);
        expect.push_back(items[i]);
        // After item 5 (n2.bin), a folder, a streamed file and a small file are added between
        // buffered items.
        if (i == 5) {
          ASSERT_EQ(w.AddFolder(L"folder"), ZR_OK);
          expect.emplace_back(L"folder\\", "");
          ASSERT_EQ(w.AddFile(L"streamed.bin", dir.file(L"streamed.bin").c_str()), ZR_OK);
          expect.emplace_back(L"streamed.bin", streamed);
          ASSERT_EQ(w.AddFile(L"small.txt", dir.file(L"small.txt").c_str()), ZR_OK);
          expect.emplace_back(L"small.txt", "small file");
        }
      }
      ASSERT_EQ(w.Close(), ZR_OK);
      CZipReader r;
      ASSERT_EQ(r.OpenPath(path.c_str(), password), ZR_OK);
      // 14 buffered items plus the folder and two files make 17.
      ASSERT_EQ(r.Count(), expect.size());
      for (uint32_t i = 0; i < r.Count(); ++i) {
        // Items must come back in the order they were added, even with four workers.
        EXPECT_EQ(r.ItemName(i), expect[i].first);
        std::string out(expect[i].second.size(), '\0');
        // Empty items pass nullptr with size 0.
        EXPECT_EQ(r.UnzipToBuffer(i, out.empty() ? nullptr : &out[0], static_cast<uint32_t>(out.size())), ZR_OK);
        EXPECT_TRUE(out == expect[i].second) << i;
      }
      int code = 0;
      // unzip is checked when it is available; its absence does not skip this test.
      if (RunTool(L"unzip", {L"-tqq", L"-P", L"pw", path}, &code)) EXPECT_EQ(code, 0);
      r.Close();
      pf::DeleteFile(path);
    }
  }
}

TEST(ZipEngine, ThreadedWriterReportsAWriteFailureLater) {
  tessel_test::TempDir dir;
  const std::string big = Noise(200000, 1);
  for (int nth : {1, 3}) {
    SCOPED_TRACE(nth);
    CZipWriter w;
    // Three workers are set, so several AddBuffer calls can be in flight when a write fails.
    w.SetThreads(3);
    ASSERT_EQ(w.CreateOnPath(dir.file(L"fail.zip").c_str(), nullptr, false), ZR_OK);
    uint32_t last = ZR_OK;
    {
      // While the guard lives, it makes the nth platform write fail. That covers both the adds and
      // Close.
      tessel_test::ScopedFaults faults(pf::kFaultWrite, nth, true);
      // Eight 200000-byte noise items; the loop stops at the first add that reports an error.
      for (int i = 0; i < 8 && last == ZR_OK; ++i)
        last = w.AddBuffer((L"i" + std::to_wstring(i)).c_str(), big.data(), static_cast<uint32_t>(big.size()));
      uint32_t closed = w.Close();
      // Whichever call meets the failure, the archive is not reported whole.
      EXPECT_NE(closed, ZR_OK);
      // Once an add has reported failure, Close returns ZR_FAILED.
      if (last != ZR_OK) EXPECT_EQ(closed, ZR_FAILED);
    }
  }
}

// ------------------------------------------------------------------ wrappers

TEST(ZipWrappers, ZipAndUnzipThroughEveryForm) {
  tessel_test::TempDir dir;
  ASSERT_TRUE(tessel_test::WriteFileBytes(dir.file(L"in.txt"), "file content"));
  std::wstring path = dir.file(L"w.zip");
  {
    CLiteZipWrapper z(path.c_str());
    ASSERT_TRUE(z.Create());
    std::string b = kBig;
    // ZipBuffer takes a non-const pointer, so a copy of kBig is passed.
    EXPECT_TRUE(z.ZipBuffer(L"buf\\big.xml", &b[0], static_cast<unsigned long>(b.size())));
    EXPECT_TRUE(z.ZipFile(L"in.txt", dir.file(L"in.txt").c_str()));
    // A missing source returns false, but the items before and after it are still written.
    EXPECT_FALSE(z.ZipFile(L"gone.txt", dir.file(L"gone.txt").c_str()));
    EXPECT_TRUE(z.Close());
  }
  std::string bytes = tessel_test::ReadFileBytes(path);
  std::wstring out = dir.file(L"out");
  std::vector<std::unique_ptr<CLiteUnzipWrapper> > forms;
  // The same archive is opened four ways: by path, by path with the extra flag set, from memory
  // and from an open handle.
  forms.emplace_back(new CLiteUnzipWrapper(path.c_str(), out.c_str()));
  forms.emplace_back(new CLiteUnzipWrapper(path.c_str(), out.c_str(), true));
  forms.emplace_back(new CLiteUnzipWrapper(&bytes[0], static_cast<unsigned long>(bytes.size()), out.c_str()));
  // The handle is opened for reading only and shares reading, which lets the other forms read the
  // file at the same time.
  pf::FileHandle h = pf::OpenFile(path, pf::kAccessRead, pf::kShareRead, pf::kOpenExisting);
  forms.emplace_back(new CLiteUnzipWrapper(static_cast<void*>(h), out.c_str()));
  for (auto& u : forms) {
    ASSERT_TRUE(u->IsOpen());
    ASSERT_EQ(u->GetFileCount(), 2);
    EXPECT_EQ(u->GetZipName(0), L"buf\\big.xml");
    EXPECT_EQ(u->GetZipName(1), L"in.txt");
    // An index past the last item gives an empty name.
    EXPECT_EQ(u->GetZipName(2), L"");
    std::unique_ptr<IRandomReadStream> s = u->UnzipFileAt(0);
    EXPECT_EQ(ReadAll(s.get()), kBig);
    // With nullptr the item is extracted under its stored name, below out.
    EXPECT_TRUE(u->UnzipFileAt(0, nullptr));
    // A target name extracts item 1 as renamed.txt.
    EXPECT_TRUE(u->UnzipFileAt(1, L"renamed.txt"));
    EXPECT_EQ(u->UnzipFileAt(5), nullptr);
  }
  // The wrappers are destroyed before the handle they read from is closed.
  forms.clear();
  pf::CloseFile(h);
  // The stored backslash path becomes nested folders under out.
  EXPECT_EQ(tessel_test::ReadFileBytes(out + pf::PathSeparator() + L"buf" + pf::PathSeparator() + L"big.xml"), kBig);
  EXPECT_EQ(tessel_test::ReadFileBytes(out + pf::PathSeparator() + L"renamed.txt"), "file content");
}

TEST(ZipWrappers, SaveZipFileReportsEveryItem) {
  tessel_test::TempDir dir;
  ASSERT_TRUE(tessel_test::WriteFileBytes(dir.file(L"a.txt"), "A"));
  ASSERT_TRUE(tessel_test::WriteFileBytes(dir.file(L"b.txt"), ""));
  pf::FileHandle h = pf::OpenFile(dir.file(L"h.zip"), pf::kAccessWrite, pf::kShareRead, pf::kCreateAlways);
  // The wrapper writes through the raw handle; its second argument is true.
  CLiteZipWrapper z(static_cast<void*>(h), true);
  z.AddFile(L"a.txt", dir.file(L"a.txt").c_str());
  z.AddFile(L"folder\\b.txt", dir.file(L"b.txt").c_str());
  // The copy is made before saving and is never saved itself.
  CLiteZipWrapper copy(z);  // copies the remembered pairs
  // SaveZipFile writes every remembered source pair into the archive.
  EXPECT_TRUE(z.SaveZipFile());
  pf::CloseFile(h);
  std::string bytes = tessel_test::ReadFileBytes(dir.file(L"h.zip"));
  // The archive written with this flag holds no standard local-header signature.
  EXPECT_FALSE(Contains(bytes, "PK\x03\x04"));
  CLiteUnzipWrapper u(dir.file(L"h.zip").c_str(), dir.path().c_str());
  ASSERT_EQ(u.GetFileCount(), 2);
  EXPECT_EQ(ReadAll(u.UnzipFileAt(0).get()), "A");
  EXPECT_EQ(ReadAll(u.UnzipFileAt(1).get()), "");

  CLiteZipWrapper missing(dir.file(L"m.zip").c_str());
  missing.AddFile(L"a.txt", dir.file(L"a.txt").c_str());
  missing.AddFile(L"x.txt", dir.file(L"x.txt").c_str());
  // One missing source makes SaveZipFile return false.
  EXPECT_FALSE(missing.SaveZipFile());
  CLiteZipWrapper nowhere(dir.file(L"no\\such\\dir\\n.zip").c_str());
  // Create fails for a folder that does not exist, and a later ZipBuffer fails too.
  EXPECT_FALSE(nowhere.Create());
  EXPECT_FALSE(nowhere.ZipBuffer(L"x", nullptr, 0));
}

TEST(ZipWrappers, ExtractionStaysInsideTheBaseFolder) {
  tessel_test::TempDir dir;
  std::wstring base = dir.file(L"base");
  ASSERT_TRUE(pf::CreateDirectory(base));
  CZipWriter w;
  ASSERT_EQ(w.CreateOnPath(dir.file(L"evil.zip").c_str(), nullptr, false), ZR_OK);
  // The writer stores these names as they are, so the extraction side must refuse them.
  for (const wchar_t* name : {L"../evil1.txt", L"a/../../evil2.txt", L"C:evil3.txt", L"CON", L"ok/fine.txt"})
    ASSERT_EQ(w.AddBuffer(name, "x", 1), ZR_OK);
  ASSERT_EQ(w.Close(), ZR_OK);
  CLiteUnzipWrapper u(dir.file(L"evil.zip").c_str(), base.c_str());
  ASSERT_EQ(u.GetFileCount(), 5);
  // The first four are refused: two climb out through "..", one is drive-relative and one is a
  // device name.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(u.UnzipFileAt(i, nullptr)) << i;
  EXPECT_TRUE(u.UnzipFileAt(4, nullptr));
  // Explicit targets are checked too: parents, absolute and drive paths, device names with an
  // extension or in a subfolder, a superscript digit and a dot-space segment.
  for (const wchar_t* target : {L"..\\t.txt", L"/abs.txt", L"\\abs.txt", L"D:\\t.txt", L"nul.txt", L"lpt1",
                                L"sub\\..\\..\\t.txt", L".. \\t.txt", L"a\\COM1.log", L"lpt\u00B2.txt"})
    EXPECT_FALSE(u.UnzipFileAt(4, target)) << target;
  EXPECT_FALSE(tessel_test::Exists(dir.file(L"evil1.txt")));
  EXPECT_FALSE(tessel_test::Exists(dir.file(L"evil2.txt")));
  EXPECT_FALSE(tessel_test::Exists(dir.file(L"t.txt")));
  // Only ok/fine.txt was written, so base holds a single file.
  EXPECT_EQ(tessel_test::ListFiles(base).size(), 1u);
  // Names that only resemble unsafe ones, such as "a..b" or "console.txt", are accepted.
  for (const wchar_t* good : {L"a.txt", L"a\\b\\c.txt", L".\\x", L"a..b", L"...txt", L"console.txt"})
    EXPECT_TRUE(CZipReader::IsSafeRelativeName(good)) << good;
  // For a missing archive the wrapper is not open, counts zero items, and extraction returns false
  // or null.
  CLiteUnzipWrapper missing(dir.file(L"none.zip").c_str(), base.c_str());
  EXPECT_FALSE(missing.IsOpen());
  EXPECT_EQ(missing.GetFileCount(), 0);
  EXPECT_FALSE(missing.UnzipFileAt(0, nullptr));
  EXPECT_EQ(missing.UnzipFileAt(0), nullptr);
}

TEST(ZipWrappers, CommonToolsAcceptOurArchives) {
  tessel_test::TempDir dir;
  ASSERT_TRUE(tessel_test::WriteFileBytes(dir.file(L"f.bin"), Noise(200000, 5)));
  std::wstring path = dir.file(L"tools.zip");
  {
    CZipWriter w;
    w.SetStreamThreshold(100000);  // f.bin goes out streamed, with a data descriptor
    ASSERT_EQ(w.CreateOnPath(path.c_str(), nullptr, false), ZR_OK);
    ASSERT_EQ(w.AddFile(L"f.bin", dir.file(L"f.bin").c_str()), ZR_OK);
    ASSERT_EQ(w.AddBuffer(L"big.xml", kBig.data(), static_cast<uint32_t>(kBig.size())), ZR_OK);
    ASSERT_EQ(w.AddBuffer(L"noise", Noise(500, 1).data(), 500), ZR_OK);  // stored
    ASSERT_EQ(w.AddBuffer(L"empty", "", 0), ZR_OK);
    ASSERT_EQ(w.AddFolder(L"folder"), ZR_OK);
    ASSERT_EQ(w.AddBuffer(L"目录\\名字.txt", "x", 1), ZR_OK);
    ASSERT_EQ(w.Close(), ZR_OK);
  }
  int code = 0;
  if (!RunTool(L"unzip", {L"-tqq", path}, &code)) GTEST_SKIP() << "Info-ZIP unzip not available";
  EXPECT_EQ(code, 0);
  // The Python script checks every CRC with testzip, the names in order with '/', that the folder
  // reads as a folder, and that the empty item reads as empty.
  std::wstring script =
      L"import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
      L"n=z.namelist()\nassert n==['f.bin','big.xml','noise','empty','folder/','目录/名字.txt'],n\n"
      L"assert z.getinfo('folder/').is_dir()\nassert z.read('empty')==b''\n";
  if (!RunTool(L"python3", {L"-c", script, path}, &code)) GTEST_SKIP() << "python3 not available";
  EXPECT_EQ(code, 0);
  // And an archive Info-ZIP makes now, from a folder tree.
  std::wstring tree = dir.file(L"tree");
  ASSERT_TRUE(pf::CreateDirectories(tree + L"/d/e"));
  ASSERT_TRUE(tessel_test::WriteFileBytes(tree + L"/d/e/x.txt", kBig));
  ASSERT_TRUE(tessel_test::WriteFileBytes(tree + L"/d/y.txt", ""));
  std::wstring made = dir.file(L"made.zip");
  // The shell changes into the tree and zips folder d recursively; both paths are single-quoted.
  std::wstring cmd = L"cd '" + tree + L"' && zip -qr '" + made + L"' d";
  // zip -h only probes whether Info-ZIP zip can run.
  if (!RunTool(L"zip", {L"-h"}, &code)) GTEST_SKIP() << "Info-ZIP zip not available";
  ASSERT_TRUE(RunTool(L"sh", {L"-c", cmd}, &code));
  ASSERT_EQ(code, 0);
  CZipFilePackage p;
  p.open(made.c_str());
  std::vector<std::wstring> names = Names(p);
  // The names are sorted, since the test does not fix zip's output order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"d\\", L"d\\e\\", L"d\\e\\x.txt", L"d\\y.txt"}));
  EXPECT_EQ(EntryText(p, L"d\\e\\x.txt"), kBig);
}

TEST(ZipPackage, ConcurrentReadersAndOneWriter) {
  tessel_test::TempDir dir;
  std::wstring path = dir.file(L"mt.zip");
  {
    TestZip w;
    // Entries e00 to e19 each hold kBig followed by their index.
    for (int i = 0; i < 20; ++i) w.putNextEntry(tessel::Format(L"e%02d", i).c_str(), Mem(kBig + std::to_string(i)));
    w._submit(path);
  }
  CZipFilePackage z;
  z.open(path.c_str());
  std::atomic<int> bad(0);
  std::vector<std::thread> threads;
  // Four threads each read all 20 entries in each of 5 rounds.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 20; ++i) {
          std::string want = kBig + std::to_string(i);
          // Mismatches are counted in an atomic shared by all threads.
          if (EntryText(z, tessel::Format(L"e%02d", i).c_str()) != want) ++bad;
        }
        // Only thread 0 writes, adding one entry per round while the other threads read.
        if (t == 0) z.putNextEntry(tessel::Format(L"added%d", round).c_str(), Mem("x"));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // 20 entries plus the 5 added by thread 0 make 25.
  EXPECT_EQ(Names(z).size(), 25u);
}
