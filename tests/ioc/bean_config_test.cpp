// Reading bean configuration files: the vocabulary, singleton values, the
// library name's case, and what stays after a failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ioc/bean_fixture.h"

using tessel::ioc::CBeanConfigDocument;
using tessel::ioc::CBeanConfigItem;
using tessel_test::Beans;
using tessel_test::Failure;

namespace {

// "dll|id|class|singleton|name=ref,name=ref" for each definition.
std::vector<std::wstring> Describe(CBeanConfigDocument& doc) {
  // Walks the definitions by index from 0 to GetCount, so the vectors compared against it also fix
  // the order in which definitions were read.
  std::vector<std::wstring> out;
  for (int i = 0; i < doc.GetCount(); ++i) {
    CBeanConfigItem* item = doc.GetAt(i);
    // The singleton flag is rendered as "1" or "0", so a definition with no properties ends in
    // "|", as in "plug.dll|a|A|1|".
    std::wstring s = std::wstring(item->GetDll()) + L"|" + item->GetId() + L"|" + item->GetClass() + L"|" +
                     (item->GetSingleton() ? L"1" : L"0") + L"|";
    // Properties are joined with "," only between entries, so two of them give "p=q,r=Id" with no
    // leading comma.
    for (size_t p = 0; p < item->GetPropertys().size(); ++p)
      s += (p ? L"," : L"") + std::wstring(item->GetPropertys()[p]->GetName()) + L"=" +
           item->GetPropertys()[p]->GetRef();
    out.push_back(s);
  }
  return out;
}

// The xml text is only the inner part, which Beans wraps in a byte-order mark and a <beans> root.
struct LoadCase {
  const char* xml;
  std::vector<std::wstring> expected;
};

TEST(BeanConfig, ReadsDefinitionsInFileOrder) {
  // The dll name is lower-cased and folders are left as written: "Plug.DLL" becomes "plug.dll",
  // and "Sub/Folder/Y.Dll" becomes "Sub/Folder/y.dll". An empty root, or a dll element with no
  // beans, gives no definitions.
  const LoadCase cases[] = {
      {"", {}},
      {"<dll file='A.dll'/>", {}},
      // Singleton: absent, empty or "true" in any case; anything else is not.
      {"<dll file='Plug.DLL'><bean id='a' class='A'/><bean id='b' class='B' singleton=''/>"
       "<bean id='c' class='C' singleton='TRUE'/><bean id='d' class='D' singleton='false'/>"
       "<bean id='e' class='E' singleton='1'/><bean id='f' class='F' singleton='yes'/></dll>",
       {L"plug.dll|a|A|1|", L"plug.dll|b|B|1|", L"plug.dll|c|C|1|", L"plug.dll|d|D|0|", L"plug.dll|e|E|0|",
        L"plug.dll|f|F|0|"}},
      // Attribute names ignore case; ids and classes keep theirs; ids that
      // differ in case are distinct; text and other attributes are ignored.
      {"<dll FILE='x.dll' other='1'>text<bean ID='Id' Class='Cls' SINGLETON='False'>"
       "<property Name='p' REF='q'/><property name='r' ref='Id'/></bean><bean id='id' class='cls'/></dll>"
       "<dll file='Sub/Folder/Y.Dll'><bean id='z' class='Z'/></dll>",
       {L"x.dll|Id|Cls|0|p=q,r=Id", L"x.dll|id|cls|1|", L"Sub/Folder/y.dll|z|Z|1|"}},
  };
  // One folder serves every case, and each case overwrites the same beans.xml.
  tessel_test::TempDir dir;
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.xml);
    tessel_test::WriteFileBytes(dir.file(L"beans.xml"), Beans(c.xml));
    // A new document per case, so no definition carries over from the case before.
    CBeanConfigDocument doc;
    doc.LoadFile(dir.file(L"beans.xml").c_str());
    EXPECT_EQ(Describe(doc), c.expected);
  }
}

// The bytes are the whole file and are not wrapped by Beans, so a case can supply another root, a
// root without the byte-order mark, or an XML declaration.
struct FailCase {
  std::string bytes;
  const wchar_t* message;
  std::vector<std::wstring> kept;  // definitions that stay after the failure
};

