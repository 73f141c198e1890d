// Threads on Windows.
#include "platform/platform.h"
#include "platform/win32/win32_util.h"

#include <process.h>

namespace tessel {
namespace platform {

namespace {
// Carries the caller's routine and argument to the new thread on the heap; the trampoline takes
// ownership and frees it once the thread starts.
struct StartInfo {
  ThreadStart fn;
  void* arg;
};

// _beginthreadex wants a __stdcall routine; ours are plain functions.
unsigned __stdcall StartTrampoline(void* p) {
  // Copied out and freed before the routine runs, so the block is released even if the routine
  // never returns, for example when it ends through ExitThread.
  StartInfo info = *static_cast<StartInfo*>(p);
  delete static_cast<StartInfo*>(p);
  return info.fn(info.arg);
}
}  // namespace

// stackSize is passed as given, so 0 asks for the default size; id is written only when a thread
// was made.
ThreadHandle CreateThread(ThreadStart fn, void* arg, bool suspended, size_t stackSize, uint32_t* id) {
  unsigned tid = 0;
  StartInfo* info = new StartInfo{fn, arg};
  // _beginthreadex so that the C runtime is set up on the new thread.
  uintptr_t h = ::_beginthreadex(nullptr, static_cast<unsigned>(stackSize), &StartTrampoline, info,
                                 suspended ? CREATE_SUSPENDED : 0, &tid);
  // _beginthreadex gives 0 on failure; then no thread took the StartInfo, so it is freed here.
  if (!h) {
    delete info;
    return nullptr;
  }
  if (id) *id = tid;
  return reinterpret_cast<ThreadHandle>(h);
}

// ResumeThread gives the previous suspend count, or (DWORD)-1 on failure, so a thread that was not
// suspended still gives true; a null handle gives false without a system call.
bool ResumeThread(ThreadHandle h) { return h && ::ResumeThread(static_cast<HANDLE>(h)) != static_cast<DWORD>(-1); }

// True only when the thread ended within the timeout; a timeout, a failed wait and a null handle
// all give false.
bool WaitThread(ThreadHandle h, uint32_t timeoutMs) {
  return h && ::WaitForSingleObject(static_cast<HANDLE>(h), timeoutMs) == WAIT_OBJECT_0;
}

// code is written only when true; a thread that is still running reports STILL_ACTIVE as its code.
bool GetThreadExitCode(ThreadHandle h, uint32_t* code) {
  DWORD c = 0;
  if (!h || !::GetExitCodeThread(static_cast<HANDLE>(h), &c)) return false;
  *code = c;
  return true;
}

uint32_t GetThreadId(ThreadHandle h) { return h ? ::GetThreadId(static_cast<HANDLE>(h)) : 0; }

// The copy has the same access and is not inheritable; it must be closed on its own, apart from h.
ThreadHandle DuplicateThreadHandle(ThreadHandle h) {
  HANDLE out = nullptr;
  if (!h || !::DuplicateHandle(::GetCurrentProcess(), static_cast<HANDLE>(h), ::GetCurrentProcess(), &out, 0, FALSE,
                               DUPLICATE_SAME_ACCESS))
    return nullptr;
  return out;
}

bool CloseThreadHandle(ThreadHandle h) { return h && ::CloseHandle(static_cast<HANDLE>(h)) != 0; }
int GetThreadPriority(ThreadHandle h) { return h ? ::GetThreadPriority(static_cast<HANDLE>(h)) : 0; }
bool SetThreadPriority(ThreadHandle h, int p) { return h && ::SetThreadPriority(static_cast<HANDLE>(h), p) != 0; }
bool SuspendThread(ThreadHandle h) { return h && ::SuspendThread(static_cast<HANDLE>(h)) != static_cast<DWORD>(-1); }
bool TerminateThread(ThreadHandle h, uint32_t code) { return h && ::TerminateThread(static_cast<HANDLE>(h), code) != 0; }
// _endthreadex does not return; the loop below keeps control from ever falling out of this
// function.
void ExitThread(uint32_t code) {
  ::_endthreadex(code);
  for (;;) {
  }
}

}  // namespace platform
}  // namespace tessel
