#include "tessel/commkit/command/task_mgr.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <iterator>
#include <thread>
#include <utility>

#include "platform/platform.h"
#include "util/scoped_enter.h"

#if defined(__GLIBCXX__) && defined(__has_include)
#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define TESSEL_HAVE_FORCED_UNWIND 1
#endif
#endif

namespace tessel {
namespace commkit {

namespace pf = platform;

// ------------------------------------------------------------------ task

IBaseTask::IBaseTask(long type) : m_id(0), m_type(type), m_priority(0x10000), m_refCount(0) {}
IBaseTask::~IBaseTask() {}
int IBaseTask::TaskProcess(CTaskMgr*) { return 0; }
void IBaseTask::TaskNotify(CTaskMgr*, TEvent) {}

long IBaseTask::AddRef() { return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1; }

long IBaseTask::Release() {
  long count = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count > 0) return count;
  delete this;
  return 0;
}

// ------------------------------------------------------------------ worker state

namespace detail {

// The gate is taken twice per task and held for a few instructions: a free
// lock costs one atomic exchange. Waiters yield their time slice.
class GateLock {
 public:
  void lock() {
    while (m_locked.exchange(true, std::memory_order_acquire))
      while (m_locked.load(std::memory_order_relaxed)) std::this_thread::yield();
  }
  void unlock() { m_locked.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> m_locked{false};
};

// Shared by the manager and its worker thread for one started period. The
// worker touches the manager only while holding `gate`, and not at all once
// `abandoned` is set, so a worker that overstayed Shutdown's time-out can be
// let go (or stopped) without a lock of the manager being held by it.
struct TaskWorker {
  static constexpr size_t kLine = 64;  // a cache line

  explicit TaskWorker(CTaskMgr* m) : mgr(m) {}

  // The wake event: auto-reset, initially not signalled. Setting an event
  // that is already set costs one atomic operation: the worker, busy
  // draining, will find it set when it comes back.
  void Signal() {
    // Already set: the worker has yet to take it and will drain the queue
    // then, task added by the caller included. A host starting every task
    // it adds thus pays one read while the worker is busy.
    if (signalled.load(std::memory_order_acquire) || signalled.exchange(true)) return;
    // A worker that is not asleep finds the flag itself (it tests the flag
    // after announcing its sleep, and this tests the announcement after
    // setting the flag, both sequentially consistent).
    if (!sleeping.load()) return;
    // Taken so the notification cannot fall between the worker's test of
    // the flag and its sleep.
    std::lock_guard<std::mutex> lock(eventMutex);
    event.notify_one();
  }
  void Wait() {
    // A host adding tasks one by one signals again within microseconds: a
    // short spin spares both threads a sleep and a wake-up per task.
    for (int i = 0; i < 64; ++i) {
      if (signalled.load(std::memory_order_relaxed) && signalled.exchange(false)) return;
      if (i >= 8) std::this_thread::yield();
    }
    std::unique_lock<std::mutex> lock(eventMutex);
    sleeping.store(true);
    event.wait(lock, [this] { return signalled.exchange(false); });
    sleeping.store(false);
  }

  CTaskMgr* const mgr;
  std::mutex eventMutex;
  std::condition_variable event;
  // Written by the host on StartTask: on a line of their own, apart from
  // what the worker writes for every task.
  alignas(kLine) std::atomic<bool> signalled{false};
  std::atomic<bool> sleeping{false};

  alignas(kLine) GateLock gate;
  std::atomic<bool> abandoned{false};
  // The manager's exit flag as the worker sees it, set by Shutdown beside
  // the manager's own: read for every task, it stays on the worker's line.
  std::atomic<bool> exit{false};

