// Report data documents of 1,000,000 records of 10 fields (integers, doubles
// and texts, most values repeated; TESSEL_REPORT_BENCH_RECORDS changes the
// count). Each figure beside its baseline in the same run:
//   build in memory                     vs the same values pushed into std::vector
//   SaveToFile                          vs the same items written with WriteLong/WriteString
//   LoadFromFile / reader record by record  vs the same items read with ReadLong/ReadString
// Every benchmark reports peak_MB (growth of the peak resident size during it)
// and file_MB; the reader also its pool's distinct values. ReportVerify reads
// the file back whole and record by record and compares every field with what
// was generated (mismatches is 0 or the run reports an error).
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
#include "tessel/tessel.h"

namespace {

namespace pf = tessel::platform;
using tessel::CString;
using tessel::access::CFileDataReadStream;
using tessel::access::CFileDataWriteStream;
using tessel::access::CTrptDocument;
using tessel::access::CTrptDocumentBase;
using tessel::access::CTrptDocumentReader;
using tessel::access::CTrptRecord;
using tessel::commkit::DataConvert;

// kNames and kTypes are parallel: index k is the same field in both, and LongValue, DoubleValue
// and TextValue switch on that same k, so reordering one means changing all.
const int kFields = 10;
const wchar_t* const kNames[kFields] = {L"Seq",  L"Group", L"Qty",  L"Price", L"Pack",
                                        L"Code", L"Unit",  L"Name", L"Note",  L"Amount"};
const CTrptDocumentBase::FieldTypeEnum kTypes[kFields] = {
    CTrptDocumentBase::ftLong,   CTrptDocumentBase::ftLong,   CTrptDocumentBase::ftDouble,
    CTrptDocumentBase::ftDouble, CTrptDocumentBase::ftLong,   CTrptDocumentBase::ftString,
    CTrptDocumentBase::ftString, CTrptDocumentBase::ftString, CTrptDocumentBase::ftString,
    CTrptDocumentBase::ftDouble};
const wchar_t* const kUnits[] = {L"m", L"kg", L"t", L"m2", L"m3"};

unsigned Records() {
  const char* e = std::getenv("TESSEL_REPORT_BENCH_RECORDS");
  long n = e ? std::atol(e) : 0;
  // Unset, zero, negative or unparseable values give 1,000,000 records.
  return n > 0 ? static_cast<unsigned>(n) : 1000000u;
}

// The value of field k of record i; every field but Amount repeats a lot.
long LongValue(unsigned i, int k) {
  switch (k) {
    case 0: return static_cast<long>(i % 5000);
    case 1: return static_cast<long>(i % 100);
    // Used for Pack (k 4): 0, 10, ..., 60.
    default: return static_cast<long>((i % 7) * 10);
  }
}

double DoubleValue(unsigned i, int k) {
  // qty is a multiple of 0.25 and price of 0.5, so their product is a multiple of 1/8; e.g. i 3
  // gives 0.75 * 13.5 = 10.125.
  double qty = (i % 1000) * 0.25;
  double price = 10.5 + (i % 50);
  switch (k) {
    case 2: return qty;
    case 3: return price;
    default: return qty * price;  // multiples of 1/8: exact in text
  }
}

CString TextValue(unsigned i, int k) {
  switch (k) {
    case 5: return L"材料" + std::to_wstring(i % 200);
    case 6: return kUnits[i % 5];
    case 7: return L"钢筋HRB400 Φ" + std::to_wstring(6 + i % 30);
    // Note (k 8) is empty for three records in four; when i is a multiple of 4 it takes one of
    // three texts, e.g. i 4 gives 备注1.
    default: return i % 4 ? CString() : L"备注" + std::to_wstring(i % 3);
  }
}

// Fixed names in the temporary folder: the reading benchmarks and EnsureFile find the file by this
// name alone.
std::wstring FilePath() { return pf::TempDirectory() + L"tessel_report_bench.trpt"; }
std::wstring RawPath() { return pf::TempDirectory() + L"tessel_report_bench_raw.bin"; }

long ProcStatusKb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  size_t n = std::string(key).size();
  while (std::getline(f, line))
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n + 1);
  return 0;
}

