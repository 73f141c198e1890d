// The tokeniser against the reference loader (pugixml and a copy of its
// nodes): the same documents are accepted, with the same trees, and the same
// malformed ones refused with the same error text, through every entry.
#include <gtest/gtest.h>

#include <string>

#include "tessel/tessel.h"
#include "xml_pugi_oracle.h"

using namespace tessel;
using tessel::access::CXmlDocument;
using xml_oracle::Difference;
using xml_oracle::Entry;

namespace {

// Each case through the ANSI and UTF-8 streams (code pages 1252, 936 and
// UTF-8) and as a wide string.
void ExpectSame(const std::string& utf8) {
  // Runs each document through the tokeniser and the pugixml-based reference via Difference, which
  // returns an empty string when both agree and a description otherwise. ExpectSame feeds the text
  // as ANSI bytes under three code pages, as UTF-8 bytes and as UTF-16LE wide data. The tests
  // cover well-formed documents, converted encodings, malformed documents with their status texts,
  // and exhaustive short and cut inputs. Tests that set the global ANSI code page with
  // SetAnsiCodePage put it back to 0 before they finish.
  for (uint32_t cp : {1252u, 936u, 65001u}) {
    SetAnsiCodePage(cp);
    EXPECT_EQ("", Difference(utf8, xml_oracle::kStreamAnsi)) << "ANSI " << cp << ": " << utf8;
  }
  // The UTF-8 and wide runs happen with the code page set back to 0.
  SetAnsiCodePage(0);
  EXPECT_EQ("", Difference(utf8, xml_oracle::kStreamUtf8)) << "UTF-8: " << utf8;
  std::string wide;
  // The wide form is the UTF-8 text converted and laid out as UTF-16LE bytes, with no byte-order
  // mark.
  std::wstring w = FromUtf8(utf8);
  AppendUtf16LE(wide, w.data(), w.size());
  EXPECT_EQ("", Difference(wide, xml_oracle::kWideString)) << "wide: " << utf8;
}

// Both parsers must accept these with the same tree. They cover declarations, a BOM, and entity
// and character references, including bad, zero and out-of-range ones. They also cover UTF-8
// names, comments, CDATA, a DOCTYPE with an internal subset, and processing instructions in and
// around the root. The rest add whitespace, line ends, content after the root and invalid UTF-8
// bytes.
const char* const kWellFormed[] = {
    "<a/>",
    "<a>x<b/>y</a>",
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root a='1' b = \"2\">\r\n<c>t</c></root>",
    "\xEF\xBB\xBF<?xml version=\"1.0\"?><r/>",
    "<r>&amp;&lt;&gt;&quot;&apos;&#65;&#x42;&#x4e2d;&#x1F600;&#128512;</r>",
    "<r a=\"&amp;x&#10;&#x9;\" b='\"' c=\"'\">&unknown; &amp &#; &#x; &#12a; &#xZ;</r>",
    "<r>a&#0;b</r>",
    "<r a=\"x&#0;y\">&#xD800;&#xDFFF;&#x110000;&#4294967361;&#99999999999;</r>",
    "<r>\xE4\xB8\xAD\xE6\x96\x87<\xE5\x90\x8D \xE5\xB1\x9E=\"\xE5\x80\xBC\"/></r>",
    "<r><!-- comment --><![CDATA[ <kept out> ]]>text<!DOCTYPE x></r><!-- after -->",
    "<!DOCTYPE r [ <!ELEMENT r ANY> <!ENTITY e \"v\"> <!-- c --> <?p x?> <![ IGNORE [ <![ x ]]> ]]> ]><r/>",
    "<r><?pi value?>after<c/><?empty?></r>",
    "<?pi top?><r/><?tail x?>",
    "<?xml version=\"1.0\"?><?pi x?><r><?xml-stylesheet href=\"a\"?></r>",
    "<?XmL version=\"1.0\"?><r/>",
    "<?xml?><r/>",
    "<?xml a=\"1\" > ?><x/></xml><r/>",
    "<?xml a=\"1\"></xml><r>x?></r>",
    "<?xml a=\"1\"><?p x?><?q?> b=\"2\"/><r/>",
    "<r>   <a>  </a>\t\n</r>",
    "<r>line1\r\nline2\rline3</r>",
    "<a><b><c><d>deep</d></c></b></a>",
    "<r><a/><a></a ><a\t/></r>",
    "<r>1</r>junk after root",
    "<r/><r2/>",
    "<_x:y-z.1 _a:b-c.2=\"v\"/>",
    "<r a=\"\" b=''/>",
    "<r>\x80\xFF\xC3 bad bytes \xE4\xB8</r>",
    "<r>x</r>\n",
};

// A refused input and the status part its error must carry. An empty status means nothing stands
// between the prefix and the position part, as for "just text".
struct Malformed {
  const char* text;
  const wchar_t* status;  // the status text the error must carry
};

// Each entry reaches one refusal path. These are a mismatched or missing end tag, a bad attribute
// or start tag, a broken comment, CDATA or DOCTYPE, and a bad processing instruction, including a
// late or repeated declaration. The rest are unrecognised markup, a missing root, and mismatches
// after multi-byte text or a BOM.
const Malformed kMalformed[] = {
    {"<a><b></a>", L"节点结束标记不匹配"},
    {"<a>\n  <b>\n</c>", L"节点结束标记不匹配"},
    {"<a>text", L"节点结束标记不匹配"},
    {"</a>xx", L"节点结束标记不匹配"},
    {"<a><b/>", L"节点结束标记不匹配"},
    {"<a a=1/>", L"无效的节点属性"},
    {"<a a/>", L"无效的节点属性"},
    {"<a a=\"1/>", L"无效的节点属性"},
    {"<a a=\"1\"b=\"2\"/>", L"无效的节点属性"},
    {"<a a='1'\n b></a>", L"无效的节点属性"},
    {"<a %/>", L"无效的起始节点"},
    {"<a/ >", L"无效的起始节点"},
    {"<a#>", L"无效的起始节点"},
    {"<a></a x>", L""},
    {"<a></a", L""},
    {"<!-x--><a/>", L"无效的注释节点"},
    {"<a><!-- never closed </a>", L"无效的注释节点"},
    {"<a><![CDATA[x</a>", L""},
    {"<a><![CDAT[x]]></a>", L""},
    {"<a><? x?></a>", L"无效的指令(PI)节点"},
    {"<a><?pi unterminated</a>", L"无效的指令(PI)节点"},
    {"<a><?pi#?></a>", L"无效的指令(PI)节点"},
    {"<a><?xml version=\"1.0\"?></a>", L"无效的指令(PI)节点"},
    {"<?xml version=\"1.0\"?><?xml version=\"1.0\"?><a/>", L"无效的指令(PI)节点"},
    {"<?pi x?><?xml version=\"1.0\"?><a/>", L"无效的指令(PI)节点"},
    {"<?xml a=\"1\"><a>x<?></a>", L"节点结束标记不匹配"},
    {"<?xml a=\"1\"><?p x?><?q?>\n<e/>", L"无效的起始节点"},
    {"<a><!DOCTYPE x></a>", L""},
    {"<!DOCTYPE x [ <!ENTITY e \"v> ]><a/>", L""},
    {"<a>< b/></a>", L"标记无法识别"},
    {"<a><!x></a>", L"标记无法识别"},
    {"<a/><", L"标记无法识别"},
    {"just text", L""},
    {"<?xml version=\"1.0\"?>", L""},
    {"<!-- only --> ", L""},
    {"<a>\xE4\xB8\xAD\xE6\x96\x87\n\xE4\xB8\xAD<b></a>", L"节点结束标记不匹配"},
    {"<a>\n\xF0\x9F\x98\x80x<b></a>", L"节点结束标记不匹配"},
    {"\xEF\xBB\xBF<a><b></a>", L"节点结束标记不匹配"},
};

}  // namespace

