// The project package: file layout, hostile files, check codes, saving with
// submit and the recovery offer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include "access/package/package_test_util.h"
#include "platform/file_attributes.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "tessel/access/package/tar_package_ex.h"
#include "tessel/tessel.h"

using namespace tessel::access;
using package_test::Mem;
using package_test::ReadAll;
using package_test::ThrownText;
namespace pf = tessel::platform;
using tessel_test::ReadFileBytes;
using tessel_test::TempDir;
using tessel_test::WriteFileBytes;

namespace {

// Scramble repeats these 12 bytes over a range. The tests below use it as the key that packages
// saved with flags 3 apply, and as the key a null read password falls back to.
const unsigned char kKey[12] = {0x30, 0x78, 0x37, 0x33, 0x31, 0xF5, 0xF3, 0x72, 0x15, 0x92, 0x4B, 0x00};
// Exact texts that open() throws for a file it does not take as a project and for a damaged table;
// the cases compare them character by character.
const wchar_t kNotProject[] = L"该工程不是Velto工程文件。";
const wchar_t kDamaged[] = L"该工程文件损坏，请查找备份工程文件。";

// Makes the project package's protected _submit callable, as TestTar does for the plain tar
// package.
class TestEx : public CTarFilePackageEx {
 public:
  TestEx() {}
  explicit TestEx(unsigned long flags) : CTarFilePackageEx(flags) {}
  using CTarFilePackageEx::_submit;
};

// XORs s[from, to) with the key, starting the key again at from, so byte 148 with from = 136 uses
// kKey[0]. XOR undoes itself, so one call both scrambles and unscrambles. A to past the end,
// including the default npos, is cut to the string's length.
void Scramble(std::string& s, size_t from = 0, size_t to = std::string::npos) {
  if (to > s.size()) to = s.size();
  for (size_t i = from; i < to; ++i) s[i] = static_cast<char>(s[i] ^ kKey[(i - from) % 12]);
}

// Writes v little-endian into s[at, at + 4), which must already exist.
void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
uint32_t Get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  // The uint8_t cast keeps a byte such as 0x88 from sign-extending into 0xFFFFFF88 before the
  // shift.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}

// A 136-byte header with the tag written over the first tag, as saving does.
std::string Header(const wchar_t* tag, uint32_t flags, uint32_t tableLength, uint32_t version = 0) {
  std::string h(136, '\0');
  const wchar_t* first = L"Varnex Resource Database File";
  // Writes the standard tag's low bytes first. A shorter tag written over it leaves that tag's
  // tail after its terminator, which the leftover-bytes test expects a save to keep.
  for (int i = 0; first[i]; ++i) h[2 * i] = static_cast<char>(first[i]);
  int i = 0;
  for (; tag[i]; ++i) h[2 * i] = static_cast<char>(tag[i]), h[2 * i + 1] = 0;
  // Only the low byte is cleared; the high byte is already zero, so this ends the tag as one
  // UTF-16 unit.
  h[2 * i] = 0;
  // Header fields: version at 120, flags at 124, the table's start (136, right after the header)
  // at 128, and the table length at 132.
  Put32(h, 120, version);
  Put32(h, 124, flags);
  Put32(h, 128, 136);
  Put32(h, 132, tableLength);
  return h;
}

// A table of plain records: {unpacked, stored, offset, nameLength, name}.
struct Rec {
  uint32_t unpacked, stored, offset, nameLength;
  std::wstring name;
};
std::string Table(const std::vector<Rec>& recs) {
  // The table starts with a 32-bit record count.
  std::string t(4, '\0');
  Put32(t, 0, static_cast<uint32_t>(recs.size()));
  for (const Rec& r : recs) {
    std::string f(16, '\0');
    Put32(f, 0, r.unpacked);
    Put32(f, 4, r.stored);
    Put32(f, 8, r.offset);
    Put32(f, 12, r.nameLength);
    t += f;
    // Writes exactly nameLength UTF-16 units, padding with zeros or cutting the name short, so a
    // record can claim a length its name does not have. For example, {2, L"a"} gives 'a' and a
    // terminator, and 261 gives 'a' and 260 zeros.
    for (uint32_t k = 0; k < r.nameLength; ++k) {
      wchar_t c = k < r.name.size() ? r.name[k] : 0;
      t += static_cast<char>(c & 0xFF);
      t += static_cast<char>((c >> 8) & 0xFF);
    }
  }
  return t;
}

std::string OpenError(const std::wstring& path) {
  CTarFilePackageEx p;
  std::wstring text = ThrownText([&] { p.open(path.c_str()); });
  return tessel::ToUtf8(text);
}

std::string Content(IFilePackage& p, const wchar_t* name) {
  FILEENTRY* e = p.getEntry(name);
  // "<missing>" and "<null>" tell a missing entry and an unreadable one apart from empty content.
  if (e == nullptr) return "<missing>";
  std::unique_ptr<IRandomReadStream> s = p.getReadStream(e);
  return s ? ReadAll(s.get()) : "<null>";
}

uint64_t SumAfterHeader(const std::string& file) {
  uint64_t sum = 0;
  // Adds the bytes after the 136-byte header as unsigned values, in the 64-bit width the header's
  // check code has.
  for (size_t i = 136; i < file.size(); ++i) sum += static_cast<uint8_t>(file[i]);
  return sum;
}

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // Mixes the seed in before a linear congruential sequence whose top byte is emitted. The same
  // seed gives the same bytes, and the output does not compress, unlike runs of one letter.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Saves a package made of the given entries to path through submit.
void SaveNew(const std::wstring& path, const std::vector<std::pair<std::wstring, std::string>>& entries,
             unsigned long flags = 3) {
  // An empty file opens as an empty package, so this lets submit write a fresh project at path.
  // Flags 3 scramble the result; the tests pass 0 to get a plain file.
  WriteFileBytes(path, "");
  CTarFilePackageEx p(flags);
  p.open(path.c_str());
  for (const auto& e : entries) p.putNextEntry(e.first.c_str(), Mem(e.second));
  p.submit(L"");
}

}  // namespace

