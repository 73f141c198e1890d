// The project package on a generated project (1 GB unless
// TESSEL_PROJECT_BENCH_MB says otherwise): many XML entries, small XMDX
// entries stored plain and large XMDX entries stored zipped. Each figure
// beside its baseline in the same run:
//   open + read every entry   vs `cat` of the file
//   submit (save and reopen)  vs `cp` of the file, and `cp` followed by `sync` of the copy
//   checkFileCorrect          vs `cksum` of the file
// Every benchmark reports peak_MB (growth of the peak resident size) and
// file_MB. The project lives in a temporary folder for the run only.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tessel/access/package/tar_package_ex.h"
#include "tessel/tessel.h"

namespace {

namespace pf = tessel::platform;
using namespace tessel::access;

// Paths are kept in wide form for the platform and package calls and in UTF-8 for the shell
// commands; fileMb is set by Generate and reported by every benchmark.
struct Project {
  std::wstring dir, path, copy;
  std::string nativePath, nativeCopy;
  double fileMb = 0;
};
Project g;

// Fixed seed, so every run generates the same project; the values depend on call order, so adding
// or moving a Next call changes every later entry.
uint32_t g_seed = 777;
uint32_t Next() {
  // Linear congruential step; unsigned arithmetic wraps modulo 2^32.
  g_seed = g_seed * 1664525u + 1013904223u;
  return g_seed;
}

std::string MakeXml(size_t size) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Project>\n";
  // Whole lines are appended until the text reaches size, then cut back to exactly size, so the
  // last line may stop partway, even inside a multi-byte character.
  while (s.size() < size) {
    uint32_t r = Next();
    char line[200];
    std::snprintf(line, sizeof line, "  <Item id=\"%u\" code=\"%06u\" name=\"清单项目%u\" qty=\"%u.%02u\"/>\n",
                  r % 100000, (r >> 7) % 1000000, (r >> 3) % 5000, (r >> 13) % 1000, r % 100);
    s += line;
  }
  s.resize(size);
  return s;
}

// Binary records in the manner of XMDX, partly random so deflate has work.
std::string MakeXmdx(size_t size) {
  // The length is given explicitly because the header holds NUL bytes, which would end a plain
  // C-string construction early.
  std::string s("XMDX\x01\x00\x00\x00", 8);
  while (s.size() < size) {
    uint32_t r = Next();
    // Each record is 8 bytes: a 2-byte tag below 40, a 4-byte value below 100000 and 2 bytes taken
    // from w, all in the host's byte order.
    uint16_t tag = static_cast<uint16_t>(r % 40);
    s.append(reinterpret_cast<const char*>(&tag), 2);
    uint32_t v = Next() % 100000;
    s.append(reinterpret_cast<const char*>(&v), 4);
    uint32_t w = Next();
    s.append(reinterpret_cast<const char*>(&w), 2);
  }
  s.resize(size);
  return s;
}

std::unique_ptr<IRandomReadStream> Mem(const std::string& bytes) {
  c_buffer_ptr b = c_buffer_ptr::alloc(static_cast<unsigned long>(bytes.size()));
  // The copy is skipped for an empty string, leaving the zero-length buffer untouched.
  if (!bytes.empty()) std::memcpy(b.get(), bytes.data(), bytes.size());
  return std::unique_ptr<IRandomReadStream>(new CMemoryDataReadStream(b));
}

bool Shell(const std::string& command) {
  int code = 0;
  // Going through /bin/sh -c lets callers use redirection and &&; true only when the process
  // started and exited with status 0.
  return pf::RunProcess(L"/bin/sh", {L"-c", tessel::FromUtf8(command)}, &code) && code == 0;
}

long ProcStatusKb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  size_t n = std::string(key).size();
  while (std::getline(f, line))
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n + 1);
  return 0;
}

struct PeakMeter {
  long base;
  PeakMeter() {
    // malloc_trim hands free heap back to the system first, so the baseline resident size is not
    // inflated by memory left over from earlier benchmarks.
    malloc_trim(0);
    // Writing 5 to clear_refs resets the kernel's peak (VmHWM) to the current resident size, so
    // the later VmHWM is the peak reached since this point.
    std::ofstream("/proc/self/clear_refs") << "5";
    base = ProcStatusKb("VmRSS:");
  }
  void Report(benchmark::State& state) {
    long hwm = ProcStatusKb("VmHWM:");
    // Growth in KB converted to MB; a peak below the baseline is reported as 0 rather than
    // negative.
    state.counters["peak_MB"] = hwm > base ? (hwm - base) / 1024.0 : 0.0;
    state.counters["file_MB"] = g.fileMb;
  }
};

