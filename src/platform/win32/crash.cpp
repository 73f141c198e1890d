// Crash handling on Windows: the unhandled-exception filter, the pure-call
// handler and DbgHelp's MiniDumpWriteDump (loaded at run time).
#include "platform/platform.h"
#include "platform/seh_record.h"
#include "platform/win32/win32_util.h"

#include <dbghelp.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace tessel {

// These instantiate the shared record accessors over the system's EXCEPTION_POINTERS; a null
// pointer or null record gives 0 or null.
uint32_t SehCode(const EXCEPTION_POINTERS* info) { return platform::seh::Code(info); }
void* SehAddress(const EXCEPTION_POINTERS* info) { return platform::seh::Address(info); }
uintptr_t SehParameter(const EXCEPTION_POINTERS* info, uint32_t index) { return platform::seh::Parameter(info, index); }

// A zeroed context: DbgHelp and hosts read ContextRecord without a null check.
EXCEPTION_POINTERS* MakeSehRecord(uint32_t code, void* address, uintptr_t param0, uintptr_t param1) {
  // Context, record and pointers are all per thread and reused, so the returned pointer stays
  // valid only until this thread calls MakeSehRecord again.
  thread_local CONTEXT context;
  std::memset(&context, 0, sizeof context);
  return platform::seh::Make<EXCEPTION_RECORD, EXCEPTION_POINTERS>(&context, code, address, param0, param1);
}

