// McbXML: parser tokens and errors, implicit closing, clear sections, the
// writer's layout, search, enumeration and building.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tessel/tessel.h"

using namespace tessel::access;

namespace {

struct Tree {
  McbXMLElement* root;
  McbXMLResults r;
  explicit Tree(const wchar_t* text) { root = McbParseXML(text, &r); }
  ~Tree() { McbDeleteRoot(root); }
};

// Writes e in the given format and checks that the length reported through len matches the
// string's real length. A null result becomes the text "<null>" so comparisons fail readably. The
// result is released with std::free.
std::wstring Write(McbXMLElement* e, int format) {
  int len = -1;
  wchar_t* s = McbCreateXMLString(e, format, &len);
  std::wstring out = s ? std::wstring(s) : std::wstring(L"<null>");
  if (s) EXPECT_EQ(static_cast<int>(out.size()), len);
  std::free(s);
  return out;
}

// Returns the i-th child element, counting from 0, by calling McbEnumElements i+1 times with one
// shared cursor. The enumerator skips entries that are not elements, so attributes and text do not
// count. If there are fewer than i+1 children, the last call gives nullptr; for example, i=1
// enumerates twice and keeps the second element.
McbXMLElement* Child(McbXMLElement* e, int i) {
  int index = 0;
  McbXMLElement* c = nullptr;
  for (int k = 0; k <= i; ++k) c = McbEnumElements(e, &index);
  return c;
}

}  // namespace

TEST(McbXml, ErrorTexts) {
  const wchar_t* texts[] = {L"No error", L"No XML data", L"First token not start tag", L"Missing start tag name",
                            L"Missing end tag name", L"Unmatched quote", L"Unmatched end tag",
                            L"Unexpected token found", L"Invalid tag found", L"No elements found"};
  // Codes 0 to 9 map, in order, to the texts above; any later value, such as 10, gives "Unknown".
  for (int i = 0; i < 10; ++i) EXPECT_STREQ(texts[i], McbGetError(static_cast<McbXMLError>(i)));
  EXPECT_STREQ(L"Unknown", McbGetError(static_cast<McbXMLError>(10)));
}

TEST(McbXml, ParseErrorsWithPosition) {
  struct Case {
    const wchar_t* text;
    McbXMLError error;
    int line, column;
  };
  // Each case gives the error and the 1-based line and column the parser reports, which point just
  // past the offending text. For example, "</a>" alone is unmatched at column 5, one beyond its
  // four characters.
  const Case cases[] = {
      {L"<a b=\"x></a>", eXMLErrorNoMatchingQuote, 1, 13},
      {L"<a>\n</b>", eXMLErrorUnmatchedEndTag, 2, 5},
      {L"</a>", eXMLErrorUnmatchedEndTag, 1, 5},
      {L"<a>< ></a>", eXMLErrorMissingTagName, 1, 7},
      {L"<a>\n  </ >", eXMLErrorMissingEndTagName, 2, 7},
      {L"<a></a x>", eXMLErrorMissingEndTagName, 1, 9},
      {L"<a>\n text > </a>", eXMLErrorUnexpectedToken, 2, 8},
      {L"<a =\"1\"/>", eXMLErrorUnexpectedToken, 1, 5},
      {L"<a><![CDATA[ never closed", eXMLErrorUnmatchedEndTag, 1, 26},
  };
  for (const Case& c : cases) {
    McbXMLResults r;
    // Every failing parse returns nullptr, so nothing here needs freeing.
    EXPECT_EQ(nullptr, McbParseXML(c.text, &r)) << c.text;
    EXPECT_EQ(c.error, r.error) << c.text;
    EXPECT_EQ(c.line, r.nLine) << c.text;
    EXPECT_EQ(c.column, r.nColumn) << c.text;
  }
  // A null results pointer is accepted, and the unclosed quote still makes the parse fail.
  EXPECT_EQ(nullptr, McbParseXML(L"<a b='x>", nullptr));
}

// Empty input is not an error: it gives a root with no name and no entries, and writing that root
// gives nullptr.
TEST(McbXml, EmptyTextGivesEmptyRoot) {
  Tree t(L"");
  ASSERT_NE(nullptr, t.root);
  EXPECT_EQ(eXMLErrorNone, t.r.error);
  EXPECT_EQ(nullptr, t.root->lpszName);
  EXPECT_EQ(0, t.root->nSize);
  EXPECT_EQ(nullptr, McbCreateXMLString(t.root, 1, nullptr));
  Tree n(nullptr);
  EXPECT_NE(nullptr, n.root);
}