double FileMb(const std::wstring& path) {
  // A missing file gives a null handle and 0 MB, which EnsureFile treats as "not written yet".
  void* h = pf::OpenFile(path, pf::kAccessRead, pf::kShareRead, pf::kOpenExisting);
  int64_t size = 0;
  if (h) {
    pf::GetFileSize(h, &size);
    pf::CloseFile(h);
  }
  return size / 1048576.0;
}

struct PeakMeter {
  long base;
  PeakMeter() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    base = ProcStatusKb("VmRSS:");
  }
  void Report(benchmark::State& state, const std::wstring& file) {
    long hwm = ProcStatusKb("VmHWM:");
    state.counters["peak_MB"] = hwm > base ? (hwm - base) / 1024.0 : 0.0;
    // An empty path adds no file_MB counter, for the in-memory benchmarks.
    if (!file.empty()) state.counters["file_MB"] = FileMb(file);
  }
};

void AddFields(CTrptDocumentBase& doc) {
  for (int k = 0; k < kFields; ++k) doc.AddFieldDef(kTypes[k], kNames[k]);
}

// Each value is added by field name, its form chosen by the field's kind in kTypes.
void Fill(CTrptRecord* r, unsigned i) {
  for (int k = 0; k < kFields; ++k) {
    switch (kTypes[k]) {
      case CTrptDocumentBase::ftLong: r->AddField(kNames[k], LongValue(i, k)); break;
      case CTrptDocumentBase::ftDouble: r->AddField(kNames[k], DoubleValue(i, k)); break;
      default: r->AddField(kNames[k], TextValue(i, k).c_str()); break;
    }
  }
}

std::unique_ptr<CTrptDocument> Build() {
  std::unique_ptr<CTrptDocument> doc(new CTrptDocument);
  AddFields(*doc);
  unsigned n = Records();
  for (unsigned i = 0; i < n; ++i) {
    // Every 50th record, from record 0, gets both flags set true; ReportVerify checks HasNewPage
    // and IsPageTitle against that same rule.
    Fill(doc->AddRecordItem(i % 50 == 0, i % 50 == 0), i);
    // A "section" tag at every 10000th record, named S followed by the index and carrying the
    // index as its value; ReportVerify looks up S10000.
    if (i % 10000 == 0) doc->AddRecordTag(L"section", (L"S" + std::to_wstring(i)).c_str(), i);
  }
  return doc;
}

// Built lazily by Doc and shared by the saving benchmarks; resetting it frees the memory before
// benchmarks that must not count it.
std::unique_ptr<CTrptDocument> g_doc;

CTrptDocument& Doc() {
  if (!g_doc) g_doc = Build();
  return *g_doc;
}

// Mismatching fields between a record and what was generated for it.
uint64_t Compare(CTrptRecord* r, unsigned i) {
  // A wrong field count adds one on top of any mismatching values.
  uint64_t bad = r->GetFieldCount() == kFields ? 0 : 1;
  for (int k = 0; k < kFields; ++k) {
    switch (kTypes[k]) {
      case CTrptDocumentBase::ftLong: bad += r->GetFieldOfLng(kNames[k]) != LongValue(i, k); break;
      case CTrptDocumentBase::ftDouble:
        // Exact comparison of doubles; the generated values are multiples of 1/8 and are expected
        // to read back unchanged.
        bad += r->GetFieldOfDbl(kNames[k]) != DoubleValue(i, k);
        break;
      default: bad += r->GetFieldOfStr(kNames[k]) != TextValue(i, k); break;
    }
  }
  return bad;
}

void BM_ReportBuild(benchmark::State& state) {
  // The old document is freed before the meter starts, so only the newly built one counts toward
  // peak_MB.
  g_doc.reset();
  for (auto _ : state) {
    PeakMeter peak;
    g_doc = Build();
    peak.Report(state, std::wstring());
  }
  state.counters["records"] = Records();
}

