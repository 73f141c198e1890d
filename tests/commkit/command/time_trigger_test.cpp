#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "tessel/tessel.h"

namespace triggertest {

using tessel::commkit::CTimeTrigger;
using tessel::commkit::ITimeListenner;
using tessel::commkit::NextTimerDueMs;
using tessel::commkit::PumpMessages;

class Counter : public ITimeListenner {
 public:
  void OnTimer() override {
    ++ticks;
    thread = std::this_thread::get_id();
    if (throws) throw std::runtime_error("listener");
  }
  int ticks = 0;
  bool throws = false;
  std::thread::id thread;
};

// Serves the message loop until the listener has ticked `n` times (bounded,
// so a trigger that never ticks fails instead of hanging).
bool PumpUntil(const Counter& c, int n) {
  for (int i = 0; i < 3000 && c.ticks < n; ++i) PumpMessages(10);
  return c.ticks >= n;
}

TEST(TimeTrigger, TicksOnTheStartingThreadThroughItsMessageLoop) {
  Counter once, twice;
  CTimeTrigger trigger(5);
  EXPECT_TRUE(trigger.IsStop());
  trigger.AddTimeListenner(&twice);
  trigger.AddTimeListenner(&twice);  // registered once
  trigger.AddTimeListenner(&once);
  trigger.Start();
  EXPECT_FALSE(trigger.IsStop());
  ASSERT_TRUE(PumpUntil(once, 3));
  EXPECT_EQ(once.ticks, twice.ticks);
  EXPECT_EQ(std::this_thread::get_id(), once.thread);

  trigger.RemoveTimeListenner(&twice);
  int before = twice.ticks;
  ASSERT_TRUE(PumpUntil(once, once.ticks + 2));
  EXPECT_EQ(before, twice.ticks);

  trigger.Stop();
  EXPECT_TRUE(trigger.IsStop());
  int stopped = once.ticks;
  PumpMessages(60);
  EXPECT_EQ(stopped, once.ticks);
}

TEST(TimeTrigger, SetTimeElapseSilencesARunningTriggerUntilStart) {
  Counter c;
  CTimeTrigger trigger;
  trigger.AddTimeListenner(&c);
  trigger.Start();
  ASSERT_TRUE(PumpUntil(c, 1));
  trigger.SetTimeElapse(5);
  EXPECT_FALSE(trigger.IsStop());
  EXPECT_EQ(5, trigger.GetTimeElapse());
  int silent = c.ticks;
  PumpMessages(60);
  EXPECT_EQ(silent, c.ticks);
  trigger.Start();
  ASSERT_TRUE(PumpUntil(c, silent + 2));
}

TEST(TimeTrigger, CopyHasNoTimerAndAThrowingListenerSilencesNoOther) {
  Counter c, thrower;
  thrower.throws = true;
  CTimeTrigger trigger(5);
  trigger.AddTimeListenner(&thrower);
  trigger.AddTimeListenner(&c);
  trigger.Start();
  {
    CTimeTrigger copy(trigger);
    EXPECT_FALSE(copy.IsStop());
    CTimeTrigger assigned;
    assigned = trigger;
  }  // destroying the copies leaves the original's timer alone
  ASSERT_TRUE(PumpUntil(thrower, 2));
  // The throwing listener comes first; the next one still ticks.
  EXPECT_EQ(thrower.ticks, c.ticks);
}

TEST(TimeTrigger, NextDueTimeForHostLoops) {
  EXPECT_EQ(0xFFFFFFFFul, NextTimerDueMs());  // no timer on this thread
  Counter c;
  CTimeTrigger trigger(200);
  trigger.AddTimeListenner(&c);
  trigger.Start();
  unsigned long due = NextTimerDueMs();
#if TESSEL_OS_WINDOWS
  EXPECT_EQ(0xFFFFFFFFul, due);  // the system serves the loop
#else
  EXPECT_LE(due, 200ul);
  // A timer of another thread is not this thread's to serve.
  unsigned long other = 0;
  std::thread([&] { other = NextTimerDueMs(); }).join();
  EXPECT_EQ(0xFFFFFFFFul, other);
#endif
  trigger.Stop();
  EXPECT_EQ(0xFFFFFFFFul, NextTimerDueMs());
}

}  // namespace triggertest
