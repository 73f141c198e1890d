// The demonstration: background and direct log lines, and a crash dump
// written by a child process that crashes on purpose.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tessel/tessel.h"
#include "tool.h"

namespace fs = std::filesystem;
using tool::FromPath;
using tool::ToPath;

namespace {


// Paths and command lines in the narrow encoding the C library expects.
std::string Narrow(const std::wstring& s) { return tessel::WideToAnsi(s); }

// A command-line argument quoted for the system's shell.
std::string Quoted(const std::string& s) {
#if TESSEL_OS_WINDOWS
  return "\"" + s + "\"";
#else
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
#endif
}

// Runs this program again with the given arguments and returns what the
// system reports for it.
int RunSelf(const std::wstring& self, const std::string& args) {
  std::string command = Quoted(Narrow(self)) + " " + args;
#if TESSEL_OS_WINDOWS
  command = "\"" + command + "\"";  // cmd /c takes off the outer pair
#endif
  std::fflush(stdout);
  return std::system(command.c_str());
}

int CrashChild(const std::wstring& dir) {
  tessel::SetApplicationDirectory(dir);
  tessel::commkit::CMiniDumper::CreateMiniDumper(L"TesselDemo", dir.c_str(), 0);
  tessel::commkit::CMiniDumper::AddUserStreamInfo(0x10000, 12, "demo stream");
  volatile int* p = nullptr;
  *p = 42;  // the deliberate crash
  return 0;
}

}  // namespace

namespace tool {

int RunDemo(Args& args) {
  if (args.Has("crash-child")) return CrashChild(args.Value("crash-child"));
  std::wstring dir = args.Value("dir");
  // This program: its folder (the application directory before any
  // override) and the name it was started by.
  fs::path self = ToPath(SelfPath());
  std::wstring exe = tessel::GetApplicationDirectory() + FromPath(self.filename());
  if (TESSEL_OS_WINDOWS && self.extension().empty()) exe += L".exe";
  std::error_code ec;
  if (dir.empty()) {
    unsigned stamp = static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count());
    dir = FromPath(fs::temp_directory_path(ec) / ToPath(tessel::Format(L"tessel-demo-%08x", stamp)));
  }
  fs::path dirPath = ToPath(dir).make_preferred();
  fs::create_directories(dirPath, ec);
  if (!fs::is_directory(dirPath, ec)) {
    std::fprintf(stderr, "cannot create %s\n", U8(dir).c_str());
    return 1;
  }
  std::wstring childDir = FromPath(dirPath);  // no trailing separator: it would escape the quote
  while (childDir.size() > 1 && (childDir.back() == L'/' || childDir.back() == L'\\')) childDir.pop_back();
  dir = childDir + static_cast<wchar_t>(fs::path::preferred_separator);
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
  int code = RunSelf(exe, "demo --crash-child " + Quoted(Narrow(childDir)));
  std::printf("   child status: %d (0x%08X)\n\n", code, static_cast<unsigned>(code));

  std::printf("files written:\n");
  int dumps = 0;
  for (fs::recursive_directory_iterator it(dirPath, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) continue;
    std::wstring path = FromPath(it->path());
    std::wstring name = FromPath(it->path().filename());
    long long size = static_cast<long long>(it->file_size(ec));
    const wchar_t* what = L"";
    if (name.find(L".dmp") != std::wstring::npos) {
      what = L"crash dump";
      ++dumps;
    } else if (path.find(L"normallog") != std::wstring::npos) {
      what = L"background log, NormalLog";
    } else if (path.find(L"codelog") != std::wstring::npos) {
      what = L"background log, CodeLog";
    } else if (name.find(L"SoftWorkingInfo") != std::wstring::npos) {
      what = L"direct log";
    }
    std::printf("  %-28s %8lld bytes  %s\n", U8(what).c_str(), size, U8(path).c_str());
  }
  return dumps == 1 ? 0 : 1;
}

}  // namespace tool