// Baseline: the same values, unshared, in plain vectors.
void BM_VectorBuildBaseline(benchmark::State& state) {
  struct Row {
    long l[3];
    double d[3];
    // l holds fields 0, 1, 4; d holds 2, 3, 9; s holds 5 to 8.
    CString s[4];
  };
  for (auto _ : state) {
    PeakMeter peak;
    std::vector<Row> rows;
    unsigned n = Records();
    // Reserving up front keeps vector growth from briefly holding two copies and inflating the
    // peak.
    rows.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      Row r;
      r.l[0] = LongValue(i, 0), r.l[1] = LongValue(i, 1), r.l[2] = LongValue(i, 4);
      r.d[0] = DoubleValue(i, 2), r.d[1] = DoubleValue(i, 3), r.d[2] = DoubleValue(i, 9);
      for (int k = 0; k < 4; ++k) r.s[k] = TextValue(i, 5 + k);
      rows.push_back(std::move(r));
    }
    benchmark::DoNotOptimize(rows.data());
    peak.Report(state, std::wstring());
  }
}

void BM_ReportSave(benchmark::State& state) {
  CTrptDocument& doc = Doc();
  for (auto _ : state) {
    PeakMeter peak;
    doc.SaveToFile(FilePath().c_str());
    peak.Report(state, FilePath());
  }
}

// Baseline: the same items through the same stream, without a document.
void BM_StreamWriteBaseline(benchmark::State& state) {
  // Doc is built before the meter starts, so only the writing counts.
  CTrptDocument& doc = Doc();
  for (auto _ : state) {
    PeakMeter peak;
    void* h = pf::OpenFile(RawPath(), pf::kAccessWrite, pf::kShareRead, pf::kCreateAlways);
    if (!h) {
      state.SkipWithError("cannot create the file");
      break;
    }
    {
      CFileDataWriteStream w(h);
      unsigned n = doc.GetRecordCount();
      for (unsigned i = 0; i < n; ++i) {
        CTrptRecord* r = doc.GetRecordItem(i);
        // Per record: the new-page flag, the field count, then each field's index and its value as
        // text, the same items BM_StreamReadBaseline reads back.
        w.WriteLong(r->HasNewPage() ? 1 : 0);
        w.WriteLong(r->GetFieldCount());
        for (int k = 0; k < r->GetFieldCount(); ++k) {
          const CTrptDocumentBase::tagFIELDVAL& v = r->GetFieldVal(k);
          w.WriteLong(v.fieldIndex);
          if (v.type == CTrptDocumentBase::ftLong)
            w.WriteString(DataConvert::Long2Text(v.lVal).c_str());
          else if (v.type == CTrptDocumentBase::ftDouble)
            w.WriteString(DataConvert::Float2TextEx(v.dblVal, -1, false).c_str());
          else
            w.WriteString(v.strVal);
        }
      }
      // Flushed while the handle is still open, before the stream goes out of scope and the handle
      // is closed.
      w.FlushStream();
    }
    pf::CloseFile(h);
    peak.Report(state, RawPath());
  }
}

void BM_ReportLoad(benchmark::State& state) {
  Doc().SaveToFile(FilePath().c_str());
  // The built document is saved and then dropped so the peak covers the loaded document alone.
  g_doc.reset();  // only the loaded document in memory
  for (auto _ : state) {
    PeakMeter peak;
    CTrptDocument doc;
    doc.LoadFromFile(FilePath().c_str());
    peak.Report(state, FilePath());
    if (doc.GetRecordCount() != Records()) state.SkipWithError("record count");
  }
}

// The file the reading benchmarks use, written once when missing.
void EnsureFile() {
  // Reuses any non-empty file already there; otherwise builds, saves and frees the document so it
  // does not stay in memory during the reading benchmarks.
  if (FileMb(FilePath()) > 0) return;
  Doc().SaveToFile(FilePath().c_str());
  g_doc.reset();
}

