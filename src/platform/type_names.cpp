// Readable class names from the run-time type information: the GNU toolchain
// gives mangled names, MSVC readable ones already.
#include <cstdlib>
#include <string>

#if defined(__GNUC__)
#include <cxxabi.h>
#endif

#include "platform/platform.h"

namespace tessel {
namespace platform {

std::wstring TypeDisplayName(const char* rawName) {
  if (!rawName) return std::wstring();
  std::string name(rawName);
#if defined(__GNUC__)
  int status = 0;
  char* demangled = abi::__cxa_demangle(rawName, nullptr, nullptr, &status);
  if (status == 0 && demangled) name = demangled;
  std::free(demangled);
#endif
  return MultiByteToWide(name.data(), name.size(), kCodePageUtf8);
}

}  // namespace platform
}  // namespace tessel
