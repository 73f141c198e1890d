// Errors, time, process facts, code pages, threads, settings and plug-ins on POSIX.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/platform.h"
#include "platform/posix/posix_util.h"
#include "tessel/foundation/text.h"

namespace tessel {
namespace platform {

using posix::ToNative;

// ------------------------------------------------------------------ errors

uint32_t LastError() { return static_cast<uint32_t>(errno); }
void SetLastError(uint32_t code) { errno = static_cast<int>(code); }

std::wstring ErrorText(uint32_t code) {
  char buf[256];
  buf[0] = 0;
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(static_cast<int>(code), buf, sizeof buf);
  // The message is UTF-8 text and is widened with FromUtf8.
  return FromUtf8(std::string(s ? s : buf));
}

// These return the errno values that stand for each error kind, so callers can compare LastError()
// with them.
uint32_t ErrorDiskFull() { return ENOSPC; }
uint32_t ErrorShareViolation() { return EBUSY; }
uint32_t ErrorFileNotFound() { return ENOENT; }
uint32_t ErrorIo() { return EIO; }
uint32_t ErrorAccessDenied() { return EACCES; }

// ------------------------------------------------------------------ time

LocalTime GetLocalTime() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // localtime_r takes a lock and reads the zone: once per second per thread is enough.
  thread_local time_t lastSecond = -1;
  thread_local struct tm lastTm;
  // The broken-down time is recomputed only when the second changes. Milliseconds always come from
  // the fresh ts.
  if (ts.tv_sec != lastSecond) {
    time_t t = ts.tv_sec;
    localtime_r(&t, &lastTm);
    lastSecond = ts.tv_sec;
  }
  const struct tm& tm = lastTm;
  LocalTime lt;
  // struct tm counts years from 1900, months from 0 and weekdays from Sunday as 0. Only the first
  // two are shifted.
  lt.year = tm.tm_year + 1900;
  lt.month = tm.tm_mon + 1;
  lt.day = tm.tm_mday;
  lt.hour = tm.tm_hour;
  lt.minute = tm.tm_min;
  lt.second = tm.tm_sec;
  lt.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  lt.dayOfWeek = tm.tm_wday;
  return lt;
}

// The monotonic clock does not jump when the wall clock is set, so deadlines built on it hold.
// Example: 5 s and 250000000 ns give 5250.
uint64_t TickCountMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

void SleepMs(uint32_t ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // nanosleep writes the unslept time back into ts, so after EINTR the loop sleeps only the
  // remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// ------------------------------------------------------------------ process

namespace {
// Guards g_appDirOverride, which SetApplicationDirectory writes and ApplicationDirectory reads
// from any thread.
std::mutex g_appDirLock;
// Never destroyed: the log worker may still ask for it while the process exits.
std::wstring& g_appDirOverride = *new std::wstring;
}  // namespace

std::wstring ExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::wstring();
  return FromUtf8(std::string(buf, static_cast<size_t>(n)));
}

std::wstring ApplicationDirectory() {
  {
    std::lock_guard<std::mutex> lock(g_appDirLock);
    // A copy is returned while the lock is held, so a concurrent set cannot tear it.
    if (!g_appDirOverride.empty()) return g_appDirOverride;
  }
  std::wstring exe = ExecutablePath();
  size_t slash = exe.find_last_of(L'/');
  // The result keeps its trailing slash: "/opt/app/bin/tool" gives "/opt/app/bin/". When the path
  // has no slash, CurrentDirectory is used instead.
  return slash == std::wstring::npos ? CurrentDirectory() : exe.substr(0, slash + 1);
}

void SetApplicationDirectory(const std::wstring& dir) {
  std::wstring d = NativePath(dir);
  // A slash is appended so an override ends in '/' like the derived directory. An empty dir stays
  // empty and so clears the override.
  if (!d.empty() && d.back() != L'/') d += L'/';
  std::lock_guard<std::mutex> lock(g_appDirLock);
  g_appDirOverride = d;
}

std::wstring ExecutableFileVersion() { return std::wstring(); }

uint32_t ProcessId() { return static_cast<uint32_t>(::getpid()); }
uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

int ProcessorCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

bool RandomBytes(void* buf, size_t size) {
  char* p = static_cast<char*>(buf);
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

std::wstring NewGuid() {
  uint8_t b[16];
  RandomBytes(b, sizeof b);
  // Fixing these bits marks a random version 4 identifier. The output is braced uppercase hex in
  // 8-4-4-4-12 groups.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Format(L"{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0], b[1], b[2],
                b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// ------------------------------------------------------------------ code pages

namespace {
// 0 means no code page has been set, and Resolve then falls back to UTF-8.
std::atomic<uint32_t> g_ansiCodePage{0};

// Maps code page numbers to iconv encoding names. Any other number becomes "CP<n>". If iconv_open
// does not know that name, callers treat the text as UTF-8.
std::string IconvName(uint32_t cp) {
  switch (cp) {
    case 65001: return "UTF-8";
    case 936: return "GBK";
    case 54936: return "GB18030";
    case 950: return "BIG5";
    case 932: return "CP932";
    case 949: return "CP949";
    case 1200: return "UTF-16LE";
    case 1201: return "UTF-16BE";
    case 20127: return "ASCII";
    case 28591: return "ISO-8859-1";
    default: return "CP" + std::to_string(cp);
  }
}

uint32_t Resolve(uint32_t cp) {
  // kCodePageAnsi stands for whatever SetAnsiCodePage stored, or UTF-8 when nothing is stored.
  if (cp == kCodePageAnsi) {
    uint32_t a = g_ansiCodePage.load();
    return a == 0 ? kCodePageUtf8 : a;
  }
  return cp;
}

// Runs iconv over the whole input, replacing what cannot be converted.
bool Convert(const char* to, const char* from, const char* in, size_t inLen, size_t unit, std::string* out,
             const char* replacement, size_t replacementLen) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out->clear();
  // Only a size guess; the string grows as needed.
  out->reserve(inLen * 2 + 8);
  char buf[4096];
  char* src = const_cast<char*>(in);
  size_t left = inLen;
  while (left > 0) {
    char* dst = buf;
    size_t room = sizeof buf;
    // iconv advances src, left, dst and room as it works. Whatever it produced is appended before
    // its return code is checked, so partial output is kept.
    size_t rc = iconv(cd, &src, &left, &dst, &room);
    out->append(buf, static_cast<size_t>(dst - buf));
    if (rc == static_cast<size_t>(-1)) {
      // E2BIG only means buf filled up. It was just flushed, so conversion goes on from src.
      if (errno == E2BIG) continue;
      // Invalid or truncated input: emit a replacement and skip one unit.
      out->append(replacement, replacementLen);
      // On an invalid or cut-off sequence, one replacement is emitted and unit bytes are skipped.
      // Both callers pass 1, so a trailing incomplete two-byte character gives a single
      // replacement.
      size_t skip = left < unit ? left : unit;
      src += skip;
      left -= skip;
    }
  }
  iconv_close(cd);
  return true;
}
}  // namespace

uint32_t AnsiCodePage() { return Resolve(kCodePageAnsi); }
void SetAnsiCodePage(uint32_t cp) { g_ansiCodePage = cp; }

std::wstring MultiByteToWide(const char* s, size_t n, uint32_t cp) {
  if (n == 0) return std::wstring();
  cp = Resolve(cp);
  if (cp == kCodePageUtf8) return FromUtf8(s, n);
  std::string u8;
  // Each unconvertible byte yields the given three-byte replacement. If iconv cannot open the
  // conversion, the input is read as UTF-8.
  if (!Convert("UTF-8", IconvName(cp).c_str(), s, n, 1, &u8, "\xEF\xBF\xBD", 3)) return FromUtf8(s, n);
  return FromUtf8(u8);
}

std::string WideToMultiByte(const wchar_t* s, size_t n, uint32_t cp) {
  if (n == 0) return std::string();
  cp = Resolve(cp);
  std::string u8 = ToUtf8(std::wstring(s, n));
  if (cp == kCodePageUtf8) return u8;
  std::string out;
  // Text goes through UTF-8 first, and characters the target lacks become "?". If the conversion
  // cannot be opened, the UTF-8 bytes are returned.
  if (!Convert(IconvName(cp).c_str(), "UTF-8", u8.data(), u8.size(), 1, &out, "?", 1)) return u8;
  return out;
}

// ------------------------------------------------------------------ threads

namespace {
// Shared via shared_ptr between the running thread and every handle, so it lives until the thread
// has finished and each handle is closed, whichever comes last. m and cv guard started, finished,
// exitCode and tid.
struct ThreadState {
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  bool finished = false;
  uint32_t exitCode = kStillActive;
  uint32_t tid = 0;
  int priority = 0;
  ThreadStart fn = nullptr;
  void* arg = nullptr;
  pthread_t thread{};
};
typedef std::shared_ptr<ThreadState> StatePtr;

// Set only on threads started through CreateThread; ExitThread uses it to choose between unwinding
// and pthread_exit.
thread_local ThreadState* t_self = nullptr;

// Thrown by ExitThread and caught in Trampoline, so fn's stack unwinds and its destructors run.
struct ExitThreadUnwind {
  uint32_t code;
};

void Finish(ThreadState* s, uint32_t code) {
  std::lock_guard<std::mutex> lock(s->m);
  s->exitCode = code;
  s->finished = true;
  s->cv.notify_all();
}

// Takes over the heap StatePtr made for it. It publishes tid so CreateThread can return, then
// blocks until started is set, which is how a suspended thread waits for ResumeThread.
void* Trampoline(void* p) {
  StatePtr* holder = static_cast<StatePtr*>(p);
  StatePtr s = *holder;
  delete holder;
  t_self = s.get();
  {
    std::unique_lock<std::mutex> lock(s->m);
    s->tid = CurrentThreadId();
    s->cv.notify_all();
    s->cv.wait(lock, [&] { return s->started; });
  }
  uint32_t code = 0;
  try {
    code = s->fn(s->arg);
  } catch (const ExitThreadUnwind& e) {
    code = e.code;
  }
  Finish(s.get(), code);
  return nullptr;
}

StatePtr* H(ThreadHandle h) { return static_cast<StatePtr*>(h); }
}  // namespace

ThreadHandle CreateThread(ThreadStart fn, void* arg, bool suspended, size_t stackSize, uint32_t* id) {
  StatePtr s = std::make_shared<ThreadState>();
  s->fn = fn;
  s->arg = arg;
  s->started = !suspended;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A detached thread frees its own resources on exit. Completion is seen through finished, never
  // by joining.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // 0 keeps the default stack size, and any smaller nonzero request is raised to 64 KiB.
  if (stackSize) pthread_attr_setstacksize(&attr, stackSize < 65536 ? 65536 : stackSize);
  // The thread gets its own reference, so the state survives even if the caller closes the
  // returned handle at once.
  StatePtr* forThread = new StatePtr(s);
  int rc = pthread_create(&s->thread, &attr, Trampoline, forThread);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete forThread;
    // pthread_create returns its error instead of setting errno, so it is copied there for
    // LastError. The thread never ran, so its reference is freed here.
    errno = rc;
    return nullptr;
  }
  {
    std::unique_lock<std::mutex> lock(s->m);
    // The id is only known once the new thread runs, so creation blocks until it is published.
    s->cv.wait(lock, [&] { return s->tid != 0; });
  }
  if (id) *id = s->tid;
  // Each handle, duplicates included, is a separate heap StatePtr that CloseThreadHandle must
  // free.
  return new StatePtr(s);
}

bool ResumeThread(ThreadHandle h) {
  if (!h) return false;
  ThreadState* s = H(h)->get();
  std::lock_guard<std::mutex> lock(s->m);
  // Setting started on a thread already running changes nothing, and true is still returned.
  s->started = true;
  s->cv.notify_all();
  return true;
}

bool WaitThread(ThreadHandle h, uint32_t timeoutMs) {
  if (!h) return false;
  ThreadState* s = H(h)->get();
  std::unique_lock<std::mutex> lock(s->m);
  if (timeoutMs == kInfinite) {
    s->cv.wait(lock, [&] { return s->finished; });
    return true;
  }
  // wait_for returns the predicate, so a timeout gives false and completion gives true.
  return s->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return s->finished; });
}

