// Thread and lock templates the background log is built on, used across the
// library: CThreadT, CThreadImpl, CCriticalSectionHandle/Sync and CRWLock.
#ifndef TESSEL_FOUNDATION_THREAD_H
#define TESSEL_FOUNDATION_THREAD_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "tessel/config.h"

namespace tessel {

enum : uint32_t {
  CREATE_SUSPENDED_FLAG = 4,       // CREATE_SUSPENDED
  THREAD_STILL_ACTIVE = 259,       // STILL_ACTIVE
  THREAD_WAIT_INFINITE = 0xFFFFFFFFu,
};

typedef unsigned (*ThreadStartRoutine)(void* parameter);

// Thread handle and id; the operations every CThreadT has.
class TESSEL_API CThreadHandle {
 public:
  CThreadHandle() : m_hThread(nullptr), m_dwThreadId(0) {}
  CThreadHandle(void* handle, uint32_t id) : m_hThread(handle), m_dwThreadId(id) {}

  // Starts a thread through the runtime's thread start. Flags: 4 starts it
  // suspended. Security attributes are ignored off Windows.
  static CThreadHandle Create(ThreadStartRoutine start, void* parameter, uint32_t flags = 0,
                              void* security = nullptr, size_t stackSize = 0);
  // Opens a thread of this process by id (Windows only; an empty handle elsewhere).
  static CThreadHandle Open(uint32_t id, uint32_t access = 0, bool inherit = false);

  void* GetHandle() const { return m_hThread; }
  uint32_t GetId() const { return m_dwThreadId; }
  int GetPriority() const;
  bool SetPriority(int priority);
  uint32_t GetExitCode() const;  // 0xFFFFFFFF when it cannot be read
  // True once the exit code is no longer STILL_ACTIVE; false when it cannot
  // be read or reads 0xFFFFFFFF.
  bool HasExit() const;
  bool GetThreadTimes(uint64_t* creation, uint64_t* exit, uint64_t* kernel, uint64_t* user) const;
  bool IsIOPending() const;
  bool Resume();
  bool Suspend();  // not offered on POSIX: returns false
  bool Terminate(uint32_t code);  // not offered on POSIX: returns false
  bool Join(uint32_t timeoutMs = THREAD_WAIT_INFINITE) const;
  [[noreturn]] static void Exit(uint32_t code);

 protected:
  void CloseHandle();
  void DuplicateFrom(const CThreadHandle& other);

  void* m_hThread;
  uint32_t m_dwThreadId;
};

// t_bManaged = 1: the object owns the handle and closes it; copies duplicate it.
template <int t_bManaged>
class CThreadT : public CThreadHandle {
 public:
  CThreadT() {}
  CThreadT(const CThreadHandle& h) : CThreadHandle(h) {}  // takes the handle over
  CThreadT(const CThreadT& other) : CThreadHandle() { Assign(other); }
  CThreadT& operator=(const CThreadT& other) {
    if (this != &other) Assign(other);
    return *this;
  }
  virtual ~CThreadT() {
    if (t_bManaged) CloseHandle();
  }

 private:
  void Assign(const CThreadT& other) {
    if (t_bManaged) {
      CloseHandle();
      DuplicateFrom(other);
    } else {
      m_hThread = other.m_hThread;
      m_dwThreadId = other.m_dwThreadId;
    }
  }
};

// Runs T::Run() on its own thread; the result is the exit code. The default
// flags create it suspended: the derived class finishes its construction and
// then calls Resume().
template <class T, class TBase = CThreadT<1> >
class CThreadImpl : public TBase {
 public:
  explicit CThreadImpl(uint32_t flags = CREATE_SUSPENDED_FLAG)
      : TBase(CThreadHandle::Create(&CThreadImpl::StartThreadProc, this, flags)) {}

 private:
  static unsigned StartThreadProc(void* p) {
    return static_cast<unsigned>(static_cast<T*>(static_cast<CThreadImpl*>(p))->Run());
  }
};

// An owned critical section (recursive, as the Windows one).
class CCriticalSectionHandle {
 public:
  CCriticalSectionHandle() {}
  CCriticalSectionHandle(const CCriticalSectionHandle&) = delete;
  CCriticalSectionHandle& operator=(const CCriticalSectionHandle&) = delete;
  void Enter() { m_cs.lock(); }
  void Leave() { m_cs.unlock(); }
  bool TryEnter() { return m_cs.try_lock(); }

 private:
  std::recursive_mutex m_cs;
};

// Enters on construction, leaves on destruction.
class CCriticalSectionSync {
 public:
  explicit CCriticalSectionSync(CCriticalSectionHandle& cs) : m_cs(cs) { m_cs.Enter(); }
  ~CCriticalSectionSync() { m_cs.Leave(); }
  CCriticalSectionSync(const CCriticalSectionSync&) = delete;
  CCriticalSectionSync& operator=(const CCriticalSectionSync&) = delete;

 private:
  CCriticalSectionHandle& m_cs;
};

// A critical section for locks held a few dozen instructions at a time:
// recursive like the platform's, but a free lock costs one atomic exchange
// and its release one store. A waiter spins briefly and then yields its time
// slice.
class CSpinCriticalSection {
 public:
  CSpinCriticalSection() : m_locked(false), m_owner(std::thread::id()), m_depth(0) {}
  CSpinCriticalSection(const CSpinCriticalSection&) = delete;
  CSpinCriticalSection& operator=(const CSpinCriticalSection&) = delete;

  void Enter() {
    const std::thread::id self = std::this_thread::get_id();
    if (m_locked.exchange(true, std::memory_order_acquire)) {
      if (m_owner.load(std::memory_order_relaxed) == self) {
        ++m_depth;
        return;
      }
      for (unsigned spins = 0; m_locked.exchange(true, std::memory_order_acquire);) {
        while (m_locked.load(std::memory_order_relaxed))
          if (++spins > 64) std::this_thread::yield();
      }
    }
    m_owner.store(self, std::memory_order_relaxed);
    m_depth = 1;
  }
  bool TryEnter() {
    const std::thread::id self = std::this_thread::get_id();
    if (m_locked.exchange(true, std::memory_order_acquire)) {
      if (m_owner.load(std::memory_order_relaxed) != self) return false;
      ++m_depth;
      return true;
    }
    m_owner.store(self, std::memory_order_relaxed);
    m_depth = 1;
    return true;
  }
  void Leave() {
    if (--m_depth != 0) return;
    m_owner.store(std::thread::id(), std::memory_order_relaxed);
    m_locked.store(false, std::memory_order_release);
  }

 private:
  std::atomic<bool> m_locked;
  std::atomic<std::thread::id> m_owner;  // only its owner finds itself here
  unsigned m_depth;
};

// Slim reader/writer lock: many shared holders or one exclusive; not recursive.
class CRWLock {
 public:
  void SharedLock() { m_lock.lock_shared(); }
  void ReleaseSharedLock() { m_lock.unlock_shared(); }
  void ExclusiveLock() { m_lock.lock(); }
  void ReleaseExclusiveLock() { m_lock.unlock(); }

 private:
  std::shared_mutex m_lock;
};

}  // namespace tessel

#endif
