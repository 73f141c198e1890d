// The demonstration: background and direct log lines, and a crash dump
// written by a child process that crashes on purpose.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tessel/tessel.h"

namespace pf = tessel::platform;

namespace {

std::string U8(const std::wstring& s) { return tessel::ToUtf8(s); }

int CrashChild(const std::wstring& dir) {
  tessel::SetApplicationDirectory(dir);
  tessel::commkit::CMiniDumper::CreateMiniDumper(L"TesselDemo", dir.c_str(), 0);
  tessel::commkit::CMiniDumper::AddUserStreamInfo(0x10000, 12, "demo stream");
  volatile int* p = nullptr;
  *p = 42;  // the deliberate crash
  return 0;
}

}  // namespace

int RunDemo(int argc, char** argv) {
  std::wstring dir;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--crash-child") == 0 && i + 1 < argc)
      return CrashChild(tessel::FromUtf8(std::string(argv[i + 1])));
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) dir = tessel::FromUtf8(std::string(argv[++i]));
  }
  if (dir.empty()) dir = pf::TempDirectory() + tessel::Format(L"tessel-demo-%u", pf::ProcessId());
  dir = pf::NativePath(dir);
  if (!pf::IsPathSeparator(dir.back())) dir += pf::PathSeparator();
  if (!pf::CreateDirectories(dir)) {
    std::fprintf(stderr, "cannot create %s\n", U8(dir).c_str());
    return 1;
  }
  tessel::SetApplicationDirectory(dir);
  std::printf("application directory: %s\n\n", U8(dir).c_str());

  using tessel::access::CBLog;
  std::printf("1. background log: two lines handed over, then an exception (logged on construction)\n");
  CBLog::WriteLog(CBLog::eNormalLog, L"演示: a line of the normal log");
  CBLog::WriteLog(CBLog::eCodeLog, L"演示: a line of the code log");
  try {
    throw tessel::Exception(L"演示异常", L" (thrown and caught)");
  } catch (tessel::Exception& e) {
    std::printf("   caught: %s%s\n", U8(e.what()).c_str(), U8(e.detail()).c_str());
  }
  CBLog::StopBkLog();  // drains every line handed over

  std::printf("2. direct log: one line, written, flushed and closed at once\n");
  tessel::commkit::CLog::WriteLog(L"演示: a line of the direct log");

  std::printf("3. a child process crashes on purpose (null pointer write)\n");
  int code = -1;
  pf::RunProcess(pf::ExecutablePath(), {L"demo", L"--crash-child", dir}, &code);
  std::printf("   child exit code: %d (0x%08X)\n\n", code, static_cast<unsigned>(code));

  std::printf("files written:\n");
  int dumps = 0;
  for (const pf::DirEntry& e : pf::ListDirectory(dir, true)) {
    if (e.isDirectory) continue;
    int64_t size = 0;
    pf::GetPathSize(e.path, &size);
    const wchar_t* what = L"";
    if (e.name.find(L".dmp") != std::wstring::npos) {
      what = L"crash dump";
      ++dumps;
    } else if (e.path.find(L"normallog") != std::wstring::npos) {
      what = L"background log, NormalLog";
    } else if (e.path.find(L"codelog") != std::wstring::npos) {
      what = L"background log, CodeLog";
    } else if (e.name.find(L"SoftWorkingInfo") != std::wstring::npos) {
      what = L"direct log";
    }
    std::printf("  %-28s %8lld bytes  %s\n", U8(what).c_str(), static_cast<long long>(size), U8(e.path).c_str());
  }
  return dumps == 1 ? 0 : 1;
}
