// Time on Windows.
#include "platform/platform.h"
#include "platform/win32/win32_util.h"

namespace tessel {
namespace platform {

LocalTime GetLocalTime() {
  SYSTEMTIME st;
  ::GetLocalTime(&st);
  // Fields are copied in SYSTEMTIME order; wDayOfWeek counts from 0 for Sunday.
  return LocalTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds, st.wDayOfWeek};
}

// The 64-bit count does not wrap after about 49.7 days the way GetTickCount does.
uint64_t TickCountMs() { return ::GetTickCount64(); }
void SleepMs(uint32_t ms) { ::Sleep(ms); }

}  // namespace platform
}  // namespace tessel
