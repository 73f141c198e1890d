// Loading and saving many business objects of one package on worker threads.
//
// CFilePackageBizLoader and CFilePackageBizSaver collect jobs (an entry or an
// entry name with the storage that belongs to it) and run them all on a
// CBatchBizThreadPool: parsing and building of the documents run in
// parallel, the package's own lock serialises its entry table. The first job
// that fails stops the rest (jobs not yet started do not run) and its text
// is thrown from loadAllDocument / saveAllDocument as tessel::Exception.
//
// Storages and entries belong to the caller and the package and must outlive
// the batch. Storages are called on worker threads, each by one job only.
#ifndef TESSEL_ACCESS_PACKAGE_BATCH_BIZ_H
#define TESSEL_ACCESS_PACKAGE_BATCH_BIZ_H

#include <cstdint>
#include <vector>

#include "tessel/access/package/file_package.h"
#include "tessel/access/package/xmd_storage.h"
#include "tessel/config.h"
#include "tessel/foundation/thread.h"
#include "tessel/foundation/types.h"

namespace tessel {
namespace access {

enum : uint32_t {
  BATCHJOB_XMD = 1,    // storage is an IXmdStorage
  BATCHJOB_XMDX = 2,   // storage is an IXmdxStorage
  BATCHJOB_LOAD = 4,
  BATCHJOB_SAVE = 8,
  BATCHJOB_MAX_NAME = 259,  // UTF-16 units of a job's entry name
};

// One job, copied by value through the queues (536 bytes on 32-bit targets).
struct BATCHJOB {
  FILEENTRY* entry;   // load jobs: the entry to read
  wchar_t name[260];  // the entry name, NUL-terminated
  uint32_t kind;      // BATCHJOB_XMD or BATCHJOB_XMDX, plus LOAD or SAVE
  void* storage;      // the IXmdStorage* or IXmdxStorage*
  int param;          // the extra argument of an XMD save
};

static_assert(sizeof(void*) != 4 || sizeof(wchar_t) != 2 || sizeof(BATCHJOB) == 536,
              "the job record is 536 bytes on 32-bit Windows");

class TESSEL_API IFilePackageBizListener {
 public:
  virtual ~IFilePackageBizListener() {}
  // Called on the worker thread after each job has run without failure; a
  // listener that throws fails the batch like the job itself.
  virtual void onEntryComplete(const wchar_t* name) = 0;
};

class TESSEL_API IFilePackageBatchBiz {
 public:
  virtual ~IFilePackageBatchBiz() {}
  virtual void addBatchJob(const BATCHJOB& job) = 0;
};

class CBatchBizThreadPool;

class TESSEL_API CBatchBizThread : public CThreadImpl<CBatchBizThread, CThreadT<1> > {
 public:
  // Created suspended: the pool registers it, then resumes it.
  explicit CBatchBizThread(CBatchBizThreadPool* pool);
  ~CBatchBizThread() override;
  CBatchBizThread(const CBatchBizThread&) = delete;
  CBatchBizThread& operator=(const CBatchBizThread&) = delete;

  // Until stopped: takes a job from the pool, runs it, drops it. A failing
  // job aborts the pool with its text.
  int Run();
  void setStopSignal();
  bool isStopped();

 private:
  CBatchBizThreadPool* m_pool;
  IFilePackage* m_package;  // of the current job; null without one
  BATCHJOB m_job;
  bool m_stop;
  CCriticalSectionHandle m_stopLock;
};

class TESSEL_API CBatchBizThreadPool : public IFilePackageBatchBiz {
 public:
  explicit CBatchBizThreadPool(IFilePackage* package);
  // Stops and deletes the workers (each finishes its current job first).
  ~CBatchBizThreadPool() override;
  CBatchBizThreadPool(const CBatchBizThreadPool&) = delete;
  CBatchBizThreadPool& operator=(const CBatchBizThreadPool&) = delete;

