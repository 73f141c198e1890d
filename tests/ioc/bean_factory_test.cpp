// The bean factory over the test plug-in: singletons and prototypes,
// injection by reference, failures that leave the factory usable, the
// library cache of a creator, and the default factory.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ioc/bean_fixture.h"

using tessel::ioc::CBeanCreator;
using tessel::ioc::CBeanFactory;
using tessel::ioc::IBean;
using tessel::ioc::IBeanCreatorBase;
using tessel::ioc::IBeanFactory;
using tessel::ioc::Ioc;
using tessel_test::AsTest;
using tessel_test::Beans;
using tessel_test::Failure;
using tessel_test::PluginFolder;

namespace {

// The library name is in mixed case, which the reader lower-cases.
const char kPlugin[] = "<dll file='BeanPlugin.DLL'>";

// Config wraps the bean elements in this dll element and the <beans> root.
std::string Config(const std::string& beans) { return Beans(kPlugin + beans + "</dll>"); }

// The current directory, put back however the test ends.
class ScopedCurrentDirectory {
 public:
  // The previous directory is saved before the change. The destructor restores it even when an
  // assertion ends the test early, and copying is deleted so the restore happens only once.
  explicit ScopedCurrentDirectory(const std::wstring& dir) : m_saved(std::filesystem::current_path()) {
    std::filesystem::current_path(std::filesystem::path(dir));
  }
  ~ScopedCurrentDirectory() { std::filesystem::current_path(m_saved); }
  ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
  ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;

