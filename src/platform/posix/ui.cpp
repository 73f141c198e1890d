// The user interface on POSIX: no desktop, so nothing here ever blocks.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "util/utf.h"

namespace tessel {
namespace platform {

void* ActiveWindow() { return nullptr; }

bool MessageBoxShowsDialog() { return false; }

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) != 0; }

void SetStdoutBinary() { std::fflush(stdout); }

int MessageBox(void*, const std::wstring& text, const std::wstring& caption, uint32_t) {
  // A desktop dialog has no place in a library off Windows: standard error.
  DebugTrace(caption + L": " + text + L"\n");
  return 1;  // IDOK
}

void DebugTrace(const std::wstring& text) {
  std::string s = utf::WideToUtf8(text);
  ssize_t rc = ::write(2, s.data(), s.size());
  (void)rc;
}

}  // namespace platform
}  // namespace tessel