TEST(TarPackageEx, OpeningShortAndMissingFiles) {
  TempDir dir;
  // A missing file is refused with a message that ends in the path.
  EXPECT_EQ(tessel::ToUtf8(L"找不到指定的文件：" + dir.file(L"none.prj")), OpenError(dir.file(L"none.prj")));
  struct Case {
    size_t length;
    std::string error;
  } cases[] = {{0, "<none>"}, {1, tessel::ToUtf8(kNotProject)}, {60, tessel::ToUtf8(kNotProject)},
               {135, tessel::ToUtf8(kNotProject)}};
  for (const Case& c : cases) {
    std::wstring path = dir.file(L"short.prj");
    WriteFileBytes(path, std::string(c.length, 'V'));
    EXPECT_EQ(c.error, OpenError(path)) << c.length;
  }
  CTarFilePackageEx p;
  std::wstring path = dir.file(L"short.prj");
  WriteFileBytes(path, "");
  p.open(path.c_str());
  EXPECT_FALSE(p.getEntries()->hasMoreElements());
}

TEST(TarPackageEx, AcceptedTagsPlainAndScrambled) {
  TempDir dir;
  struct Case {
    const wchar_t* tag;
    bool scrambled;
    const wchar_t* readPassword;  // null: the default key
    bool accepted;
  } cases[] = {
      {L"Varnex Resource Database File", false, nullptr, true},
      {L"VARNEX RESOURCE DATABASE FILE", false, nullptr, true},
      {L"Velto Kq Prj File", false, nullptr, false},
      {L"Velto Kq Prj File", true, nullptr, true},
      {L"Varnex BillItem\tDatabase File", true, nullptr, true},
      {L"Varnex BillItem Database File", true, nullptr, false},
      {L"Velto Kq Prj File", false, L"", true},  // an empty password reads every tag plain
      {L"Varnex BillItem\tDatabase File", false, L"", true},
      {L"Something Else", true, nullptr, false},
  };
  for (const Case& c : cases) {
    // Table length 4 followed by four zero bytes is a table whose count is zero: the smallest
    // complete project.
    std::string file = Header(c.tag, 0, 4) + std::string(4, '\0');
    // Only the header is scrambled; the empty table is the same either way.
    if (c.scrambled) Scramble(file, 0, 136);
    std::wstring path = dir.file(L"tag.prj");
    WriteFileBytes(path, file);
    CTarFilePackageEx p;
    // A null readPassword leaves the package's default key. An empty one makes every tag read
    // plain, as the two empty-password cases show.
    if (c.readPassword) p.setPassword(c.readPassword);
    std::wstring text = ThrownText([&] { p.open(path.c_str()); });
    EXPECT_EQ(c.accepted ? std::wstring(L"<none>") : std::wstring(kNotProject), text) << tessel::ToUtf8(c.tag);
  }
  // A newer version is refused with its number.
  std::wstring path = dir.file(L"v.prj");
  // Version 7 in the header is refused with a message that quotes the number.
  WriteFileBytes(path, Header(L"Varnex Resource Database File", 0, 4, 7) + std::string(4, '\0'));
  EXPECT_EQ("不支持高版本“7”的文件。", OpenError(path));
}

