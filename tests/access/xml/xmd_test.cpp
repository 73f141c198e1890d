// XMD: exact bytes for both string forms, the "<XMD 2.0>" header, refused
// headers, truncated and hostile files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/test_support.h"
#include "tessel/tessel.h"

using namespace tessel;
using namespace tessel::access;

namespace {

// Pins down the XMD binary form of a CXmlDocument byte for byte and checks how loading copes with
// unusual input. Documents are built in memory and written through SaveXmdToStream into a memory
// stream. The saved bytes are compared as spaced upper-case hex strings, then read back through
// LoadXmdFromStream from memory, file and field-by-field streams. Hex turns saved bytes into text
// and Bytes turns the expected hex literals back into bytes, so a mismatch shows as a readable
// diff. Several loading tests expect a return of 1 even for cut or hostile data, with only fewer
// nodes built.
std::string Hex(const std::string& b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Reads hex pairs from a literal. Only '0'-'9' and upper-case 'A'-'F' count; everything else,
// spaces and lower case included, is skipped, and a lone digit left at the end is dropped. For
// example "3C 00" gives the two bytes 0x3C and 0x00.
std::string Bytes(const char* hex) {
  std::string out;
  unsigned v = 0;
  int n = 0;
  for (const char* p = hex; *p; ++p) {
    int x = (*p >= '0' && *p <= '9') ? *p - '0' : (*p >= 'A' && *p <= 'F') ? *p - 'A' + 10 : -1;
    if (x < 0) continue;
    v = v * 16 + static_cast<unsigned>(x);
    if (++n == 2) {
      out += static_cast<char>(v);
      v = 0;
      n = 0;
    }
  }
  return out;
}

// Saves with the given flags and returns the stream's bytes. A save that does not return 1 is
// recorded as a failure, but whatever was written is still returned. The empty check keeps &out[0]
// from being taken on an empty string.
std::string Save(CXmlDocument& doc, unsigned long flags) {
  CMemoryDataWriteStream s;
  EXPECT_EQ(1, doc.SaveXmdToStream(&s, flags));
  std::string out(s.GetLength(), '\0');
  if (!out.empty()) s.CopyBuffer(&out[0]);
  return out;
}

// Loads from a memory stream over the string's own buffer and returns LoadXmdFromStream's result
// unchanged, so the string must outlive the call.
int Load(CXmlDocument& doc, const std::string& bytes) {
  CMemoryDataReadStream s(const_cast<char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  return doc.LoadXmdFromStream(&s);
}

// Header bytes that every saved document in these tests begins with; expected outputs and
// hand-built inputs append their record bytes after it.
const char* kHeader = "01 00 14 00 3C 00 58 00 4D 00 44 00 20 00 31 00 2E 00 30 00 3E 00 00 00";

// A random read stream that is neither a memory nor a file stream: it is read
// field by field.
class PlainStream : public IRandomReadStream {
 public:
  // Keeps its own copy of the bytes and a read position that stays between 0 and the length.
  explicit PlainStream(const std::string& b) : m_b(b), m_pos(0) {}
  int Read(void* buffer, unsigned long count, unsigned long& read) override {
    // Reads at most what is left, so m_pos never passes the end. A short read copies the
    // remainder, reports its size in read and returns 0; a read at the end returns 0 with read set
    // to 0.
    size_t n = count < m_b.size() - m_pos ? count : m_b.size() - m_pos;
    if (n) std::memcpy(buffer, m_b.data() + m_pos, n);
    m_pos += n;
    read = static_cast<unsigned long>(n);
    return n == count;
  }
  unsigned long GetPosition() override { return static_cast<unsigned long>(m_pos); }
  int SetPosition(unsigned long p) override {
    // Moving to exactly the end is allowed; any position past it is refused and the position is
    // kept.
    if (p > m_b.size()) return 0;
    m_pos = p;
    return 1;
  }
  unsigned long GetLength() override { return static_cast<unsigned long>(m_b.size()); }

 private:
  std::string m_b;
  size_t m_pos;
};

}  // namespace

// Flags 0 and 1 give the two string forms; for the same one-element tree their bytes after the
// header differ in content and length.
TEST(Xmd, ExactBytesForBothStringForms) {
  CXmlDocument doc;
  doc.GetElementRoot()->SetElementName(L"a");
  EXPECT_EQ(Hex(Bytes(kHeader)) + " 01 00 04 00 61 00 00 00 01 00 02 00 00 00 00 00 00 00 00 00 00 00",
            Hex(Save(doc, 0)));
  EXPECT_EQ(Hex(Bytes(kHeader)) + " 00 00 02 00 61 00 00 00 01 00 00 00 00 00 00 00 00 00 00",
            Hex(Save(doc, 1)));
  // Attributes and children in order.
  CXmlElement* a = doc.GetElementRoot();
  a->SetAttrValue(L"k", L"v");
  // GetChildElementAt with 1 creates the missing child "b", appended after any existing children.
  a->GetChildElementAt(L"b", 1)->SetElementText(L"t");
  EXPECT_EQ(Hex(Bytes(kHeader)) +
                " 00 00 02 00 61 00 00 00 01 00 00 01 00 00 00 00 00 02 00 6B 00 00 00 02 00 76 00"
                " 01 00 00 00 00 00 02 00 62 00 00 00 02 00 74 00 00 00 00 00 00 00 00 00",
            Hex(Save(doc, 1)));
  // A null stream is refused with 0 rather than written to.
  EXPECT_EQ(0, doc.SaveXmdToStream(nullptr, 0));
}

TEST(Xmd, RoundTripKeepsTheElementModel) {
  CXmlDocument doc;
  // The source has a CJK character and a character outside the BMP in an attribute, text before a
  // child, an empty attribute value and an accented letter, so each must survive both string
  // forms.
  ASSERT_EQ(1, doc.SetXmlString(L"<r a='1' b='\u4E2D\U0001F600'>text<c><d x=''/></c><e>\u00E9</e></r>"));
  CString before;
  doc.GetXmlString(before);
  tessel_test::ScopedAnsiCodePage codePage;
  for (unsigned long flags : {0ul, 1ul}) {
    // The second form is saved and loaded with the ANSI code page set to 65001, so those
    // characters can be represented; the first pass runs before any code page is set here.
    if (flags) SetAnsiCodePage(65001);
    CXmlDocument back;
    // GetLastError is streamed only on failure, to show why the load was refused.
    ASSERT_EQ(1, Load(back, Save(doc, flags))) << back.GetLastError();
    CString after;
    back.GetXmlString(after);
    EXPECT_EQ(before, after);
  }
}

TEST(Xmd, RepeatedStringsStayApartWhenEdited) {
  CXmlDocument doc;
  // Three elements carry identical names and values, which the saved form may store once; after
  // loading, each must still be editable on its own.
  ASSERT_EQ(1, doc.SetXmlString(L"<r><item key='true'/><item key='true'/><item key='true'/></r>"));
  CXmlDocument back;
  ASSERT_EQ(1, Load(back, Save(doc, 0))) << back.GetLastError();
  CXmlElements* kids = back.GetElementRoot()->GetChildElements();
  ASSERT_EQ(3, kids->GetCount());
  // Shorter texts, which an unshared string would take in place.
  kids->GetAt(0)->SetElementName(L"it");
  // Renaming the first element's attribute must leave the other two "key" names untouched.
  kids->GetAt(0)->GetAttributes()->GetAt(0)->SetAttrName(L"k");
  kids->GetAt(1)->GetAttributes()->GetAt(0)->SetAttrValue(L"no");
  // Setting "no" and then the shorter "n" on the second element checks that a second shrink in
  // place also stays local; the third element keeps "true".
  kids->GetAt(1)->GetAttributes()->GetAt(0)->SetAttrValue(L"n");
  CString text;
  back.GetXmlString(text);
  // Each edit shows up on its own element only; GetXmlString indents children with a tab and ends
  // lines with CR LF.
  EXPECT_EQ(L"<r>\r\n\t<it k=\"true\" />\r\n\t<item key=\"n\" />\r\n\t<item key=\"true\" />\r\n</r>\r\n", text);
}

TEST(Xmd, Version2HeaderSkipsOneValue) {
  // The version 2 header is followed by four bytes that the loader skips before it reads the root
  // record.
  std::string bytes = Bytes(
      "01 00 14 00 3C 00 58 00 4D 00 44 00 20 00 32 00 2E 00 30 00 3E 00 00 00"  // <XMD 2.0>
      " 78 56 34 12"                                                              // skipped
      " 01 00 04 00 61 00 00 00 00 00 02 00 74 00 00 00 00 00 00 00 00 00");
  CXmlDocument doc;
  ASSERT_EQ(1, Load(doc, bytes)) << doc.GetLastError();
  EXPECT_STREQ(L"a", doc.GetElementRoot()->GetElementName());
  EXPECT_STREQ(L"t", doc.GetElementRoot()->GetElementText());
  // The header is compared without regard to case.
  std::string lower = Bytes(
      "01 00 14 00 3C 00 78 00 6D 00 64 00 20 00 31 00 2E 00 30 00 3E 00 00 00"
      " 00 00 02 00 62 00 00 00 00 00 00 00 00 00 00 00");
  // The same document object is reused, so the earlier tree is replaced by the root named "b".
  ASSERT_EQ(1, Load(doc, lower));
  EXPECT_STREQ(L"b", doc.GetElementRoot()->GetElementName());
}

TEST(Xmd, RefusedHeaders) {
  CXmlDocument doc;
  // A 40-byte first string is refused before its text is read.
  std::string longString = Bytes("01 00 28 00") + std::string(40, 'x');
  // A refused header leaves the loader's fixed format-error message, checked again below for a
  // header string that ends early.
  EXPECT_EQ(0, Load(doc, longString));
  EXPECT_STREQ(L"文件格式错误无法读取", doc.GetLastError());
  // A header string that ends early gets the same refusal and message.
  EXPECT_EQ(0, Load(doc, Bytes("01 00 0A 00 3C 00 58 00 4D 00 44 00 00 00")));
  EXPECT_STREQ(L"文件格式错误无法读取", doc.GetLastError());
  // Empty input and a null stream both return 0.
  EXPECT_EQ(0, Load(doc, ""));
  EXPECT_EQ(0, doc.LoadXmdFromStream(nullptr));
}

TEST(Xmd, TruncatedAndHostileCountsStopQuietly) {
  CXmlDocument doc;
  ASSERT_EQ(1, doc.SetXmlString(L"<r a='1'><c>t</c><d/></r>"));
  std::string full = Save(doc, 0);
  // Cuts start at 24, the length of kHeader, so every prefix keeps the whole header and ends
  // somewhere inside the records. Each must still load with 1, keeping whatever was read.
  for (size_t cut = 24; cut < full.size(); ++cut) {
    CXmlDocument part;
    EXPECT_EQ(1, Load(part, full.substr(0, cut))) << cut;
  }
  // Two billion children promised, none there: loading ends at once.
  std::string hostile = Bytes(kHeader) + Bytes("01 00 04 00 61 00 00 00 01 00 02 00 00 00 00 00 00 00 FF FF FF 7F");
  CXmlDocument h;
  EXPECT_EQ(1, Load(h, hostile));
  // At most one child may have been created before the loader finds the data gone.
  EXPECT_LE(h.GetElementRoot()->GetChildElementCount(), 1);
  // Here the counts after the root record are negative. The load must still return 1 and build no
  // attributes.
  std::string negative = Bytes(kHeader) + Bytes("01 00 04 00 61 00 00 00 01 00 02 00 00 00 FF FF FF FF 00 00 00 80");
  EXPECT_EQ(1, Load(h, negative));
  EXPECT_EQ(0, h.GetElementRoot()->GetAttributeCount());
}

TEST(Xmd, TooLongStringFailsTheSave) {
  CXmlDocument doc;
  // Text of 40000 characters is too long for one XMD string, so saving must fail.
  doc.GetElementRoot()->SetElementText(std::wstring(40000, L'x').c_str());
  tessel_test::TempDir dir;
  std::wstring path = dir.file(L"long.xmd");
  // The file save returns 0 and leaves an error message; the stream save below returns 0 as well.
  EXPECT_EQ(0, doc.SaveFile(path.c_str(), DocFormatXmd));
  EXPECT_STRNE(L"", doc.GetLastError());
  CMemoryDataWriteStream s;
  EXPECT_EQ(0, doc.SaveStream(&s, DocFormatXmd));
}

TEST(Xmd, EveryStreamKindLoadsAlikeAndStopsAfterTheDocument) {
  // Strings longer than the file stream's 32768-byte buffer, and many small
  // records, so that fields cross the blocks the file is read in.
  CXmlDocument doc;
  CXmlElement* root = doc.GetElementRoot();
  root->SetElementName(L"r");
  // An attribute of 20000 CJK characters is longer than the file stream's buffer in either string
  // form.
  root->SetAttrValue(L"big", std::wstring(20000, L'\u4E2D').c_str());
  // 3000 children alternate between an ASCII name and a name with a surrogate pair. Each has a
  // numeric attribute and 0 to 36 'x' characters of text, from i % 37.
  for (int i = 0; i < 3000; ++i) {
    CXmlElement* c = root->GetChildElements(1)->Add();
    c->SetElementName(i % 2 ? L"item" : L"\u9879\U0001F600");
    c->SetAttrValue(L"n", std::to_wstring(i).c_str());
    c->SetElementText(std::wstring(static_cast<size_t>(i % 37), L'x').c_str());
  }
  // A final child with 30000 characters of text, added after the loop.
  root->GetChildElements(1)->Add()->SetElementText(std::wstring(30000, L'y').c_str());
  CString expected;
  doc.GetXmlString(expected);
  // Code page 65001 is set so that the ANSI string form keeps every character of the tree.
  tessel_test::ScopedAnsiCodePage codePage(65001);
  tessel_test::TempDir dir;
  for (unsigned long flags : {0ul, 1ul}) {
    const std::string xmd = Save(doc, flags);
    // Four extra bytes after the document let each stream check that loading stops exactly at the
    // document's end.
    const std::string bytes = xmd + "TAIL";
    const std::wstring path = dir.file(L"tree.xmd");
    ASSERT_TRUE(tessel_test::WriteFileBytes(path, bytes));
    CMemoryDataReadStream memory(const_cast<char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    CFileDataReadStream file;
    ASSERT_TRUE(file.OpenFile(path.c_str()));
    PlainStream plain(bytes);
    // The same bytes are read through a memory stream, a file stream and PlainStream, which has
    // neither kind's buffering.
    IRandomReadStream* streams[] = {&memory, &file, &plain};
    for (IRandomReadStream* s : streams) {
      SCOPED_TRACE(flags);
      CXmlDocument back;
      ASSERT_EQ(1, back.LoadXmdFromStream(s)) << back.GetLastError();
      CString text;
      back.GetXmlString(text);
      EXPECT_TRUE(text == expected);
      // After loading, the position must equal the saved length, and the next read must return the
      // tail.
      EXPECT_EQ(xmd.size(), s->GetPosition());
      char tail[5] = {0};
      unsigned long got = 0;
      s->Read(tail, 4, got);
      EXPECT_STREQ("TAIL", tail);
    }
    // The file is closed before the same path is rewritten without the tail and loaded through
    // LoadFile.
    file.CloseFile();
    ASSERT_TRUE(tessel_test::WriteFileBytes(path, xmd));
    CXmlDocument loaded;
    ASSERT_EQ(1, loaded.LoadFile(path.c_str(), DocFormatXmd));
    CString text;
    loaded.GetXmlString(text);
    EXPECT_TRUE(text == expected);
  }
}

TEST(Xmd, StringsEndAtTheirFirstZeroOrWhereTheDataEnds) {
  const std::string bytes = Bytes(kHeader) +
                            Bytes("01 00 08 00 61 00 00 00 62 00 00 00"  // "a", zero, "b"
                                  " 01 00 06 00 00 D8 78 00 00 00"       // lone surrogate, "x"
                                  " 01 00 00 00"                         // one attribute
                                  " 00 00 04 00 6B 00 7A 00"             // narrow "k", zero, "z"
                                  " 01 00 06 00 76 00 77 00");           // cut after "vw"
  CXmlDocument doc;
  ASSERT_EQ(1, Load(doc, bytes));
  CXmlElement* root = doc.GetElementRoot();
  EXPECT_STREQ(L"a", root->GetElementName());
  // With 2-byte wchar_t the lone surrogate is kept as read; with 4-byte wchar_t it is replaced by
  // U+FFFD. Either way the text continues with "x".
  const wchar_t expectedText[] = {static_cast<wchar_t>(sizeof(wchar_t) == 2 ? 0xD800 : 0xFFFD), L'x', 0};
  EXPECT_STREQ(expectedText, root->GetElementText());
  ASSERT_EQ(1, root->GetAttributeCount());
  EXPECT_STREQ(L"k", root->GetAttributes()->GetAt(0)->GetAttrName());
  // The value was cut short by the end of the data, so it keeps the characters that were there.
  EXPECT_STREQ(L"vw", root->GetAttributes()->GetAt(0)->GetStrValue());
  // No data is left after the cut, so the root has no children.
  EXPECT_EQ(0, root->GetChildElementCount());
}