TEST(BeanConfig, RefusesBreachesOfTheVocabulary) {
  // Loading stops at the first breach, and earlier complete definitions stay. A bean whose
  // property is refused is not kept, as the empty ref case shows. In the duplicate case, "y" stays
  // and "w", which follows the second "x", is never read.
  const FailCase cases[] = {
      {"<Beans/>", L"根结点无效，必须是“<beans>”。", {}},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?><beans/>", L"根结点无效，必须是“<beans>”。", {}},
      {"<bean/>", L"根结点无效，必须是“<beans>”。", {}},
      {Beans("<dll file='a'><bean id='x' class='X'/></dll><Dll file='b'/>"), L"Dll无效，必须是<dll>。",
       {L"a|x|X|1|"}},
      {Beans("<dll/>"), L"<dll>结点必须存在file属性，并且不能为空。", {}},
      {Beans("<dll file=''/>"), L"<dll>结点必须存在file属性，并且不能为空。", {}},
      {Beans("<dll file='a'><beans id='x' class='X'/></dll>"), L"beans无效，必须是<bean>。", {}},
      {Beans("<dll file='a'><bean id='x'/></dll>"), L"<bean>结点必须存在id、class属性，并且不能为空。", {}},
      {Beans("<dll file='a'><bean class='X'/></dll>"), L"<bean>结点必须存在id、class属性，并且不能为空。", {}},
      {Beans("<dll file='a'><bean id='x' class='X'/><bean id='y' class='Y'><prop/></bean></dll>"),
       L"prop无效，必须是<property>。", {L"a|x|X|1|"}},
      {Beans("<dll file='a'><bean id='x' class='X'><property name='n' ref=''/></bean></dll>"),
       L"<property>结点必须存在name、ref属性，并且不能为空。", {}},
      {Beans("<dll file='a'><bean id='x' class='X'><property ref='r'/></bean></dll>"),
       L"<property>结点必须存在name、ref属性，并且不能为空。", {}},
      // The same id under another dll element; the first stays.
      {Beans("<dll file='a'><bean id='x' class='X'/></dll><dll file='b'><bean id='y' class='Y'/>"
             "<bean id='x' class='Z'/><bean id='w' class='W'/></dll>"),
       L"x已存在，一个配置文件中不允许存在相同ID的Bean。", {L"a|x|X|1|", L"b|y|Y|1|"}},
  };
  tessel_test::TempDir dir;
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.bytes);
    tessel_test::WriteFileBytes(dir.file(L"beans.xml"), c.bytes);
    CBeanConfigDocument doc;
    EXPECT_EQ(Failure([&] { doc.LoadFile(dir.file(L"beans.xml").c_str()); }), c.message);
    EXPECT_EQ(Describe(doc), c.kept);
    // Each kept definition must also be found by id, so the lookup agrees with the list.
    for (const std::wstring& k : c.kept) {
      CBeanConfigItem* found = nullptr;
      // The id is the second field: "a|x|X|1|" becomes "x|X|1|" after the first "|", and then "x".
      std::wstring id = k.substr(k.find(L'|') + 1);
      id = id.substr(0, id.find(L'|'));
      EXPECT_TRUE(doc.GetBeanConfig(id.c_str(), &found));
    }
  }
}

TEST(BeanConfig, ReportsUnreadableFilesAndBadXmlInTheirOwnWords) {
  tessel_test::TempDir dir;
  CBeanConfigDocument doc;
  // A successful load comes first, so the failures below can show that the earlier definition is
  // dropped.
  tessel_test::WriteFileBytes(dir.file(L"good.xml"), Beans("<dll file='a'><bean id='x' class='X'/></dll>"));
  doc.LoadFile(dir.file(L"good.xml").c_str());
  ASSERT_EQ(doc.GetCount(), 1);

  // A missing file: the system's text; loading always starts by emptying.
  std::wstring missing = Failure([&] { doc.LoadFile(dir.file(L"missing.xml").c_str()); });
  EXPECT_NE(missing, L"<none>");
  EXPECT_FALSE(missing.empty());
  // The count is 0 even though the file could not be opened, so emptying happens before the read.
  EXPECT_EQ(doc.GetCount(), 0);

  // The <dll> element is never closed, so the XML itself is malformed and the vocabulary checks
  // are never reached.
  tessel_test::WriteFileBytes(dir.file(L"bad.xml"), std::string("<beans><dll file='a'></beans>"));
  std::wstring bad = Failure([&] { doc.LoadFile(dir.file(L"bad.xml").c_str()); });
  EXPECT_NE(bad, L"<none>");
  EXPECT_FALSE(bad.empty());
  EXPECT_NE(bad, missing);
  // The parser's own message is reported, not the root-element message.
  EXPECT_EQ(bad.find(L"根结点无效"), std::wstring::npos);
}

TEST(BeanConfig, LooksUpIdsExactly) {
  tessel_test::TempDir dir;
  tessel_test::WriteFileBytes(dir.file(L"beans.xml"),
                              Beans("<dll file='a'><bean id='Bean' class='X'/><bean id='bean' class='Y'/></dll>"));
  CBeanConfigDocument doc;
  doc.LoadFile(dir.file(L"beans.xml").c_str());
  CBeanConfigItem* item = nullptr;
  // Ids are compared exactly, so "bean" finds the second definition (class Y) and not "Bean".
  ASSERT_TRUE(doc.GetBeanConfig(L"bean", &item));
  EXPECT_STREQ(item->GetClass(), L"Y");
  // A failed lookup leaves the out-pointer as it was, shown here after the lookups for "BEAN" and
  // "".
  CBeanConfigItem* untouched = item;
  EXPECT_FALSE(doc.GetBeanConfig(L"BEAN", &item));
  EXPECT_FALSE(doc.GetBeanConfig(L"", &item));
  EXPECT_EQ(item, untouched);
  // There are only two definitions, so index 2 is past the end and throws instead of returning
  // null.
  EXPECT_THROW(doc.GetAt(2), tessel::CAtlException);
  // RemoveAll also empties the id lookup.
  doc.RemoveAll();
  EXPECT_FALSE(doc.GetBeanConfig(L"bean", &item));

  tessel::ioc::CBeanProperty p(L"n", L"r"), q(L"a", L"b");
  // Assignment replaces q's ("a", "b") with ("n", "r"), and the copy constructor then carries
  // those values into copy.
  q = p;
  tessel::ioc::CBeanProperty copy(q);
  EXPECT_STREQ(copy.GetName(), L"n");
  EXPECT_STREQ(copy.GetRef(), L"r");
}

}  // namespace
