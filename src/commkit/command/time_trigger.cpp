/*
 * Turns platform thread timers into calls to registered listeners. Start creates a timer and
 * records the trigger in a process-wide map keyed by timer id; when the timer fires, TimerThunk
 * and TimeHandle look that id up and call OnTime, which calls every listener's OnTimer. KillTimer
 * erases the map entry before killing the timer, and Stop, SetTimeElapse, assignment and the
 * destructor all use it, so an id no longer registered reaches no trigger. PumpMessages and
 * NextTimerDueMs forward to the platform's message pump and next-due query.
 */
#include "tessel/commkit/command/time_trigger.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/platform.h"
#include "platform/timer.h"

namespace tessel {
namespace commkit {

namespace {

// Timer id -> trigger, for the callback. Locked: triggers of different
// threads share it.
struct TriggerMap {
  std::mutex mutex;
  std::map<uintptr_t, CTimeTrigger*> triggers;
};

TriggerMap& Map() {
  static TriggerMap* map = new TriggerMap;  // outlives triggers destroyed late
  return *map;
}

// Adapts the platform callback's signature; the window, message and time are passed on but only
// the id is used.
void TimerThunk(void* window, uint32_t message, uintptr_t timerId, uint32_t time) {
  TimeHandle(window, message, timerId, time);
}

}  // namespace

// The default period is 1 ms; a trigger starts stopped with no timer.
CTimeTrigger::CTimeTrigger() : m_bStop(true), m_nTimerId(0), m_nElapse(1) {}

CTimeTrigger::CTimeTrigger(int elapseMs) : m_bStop(true), m_nTimerId(0), m_nElapse(elapseMs) {}

// The copy shares the listener pointers but gets no timer, since a timer id belongs to one map
// entry.
CTimeTrigger::CTimeTrigger(const CTimeTrigger& other)
    : m_bStop(other.m_bStop), m_nTimerId(0), m_nElapse(other.m_nElapse), m_listeners(other.m_listeners) {}

CTimeTrigger& CTimeTrigger::operator=(const CTimeTrigger& other) {
  if (this != &other) {
    // This trigger's own timer is dropped; the assigned trigger runs only after its own Start.
    KillTimer();
    m_bStop = other.m_bStop;
    m_nElapse = other.m_nElapse;
    m_listeners = other.m_listeners;
  }
  return *this;
}

CTimeTrigger::~CTimeTrigger() { KillTimer(); }

void CTimeTrigger::Start() {
  m_bStop = false;
  KillTimer();
  // Periods below 1 are clamped, so 0 or -5 both give a 1 ms timer.
  const uint32_t elapse = m_nElapse < 1 ? 1u : static_cast<uint32_t>(m_nElapse);
  uintptr_t id = platform::SetThreadTimer(elapse, &TimerThunk);
  // If the platform gives no timer, m_bStop is still false but no ticks arrive.
  if (id == 0) return;
  m_nTimerId = id;
  TriggerMap& map = Map();
  std::lock_guard<std::mutex> lock(map.mutex);
  map.triggers[id] = this;
}

void CTimeTrigger::Stop() {
  m_bStop = true;
  KillTimer();
}

void CTimeTrigger::KillTimer() {
  if (m_nTimerId == 0) return;
  {
    TriggerMap& map = Map();
    std::lock_guard<std::mutex> lock(map.mutex);
    map.triggers.erase(m_nTimerId);
  }
  platform::KillThreadTimer(m_nTimerId);
  m_nTimerId = 0;
}

void CTimeTrigger::SetTimeElapse(int ms) {
  // The new period takes effect at the next Start.
  KillTimer();
  m_nElapse = ms;
}

void CTimeTrigger::AddTimeListenner(ITimeListenner* listener) {
  if (!listener) return;
  // Null and duplicate listeners are ignored, so each listener is called at most once per tick.
  if (std::find(m_listeners.begin(), m_listeners.end(), listener) != m_listeners.end()) return;
  m_listeners.push_back(listener);
}

void CTimeTrigger::RemoveTimeListenner(ITimeListenner* listener) {
  auto it = std::find(m_listeners.begin(), m_listeners.end(), listener);
  if (it != m_listeners.end()) m_listeners.erase(it);
}

void CTimeTrigger::OnTime() {
  // By index: a listener may remove itself or add another while called.
  for (size_t i = 0; i < m_listeners.size(); ++i) {
    try {
      m_listeners[i]->OnTimer();
    } catch (...) {
      // One failing listener does not silence the others; a library
      // exception has already written itself to the code log.
    }
  }
}

CTimeTrigger* CTimeTrigger::GetTimeTrigger(uintptr_t timerId) {
  TriggerMap& map = Map();
  std::lock_guard<std::mutex> lock(map.mutex);
  auto it = map.triggers.find(timerId);
  // Unknown or already killed ids give null; the pointer is returned after the lock is released.
  return it == map.triggers.end() ? nullptr : it->second;
}

struct TimeTriggerAccess {
  static void Tick(uintptr_t timerId) {
    CTimeTrigger* trigger = CTimeTrigger::GetTimeTrigger(timerId);
    if (trigger) trigger->OnTime();
  }
};

void TimeHandle(void* window, unsigned int message, uintptr_t timerId, unsigned long time) {
  TimeTriggerAccess::Tick(timerId);
}

int PumpMessages(unsigned long timeoutMs) {
  // Timeouts at or above kInfinite become kInfinite; smaller values are narrowed to 32 bits.
  const uint32_t t = timeoutMs >= platform::kInfinite ? platform::kInfinite : static_cast<uint32_t>(timeoutMs);
  return platform::PumpMessages(t);
}

unsigned long NextTimerDueMs() { return platform::NextTimerDueMs(); }

}  // namespace commkit
}  // namespace tessel
