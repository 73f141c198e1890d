// XML loading and saving at scale, each figure beside pugixml in the same run.
//
// Three generated 50 MB UTF-8 documents (attribute-heavy, text-heavy, deeply
// nested) are written to a temporary folder, which is removed at the end.
// Every benchmark reports peak_MB: the growth of the process's peak resident
// set during the benchmark (Linux /proc; 0 where it cannot be read), measured
// the same way for the library and for pugixml. Run one benchmark per process
// (--benchmark_filter) for peaks that do not depend on what ran before.
#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tessel/tessel.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

using namespace tessel;
using namespace tessel::access;

namespace {

const size_t kTarget = 50u << 20;

enum Variant { kAttr = 0, kText = 1, kNested = 2 };
const char* const kNames[] = {"attr", "text", "nested"};

struct Corpus {
  std::wstring dir;
  std::wstring path[3];
  std::string narrow[3];
  std::wstring out;
  std::string outNarrow;
};
Corpus g;

std::string Generate(Variant v) {
  std::string s;
  s.reserve(kTarget + (1 << 20));
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n";
  char buf[512];
  int i = 0;
  while (s.size() < kTarget) {
    switch (v) {
      case kAttr:
        std::snprintf(buf, sizeof buf,
                      "\t<item id=\"%d\" name=\"name%d\" value=\"%d.%03d\" type=\"t%d\" flag=\"true\" "
                      "code=\"C%06d\" note=\"a &amp; b\"/>\n",
                      i, i, i % 1000, i % 997, i % 7, i);
        s += buf;
        break;
      case kText:
        std::snprintf(buf, sizeof buf, "\t<p n=\"%d\">", i);
        s += buf;
        for (int k = 0; k < 6; ++k)
          s += "Lorem ipsum dolor sit amet, \xE4\xB8\xAD\xE6\x96\x87\xE6\x96\x87\xE6\x9C\xAC consectetur &lt;adipiscing&gt; elit. ";
        s += "</p>\n";
        break;
      case kNested: {
        const int depth = 1000;
        for (int d = 0; d < depth; ++d) {
          std::snprintf(buf, sizeof buf, "<n d=\"%d\">", d);
          s += buf;
        }
        s += "leaf";
        for (int d = 0; d < depth; ++d) s += "</n>";
        s += "\n";
        break;
      }
    }
    ++i;
  }
  s += "</root>\n";
  return s;
}

bool WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

long ProcStatusKb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  size_t n = std::string(key).size();
  while (std::getline(f, line)) {
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n + 1);
  }
  return 0;
}

// Peak resident growth during one benchmark: give freed heap back (so the
// setup's garbage does not hide the benchmark's own growth), reset the
// high-water mark, remember the resident size, read the mark afterwards.
// Run one benchmark per process for figures that do not depend on order.
struct PeakMeter {
  long base;
  PeakMeter() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    std::ofstream("/proc/self/clear_refs") << "5";
    base = ProcStatusKb("VmRSS:");
  }
  void Report(benchmark::State& state) {
    long hwm = ProcStatusKb("VmHWM:");
    state.counters["peak_MB"] = hwm > base ? (hwm - base) / 1024.0 : 0.0;
  }
};

Variant V(const benchmark::State& state) { return static_cast<Variant>(state.range(0)); }
int64_t FileBytes(Variant v) {
  int64_t size = 0;
  platform::GetPathSize(g.path[v], &size);
  return size;
}