TEST(TarPackageEx, VeltoTagKeptOnSaveWithLeftoverBytes) {
  TempDir dir;
  std::wstring path = dir.file(L"velto.prj");
  // Flags 3 with both the header and everything after it scrambled is the form a scrambled save
  // writes.
  std::string file = Header(L"Velto Kq Prj File", 3, 4) + std::string(4, '\0');
  Scramble(file, 0, 136);
  Scramble(file, 136);
  WriteFileBytes(path, file);
  {
    CTarFilePackageEx p;
    p.open(path.c_str());
    EXPECT_EQ(L"Velto Kq Prj File", p.GetFileHeaderTag());
    p.putNextEntry(L"a.xml", Mem("<a/>"));
    p.submit(L"");
    EXPECT_EQ(L"Velto Kq Prj File", p.GetFileHeaderTag());
  }
  std::string saved = ReadFileBytes(path);
  ASSERT_GE(saved.size(), 136u);
  Scramble(saved, 0, 136);
  std::u16string tag;
  // Reads the first 30 UTF-16 units of the unscrambled saved header. The expected value shows the
  // tag, its terminator, and the tail of the longer standard tag that Header left behind,
  // unchanged by the save.
  for (int i = 0; i < 30; ++i) tag += static_cast<char16_t>(static_cast<uint8_t>(saved[2 * i]) | (saved[2 * i + 1] << 8));
  EXPECT_EQ(std::u16string(u"Velto Kq Prj File\0tabase File\0", 30), tag);
}

TEST(TarPackageEx, StoredFormsAndLengths) {
  TempDir dir;
  std::wstring path = dir.file(L"forms.prj");
  struct Case {
    const wchar_t* name;
    size_t length;
    bool zipped;
  } cases[] = {{L"plain.xmdx", 10240, false},
               {L"big.xmdx", 10241, true},
               {L"Upper.XMDX", 50000, true},
               {L"doc.xml", 50000, false},
               {L"random.xmdx", 40000, true},  // incompressible: the archive stores it
               {L"empty.xmdx", 0, false}};
  std::vector<std::pair<std::wstring, std::string>> entries;
  for (const Case& c : cases) {
    std::string content = std::wcsstr(c.name, L"random") ? Pattern(c.length, 3) : std::string(c.length, 'x');
    entries.push_back({c.name, content});
  }
  // Flags 0 save a plain file, so the bytes looked at below can be compared without unscrambling.
  SaveNew(path, entries, 0);  // plain, so the stored bytes can be looked at
  CTarFilePackageEx p;
  p.open(path.c_str());
  std::string file = ReadFileBytes(path);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Case& c = cases[i];
    std::wstring lower = tessel::AsciiToLower(c.name);
    FILEENTRY* e = p.getEntry(c.name);
    ASSERT_NE(nullptr, e) << tessel::ToUtf8(c.name);
    // getEntry finds the entry whatever the case of the name, but the entry holds the name in
    // lower case.
    EXPECT_EQ(lower, e->name);
    EXPECT_EQ(c.length, e->size);
    EXPECT_EQ(entries[i].second, Content(p, c.name));
    std::unique_ptr<IRandomReadStream> stored = p.getOriginalReadStream(e);
    std::string bytes = ReadAll(stored.get());
    EXPECT_EQ(e->storedSize, bytes.size());
    // A zipped entry's stored bytes begin with the ZIP local-header signature.
    EXPECT_EQ(c.zipped, bytes.compare(0, 4, "PK\x03\x04") == 0) << tessel::ToUtf8(c.name);
    if (!c.zipped) EXPECT_EQ(entries[i].second, bytes);
  }
  // Table: 16-byte records, offsets without gaps, lengths as stored.
  uint32_t tableLength = Get32(file, 132);
  EXPECT_EQ(entries.size(), Get32(file, 136));
  // Records start at 140, after the 4-byte count. Each is 16 bytes plus 2 bytes per name unit,
  // with unpacked length at +0, stored length at +4, offset at +8 and name length at +12.
  size_t pos = 140;
  // The first entry's data begins right after the table; each stored length moves the expected
  // offset on.
  uint64_t offset = 136 + tableLength;
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].second.size(), Get32(file, pos));
    EXPECT_EQ(offset, Get32(file, pos + 8));
    offset += Get32(file, pos + 4);
    pos += 16 + 2 * Get32(file, pos + 12);
  }
  // The last entry ends exactly at the end of the file: no gaps and no trailing bytes.
  EXPECT_EQ(file.size(), offset);
}

