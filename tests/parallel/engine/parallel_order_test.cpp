// The ordering proof: many random trees cleaned by the engine with stops
// injected at random moments. Every computed node must find all of its
// children clean, and every dirty node is computed exactly once over the
// stopped run and the run that finishes the work.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tessel/tessel.h"

namespace otest {

using namespace tessel::parallel;

struct CountedNode : CParallelTreeNode {
  CountedNode() : CParallelTreeNode(1) {}
  std::atomic<int> computed{0};
};

struct Checker : IParallelCalculate {
  void onNodeCalculate(IParallelNode* node) override {
    for (unsigned i = 0; i < node->getChildCount(); ++i) {
      if (node->getChildNode(i)->getCalcStatus() != PARALLEL_CLEAN) ++violations;
    }
    static_cast<CountedNode*>(node)->computed.fetch_add(1);
    // A little work now and then so that workers overlap.
    if ((++calls & 7) == 0) std::this_thread::yield();
  }
  std::atomic<int> violations{0};
  std::atomic<unsigned> calls{0};
};

// Ends the process if the test outlives its bound: a hang fails, never stalls.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds bound)
      : m_thread([this, bound] {
          std::unique_lock<std::mutex> lock(m_mutex);
          if (!m_cv.wait_for(lock, bound, [this] { return m_done; })) {
            std::fprintf(stderr, "parallel order test: no end within %d s\n", static_cast<int>(bound.count()));
            std::fflush(stderr);
            std::_Exit(3);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_done = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_done = false;
  std::thread m_thread;
};

int TreeCount() {
  if (const char* env = std::getenv("TESSEL_PARALLEL_ORDER_TREES")) return std::max(1, std::atoi(env));
#if TESSEL_OS_WINDOWS
  return 1000;  // thread starts are costly under wine
#else
  return 2500;
#endif
}

// One run, stopped after a random pause when `stopAfterUs` >= 0.
void RunOnce(CParallelEngine& engine, int threads, int stopAfterUs) {
  if (stopAfterUs < 0) {
    engine.cleanAllDirtyNode(threads, 1);
    return;
  }
  engine.cleanAllDirtyNode(threads, 0);
  if (stopAfterUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(stopAfterUs));
  engine.setStopSignal();
  engine.waitForClean();
}

TEST(ParallelOrder, RandomTreesComputeChildrenFirstAndOnce) {
  Watchdog watchdog(std::chrono::seconds(600));
  std::mt19937 rng(20261213);
  const int trees = TreeCount();
  for (int t = 0; t < trees; ++t) {
    const int n = 1 + static_cast<int>(rng() % 300);
    const int span = 1 + static_cast<int>(rng() % 8);  // small spans make deep trees
    std::vector<std::unique_ptr<CountedNode>> nodes;
    std::vector<int> parent(n, -1);
    CParallelEngine engine;
    Checker checker;
    engine.registerCalculate(1, &checker);
    for (int i = 0; i < n; ++i) {
      nodes.emplace_back(new CountedNode);
      if (i > 0 && rng() % 20 != 0) {
        int lo = i > span ? i - span : 0;
        parent[i] = lo + static_cast<int>(rng() % static_cast<unsigned>(i - lo));
        CountedNode* p = nodes[parent[i]].get();
        p->insertChild(rng() % (p->getChildCount() + 1), nodes[i].get());
      } else {
        engine.addParallelRoot(nodes[i].get());
      }
    }
    for (int phase = 0; phase < 2; ++phase) {
      if (phase == 1) {
        for (auto& node : nodes) node->computed = 0;
        for (int k = static_cast<int>(rng() % 6); k > 0; --k) nodes[rng() % n]->setDirtyStatus(true);
      }
      std::vector<bool> dirty(n);
      for (int i = 0; i < n; ++i) dirty[i] = nodes[i]->getCalcStatus() != PARALLEL_CLEAN;
      const int threads = static_cast<int>(rng() % 5);  // 0: as many as the engine wants
      const int stop = rng() % 3 == 0 ? -1 : static_cast<int>(rng() % 300);
      RunOnce(engine, threads, stop);
      EXPECT_EQ(engine.itIsClean(), 0);
      RunOnce(engine, threads, -1);  // finishes what a stop left
      ASSERT_EQ(engine.getLastCleanNotify(nullptr), CLEAN_NORMAL_EXIT) << "tree " << t;
      ASSERT_EQ(checker.violations.load(), 0) << "tree " << t << " phase " << phase;
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(nodes[i]->getCalcStatus(), PARALLEL_CLEAN) << "tree " << t << " node " << i;
        ASSERT_EQ(nodes[i]->computed.load(), dirty[i] ? 1 : 0) << "tree " << t << " node " << i;
      }
    }
  }
}

}  // namespace otest
