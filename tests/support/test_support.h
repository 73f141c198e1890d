// Shared helpers for the test programs, fuzz targets and benchmarks. Built
// twice: against the shared library (public names only) and against the
// static twin; SelfPath, RunSelf and RunTool exist only in the static build,
// and so does ScopedFaults (scoped_faults.h).
#ifndef TESSEL_TESTS_SUPPORT_H
#define TESSEL_TESTS_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tessel/access/package/file_package.h"
#include "tessel/access/stream/streams.h"
#include "tessel/foundation/settings.h"
#include "tessel/foundation/text.h"

namespace tessel_test {

// A fresh, empty directory for one test, removed with its contents at the end.
class TempDir {
 public:
  explicit TempDir(const wchar_t* prefix = L"tessel_test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // With trailing separator.
  const std::wstring& path() const { return m_path; }
  std::wstring file(const std::wstring& name) const { return m_path + name; }

 private:
  std::wstring m_path;
};

// Process-wide settings a test changes, put back however the test ends.
class ScopedAnsiCodePage {
 public:
  ScopedAnsiCodePage() : m_saved(tessel::GetAnsiCodePage()) {}
  explicit ScopedAnsiCodePage(uint32_t codePage) : m_saved(tessel::GetAnsiCodePage()) {
    tessel::SetAnsiCodePage(codePage);
  }
  ~ScopedAnsiCodePage() { tessel::SetAnsiCodePage(m_saved); }
  ScopedAnsiCodePage(const ScopedAnsiCodePage&) = delete;
  ScopedAnsiCodePage& operator=(const ScopedAnsiCodePage&) = delete;

 private:
  uint32_t m_saved;
};

// Points the application directory elsewhere; the executable's directory
// again at the end (no test runs with an override of its own).
class ScopedApplicationDirectory {
 public:
  explicit ScopedApplicationDirectory(const std::wstring& dir) { tessel::SetApplicationDirectory(dir); }
  ~ScopedApplicationDirectory() { tessel::SetApplicationDirectory(L""); }
  ScopedApplicationDirectory(const ScopedApplicationDirectory&) = delete;
  ScopedApplicationDirectory& operator=(const ScopedApplicationDirectory&) = delete;
};

// This system's path separator.
wchar_t Separator();

// Whole-file helpers.
std::string ReadFileBytes(const std::wstring& path);
bool WriteFileBytes(const std::wstring& path, const void* data, size_t size);
inline bool WriteFileBytes(const std::wstring& path, const std::string& bytes) {
  return WriteFileBytes(path, bytes.data(), bytes.size());
}
bool Exists(const std::wstring& path);
// Removes a directory tree.
void RemoveTree(const std::wstring& path);
// Files (not folders) below a directory, recursively, as full paths.
std::vector<std::wstring> ListFiles(const std::wstring& dir);
// The crash dumps (*.dmp) below a directory.
std::vector<std::wstring> DumpFiles(const std::wstring& dir);

// A stream's bytes from its start ("" for none).
std::string ReadAll(tessel::access::IRandomReadStream* s);
// A package's entry names in enumeration order.
std::vector<std::wstring> Names(tessel::access::IFilePackage& p);
// An entry's bytes; "<missing>" when there is no such entry, "<null>" when it
// has no stream (a folder).
std::string EntryText(tessel::access::IFilePackage& p, const wchar_t* name);

// The test data folder (with separator).
std::wstring DataDir();

// Path of this program (static-twin programs only).
std::wstring SelfPath();
// Runs this test program again with extra arguments and returns its exit
// code (child-process tests: crashes, share modes; static-twin programs only).
int RunSelf(const std::vector<std::string>& args);
// Runs an outside program found on PATH (unzip, python3, ...); false when it
// cannot be started: missing, or under Windows. A test that needs it says so
// with GTEST_SKIP() instead of passing unchecked (static-twin programs only).
bool RunTool(const std::wstring& program, const std::vector<std::wstring>& args, int* code);

// The arguments the program was started with (test_main fills them).
extern std::vector<std::string> g_args;

// Child-process entry points: RunSelf({"--child=NAME", ...}) runs the body
// registered under NAME instead of the tests and exits with its result.
typedef int (*ChildMain)(const std::vector<std::string>& args);
struct ChildRegistrar {
  ChildRegistrar(const char* name, ChildMain fn);
};
#define TESSEL_CHILD(name)                                                        \
  static int name##_child(const std::vector<std::string>& args);                 \
  static ::tessel_test::ChildRegistrar name##_registrar(#name, &name##_child);   \
  static int name##_child(const std::vector<std::string>& args)
// Runs a registered child body when the program was started as a child.
bool RunChildIfAsked(int* exitCode);

}  // namespace tessel_test

#endif
