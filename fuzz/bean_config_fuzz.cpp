// Any bytes as a bean configuration, then every configured id asked for.
// The configuration sits in a folder holding the test plug-in, so inputs
// that name it make real beans: properties, refusals, throwing constructors
// and rounds of references. Nothing may crash, leak or hang; a singleton
// asked for twice is the same object; an id not configured gives null.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "ioc/plugin/test_bean.h"
#include "support/test_support.h"
#include "tessel/tessel.h"

using tessel::ioc::CBeanConfigItem;
using tessel::ioc::IBean;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Factory : tessel::ioc::CBeanFactory {
  tessel::ioc::CBeanConfigDocument& Config() { return m_config; }
};

// In memory where the system has such a folder: rewriting a file on a disk
// file system costs a flush on every close.
std::filesystem::path Base() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  return std::filesystem::temp_directory_path(ec);
}

struct Folder {
  std::filesystem::path dir;
  tessel::ioc::CBeanCreator keeper;  // keeps the plug-in loaded between inputs
  Folder() {
    std::error_code ec;
    dir = Base() / ("bean_config_fuzz_" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(dir, ec);
    std::filesystem::path plugin(std::string(TESSEL_BEAN_PLUGIN_PATH));
    tessel_test::WriteFileBytes((dir / plugin.filename()).wstring(), tessel_test::ReadFileBytes(plugin.wstring()));
    delete keeper.createObjectFromDll(Dir().c_str(), L"beanplugin.dll", L"Plain");
  }
  ~Folder() {
    keeper.FreeAllBeanDll();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::wstring Dir() const { return dir.wstring() + L"/"; }
};

Folder& F() {
  static Folder f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Folder& folder = F();
  const std::wstring path = folder.Dir() + L"beans.xml";
  if (!tessel_test::WriteFileBytes(path, data, size)) return 0;
  {
    Factory f;
    bool loaded = true;
    try {
      f.LoadConfig(path.c_str());
    } catch (tessel::Exception&) {
      loaded = false;
    }
    // Loading the same file again fails or succeeds alike.
    bool again = true;
    try {
      f.LoadConfig(path.c_str());
    } catch (tessel::Exception&) {
      again = false;
    }
    Check(again == loaded);
    Check(f.GetBean(L"\x1 not an id") == nullptr);
    for (int i = 0; i < f.Config().GetCount(); ++i) {
      CBeanConfigItem* item = f.Config().GetAt(i);
      for (int round = 0; round < 2; ++round) {
        try {
          IBean* b = f.GetBean(item->GetId());
          if (!item->GetSingleton()) {
            delete b;
          } else if (b) {
            Check(f.GetBean(item->GetId()) == b);
          }
        } catch (tessel::Exception&) {
        }
      }
    }
  }
  // Prototypes injected into other beans belong to no one the harness sees.
  folder.keeper.createObjectFromDll(folder.Dir().c_str(), L"beanplugin.dll", L"Sweep");
  return 0;
}
