// Writing a SpreadsheetML workbook of 100,000 rows x 10 cells (numbers and
// texts, a styled column), and reading it back, each beside pugixml building
// or loading the same document in the same run. Counters: file_MB and
// peak_MB (growth of the peak resident set during the benchmark, Linux /proc;
// 0 where it cannot be read). Run one benchmark per process for peak figures
// that do not depend on order (--benchmark_filter).
#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/platform.h"
#include "tessel/tessel.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

using namespace tessel;
using namespace tessel::access;

namespace {

// 100 000 rows of 10 columns make one million cells per workbook.
const int kRows = 100000;
const int kColumns = 10;

// Set once in main before any benchmark runs; the narrow copies are UTF-8 paths for pugixml's
// char-based calls.
struct Paths {
  std::wstring dir, ours, pugi;
  std::string oursNarrow, pugiNarrow;
} g;

// Returns the number after key on the first matching line, or 0 if the file or key is missing. For
// VmRSS: followed by a tab and 51200 kB, parsing starts one character past the colon, atol skips
// spaces and stops at kB, giving 51200.
long ProcStatusKb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  size_t n = std::strlen(key);
  while (std::getline(f, line))
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n + 1);
  return 0;
}

// Measures peak growth. The constructor returns free heap to the system where glibc is present,
// writes 5 to clear_refs (on Linux this resets the peak resident size), and records the current
// resident size as base.
struct PeakMeter {
  long base;
  PeakMeter() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    std::ofstream("/proc/self/clear_refs") << "5";
    base = ProcStatusKb("VmRSS:");
  }
  // Reports VmHWM minus base in MB: with base 51200 kB and peak 307200 kB that is 250 MB. Any
  // non-positive difference, including both reads failing as 0, reports 0.
  void Report(benchmark::State& state) {
    long hwm = ProcStatusKb("VmHWM:");
    state.counters["peak_MB"] = hwm > base ? (hwm - base) / 1024.0 : 0.0;
  }
};

// Size in MiB (2^20 bytes); it stays 0 if the size cannot be read.
double FileMb(const std::wstring& path) {
  int64_t size = 0;
  platform::GetPathSize(path, &size);
  return static_cast<double>(size) / (1 << 20);
}

// Cell (r, c): even columns numbers, odd columns texts from a small set.
const wchar_t* const kTexts[] = {L"土方工程", L"钢筋混凝土", L"装饰装修", L"安装工程", L"措施项目"};
// Row 3, column 4 gives 34, written as 34.25.
std::wstring NumberText(int r, int c) { return std::to_wstring(r * 10 + c) + L".25"; }

// Rows and columns are 1-based. Odd columns take a text chosen by (r + c) % 5, so cell (1, 1) gets
// index 2, even columns take a number, and only column 1 carries the TableCell style ID.
void BuildWorkbook(CXmlExcel& x) {
  x.GetXmlStyles()->GetTableCellStyle();
  CXmlWorkSheet* s = x.GetXmlWorkSheets()->CreateXmlWorkSheet(L"Data");
  s->SetColumnCount(kColumns);
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kColumns; ++c) {
      CXmlCell* cell = s->GetCell(r, c);
      if (c % 2 == 0)
        cell->SetCellData(DATATYPE_NUMBER, NumberText(r, c));
      else
        cell->SetCellData(DATATYPE_STRING, kTexts[(r + c) % 5]);
      if (c == 1) cell->SetStyleID(L"TableCell");
    }
  }
}

// Builds and saves a fresh workbook each iteration; file_MB reports the size of the last file
// written.
void WriteTessel(benchmark::State& state) {
  PeakMeter peak;
  for (auto _ : state) {
    CXmlExcel x;
    BuildWorkbook(x);
    if (!x.SaveXmlExcel(g.ours)) state.SkipWithError("save failed");
  }
  peak.Report(state);
  state.counters["file_MB"] = FileMb(g.ours);
}

