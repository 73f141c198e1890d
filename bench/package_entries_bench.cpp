// Packages with many entries: adding N small entries, saving, opening the
// saved file and looking every entry up once, for the tar and the zip
// package. The figure that matters is the time per entry (the items/s
// counter): it should stay flat from 1,000 to 100,000 entries. Beside each,
// the baseline of the same steps on a std::unordered_map and one write of
// the same bytes, so the machine's own speed shows in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"
#include "support/test_support.h"
#include "tessel/tessel.h"

namespace {

namespace pf = tessel::platform;
using namespace tessel::access;

std::unique_ptr<IRandomReadStream> Small(int i) {
  std::string s = "entry " + std::to_string(i);
  c_buffer_ptr b = c_buffer_ptr::alloc(static_cast<unsigned long>(s.size()));
  std::memcpy(b.get(), s.data(), s.size());
  return std::unique_ptr<IRandomReadStream>(new CMemoryDataReadStream(b));
}

std::vector<std::wstring> EntryNames(int n) {
  std::vector<std::wstring> names;
  names.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) names.push_back(L"Folder\\Document_" + std::to_wstring(i) + L".xml");
  return names;
}

class BenchTar : public CTarFilePackage {
 public:
  BenchTar() : CTarFilePackage(0) {}
  using CTarFilePackage::_submit;
};

class BenchZip : public CZipFilePackage {
 public:
  using CZipFilePackage::_submit;
};

template <class Package>
void AddSaveOpenLookup(benchmark::State& state, const wchar_t* file) {
  const int n = static_cast<int>(state.range(0));
  std::vector<std::wstring> names = EntryNames(n);
  tessel_test::TempDir dir;
  std::wstring path = dir.file(file);
  for (auto _ : state) {
    pf::DeleteFile(path);
    {
      Package p;
      for (int i = 0; i < n; ++i) p.putNextEntry(names[static_cast<size_t>(i)].c_str(), Small(i));
      p._submit(path);
    }
    Package q;
    q.open(path.c_str());
    for (const std::wstring& name : names)
      if (q.getEntry(name.c_str()) == nullptr) state.SkipWithError("entry missing");
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_TarEntries(benchmark::State& state) { AddSaveOpenLookup<BenchTar>(state, L"many.tar"); }
void BM_ZipEntries(benchmark::State& state) { AddSaveOpenLookup<BenchZip>(state, L"many.zip"); }

// Baseline: the same names into a hash map and their bytes written to one file.
void BM_Baseline_HashMapAndWrite(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<std::wstring> names = EntryNames(n);
  tessel_test::TempDir dir;
  std::string path = tessel::ToUtf8(dir.file(L"plain.bin"));
  for (auto _ : state) {
    std::unordered_map<std::wstring, std::string> map;
    for (int i = 0; i < n; ++i) map.emplace(names[static_cast<size_t>(i)], "entry " + std::to_string(i));
    FILE* f = std::fopen(path.c_str(), "wb");
    for (const auto& kv : map) {
      std::fwrite(kv.first.data(), sizeof(wchar_t), kv.first.size(), f);
      std::fwrite(kv.second.data(), 1, kv.second.size(), f);
    }
    std::fclose(f);
    for (const std::wstring& name : names) benchmark::DoNotOptimize(map.find(name));
  }
  state.SetItemsProcessed(state.iterations() * n);
}

#define ENTRIES_BENCH(fn) \
  BENCHMARK(fn)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()
ENTRIES_BENCH(BM_TarEntries);
ENTRIES_BENCH(BM_ZipEntries);
ENTRIES_BENCH(BM_Baseline_HashMapAndWrite);

}  // namespace

BENCHMARK_MAIN();