TEST(TarPackageEx, NamesReplaceLowerCaseAndLengthLimits) {
  TempDir dir;
  std::wstring path = dir.file(L"names.prj");
  // 255 letters plus ".xml" make 259 units, which is accepted; n260 has one more unit and is
  // refused.
  std::wstring n259(255, L'n');
  n259 += L".xml";
  std::wstring n260 = L"m" + n259;
  {
    WriteFileBytes(path, "");
    CTarFilePackageEx p;
    p.open(path.c_str());
    p.putNextEntry(L"a.xmdx", Mem("old"));
    // A name that differs only in case replaces the earlier entry instead of adding one.
    p.putNextEntry(L"A.XMDX", Mem("new"));
    p.putNextEntry(n259.c_str(), Mem("long"));
    EXPECT_EQ(L"文件名称超出允许的长度。", ThrownText([&] { p.putNextEntry(n260.c_str(), Mem("x")); }));
    p.putNextEntry(L"x.xml", nullptr);  // logged, nothing added
    int count = 0;
    for (auto en = p.getEntries(); en->hasMoreElements(); en->nextElement()) ++count;
    // Two entries remain: a.xmdx and the 259-unit name.
    EXPECT_EQ(2, count);
    p.submit(L"");
  }
  CTarFilePackageEx p;
  p.open(path.c_str());
  EXPECT_EQ("new", Content(p, L"a.xmdx"));
  EXPECT_EQ("long", Content(p, n259.c_str()));
  // The saved table holds the lower-case name.
  std::string raw = ReadFileBytes(path);
  // Count (4) plus the first record (16) plus "a.xmdx" and its terminator (7 units, 14 bytes).
  std::string table = raw.substr(136, 4 + 16 + 2 * 7);
  // The table is scrambled with the key starting again at offset 136, so Scramble's default from
  // of 0 lines up on this substring.
  Scramble(table);
  EXPECT_EQ(std::string("a\0.\0x\0m\0d\0x\0\0\0", 14), table.substr(20, 14));
}

TEST(TarPackageEx, CheckCodeIsTheByteSumOfTheScrambledFile) {
  TempDir dir;
  std::wstring path = dir.file(L"sum.prj");
  SaveNew(path, {{L"a.xml", "<a>hello</a>"}, {L"b.xmdx", Pattern(30000, 1)}});
  std::string file = ReadFileBytes(path);
  std::string header = file.substr(0, 136);
  Scramble(header);
  uint64_t sum = SumAfterHeader(file);
  uint64_t stored = 0;
  // Bytes 60 to 67 of the unscrambled header hold, little-endian, the 64-bit sum of every stored
  // byte after the header, as saved (scrambled).
  for (int i = 0; i < 8; ++i) stored |= static_cast<uint64_t>(static_cast<uint8_t>(header[60 + i])) << (8 * i);
  EXPECT_EQ(sum, stored);
  CTarFilePackageEx p;
  p.open(path.c_str());
  std::wstring code = p.GetFileCheckCode();
  ASSERT_FALSE(code.empty());
  // The first unit of the code that GetFileCheckCode returns is the low 16 bits of that sum.
  EXPECT_EQ(static_cast<wchar_t>(sum & 0xFFFF), code[0]);
  // Every byte after the header is scrambled with the default key: the plain
  // package of the same entries differs exactly by the key stream.
  std::wstring plainPath = dir.file(L"plain.prj");
  SaveNew(plainPath, {{L"a.xml", "<a>hello</a>"}}, 0);
  std::wstring scrPath = dir.file(L"scr.prj");
  SaveNew(scrPath, {{L"a.xml", "<a>hello</a>"}}, 3);
  std::string plain = ReadFileBytes(plainPath), scr = ReadFileBytes(scrPath);
  // Scrambling changes no lengths, so both files have the same layout.
  ASSERT_EQ(plain.size(), scr.size());
  uint32_t tableLength = Get32(plain, 132);
  // The table and the data each start the key afresh: at 136 and at 136 + tableLength.
  Scramble(scr, 136, 136 + tableLength);
  Scramble(scr, 136 + tableLength);
  EXPECT_EQ(plain.substr(136), scr.substr(136));
}

TEST(TarPackageEx, CheckFileCorrectResults) {
  TempDir dir;
  std::wstring good = dir.file(L"good.prj");
  SaveNew(good, {{L"a.xml", Pattern(5000, 2)}, {L"b.xmdx", std::string(20000, 'b')}});
  std::string file = ReadFileBytes(good);
  std::string flipped = file;
  flipped[500] = static_cast<char>(flipped[500] + 1);
  std::string swapped = file;
  // Swapping two bytes keeps the byte sum, so the case below expects etNone: the check does not
  // see order.
  std::swap(swapped[400], swapped[700]);
  if (swapped[400] == swapped[700]) swapped[400] = file[400];
  std::string noCode = file;
  // Zero the check-code field: tests it as an older file without one.
  std::string h = noCode.substr(0, 136);
  Scramble(h);
  // Zeros bytes 60 to 89 of the header, the check-code field among them. The header is unscrambled
  // before and scrambled again after, so only that field changes.
  for (int i = 60; i < 90; ++i) h[i] = 0;
  Scramble(h);
  noCode.replace(0, 136, h);
  // 200 bytes are enough for a header, but the tag is not a project tag.
  std::string notProject = std::string(200, 'z');
  struct Case {
    const char* what;
    std::string bytes;
    ErrorType expected;
  } cases[] = {
      {"sound", file, etNone},
      {"empty", "", etEmptyFile},
      {"short", std::string(100, 'q'), etNone},
      {"not a project", notProject, etNotProjectFile},
      {"one byte changed", flipped, etCheckCodeMismatch},
      {"two bytes swapped", swapped, etNone},
      {"no check code, complete", noCode, etNone},
      {"no check code, cut short", noCode.substr(0, noCode.size() - 10), etCheckCodeMismatch},
      {"check code, cut short", file.substr(0, file.size() - 1), etCheckCodeMismatch},
  };
  for (const Case& c : cases) {
    std::wstring path = dir.file(L"case.prj");
    WriteFileBytes(path, c.bytes);
    CTarFilePackageEx p;
    EXPECT_EQ(c.expected, p.checkFileCorrect(path.c_str())) << c.what;
  }
  CTarFilePackageEx p;
  // A file that cannot be opened gives etOpenFailed, and the last error starts with the
  // open-failure prefix.
  EXPECT_EQ(etOpenFailed, p.checkFileCorrect(dir.file(L"missing.prj").c_str()));
  EXPECT_EQ(0u, p.GetLastError().find(L"工程文件打开失败，错误原因："));
}

