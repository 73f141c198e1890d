// File and memory streams against the C library and std::vector:
// 100 MB of WriteLong/WriteString records written and read back through the
// file streams, against fwrite/fread through a 32 KB setvbuf buffer; and
// 100 MB appended to a CMemoryDataWriteStream against std::vector<char>.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tessel/tessel.h"

namespace {

namespace platform = tessel::platform;
using tessel::access::CFileDataReadStream;
using tessel::access::CFileDataWriteStream;
using tessel::access::CMemoryDataWriteStream;

// 100 << 20 = 104857600 bytes.
const uint64_t kTotal = 100ull << 20;
const wchar_t kText[] = L"record text 0123456789";

// The bytes of one wide string record as the stream writes them.
std::string StringRecord() {
  // Layout: a 4-byte header, the text as UTF-16LE, then a 2-byte zero terminator.
  std::string rec(4, '\0');
  tessel::AppendUtf16LE(rec, kText, std::wcslen(kText));
  rec.append(2, '\0');
  rec[0] = 1;
  // Bytes 2 and 3 hold the length after the header, low byte first: 22 characters give 44 + 2 =
  // 46, so rec[2] is 46 and rec[3] is 0.
  rec[2] = static_cast<char>((rec.size() - 4) & 0xFF);
  rec[3] = static_cast<char>((rec.size() - 4) >> 8);
  return rec;
}

// Each record is a 4-byte long plus the 50-byte string record, 54 bytes; 104857600 / 54 = 1941807
// records, leaving 22 bytes unused.
uint64_t RecordCount() { return kTotal / (4 + StringRecord().size()); }

std::wstring BenchFile(const wchar_t* name) { return platform::TempDirectory() + name; }

void BM_FileStreamWrite(benchmark::State& state) {
  std::wstring path = BenchFile(L"tessel_stream_bench.bin");
  uint64_t n = RecordCount();
  for (auto _ : state) {
    // kCreateAlways truncates, so each iteration writes the file from empty.
    void* h = platform::OpenFile(path, platform::kAccessWrite, platform::kShareRead,
                                 platform::kCreateAlways);
    if (!h) {
      state.SkipWithError("cannot create the file");
      break;
    }
    {
      CFileDataWriteStream w(h);
      for (uint64_t i = 0; i < n; ++i) {
        w.WriteLong(static_cast<long>(i));
        w.WriteString(kText);
      }
    }
    platform::CloseFile(h);
  }
  // Bytes counted are the record payload, with the same formula as the C-library baseline.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * (4 + StringRecord().size())));
}

void BM_FwriteSetvbuf(benchmark::State& state) {
  std::string path = tessel::ToUtf8(BenchFile(L"tessel_stream_bench_c.bin"));
  std::string rec = StringRecord();
  uint64_t n = RecordCount();
  // One buffer reused by every iteration; setvbuf is called right after fopen, before any I/O, as
  // it must be.
  std::vector<char> buf(32768);
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
      state.SkipWithError("cannot create the file");
      break;
    }
    std::setvbuf(f, buf.data(), _IOFBF, buf.size());
    for (uint64_t i = 0; i < n; ++i) {
      uint32_t v = static_cast<uint32_t>(i);
      // The value is written low byte first so the file holds the same bytes per record.
      unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                            static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
      std::fwrite(b, 1, 4, f);
      std::fwrite(rec.data(), 1, rec.size(), f);
    }
    std::fclose(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * (4 + rec.size())));
}

void BM_FileStreamRead(benchmark::State& state) {
  std::wstring path = BenchFile(L"tessel_stream_bench.bin");
  uint64_t n = RecordCount();
  int64_t sum = 0;
  for (auto _ : state) {
    CFileDataReadStream r;
    // Needs the file from BM_FileStreamWrite, which registration order runs first unless it is
    // filtered out.
    if (!r.OpenFile(path.c_str())) {
      state.SkipWithError("run BM_FileStreamWrite first");
      break;
    }
    for (uint64_t i = 0; i < n; ++i) {
      sum += r.ReadLong();
      sum += r.ReadStringData().length;
    }
    r.CloseFile();
  }
  benchmark::DoNotOptimize(sum);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * (4 + StringRecord().size())));
}

void BM_FreadSetvbuf(benchmark::State& state) {
  std::string path = tessel::ToUtf8(BenchFile(L"tessel_stream_bench_c.bin"));
  uint64_t n = RecordCount();
  std::vector<char> buf(32768);
  std::vector<char> text(65536);
  int64_t sum = 0;
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
      state.SkipWithError("run BM_FwriteSetvbuf first");
      break;
    }
    std::setvbuf(f, buf.data(), _IOFBF, buf.size());
    for (uint64_t i = 0; i < n; ++i) {
      unsigned char b[4];
      // A short read ends the pass early.
      if (std::fread(b, 1, 4, f) != 4) break;
      // Only the low two bytes are summed, enough to keep the read from being dropped.
      sum += b[0] | b[1] << 8;
      unsigned char h[4];
      if (std::fread(h, 1, 4, f) != 4) break;
      // The 16-bit length from header bytes 2 and 3 (46 here) is at most 65535, so the 64 KB
      // scratch buffer always holds it.
      size_t len = h[2] | h[3] << 8;
      sum += static_cast<int64_t>(std::fread(text.data(), 1, len, f));
    }
    std::fclose(f);
  }
  benchmark::DoNotOptimize(sum);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * (4 + StringRecord().size())));
}

// 104857600 / 64 = 1638400 appends, with no remainder.
const size_t kPiece = 64;

void BM_MemoryStreamAppend(benchmark::State& state) {
  char piece[kPiece];
  std::memset(piece, 'm', sizeof piece);
  for (auto _ : state) {
    CMemoryDataWriteStream w;
    for (uint64_t done = 0; done < kTotal; done += kPiece) w.Write(piece, kPiece);
    benchmark::DoNotOptimize(w.GetLength());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_VectorAppend(benchmark::State& state) {
  char piece[kPiece];
  std::memset(piece, 'm', sizeof piece);
  for (auto _ : state) {
    std::vector<char> v;
    // No reserve, so the vector grows on its own like the memory stream.
    for (uint64_t done = 0; done < kTotal; done += kPiece) v.insert(v.end(), piece, piece + kPiece);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

}  // namespace

BENCHMARK(BM_FileStreamWrite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FwriteSetvbuf)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FileStreamRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FreadSetvbuf)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MemoryStreamAppend)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_VectorAppend)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Both data files are removed after every benchmark has run.
  platform::DeleteFile(BenchFile(L"tessel_stream_bench.bin"));
  platform::DeleteFile(BenchFile(L"tessel_stream_bench_c.bin"));
  return 0;
}
