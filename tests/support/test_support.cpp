#include "support/test_support.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/platform.h"
#include "tessel/tessel.h"

namespace tessel_test {

namespace pf = tessel::platform;

std::vector<std::string> g_args;

namespace {
std::map<std::string, ChildMain>& Children() {
  static std::map<std::string, ChildMain> m;
  return m;
}
int g_counter = 0;
}  // namespace

ChildRegistrar::ChildRegistrar(const char* name, ChildMain fn) { Children()[name] = fn; }

bool RunChildIfAsked(int* exitCode) {
  for (size_t i = 1; i < g_args.size(); ++i) {
    const std::string& a = g_args[i];
    if (a.compare(0, 8, "--child=") == 0) {
      auto it = Children().find(a.substr(8));
      if (it == Children().end()) {
        *exitCode = 97;
        return true;
      }
      std::vector<std::string> rest(g_args.begin() + static_cast<long>(i) + 1, g_args.end());
      *exitCode = it->second(rest);
      return true;
    }
  }
  return false;
}

TempDir::TempDir() {
  std::wstring base = pf::TempDirectory();
  for (;;) {
    std::wstring candidate = base + tessel::Format(L"tessel_test_%u_%d_%u", pf::ProcessId(), ++g_counter,
                                                   static_cast<unsigned>(pf::TickCountMs() & 0xFFFFF));
    if (pf::CreateDirectory(candidate)) {
      m_path = candidate + pf::PathSeparator();
      break;
    }
  }
}

TempDir::~TempDir() { RemoveTree(m_path); }

std::string ReadFileBytes(const std::wstring& path) {
  std::string out;
  pf::FileHandle h = pf::OpenFile(path, pf::kAccessRead, pf::kShareRead | pf::kShareWrite | pf::kShareDelete,
                                  pf::kOpenExisting);
  if (!h) return out;
  char buf[65536];
  uint32_t n = 0;
  while (pf::ReadFile(h, buf, sizeof buf, &n) && n > 0) out.append(buf, n);
  pf::CloseFile(h);
  return out;
}

bool WriteFileBytes(const std::wstring& path, const std::string& bytes) {
  pf::FileHandle h = pf::OpenFile(path, pf::kAccessWrite, pf::kShareRead, pf::kCreateAlways);
  if (!h) return false;
  uint32_t n = 0;
  bool ok = pf::WriteFile(h, bytes.data(), static_cast<uint32_t>(bytes.size()), &n) && n == bytes.size();
  return pf::CloseFile(h) && ok;
}

bool Exists(const std::wstring& path) { return pf::PathExists(path); }

void RemoveTree(const std::wstring& path) {
  std::vector<pf::DirEntry> entries = pf::ListDirectory(path, true);
  // Deepest first: files, then folders from the longest path.
  for (const pf::DirEntry& e : entries)
    if (!e.isDirectory) pf::DeleteFile(e.path);
  std::vector<std::wstring> dirs;
  for (const pf::DirEntry& e : entries)
    if (e.isDirectory) dirs.push_back(e.path);
  std::sort(dirs.begin(), dirs.end(),
            [](const std::wstring& a, const std::wstring& b) { return a.size() > b.size(); });
  for (const std::wstring& d : dirs) pf::RemoveDirectory(d);
  pf::RemoveDirectory(path);
}

std::vector<std::wstring> ListFiles(const std::wstring& dir) {
  std::vector<std::wstring> out;
  for (const pf::DirEntry& e : pf::ListDirectory(dir, true))
    if (!e.isDirectory) out.push_back(e.path);
  std::sort(out.begin(), out.end());
  return out;
}

std::wstring SelfPath() { return pf::ExecutablePath(); }

std::wstring DataDir() {
  std::wstring d = tessel::FromUtf8(std::string(TESSEL_TEST_DATA_DIR));
  return pf::NativePath(d) + pf::PathSeparator();
}

int RunSelf(const std::vector<std::string>& args) {
  std::vector<std::wstring> wargs;
  for (const std::string& a : args) wargs.push_back(tessel::FromUtf8(a));
  int code = -1;
  if (!pf::RunProcess(SelfPath(), wargs, &code)) return -1;
  return code;
}

}  // namespace tessel_test
