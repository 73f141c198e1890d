// The few things the tool asks of the terminal and the C runtime that the
// library does not offer: whether standard error is a terminal, binary
// standard output, and the program's arguments as wide text. Kept in this one
// file; the library itself never does this outside its platform layer.
#include <cstdio>
#include <string>
#include <vector>

#include "tessel/config.h"
#include "tessel/foundation/text.h"
#include "tool.h"

#if TESSEL_OS_WINDOWS
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

int ToolMain(const std::vector<std::wstring>& args);

namespace tool {

bool StderrIsTerminal() {
#if TESSEL_OS_WINDOWS
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(fileno(stderr)) != 0;
#endif
}

void SetStdoutBinary() {
  std::fflush(stdout);
#if TESSEL_OS_WINDOWS
  _setmode(_fileno(stdout), _O_BINARY);
#endif
}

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