TEST(McbXml, AttributesAndTextDecoding) {
  // Attributes may be quoted, unquoted (y=plain) or bare (z, flag); bare ones exist with a null
  // value. All four count in nSize, because attributes are stored as entries alongside children.
  Tree t(L"<a x=\"1 &lt;2\" y=plain z flag/><b>  hello &amp; \"world\"  \n</b><c>\"quoted\"</c>");
  ASSERT_NE(nullptr, t.root);
  McbXMLElement* a = McbFindElement(t.root, L"a");
  ASSERT_NE(nullptr, a);
  EXPECT_STREQ(L"1 <2", McbFindAttribute(a, L"x")->lpszValue);
  EXPECT_STREQ(L"plain", McbFindAttribute(a, L"y")->lpszValue);
  EXPECT_EQ(nullptr, McbFindAttribute(a, L"z")->lpszValue);
  EXPECT_EQ(nullptr, McbFindAttribute(a, L"flag")->lpszValue);
  EXPECT_EQ(4, a->nSize);
  McbXMLElement* b = McbFindElement(t.root, L"b");
  ASSERT_EQ(1, b->nSize);
  ASSERT_EQ(eNodeText, b->pEntries[0].type);
  // Leading spaces kept, trailing white space removed.
  EXPECT_STREQ(L"  hello & \"world\"", b->pEntries[0].node.pText->lpszValue);
  // Quotes around the whole text are stripped, while the inner quotes in b's text stay.
  McbXMLElement* c = McbFindElement(t.root, L"c");
  EXPECT_STREQ(L"quoted", c->pEntries[0].node.pText->lpszValue);
}

TEST(McbXml, ImplicitClosingAndEndTagMatching) {
  // b is closed by the end tag of a.
  Tree t(L"<a><b><c/></a><d/>");
  ASSERT_NE(nullptr, t.root) << t.r.error;
  EXPECT_EQ(2, t.root->nSize);
  McbXMLElement* a = Child(t.root, 0);
  EXPECT_STREQ(L"a", a->lpszName);
  EXPECT_STREQ(L"b", Child(a, 0)->lpszName);
  EXPECT_STREQ(L"c", Child(Child(a, 0), 0)->lpszName);
  EXPECT_STREQ(L"d", Child(t.root, 1)->lpszName);
  // Each child records the element that contains it.
  EXPECT_EQ(a, Child(a, 0)->pParent);

  // The element's own end tag is compared exactly over its name's length;
  // enclosing elements ignore case.
  Tree u(L"<a><b></A><c/>");
  ASSERT_NE(nullptr, u.root);
  EXPECT_EQ(2, u.root->nSize);
  Tree strict(L"<a><b></B></a>");  // b does not take "B"; a does not either
  EXPECT_EQ(nullptr, strict.root);
  EXPECT_EQ(eXMLErrorUnmatchedEndTag, strict.r.error);
  // Case is also ignored here: </ITEM> closes Item and, with it, the open x.
  Tree v(L"<Item><x></ITEM><y/>");
  ASSERT_NE(nullptr, v.root);
  EXPECT_EQ(2, v.root->nSize);
  // ab accepts </abc> because only the first two characters, the length of "ab", are compared, so
  // z becomes a second top-level element.
  Tree w(L"<ab></abc><z/>");
  ASSERT_NE(nullptr, w.root);
  EXPECT_EQ(2, w.root->nSize);
}

TEST(McbXml, ClearSections) {
  // Three clear sections: CDATA, a pre block whose start matches regardless of case and is stored
  // as <PRE>, and a comment. CDATA content still has entities decoded (&amp; gives &), while the
  // PRE content keeps <b> unparsed.
  Tree t(L"<a><![CDATA[x < y &amp; z]]><pre>keep <b> here</PRE><!-- note --></a>");
  ASSERT_NE(nullptr, t.root) << t.r.error;
  McbXMLElement* a = Child(t.root, 0);
  ASSERT_EQ(3, a->nSize);
  EXPECT_EQ(eNodeClear, a->pEntries[0].type);
  EXPECT_STREQ(L"<![CDATA[", a->pEntries[0].node.pClear->lpszOpenTag);
  EXPECT_STREQ(L"x < y & z", a->pEntries[0].node.pClear->lpszValue);
  EXPECT_STREQ(L"]]>", a->pEntries[0].node.pClear->lpszCloseTag);
  EXPECT_STREQ(L"<PRE>", a->pEntries[1].node.pClear->lpszOpenTag);
  EXPECT_STREQ(L"keep <b> here", a->pEntries[1].node.pClear->lpszValue);
  EXPECT_STREQ(L" note ", a->pEntries[2].node.pClear->lpszValue);
  // Format 1 indents each entry with one tab per depth and ends lines with CRLF. Format 0 breaks
  // only after the opening tag and writes the clear sections back to back.
  EXPECT_EQ(L"<a>\r\n\t<![CDATA[x < y & z]]>\r\n\t<PRE>keep <b> here</PRE>\r\n\t<!-- note -->\r\n</a>\r\n",
            Write(t.root, 1));
  EXPECT_EQ(L"<a>\r\n<![CDATA[x < y & z]]><PRE>keep <b> here</PRE><!-- note --></a>\r\n", Write(t.root, 0));
}

