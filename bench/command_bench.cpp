// Command manager steps and task throughput, each beside a plain baseline:
// an undo stack of two vectors for the commands, a mutex-and-condition-
// variable queue served by one std::thread for the tasks.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tessel/tessel.h"

namespace {

using tessel::commkit::CommandBase;
using tessel::commkit::CommandManager;
using tessel::commkit::CommandStorageFileStream;
using tessel::commkit::CTaskMgr;
using tessel::commkit::IBaseTask;

// Shared counter the test commands change so their bodies do some work. Execute and redo add 1 and
// undo takes 1, so an undo and redo pair leaves it unchanged.
int g_sink = 0;

class Trivial : public CommandBase {
 public:
  void Execute() override { ++g_sink; }
  void ExecuteUndo() override { --g_sink; }
  void ExecuteRedo() override { ++g_sink; }
};

// Adding the process id gives runs in separate processes separate files: exec in process 4242
// gives kqtessel_bench_exec4242.log in the temp directory.
std::wstring LogPath(const char* name) {
  return tessel::platform::TempDirectory() + L"kqtessel_bench_" + tessel::FromUtf8(name) +
         std::to_wstring(tessel::platform::ProcessId()) + L".log";
}

// ------------------------------------------------------------------ commands

void BM_CommandExecute(benchmark::State& state) {
  // Arg 1 creates a file-backed command log; Arg 0 leaves log null, so the manager gets no
  // storage.
  const bool withLog = state.range(0) != 0;
  std::wstring path = LogPath("exec");
  std::unique_ptr<CommandStorageFileStream> log;
  if (withLog) log.reset(new CommandStorageFileStream(path.c_str()));
  CommandManager m(log.get(), 1024);  // bounded: trimming is part of the step
  for (auto _ : state) m.Execute(new Trivial, false, false);
  state.SetItemsProcessed(state.iterations());
  // Order matters here: the manager is cleared while the log still exists, and the log object is
  // destroyed before its file is deleted.
  m.Clear();
  log.reset();
  tessel::platform::DeleteFile(path);
}
BENCHMARK(BM_CommandExecute)->Arg(0)->Arg(1)->ArgName("log");

// One undo and one redo per iteration: two steps.
void BM_CommandUndoRedo(benchmark::State& state) {
  const bool withLog = state.range(0) != 0;
  std::wstring path = LogPath("undo");
  std::unique_ptr<CommandStorageFileStream> log;
  if (withLog) log.reset(new CommandStorageFileStream(path.c_str()));
  CommandManager m(log.get(), -1);
  // Executes 64 commands first so each timed undo has a command to undo; each iteration's redo
  // restores the same depth.
  for (int i = 0; i < 64; ++i) m.Execute(new Trivial, false, false);
  for (auto _ : state) {
    m.UndoLast(false);
    m.RedoLast(false);
  }
  state.SetItemsProcessed(2 * state.iterations());
  m.Clear();
  log.reset();
  tessel::platform::DeleteFile(path);
}
BENCHMARK(BM_CommandUndoRedo)->Arg(0)->Arg(1)->ArgName("log");

// Baseline: the same steps on two vectors of owned commands, no log.
struct PlainUndoStack {
  // Each vector owns its commands, and the back of each vector is the next one to undo or redo.
  std::vector<std::unique_ptr<CommandBase>> undo, redo;
  // Takes ownership, runs the command, drops the redo history and pushes the command. Past 1024
  // entries the oldest is erased: the 1025th push makes the size 1025 and removes element 0,
  // matching the 1024 bound given to the manager.
  void Execute(CommandBase* c) {
    std::unique_ptr<CommandBase> owned(c);
    c->Execute();
    redo.clear();
    undo.push_back(std::move(owned));
    if (undo.size() > 1024) undo.erase(undo.begin());
  }
  // Requires a non-empty undo vector; the benchmark prefills 64 commands.
  void Undo() {
    undo.back()->ExecuteUndo();
    redo.push_back(std::move(undo.back()));
    undo.pop_back();
  }
  // Requires a non-empty redo vector, which the Undo earlier in each iteration supplies.
  void Redo() {
    redo.back()->ExecuteRedo();
    undo.push_back(std::move(redo.back()));
    redo.pop_back();
  }
};

void BM_BaselineVectorExecute(benchmark::State& state) {
  PlainUndoStack s;
  for (auto _ : state) s.Execute(new Trivial);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineVectorExecute);

void BM_BaselineVectorUndoRedo(benchmark::State& state) {
  PlainUndoStack s;
  for (int i = 0; i < 64; ++i) s.Execute(new Trivial);
  for (auto _ : state) {
    s.Undo();
    s.Redo();
  }
  state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_BaselineVectorUndoRedo);

// Baseline for the logged steps: the file work alone, two records of the
// same size appended and flushed per step.
void BM_BaselineRawLogAppend(benchmark::State& state) {
  std::wstring path = LogPath("raw");
  namespace pf = tessel::platform;
  pf::FileHandle h = pf::OpenFile(path, pf::kAccessRead | pf::kAccessWrite, pf::kShareRead, pf::kCreateAlways);
  // One record is 2 × 96 = 192 bytes; each append seeks to the end, writes and flushes.
  std::string record(2 * 96, 'x');
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      uint32_t written = 0;
      pf::SeekFile(h, 0, pf::kSeekEnd, nullptr);
      pf::WriteFile(h, record.data(), static_cast<uint32_t>(record.size()), &written);
      pf::FlushFile(h);
    }
  }
  state.SetItemsProcessed(state.iterations());
  pf::CloseFile(h);
  pf::DeleteFile(path);
}
BENCHMARK(BM_BaselineRawLogAppend);

