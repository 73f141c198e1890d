// Test plug-ins copied into a fresh folder and kept loaded for one test.
#ifndef TESSEL_TESTS_IOC_BEAN_FIXTURE_H
#define TESSEL_TESTS_IOC_BEAN_FIXTURE_H

#include <filesystem>
#include <string>

#include "ioc/plugin/test_bean.h"
#include "support/test_support.h"
#include "tessel/tessel.h"

namespace tessel_test {

inline std::wstring BuiltPlugin(const char* file) {
  std::filesystem::path p(std::string(TESSEL_TEST_PLUGIN_DIR) + "/" + file);
  p.make_preferred();
  return p.wstring();
}

// UTF-8 with a byte-order mark, so that both targets read it alike.
inline std::string Beans(const std::string& inner) { return "\xEF\xBB\xBF<beans>" + inner + "</beans>"; }

// A folder (below a temporary one, under `sub` when given) holding
// beanplugin and noentryplugin. The plug-in stays loaded until the end, when
// beans a test leaked on purpose are swept; factories of a test are declared
// after it, so they are gone by then.
class PluginFolder {
 public:
  explicit PluginFolder(const std::wstring& sub = L"") : m_temp(L"tessel_bean") {
    m_dir = m_temp.path() + sub;
    if (!sub.empty()) {
      std::filesystem::create_directories(std::filesystem::path(m_dir));
      m_dir += Separator();
    }
    WriteFileBytes(m_dir + PluginFile(), ReadFileBytes(BuiltPlugin(TESSEL_TEST_PLUGIN_FILE)));
    WriteFileBytes(m_dir + NoEntryFile(), ReadFileBytes(BuiltPlugin(TESSEL_TEST_NOENTRY_FILE)));
    m_stats = static_cast<ITestBean*>(m_keeper.createObjectFromDll(m_dir.c_str(), L"beanplugin.dll", L"Plain"));
  }
  ~PluginFolder() {
    delete m_stats;
    m_keeper.createObjectFromDll(m_dir.c_str(), L"beanplugin.dll", L"Sweep");
    m_keeper.FreeAllBeanDll();
  }
  PluginFolder(const PluginFolder&) = delete;
  PluginFolder& operator=(const PluginFolder&) = delete;

  static std::wstring PluginFile() { return std::filesystem::path(TESSEL_TEST_PLUGIN_FILE).wstring(); }
  static std::wstring NoEntryFile() { return std::filesystem::path(TESSEL_TEST_NOENTRY_FILE).wstring(); }

  // With separator.
  const std::wstring& dir() const { return m_dir; }
  std::wstring Write(const std::string& bytes, const std::wstring& name = L"beans.xml") const {
    WriteFileBytes(m_dir + name, bytes);
    return m_dir + name;
  }
  // Beans of this copy of the plug-in alive now (the counting bean left out).
  long Live() const { return m_stats->Live() - 1; }

 private:
  TempDir m_temp;
  std::wstring m_dir;
  tessel::ioc::CBeanCreator m_keeper;
  ITestBean* m_stats = nullptr;
};

inline ITestBean* AsTest(tessel::ioc::IBean* b) { return static_cast<ITestBean*>(b); }

// The text of the failure a call throws ("<none>" when it throws nothing).
template <class Fn>
std::wstring Failure(Fn fn) {
  try {
    fn();
  } catch (tessel::Exception& e) {
    return e.what();
  }
  return L"<none>";
}

}  // namespace tessel_test

#endif
