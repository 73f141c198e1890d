// Code pages on Windows.
#include "platform/platform.h"
#include "platform/win32/win32_util.h"

#include <atomic>
#include <string>

#include "util/utf.h"

namespace tessel {
namespace platform {

namespace {
// Zero means no override, and AnsiCodePage then asks the system on each call.
std::atomic<uint32_t> g_ansiCodePage{0};
}

uint32_t AnsiCodePage() {
  uint32_t cp = g_ansiCodePage.load();
  return cp == 0 ? ::GetACP() : cp;
}

void SetAnsiCodePage(uint32_t cp) { g_ansiCodePage = cp; }

// Converts in two passes, first for the size, then for the text. An n of 0 returns empty before
// any system call, and a code page the system rejects falls back to reading the bytes as UTF-8.
std::wstring MultiByteToWide(const char* s, size_t n, uint32_t cp) {
  if (n == 0) return std::wstring();
  if (cp == kCodePageAnsi) cp = AnsiCodePage();
  if (cp == kCodePageUtf8) return utf::Utf8ToWide(s, n);
  int len = ::MultiByteToWideChar(cp, 0, s, static_cast<int>(n), nullptr, 0);
  if (len <= 0) return utf::Utf8ToWide(s, n);
  std::wstring out(static_cast<size_t>(len), L'\0');
  ::MultiByteToWideChar(cp, 0, s, static_cast<int>(n), &out[0], len);
  return out;
}

// Mirrors MultiByteToWide: a failed size query yields UTF-8 output rather than an empty string.
std::string WideToMultiByte(const wchar_t* s, size_t n, uint32_t cp) {
  if (n == 0) return std::string();
  if (cp == kCodePageAnsi) cp = AnsiCodePage();
  if (cp == kCodePageUtf8) return utf::WideToUtf8(std::wstring(s, n));
  int len = ::WideCharToMultiByte(cp, 0, s, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  if (len <= 0) return utf::WideToUtf8(std::wstring(s, n));
  std::string out(static_cast<size_t>(len), '\0');
  ::WideCharToMultiByte(cp, 0, s, static_cast<int>(n), &out[0], len, nullptr, nullptr);
  return out;
}

}  // namespace platform
}  // namespace tessel
