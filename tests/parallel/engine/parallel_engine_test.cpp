/*
 * Runs CParallelEngine end to end on a two-level tree: item nodes of type 1 under one total node
 * of type 2, each type cleaned by the calculate registered under its id. The listeners get
 * notifies, and getLastCleanNotify reports how the last run ended. Every test registers calculates
 * and listeners and adds the root before it calls cleanAllDirtyNode. A second argument of 1 blocks
 * until the run ends. With 0 the test goes on while the run works, and later calls waitForClean,
 * which is how a stop, an interrupt or a failure is staged mid-run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tessel/tessel.h"

namespace etest {

using namespace tessel::parallel;

// The type id passed to the base decides which registered calculate the engine calls for this
// node.
struct ItemNode : CParallelTreeNode {
  ItemNode() : CParallelTreeNode(1) {}
};
struct TotalNode : CParallelTreeNode {
  TotalNode() : CParallelTreeNode(2) {}
};

// A root with `leaves` item children.
struct Tree {
  // Each item is appended after the existing children, so the root's width equals `leaves`.
  explicit Tree(int leaves) {
    for (int i = 0; i < leaves; ++i) {
      items.emplace_back(new ItemNode);
      root.insertChild(root.getChildCount(), items.back().get());
    }
  }
  // The items are checked first and the root last; a run that stopped part way leaves at least the
  // root dirty.
  bool allClean() {
    for (auto& i : items)
      if (i->getCalcStatus() != PARALLEL_CLEAN) return false;
    return root.getCalcStatus() == PARALLEL_CLEAN;
  }
  TotalNode root;
  std::vector<std::unique_ptr<ItemNode>> items;
};

// The count is atomic because worker threads call onNodeCalculate at the same time.
struct Counting : IParallelCalculate {
  void onNodeCalculate(IParallelNode*) override { ++count; }
  std::atomic<int> count{0};
};

// Notifies may arrive from worker threads, so both the append and the copy made by get() hold the
// mutex.
struct Recorder : ICleanListener {
  void onCleanNotify(IParallelEngine*, CLEAN_EXIT_NOTIFY notify, const wchar_t* text) override {
    std::lock_guard<std::mutex> lock(mutex);
    heard.push_back({notify, text});
  }
  std::vector<std::pair<CLEAN_EXIT_NOTIFY, std::wstring>> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return heard;
  }
  std::mutex mutex;
  std::vector<std::pair<CLEAN_EXIT_NOTIFY, std::wstring>> heard;
};

// Recomputes the engine's default worker count: processors plus one, capped by the tree width and
// never below 1. For example, 8 processors and width 10 give min(9, 10) = 9, and 16 processors
// give 10.
int ExpectedWorkers(int width) {
  int p = CParallelArithmetic::GetNumberOfProcessors() + 1;
  return std::max(1, std::min(p, width));
}

TEST(ParallelEngine, NormalRunCleansEverything) {
  Tree t(10);
  CParallelEngine engine;
  Counting items, totals;
  Recorder rec;
  engine.registerCalculate(1, &items);
  engine.registerCalculate(2, &totals);
  engine.addCleanListener(&rec);
  engine.addParallelRoot(&t.root);
  // Before any run itIsClean reads 0, and it reads 0 again after a blocking run, so it reflects a
  // run in progress rather than the state of the nodes.
  EXPECT_EQ(engine.itIsClean(), 0);
  EXPECT_EQ(engine.hasExistDirtyNode(), 1);
  // A count of 0 asks the engine to choose, which ExpectedWorkers checks on the next line.
  engine.cleanAllDirtyNode(0, 1);
  EXPECT_EQ(engine.lastWorkerCount(), ExpectedWorkers(10));
  EXPECT_EQ(items.count.load(), 10);
  EXPECT_EQ(totals.count.load(), 1);
  EXPECT_TRUE(t.allClean());
  EXPECT_EQ(engine.hasExistDirtyNode(), 0);
  EXPECT_EQ(engine.itIsClean(), 0);
  auto heard = rec.get();
  // A normal run sends exactly two notifies: the start and the normal exit.
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].first, CLEAN_START);
  EXPECT_EQ(heard[0].second, L"开始清理脏数据结点。");
  EXPECT_EQ(heard[1].first, CLEAN_NORMAL_EXIT);
  EXPECT_EQ(heard[1].second, L"正常退出。");
  tessel::CString text;
  EXPECT_EQ(engine.getLastCleanNotify(&text), CLEAN_NORMAL_EXIT);
  EXPECT_EQ(text, L"正常退出。");

  // The requested count holds when it fits, the computed one otherwise.
  const std::pair<int, int> counts[] = {{2, 2}, {1, 1}, {64, ExpectedWorkers(10)}, {-3, ExpectedWorkers(10)}};
  // A count of 2 or 1 is kept as given. A count of 64 is larger than the computed one, and -3 is
  // not positive, so both fall back to the computed count.
  for (auto& c : counts) {
    // Marking the items dirty with true also marks their parent, so each pass computes the root
    // again.
    for (auto& i : t.items) i->setDirtyStatus(true);
    engine.cleanAllDirtyNode(c.first, 1);
    EXPECT_EQ(engine.lastWorkerCount(), c.second) << c.first;
    EXPECT_TRUE(t.allClean());
  }
}

struct Throwing : IParallelCalculate {
  explicit Throwing(int k) : kind(k) {}
  void onNodeCalculate(IParallelNode*) override {
    switch (kind) {
      case 0: throw tessel::Exception(L"单价无效");
      case 1: throw std::runtime_error("bad price");
      case 2: throw tessel::CAtlException(tessel::kE_INVALIDARG);
      default: throw 42;
    }
  }
  int kind;
};

TEST(ParallelEngine, FailuresEndTheRunWithCleanError) {
  struct Case {
    int kind;  // -1: no calculate for the items
    std::wstring text;
  };
  // The expected text is the node's type name followed by the message. Kind -1 registers nothing
  // for type 1, and kind 3 throws an int, which the engine reports as an unknown exception.
  const Case cases[] = {
      {-1, L"etest::ItemNode 没有对应的计算对象。"},
      {0, L"etest::ItemNode单价无效"},
      {1, L"etest::ItemNodebad price"},
      {2, L"etest::ItemNodeatl异常,异常值：80070057"},
      {3, L"etest::ItemNode 计算时遇到未知异常。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Tree t(6);
    CParallelEngine engine;
    Counting totals;
    Throwing items(c.kind);
    Recorder rec;
    if (c.kind >= 0) engine.registerCalculate(1, &items);
    engine.registerCalculate(2, &totals);
    engine.addCleanListener(&rec);
    engine.addParallelRoot(&t.root);
    engine.cleanAllDirtyNode(0, 1);
    tessel::CString text;
    EXPECT_EQ(engine.getLastCleanNotify(&text), CLEAN_ERROR);
    EXPECT_EQ(text, c.text);
    // A failed run leaves the failing items dirty.
    EXPECT_EQ(engine.hasExistDirtyNode(), 1);
    EXPECT_EQ(totals.count.load(), 0);  // the parent of a failed node is never computed
    // Only two notifies are sent: the start, then the error.
    ASSERT_EQ(rec.get().size(), 2u);
    EXPECT_EQ(rec.get()[1].first, CLEAN_ERROR);
  }
}

// Holds every calculation until released, so a test can act mid-run.
struct Gate : IParallelCalculate {
  // Counts the entry and wakes any waitEntered, then blocks on the shared condition until
  // release(). After release, later calls pass straight through.
  void onNodeCalculate(IParallelNode*) override {
    std::unique_lock<std::mutex> lock(mutex);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
  }
  bool waitEntered(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    // Gives up after 20 seconds and returns false, so a stuck run fails the assertion instead of
    // hanging the test.
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return entered >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;
};

TEST(ParallelEngine, StopSignalEndsTheRun) {
  Tree t(8);
  CParallelEngine engine;
  Gate items;
  Counting totals;
  Recorder rec;
  engine.registerCalculate(1, &items);
  engine.registerCalculate(2, &totals);
  engine.addCleanListener(&rec);
  engine.addParallelRoot(&t.root);
  // Two workers in the background, so both can be held inside the Gate at once.
  engine.cleanAllDirtyNode(2, 0);
  ASSERT_TRUE(items.waitEntered(2));
  EXPECT_NE(engine.itIsClean(), 0);
  // The stop is set while both workers are still held, so they meet it as soon as they are
  // released.
  engine.setStopSignal();
  items.release();
  engine.waitForClean();
  EXPECT_EQ(engine.itIsClean(), 0);
  tessel::CString text;
  EXPECT_EQ(engine.getLastCleanNotify(&text), CLEAN_STOP_REQUEST);
  // The text names the type of the node that met the stop request.
  EXPECT_EQ(text, L"etest::ItemNode 计算时遇到停止请求。");
  // The root is never computed because its items did not all finish.
  EXPECT_EQ(totals.count.load(), 0);
  EXPECT_EQ(engine.hasExistDirtyNode(), 1);
  EXPECT_FALSE(t.allClean());

  // A new run picks up what was left.
  engine.cleanAllDirtyNode(0, 1);
  // Passing nullptr asks for the notify code alone.
  EXPECT_EQ(engine.getLastCleanNotify(nullptr), CLEAN_NORMAL_EXIT);
  EXPECT_TRUE(t.allClean());
}

TEST(ParallelEngine, InterruptStopsAndRestarts) {
  Tree t(4);
  CParallelEngine engine;
  Gate items;
  Counting totals;
  engine.registerCalculate(1, &items);
  engine.registerCalculate(2, &totals);
  engine.addParallelRoot(&t.root);
  // Starts a background run with the default worker count, so the guard below meets a live run.
  engine.cleanAllDirtyNode(0, 0);
  ASSERT_TRUE(items.waitEntered(1));
  {
    // The workers are held inside a calculation; they are let go only well
    // after the guard has asked them to stop, and then stop.
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      items.release();
    });
    // The guard's constructor returns only after the held workers are released and the run has
    // stopped. Its first argument of 1 makes the scope's end start a new background run, which
    // waitForClean then awaits.
    CParallelInterrupt pause(&engine, 1, 0);
    releaser.join();
    EXPECT_EQ(engine.itIsClean(), 0);  // nothing runs inside the scope
    EXPECT_EQ(engine.getLastCleanNotify(nullptr), CLEAN_STOP_REQUEST);
    EXPECT_FALSE(t.allClean());
  }
  engine.waitForClean();  // the restarted background run
  EXPECT_EQ(engine.getLastCleanNotify(nullptr), CLEAN_NORMAL_EXIT);
  EXPECT_TRUE(t.allClean());
  { CParallelInterrupt quiet(&engine, 0, 0); }
  EXPECT_EQ(engine.itIsClean(), 0);
}

TEST(ParallelEngine, ResetInitForgetsCalculatesAndListeners) {
  Tree t(3);
  CParallelEngine engine;
  Counting items, totals;
  Recorder rec;
  engine.registerCalculate(1, &items);
  engine.registerCalculate(2, &totals);
  engine.addCleanListener(&rec);
  engine.addParallelRoot(&t.root);
  // resetInit drops the registered calculates and listeners but keeps the roots, as the next two
  // checks show.
  engine.resetInit();
  EXPECT_EQ(engine.getCalculateByNodeId(1), nullptr);
  EXPECT_EQ(engine.getParallelRoot().size(), 1u);
  engine.cleanAllDirtyNode(0, 1);
  // The items now have no calculate, so the run ends in error without calling the old Counting
  // object or the removed listener.
  EXPECT_EQ(engine.getLastCleanNotify(nullptr), CLEAN_ERROR);
  EXPECT_TRUE(rec.get().empty());
  EXPECT_EQ(items.count.load(), 0);
}

}  // namespace etest
