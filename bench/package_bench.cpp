// Zip wrappers and tar package on a generated 200 MB corpus of mixed
// documents (XML text, XMDX-like binary records, random and repetitive
// binary), each beside its baseline in the same run:
//   zip:   CLiteZipWrapper            vs raw zlib deflate (level 6) of the same bytes, Info-ZIP `zip -6`
//   unzip: CLiteUnzipWrapper to files vs `unzip`; to memory vs raw zlib inflate
//   tar:   write a tar package (files loaded into memory, or already there)
//          vs `cp -r` (and `cp -r` + `sync`); read every entry back vs `cat`
// The corpus lives in a temporary folder for the run only.
#include <benchmark/benchmark.h>
#include <zlib.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/test_support.h"
#include "tessel/tessel.h"

namespace {

namespace pf = tessel::platform;
using namespace tessel::access;

const uint64_t kCorpusBytes = 200ull << 20;
const int kLevel = 6;

struct Corpus {
  std::wstring root, dir;
  std::vector<std::wstring> names;  // relative to dir
  std::vector<std::string> bytes;   // the same files in memory
  uint64_t total = 0;
  std::wstring zipPath;             // the corpus zipped by CLiteZipWrapper
  std::vector<std::string> deflated;
};

uint32_t g_seed = 12345;
uint32_t Next() {
  g_seed = g_seed * 1664525u + 1013904223u;
  return g_seed;
}

std::string MakeXml(size_t size) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Project>\n";
  const char* units[] = {"m", "m2", "m3", "t", "个", "台"};
  while (s.size() < size) {
    uint32_t r = Next();
    char line[256];
    std::snprintf(line, sizeof line,
                  "  <Item id=\"%u\" code=\"%06u\" name=\"清单项目%u\" unit=\"%s\" qty=\"%u.%02u\" "
                  "price=\"%u.%02u\"/>\n",
                  r % 100000, (r >> 7) % 1000000, (r >> 3) % 5000, units[(r >> 11) % 6], (r >> 13) % 1000,
                  r % 100, (r >> 17) % 10000, (r >> 5) % 100);
    s += line;
  }
  s.resize(size);
  return s;
}

// Binary records in the manner of XMDX: tag ids, attribute counts, 32-bit
// values and short UTF-16 strings.
std::string MakeXmdx(size_t size) {
  std::string s("XMDX\x01\x00\x00\x00", 8);
  while (s.size() < size) {
    uint32_t r = Next();
    uint16_t tag = static_cast<uint16_t>(r % 40);
    s.append(reinterpret_cast<const char*>(&tag), 2);
    s.push_back(static_cast<char>(3));
    for (int k = 0; k < 3; ++k) {
      uint32_t v = Next() % 100000;
      s.append(reinterpret_cast<const char*>(&v), 4);
    }
    const char16_t text[] = u"名称";
    s.append(reinterpret_cast<const char*>(text), 4);
    uint16_t n = static_cast<uint16_t>(r % 1000);
    s.append(reinterpret_cast<const char*>(&n), 2);
  }
  s.resize(size);
  return s;
}

std::string MakeRandom(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i + 4 <= size; i += 4) {
    uint32_t r = Next();
    std::memcpy(&s[i], &r, 4);
  }
  return s;
}

std::string MakeRepetitive(size_t size) {
  std::string block = MakeRandom(4096);
  std::string s;
  s.reserve(size);
  while (s.size() < size) {
    block[Next() % block.size()] = static_cast<char>(Next());
    s += block;
  }
  s.resize(size);
  return s;
}

std::string Narrow(const std::wstring& s) { return tessel::ToUtf8(s); }

// Runs a tool through the shell; true when it ran and succeeded.
bool Shell(const std::string& command) {
#if TESSEL_OS_WINDOWS
  (void)command;
  return false;
#else
  int code = 0;
  return pf::RunProcess(L"/bin/sh", {L"-c", tessel::FromUtf8(command)}, &code) && code == 0;
#endif
}