void Generate() {
  uint64_t mb = 1024;
  if (const char* e = std::getenv("TESSEL_PROJECT_BENCH_MB")) mb = std::strtoull(e, nullptr, 10);
  // An unset variable keeps 1024; a value of 0 or one strtoull cannot parse becomes 1 MB.
  if (mb == 0) mb = 1;
  // Target in uncompressed bytes, e.g. 1024 << 20 = 1073741824.
  uint64_t target = mb << 20;
  // The process id in the folder name keeps two runs at once from sharing one project.
  g.dir = pf::TempDirectory() + tessel::Format(L"tessel_project_bench_%u", pf::ProcessId());
  pf::CreateDirectory(g.dir);
  g.path = g.dir + pf::PathSeparator() + L"project.prj";
  g.copy = g.dir + pf::PathSeparator() + L"copy.prj";
  g.nativePath = tessel::ToUtf8(g.path);
  g.nativeCopy = tessel::ToUtf8(g.copy);
  {
    // kCreateAlways leaves an empty file even if one is left from an earlier run; it is closed
    // before the package opens the path.
    pf::FileHandle h = pf::OpenFile(g.path, pf::kAccessWrite, pf::kShareRead, pf::kCreateAlways);
    pf::CloseFile(h);
    CTarFilePackageEx p;
    p.open(g.path.c_str());
    uint64_t added = 0;
    // Kinds cycle 0..3, so each four entries are one large XMDX, one small XMDX and two XML parts;
    // the loop stops once the uncompressed sizes reach the target, so the file on disk need not
    // match it.
    for (int i = 0; added < target; ++i) {
      uint32_t kind = i % 4;
      size_t size;
      std::string name;
      std::string bytes;
      if (kind == 0) {  // a large XMDX: stored zipped
        // Shift binds tighter than |: a value below 4 MB with bit 20 forced on, so 1 MB to just
        // under 4 MB; e.g. 0x50000 becomes 0x150000.
        size = 1u << 20 | (Next() % (4u << 20));
        name = "doc" + std::to_string(i) + ".xmdx";
        bytes = MakeXmdx(size);
      } else if (kind == 1) {  // a small XMDX: stored plain
        // 1024 to 10023 bytes.
        size = 1024 + Next() % 9000;
        name = "small" + std::to_string(i) + ".xmdx";
        bytes = MakeXmdx(size);
      } else {
        // 64 KB up to just under 64 KB + 2 MB.
        size = 64 * 1024 + Next() % (2u << 20);
        name = "part" + std::to_string(i) + ".xml";
        bytes = MakeXml(size);
      }
      p.putNextEntry(tessel::FromUtf8(name).c_str(), Mem(bytes));
      added += size;
    }
    p.submit(L"");
  }
  int64_t size = 0;
  // If the size cannot be read it stays 0 and file_MB reports 0.
  pf::GetPathSize(g.path, &size);
  g.fileMb = size / 1048576.0;
  std::fprintf(stderr, "project: %.1f MB on disk\n", g.fileMb);
}

void Cleanup() {
  pf::DeleteFile(g.path);
  pf::DeleteFile(g.copy);
  pf::RemoveDirectory(g.dir);
}

void BM_OpenReadAll(benchmark::State& state) {
  // The meter spans all three iterations, so peak_MB is the highest of the three passes.
  PeakMeter peak;
  for (auto _ : state) {
    CTarFilePackageEx p;
    p.open(g.path.c_str());
    uint64_t total = 0;
    std::unique_ptr<IEntryEnumeration> en = p.getEntries();
    while (en->hasMoreElements()) {
      std::unique_ptr<IRandomReadStream> s = p.getReadStream(en->nextElement());
      if (!s) {
        state.SkipWithError("entry unreadable");
        return;
      }
      CMemoryDataReadStream* m = dynamic_cast<CMemoryDataReadStream*>(s.get());
      const uint8_t* bytes = static_cast<const uint8_t*>(m->getOriginalBuffer());
      // One byte per 4096 is touched, enough to read each page of the entry without summing every
      // byte.
      for (unsigned long i = 0; i < m->GetLength(); i += 4096) total += bytes[i];
    }
    benchmark::DoNotOptimize(total);
  }
  peak.Report(state);
}

void BM_Cat(benchmark::State& state) {
  PeakMeter peak;
  for (auto _ : state)
    if (!Shell("cat '" + g.nativePath + "' > /dev/null")) state.SkipWithError("cat failed");
  peak.Report(state);
}

void BM_Submit(benchmark::State& state) {
  CTarFilePackageEx p;
  // The package is opened before the meter starts, so only the growth from submitting counts
  // toward peak_MB; each iteration saves the same opened package again.
  p.open(g.path.c_str());
  PeakMeter peak;
  for (auto _ : state) p.submit(L"");
  peak.Report(state);
}

void BM_Cp(benchmark::State& state) {
  PeakMeter peak;
  for (auto _ : state)
    if (!Shell("cp '" + g.nativePath + "' '" + g.nativeCopy + "'")) state.SkipWithError("cp failed");
  peak.Report(state);
}

void BM_CpSync(benchmark::State& state) {
  PeakMeter peak;
  for (auto _ : state)
    if (!Shell("cp '" + g.nativePath + "' '" + g.nativeCopy + "' && sync '" + g.nativeCopy + "'"))
      state.SkipWithError("cp failed");
  peak.Report(state);
}

void BM_CheckFileCorrect(benchmark::State& state) {
  PeakMeter peak;
  for (auto _ : state) {
    CTarFilePackageEx p;
    // Any result other than etNone stops the benchmark with an error.
    if (p.checkFileCorrect(g.path.c_str()) != etNone) state.SkipWithError("check failed");
  }
  peak.Report(state);
}

void BM_Cksum(benchmark::State& state) {
  PeakMeter peak;
  for (auto _ : state)
    if (!Shell("cksum '" + g.nativePath + "' > /dev/null")) state.SkipWithError("cksum failed");
  peak.Report(state);
}

}  // namespace

// Real time is used because the shell baselines do their work in child processes, whose CPU time
// this process's timer does not count; three fixed iterations bound the run on a large file.
BENCHMARK(BM_OpenReadAll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Cat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Submit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CpSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CheckFileCorrect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Cksum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Generation runs after flag parsing and outside any timed region; Cleanup runs only after every
  // benchmark is done with the files.
  Generate();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Cleanup();
  return 0;
}
