// Helpers private to the POSIX half of the platform layer.
#ifndef TESSEL_PLATFORM_POSIX_UTIL_H
#define TESSEL_PLATFORM_POSIX_UTIL_H

#include <string>

namespace tessel {
namespace platform {
namespace posix {

// Wide path to the native UTF-8 path, "\" becoming "/".
std::string ToNative(const std::wstring& path);
std::wstring FromNative(const std::string& path);

}  // namespace posix
}  // namespace platform
}  // namespace tessel

#endif
