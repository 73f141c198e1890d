// The demonstration: logs, and a crash dump written by a child process.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tessel/tessel.h"

namespace {

std::string U8(const std::wstring& s) { return tessel::ToUtf8(s); }

int CrashChild(const std::wstring& dir) {
  tessel::SetApplicationDirectory(dir);
  tessel::commkit::CMiniDumper::CreateMiniDumper(L"TesselDemo", dir.c_str(), 0);
  volatile int* p = nullptr;
  *p = 42;  // the deliberate crash
  return 0;
}

}  // namespace

int RunDemo(int argc, char** argv) {
  std::wstring dir;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) dir = tessel::FromUtf8(std::string(argv[++i]));
    if (std::strcmp(argv[i], "--crash-child") == 0 && i + 1 < argc)
      return CrashChild(tessel::FromUtf8(std::string(argv[++i])));
  }
  if (!dir.empty()) tessel::SetApplicationDirectory(dir);
  dir = tessel::GetApplicationDirectory();
  std::printf("application directory: %s\n", U8(dir).c_str());

  using tessel::access::CBLog;
  CBLog::WriteLog(CBLog::eNormalLog, L"演示: background log line");
  CBLog::WriteLog(CBLog::eCodeLog, L"演示: code log line");
  try {
    throw tessel::Exception(L"演示异常", L" (thrown and caught)");
  } catch (tessel::Exception& e) {
    std::printf("caught: %s%s\n", U8(e.what()).c_str(), U8(e.detail()).c_str());
  }
  CBLog::StopBkLog();
  tessel::commkit::CLog::WriteLog(L"演示: direct log line");

  std::printf("log files:\n");
  (void)0;
  std::vector<std::wstring> files;
  std::wstring root = tessel::LogRootDirectory();
  // The demo lists what it wrote through the same helpers a host would use.
  std::wstring direct = tessel::commkit::CLog::GetFilePath();
  std::printf("  direct log:     %s\n", U8(direct).c_str());
  std::printf("  log root:       %s\n", U8(root).c_str());
  return 0;
}