TEST(McbXml, DeclarationHoldsWhatFollows) {
  Tree t(L"<?xml version=\"1.0\"?>\n<root a=\"1\"/>");
  ASSERT_NE(nullptr, t.root) << t.r.error;
  McbXMLElement* decl = Child(t.root, 0);
  EXPECT_EQ(1, decl->nIsDeclaration);
  EXPECT_STREQ(L"xml", decl->lpszName);
  EXPECT_STREQ(L"1.0", McbFindAttribute(decl, L"version")->lpszValue);
  // nSize counts the version attribute plus the root element that the declaration took in; the
  // writer then closes the declaration with </xml>.
  EXPECT_EQ(2, decl->nSize);
  EXPECT_STREQ(L"root", Child(decl, 0)->lpszName);
  EXPECT_EQ(L"<?xml version=\"1.0\"?>\r\n\t<root a=\"1\"/>\r\n</xml>\r\n", Write(t.root, 1));
}

TEST(McbXml, WriterLayout) {
  Tree t(L"<a k=\"v&quot;\" e=\"\"><b>text</b><c><d/></c>tail</a>");
  ASSERT_NE(nullptr, t.root);
  // Attribute values are written encoded (&quot;), an empty value is written as a bare name (e),
  // and text after a child stays on that child's closing line.
  EXPECT_EQ(L"<a k=\"v&quot;\" e>\r\n\t<b>text</b>\r\n\t<c>\r\n\t\t<d/>\r\n\t</c>tail</a>\r\n", Write(t.root, 1));
  EXPECT_EQ(L"<a k=\"v&quot;\" e>\r\n<b>text</b>\r\n<c>\r\n<d/>\r\n</c>tail</a>\r\n", Write(t.root, 0));
  // Counting and writing agree.
  McbXMLElement* a = Child(t.root, 0);
  // With a null buffer, McbCreateXMLStringR only counts characters. With a buffer it writes
  // exactly that many and no terminator, which is why the '#' at position n survives. The depth of
  // 2 indents the first tag by two tabs.
  int n = McbCreateXMLStringR(a, nullptr, 2);
  std::wstring buf(static_cast<size_t>(n) + 1, L'#');
  EXPECT_EQ(n, McbCreateXMLStringR(a, &buf[0], 2));
  EXPECT_EQ(L"\t\t<a", buf.substr(0, 4));
  EXPECT_EQ(L'#', buf[static_cast<size_t>(n)]);
  EXPECT_EQ(nullptr, McbCreateXMLString(nullptr, 1, nullptr));
  // What is written parses back to the same text.
  std::wstring once = Write(t.root, 1);
  Tree again(once.c_str());
  ASSERT_NE(nullptr, again.root);
  EXPECT_EQ(once, Write(again.root, 1));
}

// Trees whose written text once outgrew the counted length.
TEST(McbXml, WrittenTextFitsTheCountedLength) {
  const wchar_t* const cases[] = {
      L"<a b='x\"y<\u009b x='>\"q\"</a>\"\"",
  };
  // Each text must parse, and the writer's output from it, in either format, must parse again.
  for (const wchar_t* text : cases) {
    Tree t(text);
    ASSERT_NE(nullptr, t.root) << t.r.error;
    for (int format : {0, 1}) {
      std::wstring once = Write(t.root, format);
      Tree again(once.c_str());
      EXPECT_NE(nullptr, again.root) << once;
    }
  }
}

