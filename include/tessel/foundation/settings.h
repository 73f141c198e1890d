// Process-wide settings of the library.
#ifndef TESSEL_FOUNDATION_SETTINGS_H
#define TESSEL_FOUNDATION_SETTINGS_H

#include <string>

#include "tessel/config.h"

namespace tessel {

// The application directory: the executable's directory unless overridden
// (tests, embedding hosts). Log files, dumps, plug-in configuration and the
// debug marker file are found under it. Returned with a trailing separator;
// an empty text clears the override.
TESSEL_API std::wstring GetApplicationDirectory();
TESSEL_API void SetApplicationDirectory(const std::wstring& dir);

// The library's own version, "major.minor.patch.tweak".
TESSEL_API const wchar_t* LibraryVersion();

}  // namespace tessel

#endif