TEST(TarPackageEx, HostileTablesAreRefused) {
  TempDir dir;
  std::string data(64, 'd');
  auto file = [&](const std::string& table) {
    // The header's table length always equals the table built here, followed by 64 data bytes, so
    // each case breaks only the field it names.
    return Header(L"Varnex Resource Database File", 0, static_cast<uint32_t>(table.size())) + table + data;
  };
  std::string wrapCount = Table({{4, 4, 150, 2, L"a"}});
  // A count of 0xFFFFFFFF claims far more records than the one record the table holds.
  Put32(wrapCount, 0, 0xFFFFFFFFu);
  // A table length near 4 GiB with only 8 bytes behind the header.
  std::string bigTable = Header(L"Varnex Resource Database File", 0, 0xFFFFFFF0u) + std::string(8, '\0');
  struct Case {
    const char* what;
    std::string bytes;
    std::wstring error;
  } cases[] = {
      {"count beyond the table", file(wrapCount), kDamaged},
      {"table longer than the file", bigTable, kDamaged},
      {"name of 0 units", file(Table({{4, 4, 150, 0, L""}})), kDamaged},
      {"name of 261 units", file(Table({{4, 4, 150, 261, L"a"}})), L"该工程文件损坏，文件名称过长。"},
      {"offset past the end", file(Table({{4, 4, 0xFFFFFFF0u, 2, L"a"}})), kDamaged},
      {"stored length wraps the offset", file(Table({{4, 0xFFFFFFFFu, 20, 2, L"a"}})), kDamaged},
      {"table length 2", Header(L"Varnex Resource Database File", 0, 2) + "zz", kDamaged},
  };
  for (const Case& c : cases) {
    std::wstring path = dir.file(L"hostile.prj");
    WriteFileBytes(path, c.bytes);
    CTarFilePackageEx p;
    EXPECT_EQ(c.error, ThrownText([&] { p.open(path.c_str()); })) << c.what;
    // A refused open leaves the package closed.
    EXPECT_FALSE(p.isOpen());
  }
}

TEST(TarPackageEx, ZipInXmdxThatLiesAboutItsSizes) {
  TempDir dir;
  std::wstring path = dir.file(L"lie.prj");
  // Saved plain, so the zipped entry's ZIP structures appear as they are in the file.
  SaveNew(path, {{L"big.xmdx", std::string(30000, 'q')}}, 0);
  std::string file = ReadFileBytes(path);
  size_t local = file.find("PK\x03\x04");
  size_t central = file.find("PK\x01\x02");
  ASSERT_NE(std::string::npos, local);
  ASSERT_NE(std::string::npos, central);
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
  } cases[] = {{"huge uncompressed size", central + 24, 0x7FFFFFF0u},
               {"compressed size past the archive", central + 20, 0x00FFFFFFu},
               {"small uncompressed size", central + 24, 10},
               {"local offset past the end", central + 42, 0x00FFFFFFu}};
  for (const Case& c : cases) {
    std::string bad = file;
    Put32(bad, c.at, c.value);
    // Keep the check code sound so only the archive is wrong.
    std::wstring p2 = dir.file(L"lie2.prj");
    WriteFileBytes(p2, bad);
    CTarFilePackageEx p;
    p.open(p2.c_str());
    FILEENTRY* e = p.getEntry(L"big.xmdx");
    ASSERT_NE(nullptr, e);
    std::unique_ptr<IRandomReadStream> s = p.getReadStream(e);
    // Either no stream, or one no longer than the 30000 bytes really stored: the false sizes do
    // not produce a longer read.
    EXPECT_TRUE(s == nullptr || s->GetLength() <= 30000u) << c.what;
  }
}

