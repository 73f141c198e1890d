// The parallel engine on generated trees of about 100 000 nodes, wide (a root,
// 100 sub-totals, 1000 items each) and deep (a root over 100 chains of 1000
// nodes: 1001 levels). Beside it in the same run: a single-threaded post-order
// walk calling the same calculate objects, and, where found, oneTBB's flow
// graph over the same dependencies (built once, outside the timing).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "tessel/tessel.h"

#ifdef TESSEL_HAVE_TBB
#include <tbb/flow_graph.h>
#include <tbb/global_control.h>
#endif

namespace {

using namespace tessel::parallel;

struct BenchNode : CParallelTreeNode {
  BenchNode() : CParallelTreeNode(1) {}
  int index = 0;
};

struct Forest {
  std::vector<std::unique_ptr<BenchNode>> nodes;
  BenchNode* root = nullptr;
  BenchNode* add(BenchNode* parent) {
    nodes.emplace_back(new BenchNode);
    BenchNode* n = nodes.back().get();
    n->index = static_cast<int>(nodes.size()) - 1;
    if (parent) parent->insertChild(parent->getChildCount(), n);
    return n;
  }
  void dirtyAll() {
    for (auto& n : nodes) n->setCalcStatus(PARALLEL_DIRTY);
  }
};

std::unique_ptr<Forest> MakeWide() {
  std::unique_ptr<Forest> f(new Forest);
  f->root = f->add(nullptr);
  for (int i = 0; i < 100; ++i) {
    BenchNode* sub = f->add(f->root);
    for (int j = 0; j < 1000; ++j) f->add(sub);
  }
  return f;
}

std::unique_ptr<Forest> MakeDeep() {
  std::unique_ptr<Forest> f(new Forest);
  f->root = f->add(nullptr);
  for (int i = 0; i < 100; ++i) {
    BenchNode* at = f->root;
    for (int j = 0; j < 1000; ++j) at = f->add(at);
  }
  return f;
}

std::unique_ptr<Forest> Make(int shape) { return shape == 0 ? MakeWide() : MakeDeep(); }

struct EmptyCalc : IParallelCalculate {
  void onNodeCalculate(IParallelNode*) override {}
};

// About 20 µs of processor work per node.
struct SpinCalc : IParallelCalculate {
  void onNodeCalculate(IParallelNode*) override {
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < end) {
    }
  }
};

IParallelCalculate* Calc(int work) {
  static EmptyCalc empty;
  static SpinCalc spin;
  return work ? static_cast<IParallelCalculate*>(&spin) : &empty;
}

void Walk(IParallelNode* n, IParallelCalculate* c) {
  // Iterative post-order, as the engine's own walk (the deep shape is 1001 deep).
  struct Frame {
    IParallelNode* node;
    unsigned next;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{n, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.node->getChildCount()) {
      IParallelNode* child = top.node->getChildNode(top.next++);
      stack.push_back(Frame{child, 0});
    } else {
      IParallelNode* done = top.node;
      stack.pop_back();
      if (done->getCalcStatus() != PARALLEL_CLEAN) {
        c->onNodeCalculate(done);
        done->setCalcStatus(PARALLEL_CLEAN);
      }
    }
  }
}

// args: shape (0 wide, 1 deep), work (0 empty, 1 about 20 µs)
void BM_Walk(benchmark::State& state) {
  std::unique_ptr<Forest> f = Make(static_cast<int>(state.range(0)));
  IParallelCalculate* c = Calc(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    state.PauseTiming();
    f->dirtyAll();
    state.ResumeTiming();
    Walk(f->root, c);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f->nodes.size()));
}

// args: shape, work, workers (0: as many as the engine chooses)
void BM_Engine(benchmark::State& state) {
  std::unique_ptr<Forest> f = Make(static_cast<int>(state.range(0)));
  CParallelEngine engine;
  engine.registerCalculate(1, Calc(static_cast<int>(state.range(1))));
  engine.addParallelRoot(f->root);
  for (auto _ : state) {
    state.PauseTiming();
    f->dirtyAll();
    state.ResumeTiming();
    engine.cleanAllDirtyNode(static_cast<int>(state.range(2)), 1);
  }
  if (engine.getLastCleanNotify(nullptr) != CLEAN_NORMAL_EXIT) state.SkipWithError("run failed");
  state.counters["workers"] = engine.lastWorkerCount();
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f->nodes.size()));
}

#ifdef TESSEL_HAVE_TBB
// One continue_node per tree node; each child signals its parent.
void BM_TbbFlowGraph(benchmark::State& state) {
  std::unique_ptr<Forest> f = Make(static_cast<int>(state.range(0)));
  IParallelCalculate* c = Calc(static_cast<int>(state.range(1)));
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                            static_cast<size_t>(CParallelArithmetic::GetNumberOfProcessors()));
  tbb::flow::graph g;
  typedef tbb::flow::continue_node<tbb::flow::continue_msg> Node;
  std::vector<std::unique_ptr<Node>> nodes;
  nodes.reserve(f->nodes.size());
  for (auto& n : f->nodes) {
    BenchNode* bn = n.get();
    nodes.emplace_back(new Node(g, [bn, c](const tbb::flow::continue_msg&) {
      c->onNodeCalculate(bn);
      bn->setCalcStatus(PARALLEL_CLEAN);
    }));
  }
  std::vector<Node*> leaves;
  for (auto& n : f->nodes) {
    if (n->getParent()) {
      int parent = static_cast<BenchNode*>(n->getParent())->index;
      tbb::flow::make_edge(*nodes[n->index], *nodes[parent]);
    }
    if (n->getChildCount() == 0) leaves.push_back(nodes[n->index].get());
  }
  for (auto _ : state) {
    state.PauseTiming();
    f->dirtyAll();
    state.ResumeTiming();
    for (Node* leaf : leaves) leaf->try_put(tbb::flow::continue_msg());
    g.wait_for_all();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f->nodes.size()));
}
#endif

void EmptyArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"deep", "work"})->Args({0, 0})->Args({1, 0})->Unit(benchmark::kMillisecond);
}
void SpinArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"deep", "work"})->Args({0, 1})->Args({1, 1})->Unit(benchmark::kMillisecond)->Iterations(2);
}
void EngineEmptyArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"deep", "work", "workers"})->Args({0, 0, 0})->Args({0, 0, 1})->Args({1, 0, 0})->Args({1, 0, 1});
  b->Unit(benchmark::kMillisecond);
}
void EngineSpinArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"deep", "work", "workers"})->Args({0, 1, 0})->Args({0, 1, 2})->Args({1, 1, 0});
  b->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
}

BENCHMARK(BM_Walk)->Apply(EmptyArgs);
BENCHMARK(BM_Engine)->Apply(EngineEmptyArgs)->MeasureProcessCPUTime()->UseRealTime();
#ifdef TESSEL_HAVE_TBB
BENCHMARK(BM_TbbFlowGraph)->Apply(EmptyArgs)->MeasureProcessCPUTime()->UseRealTime();
#endif
BENCHMARK(BM_Walk)->Apply(SpinArgs);
BENCHMARK(BM_Engine)->Apply(EngineSpinArgs)->MeasureProcessCPUTime();
#ifdef TESSEL_HAVE_TBB
BENCHMARK(BM_TbbFlowGraph)->Apply(SpinArgs)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
