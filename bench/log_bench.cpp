// Log writers against their baselines: spdlog's asynchronous logger for the
// background log, fopen/fwrite/fflush/fclose per line for the direct log.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tessel/tessel.h"

#if TESSEL_HAVE_SPDLOG
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

namespace pf = tessel::platform;
using Clock = std::chrono::steady_clock;

std::wstring BenchDir() {
  static std::wstring dir = [] {
    std::wstring d = pf::TempDirectory() + tessel::Format(L"tessel_log_bench_%u", pf::ProcessId());
    pf::CreateDirectories(d);
    return d + pf::PathSeparator();
  }();
  return dir;
}

const wchar_t kLine[] = L"计算完成: node 12345 of tree 42 cleaned in 17 ms";

// Hand-over latency: each call timed on its own.
void BM_BLogHandOverLatency(benchmark::State& state) {
  tessel::SetApplicationDirectory(BenchDir());
  using tessel::access::CBLog;
  CBLog::WriteLog(CBLog::eNormalLog, L"warm up");
  std::vector<double> ns;
  ns.reserve(1 << 20);
  std::wstring line(kLine);
  for (auto _ : state) {
    auto t0 = Clock::now();
    CBLog::WriteLog(CBLog::eNormalLog, line);
    auto t1 = Clock::now();
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  CBLog::StopBkLog();
  std::sort(ns.begin(), ns.end());
  state.counters["median_ns"] = ns[ns.size() / 2];
  state.counters["p99_ns"] = ns[ns.size() * 99 / 100];
}
BENCHMARK(BM_BLogHandOverLatency)->Iterations(200000);

// Sustained: T threads hand over N lines each, then the log drains them all.
void BM_BLogSustained(benchmark::State& state) {
  tessel::SetApplicationDirectory(BenchDir());
  using tessel::access::CBLog;
  const int threads = static_cast<int>(state.range(0));
  const int perThread = 200000 / threads;
  std::wstring line(kLine);
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&] {
        for (int i = 0; i < perThread; ++i) CBLog::WriteLog(CBLog::eNormalLog, line);
      });
    for (std::thread& th : ts) th.join();
    CBLog::StopBkLog();
  }
  state.SetItemsProcessed(state.iterations() * threads * perThread);
}
BENCHMARK(BM_BLogSustained)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

#if TESSEL_HAVE_SPDLOG
std::string SpdPath(const char* name) { return tessel::ToUtf8(BenchDir()) + name; }

void BM_SpdlogAsyncHandOverLatency(benchmark::State& state) {
  spdlog::init_thread_pool(8192, 1);
  auto logger = spdlog::basic_logger_mt<spdlog::async_factory>("lat", SpdPath("spd_lat.txt"));
  std::string line = tessel::ToUtf8(kLine);
  std::vector<double> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    auto t0 = Clock::now();
    logger->info(line);
    auto t1 = Clock::now();
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  logger->flush();
  spdlog::drop_all();
  spdlog::shutdown();
  std::sort(ns.begin(), ns.end());
  state.counters["median_ns"] = ns[ns.size() / 2];
  state.counters["p99_ns"] = ns[ns.size() * 99 / 100];
}
BENCHMARK(BM_SpdlogAsyncHandOverLatency)->Iterations(200000);

void BM_SpdlogAsyncSustained(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int perThread = 200000 / threads;
  std::string line = tessel::ToUtf8(kLine);
  for (auto _ : state) {
    spdlog::init_thread_pool(8192, 1);
    auto logger = spdlog::basic_logger_mt<spdlog::async_factory>("sus", SpdPath("spd_sus.txt"));
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&] {
        for (int i = 0; i < perThread; ++i) logger->info(line);
      });
    for (std::thread& th : ts) th.join();
    logger.reset();
    spdlog::shutdown();  // drains the queue
  }
  state.SetItemsProcessed(state.iterations() * threads * perThread);
}
BENCHMARK(BM_SpdlogAsyncSustained)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
#endif

void BM_CLogWriteLog(benchmark::State& state) {
  tessel::SetApplicationDirectory(BenchDir());
  tessel::commkit::CLog::SetFilePath(BenchDir() + L"direct.txt");
  std::wstring line(kLine);
  for (auto _ : state) tessel::commkit::CLog::WriteLog(line);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CLogWriteLog)->Iterations(2000);

void BM_FopenFwriteFflushFclose(benchmark::State& state) {
  std::string path = tessel::ToUtf8(BenchDir()) + "fwrite.txt";
  std::string bytes;
  tessel::AppendUtf16LE(bytes, kLine, sizeof kLine / sizeof kLine[0] - 1);
  for (auto _ : state) {
    FILE* f = std::fopen(path.c_str(), "ab");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fflush(f);
    std::fclose(f);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FopenFwriteFflushFclose)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
