// Time on POSIX.
#include <errno.h>
#include <time.h>

#include "platform/platform.h"

namespace tessel {
namespace platform {

LocalTime GetLocalTime() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // localtime_r takes a lock and reads the zone: once per second per thread is enough.
  thread_local time_t lastSecond = -1;
  thread_local struct tm lastTm;
  if (ts.tv_sec != lastSecond) {
    time_t t = ts.tv_sec;
    localtime_r(&t, &lastTm);
    lastSecond = ts.tv_sec;
  }
  const struct tm& tm = lastTm;
  LocalTime lt;
  lt.year = tm.tm_year + 1900;
  lt.month = tm.tm_mon + 1;
  lt.day = tm.tm_mday;
  lt.hour = tm.tm_hour;
  lt.minute = tm.tm_min;
  lt.second = tm.tm_sec;
  lt.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  lt.dayOfWeek = tm.tm_wday;
  return lt;
}

uint64_t TickCountMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

void SleepMs(uint32_t ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace platform
}  // namespace tessel
