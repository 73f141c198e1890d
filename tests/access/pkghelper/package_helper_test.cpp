// The package helper: documents and report data saved as entries and read
// back in every text form, the refusals of a save, and copying a package.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "access/pkghelper/pkghelper_test_util.h"

using namespace pkghelper_test;
using tessel_test::EntryText;
using tessel_test::TempDir;

namespace {

// Exercises CFilePackageHelper: saving a CXmlDocument or CTrptDocument as an entry, loading it
// back in the form that fits its extension and text encoding, the text left in getLastError after
// a refused save or a damaged entry, and copyFilePackage between packages. XmlOf serialises a
// document with GetXmlString, so two documents can be compared as strings. FileLikeStream and
// FileLikePackage give a package whose streams are plain IRandomReadStream objects over a byte
// string, not memory streams.
CString XmlOf(CXmlDocument& d) {
  CString s;
  d.GetXmlString(s);
  return s;
}

// A package whose entries come back as streams that are not memory streams.
class FileLikeStream : public IRandomReadStream {
 public:
  // Holds its own copy of the bytes and starts reading at position 0.
  explicit FileLikeStream(const std::string& b) : m_bytes(b), m_pos(0) {}
  int Read(void* buffer, unsigned long count, unsigned long& read) override {
    // Clamps to what is left. For example, 10 bytes at position 8 with count 4 gives read = 2.
    read = static_cast<unsigned long>(std::min<size_t>(count, m_bytes.size() - m_pos));
    std::memcpy(buffer, m_bytes.data() + m_pos, read);
    m_pos += read;
    // Returns 1 only when the full count was delivered; a short read returns 0 after copying what
    // was left.
    return read == count;
  }
  unsigned long GetPosition() override { return static_cast<unsigned long>(m_pos); }
  int SetPosition(unsigned long p) override {
    // The position may equal the length (the end) but not go past it. A refused move returns 0 and
    // leaves the position unchanged.
    if (p > m_bytes.size()) return 0;
    m_pos = p;
    return 1;
  }
  unsigned long GetLength() override { return static_cast<unsigned long>(m_bytes.size()); }

 private:
  std::string m_bytes;
  size_t m_pos;
};

// Entries and their bytes sit in parallel vectors under the same index. The package owns the
// entries and frees them when destroyed; write operations do nothing, so entries are added only
// through add.
class FileLikePackage : public IFilePackage {
 public:
  void add(const wchar_t* name, const std::string& bytes) {
    m_entries.push_back(NewFileEntry(name));
    m_bytes.push_back(bytes);
  }
  ~FileLikePackage() override {
    for (FILEENTRY* e : m_entries) DeleteFileEntry(e);
  }
  std::unique_ptr<IEntryEnumeration> getEntries() override {
    std::unique_ptr<CEntryEnumeration> e(new CEntryEnumeration());
    // The enumeration gets a copy of the pointer list; the entries themselves stay owned by this
    // package.
    e->getEntryList() = m_entries;
    return std::unique_ptr<IEntryEnumeration>(e.release());
  }
  FILEENTRY* getEntry(const wchar_t* name) override {
    // Name lookup ignores ASCII case, and the first match wins.
    for (FILEENTRY* e : m_entries)
      if (AsciiEqualNoCase(e->name, name)) return e;
    return nullptr;
  }
  std::unique_ptr<IRandomReadStream> getReadStream(FILEENTRY* const entry) override {
    // Matches the entry by pointer, so only entries of this package give a stream. Each call
    // returns a new stream at position 0.
    for (size_t i = 0; i < m_entries.size(); ++i)
      if (m_entries[i] == entry) return std::unique_ptr<IRandomReadStream>(new FileLikeStream(m_bytes[i]));
    return nullptr;
  }
  void putNextEntry(const wchar_t*, std::unique_ptr<IRandomReadStream>) override {}
  void removeEntry(FILEENTRY* const) override {}

 protected:
  void _submit(CString) override {}

