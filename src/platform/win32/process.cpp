// Process facts, child processes, modules and memory access on Windows.
#include "platform/native.h"
#include "platform/platform.h"
#include "platform/win32/win32_util.h"

#include <string>
#include <vector>

namespace tessel {
namespace platform {

std::wstring ExecutablePath() {
  // Starts at MAX_PATH and doubles while GetModuleFileNameW fills the whole buffer, which is how
  // it signals truncation. A 300-character path first gives n == 260; the buffer grows to 520, and
  // the second call's 300 fits. A zero count yields an empty string.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, &buf[0], static_cast<DWORD>(buf.size()));
    if (n == 0) return std::wstring();
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

namespace {
typedef DWORD(WINAPI* GetVersionSizeFn)(LPCWSTR, LPDWORD);
typedef BOOL(WINAPI* GetVersionInfoFn)(LPCWSTR, DWORD, DWORD, LPVOID);
typedef BOOL(WINAPI* VerQueryFn)(LPCVOID, LPCWSTR, LPVOID*, PUINT);
}  // namespace

std::wstring ExecutableFileVersion() {
  // version.dll is loaded on demand: most processes never ask.
  HMODULE lib = ::LoadLibraryW(L"version.dll");
  if (!lib) return std::wstring();
  GetVersionSizeFn size = win32::ProcAs<GetVersionSizeFn>(lib, "GetFileVersionInfoSizeW");
  GetVersionInfoFn info = win32::ProcAs<GetVersionInfoFn>(lib, "GetFileVersionInfoW");
  VerQueryFn query = win32::ProcAs<VerQueryFn>(lib, "VerQueryValueW");
  std::wstring result;
  std::wstring exe = ExecutablePath();
  DWORD handle = 0;
  // All three exports and a version resource are needed. Otherwise n is zero and the empty string
  // is returned.
  DWORD n = size && info && query ? size(exe.c_str(), &handle) : 0;
  if (n > 0) {
    std::string data(n, '\0');
    VS_FIXEDFILEINFO* fi = nullptr;
    UINT len = 0;
    // "\\" asks for the root block, the fixed file info. Its reported length is checked before any
    // field is read.
    if (info(exe.c_str(), 0, n, &data[0]) && query(data.data(), L"\\", reinterpret_cast<LPVOID*>(&fi), &len) && fi &&
        len >= sizeof(VS_FIXEDFILEINFO)) {
      result = std::to_wstring(HIWORD(fi->dwFileVersionMS)) + L"." + std::to_wstring(LOWORD(fi->dwFileVersionMS)) + L"." +
               std::to_wstring(HIWORD(fi->dwFileVersionLS)) + L"." + std::to_wstring(LOWORD(fi->dwFileVersionLS));
    }
  }
  ::FreeLibrary(lib);
  return result;
}

uint32_t ProcessId() { return ::GetCurrentProcessId(); }
uint32_t CurrentThreadId() { return ::GetCurrentThreadId(); }

int ProcessorCount() {
  SYSTEM_INFO si;
  ::GetSystemInfo(&si);
  // Never below 1, so callers can size pools by it or divide by it.
  return si.dwNumberOfProcessors > 0 ? static_cast<int>(si.dwNumberOfProcessors) : 1;
}

namespace {
typedef BOOLEAN(WINAPI* RtlGenRandomFn)(PVOID, ULONG);
}

bool RandomBytes(void* buf, size_t size) {
  // Resolved once, on the first call, and then reused. When advapi32 or the export is missing,
  // every call returns false.
  static RtlGenRandomFn fn = win32::ProcAs<RtlGenRandomFn>(::LoadLibraryW(L"advapi32.dll"), "SystemFunction036");
  if (!fn) return false;
  return fn(buf, static_cast<ULONG>(size)) != 0;
}


bool RunProcess(const std::wstring& program, const std::vector<std::wstring>& args, int* exitCode) {
  // The program path is wrapped in quotes as it stands. Each argument is quoted and escaped below.
  std::wstring cmd = L"\"" + program + L"\"";
  // The C runtime's rules: backslashes are literal unless they precede a
  // quote, where they must be doubled (so a folder's trailing "\" survives).
  for (const std::wstring& a : args) {
    cmd += L" \"";
    size_t slashes = 0;
    for (wchar_t c : a) {
      if (c == L'\\') {
        ++slashes;
      } else if (c == L'"') {
        // A quote becomes backslash-quote, and the backslashes pending before it are doubled. So
        // a\"b is written "a\\\"b".
        cmd.append(slashes * 2 + 1, L'\\');
        slashes = 0;
      } else {
        cmd.append(slashes, L'\\');
        slashes = 0;
      }
      if (c != L'\\') cmd += c;
    }
    cmd.append(slashes * 2, L'\\');
    cmd += L"\"";
  }
  STARTUPINFOW si;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  // CreateProcessW may write into the command line, hence the mutable &cmd[0]. Handles are not
  // inherited. False means the child never started; otherwise the call waits without limit and
  // returns true with whatever code the child exited with.
  if (!::CreateProcessW(program.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  *exitCode = static_cast<int>(code);
  return true;
}

namespace {
// Per-thread record of the last failed load or lookup. A later success does not clear it, so
// LibraryErrorText reports the most recent failure on this thread.
thread_local DWORD t_libraryError = 0;
}  // namespace

void* LoadLibrary(const std::wstring& path) {
  // With an absolute path, the library's own dependencies are searched in its folder first.
  HMODULE h = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!h) t_libraryError = ::GetLastError();
  return h;
}

void* GetProcAddress(void* lib, const char* name) {
  if (!lib) return nullptr;
  FARPROC p = ::GetProcAddress(static_cast<HMODULE>(lib), name);
  if (!p) t_libraryError = ::GetLastError();
  return reinterpret_cast<void*>(p);
}

void FreeLibrary(void* lib) {
  if (lib) ::FreeLibrary(static_cast<HMODULE>(lib));
}

std::wstring LibraryErrorText() { return ErrorText(t_libraryError); }

// Names are used as given, with no prefix or extension added.
std::wstring LibraryFileName(const std::wstring& name) { return name; }

bool IsAbsolutePath(const std::wstring& path) {
  if (!path.empty() && (path[0] == L'\\' || path[0] == L'/')) return true;
  // Rooted paths such as \x or /x count, and so do drive paths such as C:\x. A drive-relative C:x
  // does not.
  return path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
}

bool ReadProcessMemory(const void* address, void* buffer, size_t size) {
  SIZE_T n = 0;
  // Reading this process through the API turns an unreadable range into false rather than a fault.
  // A partial read also gives false.
  return ::ReadProcessMemory(::GetCurrentProcess(), address, buffer, size, &n) && n == size;
}

bool WriteProcessMemory(void* address, const void* buffer, size_t size) {
  DWORD old = 0;
  // The range is made writable and executable for the write. Whatever the outcome, it then gets
  // its old protection back. The instruction cache is flushed because the bytes may be code. If
  // the first protection change fails, nothing is written.
  if (!::VirtualProtect(address, size, PAGE_EXECUTE_READWRITE, &old)) return false;
  SIZE_T n = 0;
  bool ok = ::WriteProcessMemory(::GetCurrentProcess(), address, buffer, size, &n) && n == size;
  DWORD ignored = 0;
  ::VirtualProtect(address, size, old, &ignored);
  ::FlushInstructionCache(::GetCurrentProcess(), address, size);
  return ok;
}

// ExitProcess is reached only if TerminateProcess returns.
void native::KillProcess() {
  // 137 is what a parent on POSIX sees for SIGKILL.
  ::TerminateProcess(::GetCurrentProcess(), 137);
  ::ExitProcess(137);
}

}  // namespace platform
}  // namespace tessel