  // The task taken from the queue and how far it got: 1 processing,
  // 2 notifying, 3 releasing, 0 done. Read only once the thread is known to be gone.
  std::atomic<IBaseTask*> current{nullptr};
  std::atomic<int> phase{0};
};

}  // namespace detail

namespace {

typedef ScopedEnter<CSpinCriticalSection> QueueHold;

// The worker of the calling thread, for IsExited after it was let go.
thread_local detail::TaskWorker* t_worker = nullptr;

void NotifyQuietly(IBaseTask* task, CTaskMgr* mgr, IBaseTask::TEvent event) {
  try {
    task->TaskNotify(mgr, event);
  } catch (...) {
    // One task's notification must not cost the others theirs.
  }
}

}  // namespace

// ------------------------------------------------------------------ manager

CTaskMgr::CTaskMgr() : m_exit(0), m_nextId(1), m_hThread(nullptr), m_stopping(false) {}

CTaskMgr::~CTaskMgr() {
  Shutdown(pf::kInfinite);
  // Tasks of a manager that never ran still hold the queue's reference:
  // they are cancelled rather than leaked.
  ClearTaskQueue();
}

void CTaskMgr::Init() {
  m_exit.store(0, std::memory_order_release);
  {
    QueueHold lock(m_lock);
    m_nextId = 1;
  }
  m_hThread = nullptr;
}

int CTaskMgr::Startup(int threadPriority) {
  std::lock_guard<std::mutex> control(m_control);
  if (m_worker || m_stopping) return 0;
  std::shared_ptr<detail::TaskWorker> worker = std::make_shared<detail::TaskWorker>(this);
  // The thread's own reference; TaskThread takes it over.
  auto* forThread = new std::shared_ptr<detail::TaskWorker>(worker);
  m_exit.store(0, std::memory_order_release);
  void* thread = pf::CreateThread(&CTaskMgr::TaskThread, forThread, true, 0, nullptr);
  if (!thread) {
    delete forThread;
    return 0;
  }
  pf::SetThreadPriority(thread, threadPriority);
  m_hThread = thread;
  m_worker = worker;
  pf::ResumeThread(thread);
  return 1;
}

int CTaskMgr::StartTask() {
  // Signal does not block, so it is done under the control lock.
  std::lock_guard<std::mutex> control(m_control);
  if (!m_worker) return 0;
  m_worker->Signal();
  return 1;
}

int CTaskMgr::IsStarted() {
  std::lock_guard<std::mutex> control(m_control);
  return m_worker ? 1 : 0;
}

int CTaskMgr::Shutdown(unsigned long timeoutMs) {
  std::shared_ptr<detail::TaskWorker> worker;
  void* thread = nullptr;
  {
    std::lock_guard<std::mutex> control(m_control);
    if (!m_worker || m_stopping) return 0;
    // The worker cannot wait for itself (a task shutting its own manager).
    if (t_worker == m_worker.get()) return 0;
    m_stopping = true;
    worker = m_worker;
    thread = m_hThread;
  }
  m_exit.store(1, std::memory_order_release);
  worker->exit.store(true, std::memory_order_release);
  worker->Signal();
  const uint32_t wait = timeoutMs >= pf::kInfinite ? pf::kInfinite : static_cast<uint32_t>(timeoutMs);
  bool gone = pf::WaitThread(thread, wait);
  if (!gone) {
    // Holding the gate, the worker is outside every lock of this manager.
    std::lock_guard<detail::GateLock> gate(worker->gate);
    worker->abandoned.store(true, std::memory_order_release);
    // Where the platform cannot stop a thread (POSIX) the worker is let go:
    // it ends its task on its own and gives it its final event.
    if (pf::TerminateThread(thread, 1)) gone = pf::WaitThread(thread, pf::kInfinite);
  }
  pf::CloseThreadHandle(thread);
  if (gone) {
    // A worker that died in the middle of a task (stopped, or left through
    // a thread exit) still owes that task its final event and reference.
    IBaseTask* task = worker->current.exchange(nullptr);
    const int phase = worker->phase.exchange(0);
    if (task && phase == 1) NotifyQuietly(task, this, IBaseTask::teFailed);
    if (task && (phase == 1 || phase == 2)) task->Release();
  }
  ClearTaskQueue();
  {
    std::lock_guard<std::mutex> control(m_control);
    m_worker.reset();
    Init();
    m_stopping = false;
  }
  return 1;
}

long CTaskMgr::AddTask(IBaseTask* task) {
  QueueHold lock(m_lock);
  return NaiveAddTask(task);
}

long CTaskMgr::NaiveAddTask(IBaseTask* task) {
  if (!task) return 0;
  task->AddRef();
  const long id = m_nextId;
  // Ids stay positive: 0 means "not queued".
  m_nextId = m_nextId == LONG_MAX ? 1 : m_nextId + 1;
  task->SetId(id);
  NaiveInsertTask(task);
  return id;
}

void CTaskMgr::NaiveInsertTask(IBaseTask* task) {
  // From the back, past every task with a larger value: equal priorities
  // keep the order they were added in. Most tasks go to the back.
  auto it = m_queue.end();
  while (it != m_queue.begin()) {
    auto before = std::prev(it);
    if (task->GetPriority() < (*before)->GetPriority())
      it = before;
    else
      break;
  }
  if (it == m_queue.end())
    m_queue.push_back(task);
  else
    m_queue.insert(it, task);
}

namespace {

// Moves the tasks of one type from queue to taken, both keeping their order.
// Only the copy allocates: when it fails the queue is as it was.
void TakeKind(CTaskMgr::TaskList& queue, unsigned long type, CTaskMgr::TaskList& taken) {
  auto match = [type](IBaseTask* t) { return static_cast<unsigned long>(t->GetType()) == type; };
  for (IBaseTask* t : queue)
    if (match(t)) taken.push_back(t);
  if (!taken.empty()) queue.erase(std::remove_if(queue.begin(), queue.end(), match), queue.end());
}

}  // namespace

void CTaskMgr::ClearKindTask(unsigned long type) {
  TaskList taken;
  {
    QueueHold lock(m_lock);
    TakeKind(m_queue, type, taken);
  }
  NaiveClearTaskQueue(taken);
}

void CTaskMgr::NaiveClearKindTask(unsigned long type) {
  TaskList taken;
  TakeKind(m_queue, type, taken);
  NaiveClearTaskQueue(taken);
}

void CTaskMgr::ClearTaskQueue() {
  TaskList taken;
  {
    QueueHold lock(m_lock);
    taken.swap(m_queue);
  }
  NaiveClearTaskQueue(taken);
}

void CTaskMgr::NaiveClearTaskQueue(TaskList& list) {
  while (!list.empty()) {
    IBaseTask* task = list.front();
    list.pop_front();
    NotifyQuietly(task, this, IBaseTask::teCancelled);
    task->Release();
  }
}

unsigned long CTaskMgr::GetTaskCnt() {
  QueueHold lock(m_lock);
  return static_cast<unsigned long>(m_queue.size());
}

int CTaskMgr::IsEmpty() {
  QueueHold lock(m_lock);
  return m_queue.empty() ? 1 : 0;
}

int CTaskMgr::IsExited() {
  // A worker let go by Shutdown keeps seeing the flag set, even after the
  // manager was reset or started again.
  if (t_worker && t_worker->abandoned.load(std::memory_order_acquire)) return 1;
  return m_exit.load(std::memory_order_acquire);
}

IBaseTask* CTaskMgr::GetTask() {
  QueueHold lock(m_lock);
  if (m_queue.empty()) return nullptr;
  IBaseTask* task = m_queue.front();
  m_queue.pop_front();
  return task;
}

unsigned CTaskMgr::TaskThread(void* param) {
  auto* holder = static_cast<std::shared_ptr<detail::TaskWorker>*>(param);
  std::shared_ptr<detail::TaskWorker> worker = std::move(*holder);
  delete holder;
  t_worker = worker.get();
  Run(worker.get());
  t_worker = nullptr;
  return 0;
}

void CTaskMgr::Run(detail::TaskWorker* worker) {
  for (;;) {
    worker->Wait();
    for (;;) {
      IBaseTask* task = nullptr;
      CTaskMgr* mgr = nullptr;
      {
        std::lock_guard<detail::GateLock> gate(worker->gate);
        if (worker->abandoned.load(std::memory_order_acquire)) return;
        mgr = worker->mgr;
        if (worker->exit.load(std::memory_order_acquire)) return;
        task = mgr->GetTask();
        if (!task) break;  // drained: wait for the next StartTask
        // Read only once the thread is gone, which orders it.
        worker->current.store(task, std::memory_order_relaxed);
        worker->phase.store(1, std::memory_order_relaxed);
      }
      int result = 0;
      try {
        result = task->TaskProcess(mgr);
#if defined(TESSEL_HAVE_FORCED_UNWIND)
      } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended: let it unwind
#endif
      } catch (...) {
        result = 0;  // a task that throws has failed; the worker goes on
      }
      {
        std::lock_guard<detail::GateLock> gate(worker->gate);
        // Let go meanwhile: the manager may be gone.
        if (worker->abandoned.load(std::memory_order_acquire)) mgr = nullptr;
        worker->phase.store(2, std::memory_order_relaxed);
      }
      NotifyQuietly(task, mgr, result ? IBaseTask::teSucceeded : IBaseTask::teFailed);
      worker->phase.store(3, std::memory_order_relaxed);
      task->Release();
      worker->current.store(nullptr, std::memory_order_relaxed);
      worker->phase.store(0, std::memory_order_relaxed);
    }
  }
}

}  // namespace commkit
}  // namespace tessel
