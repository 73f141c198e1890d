/*
 * Cleans dirty nodes in parallel on worker threads. CParallelEngine keeps the roots, the
 * calculates per node type id and the listeners under a reader/writer data lock. cleanAllDirtyNode
 * stops any earlier run, fires CLEAN_START, has the arithmetic build its queue and then starts
 * CParallelThread with a worker count. Each CParallelNodeRun takes nodes from the arithmetic, runs
 * the calculate registered for the node's type and reports each completion. When the last worker
 * reports its exit, CParallelThread fires a single clean event carrying the most severe notify.
 * CParallelInterrupt pauses a running clean for a scope and can restart it afterwards.
 */
#include "tessel/parallel/engine/parallel_engine.h"

#include <exception>
#include <typeinfo>

#include "platform/platform.h"
#include "tessel/foundation/exception.h"

namespace tessel {
namespace parallel {

namespace {
const wchar_t kStartText[] = L"开始清理脏数据结点。";
const wchar_t kNormalExitText[] = L"正常退出。";
const wchar_t kStopText[] = L" 计算时遇到停止请求。";
const wchar_t kNoCalculateText[] = L" 没有对应的计算对象。";
const wchar_t kUnknownErrorText[] = L" 计算时遇到未知异常。";
const wchar_t kNoThreadText[] = L"无法创建计算线程。";

// Uses the node's dynamic type name as the prefix of messages. A null node gives an empty prefix.
CString NodeClassName(IParallelNode* node) {
  if (!node) return CString();
  return platform::TypeDisplayName(typeid(*node).name());
}
}  // namespace

void CNullParallelCalculate::onNodeCalculate(IParallelNode*) {}

// ------------------------------------------------------------------ CParallelLock guards

CDataWriteSync::CDataWriteSync(CParallelLock& lock) : m_lock(lock), m_held(lock.m_writer.Wait()) {}

// Releases only when the wait in the constructor succeeded.
CDataWriteSync::~CDataWriteSync() {
  if (m_held) m_lock.m_writer.Release();
}

// Only the first reader takes the writer lock, on behalf of all readers, and later readers just
// count. The mutex keeps the count and that acquisition together. A failed wait leaves the guard
// unheld and the count unchanged.
CDataReadSync::CDataReadSync(CParallelLock& lock) : m_lock(lock), m_held(false) {
  std::lock_guard<std::mutex> guard(m_lock.m_mutex);
  if (m_lock.m_readers == 0 && !m_lock.m_writer.Wait()) return;
  ++m_lock.m_readers;
  m_held = true;
}

// The last reader out gives the writer lock back.
CDataReadSync::~CDataReadSync() {
  if (!m_held) return;
  std::lock_guard<std::mutex> guard(m_lock.m_mutex);
  if (--m_lock.m_readers == 0) m_lock.m_writer.Release();
}

// ------------------------------------------------------------------ CParallelNodeRun

CParallelNodeRun::CParallelNodeRun(CParallelThread* owner) : m_owner(owner), m_stop(false) {}

CParallelNodeRun::~CParallelNodeRun() {}

void CParallelNodeRun::setStopSignal() {
  CCriticalSectionSync sync(m_stopLock);
  m_stop.store(true);
}

// A worker stops on its own flag or on the run-wide flag its owner raises.
bool CParallelNodeRun::stopRequested() const { return m_stop.load() || m_owner->m_runStop.load(); }

void CParallelNodeRun::exitWith(CLEAN_EXIT_NOTIFY notify, IParallelNode* node, const wchar_t* message) {
  m_owner->threadExitNotify(this, notify, NodeClassName(node) + message);
}

// The engine and arithmetic are read once, as start stored them.
int CParallelNodeRun::Run() {
  IParallelEngine* engine = nullptr;
  IParallelArithmetic* arithmetic = nullptr;
  m_owner->getStartParam(&engine, &arithmetic);
  IParallelCalculate* lastCalculate = nullptr;
  int lastTypeId = 0;
  for (;;) {
    PARALLEL_NODE pn;
    if (!arithmetic->getNextDirtyNode(pn)) {
      m_owner->threadExitNotify(this, CLEAN_NORMAL_EXIT, kNormalExitText);
      return 0;
    }
    // The node is still reported, as failed: it stays dirty, but its level's remaining count
    // drops, so workers waiting on that level are not left waiting.
    if (stopRequested()) {
      exitWith(CLEAN_STOP_REQUEST, pn.node, kStopText);
      arithmetic->calculateComplete(pn, 1);
      return 0;
    }
    // Whatever the host's code throws ends this run with CLEAN_ERROR, never
    // the process: an exception leaving a thread would terminate it.
    CString error;
    bool failed = true;
    try {
      // Calculates are registered before runs, so the last look-up stays good.
      int typeId = pn.node->getNodeTypeId();
      // Consecutive nodes of the same type reuse the calculate looked up last time.
      if (!lastCalculate || typeId != lastTypeId) {
        lastCalculate = engine->getCalculateByNodeId(typeId);
        lastTypeId = typeId;
      }
      IParallelCalculate* calculate = lastCalculate;
      if (!calculate) {
        error = NodeClassName(pn.node) + kNoCalculateText;
      } else {
        calculate->onNodeCalculate(pn.node);
        failed = false;
      }
    } catch (ExpParam& e) {
      error = NodeClassName(pn.node) + ExpParam(e).what();
    } catch (Exception& e) {
      error = NodeClassName(pn.node) + ExpParam(e).what();
    } catch (CAtlException& e) {
      error = NodeClassName(pn.node) + ExpParam(e).what();
    } catch (std::exception& e) {
      error = NodeClassName(pn.node) + ExpParam(e).what();
    } catch (...) {
      error = NodeClassName(pn.node) + kUnknownErrorText;
    }
    // The exit is reported before completion, so the run-wide stop is raised before this
    // completion can let other workers move to the next level.
    if (failed) {
      m_owner->threadExitNotify(this, CLEAN_ERROR, error);
      arithmetic->calculateComplete(pn, 1);
      return 0;
    }
    // A completion without failure marks the node clean. A stop is checked only after that.
    arithmetic->calculateComplete(pn, 0);
    if (stopRequested()) {
      exitWith(CLEAN_STOP_REQUEST, pn.node, kStopText);
      return 0;
    }
  }
}

// ------------------------------------------------------------------ CParallelThread

CParallelThread::CParallelThread() : m_engine(nullptr), m_arithmetic(nullptr), m_running(0), m_runStop(false) {}

CParallelThread::~CParallelThread() {
  setStopSignal();
  waitForExit();
}

// Workers without a thread handle are dropped. m_running is set to the number actually kept before
// any worker is resumed, so the exit count in threadExitNotify matches. With no workers, a
// CLEAN_ERROR event is fired instead.
void CParallelThread::start(IParallelEngine* engine, IParallelArithmetic* arithmetic, int threadCount) {
  CCriticalSectionSync sync(m_workerLock);
  m_engine = engine;
  m_arithmetic = arithmetic;
  m_runStop.store(false);
  // All workers exist before the first runs: a failing worker walks the array.
  for (int i = 0; i < threadCount; ++i) {
    CParallelNodeRun* worker = new CParallelNodeRun(this);
    if (!worker->GetHandle()) {
      delete worker;
      continue;
    }
    m_workers.push_back(worker);
  }
  {
    CCriticalSectionSync exits(m_exitLock);
    m_running = static_cast<int>(m_workers.size());
  }
  if (m_workers.empty()) {
    if (m_engine) m_engine->fireCleanEvent(CLEAN_ERROR, kNoThreadText);
    return;
  }
  for (CParallelNodeRun* worker : m_workers) worker->Resume();
}

// Also returns 1 when there are no workers.
int CParallelThread::hasExit() {
  CCriticalSectionSync sync(m_workerLock);
  for (CParallelNodeRun* worker : m_workers) {
    if (!worker->HasExit()) return 0;
  }
  return 1;
}

void CParallelThread::raiseRunStop() { m_runStop.store(true); }

void CParallelThread::setStopSignal() {
  CCriticalSectionSync sync(m_workerLock);
  raiseRunStop();
  for (CParallelNodeRun* worker : m_workers) worker->setStopSignal();
}

// Joins every worker, then deletes them and clears the exit records, so the next start begins with
// an empty list.
void CParallelThread::waitForExit() {
  CCriticalSectionSync sync(m_workerLock);
  for (CParallelNodeRun* worker : m_workers) worker->Join(THREAD_WAIT_INFINITE);
  for (CParallelNodeRun* worker : m_workers) delete worker;
  m_workers.clear();
  CCriticalSectionSync exits(m_exitLock);
  m_exits.clear();
}

void CParallelThread::forceStopAndWait() {
  setStopSignal();
  waitForExit();
}

void CParallelThread::getStartParam(IParallelEngine** engine, IParallelArithmetic** arithmetic) {
  if (engine) *engine = m_engine;
  if (arithmetic) *arithmetic = m_arithmetic;
}

int CParallelThread::workerCount() {
  CCriticalSectionSync sync(m_workerLock);
  return static_cast<int>(m_workers.size());
}

// The last worker to report fires the engine event.
void CParallelThread::threadExitNotify(CParallelNodeRun* worker, CLEAN_EXIT_NOTIFY notify, const CString& text) {
  CCriticalSectionSync sync(m_exitLock);
  if (notify == CLEAN_ERROR) {
    // One failure stops the run; every worker sees it before this one
    // completes its node and may open a gate.
    raiseRunStop();
    for (CParallelNodeRun* other : m_workers) {
      if (other != worker && !other->HasExit()) other->setStopSignal();
    }
  }
  m_exits.push_back(ExitRecord{notify, text});
  if (--m_running == 0) callEngineFireCleanEvent();
}

// Picks the greatest notify value; among equal values, the text of the last record wins. With no
// records, this is a normal exit with its default text.
void CParallelThread::callEngineFireCleanEvent() {
  CLEAN_EXIT_NOTIFY notify = CLEAN_NORMAL_EXIT;
  CString text = kNormalExitText;
  for (const ExitRecord& r : m_exits) {
    if (r.notify >= notify) {
      notify = r.notify;
      text = r.text;
    }
  }
  if (m_engine) m_engine->fireCleanEvent(notify, text.c_str());
}

// ------------------------------------------------------------------ CParallelEngine

CParallelEngine::CParallelEngine()
    : m_threads(new CParallelThread),
      m_arithmetic(new CParallelArithmetic),
      m_lastNotify(CLEAN_NORMAL_EXIT),
      m_lastWorkers(0) {}

CParallelEngine::~CParallelEngine() {
  resetInit();
  delete m_threads;
  delete m_arithmetic;
}

// Replaces any calculate already registered for the id.
void CParallelEngine::registerCalculate(int nodeTypeId, IParallelCalculate* calculate) {
  m_calculates[nodeTypeId] = calculate;
}

IParallelCalculate* CParallelEngine::getCalculateByNodeId(int nodeTypeId) {
  std::unordered_map<int, IParallelCalculate*>::const_iterator it = m_calculates.find(nodeTypeId);
  return it == m_calculates.end() ? nullptr : it->second;
}

void CParallelEngine::addParallelRoot(IParallelNode* root) {
  CDataWriteSync sync(m_dataLock);
  root->setParallelEngine(this);
  m_roots.push_back(root);
}

// The read guard is taken and dropped before returning; the caller gets the live vector itself.
std::vector<IParallelNode*>& CParallelEngine::getParallelRoot() {
  { CDataReadSync sync(m_dataLock); }
  return m_roots;
}

int CParallelEngine::hasExistDirtyNode() {
  CDataReadSync sync(m_dataLock);
  for (IParallelNode* root : m_roots) {
    PARALLEL_STATUS s = root->getCalcStatus();
    if (s == PARALLEL_INIT || s == PARALLEL_DIRTY) return 1;
  }
  return 0;
}

// m_runLock makes starts run one at a time. Example: with n = 5, a threadCount of 3 gives 3, while
// 8 or 0 gives 5. Waiting happens outside the lock.
void CParallelEngine::cleanAllDirtyNode(int threadCount, int wait) {
  {
    CCriticalSectionSync run(m_runLock);
    setStopSignal();
    waitForClean();
    fireCleanEvent(CLEAN_START, kStartText);
    m_arithmetic->buildParallelQueue(this);
    int n = m_arithmetic->calcNeedThreadCount(1);
    int workers = (threadCount > 0 && threadCount <= n) ? threadCount : n;
    m_lastWorkers = workers;
    m_threads->start(this, m_arithmetic, workers);
  }
  if (wait) waitForClean();
}

CLEAN_EXIT_NOTIFY CParallelEngine::getLastCleanNotify(CString* text) {
  CDataReadSync sync(m_dataLock);
  if (text) *text = m_lastText;
  return m_lastNotify;
}

// Returns 1 while some worker has not exited, and 0 once all have exited or none exist.
int CParallelEngine::itIsClean() { return m_threads->hasExit() ? 0 : 1; }
void CParallelEngine::setStopSignal() { m_threads->setStopSignal(); }
void CParallelEngine::waitForClean() { m_threads->waitForExit(); }

void CParallelEngine::addCleanListener(ICleanListener* listener) {
  CDataWriteSync sync(m_dataLock);
  m_listeners.push_back(listener);
}

// Null text is stored as empty, and null listeners are skipped. Runs on a worker thread when
// reached through callEngineFireCleanEvent.
void CParallelEngine::fireCleanEvent(CLEAN_EXIT_NOTIFY notify, const wchar_t* text) {
  CDataWriteSync sync(m_dataLock);
  m_lastNotify = notify;
  m_lastText = text ? text : L"";
  for (ICleanListener* listener : m_listeners) {
    if (listener) listener->onCleanNotify(this, notify, text);
  }
}

// Workers are stopped and joined before the tables they read are cleared.
void CParallelEngine::resetInit() {
  setStopSignal();
  waitForClean();
  CDataWriteSync sync(m_dataLock);
  m_calculates.clear();
  m_listeners.clear();
}

int CParallelEngine::lastWorkerCount() { return m_lastWorkers; }

// ------------------------------------------------------------------ CParallelInterrupt

CParallelInterrupt::CParallelInterrupt(IParallelEngine* engine, int restart, int threadCount)
    : m_engine(engine), m_restart(restart), m_threadCount(threadCount) {
  // Stops only when itIsClean reports a worker still running.
  if (m_engine && m_engine->itIsClean()) {
    m_engine->setStopSignal();
    m_engine->waitForClean();
  }
}

CParallelInterrupt::~CParallelInterrupt() {
  // m_threadCount is passed as the wait flag too, so a nonzero count waits for the restarted clean
  // to finish.
  if (m_engine && m_restart) m_engine->cleanAllDirtyNode(m_threadCount, m_threadCount);
}

}  // namespace parallel
}  // namespace tessel