 private:
  std::vector<FILEENTRY*> m_entries;
  std::vector<std::string> m_bytes;
};

}  // namespace

TEST(PackageHelper, SavedDocumentsLoadBackByExtension) {
  TempDir dir;
  auto pkg = NewProject(dir.file(L"p.prj"));
  CFilePackageHelper helper(pkg.get());
  CXmlDocument doc;
  // The value mixes non-ASCII text with characters XML must escape, so escaping has to survive
  // both storage forms and the disk round trip.
  XmdObject source(L"中文 & <值> \"q\"");
  source.save(doc.GetElementRoot());
  for (const wchar_t* name : {L"a.xml", L"B.XML", L"c.xmd", L"d.dat"}) {
    SCOPED_TRACE(ToUtf8(name));
    ASSERT_EQ(1, helper.saveXmlDocument(name, &doc, 7)) << ToUtf8(helper.getLastError());
    CXmlDocument back;
    ASSERT_EQ(1, helper.loadXmlDocument(pkg->getEntry(name), &back)) << ToUtf8(helper.getLastError());
    EXPECT_EQ(XmlOf(doc), XmlOf(back));
  }
  // The text form: UTF-16LE with its zero unit and no byte-order mark.
  EXPECT_EQ(Utf16(XmlOf(doc)) + std::string(2, '\0'), EntryText(*pkg, L"a.xml"));
  // XMD for every other extension.
  {
    auto xmdBytes = Mem(EntryText(*pkg, L"c.xmd"));
    CXmlDocument xmd;
    EXPECT_EQ(1, xmd.LoadXmdFromStream(xmdBytes.get()));
    EXPECT_EQ(XmlOf(doc), XmlOf(xmd));
  }

  // Saved to disk and reopened, the text entry still loads.
  pkg->submit(L"");
  pkg->close();
  CTarFilePackageEx reopened;
  // Reads the file from disk in a new package object, so the load works on the submitted content.
  reopened.open(dir.file(L"p.prj").c_str());
  CFilePackageHelper again(&reopened);
  CXmlDocument back;
  ASSERT_EQ(1, again.loadXmlDocument(reopened.getEntry(L"a.xml"), &back)) << ToUtf8(again.getLastError());
  XmdObject loaded;
  loaded.load(back.GetElementRoot());
  EXPECT_EQ(source.value, loaded.value);
}

// Each case is loaded under the code page listed, and every case must yield the same single
// character in attribute v.
TEST(PackageHelper, XmlEntriesLoadInEveryTextForm) {
  const std::string gbk = "<a v=\"\xD6\xD0\"/>";       // 中 in code page 936
  const std::string utf8 = "<a v=\"\xE4\xB8\xAD\"/>";  // 中 in UTF-8
  struct Case {
    const char* what;
    std::string bytes;
    uint32_t codePage;
  } cases[] = {
      {"UTF-16 with byte-order mark", "\xFF\xFE" + Utf16(L"<a v=\"中\"/>"), 936},
      {"UTF-16 without mark", Utf16(L"<a v=\"中\"/>"), 936},
      {"UTF-16 without mark, zero unit", Utf16(L"<a v=\"中\"/>") + std::string(2, '\0'), 65001},
      {"ANSI code page 936", gbk, 936},
      {"ANSI code page 65001", utf8, 65001},
  };
  TempDir dir;
  auto pkg = NewProject(dir.file(L"p.prj"));
  CFilePackageHelper helper(pkg.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tessel_test::ScopedAnsiCodePage codePage(c.codePage);
    pkg->putNextEntry(L"t.xml", Mem(c.bytes));
    CXmlDocument doc;
    ASSERT_EQ(1, helper.loadXmlDocument(pkg->getEntry(L"t.xml"), &doc)) << ToUtf8(helper.getLastError());
    EXPECT_EQ(std::wstring(L"中"), doc.GetElementRoot()->GetAttrValue(L"v"));
  }
}

