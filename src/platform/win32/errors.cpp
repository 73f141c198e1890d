// Errors on Windows: GetLastError and its texts.
#include "platform/native.h"
#include "platform/platform.h"
#include "platform/win32/win32_util.h"

#include <string>

namespace tessel {
namespace platform {

uint32_t LastError() { return ::GetLastError(); }
void SetLastError(uint32_t code) { ::SetLastError(code); }

// FormatMessageW allocates the text, which is freed with LocalFree. A code with no system text
// becomes, for example, "error 123456". Trailing CR, LF and spaces are trimmed.
std::wstring ErrorText(uint32_t code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring s = n && buf ? std::wstring(buf, n) : L"error " + std::to_wstring(code);
  if (buf) ::LocalFree(buf);
  while (!s.empty() && (s.back() == L'\n' || s.back() == L'\r' || s.back() == L' ')) s.pop_back();
  return s;
}

// Supplies the Windows values for the shared error-code table, in the field order of
// native::ErrorCodes.
const native::ErrorCodes native::kErrorCodes = {ERROR_DISK_FULL, ERROR_SHARING_VIOLATION, ERROR_FILE_NOT_FOUND, ERROR_IO_DEVICE, ERROR_ACCESS_DENIED};

}  // namespace platform
}  // namespace tessel