// The same document through pugixml's DOM: the same elements and attributes.
void WritePugi(benchmark::State& state) {
  PeakMeter peak;
  for (auto _ : state) {
    pugi::xml_document doc;
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    doc.append_child(pugi::node_pi).set_name("mso-application");
    doc.last_child().set_value("progid=\"Excel.Sheet\"");
    pugi::xml_node wb = doc.append_child("Workbook");
    wb.append_attribute("xmlns") = "urn:schemas-microsoft-com:office:spreadsheet";
    wb.append_attribute("xmlns:ss") = "urn:schemas-microsoft-com:office:spreadsheet";
    pugi::xml_node style = wb.append_child("Styles").append_child("Style");
    style.append_attribute("ss:ID") = "TableCell";
    pugi::xml_node sheet = wb.append_child("Worksheet");
    sheet.append_attribute("ss:Name") = "Data";
    pugi::xml_node table = sheet.append_child("Table");
    table.append_attribute("ss:ExpandedColumnCount") = kColumns;
    table.append_attribute("ss:ExpandedRowCount") = kRows;
    std::string texts[5];
    for (int i = 0; i < 5; ++i) texts[i] = ToUtf8(kTexts[i]);
    for (int r = 1; r <= kRows; ++r) {
      pugi::xml_node row = table.append_child("Row");
      row.append_attribute("ss:Index") = r;
      for (int c = 1; c <= kColumns; ++c) {
        pugi::xml_node cell = row.append_child("Cell");
        cell.append_attribute("ss:Index") = c;
        if (c == 1) cell.append_attribute("ss:StyleID") = "TableCell";
        pugi::xml_node data = cell.append_child("Data");
        if (c % 2 == 0) {
          data.append_attribute("ss:Type") = "Number";
          data.text() = ToUtf8(NumberText(r, c)).c_str();
        } else {
          data.append_attribute("ss:Type") = "String";
          data.text() = texts[(r + c) % 5].c_str();
        }
      }
    }
    // Writes with tab indentation, a byte-order mark and UTF-8 encoding.
    if (!doc.save_file(g.pugiNarrow.c_str(), "\t", pugi::format_default | pugi::format_write_bom,
                       pugi::encoding_utf8))
      state.SkipWithError("save failed");
  }
  peak.Report(state);
  state.counters["file_MB"] = FileMb(g.pugi);
}

void ReadTessel(benchmark::State& state) {
  PeakMeter peak;
  for (auto _ : state) {
    CXmlExcel x;
    if (!x.LoadXmlExcel(g.ours)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(x.GetXmlWorkSheets()->GetXmlWorkSheet(0));
  }
  peak.Report(state);
  state.counters["file_MB"] = FileMb(g.ours);
}

// Loads the file written by this library, not pugixml's own, so both readers parse the same bytes.
// Processing instructions, escapes and the declaration are parsed.
void ReadPugi(benchmark::State& state) {
  PeakMeter peak;
  for (auto _ : state) {
    pugi::xml_document doc;
    if (!doc.load_file(g.oursNarrow.c_str(), pugi::parse_pi | pugi::parse_escapes | pugi::parse_declaration,
                       pugi::encoding_utf8))
      state.SkipWithError("load failed");
    benchmark::DoNotOptimize(doc.first_child());
  }
  peak.Report(state);
  state.counters["file_MB"] = FileMb(g.ours);
}

// Each benchmark runs a fixed three iterations.
BENCHMARK(WriteTessel)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(WritePugi)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ReadTessel)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ReadPugi)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Each run gets a fresh directory named by a new GUID.
  g.dir = platform::TempDirectory() + L"excel_bench_" + platform::NewGuid() + platform::PathSeparator();
  if (!platform::CreateDirectories(g.dir)) {
    std::fprintf(stderr, "cannot create %s\n", ToUtf8(g.dir).c_str());
    return 1;
  }
  g.ours = g.dir + L"ours.xml";
  g.pugi = g.dir + L"pugi.xml";
  g.oursNarrow = ToUtf8(g.ours);
  g.pugiNarrow = ToUtf8(g.pugi);
  {
    // The file the readers load, written once up front.
    CXmlExcel x;
    // The readers' input is written before any benchmark runs, so its cost is not timed; a failed
    // save exits with 1.
    BuildWorkbook(x);
    if (!x.SaveXmlExcel(g.ours)) return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The files are removed before their directory.
  platform::DeleteFile(g.ours);
  platform::DeleteFile(g.pugi);
  platform::RemoveDirectory(g.dir);
  return 0;
}