TEST(TarPackageEx, SubmitLeavesOnlyTheTargetAndHonoursLeftovers) {
  TempDir dir;
  std::wstring t = dir.file(L"proj.prj");
  SaveNew(t, {{L"a.xml", "one"}});
  // After a save only the project file is left in the folder, and it is not hidden.
  EXPECT_EQ(std::vector<std::wstring>{t}, tessel_test::ListFiles(dir.path()));
  EXPECT_FALSE(pf::IsFileHidden(t));

  // A T.1 left by an earlier crash survives the save (T.2 and T.3 are used).
  WriteFileBytes(t + L".1", "leftover");
  {
    CTarFilePackageEx p;
    p.open(t.c_str());
    p.putNextEntry(L"a.xml", Mem("two"));
    p.submit(L"");
    EXPECT_EQ("two", Content(p, L"a.xml"));
  }
  // The save left the numbered copy .1 in place and left no .2 or .3 behind.
  EXPECT_TRUE(tessel_test::Exists(t + L".1"));
  EXPECT_FALSE(tessel_test::Exists(t + L".2"));
  EXPECT_FALSE(tessel_test::Exists(t + L".3"));
  CTarFilePackageEx c;
  std::wstring recovery;
  EXPECT_EQ(etNone, c.check(t.c_str(), recovery));
  // A check() that finds the project sound removes the leftover .1.
  EXPECT_FALSE(tessel_test::Exists(t + L".1"));
}

TEST(TarPackageEx, CheckOffersASoundNumberedCopy) {
  TempDir dir;
  std::wstring t = dir.file(L"proj.prj");
  SaveNew(t, {{L"a.xml", "sound"}});
  std::string sound = ReadFileBytes(t);
  std::string damaged = sound;
  // Flipping the low bit of a data byte changes the byte sum, so the check code no longer matches.
  damaged[damaged.size() - 2] = static_cast<char>(damaged[damaged.size() - 2] ^ 1);
  WriteFileBytes(t, damaged);
  CTarFilePackageEx p;
  std::wstring recovery;
  EXPECT_EQ(etCheckCodeMismatch, p.check(t.c_str(), recovery));  // no T.1
  WriteFileBytes(t + L".1", damaged);
  EXPECT_EQ(etCheckCodeMismatch, p.check(t.c_str(), recovery));
  // A damaged .1 is not offered: the result stays a mismatch and the recovery path stays empty.
  EXPECT_TRUE(recovery.empty());
  WriteFileBytes(t + L".1", sound);
  // A sound .1 is offered by its path, with a message that names the project file and asks for
  // confirmation.
  EXPECT_EQ(etRecoverable, p.check(t.c_str(), recovery));
  EXPECT_EQ(t + L".1", recovery);
  EXPECT_NE(std::wstring::npos, p.GetLastError().find(L"文件名称：proj.prj"));
  EXPECT_NE(std::wstring::npos, p.GetLastError().find(L"确实要恢复吗？"));
}

TEST(TarPackageEx, RescueKeepsTheDataAndTheNextSaveTargetsTheProject) {
  TempDir dir;
  std::wstring t = dir.file(L"proj.prj");
  SaveNew(t, {{L"a.xml", "one"}});
  // The save log and rescue copies go under the application directory, so it points into the temp
  // folder. Restore's destructor resets this process-wide state and the faults, even when an
  // ASSERT leaves the test early.
  pf::SetApplicationDirectory(dir.path());
  struct Restore {
    ~Restore() {
      pf::ClearFaults();
      pf::SetApplicationDirectory(L"");
    }
  } restore;
  CTarFilePackageEx p;
  p.open(t.c_str());
  p.putNextEntry(L"a.xml", Mem("two"));
  // Every swap fails and the in-place copy fails at its first write (the
  // temporary file takes four writes: header, table, one entry, final header).
  pf::SetFault(pf::kFaultReplace, 1, true);
  pf::SetFault(pf::kFaultWrite, 5, true);
  p.submit(L"");
  pf::ClearFaults();
  // With both the swap and the in-place copy failing, the new data ends up in the first rescue
  // copy.
  std::wstring rescue = dir.file(L"proj-备份(1).prj");
  ASSERT_TRUE(tessel_test::Exists(rescue));
  // The open package still serves the new content after a rescue.
  EXPECT_EQ("two", Content(p, L"a.xml"));
  p.putNextEntry(L"b.xml", Mem("three"));
  // This save goes to the project path, not the rescue copy, as q's read of both entries shows.
  p.submit(L"");
  p.close();
  CTarFilePackageEx q;
  q.open(t.c_str());
  EXPECT_EQ("two", Content(q, L"a.xml"));
  EXPECT_EQ("three", Content(q, L"b.xml"));
  // The fallback leaves a line in SaveFile.log under ProjectLog in the application directory.
  EXPECT_TRUE(tessel_test::Exists(dir.file(L"ProjectLog") + pf::PathSeparator() + L"SaveFile.log"));
}

