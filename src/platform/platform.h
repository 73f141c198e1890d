// The platform layer: the only code that talks to the operating system.
//
// One table of services, two implementations (posix/ and win32/), split by
// service into files of the same name on both sides (files, process, threads,
// time, ui, crash, ...); what both sides share is written once in the files
// beside this header (fault.cpp, files.cpp, process.cpp, errors.cpp) and
// reaches the sides through native.h. Windows behaviour is the reference; the POSIX side gives the nearest equivalent and
// says where it differs. Everything here takes and returns wide text; paths
// accept "\" everywhere and "/" on POSIX.
//
// Internal to the library: nothing here is exported; tests that reach the
// services or the fault-injection hook link the static library.
#ifndef TESSEL_PLATFORM_PLATFORM_H
#define TESSEL_PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tessel/config.h"
#include "tessel/foundation/seh.h"

namespace tessel {
namespace platform {

// ------------------------------------------------------------------ errors

// The calling thread's last error: GetLastError() on Windows, errno on POSIX.
uint32_t LastError();
void SetLastError(uint32_t code);
// The system's text for an error code, without trailing line breaks.
std::wstring ErrorText(uint32_t code);
// Portable names for the few codes the library tests for.
uint32_t ErrorDiskFull();
uint32_t ErrorShareViolation();
uint32_t ErrorFileNotFound();
uint32_t ErrorIo();
uint32_t ErrorAccessDenied();

// ------------------------------------------------------------------ files

// Values are the Windows ones so callers can pass either.
enum FileAccess : uint32_t {
  kAccessRead = 0x80000000u,   // GENERIC_READ
  kAccessWrite = 0x40000000u,  // GENERIC_WRITE
};
enum FileShare : uint32_t {
  kShareNone = 0,
  kShareRead = 1,
  kShareWrite = 2,
  kShareDelete = 4,
};
enum FileDisposition : uint32_t {
  kCreateNew = 1,
  kCreateAlways = 2,
  kOpenExisting = 3,
  kOpenAlways = 4,
  kTruncateExisting = 5,
};
enum SeekOrigin : uint32_t { kSeekBegin = 0, kSeekCurrent = 1, kSeekEnd = 2 };

enum FileFlags : uint32_t {
  // Data reaches the disk before the handle is done with it: every write on
  // Windows (FILE_FLAG_WRITE_THROUGH), at CloseFile on POSIX (fsync).
  kFileWriteThrough = 1,
};

// HANDLE on Windows; a pointer to the layer's file object on POSIX.
// nullptr is the invalid handle on both.
typedef void* FileHandle;

// Share modes on POSIX are enforced among processes using this library through
// open-file-description byte-range locks on reserved offsets: advisory, as any
// POSIX lock is. Fault point kFaultCreate when the disposition may create or
// truncate (every one but kOpenExisting).
FileHandle OpenFile(const std::wstring& path, uint32_t access, uint32_t share,
                               uint32_t disposition, uint32_t flags = 0);
bool CloseFile(FileHandle h);
bool ReadFile(FileHandle h, void* buf, uint32_t size, uint32_t* read);
// Fault point: kFaultWrite.
bool WriteFile(FileHandle h, const void* buf, uint32_t size, uint32_t* written);
// Fault point: kFaultFlush.
bool FlushFile(FileHandle h);
// A hint: starts writing a range of the file to the disk without waiting, so
// that a later FlushFile of a long file has less left to wait for. Does
// nothing where the system writes through or offers no such call.
void StartWriteBack(FileHandle h, int64_t offset, int64_t length);
bool SeekFile(FileHandle h, int64_t offset, SeekOrigin origin, int64_t* newPos);
bool GetFileSize(FileHandle h, int64_t* size);
bool SetEndOfFile(FileHandle h);
// Positioned read that leaves the file pointer alone.
bool ReadFileAt(FileHandle h, int64_t offset, void* buf, uint32_t size, uint32_t* read);

// ------------------------------------------------------------------ file system

bool PathExists(const std::wstring& path);  // a file-system search finds an entry
bool IsDirectory(const std::wstring& path);
// True when the process could make the path its current directory.
bool CanEnterDirectory(const std::wstring& path);
bool CreateDirectory(const std::wstring& path);     // one level
bool CreateDirectories(const std::wstring& path);   // with all missing parents
bool RemoveDirectory(const std::wstring& path);     // empty directory only
// Fault point: kFaultDelete.
bool DeleteFile(const std::wstring& path);
// Moves a file, replacing an existing target. Fault point: kFaultRename.
bool RenameFile(const std::wstring& from, const std::wstring& to);
// Puts `replacement` in place of `target`, keeping the old target as `backup`
// when a backup name is given (ReplaceFileW). Fault point: kFaultReplace.
bool ReplaceFile(const std::wstring& target, const std::wstring& replacement,
                            const std::wstring& backup);
// Makes the folder's entries (creations, renames, deletions) durable: fsync
// of the folder on POSIX; true without work on Windows, where the file system
// journals them. Fault point: kFaultSyncDir.
bool SyncDirectory(const std::wstring& dir);
bool CopyFile(const std::wstring& from, const std::wstring& to, bool failIfExists);
bool GetPathSize(const std::wstring& path, int64_t* size);
// The read-only attribute (Windows) or the write permission bits (POSIX).
bool SetReadOnly(const std::wstring& path, bool readOnly);

struct DirEntry {
  std::wstring path;  // full path, built with the native separator
  std::wstring name;
  bool isDirectory;
};
// Entries of a directory ("." and ".." left out); recursive walks sub-folders too.
std::vector<DirEntry> ListDirectory(const std::wstring& dir, bool recursive);

std::wstring TempDirectory();  // with trailing separator
std::wstring CurrentDirectory();

// Native separator, and "\" and "/" both recognised on POSIX.
wchar_t PathSeparator();
bool IsPathSeparator(wchar_t c);
// "\" turned into the native separator.
std::wstring NativePath(const std::wstring& path);

// ------------------------------------------------------------------ memory mapping

// Whole-file read-only mapping. On failure data is null.
struct Mapping {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  void* impl = nullptr;
};
bool MapFile(FileHandle h, Mapping* m);
void UnmapFile(Mapping* m);
// Copies mapped bytes when they are still readable (the file may have shrunk).
bool SafeCopyMapped(const Mapping& m, uint64_t offset, void* dst, size_t size);

// Committed virtual memory (VirtualAlloc / mmap).
void* VirtualAllocate(size_t size);
void VirtualRelease(void* p, size_t size);

// ------------------------------------------------------------------ time

struct LocalTime {
  int year, month, day, hour, minute, second, millisecond, dayOfWeek;
};
LocalTime GetLocalTime();
uint64_t TickCountMs();  // monotonic
void SleepMs(uint32_t ms);

// ------------------------------------------------------------------ process

// The host executable's full path and directory (directory with trailing
// separator). SetApplicationDirectory overrides the directory process-wide;
// an empty text clears the override.
std::wstring ExecutablePath();
std::wstring ApplicationDirectory();
void SetApplicationDirectory(const std::wstring& dir);
// "a.b.c.d" from the executable's version resource; empty when it has none
// (always empty on POSIX, where executables carry no version resource).
std::wstring ExecutableFileVersion();
uint32_t ProcessId();
uint32_t CurrentThreadId();
int ProcessorCount();
// A random GUID as {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
std::wstring NewGuid();
bool RandomBytes(void* buf, size_t size);
// Runs a program with arguments, waits for it and gives its exit code
// (on POSIX a death by signal gives 128 + the signal number).
bool RunProcess(const std::wstring& program, const std::vector<std::wstring>& args,
                           int* exitCode);

// ------------------------------------------------------------------ code pages

enum : uint32_t { kCodePageAnsi = 0, kCodePageUtf8 = 65001 };
// The process-wide "system ANSI code page": CP_ACP on Windows and UTF-8 on
// POSIX until set; 936 reads what a Chinese Windows wrote.
uint32_t AnsiCodePage();
void SetAnsiCodePage(uint32_t cp);  // 0 restores the default
// Conversion with code page 0 meaning the ANSI setting. Invalid input is
// replaced, never fatal.
std::wstring MultiByteToWide(const char* s, size_t n, uint32_t cp);
std::string WideToMultiByte(const wchar_t* s, size_t n, uint32_t cp);

// ------------------------------------------------------------------ threads

typedef void* ThreadHandle;
typedef unsigned (*ThreadStart)(void* arg);
enum : uint32_t { kStillActive = 259, kInfinite = 0xFFFFFFFFu };

// Created suspended when `suspended`; ResumeThread lets it run. On POSIX the
// thread waits at a start gate.
ThreadHandle CreateThread(ThreadStart fn, void* arg, bool suspended, size_t stackSize,
                                     uint32_t* id);
bool ResumeThread(ThreadHandle h);
// True when the thread ended within the time.
bool WaitThread(ThreadHandle h, uint32_t timeoutMs);
// kStillActive while running.
bool GetThreadExitCode(ThreadHandle h, uint32_t* code);
uint32_t GetThreadId(ThreadHandle h);
ThreadHandle DuplicateThreadHandle(ThreadHandle h);
bool CloseThreadHandle(ThreadHandle h);
// Priority is recorded on POSIX but not applied (unprivileged processes cannot raise it).
int GetThreadPriority(ThreadHandle h);
bool SetThreadPriority(ThreadHandle h, int priority);
// Not offered on POSIX: returns false there; callers use a stop flag.
bool SuspendThread(ThreadHandle h);
bool TerminateThread(ThreadHandle h, uint32_t code);
// Ends the calling thread (a thread made by CreateThread) with the code.
[[noreturn]] void ExitThread(uint32_t code);

// The readable name of a class from typeid(...).name(): demangled on the GNU
// toolchain, as given elsewhere.
std::wstring TypeDisplayName(const char* rawName);

// ------------------------------------------------------------------ crash handling

typedef long (*CrashFilter)(EXCEPTION_POINTERS* info);
typedef void (*PureCallHandler)();
enum : long { kExceptionExecuteHandler = 1, kExceptionContinueSearch = 0 };

// Installs the process's unhandled-exception filter (Windows) or the handlers
// for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT on an alternate stack
// (POSIX), which build an EXCEPTION_POINTERS record with the Windows codes.
CrashFilter SetCrashFilter(CrashFilter filter);
PureCallHandler SetPureCallHandler(PureCallHandler handler);
// Keeps later callers from replacing the filter (Windows patches
// SetUnhandledExceptionFilter; POSIX refuses later SetCrashFilter calls).
bool LockCrashFilter(bool lock);

struct DumpUserStream {
  uint32_t type;
  uint32_t size;
  const void* data;
};
enum DumpResult { kDumpOk = 0, kDumpNoLibrary = -1, kDumpNoFunction = -2, kDumpWriteFailed = -3 };
// Writes a dump of this process to `path`: a real minidump through DbgHelp
// on Windows; an async-signal-safe crash report on POSIX (code, address,
// registers, backtrace, memory map, user streams). `info` may be null.
// The platform error is left in LastError() on -3.
int WriteDump(const wchar_t* path, EXCEPTION_POINTERS* info, uint32_t threadId,
                         uint32_t dumpType, const DumpUserStream* streams, size_t streamCount);

// Crash-time services: usable inside the POSIX signal handler (no locks, no
// allocation). InCrashSignal tells code that runs there which world it is in.
bool InCrashSignal();
void SignalSafeLocalTime(LocalTime* t);
// Creates the file only when it does not exist yet; true when it was created.
bool SignalSafeCreateNew(const wchar_t* path);
bool SignalSafeExists(const wchar_t* path);
void SignalSafeWriteStderr(const wchar_t* text);

bool ReadProcessMemory(const void* address, void* buffer, size_t size);
bool WriteProcessMemory(void* address, const void* buffer, size_t size);

// "DmpType" under the current user's "Software\Velto软件\DmpType"; on POSIX a
// settings file in the user's configuration directory. False when missing.
bool ReadDumpTypeSetting(uint32_t* value);
bool WriteDumpTypeSetting(uint32_t value);
bool DeleteDumpTypeSetting();

// ------------------------------------------------------------------ user interface

enum : uint32_t { kMbOk = 0, kMbIconError = 0x10, kMbIconWarning = 0x30, kMbIconInfo = 0x40 };
// Never blocks on POSIX: the text goes to standard error there (the
// foundation's wrapper adds the code log).
int MessageBox(void* parent, const std::wstring& text, const std::wstring& caption,
                          uint32_t flags);
// False where MessageBox shows no dialog (POSIX).
bool MessageBoxShowsDialog();
// Debugger trace output (OutputDebugStringW / standard error).
void DebugTrace(const std::wstring& text);

// Whether standard error is a terminal (isatty / _isatty).
bool StderrIsTerminal();
// Standard output without newline translation (a no-op on POSIX).
void SetStdoutBinary();

// The window a warning is shown over: GetActiveWindow on Windows, null on POSIX.
void* ActiveWindow();

// ------------------------------------------------------------------ named mutexes

// A named system mutex, not initially owned (Windows). POSIX has none that
// dies with its holders, so there the name is a lock file in the temporary
// folder held with flock(): it exists while some handle holds it.
// *existed: an object of that name was already there (the handle is still
// given back, as CreateMutex does).
void* CreateNamedMutex(const std::wstring& name, bool* existed);
// Null when it cannot be opened; *notFound tells that no object of the name exists.
void* OpenNamedMutex(const std::wstring& name, bool* notFound);
void ReleaseNamedMutex(void* h);
void CloseNamedMutex(void* h);

// ------------------------------------------------------------------ library load

// Defined above this layer; the layer calls them when the library is loaded
// and unloaded (DllMain's attach and detach on Windows, a load-time
// constructor and destructor on POSIX).
void LibraryLoaded();
void LibraryUnloading();

// ------------------------------------------------------------------ fault injection

// Tests only. Every operation of a save path is a fault point: OpenFile with
// a creating disposition, WriteFile, FlushFile, RenameFile, ReplaceFile,
// DeleteFile and SyncDirectory (the idea of SQLite's test VFS and LevelDB's
// fault-injection environment).
enum FaultOp { kFaultCreate = 0, kFaultWrite, kFaultFlush, kFaultRename, kFaultReplace,
               kFaultDelete, kFaultSyncDir, kFaultOpCount };
// The N-th call (counting from now, 1-based) to the operation fails as if the
// disk were full; `persistent` keeps failing every call after it.
void SetFault(FaultOp op, int nth, bool persistent);
// Turns off everything below: SetFault, the armed plan (without a power loss),
// the replace failure; resets the point counter.
void ClearFaults();
// Consumes one call of the operation; true when it is to fail.
bool FaultHit(FaultOp op);

enum FaultAction { kFaultFail = 0, kFaultKill, kFaultPowerLoss };
struct FaultPlan {
  int point = 0;              // 1-based index over ALL save-path ops counted from ArmFault; 0 = off
  FaultAction action = kFaultFail;
  uint32_t error = 0;         // LastError() value for kFaultFail (0 = disk full)
  bool persistent = false;    // kFaultFail: every later op fails too
};
// kFaultFail: the op at `point` fails with `error` and has no effect.
// kFaultKill: the process ends at that point before the op takes effect
//   (SIGKILL on POSIX, TerminateProcess with exit code 137 on Windows, so a
//   parent sees 137 on both).
// kFaultPowerLoss: that op and every later one fail with ErrorIo(); from
//   ArmFault on, the layer records what a power cut would undo, for files
//   opened after ArmFault, until SimulatePowerLoss (write handles opened
//   meanwhile also get read access, to read back what a cut would keep).
void ArmFault(const FaultPlan& plan);  // also resets the point counter
int FaultPointsPassed();               // save-path ops since ArmFault/ClearFaults
// Puts back, for the power-loss plan: each file's content as of its last
// FlushFile (or its write-through CloseFile), and undoes, newest first, the
// creations, renames, replacements and deletions made since the last
// SyncDirectory of their folder. Then clears the plan as ClearFaults does.
// Call it once the code under test has closed its handles.
void SimulatePowerLoss();
// ReplaceFile fails with one of ReplaceFileW's own outcomes, on every call
// until set to 0 (or ClearFaults): 1175 and 1176 move nothing; 1177 moves the
// target to the backup name and leaves the replacement where it is (without
// a backup name it moves nothing). LastError() gives the code.
void SetReplaceFailure(uint32_t code);

// ------------------------------------------------------------------ sockets

// Blocking TCP streams with time-outs, for the FTP client: Winsock 2 on
// Windows (ws2_32, started on first use), BSD sockets elsewhere. A failure
// leaves the system's code in LastError(); a time-out leaves ErrorTimedOut().
typedef void* SocketHandle;  // nullptr is the invalid socket
uint32_t ErrorTimedOut();
// Numeric addresses of a host name or address text (IPv4 and IPv6), in the
// resolver's order; false when the name is unknown.
bool ResolveHost(const std::string& host, std::vector<std::string>* addresses);
// Connects to the first address of the host that answers within the time.
SocketHandle ConnectSocket(const std::string& host, uint16_t port, uint32_t timeoutMs);
// The numeric address of the other end.
bool SocketPeerAddress(SocketHandle s, std::string* address);
// Sends all bytes, each wait bounded by the time.
bool SocketSend(SocketHandle s, const void* data, size_t size, uint32_t timeoutMs);
// Bytes received (at most size), 0 when the other end has closed, -1 on a
// failure or when nothing came within the time.
int64_t SocketReceive(SocketHandle s, void* buf, size_t size, uint32_t timeoutMs);
void CloseSocket(SocketHandle s);

// ------------------------------------------------------------------ plug-ins

void* LoadLibrary(const std::wstring& path);
// Only what the library itself exports, as on Windows: on POSIX a name that
// dlsym finds in one of the library's dependencies counts as missing.
void* GetProcAddress(void* lib, const char* name);
void FreeLibrary(void* lib);
// Why the calling thread's last LoadLibrary or GetProcAddress failed: the
// system text of the error code on Windows, the loader's text on POSIX.
std::wstring LibraryErrorText();
// A plug-in file name as this system writes it: unchanged on Windows (where
// the loader adds ".dll" to a name without extension); on POSIX ".dll"
// becomes ".so" and a name without extension gets ".so".
std::wstring LibraryFileName(const std::wstring& name);
// A path that does not depend on the current directory: drive or UNC roots
// and a leading separator on Windows, a leading "/" or "\" on POSIX.
bool IsAbsolutePath(const std::wstring& path);


// ------------------------------------------------------------------ fonts

// A font record with the fields of the Windows LOGFONTW, in its order.
struct FontRecord {
  int32_t height, width, escapement, orientation, weight;
  uint8_t italic, underline, strikeOut, charSet, outPrecision, clipPrecision, quality,
      pitchAndFamily;
  wchar_t faceName[32];
};
// The system's default GUI font (the stock DEFAULT_GUI_FONT on Windows);
// false where the system has none (POSIX).
bool DefaultGuiFont(FontRecord* font);

}  // namespace platform
}  // namespace tessel

#endif
