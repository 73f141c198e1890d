// The tessel tool on a generated 1 GiB folder (8 folders of 64 files of
// 2 MiB), each figure beside its baseline in the same run:
//   pack:    tessel pack (tar and project packages) vs `tar cf`
//   extract: tessel extract                          vs `tar xf`
// The folder, the packages and the extracted copies live in a temporary
// folder for the run only. The tool runs as a separate program, as a user
// would run it; TESSEL_BENCH_TOOL_MB sets a smaller folder for a quick run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tessel/tessel.h"

namespace {

struct Corpus {
  tessel_test::TempDir dir{L"tessel_tool_bench"};
  std::wstring src;
  uint64_t bytes = 0;
};

std::string Quote(const std::wstring& s) {
  std::string out = "'";
  for (char c : tessel::ToUtf8(s)) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::wstring ToolPath() {
  std::wstring self = tessel_test::SelfPath();
  return self.substr(0, self.find_last_of(L"/\\") + 1) + L"tessel";
}

bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null").c_str()) == 0; }

Corpus& TheCorpus() {
  static std::unique_ptr<Corpus> c;
  if (c) return *c;
  c.reset(new Corpus);
  uint64_t mb = 1024;
  if (const char* env = std::getenv("TESSEL_BENCH_TOOL_MB")) mb = std::strtoull(env, nullptr, 10);
  const size_t kFile = 2u << 20;
  int files = static_cast<int>(mb / 2);
  // Every file a different window of one random pool: nothing repeats
  // within a file, nothing is shared between neighbours.
  std::string pool(8u << 20, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& ch : pool) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    ch = static_cast<char>(x >> 24);
  }
  c->src = c->dir.file(L"src");
  for (int i = 0; i < files; ++i) {
    std::wstring folder = c->src + L"/d" + std::to_wstring(i / 64);
    tessel::commkit::CFileToolkit::MakeDirectory(folder);
    size_t offset = (static_cast<size_t>(i) * 40503u * 4096u) % (pool.size() - kFile);
    tessel_test::WriteFileBytes(folder + L"/f" + std::to_wstring(i % 64) + L".bin", pool.data() + offset, kFile);
    c->bytes += kFile;
  }
  return *c;
}

void Remove(const std::wstring& path) { Shell("rm -rf " + Quote(path)); }

// kind: "project", "tar", or "" for `tar cf`.
void Pack(benchmark::State& state, const char* kind) {
  Corpus& c = TheCorpus();
  std::wstring out = c.dir.file(std::wstring(L"packed.") + (*kind ? tessel::FromUtf8(kind) : L"tarball"));
  std::string cmd = *kind ? Quote(ToolPath()) + " pack --kind=" + kind + " " + Quote(c.src) + " " + Quote(out)
                          : "tar cf " + Quote(out) + " -C " + Quote(c.src) + " .";
  for (auto _ : state) {
    state.PauseTiming();
    Remove(out);
    state.ResumeTiming();
    if (!Shell(cmd)) state.SkipWithError("pack failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

void Extract(benchmark::State& state, const char* kind) {
  Corpus& c = TheCorpus();
  std::wstring package = c.dir.file(std::wstring(L"packed.") + (*kind ? tessel::FromUtf8(kind) : L"tarball"));
  std::wstring out = c.dir.file(L"extracted");
  if (!tessel_test::Exists(package)) {
    std::string make = *kind ? Quote(ToolPath()) + " pack --kind=" + kind + " " + Quote(c.src) + " " + Quote(package)
                             : "tar cf " + Quote(package) + " -C " + Quote(c.src) + " .";
    if (!Shell(make)) state.SkipWithError("pack failed");
  }
  std::string cmd = *kind ? Quote(ToolPath()) + " extract --to=" + Quote(out) + " " + Quote(package)
                          : "mkdir -p " + Quote(out) + " && tar xf " + Quote(package) + " -C " + Quote(out);
  for (auto _ : state) {
    state.PauseTiming();
    Remove(out);
    state.ResumeTiming();
    if (!Shell(cmd)) state.SkipWithError("extract failed");
  }
  Remove(out);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

void BM_PackTarCf(benchmark::State& s) { Pack(s, ""); }
void BM_PackTesselTar(benchmark::State& s) { Pack(s, "tar"); }
void BM_PackTesselProject(benchmark::State& s) { Pack(s, "project"); }
void BM_ExtractTarXf(benchmark::State& s) { Extract(s, ""); }
void BM_ExtractTesselTar(benchmark::State& s) { Extract(s, "tar"); }
void BM_ExtractTesselProject(benchmark::State& s) { Extract(s, "project"); }

// Baseline first, then the tool, so that each pair shares the machine's state.
BENCHMARK(BM_PackTarCf)->Iterations(2)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PackTesselTar)->Iterations(2)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PackTesselProject)->Iterations(2)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ExtractTarXf)->Iterations(2)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ExtractTesselTar)->Iterations(2)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ExtractTesselProject)->Iterations(2)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