// ------------------------------------------------------------------ tasks

const int kBatch = 10000;

// Counts finished tasks across threads. The kBatch-th Add wakes the waiter, and WaitAll resets the
// count under the lock so the next round starts at 0.
struct Done {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
  void Add() {
    std::lock_guard<std::mutex> lock(mutex);
    if (++count == kBatch) cv.notify_all();
  }
  void WaitAll() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [this] { return count == kBatch; });
    count = 0;
  }
};

class EmptyTask : public IBaseTask {
 public:
  explicit EmptyTask(Done* d) : IBaseTask(0), m_done(d) {}
  // Processing does nothing; TaskNotify reports each task to Done, which is what WaitAll counts.
  int TaskProcess(CTaskMgr*) override { return 1; }
  void TaskNotify(CTaskMgr*, TEvent) override { m_done->Add(); }

 private:
  Done* m_done;
};

void BM_TaskMgrAddStart(benchmark::State& state) {
  Done done;
  CTaskMgr mgr;
  // Each task is added and then StartTask is called for it, so the timed work includes 10000
  // separate start calls per round.
  mgr.Startup(0);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      mgr.AddTask(new EmptyTask(&done));
      mgr.StartTask();
    }
    done.WaitAll();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  mgr.Shutdown(0xFFFFFFFFu);
}
BENCHMARK(BM_TaskMgrAddStart)->UseRealTime()->Unit(benchmark::kMillisecond);

// Baseline: a mutex-and-condition-variable queue served by one std::thread.
struct PlainTask {
  virtual ~PlainTask() {}
  virtual int Process() { return 1; }
};

class PlainQueue {
 public:
  // m_thread is declared last, so it starts only after the mutex, condition variable, queue and
  // stop flag exist.
  explicit PlainQueue(Done* d) : m_done(d), m_thread([this] { Run(); }) {}
  // Sets the stop flag under the lock, wakes the worker and joins it. Run returns only once the
  // queue is empty, so queued tasks are drained before the join completes.
  ~PlainQueue() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_cv.notify_one();
    m_thread.join();
  }
  void Push(PlainTask* t) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_queue.push_back(t);
    }
    m_cv.notify_one();
  }

 private:
  // The wait predicate guards against spurious wakeups. Each task is processed and deleted outside
  // the lock so Push is not held up, and is then counted into Done.
  void Run() {
    for (;;) {
      PlainTask* t = nullptr;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_queue.empty()) return;
        t = m_queue.front();
        m_queue.pop_front();
      }
      benchmark::DoNotOptimize(t->Process());
      delete t;
      m_done->Add();
    }
  }
  Done* m_done;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<PlainTask*> m_queue;
  bool m_stop = false;
  std::thread m_thread;
};

void BM_BaselineMutexCvQueue(benchmark::State& state) {
  Done done;
  PlainQueue q(&done);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) q.Push(new PlainTask);
    done.WaitAll();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BaselineMutexCvQueue)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
