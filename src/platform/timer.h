// Thread timers delivered through the thread's message loop.
//
// Windows: SetTimer/KillTimer without a window; the callback runs from the
// thread's message dispatch (the host's own loop or PumpMessages).
// POSIX has no thread message loop: each thread has a timer queue that only
// PumpMessages on that thread serves. Like WM_TIMER, a late timer fires once,
// not once per missed interval.
#ifndef TESSEL_PLATFORM_TIMER_H
#define TESSEL_PLATFORM_TIMER_H

#include <cstdint>

#include "tessel/config.h"

namespace tessel {
namespace platform {

enum : uint32_t { kTimerMessage = 0x0113 };  // WM_TIMER

// TIMERPROC's arguments; the window is always null.
typedef void (*TimerCallback)(void* window, uint32_t message, uintptr_t timerId, uint32_t time);

// A timer of the calling thread firing every elapseMs (at least 1 ms; Windows
// raises it to 10 ms). Returns its id, never 0; 0 on failure.
uintptr_t SetThreadTimer(uint32_t elapseMs, TimerCallback callback);
// False when the id is not a live timer (Windows: of the calling thread).
bool KillThreadTimer(uintptr_t timerId);
// Dispatches the calling thread's messages for up to timeoutMs (0: what is
// due now; 0xFFFFFFFF: until WM_QUIT on Windows, without end on POSIX).
// Returns the number dispatched.
int PumpMessages(uint32_t timeoutMs);
// Milliseconds until the calling thread's next timer is due, 0xFFFFFFFF when
// none (always on Windows, where the system serves the loop).
uint32_t NextTimerDueMs();

}  // namespace platform
}  // namespace tessel

#endif