std::string Deflate(const std::string& in) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  deflateInit2(&zs, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Corpus& TheCorpus() {
  static Corpus* c = [] {
    Corpus* k = new Corpus;
    k->root = pf::TempDirectory() + tessel::Format(L"tessel_package_bench_%u", pf::ProcessId());
    k->dir = k->root + pf::PathSeparator() + L"corpus";
    pf::CreateDirectories(k->dir);
    int index = 0;
    while (k->total < kCorpusBytes) {
      size_t size = static_cast<size_t>(512 * 1024 + Next() % (1536 * 1024));
      if (k->total + size > kCorpusBytes) size = static_cast<size_t>(kCorpusBytes - k->total);
      std::string data;
      std::wstring name;
      switch (index % 4) {
        case 0: data = MakeXml(size); name = tessel::Format(L"doc%03d.xml", index); break;
        case 1: data = MakeXmdx(size); name = tessel::Format(L"doc%03d.xmdx", index); break;
        case 2: data = MakeRandom(size); name = tessel::Format(L"blob%03d.bin", index); break;
        default: data = MakeRepetitive(size); name = tessel::Format(L"rep%03d.bin", index); break;
      }
      tessel_test::WriteFileBytes(k->dir + pf::PathSeparator() + name, data);
      k->names.push_back(name);
      k->bytes.push_back(std::move(data));
      k->total += size;
      ++index;
    }
    k->zipPath = k->root + pf::PathSeparator() + L"corpus.zip";
    CLiteZipWrapper z(k->zipPath.c_str());
    for (const std::wstring& n : k->names) z.AddFile(n.c_str(), (k->dir + pf::PathSeparator() + n).c_str());
    z.SaveZipFile();
    for (const std::string& b : k->bytes) k->deflated.push_back(Deflate(b));
    std::atexit([] { tessel_test::RemoveTree(TheCorpus().root); });
    return k;
  }();
  return *c;
}

std::wstring Path(const std::wstring& name) { return TheCorpus().root + pf::PathSeparator() + name; }

// CPU seconds of this process (all threads) and its finished children: the
// figure to compare on shared cores, where wall time depends on the load.
double CpuSeconds() {
#if defined(_WIN32)
  return 0;
#else
  double t = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u;
    getrusage(who, &u);
    t += u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return t;
#endif
}

// Reports the CPU seconds per iteration since `start`.
void CpuCounter(benchmark::State& state, double start) {
  if (state.iterations() > 0) state.counters["cpu_s"] = (CpuSeconds() - start) / static_cast<double>(state.iterations());
}

void Finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TheCorpus().total));
}

// ------------------------------------------------------------------ zip

void BM_Zip_LiteZipWrapper(benchmark::State& state) {
  Corpus& c = TheCorpus();
  std::wstring out = Path(L"lite.zip");
  double cpu0 = CpuSeconds();
  for (auto _ : state) {
    CLiteZipWrapper z(out.c_str());
    for (const std::wstring& n : c.names) z.AddFile(n.c_str(), (c.dir + pf::PathSeparator() + n).c_str());
    if (!z.SaveZipFile()) state.SkipWithError("SaveZipFile failed");
  }
  int64_t size = 0;
  pf::GetPathSize(out, &size);
  state.counters["ratio%"] = 100.0 * static_cast<double>(size) / static_cast<double>(c.total);
  CpuCounter(state, cpu0);
  Finish(state);
}

void BM_Zip_Baseline_ZlibDeflate(benchmark::State& state) {
  Corpus& c = TheCorpus();
  uint64_t packed = 0;
  double cpu0 = CpuSeconds();
  for (auto _ : state) {
    packed = 0;
    for (const std::string& b : c.bytes) packed += Deflate(b).size();
  }
  state.counters["ratio%"] = 100.0 * static_cast<double>(packed) / static_cast<double>(c.total);
  CpuCounter(state, cpu0);
  Finish(state);
}

void BM_Zip_Baseline_InfoZip(benchmark::State& state) {
  Corpus& c = TheCorpus();
  std::string out = Narrow(Path(L"infozip.zip"));
  double cpu0 = CpuSeconds();
  for (auto _ : state) {
    std::remove(out.c_str());
    if (!Shell("cd '" + Narrow(c.dir) + "' && zip -q -6 '" + out + "' *")) {
      state.SkipWithError("Info-ZIP zip not available");
      break;
    }
  }
  int64_t size = 0;
  pf::GetPathSize(tessel::FromUtf8(out), &size);
  state.counters["ratio%"] = 100.0 * static_cast<double>(size) / static_cast<double>(c.total);
  CpuCounter(state, cpu0);
  Finish(state);
}