void BM_ReportReader(benchmark::State& state) {
  EnsureFile();
  for (auto _ : state) {
    PeakMeter peak;
    CTrptDocumentReader reader;
    reader.openTrptFile(FilePath().c_str());
    uint64_t values = 0;
    CTrptRecord* r = nullptr;
    // Records are pulled one at a time until the reader leaves r null.
    for (reader.getNextRecord(&r); r; reader.getNextRecord(&r)) values += r->GetFieldCount();
    peak.Report(state, FilePath());
    // Read after the whole file is consumed, so it counts every value the reader pooled.
    state.counters["pool_values"] = static_cast<double>(reader.GetShareControl().GetValueCount());
    // Each record has ten fields, e.g. 1,000,000 records must give 10,000,000.
    if (values != static_cast<uint64_t>(Records()) * kFields) state.SkipWithError("value count");
  }
}

// Baseline: the items of the raw file read back with the same stream.
void BM_StreamReadBaseline(benchmark::State& state) {
  for (auto _ : state) {
    PeakMeter peak;
    void* h = pf::OpenFile(RawPath(), pf::kAccessRead, pf::kShareRead, pf::kOpenExisting);
    if (!h) {
      state.SkipWithError("run StreamWriteBaseline first");
      break;
    }
    uint64_t sum = 0;
    {
      CFileDataReadStream in(h);
      // Reads as many records as Records() gives, so the raw file must come from a document built
      // with the same count.
      unsigned n = Records();
      for (unsigned i = 0; i < n; ++i) {
        // The new-page flag is read and dropped.
        in.ReadLong();
        long count = in.ReadLong();
        for (long k = 0; k < count; ++k) {
          sum += static_cast<uint64_t>(in.ReadLong());
          // Summing indexes and string lengths gives the reads a result that cannot be optimized
          // away.
          sum += std::wcslen(in.ReadString());
        }
      }
    }
    pf::CloseFile(h);
    benchmark::DoNotOptimize(sum);
    peak.Report(state, RawPath());
  }
}

void BM_ReportVerify(benchmark::State& state) {
  EnsureFile();
  uint64_t bad = 0;
  for (auto _ : state) {
    CTrptDocument doc;
    doc.LoadFromFile(FilePath().c_str());
    unsigned n = Records();
    bad += doc.GetRecordCount() != n;
    // Bounded by both counts, so a short document is never indexed past its end.
    for (unsigned i = 0; i < n && i < doc.GetRecordCount(); ++i) {
      CTrptRecord* r = doc.GetRecordItem(i);
      bad += Compare(r, i);
      bad += r->HasNewPage() != (i % 50 == 0);
      bad += r->IsPageTitle() != (i % 50 == 0);
    }
    CTrptDocumentReader reader;
    reader.openTrptFile(FilePath().c_str());
    unsigned i = 0;
    CTrptRecord* r = nullptr;
    // i counts the records the reader returns and must end equal to n.
    for (reader.getNextRecord(&r); r; reader.getNextRecord(&r), ++i) bad += Compare(r, i);
    bad += i != n;
    unsigned tagged = 0;
    // A failed lookup counts as one mismatch; the value is checked only when n > 10000, the only
    // case in which record 10000, and so its tag, exists.
    bad += !reader.LookupRecordTag(L"section", L"S10000", tagged) || (n > 10000 && tagged != 10000);
  }
  state.counters["mismatches"] = static_cast<double>(bad);
  // The error marks the run as failed, so a mismatch cannot pass as a timing.
  if (bad) state.SkipWithError("the report did not read back field for field");
}

}  // namespace

// Without a filter they run in this order, so Save precedes Load and StreamWriteBaseline writes
// the raw file before StreamReadBaseline needs it.
BENCHMARK(BM_ReportBuild)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_VectorBuildBaseline)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ReportSave)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_StreamWriteBaseline)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ReportLoad)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ReportReader)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_StreamReadBaseline)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ReportVerify)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The document is freed before the files are removed; both files are deleted even if some
  // benchmarks were filtered out.
  g_doc.reset();
  pf::DeleteFile(FilePath());
  pf::DeleteFile(RawPath());
  return 0;
}
