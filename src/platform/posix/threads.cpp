// Threads on POSIX: pthreads with a start gate for suspended creation.
#include <errno.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/platform.h"

namespace tessel {
namespace platform {

namespace {
// Shared by the thread and every handle to it. m guards started, finished, exitCode and tid. cv
// wakes the creator waiting for tid, the thread waiting for started, and any waiter on finished.
struct ThreadState {
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  bool finished = false;
  uint32_t exitCode = kStillActive;
  uint32_t tid = 0;
  int priority = 0;
  ThreadStart fn = nullptr;
  void* arg = nullptr;
  pthread_t thread{};
};
typedef std::shared_ptr<ThreadState> StatePtr;

// Set only in threads entered through Trampoline. The raw pointer stays valid because Trampoline
// keeps its own StatePtr until it returns.
thread_local ThreadState* t_self = nullptr;

struct ExitThreadUnwind {
  uint32_t code;
};

void Finish(ThreadState* s, uint32_t code) {
  std::lock_guard<std::mutex> lock(s->m);
  s->exitCode = code;
  s->finished = true;
  s->cv.notify_all();
}

void* Trampoline(void* p) {
  // Takes ownership of the heap StatePtr passed by CreateThread. The local copy keeps the state
  // alive after the holder is freed, even if every handle is closed first.
  StatePtr* holder = static_cast<StatePtr*>(p);
  StatePtr s = *holder;
  delete holder;
  t_self = s.get();
  {
    std::unique_lock<std::mutex> lock(s->m);
    // Publishing tid releases CreateThread, which waits for a nonzero id. The thread then blocks
    // until started is true, which it already is unless the thread was created suspended.
    s->tid = CurrentThreadId();
    s->cv.notify_all();
    s->cv.wait(lock, [&] { return s->started; });
  }
  uint32_t code = 0;
  try {
    code = s->fn(s->arg);
  } catch (const ExitThreadUnwind& e) {
    code = e.code;
  }
  Finish(s.get(), code);
  return nullptr;
}

StatePtr* H(ThreadHandle h) { return static_cast<StatePtr*>(h); }
}  // namespace

// Each returned handle is a separate heap StatePtr that CloseThreadHandle frees. The thread is
// detached, so WaitThread and GetThreadExitCode rely on finished instead of a join.
ThreadHandle CreateThread(ThreadStart fn, void* arg, bool suspended, size_t stackSize, uint32_t* id) {
  StatePtr s = std::make_shared<ThreadState>();
  s->fn = fn;
  s->arg = arg;
  s->started = !suspended;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // A stackSize of 0 keeps the default stack; smaller requests are raised to 64 KiB, so 16384
  // gives 65536.
  if (stackSize) pthread_attr_setstacksize(&attr, stackSize < 65536 ? 65536 : stackSize);
  StatePtr* forThread = new StatePtr(s);
  int rc = pthread_create(&s->thread, &attr, Trampoline, forThread);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete forThread;
    // pthread_create returns its error instead of setting errno. The thread never received
    // forThread, so it is freed here.
    errno = rc;
    return nullptr;
  }
  {
    std::unique_lock<std::mutex> lock(s->m);
    s->cv.wait(lock, [&] { return s->tid != 0; });
  }
  if (id) *id = s->tid;
  return new StatePtr(s);
}

bool ResumeThread(ThreadHandle h) {
  if (!h) return false;
  ThreadState* s = H(h)->get();
  std::lock_guard<std::mutex> lock(s->m);
  s->started = true;
  s->cv.notify_all();
  return true;
}

bool WaitThread(ThreadHandle h, uint32_t timeoutMs) {
  if (!h) return false;
  ThreadState* s = H(h)->get();
  std::unique_lock<std::mutex> lock(s->m);
  if (timeoutMs == kInfinite) {
    s->cv.wait(lock, [&] { return s->finished; });
    return true;
  }
  // With a finite timeout the result is the predicate's value: false when the time runs out first,
  // true once finished.
  return s->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return s->finished; });
}

bool GetThreadExitCode(ThreadHandle h, uint32_t* code) {
  if (!h) return false;
  ThreadState* s = H(h)->get();
  std::lock_guard<std::mutex> lock(s->m);
  *code = s->finished ? s->exitCode : kStillActive;
  return true;
}

uint32_t GetThreadId(ThreadHandle h) { return h ? (*H(h))->tid : 0; }
// Adds another owner of the same state; the state is freed once every handle is closed and the
// thread has returned.
ThreadHandle DuplicateThreadHandle(ThreadHandle h) { return h ? new StatePtr(*H(h)) : nullptr; }

bool CloseThreadHandle(ThreadHandle h) {
  if (!h) return false;
  delete H(h);
  return true;
}

int GetThreadPriority(ThreadHandle h) { return h ? (*H(h))->priority : 0; }

// The value is only stored in the state, and GetThreadPriority reads it back.
bool SetThreadPriority(ThreadHandle h, int priority) {
  if (!h) return false;
  (*H(h))->priority = priority;
  return true;
}

// SuspendThread and TerminateThread always fail, with errno set to ENOSYS.
bool SuspendThread(ThreadHandle) {
  errno = ENOSYS;
  return false;
}

bool TerminateThread(ThreadHandle, uint32_t) {
  errno = ENOSYS;
  return false;
}

// A catch (...) in the thread function that does not rethrow also stops this exit. Threads without
// t_self end through pthread_exit, so no Finish records their code.
void ExitThread(uint32_t code) {
  if (t_self) throw ExitThreadUnwind{code};  // unwinds to the trampoline, locks released
  pthread_exit(nullptr);
}

}  // namespace platform
}  // namespace tessel