// ------------------------------------------------------------------ unzip

void BM_Unzip_LiteUnzipWrapper_ToFiles(benchmark::State& state) {
  Corpus& c = TheCorpus();
  std::wstring out = Path(L"unzipped");
  for (auto _ : state) {
    CLiteUnzipWrapper u(c.zipPath.c_str(), out.c_str());
    int n = u.GetFileCount();
    for (int i = 0; i < n; ++i)
      if (!u.UnzipFileAt(i, nullptr)) state.SkipWithError("UnzipFileAt failed");
  }
  Finish(state);
}

void BM_Unzip_Baseline_InfoUnzip(benchmark::State& state) {
  Corpus& c = TheCorpus();
  std::string out = Narrow(Path(L"infounzipped"));
  for (auto _ : state) {
    if (!Shell("unzip -qo '" + Narrow(c.zipPath) + "' -d '" + out + "'")) {
      state.SkipWithError("Info-ZIP unzip not available");
      break;
    }
  }
  Finish(state);
}

void BM_Unzip_LiteUnzipWrapper_ToMemory(benchmark::State& state) {
  Corpus& c = TheCorpus();
  double cpu0 = CpuSeconds();
  for (auto _ : state) {
    CLiteUnzipWrapper u(c.zipPath.c_str(), c.root.c_str());
    int n = u.GetFileCount();
    for (int i = 0; i < n; ++i) {
      std::unique_ptr<IRandomReadStream> s = u.UnzipFileAt(i);
      benchmark::DoNotOptimize(s.get());
    }
  }
  CpuCounter(state, cpu0);
  Finish(state);
}

void BM_Unzip_Baseline_ZlibInflate(benchmark::State& state) {
  Corpus& c = TheCorpus();
  size_t largest = 0;
  for (const std::string& b : c.bytes) largest = std::max(largest, b.size());
  std::vector<unsigned char> out(largest);  // one buffer, reused: the best case for zlib
  double cpu0 = CpuSeconds();
  for (auto _ : state) {
    for (size_t i = 0; i < c.deflated.size(); ++i) {
      z_stream zs;
      std::memset(&zs, 0, sizeof zs);
      inflateInit2(&zs, -MAX_WBITS);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(c.deflated[i].data()));
      zs.avail_in = static_cast<uInt>(c.deflated[i].size());
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(c.bytes[i].size());
      inflate(&zs, Z_FINISH);
      inflateEnd(&zs);
      // The CRC check every unzip makes.
      benchmark::DoNotOptimize(crc32(0, out.data(), static_cast<uInt>(c.bytes[i].size())));
    }
  }
  CpuCounter(state, cpu0);
  Finish(state);
}

// ------------------------------------------------------------------ tar

class BenchTar : public CTarFilePackage {
 public:
  using CTarFilePackage::_submit;
};

std::unique_ptr<IRandomReadStream> FileToMemory(const std::wstring& path) {
  CFileDataReadStream f;
  if (!f.OpenFile(path.c_str())) return nullptr;
  unsigned long length = f.GetLength();
  c_buffer_ptr b = c_buffer_ptr::alloc(length);
  unsigned long got = 0;
  if (length > 0) f.Read(b.get(), length, got);
  f.CloseFile();
  return std::unique_ptr<IRandomReadStream>(new CMemoryDataReadStream(b));
}

void BM_Tar_Write(benchmark::State& state) {
  Corpus& c = TheCorpus();
  std::wstring out = Path(L"corpus.tar");
  for (auto _ : state) {
    pf::DeleteFile(out);
    BenchTar t;
    for (const std::wstring& n : c.names) t.putNextEntry(n.c_str(), FileToMemory(c.dir + pf::PathSeparator() + n));
    t._submit(out);
  }
  Finish(state);
}