TEST(TarPackageEx, SwapFailureTakesTheInPlaceFallback) {
  TempDir dir;
  std::wstring t = dir.file(L"proj.prj");
  SaveNew(t, {{L"a.xml", "one"}});
  pf::SetApplicationDirectory(dir.path());
  struct Restore {
    ~Restore() {
      pf::ClearFaults();
      pf::SetApplicationDirectory(L"");
    }
  } restore;
  CTarFilePackageEx p;
  p.open(t.c_str());
  p.putNextEntry(L"a.xml", Mem("two"));
  // Only the swap fails, from its first call on; the in-place write then succeeds.
  pf::SetFault(pf::kFaultReplace, 1, true);
  p.submit(L"");
  pf::ClearFaults();
  EXPECT_EQ("two", Content(p, L"a.xml"));
  p.close();
  for (const std::wstring& f : tessel_test::ListFiles(dir.path()))
    EXPECT_TRUE(f == t || f.find(L"ProjectLog") != std::wstring::npos) << tessel::ToUtf8(f);
  CTarFilePackageEx c;
  EXPECT_EQ(etNone, c.checkFileCorrect(t.c_str()));
  EXPECT_FALSE(tessel_test::Exists(t + L".1"));
  EXPECT_FALSE(tessel_test::Exists(t + L".2"));
}

TEST(TarPackageEx, SubmitWorksForTarAndZipPackages) {
  TempDir dir;
  std::wstring tarPath = dir.file(L"t.tar"), zipPath = dir.file(L"z.zip");
  {
    CTarFilePackage tar;
    tar.open(tarPath.c_str());
    tar.putNextEntry(L"x.txt", Mem("tar data"));
    tar.submit(L"");
    EXPECT_EQ("tar data", Content(tar, L"x.txt"));
    CZipFilePackage zip;
    zip.open(zipPath.c_str());
    zip.putNextEntry(L"y.txt", Mem("zip data"));
    zip.submit(L"");
    EXPECT_EQ("zip data", Content(zip, L"y.txt"));
  }
  CTarFilePackage tar;
  tar.open(tarPath.c_str());
  EXPECT_EQ("tar data", Content(tar, L"x.txt"));
  CZipFilePackage zip;
  zip.open(zipPath.c_str());
  EXPECT_EQ("zip data", Content(zip, L"y.txt"));
  CTarFilePackageEx onHandle;
  WriteFileBytes(dir.file(L"e.prj"), "");
  // A package opened on a raw handle has no path, so submit refuses with the no-path message.
  onHandle.open(static_cast<void*>(pf::OpenFile(dir.file(L"e.prj"), pf::kAccessRead, pf::kShareRead, pf::kOpenExisting)));
  EXPECT_EQ(L"未指定文件路径。", ThrownText([&] { onHandle.submit(L""); }));
}

TEST(TarPackageEx, DecompressionAndFolderImport) {
  TempDir dir;
  std::wstring t = dir.file(L"proj.prj");
  std::string big(20000, 'z');
  SaveNew(t, {{L"a.xml", "aaa"}, {L"b.xmdx", big}});
  CTarFilePackageEx p;
  p.open(t.c_str());
  std::wstring out = dir.file(L"out");
  // A name that is not in the package still returns true, but writes nothing.
  EXPECT_TRUE(p.Decompression(out.c_str(), L"nothing.xml"));
  EXPECT_TRUE(tessel_test::ListFiles(out).empty());
  // An empty name extracts every entry, and a zipped .xmdx comes out unpacked.
  EXPECT_TRUE(p.Decompression(out.c_str(), L""));
  EXPECT_EQ("aaa", ReadFileBytes(out + pf::PathSeparator() + L"a.xml"));
  EXPECT_EQ(big, ReadFileBytes(out + pf::PathSeparator() + L"b.xmdx"));
  std::wstring all = dir.file(L"all");
  EXPECT_EQ(2, p.DecompressAll(all.c_str(), false));
  // DecompressAll(…, false) returns the entry count and writes .xmdx entries as stored, ZIP
  // signature included.
  EXPECT_EQ(0, ReadFileBytes(all + pf::PathSeparator() + L"b.xmdx").compare(0, 4, "PK\x03\x04"));

  std::wstring src = dir.file(L"src");
  pf::CreateDirectories(src + pf::PathSeparator() + L"sub");
  WriteFileBytes(src + pf::PathSeparator() + L"f.txt", "file");
  WriteFileBytes(src + pf::PathSeparator() + L"sub" + pf::PathSeparator() + L"g.txt", "inner");
  std::wstring made = dir.file(L"made.prj");
  CTarFilePackageEx q;
  // The count 2 is the top-level file plus the subfolder, which becomes a single sub.zip entry.
  EXPECT_EQ(2, q.CompressToFile(src.c_str(), made.c_str(), false));
  q.close();
  CTarFilePackageEx r;
  r.open(made.c_str());
  EXPECT_EQ("file", Content(r, L"f.txt"));
  EXPECT_NE(nullptr, r.getEntry(L"sub.zip"));
  std::wstring ex = dir.file(L"ex");
  // With true, DecompressAll expands sub.zip back into a folder.
  EXPECT_EQ(2, r.DecompressAll(ex.c_str(), true));
  EXPECT_EQ("inner", ReadFileBytes(ex + pf::PathSeparator() + L"sub" + pf::PathSeparator() + L"g.txt"));
}

