// A periodic trigger on a thread timer of the calling thread: ticks arrive on
// the thread that called Start, from its message loop. On Windows that is the
// host's ordinary message loop (or PumpMessages); on POSIX, which has no
// thread message loop, the host serves the loop with PumpMessages (see
// docs/tasks.md).
#ifndef TESSEL_COMMKIT_COMMAND_TIME_TRIGGER_H
#define TESSEL_COMMKIT_COMMAND_TIME_TRIGGER_H

#include <cstdint>
#include <vector>

#include "tessel/config.h"

namespace tessel {
namespace commkit {

// The thread-timer callback: finds the trigger of the timer and ticks it.
// An exception from a listener stops at that listener (it would otherwise
// cross the system's message dispatch).
TESSEL_API void TimeHandle(void* window, unsigned int message, uintptr_t timerId, unsigned long time);

class TESSEL_API ITimeListenner {
 public:
  virtual void OnTimer() = 0;
  virtual ~ITimeListenner() {}
};

class TESSEL_API CTimeTrigger {
 public:
  CTimeTrigger();  // 1 ms
  explicit CTimeTrigger(int elapseMs);
  // A copy has the flag, the interval and the listeners but no timer: a
  // timer belongs to one trigger.
  CTimeTrigger(const CTimeTrigger& other);
  CTimeTrigger& operator=(const CTimeTrigger& other);
  virtual ~CTimeTrigger();

  // (Re)creates the timer on the calling thread.
  void Start();
  void Stop();
  bool IsStop() const { return m_bStop; }
  // Kills the timer and keeps the new interval; a running trigger stays
  // silent (its stopped flag unchanged) until Start is called again.
  void SetTimeElapse(int ms);
  int GetTimeElapse() const { return m_nElapse; }

  void AddTimeListenner(ITimeListenner* listener);     // once
  void RemoveTimeListenner(ITimeListenner* listener);  // first occurrence

 protected:
  void OnTime();
  void KillTimer();
  static CTimeTrigger* GetTimeTrigger(uintptr_t timerId);

  friend struct TimeTriggerAccess;  // TimeHandle's way in

  bool m_bStop;
  uintptr_t m_nTimerId;
  int m_nElapse;
  std::vector<ITimeListenner*> m_listeners;
};

// Serves the calling thread's message loop for up to timeoutMs milliseconds
// (0: only what is due now; 0xFFFFFFFF: without end) and returns how many
// messages were dispatched. Windows: PeekMessage/DispatchMessage. POSIX: the
// thread's timer queue, the only way its timer ticks arrive.
TESSEL_API int PumpMessages(unsigned long timeoutMs);
// Milliseconds until the calling thread's next timer is due (0 when one is
// due now), 0xFFFFFFFF when it has none; for POSIX hosts that fold the timer
// queue into their own event loop. Windows, whose loop the system serves,
// always gives 0xFFFFFFFF.
TESSEL_API unsigned long NextTimerDueMs();

}  // namespace commkit
}  // namespace tessel

#endif
