/*
 * CThreadHandle holds a platform thread handle and its id, and forwards creation, priority,
 * suspend, resume, termination and waits to the platform layer. An exit code of 0xFFFFFFFF marks a
 * missing handle or a failed query. Open, GetThreadTimes and IsIOPending return empty results.
 */
#include "tessel/foundation/thread.h"

#include "platform/platform.h"

namespace tessel {

namespace pf = platform;

CThreadHandle CThreadHandle::Create(ThreadStartRoutine start, void* parameter, uint32_t flags, void*,
                                    size_t stackSize) {
  uint32_t id = 0;
  // Only the suspended flag is passed on; the unnamed pointer argument is ignored.
  void* h = pf::CreateThread(start, parameter, (flags & CREATE_SUSPENDED_FLAG) != 0, stackSize, &id);
  // The id is kept only when a handle came back, otherwise it is 0.
  return CThreadHandle(h, h ? id : 0);
}

CThreadHandle CThreadHandle::Open(uint32_t, uint32_t, bool) { return CThreadHandle(); }

int CThreadHandle::GetPriority() const { return pf::GetThreadPriority(m_hThread); }
bool CThreadHandle::SetPriority(int priority) { return pf::SetThreadPriority(m_hThread, priority); }

uint32_t CThreadHandle::GetExitCode() const {
  uint32_t code = 0xFFFFFFFFu;
  // Returns 0xFFFFFFFF both when there is no handle and when the platform query fails.
  if (!m_hThread || !pf::GetThreadExitCode(m_hThread, &code)) return 0xFFFFFFFFu;
  return code;
}

bool CThreadHandle::HasExit() const {
  uint32_t code = GetExitCode();
  // True only when a real code was read and the thread is no longer active.
  return code != 0xFFFFFFFFu && code != THREAD_STILL_ACTIVE;
}

bool CThreadHandle::GetThreadTimes(uint64_t* creation, uint64_t* exit, uint64_t* kernel, uint64_t* user) const {
  if (creation) *creation = 0;
  if (exit) *exit = 0;
  if (kernel) *kernel = 0;
  if (user) *user = 0;
  return false;
}

bool CThreadHandle::IsIOPending() const { return false; }
bool CThreadHandle::Resume() { return pf::ResumeThread(m_hThread); }
bool CThreadHandle::Suspend() { return pf::SuspendThread(m_hThread); }
bool CThreadHandle::Terminate(uint32_t code) { return pf::TerminateThread(m_hThread, code); }
// False when there is no handle; otherwise true when the wait ends within timeoutMs.
bool CThreadHandle::Join(uint32_t timeoutMs) const { return m_hThread && pf::WaitThread(m_hThread, timeoutMs); }
void CThreadHandle::Exit(uint32_t code) { pf::ExitThread(code); }

void CThreadHandle::CloseHandle() {
  if (m_hThread) pf::CloseThreadHandle(m_hThread);
  m_hThread = nullptr;
  m_dwThreadId = 0;
}

void CThreadHandle::DuplicateFrom(const CThreadHandle& other) {
  // Takes its own duplicated handle, so each object closes its own; a null source stays null.
  m_hThread = other.m_hThread ? pf::DuplicateThreadHandle(other.m_hThread) : nullptr;
  m_dwThreadId = other.m_dwThreadId;
}

}  // namespace tessel