// Holds a file open with a share mode until told to let go.
TESSEL_CHILD(project_hold_open) {
  // Exit codes: 90 means too few arguments, and 91 means the file could not be opened with the
  // given share mode.
  if (args.size() < 3) return 90;
  std::wstring path = tessel::FromUtf8(args[0]), ready = tessel::FromUtf8(args[1]);
  uint32_t share = static_cast<uint32_t>(std::atoi(args[2].c_str()));
  pf::FileHandle h = pf::OpenFile(path, pf::kAccessRead, share, pf::kOpenExisting);
  if (h == nullptr) return 91;
  // The ready file tells the parent the handle is held. The parent deleting it releases the child;
  // otherwise the child gives up after 600 × 50 ms = 30 s.
  WriteFileBytes(ready, "held");
  for (int i = 0; i < 600 && tessel_test::Exists(ready); ++i) pf::SleepMs(50);
  pf::CloseFile(h);
  return 0;
}

TEST(TarPackageEx, AnotherProcessHoldingTheProjectOpen) {
  TempDir dir;
  pf::SetApplicationDirectory(dir.path());
  struct Restore {
    ~Restore() { pf::SetApplicationDirectory(L""); }
  } restore;
  std::wstring t = dir.file(L"proj.prj"), ready = dir.file(L"ready");
  // The project is open in this process (sharing read), so another one can
  // only read it sharing write as well; without delete sharing it forbids
  // replacing the file on Windows.
  for (uint32_t share : {static_cast<uint32_t>(pf::kShareRead | pf::kShareWrite),
                         static_cast<uint32_t>(pf::kShareRead | pf::kShareWrite | pf::kShareDelete)}) {
    // Each share mode starts from an empty folder, so a rescue copy or log from the previous round
    // cannot count.
    for (const std::wstring& f : tessel_test::ListFiles(dir.path())) pf::DeleteFile(f);
    SaveNew(t, {{L"a.xml", "old"}});
    CTarFilePackageEx p;
    p.open(t.c_str());
    p.putNextEntry(L"a.xml", Mem("new"));
    std::atomic<int> code(-1);
    // The child runs from a thread so this thread can save while the file is held; code stays -1
    // until the child exits.
    std::thread holder([&] {
      code = tessel_test::RunSelf({"--child=project_hold_open", tessel::ToUtf8(t), tessel::ToUtf8(ready),
                                   std::to_string(share)});
    });
    // The destructor releases the child and joins the thread on every exit path. A std::thread
    // destroyed while still joinable would call std::terminate.
    struct Join {
      std::thread& t;
      std::wstring ready;
      ~Join() {
        pf::DeleteFile(ready);
        t.join();
      }
    } join{holder, ready};
    for (int i = 0; i < 600 && !tessel_test::Exists(ready); ++i) pf::SleepMs(50);
    // held is asserted only after the child has been released, so a failed assertion never leaves
    // the child waiting.
    bool held = tessel_test::Exists(ready);
    p.submit(L"");
    EXPECT_EQ("new", Content(p, L"a.xml")) << share;
    p.close();
    // ReplaceFileW cannot replace a file held without delete sharing: the
    // save took the in-place fallback, which leaves its line in the save log.
    // (POSIX renames over a held file, so there the swap itself succeeds.)
    if (TESSEL_OS_WINDOWS && !(share & pf::kShareDelete))
      EXPECT_TRUE(tessel_test::Exists(dir.file(L"ProjectLog") + pf::PathSeparator() + L"SaveFile.log"));
    pf::DeleteFile(ready);
    // Waits up to 30 s for the child's exit code after releasing it.
    for (int i = 0; i < 600 && code == -1; ++i) pf::SleepMs(50);
    ASSERT_TRUE(held) << "the holding process did not start: " << code.load();
    EXPECT_EQ(0, code.load());
    // T holds the new data, or the rescue copy does.
    std::wstring rescue = dir.file(L"proj-备份(1).prj");
    CTarFilePackageEx q;
    // If a rescue copy exists, it must hold the new data; otherwise the project itself must.
    q.open((tessel_test::Exists(rescue) ? rescue : t).c_str());
    EXPECT_EQ("new", Content(q, L"a.xml")) << share;
  }
}
