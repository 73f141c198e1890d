// Thread timers on Windows: SetTimer without a window. The system posts
// WM_TIMER to the thread's queue; DispatchMessage calls the trampoline.
#include "platform/platform.h"
#include "platform/win32/win32_util.h"
#include "platform/timer.h"

#include <map>
#include <mutex>

namespace tessel {
namespace platform {

namespace {

struct Timers {
  std::mutex mutex;
  std::map<UINT_PTR, TimerCallback> callbacks;
};

// Never destroyed: timers may be killed from destructors that run late.
Timers& State() {
  static Timers* state = new Timers;
  return *state;
}

VOID CALLBACK Trampoline(HWND window, UINT message, UINT_PTR id, DWORD time) {
  TimerCallback callback = nullptr;
  {
    Timers& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.callbacks.find(id);
    if (it != s.callbacks.end()) callback = it->second;
  }
  if (!callback) return;
  try {
    callback(window, message, id, time);
  } catch (...) {
    // An exception must not unwind through the system's dispatch frames.
  }
}

}  // namespace

uintptr_t SetThreadTimer(uint32_t elapseMs, TimerCallback callback) {
  if (!callback) return 0;
  if (elapseMs == 0) elapseMs = 1;
  if (elapseMs > 0x7FFFFFFFu) elapseMs = 0x7FFFFFFFu;
  Timers& s = State();
  // Held across SetTimer so the id is known before any tick can look it up.
  std::lock_guard<std::mutex> lock(s.mutex);
  UINT_PTR id = ::SetTimer(nullptr, 0, elapseMs, &Trampoline);
  if (id == 0) return 0;
  s.callbacks[id] = callback;
  return static_cast<uintptr_t>(id);
}

bool KillThreadTimer(uintptr_t timerId) {
  Timers& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.callbacks.erase(static_cast<UINT_PTR>(timerId));
  }
  return ::KillTimer(nullptr, static_cast<UINT_PTR>(timerId)) != 0;
}

int PumpMessages(uint32_t timeoutMs) {
  const DWORD start = ::GetTickCount();
  int dispatched = 0;
  for (;;) {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        // Left for the host's own loop to see.
        ::PostQuitMessage(static_cast<int>(msg.wParam));
        return dispatched;
      }
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
      ++dispatched;
    }
    DWORD wait = INFINITE;
    if (timeoutMs != kInfinite) {
      const DWORD elapsed = ::GetTickCount() - start;
      if (elapsed >= timeoutMs) break;
      wait = timeoutMs - elapsed;
    }
    ::MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
  return dispatched;
}

uint32_t NextTimerDueMs() { return kInfinite; }

}  // namespace platform
}  // namespace tessel