  // Queues a job; the queue is a stack: the last job handed over runs first.
  void addBatchJob(const BATCHJOB& job) override;
  // Stops any previous workers, then starts threadCount new ones (none for
  // fewer than 1). A worker that cannot be created aborts the pool.
  void start(int threadCount);
  // Blocks until every worker has ended.
  void waitForExit();
  // Records the first failure's text (an empty one is given a text of its
  // own) and tells every worker to stop after its current job.
  void abort(const CString& text);
  // Sets every worker's stop flag, waits for each and deletes it; clears the
  // error text.
  void stop();

  // A worker's request: the last queued job, or false (and no job) when the
  // queue is empty or the pool was aborted.
  bool getNextJob(BATCHJOB* job);
  IFilePackage* getPackage() const { return m_package; }
  void setListener(IFilePackageBizListener* listener) { m_listener = listener; }
  IFilePackageBizListener* getListener() const { return m_listener; }
  CString getErrorText();
  size_t getQueuedCount();

 private:
  CCriticalSectionHandle m_jobLock;  // the queue and the error text
  std::vector<BATCHJOB> m_jobs;
  CCriticalSectionHandle m_workerLock;
  std::vector<CBatchBizThread*> m_workers;
  CString m_error;
  IFilePackage* m_package;
  IFilePackageBizListener* m_listener;
};

// Collects load jobs and runs them.
class TESSEL_API CFilePackageBizLoader {
 public:
  explicit CFilePackageBizLoader(IFilePackage* package);
  ~CFilePackageBizLoader();
  CFilePackageBizLoader(const CFilePackageBizLoader&) = delete;
  CFilePackageBizLoader& operator=(const CFilePackageBizLoader&) = delete;

  // Throws tessel::Exception "空指针" for a null entry or storage. While a
  // batch runs the job joins it.
  void addEntryBizObject(FILEENTRY* const entry, IXmdxStorage* storage);
  void addEntryBizObject(FILEENTRY* const entry, IXmdStorage* storage);
  void setCompleteListener(IFilePackageBizListener* listener);
  // Runs every pending job on threadCount workers (none run for fewer than
  // 1; the pending jobs are dropped then). Throws the first failure's text.
  void loadAllDocument(int threadCount);

 private:
  void addJob(const BATCHJOB& job);

  IFilePackage* m_package;
  CCriticalSectionHandle m_lock;
  std::vector<BATCHJOB> m_jobs;
  CBatchBizThreadPool* m_pool;
  IFilePackageBizListener* m_listener;
};

// Collects save jobs and runs them; an IXmdxStorage needs a ".xmdx" name, an
// IXmdStorage ".xml" or ".xmd" (else "不支持的文件格式 " + name).
class TESSEL_API CFilePackageBizSaver {
 public:
  explicit CFilePackageBizSaver(IFilePackage* package);
  ~CFilePackageBizSaver();
  CFilePackageBizSaver(const CFilePackageBizSaver&) = delete;
  CFilePackageBizSaver& operator=(const CFilePackageBizSaver&) = delete;

  // Throw tessel::Exception for a wrong extension, a null name or storage
  // ("空指针") and a name over 259 UTF-16 units ("文件名称超出允许的长度。").
  void addEntryBizObject(const wchar_t* name, IXmdxStorage* storage);
  void addEntryBizObject(const wchar_t* name, IXmdStorage* storage, int param);
  void setCompleteListener(IFilePackageBizListener* listener);
  // As loadAllDocument; then, when submitAfter is not 0 and no job failed,
  // saves the package to its own path (submit("")).
  void saveAllDocument(int threadCount, int submitAfter);

 private:
  void addJob(const BATCHJOB& job);

  IFilePackage* m_package;
  CCriticalSectionHandle m_lock;
  std::vector<BATCHJOB> m_jobs;
  CBatchBizThreadPool* m_pool;
  IFilePackageBizListener* m_listener;
};

}  // namespace access
}  // namespace tessel

#endif