// Every refused save returns 0 and leaves its reason in getLastError.
TEST(PackageHelper, FailuresSetTheLastError) {
  TempDir dir;
  auto pkg = NewProject(dir.file(L"p.prj"));
  CFilePackageHelper helper(pkg.get());
  CXmlDocument doc;
  doc.GetElementRoot()->SetAttrValue(L"v", L"1");
  struct Case {
    const wchar_t* name;
    CXmlDocument* doc;
    std::wstring error;
  } saves[] = {
      {L"a.xml", nullptr, L"空指针"},
      {L".xml", &doc, L"文件名为空"},
      {L"", &doc, L"文件名为空"},
      {L"a?b.xml", &doc, L"文件名包含非法字符: ?"},
      {L"a|b.xmd", &doc, L"文件名包含非法字符: |"},
      {L"a\tb.xml", &doc, L"文件名包含非法字符: \t"},
  };
  for (const Case& c : saves) {
    SCOPED_TRACE(ToUtf8(c.name));
    EXPECT_EQ(0, helper.saveXmlDocument(c.name, c.doc, 0));
    EXPECT_EQ(c.error, helper.getLastError());
  }
  // None of the refused saves left an entry behind.
  EXPECT_EQ(std::vector<std::wstring>{}, tessel_test::Names(*pkg));

  // Damaged content gives the document's own text, or one naming the entry.
  pkg->putNextEntry(L"bad.xml", Mem(Utf16(L"<a><b></a>")));
  pkg->putNextEntry(L"short.xml", Mem("<"));
  pkg->putNextEntry(L"bad.xmd", Mem("<XMD 2.0>\x01\x02"));
  for (const wchar_t* name : {L"bad.xml", L"short.xml", L"bad.xmd"}) {
    SCOPED_TRACE(ToUtf8(name));
    CXmlDocument d;
    EXPECT_EQ(0, helper.loadXmlDocument(pkg->getEntry(name), &d));
    std::wstring error = helper.getLastError();
    EXPECT_FALSE(error.empty());
  }
  CXmlDocument d;
  EXPECT_EQ(0, helper.loadXmlDocument(pkg->getEntry(L"bad.xml"), &d));
  // find returning 0 means the error text begins with that prefix.
  EXPECT_EQ(0u, std::wstring(helper.getLastError()).find(L"解析失败"));

  // Text entries are read from memory only.
  FileLikePackage fileLike;
  fileLike.add(L"x.xml", Utf16(L"<a/>"));
  CFilePackageHelper onFile(&fileLike);
  // The same UTF-16 text loads fine from a memory stream, but here the load fails. The error is
  // the entry name followed by the message.
  EXPECT_EQ(0, onFile.loadXmlDocument(fileLike.getEntry(L"x.xml"), &d));
  EXPECT_EQ(std::wstring(L"x.xml 只支持内存流读取。"), onFile.getLastError());
}

TEST(PackageHelper, CopyPutsUnpackedContentsIntoTheTarget) {
  TempDir dir;
  std::string big;
  // Builds just over 300000 bytes of varied lines, so the copy has to move a large entry.
  for (int i = 0; big.size() < 300000; ++i) big += "xmdx " + std::to_string(i * 7919 % 1000) + "\n";
  auto source = NewProject(dir.file(L"s.prj"));
  source->putNextEntry(L"big.xmdx", Mem(big));
  source->putNextEntry(L"a.xml", Mem(Utf16(L"<a/>")));
  source->putNextEntry(L"empty.dat", Mem(""));
  source->submit(L"");
  source->close();
  CTarFilePackageEx reopened;
  reopened.open(dir.file(L"s.prj").c_str());

  CTarFilePackage tar;
  // The helper needs no package of its own here; copyFilePackage takes the target first and the
  // source second.
  CFilePackageHelper helper(nullptr);
  ASSERT_EQ(1, helper.copyFilePackage(&tar, &reopened)) << ToUtf8(helper.getLastError());
  EXPECT_EQ(tessel_test::Names(reopened), tessel_test::Names(tar));
  // Entries are copied byte for byte: a.xml keeps the raw UTF-16 it was given, with no zero unit
  // added.
  EXPECT_EQ(big, EntryText(tar, L"big.xmdx"));
  EXPECT_EQ(Utf16(L"<a/>"), EntryText(tar, L"a.xml"));
  EXPECT_EQ("", EntryText(tar, L"empty.dat"));

  // Streams that are not in memory are copied as well.
  FileLikePackage fileLike;
  fileLike.add(L"f.bin", std::string(70000, 'z'));
  CTarFilePackage tar2;
  // Copies 70000 bytes read through FileLikeStream, not from a memory stream.
  ASSERT_EQ(1, helper.copyFilePackage(&tar2, &fileLike));
  EXPECT_EQ(std::string(70000, 'z'), EntryText(tar2, L"f.bin"));

  // A null target or a null source both return 0; the text is checked only for the null target.
  EXPECT_EQ(0, helper.copyFilePackage(nullptr, &tar));
  EXPECT_EQ(std::wstring(L"空指针"), helper.getLastError());
  EXPECT_EQ(0, helper.copyFilePackage(&tar, nullptr));
}

