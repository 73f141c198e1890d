// Thread timers on POSIX: a timer queue per thread, served by PumpMessages on
// that thread, as Windows serves WM_TIMER from the thread's message loop.
#include "platform/timer.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace tessel {
namespace platform {

namespace {

typedef std::chrono::steady_clock Clock;

struct Timer {
  std::thread::id owner;
  uint32_t elapseMs;
  Clock::time_point due;
  TimerCallback callback;
};

struct Timers {
  std::mutex mutex;
  std::condition_variable changed;  // a timer was killed: pumping threads look again
  std::map<uintptr_t, Timer> timers;
  uintptr_t nextId = 1;
};

// Never destroyed: timers may be killed from destructors that run late.
Timers& State() {
  static Timers* state = new Timers;
  return *state;
}

// A thread's timers end with the thread, as on Windows.
struct ThreadTimersCleanup {
  ~ThreadTimersCleanup() {
    Timers& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::thread::id self = std::this_thread::get_id();
    for (auto it = s.timers.begin(); it != s.timers.end();) {
      if (it->second.owner == self)
        it = s.timers.erase(it);
      else
        ++it;
    }
  }
};

// The calling thread's timer due first; null when it has none. Lock held.
std::map<uintptr_t, Timer>::iterator Earliest(Timers& s) {
  const std::thread::id self = std::this_thread::get_id();
  auto best = s.timers.end();
  for (auto it = s.timers.begin(); it != s.timers.end(); ++it) {
    if (it->second.owner != self) continue;
    if (best == s.timers.end() || it->second.due < best->second.due) best = it;
  }
  return best;
}

}  // namespace

uintptr_t SetThreadTimer(uint32_t elapseMs, TimerCallback callback) {
  if (!callback) return 0;
  thread_local ThreadTimersCleanup cleanup;
  (void)cleanup;
  if (elapseMs == 0) elapseMs = 1;
  if (elapseMs > 0x7FFFFFFFu) elapseMs = 0x7FFFFFFFu;
  Timers& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  uintptr_t id = s.nextId++;
  if (s.nextId == 0) s.nextId = 1;
  Timer t;
  t.owner = std::this_thread::get_id();
  t.elapseMs = elapseMs;
  t.due = Clock::now() + std::chrono::milliseconds(elapseMs);
  t.callback = callback;
  s.timers[id] = t;
  return id;
}

bool KillThreadTimer(uintptr_t timerId) {
  Timers& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.timers.erase(timerId) == 0) return false;
  s.changed.notify_all();
  return true;
}

int PumpMessages(uint32_t timeoutMs) {
  Timers& s = State();
  const Clock::time_point start = Clock::now();
  const bool forever = timeoutMs == kInfinite;
  const Clock::time_point deadline = forever ? Clock::time_point::max() : start + std::chrono::milliseconds(timeoutMs);
  int dispatched = 0;
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    auto next = Earliest(s);
    const Clock::time_point now = Clock::now();
    // Due no later than the deadline: with 0 only what was due on entry.
    const Clock::time_point limit = now < deadline ? now : deadline;
    if (next != s.timers.end() && next->second.due <= limit) {
      next->second.due = now + std::chrono::milliseconds(next->second.elapseMs);
      const uintptr_t id = next->first;
      const TimerCallback callback = next->second.callback;
      lock.unlock();
      try {
        callback(nullptr, kTimerMessage, id, static_cast<uint32_t>(TickCountMs()));
      } catch (...) {
        // As on Windows, nothing a callback throws leaves the dispatch.
      }
      ++dispatched;
      lock.lock();
      continue;
    }
    if (now >= deadline) break;
    if (next == s.timers.end()) {
      if (forever)
        s.changed.wait(lock);
      else
        s.changed.wait_until(lock, deadline);
    } else {
      const Clock::time_point wake = next->second.due < deadline ? next->second.due : deadline;
      s.changed.wait_until(lock, wake);
    }
  }
  return dispatched;
}

uint32_t NextTimerDueMs() {
  Timers& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto next = Earliest(s);
  if (next == s.timers.end()) return kInfinite;
  const Clock::time_point now = Clock::now();
  if (next->second.due <= now) return 0;
  // Rounded up: a host that sleeps this long finds the timer due.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(next->second.due - now).count();
  return ms >= static_cast<long long>(kInfinite) ? kInfinite - 1 : static_cast<uint32_t>(ms);
}

}  // namespace platform
}  // namespace tessel
