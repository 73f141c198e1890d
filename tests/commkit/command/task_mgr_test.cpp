/*
 * Tests CTaskMgr through task classes that record what happened to them: Task writes into a shared
 * Board which ids ran, which final event each id got, and how many tasks were destroyed. Most
 * tests add tasks, call Startup and then StartTask to wake the worker, and wait on the Board for a
 * set number of destructions before checking the run order and events. Tasks are handed over as
 * pointers from new. The tests expect the manager to give each task exactly one final event and
 * then release it, whether the task ran, was cleared or was cancelled. Later tests cover exit-flag
 * polling, a worker that ignores that flag, and a concurrent add, clear and restart stress run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tessel/tessel.h"

namespace tasktest {

using tessel::commkit::CTaskMgr;
using tessel::commkit::IBaseTask;

// Shared record of what became of the tasks of one test.
struct Board {
  // Guards every field below and is the lock the condition variable waits with; each Task callback
  // takes it.
  std::mutex mutex;
  // Notified on each final event and each destruction, so WaitFor rechecks its predicate.
  std::condition_variable changed;
  std::vector<long> ran;  // ids in the order TaskProcess ran
  // Pairs of task id and final event; tests compare the whole list, so the order of entries
  // matters.
  std::vector<std::pair<long, IBaseTask::TEvent>> events;
  // Tests wait on this count as the sign that the manager has released its tasks.
  int destroyed = 0;

  // Waits (bounded, so a fault fails instead of hanging) until pred holds.
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    // With a predicate, wait_for returns false if pred still fails after 30 seconds, and
    // ASSERT_TRUE turns that into a failure.
    return changed.wait_for(lock, std::chrono::seconds(30), pred);
  }
  int CountEvent(IBaseTask::TEvent e) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    // Adding the bool counts one for each matching event.
    for (auto& p : events) n += p.second == e;
    return n;
  }
};

class Task : public IBaseTask {
 public:
  // A lower priority value runs first. The tests expect result 0 to end in teFailed, and 1 or 7 to
  // end in teSucceeded.
  Task(Board* b, long type, unsigned long priority = 0x10000, int result = 1) : IBaseTask(type), m_board(b),
                                                                                m_result(result) {
    SetPriority(priority);
  }
  ~Task() override {
    std::lock_guard<std::mutex> lock(m_board->mutex);
    ++m_board->destroyed;
    m_board->changed.notify_all();
  }
  int TaskProcess(CTaskMgr*) override {
    std::lock_guard<std::mutex> lock(m_board->mutex);
    // The id is recorded before any throw, so a throwing task still shows up in ran.
    m_board->ran.push_back(GetId());
    if (m_throw) throw std::runtime_error("task");
    return m_result;
  }
  void TaskNotify(CTaskMgr*, TEvent e) override {
    std::lock_guard<std::mutex> lock(m_board->mutex);
    m_board->events.push_back({GetId(), e});
    m_board->changed.notify_all();
  }
  // Set before AddTask so that TaskProcess throws after it records its run.
  bool m_throw = false;

 private:
  Board* m_board;
  int m_result;
};

// Priorities 5, 1, 5, 0 are expected to run as 0, 1, then the two 5s in the order they were added;
// ids are numbered from 1 in add order.
TEST(TaskMgr, RunsByPriorityWithStableTies) {
  Board b;
  CTaskMgr mgr;
  ASSERT_EQ(1, mgr.Startup(0));
  long id5a = mgr.AddTask(new Task(&b, 1, 5));
  long id1 = mgr.AddTask(new Task(&b, 1, 1));
  long id5b = mgr.AddTask(new Task(&b, 1, 5));
  long id0 = mgr.AddTask(new Task(&b, 1, 0));
  EXPECT_EQ((std::vector<long>{1, 2, 3, 4}), (std::vector<long>{id5a, id1, id5b, id0}));
  EXPECT_EQ(4u, mgr.GetTaskCnt());  // added, not yet woken
  ASSERT_EQ(1, mgr.StartTask());
  ASSERT_TRUE(b.WaitFor([&] { return b.destroyed == 4; }));
  EXPECT_EQ((std::vector<long>{id0, id1, id5a, id5b}), b.ran);
  EXPECT_EQ(4, b.CountEvent(IBaseTask::teSucceeded));
  EXPECT_EQ(1, mgr.IsEmpty());
  EXPECT_EQ(1, mgr.Shutdown(1000));
}

// Expects 0 from StartTask before Startup, from AddTask(nullptr), and from a second Startup.
TEST(TaskMgr, TasksWaitForStartTask) {
  Board b;
  CTaskMgr mgr;
  EXPECT_EQ(0, mgr.StartTask());  // not started
  EXPECT_EQ(0, mgr.AddTask(nullptr));
  ASSERT_EQ(1, mgr.Startup(0));
  EXPECT_EQ(0, mgr.Startup(0));
  EXPECT_EQ(1, mgr.IsStarted());
  mgr.AddTask(new Task(&b, 1));
  ASSERT_EQ(1, mgr.StartTask());
  ASSERT_TRUE(b.WaitFor([&] { return b.destroyed == 1; }));
  // Give the worker time to find the queue empty and wait again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  mgr.AddTask(new Task(&b, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // After 100 ms with no StartTask, the second task is expected to still be queued, so the worker
  // does not take new tasks until it is woken.
  EXPECT_EQ(1u, mgr.GetTaskCnt());
  mgr.StartTask();
  ASSERT_TRUE(b.WaitFor([&] { return b.destroyed == 2; }));
}

// All tasks are queued before Startup. With equal priorities they run in id order, and the test
// expects exactly one final event per task.
TEST(TaskMgr, ResultsAndThrowingTasksGiveOneFinalEvent) {
  Board b;
  CTaskMgr mgr;
  mgr.AddTask(new Task(&b, 1, 0x10000, 0));
  auto* thrower = new Task(&b, 1);
  thrower->m_throw = true;
  mgr.AddTask(thrower);
  mgr.AddTask(new Task(&b, 1, 0x10000, 7));
  ASSERT_EQ(1, mgr.Startup(0));
  mgr.StartTask();
  ASSERT_TRUE(b.WaitFor([&] { return b.destroyed == 3; }));
  std::vector<std::pair<long, IBaseTask::TEvent>> expected = {
      {1, IBaseTask::teFailed}, {2, IBaseTask::teFailed}, {3, IBaseTask::teSucceeded}};
  EXPECT_EQ(expected, b.events);
}

// ClearKindTask matches on the type passed to the IBaseTask constructor, here 7 for ids[0] and
// ids[2].
TEST(TaskMgr, ClearKindTaskCancelsOnlyThatKind) {
  Board b;
  CTaskMgr mgr;
  long ids[4];
  const long types[4] = {7, 3, 7, 5};
  for (int i = 0; i < 4; ++i) ids[i] = mgr.AddTask(new Task(&b, types[i]));
  mgr.ClearKindTask(7);
  // Cancelled here, on this thread, in queue order.
  std::vector<std::pair<long, IBaseTask::TEvent>> cancelled = {{ids[0], IBaseTask::teCancelled},
                                                               {ids[2], IBaseTask::teCancelled}};
  EXPECT_EQ(cancelled, b.events);
  EXPECT_EQ(2, b.destroyed);
  // Only the tasks of types 3 and 5 remain.
  EXPECT_EQ(2u, mgr.GetTaskCnt());
  ASSERT_EQ(1, mgr.Startup(0));
  mgr.StartTask();
  ASSERT_TRUE(b.WaitFor([&] { return b.destroyed == 4; }));
  EXPECT_EQ((std::vector<long>{ids[1], ids[3]}), b.ran);
}

TEST(TaskMgr, ShutdownCancelsQueueAndRestartsIds) {
  Board b;
  CTaskMgr mgr;
  mgr.AddTask(new Task(&b, 1));
  EXPECT_EQ(0, mgr.Shutdown(100));  // never started: the queue stays
  EXPECT_EQ(1u, mgr.GetTaskCnt());
  ASSERT_EQ(1, mgr.Startup(0));
  mgr.AddTask(new Task(&b, 1));
  // Both queued tasks are expected to be cancelled, including the one that survived the first
  // Shutdown, because no StartTask woke the worker.
  EXPECT_EQ(1, mgr.Shutdown(5000));
  EXPECT_EQ(0, mgr.IsStarted());
  EXPECT_EQ(2, b.CountEvent(IBaseTask::teCancelled));
  EXPECT_EQ(2, b.destroyed);
  EXPECT_EQ(0, mgr.Shutdown(100));
  EXPECT_EQ(1, mgr.AddTask(new Task(&b, 1)));  // ids start again
  ASSERT_EQ(1, mgr.Startup(0));
  mgr.StartTask();
  ASSERT_TRUE(b.WaitFor([&] { return b.destroyed == 3; }));
  EXPECT_EQ(1, b.CountEvent(IBaseTask::teSucceeded));
}

// Expects the destructor to cancel and release queued tasks even though Startup was never called.
TEST(TaskMgr, DestroyingANeverStartedManagerCancelsItsTasks) {
  Board b;
  {
    CTaskMgr mgr;
    mgr.AddTask(new Task(&b, 1));
    mgr.AddTask(new Task(&b, 2));
  }
  EXPECT_EQ(2, b.CountEvent(IBaseTask::teCancelled));
  EXPECT_EQ(2, b.destroyed);
}

TEST(TaskMgr, ReferenceCounts) {
  Board b;
  auto* t = new Task(&b, 1);
  // AddRef returns the new count, so a new task starts at 0.
  EXPECT_EQ(1, t->AddRef());
  EXPECT_EQ(2, t->AddRef());
  {
    CTaskMgr mgr;
    // AddTask takes a reference and ClearTaskQueue drops it, so the count returns to 2 and the
    // task lives on.
    mgr.AddTask(t);  // the queue's own reference
    mgr.ClearTaskQueue();
    EXPECT_EQ(0, b.destroyed);
  }
  // Counting down 2 to 1 to 0, the last Release deletes the task.
  EXPECT_EQ(1, t->Release());
  EXPECT_EQ(0, t->Release());
  EXPECT_EQ(1, b.destroyed);
}

// Polls the exit flag, as a long task should.
class PollingTask : public IBaseTask {
 public:
  explicit PollingTask(std::atomic<int>* seen) : IBaseTask(1), m_seen(seen) {}
  // Returns only after IsExited turns true, which the test expects to happen during Shutdown.
  int TaskProcess(CTaskMgr* mgr) override {
    while (!mgr->IsExited()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m_seen->store(1);
    return 1;
  }

 private:
  std::atomic<int>* m_seen;
};

TEST(TaskMgr, LongTaskStopsOnTheExitFlag) {
  std::atomic<int> seen{0};
  CTaskMgr mgr;
  ASSERT_EQ(1, mgr.Startup(0));
  mgr.AddTask(new PollingTask(&seen));
  mgr.StartTask();
  while (mgr.GetTaskCnt() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(1, mgr.Shutdown(0xFFFFFFFFu));
  EXPECT_EQ(1, seen.load());
  // The exit flag is expected to be cleared again once Shutdown returns.
  EXPECT_EQ(0, mgr.IsExited());
}

// Ignores the exit flag until the test lets it go.
class StubbornTask : public IBaseTask {
 public:
  StubbornTask(std::atomic<bool>* release, std::atomic<int>* started, std::atomic<int>* finals,
               std::atomic<int>* destroyed)
      : IBaseTask(1), m_release(release), m_started(started), m_finals(finals), m_destroyed(destroyed) {}
  ~StubbornTask() override { m_destroyed->fetch_add(1); }
  int TaskProcess(CTaskMgr*) override {
    m_started->store(1);
    while (!m_release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
  }
  void TaskNotify(CTaskMgr*, TEvent) override { m_finals->fetch_add(1); }

 private:
  std::atomic<bool>* m_release;
  std::atomic<int>* m_started;
  std::atomic<int>* m_finals;
  std::atomic<int>* m_destroyed;
};

TEST(TaskMgr, WorkerIgnoringTheExitFlagIsStoppedWithoutHoldingTheQueue) {
  std::atomic<bool> release{false};
  std::atomic<int> started{0}, finals{0}, destroyed{0};
  Board b;
  {
    CTaskMgr mgr;
    ASSERT_EQ(1, mgr.Startup(0));
    mgr.AddTask(new StubbornTask(&release, &started, &finals, &destroyed));
    mgr.AddTask(new Task(&b, 1));
    mgr.StartTask();
    while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Shutdown is expected to return 1 even though the worker did not stop within its timeout.
    EXPECT_EQ(1, mgr.Shutdown(50));
    EXPECT_EQ(1, b.CountEvent(IBaseTask::teCancelled));  // the queued one
    // The queue lock is free: the manager works on, and starts again.
    EXPECT_EQ(1, mgr.AddTask(new Task(&b, 1)));
    EXPECT_EQ(1u, mgr.GetTaskCnt());
    ASSERT_EQ(1, mgr.Startup(0));
    mgr.StartTask();
    ASSERT_TRUE(b.WaitFor([&] { return b.destroyed == 2; }));
    EXPECT_EQ(1, b.CountEvent(IBaseTask::teSucceeded));
  }
  release.store(true);
  // Stopped (Windows) or let go to finish on its own (POSIX): either way
  // exactly one final event and one release.
  for (int i = 0; i < 30000 && destroyed.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(1, finals.load());
  EXPECT_EQ(1, destroyed.load());
}

// Several threads add, count and clear while the worker runs the tasks.
class StressTask : public IBaseTask {
 public:
  StressTask(std::vector<std::atomic<int>>* finals, std::atomic<int>* destroyed, size_t slot, long type)
      : IBaseTask(type), m_finals(finals), m_destroyed(destroyed), m_slot(slot) {}
  ~StressTask() override { m_destroyed->fetch_add(1); }
  // The result depends on the parity of the slot, and the exit flag forces 0. The tests check only
  // that each slot gets one final event.
  int TaskProcess(CTaskMgr* mgr) override { return mgr->IsExited() ? 0 : static_cast<int>(m_slot & 1); }
  void TaskNotify(CTaskMgr*, TEvent) override { (*m_finals)[m_slot].fetch_add(1); }

 private:
  std::vector<std::atomic<int>>* m_finals;
  std::atomic<int>* m_destroyed;
  size_t m_slot;
};

TEST(TaskMgr, StressAddCountClearWhileRunning) {
  const int kThreads = 4;
  const int kPerThread = 2500;
  // One counter per task; slot t*kPerThread+i gives each of the 10000 tasks its own index.
  std::vector<std::atomic<int>> finals(kThreads * kPerThread);
  std::atomic<int> destroyed{0};
  {
    CTaskMgr mgr;
    ASSERT_EQ(1, mgr.Startup(0));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Seeded from the thread index, so each thread's sequence of choices repeats from run to
        // run.
        std::mt19937 rng(static_cast<unsigned>(t + 1));
        for (int i = 0; i < kPerThread; ++i) {
          size_t slot = static_cast<size_t>(t * kPerThread + i);
          auto* task = new StressTask(&finals, &destroyed, slot, static_cast<long>(rng() % 4));
          // Priority falls in 0 to 7 and type in 0 to 3, so ClearKindTask(rng() % 4) can hit
          // queued tasks.
          task->SetPriority(rng() % 8);
          EXPECT_NE(0, mgr.AddTask(task));
          // Out of 16 cases, one each clears a kind, clears the queue, counts, or checks
          // emptiness; the other 12 wake the worker.
          switch (rng() % 16) {
            case 0: mgr.ClearKindTask(rng() % 4); break;
            case 1: mgr.ClearTaskQueue(); break;
            case 2: (void)mgr.GetTaskCnt(); break;
            case 3: (void)mgr.IsEmpty(); break;
            default: mgr.StartTask(); break;
          }
        }
      });
    }
    // Meanwhile the worker is stopped and started again a few times.
    std::atomic<bool> adding{true};
    // Up to 20 stop and start cycles while tasks are being added; tasks still queued at each
    // Shutdown are cancelled.
    std::thread control([&] {
      for (int i = 0; i < 20 && adding.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        mgr.Shutdown(0xFFFFFFFFu);
        mgr.Startup(0);
      }
    });
    for (auto& th : threads) th.join();
    adding.store(false);
    control.join();
    // Wakes the worker for any leftover tasks; the final Shutdown cancels whatever is still
    // queued.
    mgr.StartTask();
    EXPECT_EQ(1, mgr.Shutdown(0xFFFFFFFFu));
  }
  EXPECT_EQ(kThreads * kPerThread, destroyed.load());
  int wrong = 0;
  // Counts the slots that got no final event or more than one.
  for (auto& f : finals) wrong += f.load() != 1;
  EXPECT_EQ(0, wrong);
}

}  // namespace tasktest
