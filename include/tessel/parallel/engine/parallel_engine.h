// The parallel engine a host talks to: roots of calculation trees, one
// calculate object per node type, listeners told when a run starts and ends,
// and the worker threads that clean the dirty nodes level by level.
#ifndef TESSEL_PARALLEL_ENGINE_PARALLEL_ENGINE_H
#define TESSEL_PARALLEL_ENGINE_PARALLEL_ENGINE_H

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "tessel/config.h"
#include "tessel/foundation/thread.h"
#include "tessel/foundation/types.h"
#include "tessel/parallel/engine/parallel_node.h"

namespace tessel {
namespace parallel {

enum CLEAN_EXIT_NOTIFY {
  CLEAN_START = 0,         // "开始清理脏数据结点。"
  CLEAN_NORMAL_EXIT = 1,   // "正常退出。"
  CLEAN_STOP_REQUEST = 2,  // class name + " 计算时遇到停止请求。"
  CLEAN_ERROR = 3,         // class name + " 没有对应的计算对象。" or + the exception's text
};

class TESSEL_API IParallelCalculate {
 public:
  virtual ~IParallelCalculate() {}
  virtual void onNodeCalculate(IParallelNode* node) = 0;
};

// Computes nothing: the calculate of the scheduler's virtual root.
class TESSEL_API CNullParallelCalculate : public IParallelCalculate {
 public:
  void onNodeCalculate(IParallelNode* node) override;
};

class TESSEL_API ICleanListener {
 public:
  virtual ~ICleanListener() {}
  virtual void onCleanNotify(IParallelEngine* engine, CLEAN_EXIT_NOTIFY notify, const wchar_t* text) = 0;
};

class TESSEL_API IParallelEngine {
 public:
  virtual ~IParallelEngine() {}
  virtual void registerCalculate(int nodeTypeId, IParallelCalculate* calculate) = 0;
  virtual IParallelCalculate* getCalculateByNodeId(int nodeTypeId) = 0;
  virtual void addParallelRoot(IParallelNode* root) = 0;
  virtual std::vector<IParallelNode*>& getParallelRoot() = 0;
  virtual int hasExistDirtyNode() = 0;
  virtual void cleanAllDirtyNode(int threadCount, int wait) = 0;
  virtual CLEAN_EXIT_NOTIFY getLastCleanNotify(CString* text) = 0;
  virtual int itIsClean() = 0;
  virtual void setStopSignal() = 0;
  virtual void waitForClean() = 0;
  virtual void addCleanListener(ICleanListener* listener) = 0;
  virtual void fireCleanEvent(CLEAN_EXIT_NOTIFY notify, const wchar_t* text) = 0;
  virtual void resetInit() = 0;
};

// Many readers or one writer; readers are preferred. A guard whose wait
// fails holds nothing and releases nothing.
class TESSEL_API CParallelLock {
 public:
  CParallelLock() : m_writer(1, 1), m_readers(0) {}
  CParallelLock(const CParallelLock&) = delete;
  CParallelLock& operator=(const CParallelLock&) = delete;

 private:
  friend class CDataWriteSync;
  friend class CDataReadSync;
  std::mutex m_mutex;  // the reader count
  CParallelSemaphore m_writer;
  int m_readers;
};

class TESSEL_API CDataWriteSync {
 public:
  explicit CDataWriteSync(CParallelLock& lock);
  ~CDataWriteSync();
  CDataWriteSync(const CDataWriteSync&) = delete;
  CDataWriteSync& operator=(const CDataWriteSync&) = delete;

 private:
  CParallelLock& m_lock;
  bool m_held;
};

class TESSEL_API CDataReadSync {
 public:
  explicit CDataReadSync(CParallelLock& lock);
  ~CDataReadSync();
  CDataReadSync(const CDataReadSync&) = delete;
  CDataReadSync& operator=(const CDataReadSync&) = delete;

 private:
  CParallelLock& m_lock;
  bool m_held;
};

class TESSEL_API IParallelThread {
 public:
  virtual ~IParallelThread() {}
  virtual void start(IParallelEngine* engine, IParallelArithmetic* arithmetic, int threadCount) = 0;
  virtual int hasExit() = 0;
  virtual void setStopSignal() = 0;
  virtual void waitForExit() = 0;
};

class CParallelThread;

// One worker: takes nodes from the arithmetic until none is left, a stop is
// requested or a node fails.
class TESSEL_API CParallelNodeRun : public CThreadImpl<CParallelNodeRun, CThreadT<1> > {
 public:
  explicit CParallelNodeRun(CParallelThread* owner);
  ~CParallelNodeRun() override;
  void setStopSignal();
  int Run();

