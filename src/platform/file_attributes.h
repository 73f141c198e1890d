// File attributes and times beyond platform.h: the hidden attribute of saved
// temporary files and the last-write time that zip items carry.
#ifndef TESSEL_PLATFORM_FILE_ATTRIBUTES_H
#define TESSEL_PLATFORM_FILE_ATTRIBUTES_H

#include <string>

#include "platform/platform.h"
#include "tessel/config.h"

namespace tessel {
namespace platform {

// FILE_ATTRIBUTE_HIDDEN on Windows. POSIX has no such attribute (hidden means
// a leading dot, which would change the name): there the calls only report
// whether the file exists, and IsFileHidden is always false.
bool SetFileHidden(const std::wstring& path, bool hidden);
bool IsFileHidden(const std::wstring& path);

// The file's last-write time in local time (milliseconds and day of week 0).
bool GetFileLocalWriteTime(const std::wstring& path, LocalTime* t);

}  // namespace platform
}  // namespace tessel

#endif
