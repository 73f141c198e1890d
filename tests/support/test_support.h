// Shared helpers for the test programs.
#ifndef TESSEL_TESTS_SUPPORT_H
#define TESSEL_TESTS_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

namespace tessel_test {

// A fresh, empty directory for one test, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // With trailing separator.
  const std::wstring& path() const { return m_path; }
  std::wstring file(const std::wstring& name) const { return m_path + name; }

 private:
  std::wstring m_path;
};

// Whole-file helpers (through the library's platform layer).
std::string ReadFileBytes(const std::wstring& path);
bool WriteFileBytes(const std::wstring& path, const std::string& bytes);
bool Exists(const std::wstring& path);
// Removes a directory tree.
void RemoveTree(const std::wstring& path);
// Files (not folders) below a directory, recursively, as full paths.
std::vector<std::wstring> ListFiles(const std::wstring& dir);

// Path of this test program, and of the test data folder (with separator).
std::wstring SelfPath();
std::wstring DataDir();

// Runs this test program again with extra arguments and returns its exit
// code (child-process tests: crashes, share modes).
int RunSelf(const std::vector<std::string>& args);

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
