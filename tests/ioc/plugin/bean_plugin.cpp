// A plug-in library of test beans, registered in its own module-wide creator
// as a host's plug-in would be. Classes:
//   Plain      takes no property (the base InitProperty)
//   Holder     takes every property
//   Picky      takes only a property named "ok"
//   Slow       takes nothing; its constructor sleeps, widening races
//   Thrower    its constructor throws tessel::Exception
//   StdThrower its constructor throws std::runtime_error
// "Null" and unknown names make createBean return null; "Sweep" deletes
// every bean still alive (beans a test leaked on purpose) and returns null.
#include <chrono>
#include <cwchar>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ioc/plugin/test_bean.h"
#include "tessel/foundation/exception.h"
#include "tessel/ioc/bean_factory.h"

namespace {

using tessel::ioc::IBean;
using tessel_test::ITestBean;

struct Registry {
  std::mutex lock;
  std::map<std::wstring, long> constructed;
  std::set<ITestBean*> live;
};

Registry& Reg() {
  static Registry r;
  return r;
}

class TestBean : public ITestBean {
 public:
  explicit TestBean(const wchar_t* cls) : m_class(cls) {
    std::lock_guard<std::mutex> g(Reg().lock);
    ++Reg().constructed[m_class];
    Reg().live.insert(this);
  }
  ~TestBean() override {
    std::lock_guard<std::mutex> g(Reg().lock);
    Reg().live.erase(this);
  }
  const wchar_t* ClassName() const override { return m_class.c_str(); }
  IBean* Property(const wchar_t* name) const override {
    for (const auto& p : m_props)
      if (p.first == name) return p.second;
    return nullptr;
  }
  int PropertyCount() const override { return static_cast<int>(m_props.size()); }
  long Constructed() const override {
    std::lock_guard<std::mutex> g(Reg().lock);
    return Reg().constructed[m_class];
  }
  long Live() const override {
    std::lock_guard<std::mutex> g(Reg().lock);
    return static_cast<long>(Reg().live.size());
  }

 protected:
  std::wstring m_class;
  std::vector<std::pair<std::wstring, IBean*>> m_props;
};

template <class T>
class Bean : public TestBean {
 public:
  using TestBean::TestBean;
  IBean* MakeAnother() const override { return new T; }
};

class Plain : public Bean<Plain> {
 public:
  Plain() : Bean(L"Plain") {}
};

class Holder : public Bean<Holder> {
 public:
  Holder() : Bean(L"Holder") {}
  int InitProperty(const wchar_t* name, IBean* value) override {
    m_props.emplace_back(name, value);
    return 1;
  }
};

class Picky : public Bean<Picky> {
 public:
  Picky() : Bean(L"Picky") {}
  int InitProperty(const wchar_t* name, IBean* value) override {
    if (std::wcscmp(name, L"ok") != 0) return 0;
    m_props.emplace_back(name, value);
    return 1;
  }
};

class Slow : public Bean<Slow> {
 public:
  Slow() : Bean(L"Slow") { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }
};

class Thrower : public Bean<Thrower> {
 public:
  Thrower() : Bean(L"Thrower") { throw tessel::Exception(L"构造Thrower失败"); }
};

class StdThrower : public Bean<StdThrower> {
 public:
  StdThrower() : Bean(L"StdThrower") { throw std::runtime_error("StdThrower constructor"); }
};

template <class T>
class Creator : public tessel::ioc::IBeanCreatorBase {
 public:
  IBean* createInstance() override { return new T; }
};

tessel::ioc::CBeanCreator& ModuleCreator() {
  static tessel::ioc::CBeanCreator creator;
  static const bool registered = [] {
    creator.addFactory("Plain", new Creator<Plain>);
    creator.addFactory("Holder", new Creator<Holder>);
    creator.addFactory("Picky", new Creator<Picky>);
    creator.addFactory("Slow", new Creator<Slow>);
    creator.addFactory("Thrower", new Creator<Thrower>);
    creator.addFactory("StdThrower", new Creator<StdThrower>);
    return true;
  }();
  (void)registered;
  return creator;
}

void Sweep() {
  std::set<ITestBean*> live;
  {
    std::lock_guard<std::mutex> g(Reg().lock);
    live = Reg().live;
  }
  for (ITestBean* b : live) delete b;
}

}  // namespace

TESSEL_BEAN_ENTRY IBean* createBean(const wchar_t* className) {
  if (std::wcscmp(className, L"Sweep") == 0) {
    Sweep();
    return nullptr;
  }
  static const wchar_t* const known[] = {L"Plain", L"Holder", L"Picky", L"Slow", L"Thrower", L"StdThrower"};
  for (const wchar_t* k : known)
    if (std::wcscmp(className, k) == 0) return ModuleCreator().createObject(className);
  return nullptr;
}
