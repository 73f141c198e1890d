// The user interface on Windows.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/platform.h"
#include "platform/win32/win32_util.h"

namespace tessel {
namespace platform {

// Null when the calling thread has no active window.
void* ActiveWindow() { return ::GetActiveWindow(); }

bool MessageBoxShowsDialog() { return true; }

bool StderrIsTerminal() { return ::_isatty(::_fileno(stderr)) != 0; }

// Flushing first writes out, under text-mode newline translation, what stdout already buffered, so
// only later output goes out as raw bytes.
void SetStdoutBinary() {
  std::fflush(stdout);
  ::_setmode(::_fileno(stdout), _O_BINARY);
}

// flags go to MessageBoxW unchanged as MB_ values, and its result, the pressed button's ID or 0 on
// failure, is returned unchanged.
int MessageBox(void* parent, const std::wstring& text, const std::wstring& caption, uint32_t flags) {
  return ::MessageBoxW(static_cast<HWND>(parent), text.c_str(), caption.c_str(), flags);
}

void DebugTrace(const std::wstring& text) { ::OutputDebugStringW(text.c_str()); }

}  // namespace platform
}  // namespace tessel
