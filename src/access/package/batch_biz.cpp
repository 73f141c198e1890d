/*
 * Runs load and save jobs for package entries on a pool of worker threads. A loader or saver
 * collects BATCHJOB records. loadAllDocument or saveAllDocument then moves them into a
 * CBatchBizThreadPool, whose workers each take one job at a time from the shared queue, run it and
 * tell the listener it completed. The first exception any job throws is recorded by the pool,
 * which then stops every worker. Jobs added while a batch runs go straight into the running pool,
 * and the pool is restarted until its queue stays empty or an error is recorded.
 */
#include "tessel/access/package/batch_biz.h"

#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "tessel/access/package/package_helper.h"
#include "tessel/access/stream/streams.h"
#include "tessel/access/xml/xml_document.h"
#include "tessel/access/xml/xmdx.h"
#include "tessel/access/xml/xmdx_cursor.h"
#include "tessel/commkit/util/file_toolkit.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/text.h"

namespace tessel {
namespace access {

namespace {

const wchar_t kUnsupported[] = L"不支持的文件格式 ";
const wchar_t kUnpackFailed[] = L"文件包中文件解压错误：";

// Folds ASCII case, so "A.XMDX" and "a.xmdx" compare equal with L".xmdx"; a null name is handled
// as an empty one.
CString LowerExtension(const wchar_t* name) {
  return AsciiToLower(commkit::CFileToolkit::GetFileExtendName(name ? CString(name) : CString()));
}

[[noreturn]] void Fail(const CString& text) { throw Exception(text.c_str()); }

// The bytes written so far as a read stream that owns them.
std::unique_ptr<IRandomReadStream> ToReadStream(CMemoryDataWriteStream& out) {
  c_buffer_ptr buffer = c_buffer_ptr::alloc(out.GetLength());
  out.CopyBuffer(buffer.get());
  return std::unique_ptr<IRandomReadStream>(new CMemoryDataReadStream(buffer));
}

// Opens the XMDX document on stream and lets the storage read its root.
void LoadXmdxStorage(IRandomReadStream* stream, IXmdxStorage* storage, const wchar_t* name) {
  CXmdxDocumentReader reader(stream);
  CXmdxElmReader root(reader);
  // A missing root means the document could not be read; the reader's own error text is preferred,
  // and the generic message naming the entry is used only when it gave none.
  if (root.IsNone()) {
    CString error = reader.getLastError();
    Fail(error.empty() ? CString(kUnpackFailed) + name : error);
  }
  storage->load(root.Get());
}

void LoadXml(CFilePackageHelper& helper, FILEENTRY* entry, CXmlDocument& document) {
  if (!helper.loadXmlDocument(entry, &document)) Fail(helper.getLastError());
}

// The job kind picks the storage type and the extension picks the reader. An XMDX job reads
// ".xmdx" directly and converts ".xml" or ".xmd" to XMDX in memory first; an XMD job accepts only
// ".xml" or ".xmd". Any other pairing, such as an XMD job on "a.xmdx", falls through to the
// unsupported-format error at the end.
void RunLoad(IFilePackage* package, const BATCHJOB& job) {
  CString ext = LowerExtension(job.name);
  bool xmlOrXmd = ext == L".xml" || ext == L".xmd";
  if (job.kind & BATCHJOB_XMDX) {
    IXmdxStorage* storage = static_cast<IXmdxStorage*>(job.storage);
    if (ext == L".xmdx") {
      std::unique_ptr<IRandomReadStream> stream = package->getReadStream(job.entry);
      if (!stream) Fail(CString(kUnpackFailed) + job.name);
      LoadXmdxStorage(stream.get(), storage, job.name);
      return;
    }
    if (xmlOrXmd) {
      CFilePackageHelper helper(package);
      CMemoryDataWriteStream out;
      {
        CXmlDocument document;
        LoadXml(helper, job.entry, document);
        CXmdxDocumentWriter writer(&out);
        if (!CXmdxHelper::xmd2xmdx(&document, &writer)) {
          CString error = writer.getLastError();
          Fail(error.empty() ? CString(kUnpackFailed) + job.name : error);
        }
      }
      std::unique_ptr<IRandomReadStream> in = ToReadStream(out);
      LoadXmdxStorage(in.get(), storage, job.name);
      return;
    }
  } else if (xmlOrXmd) {
    CFilePackageHelper helper(package);
    CXmlDocument document;
    LoadXml(helper, job.entry, document);
    static_cast<IXmdStorage*>(job.storage)->load(document.GetElementRoot());
    return;
  }
  Fail(CString(kUnsupported) + job.name);
}

// XMDX jobs serialise into memory and add the bytes as a new entry named job.name; XMD jobs let
// the storage fill an XML root, and the helper then writes it using job.param.
void RunSave(IFilePackage* package, const BATCHJOB& job) {
  if (job.kind & BATCHJOB_XMDX) {
    CMemoryDataWriteStream out;
    {
      CXmdxDocumentWriter writer(&out);
      static_cast<IXmdxStorage*>(job.storage)->save(&writer);
      // Closed inside the scope, before out is read back by ToReadStream.
      writer.close();
    }
    package->putNextEntry(job.name, ToReadStream(out));
    return;
  }
  CXmlDocument document;
  static_cast<IXmdStorage*>(job.storage)->save(document.GetElementRoot());
  CFilePackageHelper helper(package);
  if (!helper.saveXmlDocument(job.name, &document, job.param)) Fail(helper.getLastError());
}

void RunBatchJob(IFilePackage* package, const BATCHJOB& job) {
  if (!package) Fail(L"空指针");
  // Only the SAVE bit decides the direction: any job without it is run as a load.
  if (job.kind & BATCHJOB_SAVE)
    RunSave(package, job);
  else
    RunLoad(package, job);
}

// A job record for name; refuses names that do not fit it.
BATCHJOB MakeJob(const wchar_t* name, uint32_t kind, void* storage) {
  // The name's length is checked in UTF-16 units, not in wchar_t count. Zeroing the record first
  // leaves entry, param and the unused tail of name at zero.
  if (!name || !storage) Fail(L"空指针");
  size_t length = std::wcslen(name);
  if (Utf16Length(name, length) > BATCHJOB_MAX_NAME) Fail(L"文件名称超出允许的长度。");
  BATCHJOB job;
  std::memset(&job, 0, sizeof(job));
  std::memcpy(job.name, name, length * sizeof(wchar_t));
  job.kind = kind;
  job.storage = storage;
  return job;
}

}  // namespace

// ------------------------------------------------------------------ CBatchBizThread

CBatchBizThread::CBatchBizThread(CBatchBizThreadPool* pool) : m_pool(pool), m_package(nullptr), m_stop(false) {
  // A null m_package means no job is held, so Run fetches one before its first pass.
  std::memset(&m_job, 0, sizeof(m_job));
}

CBatchBizThread::~CBatchBizThread() {}

void CBatchBizThread::setStopSignal() {
  CCriticalSectionSync sync(m_stopLock);
  m_stop = true;
}

bool CBatchBizThread::isStopped() {
  CCriticalSectionSync sync(m_stopLock);
  return m_stop;
}

// Each pass takes one job, runs it and drops the package pointer again. The stop flag is tested
// only between jobs, so a job that is running always finishes before the worker sees an abort.
// When getNextJob refuses, because the queue is empty or an error is recorded, the worker stops
// itself and returns.
int CBatchBizThread::Run() {
  while (!isStopped()) {
    if (!m_package) {
      if (!m_pool->getNextJob(&m_job)) {
        setStopSignal();
        break;
      }
      // Every job in a pool runs against the one package the pool was built with.
      m_package = m_pool->getPackage();
    }
    // Nothing may leave the thread: whatever a job throws fails the batch.
    CString error;
    bool failed = true;
    try {
      RunBatchJob(m_package, m_job);
      // Called on the worker thread, and only when the job returned without throwing.
      if (IFilePackageBizListener* listener = m_pool->getListener()) listener->onEntryComplete(m_job.name);
      failed = false;
    } catch (Exception& e) {
      error = e.what();
    } catch (CAtlException& e) {
      error = ExpParam(e).what();
    } catch (std::exception& e) {
      error = ExpParam(e).what();
    } catch (...) {
    }
    if (failed) {
      // An empty text would read as success: the job gets one of its own.
      if (error.empty()) error = Format(L"文件包任务失败：%s", m_job.name);
      // abort sets the stop flag on every worker, this one included, so the loop ends at its next
      // test.
      m_pool->abort(error);
    }
    m_package = nullptr;
  }
  return 0;
}

// ------------------------------------------------------------------ CBatchBizThreadPool

CBatchBizThreadPool::CBatchBizThreadPool(IFilePackage* package) : m_package(package), m_listener(nullptr) {}

CBatchBizThreadPool::~CBatchBizThreadPool() { stop(); }

void CBatchBizThreadPool::addBatchJob(const BATCHJOB& job) {
  CCriticalSectionSync sync(m_jobLock);
  m_jobs.push_back(job);
}

// Jobs are taken from the back: if A, B and C are added in that order, C is the first to start.
bool CBatchBizThreadPool::getNextJob(BATCHJOB* job) {
  CCriticalSectionSync sync(m_jobLock);
  // After a failure nothing more starts, even for a worker that has not yet
  // seen its stop flag.
  if (m_jobs.empty() || !m_error.empty()) return false;
  *job = m_jobs.back();
  m_jobs.pop_back();
  return true;
}

// Any earlier workers are stopped, joined and deleted first, which also clears an error left by a
// previous run.
void CBatchBizThreadPool::start(int threadCount) {
  stop();
  // With no threads requested nothing runs; the queue is kept and no error is set.
  if (threadCount < 1) return;
  // Every worker is registered before the first runs, so an abort reaches all.
  std::vector<CBatchBizThread*> created;
  {
    CCriticalSectionSync sync(m_workerLock);
    for (int i = 0; i < threadCount; ++i) {
      std::unique_ptr<CBatchBizThread> worker(new CBatchBizThread(this));
      // A worker without a thread handle is deleted by the unique_ptr when it goes out of scope
      // and is not counted.
      if (!worker->GetHandle()) continue;
      m_workers.push_back(worker.get());
      created.push_back(worker.release());
    }
  }
  // With no worker at all the pool records an error, so the caller sees a failure rather than an
  // empty run.
  if (created.empty()) {
    abort(L"创建文件包任务线程失败。");
    return;
  }
  for (CBatchBizThread* worker : created) worker->Resume();
}

void CBatchBizThreadPool::waitForExit() {
  std::vector<CBatchBizThread*> workers;
  {
    CCriticalSectionSync sync(m_workerLock);
    workers = m_workers;
  }
  // Joined outside the lock: an aborting worker takes it to reach the others.
  for (CBatchBizThread* worker : workers) worker->Join(THREAD_WAIT_INFINITE);
}

void CBatchBizThreadPool::abort(const CString& text) {
  {
    CCriticalSectionSync sync(m_jobLock);
    // Only the first text is kept, so a later failure cannot replace the one that stopped the
    // batch. An empty text is replaced, which keeps m_error non-empty and makes getNextJob refuse
    // further jobs.
    if (m_error.empty()) m_error = text.empty() ? CString(L"文件包任务失败。") : text;
  }
  // Taken only after m_jobLock is released; abort never holds both locks at once.
  CCriticalSectionSync sync(m_workerLock);
  for (CBatchBizThread* worker : m_workers) worker->setStopSignal();
}

// The order is signal, join, then delete, so no worker is freed while its thread may still run.
// The queued jobs are not touched.
void CBatchBizThreadPool::stop() {
  {
    CCriticalSectionSync sync(m_workerLock);
    for (CBatchBizThread* worker : m_workers) worker->setStopSignal();
  }
  waitForExit();
  {
    CCriticalSectionSync sync(m_workerLock);
    for (CBatchBizThread* worker : m_workers) delete worker;
    m_workers.clear();
  }
  CCriticalSectionSync sync(m_jobLock);
  m_error.clear();
}

CString CBatchBizThreadPool::getErrorText() {
  CCriticalSectionSync sync(m_jobLock);
  return m_error;
}

size_t CBatchBizThreadPool::getQueuedCount() {
  CCriticalSectionSync sync(m_jobLock);
  return m_jobs.size();
}

// ------------------------------------------------------------------ loader and saver

namespace {

// Runs the jobs handed to pool on threadCount workers until none is left
// (jobs added while the workers wind down get a further round) and returns
// the failure text. runningPool is the owner's "batch running" pointer,
// cleared under its lock once no job can join the batch any more.
CString RunPool(CBatchBizThreadPool* pool, int threadCount, CCriticalSectionHandle& lock,
                CBatchBizThreadPool*& runningPool) {
  // If a job is added after the workers have found the queue empty, getQueuedCount returns 1 and
  // another round starts. The test and the clearing of runningPool happen under the owner's lock,
  // which AddJob also takes. A job added before the pointer is cleared is therefore seen here; one
  // added after it goes to the owner's list for a later batch.
  for (;;) {
    pool->start(threadCount);
    pool->waitForExit();
    CString error = pool->getErrorText();
    CCriticalSectionSync sync(lock);
    if (!error.empty() || threadCount < 1 || pool->getQueuedCount() == 0) {
      runningPool = nullptr;
      return error;
    }
  }
}

// Creates the batch's pool and hands it the pending jobs in the order added.
std::unique_ptr<CBatchBizThreadPool> BeginBatch(IFilePackage* package, IFilePackageBizListener* const& listener,
                                                CCriticalSectionHandle& lock, std::vector<BATCHJOB>& jobs,
                                                CBatchBizThreadPool*& runningPool) {
  std::unique_ptr<CBatchBizThreadPool> pool(new CBatchBizThreadPool(package));
  CCriticalSectionSync sync(lock);
  // Thrown before any pending job is moved, so the owner's list is kept for a later call.
  if (runningPool) Fail(L"文件包批处理正在运行。");
  pool->setListener(listener);
  for (const BATCHJOB& job : jobs) pool->addBatchJob(job);
  jobs.clear();
  runningPool = pool.get();
  return pool;
}

// Clears the running pointer when the batch leaves early (out of memory).
struct BatchEnd {
  CCriticalSectionHandle& lock;
  CBatchBizThreadPool*& runningPool;
  ~BatchEnd() {
    CCriticalSectionSync sync(lock);
    runningPool = nullptr;
  }
};

// Until a batch starts the job waits in the owner's list; while a batch runs it joins that pool's
// queue directly.
void AddJob(const BATCHJOB& job, CCriticalSectionHandle& lock, std::vector<BATCHJOB>& jobs,
            CBatchBizThreadPool* runningPool) {
  CCriticalSectionSync sync(lock);
  if (runningPool)
    runningPool->addBatchJob(job);
  else
    jobs.push_back(job);
}

}  // namespace

CFilePackageBizLoader::CFilePackageBizLoader(IFilePackage* package)
    : m_package(package), m_pool(nullptr), m_listener(nullptr) {}

CFilePackageBizLoader::~CFilePackageBizLoader() {}

void CFilePackageBizLoader::addJob(const BATCHJOB& job) { AddJob(job, m_lock, m_jobs, m_pool); }

void CFilePackageBizLoader::addEntryBizObject(FILEENTRY* const entry, IXmdxStorage* storage) {
  if (!entry) Fail(L"空指针");
  BATCHJOB job = MakeJob(entry->name, BATCHJOB_LOAD | BATCHJOB_XMDX, storage);
  job.entry = entry;
  addJob(job);
}

void CFilePackageBizLoader::addEntryBizObject(FILEENTRY* const entry, IXmdStorage* storage) {
  if (!entry) Fail(L"空指针");
  BATCHJOB job = MakeJob(entry->name, BATCHJOB_LOAD | BATCHJOB_XMD, storage);
  job.entry = entry;
  addJob(job);
}

void CFilePackageBizLoader::setCompleteListener(IFilePackageBizListener* listener) {
  CCriticalSectionSync sync(m_lock);
  m_listener = listener;
}

void CFilePackageBizLoader::loadAllDocument(int threadCount) {
  std::unique_ptr<CBatchBizThreadPool> pool = BeginBatch(m_package, m_listener, m_lock, m_jobs, m_pool);
  // end clears m_pool even when RunPool throws.
  BatchEnd end{m_lock, m_pool};
  CString error = RunPool(pool.get(), threadCount, m_lock, m_pool);
  // The pool's destructor stops and joins its workers, so no worker is still running once the
  // error is thrown.
  pool.reset();
  if (!error.empty()) Fail(error);
}

CFilePackageBizSaver::CFilePackageBizSaver(IFilePackage* package)
    : m_package(package), m_pool(nullptr), m_listener(nullptr) {}

CFilePackageBizSaver::~CFilePackageBizSaver() {}

void CFilePackageBizSaver::addJob(const BATCHJOB& job) { AddJob(job, m_lock, m_jobs, m_pool); }

void CFilePackageBizSaver::addEntryBizObject(const wchar_t* name, IXmdxStorage* storage) {
  BATCHJOB job = MakeJob(name, BATCHJOB_SAVE | BATCHJOB_XMDX, storage);
  // MakeJob has already checked for null and length; nothing is queued if the extension is
  // refused.
  if (LowerExtension(name) != L".xmdx") Fail(CString(kUnsupported) + name);
  addJob(job);
}

void CFilePackageBizSaver::addEntryBizObject(const wchar_t* name, IXmdStorage* storage, int param) {
  BATCHJOB job = MakeJob(name, BATCHJOB_SAVE | BATCHJOB_XMD, storage);
  CString ext = LowerExtension(name);
  if (ext != L".xml" && ext != L".xmd") Fail(CString(kUnsupported) + name);
  job.param = param;
  addJob(job);
}

void CFilePackageBizSaver::setCompleteListener(IFilePackageBizListener* listener) {
  CCriticalSectionSync sync(m_lock);
  m_listener = listener;
}

// The inner block clears m_pool and throws on error before the submit, so the package is submitted
// only after a batch that had no error, and only when submitAfter is non-zero.
void CFilePackageBizSaver::saveAllDocument(int threadCount, int submitAfter) {
  std::unique_ptr<CBatchBizThreadPool> pool = BeginBatch(m_package, m_listener, m_lock, m_jobs, m_pool);
  {
    BatchEnd end{m_lock, m_pool};
    CString error = RunPool(pool.get(), threadCount, m_lock, m_pool);
    pool.reset();
    if (!error.empty()) Fail(error);
  }
  if (submitAfter && m_package) m_package->submit(L"");
}

}  // namespace access
}  // namespace tessel
