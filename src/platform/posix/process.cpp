// Process facts, child processes, modules and memory access on POSIX.
#include <dlfcn.h>
#include <link.h>
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/native.h"
#include "platform/platform.h"
#include "platform/posix/posix_util.h"
#include "util/utf.h"

extern char** environ;

namespace tessel {
namespace platform {

std::wstring ExecutablePath() {
  char buf[4096];
  // readlink writes no terminating NUL, so the returned count n bounds the text. A failure or an
  // empty link gives an empty path, and one byte of the buffer is always left unused.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::wstring();
  return utf::Utf8ToWide(std::string(buf, static_cast<size_t>(n)));
}

std::wstring ExecutableFileVersion() { return std::wstring(); }

uint32_t ProcessId() { return static_cast<uint32_t>(::getpid()); }
uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

// sysconf returns -1 when it cannot tell, and 1 is used then, so callers that divide work by this
// count never see zero or a negative.
int ProcessorCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

bool RandomBytes(void* buf, size_t size) {
  char* p = static_cast<char*>(buf);
  // getrandom may fill fewer bytes than asked for, or be interrupted by a signal. The loop
  // advances p and shrinks size until every byte is written, retries on EINTR, and fails on any
  // other error.
  while (size > 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

namespace {
// Kept per thread, so LibraryErrorText on a thread reports the last loader failure seen on that
// same thread.
thread_local std::string t_libraryError;

void NoteLibraryError() {
  const char* e = ::dlerror();
  // dlerror hands back its message only once and returns null afterwards, hence the fallback text.
  t_libraryError = e ? e : "unknown loader error";
}
}  // namespace

void* LoadLibrary(const std::wstring& path) {
  void* h = ::dlopen(posix::ToNative(path).c_str(), RTLD_NOW);
  if (!h) NoteLibraryError();
  return h;
}

void* GetProcAddress(void* lib, const char* name) {
  if (!lib) return nullptr;
  ::dlerror();
  // The dlerror call just above discards any stale message, so a failure here is described by this
  // lookup's own error.
  void* p = ::dlsym(lib, name);
  if (!p) {
    NoteLibraryError();
    return nullptr;
  }
  // dlsym also searches the library's dependencies; GetProcAddress does not.
  Dl_info info;
  struct link_map* map = nullptr;
  // The object that actually defines p is compared with the library's own path. Example: asking
  // plugin.so for a symbol that only libc defines makes dli_fname name libc, which differs from
  // plugin.so's l_name, so null is returned and the error text reads "plugin.so: undefined symbol:
  // <name>".
  if (::dladdr(p, &info) && info.dli_fname && ::dlinfo(lib, RTLD_DI_LINKMAP, &map) == 0 && map &&
      map->l_name && std::strcmp(info.dli_fname, map->l_name) != 0) {
    t_libraryError = std::string(map->l_name) + ": undefined symbol: " + name;
    return nullptr;
  }
  return p;
}

void FreeLibrary(void* lib) {
  if (lib) ::dlclose(lib);
}

std::wstring LibraryErrorText() { return utf::Utf8ToWide(t_libraryError); }

// Only the text after the last slash or backslash is searched for an extension. "dir/x.DLL" gives
// "dir/x.so", "x" gives "x.so", "a.b/x" gives "a.b/x.so" because that dot lies before start, and
// "x.so" comes back unchanged.
std::wstring LibraryFileName(const std::wstring& name) {
  size_t slash = name.find_last_of(L"/\\");
  size_t start = slash == std::wstring::npos ? 0 : slash + 1;
  size_t dot = name.rfind(L'.');
  if (dot == std::wstring::npos || dot < start) return name + L".so";
  std::wstring ext = name.substr(dot);
  for (wchar_t& c : ext)
    if (c >= L'A' && c <= L'Z') c = wchar_t(c + 32);
  if (ext == L".dll") return name.substr(0, dot) + L".so";
  return name;
}

// A leading backslash counts as rooted too, since ToNative turns "\" into "/".
bool IsAbsolutePath(const std::wstring& path) { return !path.empty() && (path[0] == L'/' || path[0] == L'\\'); }

bool ReadProcessMemory(const void* address, void* buffer, size_t size) {
  // process_vm_readv reports unreadable addresses instead of faulting.
  struct iovec local{buffer, size};
  struct iovec remote{const_cast<void*>(address), size};
  // Success only when the whole size moved; a partial transfer counts as failure.
  return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

bool WriteProcessMemory(void* address, const void* buffer, size_t size) {
  struct iovec local{const_cast<void*>(buffer), size};
  struct iovec remote{address, size};
  return ::process_vm_writev(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

bool RunProcess(const std::wstring& program, const std::vector<std::wstring>& args, int* exitCode) {
  std::vector<std::string> owned;
  owned.push_back(posix::ToNative(program));
  for (const std::wstring& a : args) owned.push_back(utf::WideToUtf8(a));
  std::vector<char*> argv;
  // execve-style argv wants mutable char*. The pointers stay valid because owned is not resized
  // after this loop.
  for (std::string& s : owned) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn, unlike posix_spawnp, takes the program path as given and does not search PATH.
  // The child inherits this process's environment.
  if (posix_spawn(&pid, owned[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  // waitpid is retried when a signal interrupts it; any other error reports failure without an
  // exit code.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  if (WIFEXITED(status))
    *exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    *exitCode = 128 + WTERMSIG(status);
  else
    *exitCode = -1;
  return true;
}

// The process kills itself with SIGKILL. The _exit with 137, the same code that kill would
// produce, runs only if kill returns.
void native::KillProcess() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);
}

}  // namespace platform
}  // namespace tessel