TEST(XmlDifferential, WellFormedDocumentsGiveTheSameTree) {
  for (const char* text : kWellFormed) ExpectSame(text);
}

// UTF-16 files (with a byte-order mark or starting "<" 00) and code page 936
// bytes reach the tokeniser converted; a malformed one is counted there too.
TEST(XmlDifferential, ConvertedEncodingsGiveTheSameResult) {
  // One well-formed text and one with a mismatch after multi-byte text. Each goes as UTF-16LE with
  // and without a leading FF FE, through both byte streams.
  for (const char* text : {"<r a=\"\xE4\xB8\xAD\">\xF0\x9F\x98\x80&#x41;</r>", "<r>\n\xE4\xB8\xAD<b></r>"}) {
    std::wstring w = FromUtf8(text);
    for (bool bom : {true, false}) {
      std::string bytes = bom ? "\xFF\xFE" : "";
      AppendUtf16LE(bytes, w.data(), w.size());
      EXPECT_EQ("", Difference(bytes, xml_oracle::kStreamAnsi)) << text;
      EXPECT_EQ("", Difference(bytes, xml_oracle::kStreamUtf8)) << text;
    }
  }
  // Under code page 936 the same two shapes are fed as raw ANSI bytes.
  SetAnsiCodePage(936);
  EXPECT_EQ("", Difference("<r a=\"\xD6\xD0\">\xCE\xC4</r>", xml_oracle::kStreamAnsi));
  EXPECT_EQ("", Difference("<r>\n\xD6\xD0\xCE\xC4<b></r>", xml_oracle::kStreamAnsi));
  SetAnsiCodePage(0);
}