bool GetThreadExitCode(ThreadHandle h, uint32_t* code) {
  if (!h) return false;
  ThreadState* s = H(h)->get();
  std::lock_guard<std::mutex> lock(s->m);
  *code = s->finished ? s->exitCode : kStillActive;
  return true;
}

uint32_t GetThreadId(ThreadHandle h) { return h ? (*H(h))->tid : 0; }
// A duplicate shares the same state, and closing either handle leaves the other valid.
ThreadHandle DuplicateThreadHandle(ThreadHandle h) { return h ? new StatePtr(*H(h)) : nullptr; }

bool CloseThreadHandle(ThreadHandle h) {
  if (!h) return false;
  delete H(h);
  return true;
}

int GetThreadPriority(ThreadHandle h) { return h ? (*H(h))->priority : 0; }

bool SetThreadPriority(ThreadHandle h, int priority) {
  if (!h) return false;
  (*H(h))->priority = priority;
  return true;
}

bool SuspendThread(ThreadHandle) {
  errno = ENOSYS;
  return false;
}

bool TerminateThread(ThreadHandle, uint32_t) {
  errno = ENOSYS;
  return false;
}

void ExitThread(uint32_t code) {
  if (t_self) throw ExitThreadUnwind{code};  // unwinds to the trampoline, locks released
  // Threads not made by CreateThread have no trampoline to catch the unwind, so they end with
  // pthread_exit.
  pthread_exit(nullptr);
}

