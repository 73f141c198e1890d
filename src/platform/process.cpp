// Process facts both sides share: the application-directory override and GUIDs.
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace tessel {
namespace platform {

namespace {
std::mutex g_appDirLock;
// Never destroyed: the log worker may still ask for it while the process exits.
std::wstring& g_appDirOverride = *new std::wstring;
}  // namespace

std::wstring ApplicationDirectory() {
  {
    std::lock_guard<std::mutex> lock(g_appDirLock);
    if (!g_appDirOverride.empty()) return g_appDirOverride;
  }
  std::wstring exe = ExecutablePath();
  size_t slash = exe.find_last_of(PathSeparator());
  return slash == std::wstring::npos ? CurrentDirectory() : exe.substr(0, slash + 1);
}

void SetApplicationDirectory(const std::wstring& dir) {
  std::wstring d = dir;
  for (wchar_t& c : d)
    if (c == L'/' || c == L'\\') c = PathSeparator();
  if (!d.empty() && d.back() != PathSeparator()) d += PathSeparator();
  std::lock_guard<std::mutex> lock(g_appDirLock);
  g_appDirOverride = d;
}

std::wstring NewGuid() {
  uint8_t b[16];
  RandomBytes(b, sizeof b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const wchar_t kHex[] = L"0123456789ABCDEF";
  std::wstring g = L"{";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) g += L'-';
    g += kHex[b[i] >> 4];
    g += kHex[b[i] & 0x0F];
  }
  return g + L"}";
}

}  // namespace platform
}  // namespace tessel