TEST(McbXml, SearchEnumerateAndBuild) {
  McbXMLElement* root = McbCreateRoot();
  // McbCreateElements builds any missing path segments and returns the last one. Calling it again
  // with the same path reuses the existing elements, so the same leaf comes back.
  McbXMLElement* leaf = McbCreateElements(root, L"config/section/item");
  ASSERT_NE(nullptr, leaf);
  EXPECT_EQ(leaf, McbCreateElements(root, L"config/section/item"));
  EXPECT_EQ(leaf, McbFindElement(root, L"CONFIG/Section/it"));  // prefix and case
  EXPECT_EQ(nullptr, McbFindElement(root, L"config/missing"));
  // With true, the name and value have entities decoded and outer quotes stripped, so "\"n&amp;\""
  // becomes n&. With false, the text is stored as given.
  McbAddAttribute(leaf, L"\"n&amp;\"", L"\"v\"", 1, true);
  McbAddAttribute(leaf, L"raw", L"&lt;", 1, false);
  McbAddText(leaf, L"a &lt; b", 1, true);
  McbAddCData(leaf, L"<x>", 1);
  McbXMLElement* second = McbAddElement(leaf, L"sub", 0, 0);
  EXPECT_STREQ(L"n&", McbFindAttribute(leaf, L"n")->lpszName);
  EXPECT_STREQ(L"v", McbFindAttribute(leaf, L"n")->lpszValue);
  // Attribute lookup ignores case.
  EXPECT_STREQ(L"&lt;", McbFindAttribute(leaf, L"RAW")->lpszValue);
  EXPECT_EQ(5, leaf->nSize);
  EXPECT_GE(leaf->nMax, 5);

  // Enumeration cursors index into pEntries across all node types. Attribute enumeration advances
  // one per attribute. Element enumeration passes over the four earlier entries, so index is 5
  // after it returns sub.
  int index = 0;
  EXPECT_STREQ(L"n&", McbEnumAttributes(leaf, &index)->lpszName);
  EXPECT_EQ(1, index);
  EXPECT_STREQ(L"raw", McbEnumAttributes(leaf, &index)->lpszName);
  EXPECT_EQ(nullptr, McbEnumAttributes(leaf, &index));
  index = 0;
  EXPECT_EQ(second, McbEnumElements(leaf, &index));
  EXPECT_EQ(5, index);
  EXPECT_EQ(nullptr, McbEnumElements(leaf, &index));
  index = 0;
  int types[5];
  // McbEnumNodes yields entries in the order they were added.
  for (int i = 0; i < 5; ++i) types[i] = McbEnumNodes(leaf, &index)->type;
  EXPECT_EQ(nullptr, McbEnumNodes(leaf, &index));
  const int expected[5] = {eNodeAttribute, eNodeAttribute, eNodeText, eNodeClear, eNodeElement};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(expected[i], types[i]);

  // The leaf's contents are cleared in place, but the leaf stays readable with zero size and null
  // name and entries until McbDeleteRoot frees the tree.
  McbDeleteElement(leaf);
  EXPECT_EQ(0, leaf->nSize);
  EXPECT_EQ(nullptr, leaf->lpszName);
  EXPECT_EQ(nullptr, leaf->pEntries);
  McbDeleteRoot(root);
}

TEST(McbXml, StringHelpers) {
  struct Case {
    const wchar_t* in;
    bool flag;
    const wchar_t* enc;
  };
  // Escapes <, >, & and the double quote; with true, the result is also wrapped in quotes.
  wchar_t* s = McbdupText2XmlFormat(L"a<b>&\"c", false);
  EXPECT_STREQ(L"a&lt;b&gt;&amp;&quot;c", s);
  std::free(s);
  s = McbdupText2XmlFormat(L"x", true);
  EXPECT_STREQ(L"\"x\"", s);
  std::free(s);
  // With true, the outer quotes are stripped and four entities are decoded, while &apos; is left
  // as written. With false, the quotes stay.
  s = McbdupXml2TextFormat(L"\"&lt;&gt;&amp;&quot;&apos;\"", true);
  EXPECT_STREQ(L"<>&\"&apos;", s);
  std::free(s);
  s = McbdupXml2TextFormat(L"\"kept\"", false);
  EXPECT_STREQ(L"\"kept\"", s);
  std::free(s);
  // Copies the given number of characters; 0 copies the whole string.
  s = McbStrdup(L"abcdef", 3);
  EXPECT_STREQ(L"abc", s);
  std::free(s);
  s = McbStrdup(L"abcdef", 0);
  EXPECT_STREQ(L"abcdef", s);
  std::free(s);
}

TEST(McbXml, DeepNestingParsesWritesAndFrees) {
  // Each of the 100000 unclosed <n> tags nests inside the previous one and is closed implicitly at
  // the end of input. Parsing, writing in format 0 and freeing the tree must all complete at this
  // depth.
  const int depth = 100000;
  std::wstring text;
  for (int i = 0; i < depth; ++i) text += L"<n>";
  Tree t(text.c_str());
  ASSERT_NE(nullptr, t.root);
  int len = 0;
  wchar_t* s = McbCreateXMLString(t.root, 0, &len);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(L"<n>\r\n<n>", std::wstring(s, 8));
  std::free(s);
}
