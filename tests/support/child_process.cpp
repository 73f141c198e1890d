// Child processes go through the library's platform layer, so only the
// programs linked against the static twin have them.
#include "platform/platform.h"
#include "support/test_support.h"
#include "tessel/foundation/text.h"

namespace tessel_test {

std::wstring SelfPath() { return tessel::platform::ExecutablePath(); }

int RunSelf(const std::vector<std::string>& args) {
  std::vector<std::wstring> wargs;
  for (const std::string& a : args) wargs.push_back(tessel::FromUtf8(a));
  int code = -1;
  if (!tessel::platform::RunProcess(SelfPath(), wargs, &code)) return -1;
  return code;
}

}  // namespace tessel_test
