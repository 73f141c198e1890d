/*
 * Implements the test helpers on the standard library alone: temporary directories, whole-file
 * reads and writes, recursive listing and removal, reading package entries and streams, and
 * dispatch of child-process bodies. Wide paths become filesystem paths through ToPath and come
 * back through FromPath, using wide names on Windows and UTF-8 elsewhere, so the helpers name
 * files the same way the library does. Child bodies are registered by static ChildRegistrar
 * objects before main runs, and RunChildIfAsked looks them up once main has filled g_args.
 */
#include "support/test_support.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <system_error>

#include "tessel/config.h"
#include "tessel/foundation/text.h"

// Only the standard library and public names here, so that the programs
// linked against the shared library can use every helper.
namespace fs = std::filesystem;

namespace tessel_test {

std::vector<std::string> g_args;

namespace {

// A function-local static is built on first use, so registrars running during static
// initialization in other files never reach an unconstructed map.
std::map<std::string, ChildMain>& Children() {
  static std::map<std::string, ChildMain> m;
  return m;
}

fs::path ToPath(const std::wstring& p) {
#if TESSEL_OS_WINDOWS
  return fs::path(p);
#else
  return fs::path(tessel::ToUtf8(p));  // the library names files in UTF-8
#endif
}

std::wstring FromPath(const fs::path& p) {
#if TESSEL_OS_WINDOWS
  return p.wstring();
#else
  return tessel::FromUtf8(p.native());
#endif
}

}  // namespace

ChildRegistrar::ChildRegistrar(const char* name, ChildMain fn) { Children()[name] = fn; }

// Skips argv[0] and acts on the first "--child=" argument only; an unknown name exits with 97, and
// only the arguments after the flag reach the body.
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

wchar_t Separator() { return static_cast<wchar_t>(fs::path::preferred_separator); }

TempDir::TempDir(const wchar_t* prefix) {
  // Several programs (and several checkouts) run at once: a random name.
  static std::mt19937 rng(static_cast<unsigned>(std::random_device()()) ^
                          static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  for (;;) {
    // Each candidate is the prefix, an underscore and eight hex digits, such as
    // tessel_test_1a2b3c4d; create_directory returns false when the name is taken, so the loop
    // draws again.
    fs::path candidate = base / ToPath(tessel::Format(L"%ls_%08x", prefix, static_cast<unsigned>(rng())));
    if (fs::create_directory(candidate, ec)) {
      // The trailing separator lets file() append a bare name.
      m_path = FromPath(candidate) + Separator();
      break;
    }
  }
}

TempDir::~TempDir() { RemoveTree(m_path); }

std::string ReadFileBytes(const std::wstring& path) {
  std::ifstream in(ToPath(path), std::ios::binary);
  // A file that cannot be opened reads the same as an empty one.
  if (!in) return std::string();
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFileBytes(const std::wstring& path, const void* data, size_t size) {
  std::ofstream out(ToPath(path), std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Closing before the check means errors from the final flush also count as failure.
  out.close();
  return !out.fail();
}

bool Exists(const std::wstring& path) {
  std::error_code ec;
  return fs::exists(ToPath(path), ec);
}

void RemoveTree(const std::wstring& path) {
  std::error_code ec;
  fs::path root = ToPath(path);
  // remove_all returns uintmax(-1) on error; any other count means the tree is gone.
  if (fs::remove_all(root, ec) != static_cast<std::uintmax_t>(-1)) return;
  // Read-only files (Windows will not delete them): make them writable, once more.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ec);
  fs::remove_all(root, ec);
}

std::vector<std::wstring> ListFiles(const std::wstring& dir) {
  std::vector<std::wstring> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(ToPath(dir), ec), end; !ec && it != end; it.increment(ec))
    if (!it->is_directory(ec)) out.push_back(FromPath(it->path()));
  // Sorted, so results do not depend on the order the directory is iterated in.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::wstring> DumpFiles(const std::wstring& dir) {
  std::vector<std::wstring> out;
  for (const std::wstring& f : ListFiles(dir))
    if (f.size() > 4 && f.compare(f.size() - 4, 4, L".dmp") == 0) out.push_back(f);
  return out;
}

std::string ReadAll(tessel::access::IRandomReadStream* s) {
  std::string out;
  if (s == nullptr) return out;
  unsigned long length = s->GetLength();
  // Sized to the reported length, then shrunk to the bytes Read actually delivered.
  out.resize(length);
  if (length == 0) return out;
  s->SetPosition(0);
  unsigned long got = 0;
  s->Read(&out[0], length, got);
  out.resize(got);
  return out;
}

std::vector<std::wstring> Names(tessel::access::IFilePackage& p) {
  std::vector<std::wstring> names;
  std::unique_ptr<tessel::access::IEntryEnumeration> en = p.getEntries();
  while (en->hasMoreElements()) names.push_back(en->nextElement()->name);
  return names;
}

std::string EntryText(tessel::access::IFilePackage& p, const wchar_t* name) {
  tessel::access::FILEENTRY* e = p.getEntry(name);
  if (e == nullptr) return "<missing>";
  std::unique_ptr<tessel::access::IRandomReadStream> s = p.getReadStream(e);
  if (!s) return "<null>";
  return ReadAll(s.get());
}

std::wstring DataDir() {
  fs::path d(std::string(TESSEL_TEST_DATA_DIR));
  // Turns the build-time path's slashes into this system's separator.
  d.make_preferred();
  return FromPath(d) + Separator();
}

}  // namespace tessel_test
