// A background task queue: reference-counted tasks run one after another on
// one worker thread, smaller priority values first, equal priorities in the
// order they were added.
#ifndef TESSEL_COMMKIT_COMMAND_TASK_MGR_H
#define TESSEL_COMMKIT_COMMAND_TASK_MGR_H

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "tessel/config.h"
#include "tessel/foundation/thread.h"

namespace tessel {
namespace commkit {

class CTaskMgr;

class TESSEL_API IBaseTask {
 public:
  enum TEvent {
    teFailed = 1,     // TaskProcess ran and returned 0 (or threw)
    teCancelled = 2,  // removed from the queue without running
    teSucceeded = 3,  // TaskProcess ran and returned non-zero
  };

  virtual ~IBaseTask();
  // The work, on the worker thread; non-zero means success.
  virtual int TaskProcess(CTaskMgr* mgr);
  // Every queued task gets exactly one final event. Processed tasks are told
  // on the worker thread, cancelled ones on the thread that cancelled them.
  virtual void TaskNotify(CTaskMgr* mgr, TEvent event);

  explicit IBaseTask(long type);

  long GetId() const { return m_id; }
  void SetId(long id) { m_id = id; }
  long GetType() const { return m_type; }
  void SetType(long type) { m_type = type; }
  unsigned long GetPriority() const { return m_priority; }
  void SetPriority(unsigned long priority) { m_priority = priority; }

  // Atomic; Release deletes the task when the count drops to 0 or below.
  long AddRef();
  long Release();

  IBaseTask(const IBaseTask&) = delete;
  IBaseTask& operator=(const IBaseTask&) = delete;

 private:
  long m_id;
  long m_type;
  unsigned long m_priority;
  std::atomic<long> m_refCount;
};

namespace detail {
struct TaskWorker;
}

class TESSEL_API CTaskMgr {
 public:
  // Sorted by priority, front first. A deque rather than a linked list:
  // queueing and taking a task allocate nothing most of the time (one block
  // per 64 tasks) and the two threads touch few shared cache lines.
  typedef std::deque<IBaseTask*> TaskList;

  CTaskMgr();
  // Shutdown without a time limit; tasks still queued in a manager that was
  // never started are dropped without notification or release.
  virtual ~CTaskMgr();

  // Starts the worker with the platform thread priority; 0 when already
  // started or the thread cannot be made.
  int Startup(int threadPriority);
  // Wakes the worker to drain the queue; 0 when not started. Adding a task
  // does not wake it.
  int StartTask();
  // Takes a reference, gives the next id and queues by priority; 0 for null.
  long AddTask(IBaseTask* task);
  // Stops the worker (waiting up to timeoutMs), cancels what is queued and
  // restarts ids at 1. Returns 0 when not started. A worker that overstays
  // the time is stopped forcibly where the platform can (Windows); elsewhere
  // it is let go: it finishes its task, gives it its final event with a null
  // manager and touches the manager no more. Called by a task on the worker
  // itself it returns 0 (a thread cannot wait for its own end).
  int Shutdown(unsigned long timeoutMs);

  // Cancelled tasks get teCancelled on this thread, in queue order. A task
  // being processed is not affected.
  void ClearKindTask(unsigned long type);
  void ClearTaskQueue();

  unsigned long GetTaskCnt();
  int IsEmpty();
  int IsStarted();
  // Set only while Shutdown stops the worker: long tasks poll it to stop early.
  int IsExited();

  CTaskMgr(const CTaskMgr&) = delete;
  CTaskMgr& operator=(const CTaskMgr&) = delete;

 protected:
  // For derived managers that work on the queue themselves.
  void LockTaskQueue() { m_lock.Enter(); }
  void UnlockTaskQueue() { m_lock.Leave(); }
  // Non-zero when the lock was taken (then UnlockTaskQueue gives it back).
  int TryLockQueue() { return m_lock.TryEnter() ? 1 : 0; }
  TaskList& NaiveGetTaskQueue() { return m_queue; }
  long NaiveAddTask(IBaseTask* task);
  void NaiveInsertTask(IBaseTask* task);
  void NaiveClearKindTask(unsigned long type);

 private:
  void Init();
  IBaseTask* GetTask();
  void NaiveClearTaskQueue(TaskList& list);
  static void Run(detail::TaskWorker* worker);
  static unsigned TaskThread(void* param);

  std::atomic<int> m_exit;
  long m_nextId;
  void* m_hThread;
  std::shared_ptr<detail::TaskWorker> m_worker;  // the running worker's shared state
  TaskList m_queue;
  // The queue and the next id. Held for a handful of instructions per task
  // by the host and the worker alike: a spinning lock, recursive as the
  // platform's critical section, without a system call in the way.
  CSpinCriticalSection m_lock;
  std::mutex m_control;           // Startup, Shutdown and StartTask among themselves
  bool m_stopping;
};

}  // namespace commkit
}  // namespace tessel

#endif
