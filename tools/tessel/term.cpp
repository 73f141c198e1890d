// The tool's terminal questions (answered by the library) and its entry
// point: the program's arguments as wide text on each target.
#include <cstdio>
#include <string>
#include <vector>

#include "tessel/config.h"
#include "tessel/foundation/text.h"
#include "tool.h"

int ToolMain(const std::vector<std::wstring>& args);

namespace tool {

bool StderrIsTerminal() { return tessel::StandardErrorIsTerminal(); }

void SetStdoutBinary() { tessel::SetStandardOutputBinary(); }

}  // namespace tool

#if TESSEL_OS_WINDOWS
// Built with -municode: the arguments arrive as UTF-16, whatever the code page.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::wstring> args(argv, argv + argc);
  return ToolMain(args);
}
#else
// POSIX arguments are bytes; the library names files in UTF-8.
int main(int argc, char** argv) {
  std::vector<std::wstring> args;
  for (int i = 0; i < argc; ++i) args.push_back(tessel::FromUtf8(argv[i], std::char_traits<char>::length(argv[i])));
  return ToolMain(args);
}
#endif