TEST(XmlDifferential, MalformedDocumentsGiveTheSameError) {
  for (const Malformed& m : kMalformed) {
    ExpectSame(m.text);
    CXmlDocument doc;
    std::string bytes = m.text;
    tessel::access::CMemoryDataReadStream in(&bytes[0], static_cast<unsigned long>(bytes.size()));
    // Besides agreeing with the reference, the document's own UTF-8 load must fail. Its error must
    // begin with the fixed prefix, the case's status and the start of the position part. find
    // returning 0 means a prefix match, so line and column are not compared here.
    EXPECT_EQ(0, doc.LoadStream(&in, tessel::access::DocFormatXmlUtf8)) << m.text;
    std::wstring expected = std::wstring(L"解析失败：") + m.status + L" 位置：";
    EXPECT_EQ(0u, std::wstring(doc.GetLastError()).find(expected)) << m.text;
  }
}

// Every four-byte string of a small alphabet, and
// cuts of the documents above at every length: the edges of the end
// character, a stray zero byte and truncation.
TEST(XmlDifferential, ShortAndCutInputs) {
  // Fourteen symbols, a zero byte among them, give 14 to the fourth power, 38416, strings of four
  // characters.
  const char kAlphabet[] = {'<', '>', '/', '?', '!', '-', 'a', '=', '"', ' ', '&', ';', '\0', '['};
  const size_t n = sizeof kAlphabet;
  for (size_t k = 0; k < n * n * n * n; ++k) {
    std::string s;
    // k is written in base n, lowest digit first: for k = 15, v % 14 is 1, then 1, then 0 twice,
    // giving ">><<".
    for (size_t i = 0, v = k; i < 4; ++i, v /= n) s += kAlphabet[v % n];
    // ASSERT stops at the first disagreement instead of reporting thousands of failures.
    ASSERT_EQ("", Difference(s, xml_oracle::kStreamUtf8)) << testing::PrintToString(s);
  }
  for (const char* text : kWellFormed) {
    std::string s = text;
    // Cuts run from 4 up to one short of the full length, so every prefix and every place a zero
    // byte can go is tried.
    for (size_t cut = 4; cut < s.size(); ++cut) {
      std::string part = s.substr(0, cut);
      ASSERT_EQ("", Difference(part, xml_oracle::kStreamUtf8)) << testing::PrintToString(part);
      // The zero byte is inserted rather than substituted, so the rest of the document still
      // follows it.
      std::string zero = part + '\0' + s.substr(cut);
      ASSERT_EQ("", Difference(zero, xml_oracle::kStreamUtf8)) << testing::PrintToString(zero);
    }
  }
}