void LoadTessel(benchmark::State& state) {
  Variant v = V(state);
  PeakMeter peak;
  for (auto _ : state) {
    CXmlDocument doc;
    if (!doc.LoadFile(g.path[v].c_str(), DocFormatXmlUtf8)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(doc.GetElementRoot());
  }
  state.SetBytesProcessed(state.iterations() * FileBytes(v));
  peak.Report(state);
}

void LoadPugi(benchmark::State& state) {
  Variant v = V(state);
  PeakMeter peak;
  for (auto _ : state) {
    pugi::xml_document doc;
    if (!doc.load_file(g.narrow[v].c_str(), pugi::parse_pi | pugi::parse_escapes | pugi::parse_declaration,
                       pugi::encoding_utf8))
      state.SkipWithError("load failed");
    benchmark::DoNotOptimize(doc.first_child());
  }
  state.SetBytesProcessed(state.iterations() * FileBytes(v));
  peak.Report(state);
}

void SaveTessel(benchmark::State& state) {
  Variant v = V(state);
  CXmlDocument doc;
  doc.LoadFile(g.path[v].c_str(), DocFormatXmlUtf8);
  // Deep trees are written without indentation by both sides.
  doc.SetIsFormatSave(v != kNested);
  PeakMeter peak;
  for (auto _ : state) {
    if (!doc.SaveFile(g.out.c_str(), DocFormatXmlUtf8)) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(state.iterations() * FileBytes(v));
  peak.Report(state);
}

void SavePugi(benchmark::State& state) {
  Variant v = V(state);
  pugi::xml_document doc;
  doc.load_file(g.narrow[v].c_str(), pugi::parse_pi | pugi::parse_escapes | pugi::parse_declaration,
                pugi::encoding_utf8);
  PeakMeter peak;
  for (auto _ : state) {
    if (!doc.save_file(g.outNarrow.c_str(), v == kNested ? "" : "\t", pugi::format_default | pugi::format_write_bom,
                       pugi::encoding_utf8))
      state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(state.iterations() * FileBytes(v));
  peak.Report(state);
}

void XmdSave(benchmark::State& state) {
  Variant v = V(state);
  CXmlDocument doc;
  doc.LoadFile(g.path[v].c_str(), DocFormatXmlUtf8);
  PeakMeter peak;
  for (auto _ : state) {
    if (!doc.SaveFile(g.out.c_str(), DocFormatXmd)) state.SkipWithError(ToUtf8(doc.GetLastError()).c_str());
  }
  state.SetBytesProcessed(state.iterations() * FileBytes(v));
  peak.Report(state);
}

void XmdLoad(benchmark::State& state) {
  Variant v = V(state);
  std::wstring xmd = g.dir + L"tree.xmd";
  {
    CXmlDocument doc;
    doc.LoadFile(g.path[v].c_str(), DocFormatXmlUtf8);
    doc.SaveFile(xmd.c_str(), DocFormatXmd);
  }
  PeakMeter peak;
  for (auto _ : state) {
    CXmlDocument doc;
    if (!doc.LoadFile(xmd.c_str(), DocFormatXmd)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(doc.GetElementRoot());
  }
  state.SetBytesProcessed(state.iterations() * FileBytes(v));
  peak.Report(state);
  platform::DeleteFile(xmd);
}

void McbParse(benchmark::State& state) {
  Variant v = V(state);
  std::wstring text = FromUtf8(ReadAll(g.narrow[v]));
  PeakMeter peak;
  for (auto _ : state) {
    McbXMLResults r;
    McbXMLElement* root = McbParseXML(text.c_str(), &r);
    if (!root) state.SkipWithError("parse failed");
    McbDeleteRoot(root);
  }
  state.SetBytesProcessed(state.iterations() * FileBytes(v));
  peak.Report(state);
}

// The baseline of McbParseXML: pugixml over the same text already in memory.
void PugiParseMemory(benchmark::State& state) {
  Variant v = V(state);
  std::string text = ReadAll(g.narrow[v]);
  PeakMeter peak;
  for (auto _ : state) {
    pugi::xml_document doc;
    if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8))
      state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc.first_child());
  }
  state.SetBytesProcessed(state.iterations() * FileBytes(v));
  peak.Report(state);
}

void Args(benchmark::internal::Benchmark* b) {
  b->Arg(kAttr)->Arg(kText)->Arg(kNested)->Iterations(3)->Unit(benchmark::kMillisecond);
}

BENCHMARK(LoadTessel)->Apply(Args);
BENCHMARK(LoadPugi)->Apply(Args);
BENCHMARK(SaveTessel)->Apply(Args);
BENCHMARK(SavePugi)->Apply(Args);
BENCHMARK(XmdSave)->Apply(Args);
BENCHMARK(XmdLoad)->Apply(Args);
BENCHMARK(McbParse)->Apply(Args);
BENCHMARK(PugiParseMemory)->Apply(Args);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // What the tree costs per node on this target, before strings (nodes are
  // placed in 16-byte steps; the containers' arrays are on the heap).
  std::printf("tree nodes: CXmlElement %u, CXmlAttribute %u, CXmlElements %u, CXmlAttributes %u bytes; "
              "wchar_t %u bytes\n",
              static_cast<unsigned>(sizeof(CXmlElement)), static_cast<unsigned>(sizeof(CXmlAttribute)),
              static_cast<unsigned>(sizeof(CXmlElements)), static_cast<unsigned>(sizeof(CXmlAttributes)),
              static_cast<unsigned>(sizeof(wchar_t)));
  g.dir = platform::TempDirectory() + L"xml_bench_" + platform::NewGuid() + platform::PathSeparator();
  if (!platform::CreateDirectories(g.dir)) {
    std::fprintf(stderr, "cannot create %s\n", ToUtf8(g.dir).c_str());
    return 1;
  }
  for (int v = 0; v < 3; ++v) {
    g.path[v] = g.dir + FromUtf8(std::string(kNames[v])) + L".xml";
    g.narrow[v] = ToUtf8(g.path[v]);
    WriteAll(g.narrow[v], Generate(static_cast<Variant>(v)));
  }
  g.out = g.dir + L"out.bin";
  g.outNarrow = ToUtf8(g.out);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int v = 0; v < 3; ++v) platform::DeleteFile(g.path[v]);
  platform::DeleteFile(g.out);
  platform::RemoveDirectory(g.dir);
  return 0;
}
