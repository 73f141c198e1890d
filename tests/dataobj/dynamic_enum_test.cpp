// Dynamic enumerations loaded from files, and the VariableDataTypeEnum functions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "tessel/tessel.h"

using tessel::CString;
using tessel::data::tag_EnumTextInfo;
using tessel::data::CDynamicEnum;
using tessel_test::TempDir;
using tessel_test::WriteFileBytes;

namespace {

// Every file gets a UTF-8 byte-order mark ahead of its content.
std::wstring Write(const TempDir& dir, const wchar_t* name, const std::string& utf8) {
  std::wstring path = dir.file(name);
  EXPECT_TRUE(WriteFileBytes(path, "\xEF\xBB\xBF" + utf8));
  return path;
}

// Converter stub that counts LoadEnumInfo calls and copies the most recent list it was given.
struct Recorder : tessel::data::IConvert {
  int calls = 0;
  std::vector<tag_EnumTextInfo> last;
  void LoadEnumInfo(std::vector<tag_EnumTextInfo>& list) override {
    ++calls;
    last = list;
  }
};

}  // namespace

TEST(CDynamicEnum, LoadsItemsInFileOrderAndSkipsRepeatedValues) {
  TempDir dir;
  // GetInst hands out one process-wide instance, so enumerations loaded here stay around for later
  // tests.
  CDynamicEnum* e = CDynamicEnum::GetInst();
  ASSERT_EQ(e, CDynamicEnum::GetInst());
  Recorder rec;
  // A converter may register before its enumeration exists; it is called only once a load fills
  // that name.
  EXPECT_TRUE(e->AddItem(L"T1Colour", &rec));
  EXPECT_EQ(rec.calls, 0);  // not loaded yet
  // The root name matches regardless of case ("dynenum" here, "DynEnum" in the second file), while
  // child and item element names may be anything.
  std::wstring path = Write(dir, L"a.xml",
      "<dynenum><Whatever Name=\"T1Colour\"><I Value=\"2\" Text=\"红\"/><I Value=\"1\" Text=\"绿\"/>"
      "<I Value=\"2\" Text=\"蓝\"/><I Text=\"无\"/></Whatever><E Name=\"T1Other\"/></dynenum>");
  ASSERT_TRUE(e->LoadEnumConfig(path));
  // The repeated value 2 is skipped rather than rejected: the load still succeeds and reports the
  // duplicate through GetLastError. Three items are kept, including the one without a Value, which
  // reads as 0.
  EXPECT_EQ(e->GetLastError(), L"枚举存在重复值！");
  std::vector<tag_EnumTextInfo>* list = e->GetEnumInfoArray(L"T1Colour");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].nValue, 2);
  EXPECT_EQ((*list)[0].strText, L"红");
  EXPECT_EQ((*list)[1].strText, L"绿");
  EXPECT_EQ((*list)[2].nValue, 0);  // no Value attribute
  EXPECT_EQ(rec.calls, 1);
  EXPECT_EQ(rec.last.size(), 3u);
  ASSERT_NE(e->GetEnumInfoArray(L"T1Other"), nullptr);
  EXPECT_TRUE(e->GetEnumInfoArray(L"T1Other")->empty());
  EXPECT_EQ(e->GetEnumInfoArray(L"t1colour"), nullptr);  // names compare exactly

  // A second file appends to the same enumeration; a late converter is told at once.
  std::wstring more = Write(dir, L"b.xml", "<DynEnum><x Name=\"T1Colour\"><I Value=\"9\" Text=\"黑\"/></x></DynEnum>");
  ASSERT_TRUE(e->LoadEnumConfig(more));
  // The pointer taken earlier sees the appended item, so the second file grows the same vector.
  EXPECT_EQ(list->size(), 4u);
  Recorder late;
  e->AddItem(L"T1Colour", &late);
  EXPECT_EQ(late.calls, 1);
  EXPECT_EQ(late.last.size(), 4u);
  // A null converter is accepted.
  e->AddItem(L"T1Colour", nullptr);
}

// A missing file and malformed XML both produce the load-failure text. A wrong root, or an XML
// declaration ahead of the root, produces the format text, and nothing from that file is
// registered.
TEST(CDynamicEnum, FailuresSetTheDocumentedTexts) {
  TempDir dir;
  CDynamicEnum* e = CDynamicEnum::GetInst();
  std::wstring missing = dir.file(L"missing.xml");
  EXPECT_FALSE(e->LoadEnumConfig(missing));
  EXPECT_EQ(e->GetLastError(), tessel::Format(L"加载枚举配置文件(%s)失败！", missing.c_str()));

  std::wstring broken = Write(dir, L"broken.xml", "<DynEnum><a Name=\"x\"></DynEnum>");
  EXPECT_FALSE(e->LoadEnumConfig(broken));
  EXPECT_EQ(e->GetLastError(), tessel::Format(L"加载枚举配置文件(%s)失败！", broken.c_str()));

  std::wstring other = Write(dir, L"other.xml", "<Enums><a Name=\"T2\"/></Enums>");
  EXPECT_FALSE(e->LoadEnumConfig(other));
  EXPECT_EQ(e->GetLastError(), tessel::Format(L"枚举配置文件(%s)格式不正确！", other.c_str()));

  std::wstring decl = Write(dir, L"decl.xml", "<?xml version=\"1.0\"?><DynEnum><a Name=\"T2Decl\"/></DynEnum>");
  EXPECT_FALSE(e->LoadEnumConfig(decl));
  EXPECT_EQ(e->GetLastError(), tessel::Format(L"枚举配置文件(%s)格式不正确！", decl.c_str()));
  EXPECT_EQ(e->GetEnumInfoArray(L"T2Decl"), nullptr);
}

// The int and enum-name conversions work without any file, while the text conversions go through
// the VariableDataTypeEnum enumeration once a file defines it.
TEST(EnumFunctions, VariableDataTypeEnumThroughTheRegisteredConverter) {
  using namespace tessel::Enum;
  EXPECT_EQ(VariableDataTypeEnumToIntPlatform(VDT_BOOL), 4);
  EXPECT_EQ(IntToEnumNamePlatform(2), VDT_DOUBLE);
  TempDir dir;
  // The converter was registered when the library was loaded.
  std::wstring path = Write(dir, L"vdt.xml",
      "<DynEnum><e Name=\"VariableDataTypeEnum\"><i Value=\"1\" Text=\"long\"/><i Value=\"2\" Text=\"double\"/>"
      "<i Value=\"3\" Text=\"string\"/><i Value=\"4\" Text=\"bool\"/></e></DynEnum>");
  ASSERT_TRUE(CDynamicEnum::GetInst()->LoadEnumConfig(path));
  EXPECT_EQ(VariableDataTypeEnum2TextPlatform(VDT_STRING), L"string");
  // An unknown value gives empty text, and an unknown text gives 0.
  EXPECT_EQ(VariableDataTypeEnum2TextPlatform(static_cast<VariableDataTypeEnum>(8)), L"");
  EXPECT_EQ(Text2EnumNamePlatform(L"bool"), VDT_BOOL);
  EXPECT_EQ(Text2EnumNamePlatform(L"float"), 0);
  std::vector<tag_EnumTextInfo> items = GetVariableDataTypeEnumInfoArrayPlatform();
  // At least four, because loads append to whatever the shared instance already holds.
  ASSERT_GE(items.size(), 4u);
  EXPECT_EQ(items[0].strText, L"long");
}