namespace platform {

namespace {
// Atomics let SystemFilter and the abort handlers read the current choice without a lock.
std::atomic<CrashFilter> g_filter{nullptr};
std::atomic<PureCallHandler> g_pureCall{nullptr};
// Holds the first three bytes of SetUnhandledExceptionFilter as they were before patching;
// unlocking writes them back.
unsigned char g_savedBytes[3];
bool g_patched = false;

// With no filter set, EXCEPTION_CONTINUE_SEARCH leaves the exception to the next handler.
LONG WINAPI SystemFilter(EXCEPTION_POINTERS* info) {
  CrashFilter f = g_filter.load();
  return f ? f(info) : EXCEPTION_CONTINUE_SEARCH;
}

// The process ends with exit code 3 even when the handler returns.
void __cdecl OnPureCall() {
  PureCallHandler h = g_pureCall.load();
  if (h) h();
  ::TerminateProcess(::GetCurrentProcess(), 3);
}

// GCC's pure-virtual stub ends in abort(), which raises SIGABRT through
// msvcrt: the one C runtime every module of the process shares.
void __cdecl OnAbort(int) {
  // Any SIGABRT reaching this handler, not only pure calls, runs the pure-call handler and ends
  // the process with code 3.
  PureCallHandler h = g_pureCall.load();
  if (h) h();
  ::TerminateProcess(::GetCurrentProcess(), 3);
}
}  // namespace

// SystemFilter is installed again on each call, so it takes back the place of any filter set
// since. Once LockCrashFilter has patched the function, only g_filter changes, so SetCrashFilter
// must run before locking for the filter to be reached.
CrashFilter SetCrashFilter(CrashFilter filter) {
  CrashFilter prev = g_filter.exchange(filter);
  ::SetUnhandledExceptionFilter(&SystemFilter);
  return prev;
}

// Each call installs both the pure-call hook and the SIGABRT handler, and returns the previous
// handler.
PureCallHandler SetPureCallHandler(PureCallHandler handler) {
  PureCallHandler prev = g_pureCall.exchange(handler);
  _set_purecall_handler(&OnPureCall);
  ::signal(SIGABRT, &OnAbort);
  return prev;
}

bool LockCrashFilter(bool lock) {
  // Later SetUnhandledExceptionFilter calls become "ret 4" (stdcall, one argument).
  void* target = reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetUnhandledExceptionFilter"));
  if (!target) return false;
  if (lock) {
    // A second lock returns at once, so g_savedBytes keeps the unpatched bytes rather than the
    // patch.
    if (g_patched) return true;
    if (!ReadProcessMemory(target, g_savedBytes, 3)) return false;
    static const unsigned char kRet4[3] = {0xC2, 0x04, 0x00};
    g_patched = WriteProcessMemory(target, kRet4, 3);
    return g_patched;
  }
  if (!g_patched) return true;
  // If restoring fails, g_patched stays true and the call reports false.
  g_patched = !WriteProcessMemory(target, g_savedBytes, 3);
  return !g_patched;
}

// Always false here, and SignalSafeLocalTime simply calls GetLocalTime.
bool InCrashSignal() { return false; }

void SignalSafeLocalTime(LocalTime* t) { *t = GetLocalTime(); }

// CREATE_NEW fails when the file exists, so true means this call created it; the empty file is
// left behind after the handle is closed.
bool SignalSafeCreateNew(const wchar_t* path) {
  HANDLE h = ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  return true;
}

bool SignalSafeExists(const wchar_t* path) { return ::GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

void SignalSafeWriteStderr(const wchar_t* text) {
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  char buf[4096];
  // A length of -1 converts the terminating null too, so n counts it and n - 1 bytes are written.
  // Text whose UTF-8 exceeds 4096 bytes fails conversion and nothing is written.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, buf, sizeof buf, nullptr, nullptr);
  DWORD written = 0;
  if (n > 1) ::WriteFile(err, buf, static_cast<DWORD>(n - 1), &written, nullptr);
}

namespace {
typedef BOOL(WINAPI* MiniDumpWriteDumpFn)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                          PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);
}

// Returns kDumpNoLibrary or kDumpNoFunction when DbgHelp can't be used, and kDumpWriteFailed when
// the file can't be opened or the write fails; a loaded library is freed on every path. With no
// info, dumpType is ignored and a MiniDumpNormal dump is written.
int WriteDump(const wchar_t* path, EXCEPTION_POINTERS* info, uint32_t threadId, uint32_t dumpType,
              const DumpUserStream* streams, size_t streamCount) {
  // DbgHelp beside the executable first, then by the normal search order.
  std::wstring local = ApplicationDirectory() + L"DBGHELP.DLL";
  HMODULE lib = ::LoadLibraryW(local.c_str());
  MiniDumpWriteDumpFn write = win32::ProcAs<MiniDumpWriteDumpFn>(lib, "MiniDumpWriteDump");
  if (!write) {
    if (lib) ::FreeLibrary(lib);
    lib = ::LoadLibraryW(L"DBGHELP.DLL");
    if (!lib) return kDumpNoLibrary;
    write = win32::ProcAs<MiniDumpWriteDumpFn>(lib, "MiniDumpWriteDump");
    if (!write) {
      ::FreeLibrary(lib);
      return kDumpNoFunction;
    }
  }
  // Only the descriptors are copied, so the stream buffers must stay valid until the write
  // returns.
  std::vector<MINIDUMP_USER_STREAM> list(streamCount);
  for (size_t i = 0; i < streamCount; ++i) {
    list[i].Type = streams[i].type;
    list[i].BufferSize = streams[i].size;
    list[i].Buffer = const_cast<void*>(streams[i].data);
  }
  MINIDUMP_USER_STREAM_INFORMATION usi;
  usi.UserStreamCount = static_cast<ULONG>(streamCount);
  usi.UserStreamArray = list.empty() ? nullptr : list.data();
  // OPEN_ALWAYS opens an existing file at path or creates a new one.
  HANDLE file = ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    ::FreeLibrary(lib);
    ::SetLastError(e);
    return kDumpWriteFailed;
  }
  BOOL ok;
  if (info) {
    MINIDUMP_EXCEPTION_INFORMATION ei;
    ei.ThreadId = threadId;
    ei.ExceptionPointers = info;
    ei.ClientPointers = TRUE;
    ok = write(::GetCurrentProcess(), ::GetCurrentProcessId(), file, static_cast<MINIDUMP_TYPE>(dumpType), &ei,
               streamCount ? &usi : nullptr, nullptr);
  } else {
    ok = write(::GetCurrentProcess(), ::GetCurrentProcessId(), file, MiniDumpNormal, nullptr,
               streamCount ? &usi : nullptr, nullptr);
  }
  // The error code is saved before CloseHandle and FreeLibrary so the caller sees the dump's own
  // failure reason.
  DWORD e = ::GetLastError();
  ::CloseHandle(file);
  ::FreeLibrary(lib);
  ::SetLastError(e);
  return ok ? kDumpOk : kDumpWriteFailed;
}

}  // namespace platform
}  // namespace tessel
