// Errors, time, process facts, code pages, threads, settings and plug-ins on Windows.
#include "platform/platform.h"
#include "platform/win32/win32_util.h"

#include <process.h>

#include <atomic>
#include <mutex>

#include "tessel/foundation/text.h"

namespace tessel {
namespace platform {

// ------------------------------------------------------------------ errors

uint32_t LastError() { return ::GetLastError(); }
void SetLastError(uint32_t code) { ::SetLastError(code); }

std::wstring ErrorText(uint32_t code) {
  wchar_t* buf = nullptr;
  // FormatMessageW allocates the buffer itself, and it is released with LocalFree. Codes with no
  // system text fall back to "error N".
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring s = n && buf ? std::wstring(buf, n) : Format(L"error %u", code);
  if (buf) ::LocalFree(buf);
  while (!s.empty() && (s.back() == L'\n' || s.back() == L'\r' || s.back() == L' ')) s.pop_back();
  return s;
}

// These give the Windows codes that LastError reports, so callers can test for each case.
uint32_t ErrorDiskFull() { return ERROR_DISK_FULL; }
uint32_t ErrorShareViolation() { return ERROR_SHARING_VIOLATION; }
uint32_t ErrorFileNotFound() { return ERROR_FILE_NOT_FOUND; }
uint32_t ErrorIo() { return ERROR_IO_DEVICE; }
uint32_t ErrorAccessDenied() { return ERROR_ACCESS_DENIED; }

// ------------------------------------------------------------------ time

LocalTime GetLocalTime() {
  SYSTEMTIME st;
  ::GetLocalTime(&st);
  // Fields are copied in SYSTEMTIME order. The day of the week counts from Sunday as 0.
  return LocalTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds, st.wDayOfWeek};
}

// A 64-bit millisecond count since boot, so it does not wrap the way the 32-bit tick count does.
uint64_t TickCountMs() { return ::GetTickCount64(); }
void SleepMs(uint32_t ms) { ::Sleep(ms); }

// ------------------------------------------------------------------ process

namespace {
// Guards g_appDirOverride, which SetApplicationDirectory writes and ApplicationDirectory reads,
// from any thread.
std::mutex g_appDirLock;
// Never destroyed: the log worker may still ask for it while the process exits.
std::wstring& g_appDirOverride = *new std::wstring;
}  // namespace

std::wstring ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // When the path fills the buffer, GetModuleFileNameW has truncated it, so the buffer doubles
    // and the call is repeated.
    DWORD n = ::GetModuleFileNameW(nullptr, &buf[0], static_cast<DWORD>(buf.size()));
    if (n == 0) return std::wstring();
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::wstring ApplicationDirectory() {
  {
    std::lock_guard<std::mutex> lock(g_appDirLock);
    // An empty override means none is set. The lock is released before the slower executable
    // lookup.
    if (!g_appDirOverride.empty()) return g_appDirOverride;
  }
  std::wstring exe = ExecutablePath();
  size_t slash = exe.find_last_of(L'\\');
  // C:\App\tool.exe gives C:\App\, keeping the trailing backslash. A path with no backslash falls
  // back to the current directory.
  return slash == std::wstring::npos ? CurrentDirectory() : exe.substr(0, slash + 1);
}

void SetApplicationDirectory(const std::wstring& dir) {
  // Slashes become backslashes and a trailing backslash is added, matching ApplicationDirectory's
  // form: C:/App becomes C:\App\. An empty string stays empty and so clears the override.
  std::wstring d = dir;
  for (wchar_t& c : d)
    if (c == L'/') c = L'\\';
  if (!d.empty() && d.back() != L'\\') d += L'\\';
  std::lock_guard<std::mutex> lock(g_appDirLock);
  g_appDirOverride = d;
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
  // Zero when any export is missing or the executable has no version resource, which leaves the
  // result empty.
  DWORD n = size && info && query ? size(exe.c_str(), &handle) : 0;
  if (n > 0) {
    std::string data(n, '\0');
    VS_FIXEDFILEINFO* fi = nullptr;
    UINT len = 0;
    if (info(exe.c_str(), 0, n, &data[0]) && query(data.data(), L"\\", reinterpret_cast<LPVOID*>(&fi), &len) && fi &&
        len >= sizeof(VS_FIXEDFILEINFO)) {
      // Four 16-bit parts, high word first. dwFileVersionMS 0x00010002 and dwFileVersionLS
      // 0x00030004 print as 1.2.3.4.
      result = Format(L"%u.%u.%u.%u", HIWORD(fi->dwFileVersionMS), LOWORD(fi->dwFileVersionMS),
                      HIWORD(fi->dwFileVersionLS), LOWORD(fi->dwFileVersionLS));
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
  // Reports at least one processor.
  return si.dwNumberOfProcessors > 0 ? static_cast<int>(si.dwNumberOfProcessors) : 1;
}

namespace {
typedef BOOLEAN(WINAPI* RtlGenRandomFn)(PVOID, ULONG);
}

bool RandomBytes(void* buf, size_t size) {
  // The static is resolved on the first call only. Later calls reuse it, even when it came out
  // null.
  static RtlGenRandomFn fn = win32::ProcAs<RtlGenRandomFn>(::LoadLibraryW(L"advapi32.dll"), "SystemFunction036");
  if (!fn) return false;
  return fn(buf, static_cast<ULONG>(size)) != 0;
}

std::wstring NewGuid() {
  // The random bytes are shaped into a version-4 GUID and printed uppercase, in braces, in
  // 8-4-4-4-12 groups.
  uint8_t b[16];
  RandomBytes(b, sizeof b);
  // The high nibble of byte 6 becomes 4, the version: 0xAB becomes 0x4B.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 become 10, the variant: 0xFF becomes 0xBF.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return Format(L"{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0], b[1], b[2],
                b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

bool RunProcess(const std::wstring& program, const std::vector<std::wstring>& args, int* exitCode) {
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
        // Pending backslashes before a quote are doubled, and one more escapes the quote itself.
        // x\"y becomes "x\\\"y".
        cmd.append(slashes * 2 + 1, L'\\');
        slashes = 0;
      } else {
        // Backslashes before any other character stay literal and are written once each.
        cmd.append(slashes, L'\\');
        slashes = 0;
      }
      if (c != L'\\') cmd += c;
    }
    // Trailing backslashes precede the closing quote, so they are doubled.
    cmd.append(slashes * 2, L'\\');
    cmd += L"\"";
  }
  STARTUPINFOW si;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  // The mutable buffer is needed because CreateProcessW may write into it. True only says the
  // child ran; *exitCode carries its own result.
  if (!::CreateProcessW(program.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  *exitCode = static_cast<int>(code);
  return true;
}

// ------------------------------------------------------------------ code pages

namespace {
// Zero means no override is set, so AnsiCodePage asks the system on every call.
std::atomic<uint32_t> g_ansiCodePage{0};
}

uint32_t AnsiCodePage() {
  uint32_t cp = g_ansiCodePage.load();
  return cp == 0 ? ::GetACP() : cp;
}

void SetAnsiCodePage(uint32_t cp) { g_ansiCodePage = cp; }

std::wstring MultiByteToWide(const char* s, size_t n, uint32_t cp) {
  if (n == 0) return std::wstring();
  // Empty input returns at once. kCodePageAnsi resolves through any override, and UTF-8 goes
  // straight to FromUtf8.
  if (cp == kCodePageAnsi) cp = AnsiCodePage();
  if (cp == kCodePageUtf8) return FromUtf8(s, n);
  int len = ::MultiByteToWideChar(cp, 0, s, static_cast<int>(n), nullptr, 0);
  // If Windows rejects the code page or the bytes, the text is decoded as UTF-8 instead of
  // failing.
  if (len <= 0) return FromUtf8(s, n);
  std::wstring out(static_cast<size_t>(len), L'\0');
  ::MultiByteToWideChar(cp, 0, s, static_cast<int>(n), &out[0], len);
  return out;
}

std::string WideToMultiByte(const wchar_t* s, size_t n, uint32_t cp) {
  if (n == 0) return std::string();
  if (cp == kCodePageAnsi) cp = AnsiCodePage();
  if (cp == kCodePageUtf8) return ToUtf8(std::wstring(s, n));
  int len = ::WideCharToMultiByte(cp, 0, s, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  // Same fallback as the other direction: an unusable code page yields UTF-8 bytes.
  if (len <= 0) return ToUtf8(std::wstring(s, n));
  std::string out(static_cast<size_t>(len), '\0');
  ::WideCharToMultiByte(cp, 0, s, static_cast<int>(n), &out[0], len, nullptr, nullptr);
  return out;
}

// ------------------------------------------------------------------ threads

namespace {
// Carries the caller's routine and argument across to the new thread.
struct StartInfo {
  ThreadStart fn;
  void* arg;
};

// _beginthreadex wants a __stdcall routine; ours are plain functions.
unsigned __stdcall StartTrampoline(void* p) {
  // Copied out and freed before the routine runs, so the block does not stay allocated for the
  // thread's whole life.
  StartInfo info = *static_cast<StartInfo*>(p);
  delete static_cast<StartInfo*>(p);
  return info.fn(info.arg);
}
}  // namespace

ThreadHandle CreateThread(ThreadStart fn, void* arg, bool suspended, size_t stackSize, uint32_t* id) {
  unsigned tid = 0;
  // Heap-allocated because the new thread reads it after this call may have returned. Once the
  // thread starts it owns the block; if the thread never starts, it is deleted here.
  StartInfo* info = new StartInfo{fn, arg};
  // _beginthreadex so that the C runtime is set up on the new thread.
  uintptr_t h = ::_beginthreadex(nullptr, static_cast<unsigned>(stackSize), &StartTrampoline, info,
                                 suspended ? CREATE_SUSPENDED : 0, &tid);
  // _beginthreadex returns 0 on failure. A stackSize of 0 uses the default. A suspended thread
  // waits for ResumeThread.
  if (!h) {
    delete info;
    return nullptr;
  }
  if (id) *id = tid;
  // The handle stays open until CloseThreadHandle; waiting on the thread and reading its exit code
  // both need it.
  return reinterpret_cast<ThreadHandle>(h);
}

// ResumeThread and SuspendThread report failure as (DWORD)-1. A null handle also counts as
// failure.
bool ResumeThread(ThreadHandle h) { return h && ::ResumeThread(static_cast<HANDLE>(h)) != static_cast<DWORD>(-1); }

bool WaitThread(ThreadHandle h, uint32_t timeoutMs) {
  // True only if the thread ended within the time. A timeout or a failed wait gives false.
  return h && ::WaitForSingleObject(static_cast<HANDLE>(h), timeoutMs) == WAIT_OBJECT_0;
}

bool GetThreadExitCode(ThreadHandle h, uint32_t* code) {
  DWORD c = 0;
  // While the thread still runs, the code read is STILL_ACTIVE.
  if (!h || !::GetExitCodeThread(static_cast<HANDLE>(h), &c)) return false;
  *code = c;
  return true;
}

uint32_t GetThreadId(ThreadHandle h) { return h ? ::GetThreadId(static_cast<HANDLE>(h)) : 0; }

// Gives a second, non-inheritable handle with the same rights. Each of the two must be closed on
// its own.
ThreadHandle DuplicateThreadHandle(ThreadHandle h) {
  HANDLE out = nullptr;
  if (!h || !::DuplicateHandle(::GetCurrentProcess(), static_cast<HANDLE>(h), ::GetCurrentProcess(), &out, 0, FALSE,
                               DUPLICATE_SAME_ACCESS))
    return nullptr;
  return out;
}

bool CloseThreadHandle(ThreadHandle h) { return h && ::CloseHandle(static_cast<HANDLE>(h)) != 0; }
// A null handle gives 0 for priority and false for the other calls.
int GetThreadPriority(ThreadHandle h) { return h ? ::GetThreadPriority(static_cast<HANDLE>(h)) : 0; }
bool SetThreadPriority(ThreadHandle h, int p) { return h && ::SetThreadPriority(static_cast<HANDLE>(h), p) != 0; }
bool SuspendThread(ThreadHandle h) { return h && ::SuspendThread(static_cast<HANDLE>(h)) != static_cast<DWORD>(-1); }
bool TerminateThread(ThreadHandle h, uint32_t code) { return h && ::TerminateThread(static_cast<HANDLE>(h), code) != 0; }
void ExitThread(uint32_t code) {
  ::_endthreadex(code);
  // _endthreadex ends the calling thread, so control never reaches this loop.
  for (;;) {
  }
}

// ------------------------------------------------------------------ settings

namespace {
const wchar_t kDumpKey[] = L"Software\\Velto软件\\DmpType";
}

bool ReadDumpTypeSetting(uint32_t* value) {
  HKEY key;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kDumpKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD v = 0, type = 0, size = sizeof v;
  // Only a REG_DWORD of at most four bytes is read; anything else returns false.
  LONG rc = ::RegQueryValueExW(key, L"DmpType", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_DWORD) return false;
  *value = v;
  return true;
}

bool WriteDumpTypeSetting(uint32_t value) {
  HKEY key;
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, kDumpKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  DWORD v = value;
  LONG rc = ::RegSetValueExW(key, L"DmpType", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  ::RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

bool DeleteDumpTypeSetting() {
  HKEY key;
  // A missing key or value counts as already deleted.
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kDumpKey, 0, KEY_WRITE, &key) != ERROR_SUCCESS) return true;
  LONG rc = ::RegDeleteValueW(key, L"DmpType");
  ::RegCloseKey(key);
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

// ------------------------------------------------------------------ user interface

int MessageBox(void* parent, const std::wstring& text, const std::wstring& caption, uint32_t flags) {
  // Returns the button the user pressed, or 0 when the box could not be shown. A null parent gives
  // an ownerless box.
  return ::MessageBoxW(static_cast<HWND>(parent), text.c_str(), caption.c_str(), flags);
}

// Sent to an attached debugger; with none attached, nothing is shown.
void DebugTrace(const std::wstring& text) { ::OutputDebugStringW(text.c_str()); }

// ------------------------------------------------------------------ plug-ins

void* LoadLibrary(const std::wstring& path) {
  // Dependencies of a library given by absolute path are searched in its own folder. On failure
  // the reason stays in LastError.
  return ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

void* GetProcAddress(void* lib, const char* name) {
  // A null library gives null without calling Windows.
  return lib ? reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(lib), name)) : nullptr;
}

void FreeLibrary(void* lib) {
  if (lib) ::FreeLibrary(static_cast<HMODULE>(lib));
}

bool ReadProcessMemory(const void* address, void* buffer, size_t size) {
  SIZE_T n = 0;
  // A read that comes up short, or hits an unreadable page, returns false instead of faulting.
  return ::ReadProcessMemory(::GetCurrentProcess(), address, buffer, size, &n) && n == size;
}

bool WriteProcessMemory(void* address, const void* buffer, size_t size) {
  DWORD old = 0;
  // Makes the range writable and executable, writes, restores the old protection and flushes the
  // instruction cache, since the bytes may be code.
  if (!::VirtualProtect(address, size, PAGE_EXECUTE_READWRITE, &old)) return false;
  SIZE_T n = 0;
  bool ok = ::WriteProcessMemory(::GetCurrentProcess(), address, buffer, size, &n) && n == size;
  DWORD ignored = 0;
  ::VirtualProtect(address, size, old, &ignored);
  ::FlushInstructionCache(::GetCurrentProcess(), address, size);
  return ok;
}

}  // namespace platform
}  // namespace tessel