 private:
  bool stopRequested() const;
  void exitWith(CLEAN_EXIT_NOTIFY notify, IParallelNode* node, const wchar_t* message);

  CParallelThread* m_owner;
  std::atomic<bool> m_stop;
  CCriticalSectionHandle m_stopLock;
};

// The workers of one run and their exit reports.
class TESSEL_API CParallelThread : public IParallelThread {
 public:
  CParallelThread();
  ~CParallelThread() override;
  CParallelThread(const CParallelThread&) = delete;
  CParallelThread& operator=(const CParallelThread&) = delete;

  void start(IParallelEngine* engine, IParallelArithmetic* arithmetic, int threadCount) override;
  int hasExit() override;
  void setStopSignal() override;
  void waitForExit() override;
  void forceStopAndWait();
  void getStartParam(IParallelEngine** engine, IParallelArithmetic** arithmetic);
  // A worker's last act. The last one to report tells the engine the run's
  // result: the highest notify, among equals the last reported.
  void threadExitNotify(CParallelNodeRun* worker, CLEAN_EXIT_NOTIFY notify, const CString& text);

  // Workers of the current start (diagnostics and tests).
  int workerCount();

 private:
  friend class CParallelNodeRun;
  struct ExitRecord {
    CLEAN_EXIT_NOTIFY notify;
    CString text;
  };
  void callEngineFireCleanEvent();
  // Stops every worker of the run at once: set before any worker flag, so a
  // worker that sees a stop cannot open a gate for one that has not seen it.
  void raiseRunStop();

  IParallelEngine* m_engine;
  IParallelArithmetic* m_arithmetic;
  CCriticalSectionHandle m_workerLock;
  std::vector<CParallelNodeRun*> m_workers;
  CCriticalSectionHandle m_exitLock;
  std::vector<ExitRecord> m_exits;
  int m_running;
  std::atomic<bool> m_runStop;
};

class TESSEL_API CParallelEngine : public IParallelEngine {
 public:
  CParallelEngine();
  ~CParallelEngine() override;
  CParallelEngine(const CParallelEngine&) = delete;
  CParallelEngine& operator=(const CParallelEngine&) = delete;

  // Register before starting runs: the map has no lock.
  void registerCalculate(int nodeTypeId, IParallelCalculate* calculate) override;
  IParallelCalculate* getCalculateByNodeId(int nodeTypeId) override;
  void addParallelRoot(IParallelNode* root) override;
  std::vector<IParallelNode*>& getParallelRoot() override;
  int hasExistDirtyNode() override;
  // Stops any earlier run, builds the queues and starts the workers; wait
  // non-zero waits for the run to end.
  void cleanAllDirtyNode(int threadCount, int wait) override;
  CLEAN_EXIT_NOTIFY getLastCleanNotify(CString* text) override;
  int itIsClean() override;
  void setStopSignal() override;
  void waitForClean() override;
  void addCleanListener(ICleanListener* listener) override;
  // Listeners run on the calling thread with the data lock held: they must
  // not call engine operations that take it.
  void fireCleanEvent(CLEAN_EXIT_NOTIFY notify, const wchar_t* text) override;
  // Forgets calculates and listeners; roots stay.
  void resetInit() override;

  // Workers started by the last run (diagnostics and tests).
  int lastWorkerCount();

 private:
  CParallelLock m_dataLock;
  std::unordered_map<int, IParallelCalculate*> m_calculates;
  std::vector<IParallelNode*> m_roots;
  std::vector<ICleanListener*> m_listeners;
  CParallelThread* m_threads;
  CParallelArithmetic* m_arithmetic;
  CLEAN_EXIT_NOTIFY m_lastNotify;
  CString m_lastText;
  CCriticalSectionHandle m_runLock;
  int m_lastWorkers;
};

// Keeps runs out of a scope: the constructor stops a running run and waits
// for it; the destructor, when restart is non-zero, starts a new run
// (waiting for it when threadCount is non-zero).
class TESSEL_API CParallelInterrupt {
 public:
  CParallelInterrupt(IParallelEngine* engine, int restart, int threadCount);
  ~CParallelInterrupt();
  CParallelInterrupt(const CParallelInterrupt&) = delete;
  CParallelInterrupt& operator=(const CParallelInterrupt&) = delete;

 private:
  IParallelEngine* m_engine;
  int m_restart;
  int m_threadCount;
};

}  // namespace parallel
}  // namespace tessel

#endif
