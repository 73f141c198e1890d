// Downloading a 200 MB file from a pyftpdlib server on loopback: the chunked
// download with progress and the whole-file download, beside `curl` fetching
// the same file in the same run. The file is made in the server's temporary
// folder for the run only.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "commkit/net/ftp_test_server.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "tessel/tessel.h"

namespace {

namespace pf = tessel::platform;
using tessel::commkit::CSimpleFtpClient;
using tessel::commkit::CSimpleFtpNotify;

const uint64_t kFileBytes = 200ull << 20;

struct Fixture {
  std::unique_ptr<tessel_test::FtpTestServer> server;
  std::unique_ptr<tessel_test::TempDir> temp;
  std::string error;
};

Fixture& Get() {
  static Fixture f;
  if (f.server || !f.error.empty()) return f;
  f.server.reset(new tessel_test::FtpTestServer("real"));
  if (!f.server->skipReason().empty()) {
    f.error = f.server->skipReason();
    return f;
  }
  f.temp.reset(new tessel_test::TempDir(L"tessel_ftp_bench"));
  pf::FileHandle h = pf::OpenFile(f.server->Local("big.bin"), pf::kAccessWrite, pf::kShareNone, pf::kCreateAlways);
  std::vector<char> block(1 << 20);
  uint32_t x = 1;
  for (char& c : block) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  for (uint64_t done = 0; h && done < kFileBytes; done += block.size()) {
    uint32_t written = 0;
    block[0] = static_cast<char>(done >> 20);
    if (!pf::WriteFile(h, block.data(), static_cast<uint32_t>(block.size()), &written)) break;
  }
  if (!h || !pf::CloseFile(h)) f.error = "cannot write the 200 MB file";
  return f;
}

void Download(benchmark::State& state, bool chunked) {
  Fixture& f = Get();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  CSimpleFtpClient client;
  if (!client.InitializeFtp() || !client.LoginServer(L"127.0.0.1", f.server->port(), L"user", L"secret"))
    return state.SkipWithError("login failed");
  const std::wstring local = f.temp->file(L"ours.bin");
  CSimpleFtpNotify notify;
  for (auto _ : state) {
    int ok = chunked ? client.GetFile(L"big.bin", local, &notify, 0) : client.GetFile(L"big.bin", local, 0);
    if (!ok) return state.SkipWithError(tessel::ToUtf8(client.GetLastError()).c_str());
  }
  int64_t size = 0;
  if (!pf::GetPathSize(local, &size) || static_cast<uint64_t>(size) != kFileBytes)
    return state.SkipWithError("short download");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_FtpChunkedGetFile(benchmark::State& state) { Download(state, true); }
void BM_FtpWholeGetFile(benchmark::State& state) { Download(state, false); }

void BM_CurlBaseline(benchmark::State& state) {
  Fixture& f = Get();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const std::wstring local = f.temp->file(L"curl.bin");
  const std::wstring url = L"ftp://user:secret@127.0.0.1:" + std::to_wstring(f.server->port()) + L"/big.bin";
  for (auto _ : state) {
    int code = 0;
    if (!tessel_test::RunTool(L"curl", {L"-s", L"-o", local, url}, &code) || code != 0)
      return state.SkipWithError("curl is missing or failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

BENCHMARK(BM_FtpChunkedGetFile)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FtpWholeGetFile)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlBaseline)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Fixture& f = Get();
  f.temp.reset();
  f.server.reset();
  return 0;
}