// ------------------------------------------------------------------ settings

namespace {
// The base folder is $XDG_CONFIG_HOME, else $HOME/.config, else /tmp/.config, followed by a fixed
// subfolder and file name.
std::string SettingsPath() {
  const char* xdg = ::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg && *xdg) {
    base = xdg;
  } else {
    const char* home = ::getenv("HOME");
    base = std::string(home && *home ? home : "/tmp") + "/.config";
  }
  return base + "/Velto软件/DmpType";
}
}  // namespace

bool ReadDumpTypeSetting(uint32_t* value) {
  FILE* f = std::fopen(SettingsPath().c_str(), "r");
  if (!f) return false;
  unsigned long v = 0;
  char key[32] = {0};
  // Needs a first line of the form "DmpType=<decimal>". Any other key or a missing number makes
  // the read fail, leaving *value untouched.
  bool ok = std::fscanf(f, "%31[^=]=%lu", key, &v) == 2 && std::strcmp(key, "DmpType") == 0;
  std::fclose(f);
  if (ok) *value = static_cast<uint32_t>(v);
  return ok;
}

bool WriteDumpTypeSetting(uint32_t value) {
  std::string path = SettingsPath();
  // The parent folder must exist before fopen can create the file in it.
  if (!CreateDirectories(FromUtf8(path.substr(0, path.rfind('/'))))) return false;
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::fprintf(f, "DmpType=%u\n", value);
  return std::fclose(f) == 0;
}