 private:
  std::filesystem::path m_saved;
};

// If s is shorter than prefix, compare sees a shorter piece, which is unequal, so the result is
// false.
bool StartsWith(const std::wstring& s, const std::wstring& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

TEST(BeanFactory, KeepsSingletonsAndMakesPrototypes) {
  PluginFolder plugins;
  CBeanFactory f;
  f.LoadConfig(plugins.Write(Config("<bean id='s' class='Plain'/><bean id='p' class='Plain' singleton='false'/>"))
                   .c_str());
  // An unknown id, or one that differs only in case, gives null instead of throwing.
  EXPECT_EQ(f.GetBean(L"nothing"), nullptr);
  EXPECT_EQ(f.GetBean(L"S"), nullptr);
  IBean* s = f.GetBean(L"s");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(AsTest(s)->ClassName(), L"Plain");
  EXPECT_EQ(f.GetBean(L"s"), s);
  // Prototypes are new on every call and belong to the caller, so they are held in unique_ptr. The
  // singleton s stays with the factory.
  std::unique_ptr<IBean> p1(f.GetBean(L"p")), p2(f.GetBean(L"p"));
  ASSERT_NE(p1, nullptr);
  EXPECT_NE(p1.get(), p2.get());
  EXPECT_NE(p1.get(), s);

  // Another factory has its own singletons; loading again drops them.
  CBeanFactory g;
  // This reuses the file just written. g makes its own singleton, distinct from f's.
  g.LoadConfig((plugins.dir() + L"beans.xml").c_str());
  EXPECT_NE(g.GetBean(L"s"), s);
  // Reloading f drops its singleton, so one bean fewer is alive.
  long live = plugins.Live();
  f.LoadConfig((plugins.dir() + L"beans.xml").c_str());
  EXPECT_EQ(plugins.Live(), live - 1);
  // After both factories clear their singletons, only p1 and p2 remain.
  f.ClearSingleton();
  g.ClearSingleton();
  EXPECT_EQ(plugins.Live(), 2);  // the two prototypes
}

TEST(BeanFactory, InjectsPropertiesByReference) {
  PluginFolder plugins;
  CBeanFactory f;
  // singleton='no' is neither empty nor "true", so h and p are prototypes. h refers to s and p
  // before they appear in the file, so references do not depend on the order of definitions.
  f.LoadConfig(plugins
                   .Write(Config("<bean id='h' class='Holder' singleton='no'><property name='one' ref='s'/>"
                                 "<property name='two' ref='p'/><property name='none' ref='missing'/></bean>"
                                 "<bean id='s' class='Plain'/><bean id='p' class='Holder' singleton='no'>"
                                 "<property name='inner' ref='s'/></bean>"))
                   .c_str());
  std::unique_ptr<IBean> h(f.GetBean(L"h"));
  ASSERT_NE(h, nullptr);
  IBean* s = f.GetBean(L"s");
  // The reference to 'missing' is still injected, as null, so three injections are counted.
  EXPECT_EQ(AsTest(h.get())->PropertyCount(), 3);
  EXPECT_EQ(AsTest(h.get())->Property(L"one"), s);
  EXPECT_EQ(AsTest(h.get())->Property(L"none"), nullptr);
  // The prototype p is built with its own injection, which points at the same singleton s.
  IBean* p = AsTest(h.get())->Property(L"two");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(AsTest(p)->Property(L"inner"), s);
  EXPECT_NE(f.GetBean(L"h"), nullptr);  // left to the sweep, as p is
}

TEST(BeanFactory, FailuresLeaveTheFactoryUsable) {
  PluginFolder plugins;
  CBeanFactory f;
  // 'plain' is a Plain, whose base InitProperty refuses every property. 'unknown' names the class
  // in lower case, which the plug-in does not recognise. The cycle beans a and b refer to each
  // other, self refers to itself, and user reaches the a-b cycle.
  f.LoadConfig(plugins
                   .Write(Config("<bean id='ok' class='Plain'/>"
                                 "<bean id='plain' class='Plain' singleton='0'><property name='x' ref='ok'/></bean>"
                                 "<bean id='picky' class='Picky'><property name='ok' ref='ok'/>"
                                 "<property name='bad' ref='proto'/></bean>"
                                 "<bean id='proto' class='Plain' singleton='0'/>"
                                 "<bean id='null' class='Null'/><bean id='unknown' class='plain'/>"
                                 "<bean id='throws' class='Thrower'/><bean id='stdthrows' class='StdThrower'/>"
                                 "<bean id='a' class='Holder'><property name='b' ref='b'/></bean>"
                                 "<bean id='b' class='Holder'><property name='a' ref='a'/></bean>"
                                 "<bean id='self' class='Holder' singleton='0'><property name='me' ref='self'/></bean>"
                                 "<bean id='user' class='Holder'><property name='a' ref='a'/></bean>") +
                          "")
                   .c_str());
  struct Case {
    const wchar_t* id;
    std::wstring message;
  };
  // A refused property names the class and the property. A null result names the id. A
  // tessel::Exception from a constructor keeps its own text, while a std::runtime_error is
  // reported with the id. A cycle is reported from where it closes, so "user" reports a→b→a.
  const Case cases[] = {
      {L"plain", L"Plain没有处理x属性。"},
      {L"picky", L"Picky没有处理bad属性。"},
      {L"null", L"创建“null”的Bean失败。"},
      {L"unknown", L"创建“unknown”的Bean失败。"},
      {L"throws", L"构造Thrower失败"},
      {L"stdthrows", L"创建“stdthrows”的Bean失败。"},
      {L"a", L"创建“a”的Bean失败：属性引用形成循环（a→b→a）。"},
      {L"b", L"创建“b”的Bean失败：属性引用形成循环（a→b→a）。"},
      {L"self", L"创建“self”的Bean失败：属性引用形成循环（self→self）。"},
      {L"user", L"创建“user”的Bean失败：属性引用形成循环（a→b→a）。"},
  };
  // After every failure the singleton "ok" must still be created, and the same pointer must be
  // returned again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Failure([&] { f.GetBean(c.id); }), c.message);
    IBean* ok = f.GetBean(L"ok");
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(f.GetBean(L"ok"), ok);
  }
  // Nothing of the failed attempts is left alive: the singleton "ok" only.
  EXPECT_EQ(plugins.Live(), 1);
}

TEST(BeanFactory, LoadsLibrariesByFullPathOnly) {
  // Folders keep their case; the library name is lower-cased; "/" works.
  PluginFolder plugins(L"Plug Ins/Case_Dir");
  CBeanFactory f;
  f.LoadConfig(plugins.Write(Config("<bean id='s' class='Plain'/>"), L"Beans.XML").c_str());
  EXPECT_NE(f.GetBean(L"s"), nullptr);

  // An absolute library path from a configuration elsewhere loads that path.
  tessel_test::TempDir other;
  // The path is converted to UTF-8 because the configuration is written as raw bytes.
  std::wstring absolute = plugins.dir() + L"BeanPlugin.dll";
  std::string utf8 = tessel::ToUtf8(absolute);
  // Only the first dll element names a library that exists; the other two are bare names, and
  // neither library is in this folder.
  tessel_test::WriteFileBytes(other.file(L"beans.xml"),
                              Beans("<dll file='" + utf8 + "'><bean id='s' class='Plain'/></dll>"
                                    "<dll file='beanplugin.dll'><bean id='here' class='Plain'/></dll>"
                                    "<dll file='NoEntryPlugin.dll'><bean id='noentry' class='Plain'/></dll>"));
  CBeanFactory g;
  g.LoadConfig(other.file(L"beans.xml").c_str());
  EXPECT_NE(g.GetBean(L"s"), nullptr);
  // Not found beside the configuration, and never through a search path.
  std::wstring missing = Failure([&] { g.GetBean(L"here"); });
  EXPECT_TRUE(StartsWith(missing, L"加载" + other.path())) << missing;
  EXPECT_NE(missing.find(L"错误:"), std::wstring::npos);
  // The marker is three wide characters long, so a longer message means text follows it.
  EXPECT_GT(missing.size(), missing.find(L"错误:") + 3) << "the system's text follows";

  // A library without createBean (though the library it links has one).
  tessel_test::WriteFileBytes(plugins.dir() + L"noentry.xml",
                              Beans("<dll file='NoEntryPlugin.dll'><bean id='noentry' class='Plain'/></dll>"));
  CBeanFactory h;
  h.LoadConfig((plugins.dir() + L"noentry.xml").c_str());
  std::wstring noEntry = Failure([&] { h.GetBean(L"noentry"); });
  EXPECT_TRUE(StartsWith(noEntry, L"获取createBean地址错误:")) << noEntry;
  EXPECT_GT(noEntry.size(), std::wstring(L"获取createBean地址错误:").size());
  // A failure in factory h leaves factory g's bean available.
  EXPECT_NE(g.GetBean(L"s"), nullptr);

  // A configuration named relative to the current directory keeps its folder
  // when the current directory changes later.
  CBeanFactory relative;
  {
    ScopedCurrentDirectory cd(plugins.dir());
    // A relative name taken while the current directory is the plug-in folder; the directory is
    // restored at the end of the block.
    relative.LoadConfig(L"Beans.XML");
  }
  ScopedCurrentDirectory elsewhere(other.path());
  // The library is still found after the current directory changes, so the configuration's folder
  // was fixed when it was loaded.
  EXPECT_NE(relative.GetBean(L"s"), nullptr);
}

// The creator's library cache, seen from a derived class.
class ExposedCreator : public CBeanCreator {
 public:
  using CBeanCreator::CBeanCreator;
  // A derived class is used to read the creator's cache entries directly.
  size_t Loaded() const { return m_dlls.size(); }
  const tessel::ioc::BEAN_DLL& At(size_t i) const { return m_dlls[i]; }
};

TEST(BeanCreator, LoadsALibraryOncePerFolderAndName) {
  PluginFolder plugins;
  std::wstring dir = plugins.dir();
  // On a system whose paths use no backslashes, slashed stays equal to dir.
  std::wstring slashed = dir;
  for (wchar_t& c : slashed)
    if (c == L'\\') c = L'/';
  ExposedCreator c;
  std::unique_ptr<IBean> a(c.createObjectFromDll(dir.c_str(), L"beanplugin.dll", L"Plain"));
  std::unique_ptr<IBean> b(c.createObjectFromDll(dir.c_str(), L"beanplugin.dll", L"Holder"));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Two classes taken from one folder and library name share a single cache entry.
  EXPECT_EQ(c.Loaded(), 1u);
  EXPECT_STREQ(c.At(0).szDir, dir.c_str());
  EXPECT_STREQ(c.At(0).szDll, L"beanplugin.dll");
  std::unique_ptr<IBean> d(c.createObjectFromDll(slashed.c_str(), L"beanplugin.dll", L"Plain"));
  ASSERT_NE(d, nullptr);
  // Cache entries are keyed on the folder string as given, so a differently spelled path adds a
  // second entry.
  EXPECT_EQ(c.Loaded(), dir == slashed ? 1u : 2u);
  EXPECT_STREQ(c.At(c.Loaded() - 1).szDir, slashed.c_str());
  // "Null" makes the library return null, and the creator passes that on without throwing.
  EXPECT_EQ(c.createObjectFromDll(dir.c_str(), L"beanplugin.dll", L"Null"), nullptr);
  c.FreeAllBeanDll();
  // FreeAllBeanDll empties the cache.
  EXPECT_EQ(c.Loaded(), 0u);
}

struct Local : IBean {
  explicit Local(int tag) : tag(tag) {}
  int tag;
};
template <int Tag>
struct LocalCreator : IBeanCreatorBase {
  IBean* createInstance() override { return new Local(Tag); }
};
// TagOf takes ownership, reads the tag and deletes the bean. It assumes b was made by a
// LocalCreator.
int TagOf(IBean* b) {
  std::unique_ptr<IBean> owned(b);
  return static_cast<Local*>(b)->tag;
}

TEST(BeanCreator, UsesRegisteredFactoriesBeforeTheLibrary) {
  PluginFolder plugins;
  CBeanCreator c;
  // The first registration for a name is the one used: both calls below give tag 1.
  c.addFactory("Plain", new LocalCreator<1>);
  std::unique_ptr<IBeanCreatorBase> second(new LocalCreator<2>);
  c.addFactory("Plain", second.get());  // not stored: stays ours
  EXPECT_EQ(TagOf(c.createObject(L"Plain")), 1);
  EXPECT_EQ(TagOf(c.createLocalObject(L"Plain")), 1);
  // Registered names are compared exactly, and no library is configured yet, so "plain" fails.
  EXPECT_EQ(Failure([&] { c.createObject(L"plain"); }), L"不存在名称为“plain”的类。");

  // Mode 1 with a library: registered first, then the library.
  c.setSearchConfiguration(1, plugins.dir().c_str(), L"beanplugin.dll");
  // In mode 1 the registered "Plain" still comes first, while "Holder", which is not registered,
  // comes from the library.
  EXPECT_EQ(TagOf(c.createObject(L"Plain")), 1);
  std::unique_ptr<IBean> fromDll(c.createObject(L"Holder"));
  ASSERT_NE(fromDll, nullptr);
  EXPECT_STREQ(AsTest(fromDll.get())->ClassName(), L"Holder");
  // Mode 0: the library only.
  c.setSearchConfiguration(0, plugins.dir().c_str(), L"beanplugin.dll");
  // In mode 0 the registered factory is skipped, so the bean comes from the library and reports
  // "Plain", not a Local tag.
  std::unique_ptr<IBean> plain(c.createObject(L"Plain"));
  EXPECT_STREQ(AsTest(plain.get())->ClassName(), L"Plain");
  // The library's beans are deleted before the creator frees its libraries.
  fromDll.reset();
  plain.reset();
  c.FreeAllBeanDll();

  // The library's own entry point knows only its module-wide registrations.
  EXPECT_EQ(Failure([] { createBean(L"Plain"); }), L"不存在名称为“Plain”的类。");
  IBean base;
  // The base InitProperty returns 0, which means the property was not taken; this is why "plain"
  // failed earlier.
  EXPECT_EQ(base.InitProperty(L"x", nullptr), 0);
}

TEST(Ioc, DefaultFactory) {
  PluginFolder plugins;
  // Both accessors throw until a default factory exists. A creation that fails on a missing file
  // leaves none.
  EXPECT_EQ(Failure([] { Ioc::GetDefaultFactory(); }), L"缺省Bean工厂还没有创建。");
  EXPECT_EQ(Failure([] { Ioc::GetBean(L"s"); }), L"缺省Bean工厂还没有创建。");
  EXPECT_THROW(Ioc::CreateDefaultFactory((plugins.dir() + L"missing.xml").c_str()), tessel::Exception);
  EXPECT_EQ(Failure([] { Ioc::GetDefaultFactory(); }), L"缺省Bean工厂还没有创建。");

  std::wstring first = plugins.Write(Config("<bean id='s' class='Holder'/>"));
  std::wstring second = plugins.Write(Config("<bean id='t' class='Plain'/>"), L"other.xml");
  IBeanFactory* f = Ioc::CreateDefaultFactory(first.c_str());
  ASSERT_NE(f, nullptr);
  // A second creation returns the existing factory and ignores its file, so "t" is unknown.
  EXPECT_EQ(Ioc::CreateDefaultFactory(second.c_str()), f);
  EXPECT_EQ(Ioc::GetDefaultFactory(), f);
  EXPECT_EQ(Ioc::GetBean(L"t"), nullptr);
  // CreateBeanFactory makes a separate factory, owned by the caller, from the second file.
  std::unique_ptr<IBeanFactory> own(Ioc::CreateBeanFactory(second.c_str()));
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own.get(), f);
  EXPECT_NE(own->GetBean(L"t"), nullptr);
  EXPECT_EQ(own->GetBean(L"s"), nullptr);
  // The own factory, with its singleton "t", is deleted while the plug-in folder still exists.
  own.reset();
  // The library's end deletes it; its singletons go now, before the plug-in
  // folder is removed.
  f->ClearSingleton();
}

}  // namespace
