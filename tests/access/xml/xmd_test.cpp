// XMD: exact bytes for both string forms, the "<XMD 2.0>" header, refused
// headers, truncated and hostile files.
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"
#include "tessel/tessel.h"

using namespace tessel;
using namespace tessel::access;

namespace {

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

std::string Save(CXmlDocument& doc, unsigned long flags) {
  CMemoryDataWriteStream s;
  EXPECT_EQ(1, doc.SaveXmdToStream(&s, flags));
  std::string out(s.GetLength(), '\0');
  if (!out.empty()) s.CopyBuffer(&out[0]);
  return out;
}

int Load(CXmlDocument& doc, const std::string& bytes) {
  CMemoryDataReadStream s(const_cast<char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  return doc.LoadXmdFromStream(&s);
}

const char* kHeader = "01 00 14 00 3C 00 58 00 4D 00 44 00 20 00 31 00 2E 00 30 00 3E 00 00 00";

}  // namespace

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
  a->GetChildElementAt(L"b", 1)->SetElementText(L"t");
  EXPECT_EQ(Hex(Bytes(kHeader)) +
                " 00 00 02 00 61 00 00 00 01 00 00 01 00 00 00 00 00 02 00 6B 00 00 00 02 00 76 00"
                " 01 00 00 00 00 00 02 00 62 00 00 00 02 00 74 00 00 00 00 00 00 00 00 00",
            Hex(Save(doc, 1)));
  EXPECT_EQ(0, doc.SaveXmdToStream(nullptr, 0));
}

TEST(Xmd, RoundTripKeepsTheElementModel) {
  CXmlDocument doc;
  ASSERT_EQ(1, doc.SetXmlString(L"<r a='1' b='\u4E2D\U0001F600'>text<c><d x=''/></c><e>\u00E9</e></r>"));
  CString before;
  doc.GetXmlString(before);
  tessel_test::ScopedAnsiCodePage codePage;
  for (unsigned long flags : {0ul, 1ul}) {
    if (flags) SetAnsiCodePage(65001);
    CXmlDocument back;
    ASSERT_EQ(1, Load(back, Save(doc, flags))) << back.GetLastError();
    CString after;
    back.GetXmlString(after);
    EXPECT_EQ(before, after);
  }
}

TEST(Xmd, Version2HeaderSkipsOneValue) {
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
  ASSERT_EQ(1, Load(doc, lower));
  EXPECT_STREQ(L"b", doc.GetElementRoot()->GetElementName());
}

TEST(Xmd, RefusedHeaders) {
  CXmlDocument doc;
  // A 40-byte first string is refused before its text is read.
  std::string longString = Bytes("01 00 28 00") + std::string(40, 'x');
  EXPECT_EQ(0, Load(doc, longString));
  EXPECT_STREQ(L"文件格式错误无法读取", doc.GetLastError());
  EXPECT_EQ(0, Load(doc, Bytes("01 00 0A 00 3C 00 58 00 4D 00 44 00 00 00")));
  EXPECT_STREQ(L"文件格式错误无法读取", doc.GetLastError());
  EXPECT_EQ(0, Load(doc, ""));
  EXPECT_EQ(0, doc.LoadXmdFromStream(nullptr));
}

TEST(Xmd, TruncatedAndHostileCountsStopQuietly) {
  CXmlDocument doc;
  ASSERT_EQ(1, doc.SetXmlString(L"<r a='1'><c>t</c><d/></r>"));
  std::string full = Save(doc, 0);
  for (size_t cut = 24; cut < full.size(); ++cut) {
    CXmlDocument part;
    EXPECT_EQ(1, Load(part, full.substr(0, cut))) << cut;
  }
  // Two billion children promised, none there: loading ends at once.
  std::string hostile = Bytes(kHeader) + Bytes("01 00 04 00 61 00 00 00 01 00 02 00 00 00 00 00 00 00 FF FF FF 7F");
  CXmlDocument h;
  EXPECT_EQ(1, Load(h, hostile));
  EXPECT_LE(h.GetElementRoot()->GetChildElementCount(), 1);
  std::string negative = Bytes(kHeader) + Bytes("01 00 04 00 61 00 00 00 01 00 02 00 00 00 FF FF FF FF 00 00 00 80");
  EXPECT_EQ(1, Load(h, negative));
  EXPECT_EQ(0, h.GetElementRoot()->GetAttributeCount());
}

TEST(Xmd, TooLongStringFailsTheSave) {
  CXmlDocument doc;
  doc.GetElementRoot()->SetElementText(std::wstring(40000, L'x').c_str());
  tessel_test::TempDir dir;
  std::wstring path = dir.file(L"long.xmd");
  EXPECT_EQ(0, doc.SaveFile(path.c_str(), DocFormatXmd));
  EXPECT_STRNE(L"", doc.GetLastError());
  CMemoryDataWriteStream s;
  EXPECT_EQ(0, doc.SaveStream(&s, DocFormatXmd));
}