// A file that is already missing counts as deleted.
bool DeleteDumpTypeSetting() { return ::unlink(SettingsPath().c_str()) == 0 || errno == ENOENT; }

// ------------------------------------------------------------------ user interface

void DebugTrace(const std::wstring& text) {
  // Written as UTF-8 straight to standard error, file descriptor 2. Short writes and errors are
  // ignored.
  std::string s = ToUtf8(text);
  ssize_t rc = ::write(2, s.data(), s.size());
  (void)rc;
}

// ------------------------------------------------------------------ plug-ins

void* LoadLibrary(const std::wstring& path) { return ::dlopen(ToNative(path).c_str(), RTLD_NOW); }
// A null library gives null without calling dlsym.
void* GetProcAddress(void* lib, const char* name) { return lib ? ::dlsym(lib, name) : nullptr; }
void FreeLibrary(void* lib) {
  if (lib) ::dlclose(lib);
}

// Reading through the kernel reports an unreadable range as failure. Only a full transfer of size
// bytes counts as success.
bool ReadProcessMemory(const void* address, void* buffer, size_t size) {
  // process_vm_readv reports unreadable addresses instead of faulting.
  struct iovec local{buffer, size};
  struct iovec remote{const_cast<void*>(address), size};
  return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// Only a full transfer of size bytes counts as success; an unwritable address reports failure
// without writing through a pointer here.
bool WriteProcessMemory(void* address, const void* buffer, size_t size) {
  struct iovec local{const_cast<void*>(buffer), size};
  struct iovec remote{address, size};
  return ::process_vm_writev(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

}  // namespace platform
}  // namespace tessel