// The writer alone: entries already in memory (the corpus held by the run),
// viewed in place, so that only the package's own work is timed.
void BM_Tar_Write_InMemory(benchmark::State& state) {
  Corpus& c = TheCorpus();
  std::wstring out = Path(L"corpus_mem.tar");
  for (auto _ : state) {
    pf::DeleteFile(out);
    BenchTar t;
    for (size_t i = 0; i < c.names.size(); ++i)
      t.putNextEntry(c.names[i].c_str(),
                     std::unique_ptr<IRandomReadStream>(new CMemoryDataReadStream(
                         &c.bytes[i][0], static_cast<unsigned long>(c.bytes[i].size()))));
    t._submit(out);
  }
  Finish(state);
}

void BM_Tar_Baseline_Cp(benchmark::State& state) {
  Corpus& c = TheCorpus();
  std::string out = Narrow(Path(L"copied"));
  for (auto _ : state) {
    if (!Shell("rm -rf '" + out + "' && cp -r '" + Narrow(c.dir) + "' '" + out + "'")) {
      state.SkipWithError("cp not available");
      break;
    }
  }
  Finish(state);
}

// cp with the durability a save gives: the copy is on the disk at the end.
void BM_Tar_Baseline_CpSync(benchmark::State& state) {
  Corpus& c = TheCorpus();
  std::string out = Narrow(Path(L"copied"));
  for (auto _ : state) {
    if (!Shell("rm -rf '" + out + "' && cp -r '" + Narrow(c.dir) + "' '" + out + "' && sync '" + out + "'/*")) {
      state.SkipWithError("cp or sync not available");
      break;
    }
  }
  Finish(state);
}

void BM_Tar_ReadEveryEntry(benchmark::State& state) {
  Corpus& c = TheCorpus();
  std::wstring path = Path(L"corpus.tar");
  if (!pf::PathExists(path)) {
    BenchTar t;
    for (const std::wstring& n : c.names) t.putNextEntry(n.c_str(), FileToMemory(c.dir + pf::PathSeparator() + n));
    t._submit(path);
  }
  std::vector<char> sink(1 << 20);
  for (auto _ : state) {
    CTarFilePackage t;
    t.open(path.c_str());
    std::unique_ptr<IEntryEnumeration> en = t.getEntries();
    while (en->hasMoreElements()) {
      std::unique_ptr<IRandomReadStream> s = t.getReadStream(en->nextElement());
      // Every byte is read, as cat reads every byte.
      unsigned long got = 0;
      do {
        s->Read(sink.data(), static_cast<unsigned long>(sink.size()), got);
      } while (got == sink.size());
    }
  }
  Finish(state);
}

void BM_Tar_Baseline_Cat(benchmark::State& state) {
  Corpus& c = TheCorpus();
  std::string dir = Narrow(Path(L"copied"));
  Shell("[ -d '" + dir + "' ] || cp -r '" + Narrow(c.dir) + "' '" + dir + "'");
  for (auto _ : state) {
    if (!Shell("cat '" + dir + "'/* > /dev/null")) {
      state.SkipWithError("cat not available");
      break;
    }
  }
  Finish(state);
}

// Few iterations: each one moves 200 MB on shared cores.
#define PACKAGE_BENCH(fn) BENCHMARK(fn)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime()
PACKAGE_BENCH(BM_Zip_LiteZipWrapper);
PACKAGE_BENCH(BM_Zip_Baseline_ZlibDeflate);
PACKAGE_BENCH(BM_Zip_Baseline_InfoZip);
PACKAGE_BENCH(BM_Unzip_LiteUnzipWrapper_ToFiles);
PACKAGE_BENCH(BM_Unzip_Baseline_InfoUnzip);
PACKAGE_BENCH(BM_Unzip_LiteUnzipWrapper_ToMemory);
PACKAGE_BENCH(BM_Unzip_Baseline_ZlibInflate);
PACKAGE_BENCH(BM_Tar_Write);
PACKAGE_BENCH(BM_Tar_Write_InMemory);
PACKAGE_BENCH(BM_Tar_Baseline_Cp);
PACKAGE_BENCH(BM_Tar_Baseline_CpSync);
PACKAGE_BENCH(BM_Tar_ReadEveryEntry);
PACKAGE_BENCH(BM_Tar_Baseline_Cat);

}  // namespace

BENCHMARK_MAIN();
