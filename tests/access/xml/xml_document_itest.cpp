// The XML element tree: loading text in every encoding, the tree it builds,
// errors with line and column, the writer's layout and escaping, dispatch by
// format, and the element and container operations.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/scoped_faults.h"
#include "support/test_support.h"
#include "tessel/tessel.h"

using namespace tessel;
using namespace tessel::access;
using tessel_test::TempDir;

namespace {

// Exercises CXmlDocument and its element, attribute and container classes end to end. Text comes
// in through SetXmlString, LoadStream over memory bytes, or LoadFile, with the encoding chosen by
// a byte-order mark, a "<" 00 start or the requested format. It goes out through GetXmlString,
// SaveStream and SaveFile, whose bytes are compared exactly. The helpers build UTF-16LE input,
// load from a memory stream, collect saved bytes and return the text form, and QuoteElement lifts
// the protected quote helpers into reach. Load and save failures are checked as a 0 result plus
// GetLastError text; bad container indexes and text set without a store throw CAtlException.
std::string Utf16Bytes(const std::wstring& s, bool bom) {
  std::string out;
  if (bom) out = "\xFF\xFE";
  AppendUtf16LE(out, s.data(), s.size());
  return out;
}

// Loads bytes from a memory stream in the given format, UTF-8 text unless told otherwise; the
// bytes string must outlive the call.
int LoadText(CXmlDocument& doc, const std::string& bytes, DocFormatEnum fmt = DocFormatXmlUtf8) {
  CMemoryDataReadStream s(const_cast<char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  return doc.LoadStream(&s, fmt);
}

// Returns the bytes SaveStream wrote and records a failure if it does not return 1; the empty
// check avoids indexing an empty string.
std::string SaveBytes(CXmlDocument& doc, DocFormatEnum fmt) {
  CMemoryDataWriteStream s;
  EXPECT_EQ(1, doc.SaveStream(&s, fmt)) << FromUtf16(nullptr, 0).size();
  std::string out(s.GetLength(), '\0');
  if (!out.empty()) s.CopyBuffer(&out[0]);
  return out;
}

// The document's text form, in the layout that puts a tab before each level of children and CR LF
// at each line end.
std::wstring Text(CXmlDocument& doc) {
  CString s;
  doc.GetXmlString(s);
  return s;
}

// Subclass to reach the protected quote helpers.
struct QuoteElement : CXmlElement {
  using CXmlElement::CXmlElement;
  using CXmlElement::AddDoubleQuot;
  using CXmlElement::DelDoubleQuot;
};

}  // namespace

TEST(XmlDocument, EmptyDocumentRootIsCreatedOnceAndCached) {
  CXmlDocument doc;
  // Before anything is loaded, the document node exists under the name "Document".
  EXPECT_STREQ(L"Document", doc.GetDocumentElement()->GetElementName());
  EXPECT_EQ(node_document, doc.GetDocumentElement()->GetType());
  CXmlElement* root = doc.GetElementRoot();
  EXPECT_STREQ(L"Document", root->GetElementName());
  EXPECT_EQ(node_element, root->GetType());
  // A second call returns the same element rather than adding another, so the document node has
  // exactly one child.
  EXPECT_EQ(root, doc.GetElementRoot());
  EXPECT_EQ(1, doc.GetDocumentElement()->GetChildElementCount());
  // Indented saving is on by default.
  EXPECT_EQ(1, doc.GetIsFormatSave());
}

TEST(XmlDocument, EncodingDetectionTable) {
  struct Case {
    std::string bytes;
    DocFormatEnum fmt;
    uint32_t cp;
    std::wstring name;
  };
  const std::wstring zh = L"\u4E2D\u6587";  // 中文
  // A UTF-8 BOM, FF FE or a "<" 00 start overrides the requested format; without them
  // DocFormatXmlUtf8 reads UTF-8 and DocFormatXml reads through the ANSI code page, here 936.
  const Case cases[] = {
      {"\xEF\xBB\xBF<\xE4\xB8\xAD\xE6\x96\x87/>", DocFormatXml, 936, zh},          // UTF-8 BOM wins
      {Utf16Bytes(L"<" + zh + L"/>", true), DocFormatXmlUtf8, 0, zh},             // FF FE
      {Utf16Bytes(L"<" + zh + L"/>", false), DocFormatXml, 936, zh},              // "<" 00
      {"<?xml version=\"1.0\"?><\xE4\xB8\xAD\xE6\x96\x87/>", DocFormatXmlUtf8, 936, zh},  // default UTF-8
      {"<?xml version=\"1.0\"?><\xD6\xD0\xCE\xC4/>", DocFormatXml, 936, zh},      // default ANSI
  };
  tessel_test::ScopedAnsiCodePage codePage;
  for (const Case& c : cases) {
    SetAnsiCodePage(c.cp);
    CXmlDocument doc;
    ASSERT_NE(0, LoadText(doc, c.bytes, c.fmt)) << doc.GetLastError();
    CXmlElement* root = doc.GetElementRoot();
    // Rows with a declaration put the named element under it, so the check moves to the
    // declaration's first child.
    if (root->GetType() == node_declaration) root = root->GetChildElements()->GetAt(0);
    EXPECT_EQ(c.name, root->GetElementName());
  }
}

TEST(XmlDocument, ShortInputFailsWithoutMessage) {
  CXmlDocument doc;
  // A three-byte input is refused with no error text, unlike the parse errors below, which carry a
  // position.
  EXPECT_EQ(0, LoadText(doc, "<a/"));
  EXPECT_STREQ(L"", doc.GetLastError());
  // The string form refuses a two-character input the same way.
  EXPECT_EQ(0, doc.SetXmlString(L"<a"));
}

TEST(XmlDocument, LastTextRunIsKept) {
  CXmlDocument doc;
  // Only the text run after the last child is kept, so "x" is lost and "y" becomes the element
  // text.
  ASSERT_EQ(1, doc.SetXmlString(L"<a>x<b/>y</a>"));
  CXmlElement* a = doc.GetElementRoot();
  EXPECT_STREQ(L"a", a->GetElementName());
  EXPECT_STREQ(L"y", a->GetElementText());
  ASSERT_EQ(1, a->GetChildElementCount());
  EXPECT_STREQ(L"b", a->GetChildElements()->GetAt(0)->GetElementName());
  EXPECT_STREQ(L"", a->GetChildElements()->GetAt(0)->GetElementText());
}

TEST(XmlDocument, TokeniserOptions) {
  CXmlDocument doc;
  // Comments, CDATA and whitespace-only text are dropped; entities expanded;
  // line ends and attribute values are kept as they are.
  ASSERT_EQ(1, doc.SetXmlString(L"<a v='1\r\n\t2 &amp;'><!-- c --><b><![CDATA[x<y]]></b>\r\n  <c>p&#x41;&lt;\r\nq</c></a>"));
  CXmlElement* a = doc.GetElementRoot();
  // The attribute keeps its CR LF and tab as written and only the entity is expanded; "?" is the
  // fallback used if v were missing.
  EXPECT_STREQ(L"1\r\n\t2 &", a->GetAttrValue(L"v", L"?"));
  ASSERT_EQ(2, a->GetChildElementCount());
  // The whitespace-only run between the children is dropped, so a has no text.
  EXPECT_STREQ(L"", a->GetElementText());
  // The CDATA section is dropped, leaving b with no text.
  EXPECT_STREQ(L"", a->GetChildElementAt(L"b")->GetElementText());
  EXPECT_STREQ(L"pA<\r\nq", a->GetChildElementAt(L"c")->GetElementText());
}

TEST(XmlDocument, DeclarationAtStartHoldsTheRest) {
  CXmlDocument doc;
  // A declaration at the very start becomes the root, and the document element follows as its
  // child rather than as a sibling.
  ASSERT_EQ(1, LoadText(doc, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<root a=\"1\"><x/></root>"));
  CXmlElement* root = doc.GetElementRoot();
  EXPECT_EQ(node_declaration, root->GetType());
  EXPECT_EQ(1, root->GetIsDeclaration());
  EXPECT_STREQ(L"xml", root->GetElementName());
  EXPECT_STREQ(L"1.0", root->GetAttrValue(L"version", L""));
  // Attribute names match without regard to ASCII case, so ENCODING finds encoding.
  EXPECT_STREQ(L"UTF-8", root->GetAttrValue(L"ENCODING", L""));
  ASSERT_EQ(1, root->GetChildElementCount());
  CXmlElement* r = root->GetChildElements()->GetAt(0);
  EXPECT_STREQ(L"root", r->GetElementName());
  EXPECT_EQ(root, r->GetParent());
  EXPECT_EQ(1, doc.GetDocumentElement()->GetChildElementCount());
  // Written back: the declaration, then its children at the same depth.
  EXPECT_EQ(L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<root a=\"1\">\r\n\t<x />\r\n</root>\r\n", Text(doc));
}

TEST(XmlDocument, ProcessingInstructionsHoldWhatFollows) {
  // Files and streams keep processing instructions; the string form drops them.
  CXmlDocument doc;
  // Loaded as a stream, the instruction keeps its name and text and takes b and c as its own
  // children, so a has one child.
  ASSERT_EQ(1, LoadText(doc, "<a><?pi some text?><b/><c/></a>"));
  CXmlElement* a = doc.GetElementRoot();
  ASSERT_EQ(1, a->GetChildElementCount());
  CXmlElement* pi = a->GetChildElements()->GetAt(0);
  EXPECT_EQ(node_pi, pi->GetType());
  EXPECT_STREQ(L"pi", pi->GetElementName());
  EXPECT_STREQ(L"some text", pi->GetElementText());
  EXPECT_EQ(2, pi->GetChildElementCount());
  EXPECT_EQ(L"<a>\r\n\t<?pi some text?>\r\n\t<b />\r\n\t<c />\r\n</a>\r\n", Text(doc));
  // Attributes set on an instruction are written, ahead of any text.
  pi->AddAttrValue(L"progid", L"Excel.Sheet");
  EXPECT_EQ(L"<a>\r\n\t<?pi progid=\"Excel.Sheet\" some text?>\r\n\t<b />\r\n\t<c />\r\n</a>\r\n", Text(doc));

  // The same text through SetXmlString has no instruction node, so b and c stay direct children of
  // a.
  ASSERT_EQ(1, doc.SetXmlString(L"<a><?pi some text?><b/><c/></a>"));
  EXPECT_EQ(2, doc.GetElementRoot()->GetChildElementCount());
  // A second declaration after a node that holds the rest is not at document level.
  EXPECT_EQ(0, LoadText(doc, "<?pi x?>\n  <?xml version=\"1.0\"?><a/>"));
  // The error gives the line and column of the declaration that follows the instruction.
  EXPECT_STREQ(L"解析失败：无效的指令(PI)节点 位置：2行,7列", doc.GetLastError());
  EXPECT_EQ(0, doc.GetDocumentElement()->GetChildElementCount());  // nothing half-built is left
}

TEST(XmlDocument, ParseErrorsWithLineAndColumn) {
  struct Case {
    std::wstring text;
    const wchar_t* error;
  };
  // Each case must give the same message from a wide string, from UTF-8 bytes and from UTF-16
  // bytes with a BOM. The CJK letters take three bytes each in UTF-8, so the columns are not byte
  // offsets.
  const Case cases[] = {
      {L"<a><b></a>", L"解析失败：节点结束标记不匹配 位置：1行,0列"},
      {L"<a>\n<b>\n</a>", L"解析失败：节点结束标记不匹配 位置：3行,2列"},
      {L"<a>\n\u4E2D\u6587<b x=1/></a>", L"解析失败：无效的节点属性 位置：2行,7列"},
      {L"<a>\n\U0001F600 <!- x --></a>", L"解析失败：无效的注释节点 位置：2行,6列"},
      {L"<a>\n<?xml version='1'?></a>", L"解析失败：无效的指令(PI)节点 位置：2行,5列"},
      {L"<a>\n< b/></a>", L"解析失败：标记无法识别 位置：2行,1列"},
      {L"<a>\n<b\"/></a>", L"解析失败：无效的起始节点 位置：2行,3列"},
      {L"<a>\n</a>\n</b>", L"解析失败：节点结束标记不匹配 位置：3行,2列"},
      {L"just text", L"解析失败： 位置：1行,0列"},
  };
  for (const Case& c : cases) {
    CXmlDocument doc;
    EXPECT_EQ(0, doc.SetXmlString(c.text.c_str()));
    // The text length is streamed only to label a failure.
    EXPECT_STREQ(c.error, doc.GetLastError()) << c.text.size();
    // The same from UTF-8 and from UTF-16 bytes.
    CXmlDocument d8, d16;
    EXPECT_EQ(0, LoadText(d8, ToUtf8(c.text)));
    EXPECT_STREQ(c.error, d8.GetLastError());
    EXPECT_EQ(0, LoadText(d16, Utf16Bytes(c.text, true)));
    EXPECT_STREQ(c.error, d16.GetLastError());
  }
}

TEST(XmlDocument, WriterEscapingAndLayout) {
  CXmlDocument doc;
  CXmlElement* a = doc.GetElementRoot();
  a->SetElementName(L"a");
  // A lone element with text is written on one line, with < as &lt;.
  a->SetElementText(L"a<b");
  EXPECT_EQ(L"<a>a&lt;b</a>\r\n", Text(doc));
  a->SetElementText(L"&<>\"'\t\r\n\x01 \u4E2D");
  a->SetAttrValue(L"v", L"&<>\"'\t\r\n\x1F");
  // In text, &, < and > are escaped; quotes, tab and CR stay, and LF and control characters become
  // hex references. In attribute values the double quote, CR and LF are escaped as well, while the
  // single quote and tab stay.
  EXPECT_EQ(L"<a v=\"&amp;&lt;&gt;&quot;'\t&#x0D;&#x0A;&#x1F;\">&amp;&lt;&gt;\"'\t\r&#x0A;&#x01; \u4E2D</a>\r\n",
            Text(doc));

  // Children: tabs by depth; the text of an element with children is not written.
  CXmlElement* b = a->GetChildElementAt(L"b", 1);
  b->GetChildElementAt(L"c", 1)->SetAttrValue(L"k", L"1");
  // An attribute with an empty name is written as ":anonymous".
  b->AddAttrValue(L"", L"x");
  a->SetAttrValue(L"v", L"1");
  EXPECT_EQ(L"<a v=\"1\">\r\n\t<b :anonymous=\"x\">\r\n\t\t<c k=\"1\" />\r\n\t</b>\r\n</a>\r\n", Text(doc));
  // With formatting off, child lines lose their tabs but keep their CR LF endings.
  doc.SetIsFormatSave(0);
  EXPECT_EQ(0, doc.GetIsFormatSave());
  EXPECT_EQ(L"<a v=\"1\">\r\n<b :anonymous=\"x\">\r\n<c k=\"1\" />\r\n</b>\r\n</a>\r\n", Text(doc));
  // The element form never indents.
  doc.SetIsFormatSave(1);
  CString s;
  // An element's own GetXmlString writes no tabs even with formatting on.
  EXPECT_EQ(1, b->GetXmlString(s));
  EXPECT_EQ(L"<b :anonymous=\"x\">\r\n<c k=\"1\" />\r\n</b>\r\n", s);
}

TEST(XmlDocument, SavedBytesPerFormat) {
  CXmlDocument doc;
  ASSERT_EQ(1, doc.SetXmlString(L"<r n=\"\u4E2D\">\u00E9</r>"));
  const std::string body8 = "<r n=\"\xE4\xB8\xAD\">\xC3\xA9</r>\r\n";
  // UTF-8 saves start with the UTF-8 BOM, while DocFormatXml saves UTF-16LE with an FF FE mark.
  EXPECT_EQ("\xEF\xBB\xBF" + body8, SaveBytes(doc, DocFormatXmlUtf8));
  EXPECT_EQ(Utf16Bytes(L"<r n=\"\u4E2D\">\u00E9</r>\r\n", true), SaveBytes(doc, DocFormatXml));
  // A surrogate pair that straddles the writer's chunk boundary stays whole.
  CXmlDocument wide;
  wide.GetElementRoot()->SetElementName(L"a");
  // 1702 'x' characters and then one emoji; the saved UTF-8 must hold the emoji's four bytes
  // together right after the last x.
  wide.GetElementRoot()->SetElementText((std::wstring(1702, L'x') + L"\U0001F600").c_str());
  std::string saved = SaveBytes(wide, DocFormatXmlUtf8);
  EXPECT_NE(std::string::npos, saved.find("x\xF0\x9F\x98\x80</a>"));
  tessel_test::ScopedAnsiCodePage codePage(936);
  CXmlDocument zh;
  ASSERT_EQ(1, zh.SetXmlString(L"<r n=\"\u4E2D\"/>"));
  // Under code page 936 the ANSI save writes the CJK character in that code page, with no mark.
  EXPECT_EQ("<r n=\"\xD6\xD0\" />\r\n", SaveBytes(zh, DocFormatXmlAnsi));
}

TEST(XmlDocument, RoundTripThroughEveryTextFormat) {
  CXmlDocument doc;
  // Attribute values with an entity and a character reference, and text with a CJK letter and an
  // emoji, test each format's escaping and encoding.
  ASSERT_EQ(1, doc.SetXmlString(L"<r a=\"1&amp;2\" b=\"x&#10;y\"><c>t\u4E2D\U0001F600</c><d/></r>"));
  CString expected = Text(doc);
  const DocFormatEnum fmts[] = {DocFormatXml, DocFormatXmlUtf8, DocFormatXmlAnsi, DocFormatXmd, DocFormatXmdAnsi};
  tessel_test::ScopedAnsiCodePage codePage(65001);  // the ANSI forms keep every character only in UTF-8
  TempDir dir;
  for (DocFormatEnum f : fmts) {
    std::wstring path = dir.file(L"rt" + std::to_wstring(static_cast<int>(f)));
    ASSERT_EQ(1, doc.SaveFile(path.c_str(), f)) << doc.GetLastError();
    CXmlDocument back;
    // DocFormatXmlAnsi cannot be loaded, so its file is read back as DocFormatXml, which reads
    // BOM-less bytes through the ANSI code page.
    DocFormatEnum lf = f == DocFormatXmlAnsi ? DocFormatXml : f;
    ASSERT_EQ(1, back.LoadFile(path.c_str(), lf)) << back.GetLastError();
    EXPECT_EQ(expected, Text(back)) << static_cast<int>(f);
  }
  SetAnsiCodePage(0);
  // Saving again replaces the whole file (no stale tail).
  std::wstring path = dir.file(L"again.xml");
  ASSERT_EQ(1, doc.SaveFile(path.c_str(), DocFormatXml));
  CXmlDocument small;
  ASSERT_EQ(1, small.SetXmlString(L"<a/>"));
  ASSERT_EQ(1, small.SaveFile(path.c_str(), DocFormatXml));
  // The file holds exactly the short document's bytes, so the earlier, longer content did not
  // survive the second save.
  EXPECT_EQ(Utf16Bytes(L"<a />\r\n", true), tessel_test::ReadFileBytes(path));
}

TEST(XmlDocument, LoadFileFailures) {
  TempDir dir;
  std::wstring missing = dir.file(L"missing.xml");
  CXmlDocument doc;
  EXPECT_EQ(0, doc.LoadFile(missing.c_str(), DocFormatXml));
  // Both text formats report that the file size could not be read; the XMD formats give their
  // format error instead.
  EXPECT_STREQ(L"无法读取XML文件大小。", doc.GetLastError());
  EXPECT_EQ(0, doc.LoadFile(missing.c_str(), DocFormatXmlUtf8));
  EXPECT_STREQ(L"无法读取XML文件大小。", doc.GetLastError());
  EXPECT_EQ(0, doc.LoadFile(missing.c_str(), DocFormatXmd));
  EXPECT_STREQ(L"文件格式错误无法读取", doc.GetLastError());
  EXPECT_EQ(0, doc.LoadFile(missing.c_str(), DocFormatXmdAnsi));
  EXPECT_STREQ(L"文件格式错误无法读取", doc.GetLastError());

  // An unopenable target: the system's text, no exception.
  EXPECT_EQ(0, doc.SaveFile(dir.path().c_str(), DocFormatXml));
  EXPECT_STRNE(L"", doc.GetLastError());

  // Format 3 cannot be loaded, even from a sound file.
  std::wstring good = dir.file(L"good.xml");
  ASSERT_TRUE(tessel_test::WriteFileBytes(good, "<a>text</a>"));
  // DocFormatXmlAnsi and the unknown format 7 are refused on load, while the same file loads as
  // DocFormatXml.
  EXPECT_EQ(0, doc.LoadFile(good.c_str(), DocFormatXmlAnsi));
  EXPECT_EQ(0, doc.LoadFile(good.c_str(), static_cast<DocFormatEnum>(7)));
  EXPECT_EQ(1, doc.LoadFile(good.c_str(), DocFormatXml));
  EXPECT_STREQ(L"text", doc.GetElementRoot()->GetElementText());
  CMemoryDataWriteStream out;
  // A null stream and the unknown save format 5 return 0, as does loading from a null stream.
  EXPECT_EQ(0, doc.SaveStream(nullptr, DocFormatXml));
  EXPECT_EQ(0, doc.SaveStream(&out, static_cast<DocFormatEnum>(5)));
  EXPECT_EQ(0, doc.LoadStream(nullptr, DocFormatXml));
}

TEST(XmlDocument, RefusedLoadsLeaveAnEmptyDocument) {
  TempDir dir;
  std::wstring good = dir.file(L"good.xml");
  ASSERT_TRUE(tessel_test::WriteFileBytes(good, "<a>text</a>"));
  std::string bytes = "<a>text</a>";
  CMemoryDataReadStream in(&bytes[0], static_cast<unsigned long>(bytes.size()));
  struct Case {
    const char* name;
    std::function<int(CXmlDocument&)> load;
  } cases[] = {
      {"file, format 3", [&](CXmlDocument& d) { return d.LoadFile(good.c_str(), DocFormatXmlAnsi); }},
      {"null stream", [](CXmlDocument& d) { return d.LoadStream(nullptr, DocFormatXml); }},
      {"stream, format 3", [&](CXmlDocument& d) { return d.LoadStream(&in, DocFormatXmlAnsi); }},
      {"stream, format 5", [&](CXmlDocument& d) { return d.LoadStream(&in, static_cast<DocFormatEnum>(5)); }},
  };
  // Each refused load, whatever the reason, must drop the tree loaded before it, leaving the
  // document node childless and a fresh "Document" root.
  for (const Case& c : cases) {
    CXmlDocument doc;
    ASSERT_EQ(1, doc.SetXmlString(L"<old><b/></old>"));
    ASSERT_STREQ(L"old", doc.GetElementRoot()->GetElementName());
    EXPECT_EQ(0, c.load(doc)) << c.name;
    EXPECT_EQ(0, doc.GetDocumentElement()->GetChildElementCount()) << c.name;
    EXPECT_STREQ(L"Document", doc.GetElementRoot()->GetElementName()) << c.name;
  }
}

TEST(XmlDocument, WriteFailureIsReportedNotThrown) {
  TempDir dir;
  std::wstring path = dir.file(L"fail.xml");
  CXmlDocument doc;
  ASSERT_EQ(1, doc.SetXmlString(L"<a><b/></a>"));
  tessel_test::ScopedFaults faults;
  for (DocFormatEnum f : {DocFormatXml, DocFormatXmlUtf8, DocFormatXmd}) {
    // Arms a write fault for this save only; ClearFaults runs right after, before the error text
    // is checked.
    platform::SetFault(platform::kFaultWrite, 1, true);
    EXPECT_EQ(0, doc.SaveFile(path.c_str(), f));
    platform::ClearFaults();
    // XMD saves report the failing stream call by name, while the text formats give their fixed
    // write-failure text.
    if (f == DocFormatXmd)
      EXPECT_EQ(0u, std::wstring(doc.GetLastError()).find(L"CFileDataWriteStream::FlushStream"));
    else
      EXPECT_STREQ(L"文件写入失败", doc.GetLastError());
  }
  // A failing stream: "内存写入失败".
  struct FailingStream : CMemoryDataWriteStream {
    // Every write is refused, so the memory save fails with its own message rather than the file
    // one.
    int Write(const void*, unsigned long) override { return 0; }
  } failing;
  EXPECT_EQ(0, doc.SaveStream(&failing, DocFormatXmlUtf8));
  EXPECT_STREQ(L"内存写入失败", doc.GetLastError());
}

TEST(XmlDocument, AnsiCodePage936FixtureLoadsTheSameTree) {
  tessel_test::ScopedAnsiCodePage codePage(936);
  std::wstring path = tessel_test::DataDir() + L"access/xml/gbk_ansi.xml";
  CXmlDocument doc;
  // The fixture has a GBK declaration and CJK names, values and text; under 936 the DocFormatXml
  // load reads them through the ANSI code page.
  ASSERT_EQ(1, doc.LoadFile(path.c_str(), DocFormatXml)) << doc.GetLastError();
  CXmlElement* decl = doc.GetElementRoot();
  EXPECT_STREQ(L"GBK", decl->GetAttrValue(L"encoding", L""));
  CXmlElement* root = decl->GetChildElements()->GetAt(0);
  EXPECT_STREQ(L"\u9879\u76EE", root->GetElementName());                       // 项目
  EXPECT_STREQ(L"\u4E2D\u6587&\u5B57", root->GetAttrValue(L"\u540D\u79F0", L""));  // 名称
  EXPECT_STREQ(L"\u6587\u672C", root->GetChildElementAt(L"\u5B50\u9879")->GetElementText());
  // Saved back in the ANSI code page it is byte for byte the Windows file.
  EXPECT_EQ(tessel_test::ReadFileBytes(path), SaveBytes(doc, DocFormatXmlAnsi));

  // The same tree from an XMD file with ANSI strings.
  CXmlDocument xmd;
  std::wstring xmdPath = tessel_test::DataDir() + L"access/xml/gbk_ansi.xmd";
  ASSERT_EQ(1, xmd.LoadFile(xmdPath.c_str(), DocFormatXmdAnsi)) << xmd.GetLastError();
  CString a, b;
  root->GetXmlString(a);
  xmd.GetElementRoot()->GetXmlString(b);
  // The element under the declaration and the XMD root must give the same text.
  EXPECT_EQ(a, b);
}

TEST(XmlElement, NameLookupFoldsAsciiOnly) {
  CXmlDocument doc;
  ASSERT_EQ(1, doc.SetXmlString(L"<r><item k='1' Name='n'/><\u00E9t/><\u00C9t/></r>"));
  CXmlElement* r = doc.GetElementRoot();
  // ASCII letters match in either case, but é and É are different names, so each lookup finds only
  // its own element.
  EXPECT_EQ(r->GetChildElements()->GetAt(0), r->GetChildElementAt(L"ITEM"));
  EXPECT_EQ(r->GetChildElements()->GetAt(1), r->GetChildElementAt(L"\u00E9T"));
  EXPECT_EQ(r->GetChildElements()->GetAt(2), r->GetChildElementAt(L"\u00C9t"));
  EXPECT_EQ(nullptr, r->GetChildElementAt(L"ITEMS"));
  CXmlElement* item = r->GetChildElementAt(L"item");
  int index = -1;
  // On success index is the attribute's position; the match is on the whole name, so "nam" is not
  // found.
  EXPECT_EQ(1, item->FindAttribute(L"NAME", index));
  EXPECT_EQ(1, index);
  EXPECT_EQ(0, item->FindAttribute(L"nam", index));
  EXPECT_STREQ(L"dflt", item->GetAttrValue(L"none", L"dflt"));
  // create appends at the end.
  CXmlElement* made = r->GetChildElementAt(L"New", 1);
  EXPECT_EQ(4, r->GetChildElementCount());
  EXPECT_EQ(made, r->GetChildElements()->GetAt(3));
  EXPECT_EQ(node_element, made->GetType());
  EXPECT_EQ(r, made->GetParent());
  // GetAttributeAt with 1 creates a missing attribute with an empty value, making three.
  CXmlAttribute* at = item->GetAttributeAt(L"fresh", 1);
  EXPECT_STREQ(L"", at->GetStrValue());
  EXPECT_EQ(3, item->GetAttributeCount());
}

TEST(XmlElement, AttributesSetAddAndNumbers) {
  CXmlDocument doc;
  CXmlElement* e = doc.GetElementRoot();
  e->SetAttrValue(L"a", L"1");
  // SetAttrValue replaces an existing attribute found without regard to ASCII case, keeping the
  // count at 1.
  e->SetAttrValue(L"A", L"2");
  EXPECT_EQ(1, e->GetAttributeCount());
  EXPECT_STREQ(L"2", e->GetAttrValue(L"a"));
  // AddAttrValue appends even when the name is already present, and lookup still returns the first
  // match.
  e->AddAttrValue(L"a", L"3");
  EXPECT_EQ(2, e->GetAttributeCount());
  EXPECT_STREQ(L"2", e->GetAttrValue(L"a"));

  CXmlAttribute* x = e->GetAttributeAt(L"x", 1);
  struct Num {
    const wchar_t* text;
    int i;
    double d;
  };
  // Numbers parse after leading spaces and stop at the first character that does not fit: "
  // -7.5e1x" gives -7 as an integer and -75 as a double. Text with no number gives 0, and
  // 99999999999 clamps to 2147483647 in both integer getters.
  const Num nums[] = {{L"42", 42, 42.0},        {L"  -7.5e1x", -7, -75.0}, {L"abc", 0, 0.0},
                      {L"+3.25", 3, 3.25},      {L"", 0, 0.0},            {L"99999999999", 2147483647, 99999999999.0}};
  for (const Num& n : nums) {
    x->SetAttrValue(n.text);
    EXPECT_EQ(n.i, x->GetIntValue()) << n.text;
    EXPECT_EQ(n.i, x->GetLngValue()) << n.text;
    EXPECT_DOUBLE_EQ(n.d, x->GetDblValue()) << n.text;
  }
  x->SetAttrValue(-12);
  EXPECT_STREQ(L"-12", x->GetStrValue());
  x->SetAttrValue(123456L);
  EXPECT_STREQ(L"123456", x->GetStrValue());
  x->SetAttrValue(2.5);
  // Doubles are written with six decimals.
  EXPECT_STREQ(L"2.500000", x->GetStrValue());
  // reset clears the name as well as the value.
  x->reset();
  EXPECT_STREQ(L"", x->GetAttrName());
}

TEST(XmlElement, ElementBasics) {
  CXmlDocument doc;
  CXmlElement* e = doc.GetElementRoot();
  e->SetElementText(L"long text here");
  e->SetElementText(L"");
  EXPECT_STREQ(L"", e->GetElementText());
  e->SetElementText(L"short");
  // A pointer into the element's own text is accepted; the result is the old text without its
  // first character.
  e->SetElementText(e->GetElementText() + 1);  // overlapping text
  EXPECT_STREQ(L"hort", e->GetElementText());
  // Marking a declaration renames the element to "xml", and unmarking keeps that name.
  e->SetIsDeclaration(1);
  EXPECT_EQ(node_declaration, e->GetType());
  EXPECT_STREQ(L"xml", e->GetElementName());
  e->SetIsDeclaration(0);
  EXPECT_EQ(node_element, e->GetType());
  EXPECT_STREQ(L"xml", e->GetElementName());
  // With 0 the getters create no empty container and return null.
  EXPECT_EQ(nullptr, e->GetChildElements(0));
  EXPECT_EQ(nullptr, e->GetAttributes(0));
  EXPECT_EQ(0, e->GetChildElementCount());
  EXPECT_EQ(doc.GetDocumentElement()->GetAllocator(), e->GetAllocator());

  // Without a store an element cannot hold text: refused, not a crash.
  CXmlElement lone(nullptr);
  EXPECT_THROW(lone.SetElementName(L"x"), CAtlException);
  // A child container can still be made without a store, but its attribute has no store either, so
  // setting a value throws.
  EXPECT_EQ(node_element, lone.GetChildElements(1)->Add()->GetType());
  EXPECT_THROW(lone.GetAttributes(1)->Add()->SetAttrValue(L"v"), CAtlException);

  QuoteElement q(nullptr, node_element, e->GetAllocator());
  // AddDoubleQuot wraps its input in quotes and treats null as empty. DelDoubleQuot strips one
  // pair of outer quotes and turns each <QUOT> into a quote; it leaves a single quote mark alone
  // and turns null into empty.
  EXPECT_EQ(L"\"a\"", q.AddDoubleQuot(L"a"));
  EXPECT_EQ(L"\"\"", q.AddDoubleQuot(nullptr));
  EXPECT_EQ(L"a\"b\"", q.DelDoubleQuot(L"\"a<QUOT>b<QUOT>\""));
  EXPECT_EQ(L"\"", q.DelDoubleQuot(L"\""));
  EXPECT_EQ(L"", q.DelDoubleQuot(L"\"\""));
  EXPECT_EQ(L"", q.DelDoubleQuot(nullptr));
}

TEST(XmlElement, ContainersCheckIndexes) {
  CXmlDocument doc;
  CXmlElements* kids = doc.GetElementRoot()->GetChildElements(1);
  CXmlElement* a = kids->Add();
  // InsertAt(0) puts b before a; both get the root as parent and share its allocator.
  CXmlElement* b = kids->InsertAt(0);
  EXPECT_EQ(b, kids->GetAt(0));
  EXPECT_EQ(a, kids->GetAt(1));
  EXPECT_EQ(node_element, b->GetType());
  EXPECT_EQ(doc.GetElementRoot(), b->GetParent());
  EXPECT_EQ(doc.GetElementRoot()->GetAllocator(), b->GetAllocator());
  // Indexes below 0 or at or past the count throw CAtlException carrying kE_INVALIDARG on reads,
  // and RemoveAt throws for the same indexes.
  for (int bad : {-1, 2, 100}) {
    try {
      kids->GetAt(bad);
      FAIL() << bad;
    } catch (CAtlException& e) {
      EXPECT_EQ(kE_INVALIDARG, static_cast<HRESULT>(e));
    }
    EXPECT_THROW(kids->RemoveAt(bad), CAtlException);
  }
  // Inserting at 3 with two items throws, and removing index 0 moves a to the front.
  EXPECT_THROW(kids->InsertAt(3), CAtlException);
  kids->RemoveAt(0);
  EXPECT_EQ(a, kids->GetAt(0));
  kids->RemoveAll();
  EXPECT_EQ(0, kids->GetCount());
  CXmlAttributes* attrs = doc.GetElementRoot()->GetAttributes(1);
  attrs->Add()->SetAttrName(L"n");
  // An attribute's owner is the element whose container made it.
  EXPECT_EQ(doc.GetElementRoot(), attrs->GetAt(0)->GetOwner());
  EXPECT_THROW(attrs->GetAt(1), CAtlException);
}

TEST(XmlElement, ContainersGrowAndShrinkInAndOutOfAStore) {
  CXmlDocument doc;
  CXmlElement loose(nullptr);  // no store: arrays from the heap
  // The same steps run once for an element in the document's store and once for a storeless
  // element whose arrays come from the heap.
  for (CXmlElement* owner : {doc.GetElementRoot(), &loose}) {
    CXmlElements* kids = owner->GetChildElements(1);
    std::vector<CXmlElement*> expect;
    // Past the size of arrays kept in store pages, inserting at both ends.
    for (int i = 0; i < 1500; ++i) {
      // Odd steps append and even steps insert at the front, and the vector mirrors each step, so
      // the 1500 items are in a known order.
      CXmlElement* e = (i % 2) ? kids->Add() : kids->InsertAt(0);
      expect.insert((i % 2) ? expect.end() : expect.begin(), e);
      e->GetAttributes(1)->Add();
    }
    for (int i = 0; i < 700; ++i) {
      // Each removal shifts the later items down, so the vector repeats the same erase to stay
      // aligned with the container.
      kids->RemoveAt(i);
      expect.erase(expect.begin() + i);
    }
    ASSERT_EQ(static_cast<int>(expect.size()), kids->GetCount());
    for (size_t i = 0; i < expect.size(); ++i) ASSERT_EQ(expect[i], kids->GetAt(static_cast<int>(i)));
    // Reserving more room must keep the items in place.
    kids->Reserve(5000);
    EXPECT_EQ(expect.back(), kids->GetAt(kids->GetCount() - 1));
  }
  // reset on the storeless element drops its children.
  loose.reset();
  EXPECT_EQ(0, loose.GetChildElementCount());
}

TEST(XmlElement, CopyFromCopiesTheSubtreeIntoItsOwnStore) {
  CXmlDocument src;
  ASSERT_EQ(1, src.SetXmlString(L"<r a='1' b='2'>t<c x='y'><d>deep</d></c><e/></r>"));
  src.GetElementRoot()->SetIsAddDoubleQuot(1);
  CXmlDocument dst;
  CXmlElement* target = dst.GetElementRoot();
  target->SetAttrValue(L"old", L"gone");
  // CopyFrom drops the target's old attribute and copies the whole subtree, including the quote
  // flag.
  target->CopyFrom(src.GetElementRoot());
  CString expected, got;
  src.GetElementRoot()->GetXmlString(expected);
  src.Clear();  // the copy must not point into the source's store
  target->GetXmlString(got);
  EXPECT_EQ(expected, got);
  EXPECT_EQ(1, target->GetIsAddDoubleQuot());
  // Copied children point at the target as their parent.
  EXPECT_EQ(target, target->GetChildElementAt(L"c")->GetParent());
  // Copying a descendant over its ancestor.
  target->CopyFrom(target->GetChildElementAt(L"c"));
  target->GetXmlString(got);
  EXPECT_EQ(L"<c x=\"y\">\r\n<d>deep</d>\r\n</c>\r\n", got);
  // Copying from null empties the target, name included.
  target->CopyFrom(nullptr);
  EXPECT_EQ(0, target->GetChildElementCount());
  EXPECT_STREQ(L"", target->GetElementName());
}

TEST(XmlElement, CopyFromAnAncestorCopiesItsFormerSubtree) {
  CXmlDocument doc;
  ASSERT_EQ(1, doc.SetXmlString(L"<p a='1'><c/></p>"));
  CXmlElement* p = doc.GetElementRoot();
  CXmlElement* c = p->GetChildElementAt(L"c");
  // Copying the parent over its child copies p as it was before the copy: c gets a copy of p
  // holding the original c, not an endless nesting.
  c->CopyFrom(p);
  CString got;
  p->GetXmlString(got);
  EXPECT_EQ(L"<p a=\"1\">\r\n<p a=\"1\">\r\n<c />\r\n</p>\r\n</p>\r\n", got);

  // The document node over its own root: the root now holds the whole tree.
  CXmlElement* root = doc.GetElementRoot();
  root->CopyFrom(doc.GetDocumentElement());
  EXPECT_EQ(1, doc.GetDocumentElement()->GetChildElementCount());
  ASSERT_EQ(1, root->GetChildElementCount());
  EXPECT_STREQ(L"p", root->GetChildElements()->GetAt(0)->GetElementName());
  EXPECT_EQ(root, root->GetChildElements()->GetAt(0)->GetParent());
}

TEST(XmlDocument, DeepNestingDoesNotExhaustTheStack) {
  // 200000 levels go through load, XMD save, UTF-8 save, CopyFrom and XMD reload, and each step
  // must complete at this depth.
  const int depth = 200000;
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<n>";
  for (int i = 0; i < depth; ++i) text += "</n>";
  CXmlDocument doc;
  ASSERT_EQ(1, LoadText(doc, text)) << doc.GetLastError();
  CMemoryDataWriteStream xmd;
  ASSERT_EQ(1, doc.SaveStream(&xmd, DocFormatXmd));
  doc.SetIsFormatSave(0);  // indented, the text would grow with the square of the depth
  std::string xml8 = SaveBytes(doc, DocFormatXmlUtf8);
  EXPECT_GT(xml8.size(), text.size());
  CXmlDocument copy;
  copy.GetElementRoot()->CopyFrom(doc.GetElementRoot());
  std::string bytes(xmd.GetLength(), '\0');
  xmd.CopyBuffer(&bytes[0]);
  CMemoryDataReadStream in(&bytes[0], static_cast<unsigned long>(bytes.size()));
  CXmlDocument back;
  ASSERT_EQ(1, back.LoadStream(&in, DocFormatXmd));
  int levels = 0;
  // Walks first children down from the root; the count must equal the nesting depth.
  for (CXmlElement* e = back.GetElementRoot(); e; e = e->GetChildElementCount() ? e->GetChildElements()->GetAt(0) : nullptr)
    ++levels;
  EXPECT_EQ(depth, levels);
}

TEST(XmlDocument, ClearAndReload) {
  CXmlDocument doc;
  ASSERT_EQ(1, doc.SetXmlString(L"<a><b/></a>"));
  CXmlElement* root = doc.GetElementRoot();
  EXPECT_STREQ(L"a", root->GetElementName());
  // Clear removes the loaded tree, and GetElementRoot then creates a new "Document" root.
  doc.Clear();
  EXPECT_EQ(0, doc.GetDocumentElement()->GetChildElementCount());
  EXPECT_STREQ(L"Document", doc.GetDocumentElement()->GetElementName());
  EXPECT_STREQ(L"Document", doc.GetElementRoot()->GetElementName());
  // A failed load leaves an empty document.
  ASSERT_EQ(1, doc.SetXmlString(L"<a><b/></a>"));
  // A failed parse also clears the previous tree.
  EXPECT_EQ(0, doc.SetXmlString(L"<a><b></a>"));
  EXPECT_EQ(0, doc.GetDocumentElement()->GetChildElementCount());
}
