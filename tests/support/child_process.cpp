// Child processes go through the library's platform layer, so only the
// programs linked against the static twin have them.
#include "platform/platform.h"
#include "tessel/config.h"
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

bool RunTool(const std::wstring& program, const std::vector<std::wstring>& args, int* code) {
#if TESSEL_OS_WINDOWS
  // The tools the tests compare with are Linux programs.
  (void)program;
  (void)args;
  (void)code;
  return false;
#else
  // Through env, which searches PATH and gives 127 for a missing tool.
  std::vector<std::wstring> all(1, program);
  all.insert(all.end(), args.begin(), args.end());
  return tessel::platform::RunProcess(L"/usr/bin/env", all, code) && *code != 127;
#endif
}

}  // namespace tessel_test
