// CAllocMemoryPool Alloc+Free pairs against malloc+free, from one thread and
// from two threads sharing one pool.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "tessel/tessel.h"

namespace {

using tessel::access::CAllocMemoryPool;

// Each iteration allocates all 64 blocks before freeing any, so the pool has to hold 64 live
// blocks at once instead of handing back the one just freed.
const int kBatch = 64;  // allocations held at once per iteration

CAllocMemoryPool& SharedPool() {
  // A function-local static, built once on first call and then reused by every thread and every
  // run that asks for it.
  static CAllocMemoryPool pool(32);
  return pool;
}

void BM_PoolAllocFree(benchmark::State& state) {
  const unsigned size = static_cast<unsigned>(state.range(0));
  CAllocMemoryPool local(32);
  // With two threads both allocate from the one shared pool, so the figure includes their
  // contention; a single thread uses its own fresh pool.
  CAllocMemoryPool& pool = state.threads() > 1 ? SharedPool() : local;
  void* held[kBatch];
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      held[i] = pool.Alloc(size, kBatch, 1);
      benchmark::DoNotOptimize(held[i]);
    }
    for (int i = 0; i < kBatch; ++i) pool.Free(held[i], 0);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_MallocFree(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  void* held[kBatch];
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      held[i] = std::malloc(size);
      benchmark::DoNotOptimize(held[i]);
    }
    for (int i = 0; i < kBatch; ++i) std::free(held[i]);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

// Three sizes times two thread counts give six runs; real time is reported because CPU time would
// add up both threads' time.
BENCHMARK(BM_PoolAllocFree)->Arg(32)->Arg(256)->Arg(8192)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_MallocFree)->Arg(32)->Arg(256)->Arg(8192)->Threads(1)->Threads(2)->UseRealTime();

BENCHMARK_MAIN();
