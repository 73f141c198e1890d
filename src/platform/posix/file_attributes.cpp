// File attributes and times on POSIX.
#include <sys/stat.h>
#include <time.h>

#include "platform/file_attributes.h"
#include "platform/posix/posix_util.h"

namespace tessel {
namespace platform {

bool SetFileHidden(const std::wstring& path, bool hidden) {
  (void)hidden;
  return PathExists(path);
}

bool IsFileHidden(const std::wstring& path) {
  (void)path;
  return false;
}

bool GetFileLocalWriteTime(const std::wstring& path, LocalTime* t) {
  struct stat st;
  // Fails on a null t or on a path that stat cannot reach. The time comes from st_mtime in whole
  // seconds.
  if (t == nullptr || ::stat(posix::ToNative(path).c_str(), &st) != 0) return false;
  struct tm tmv;
  time_t secs = st.st_mtime;
  if (localtime_r(&secs, &tmv) == nullptr) return false;
  // struct tm counts years from 1900 and months from 0, so tm_mon 0 becomes month 1. millisecond
  // stays 0 because st_mtime carries no fraction.
  t->year = tmv.tm_year + 1900;
  t->month = tmv.tm_mon + 1;
  t->day = tmv.tm_mday;
  t->hour = tmv.tm_hour;
  t->minute = tmv.tm_min;
  t->second = tmv.tm_sec;
  t->millisecond = 0;
  t->dayOfWeek = tmv.tm_wday;
  return true;
}

}  // namespace platform
}  // namespace tessel