TEST(PackageHelper, ReportDocumentsSaveAndLoad) {
  TempDir dir;
  auto pkg = NewProject(dir.file(L"p.prj"));
  CFilePackageHelper helper(pkg.get());
  CTrptDocument doc;
  doc.AddFieldDef(CTrptDocumentBase::ftString, L"name");
  doc.AddFieldDef(CTrptDocumentBase::ftDouble, L"qty");
  // Record i gets qty 1.5 * i, so record 2 holds 3.0.
  for (int i = 0; i < 3; ++i) {
    CTrptRecord* r = doc.AddRecordItem();
    r->AddField(L"name", (L"项目" + std::to_wstring(i)).c_str());
    r->AddField(L"qty", 1.5 * i);
  }
  ASSERT_EQ(1, helper.saveTrptDocument(L"r.trpt", &doc)) << ToUtf8(helper.getLastError());

  CTrptDocument back;
  ASSERT_EQ(1, helper.loadTrptDocument(pkg->getEntry(L"r.trpt"), &back)) << ToUtf8(helper.getLastError());
  ASSERT_EQ(3u, back.GetRecordCount());
  EXPECT_EQ(L"项目2", back.GetRecordItem(2)->GetFieldOfStr(L"name"));
  EXPECT_DOUBLE_EQ(3.0, back.GetRecordItem(2)->GetFieldOfDbl(L"qty"));

  // The same entry loaded through the reader, which hands out records one at a time; the first
  // getNextRecord gives record 0.
  CTrptDocumentReader reader;
  ASSERT_EQ(1, helper.loadTrptDocument(pkg->getEntry(L"r.trpt"), &reader)) << ToUtf8(helper.getLastError());
  EXPECT_EQ(3u, reader.GetRecordCount());
  CTrptRecord* r = nullptr;
  reader.getNextRecord(&r);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(L"项目0", r->GetFieldOfStr(L"name"));

  // The save refusals of the XML documents, and damaged content.
  EXPECT_EQ(0, helper.saveTrptDocument(L"a*b.trpt", &doc));
  EXPECT_EQ(std::wstring(L"文件名包含非法字符: *"), helper.getLastError());
  EXPECT_EQ(0, helper.saveTrptDocument(L"r.trpt", nullptr));
  EXPECT_EQ(std::wstring(L"空指针"), helper.getLastError());
  std::string bytes = EntryText(*pkg, L"r.trpt");
  // Stores the first half of the saved bytes as a new entry; loading it must fail with a non-empty
  // error.
  pkg->putNextEntry(L"cut.trpt", Mem(bytes.substr(0, bytes.size() / 2)));
  CTrptDocument cut;
  EXPECT_EQ(0, helper.loadTrptDocument(pkg->getEntry(L"cut.trpt"), &cut));
  EXPECT_STRNE(L"", helper.getLastError());
}
