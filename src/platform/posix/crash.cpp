// Crash handling on POSIX: synchronous signals become EXCEPTION_POINTERS
// records with the Windows codes, and the "dump" is a crash report written
// with async-signal-safe calls only.
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/platform.h"
#include "platform/seh_record.h"
#include "util/utf.h"

namespace tessel {

// ------------------------------------------------------------------ records

uint32_t SehCode(const EXCEPTION_POINTERS* info) { return platform::seh::Code(info); }
void* SehAddress(const EXCEPTION_POINTERS* info) { return platform::seh::Address(info); }
uintptr_t SehParameter(const EXCEPTION_POINTERS* info, uint32_t index) { return platform::seh::Parameter(info, index); }

// No machine context: a hand-made record has none to give.
EXCEPTION_POINTERS* MakeSehRecord(uint32_t code, void* address, uintptr_t param0, uintptr_t param1) {
  // A typed null, so Make receives a CONTEXT* for its context argument.
  CONTEXT* none = nullptr;
  return platform::seh::Make<EXCEPTION_RECORD, EXCEPTION_POINTERS>(none, code, address, param0, param1);
}

namespace platform {

namespace {

// OnSignal reads it with a plain load. SetCrashFilter swaps it unless g_filterLocked is set.
std::atomic<CrashFilter> g_filter{nullptr};
std::atomic<PureCallHandler> g_pureCall{nullptr};
std::atomic<bool> g_filterLocked{false};
std::atomic<bool> g_installed{false};
// Per thread, so InCrashSignal and SignalSafeLocalTime report the crash only on the thread that is
// running OnSignal.
thread_local bool t_inSignal = false;
// Kept so that SignalSafeLocalTime can shift UTC to local time without calling localtime_r inside
// a handler.
long g_utcOffset = 0;  // seconds, taken when the handlers are installed
char* g_altStack = nullptr;

const int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

uint32_t CodeFor(int sig, const siginfo_t* si) {
  switch (sig) {
    case SIGSEGV: return kSehAccessViolation;
    case SIGBUS: return kSehInPageError;
    case SIGFPE:
      // Integer division by zero and integer overflow give the integer code. Any other si_code, or
      // a null si, is reported as a floating-point divide by zero.
      return (si && (si->si_code == FPE_INTDIV || si->si_code == FPE_INTOVF)) ? kSehIntDivideByZero
                                                                              : kSehFloatDivideByZero;
    case SIGILL: return kSehIllegalInstruction;
    default: return kSehAbort;
  }
}

void OnSignal(int sig, siginfo_t* si, void* uc) {
  int savedErrno = errno;
  t_inSignal = true;
  EXCEPTION_RECORD record;
  // Zeroed first, so ExceptionInformation[0], the read/write flag, stays 0 and unused fields hold
  // no stack leftovers.
  std::memset(&record, 0, sizeof record);
  record.ExceptionCode = CodeFor(sig, si);
  void* pc = nullptr;
#if defined(__x86_64__)
  // On x86-64 the faulting instruction is taken from the saved RIP. Elsewhere, or without a
  // context, si_addr is used.
  if (uc) pc = reinterpret_cast<void*>(static_cast<ucontext_t*>(uc)->uc_mcontext.gregs[REG_RIP]);
#endif
  record.ExceptionAddress = pc ? pc : (si ? si->si_addr : nullptr);
  if (sig == SIGSEGV || sig == SIGBUS) {
    // As Windows: [0] read (0) or write (1), unknown here; [1] the data address.
    record.NumberParameters = 2;
    record.ExceptionInformation[1] = reinterpret_cast<uintptr_t>(si ? si->si_addr : nullptr);
  }
  // The raw ucontext is passed as the CONTEXT, and WriteDump reads it back as a ucontext_t.
  EXCEPTION_POINTERS pointers{&record, static_cast<CONTEXT*>(uc)};
  CrashFilter f = g_filter.load();
  if (f) {
    f(&pointers);
  }
  // Either way the process ends as the signal would have ended it.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  // The handler is replaced by the default action. The signal stays blocked inside its own
  // handler, so the raise below stays pending and ends the process with that default action once
  // OnSignal returns.
  sigaction(sig, &dfl, nullptr);
  errno = savedErrno;
  t_inSignal = false;
  raise(sig);
}

void Install() {
  // exchange lets only the first caller do the setup, even when two threads race.
  if (g_installed.exchange(true)) return;
  // Warm up backtrace(): its first call loads libgcc, which is not signal-safe.
  void* warm[2];
  backtrace(warm, 2);
  // The UTC offset is read once, here outside any signal, because localtime_r is not
  // async-signal-safe.
  time_t now = time(nullptr);
  struct tm lt;
  localtime_r(&now, &lt);
  g_utcOffset = lt.tm_gmtoff;
  const size_t kAltSize = 256 * 1024;
  g_altStack = static_cast<char*>(std::malloc(kAltSize));
  if (g_altStack) {
    stack_t ss;
    std::memset(&ss, 0, sizeof ss);
    ss.ss_sp = g_altStack;
    ss.ss_size = kAltSize;
    // The alternate stack lets OnSignal run after a stack overflow, when the faulting stack has no
    // room left. sigaltstack sets it only for the calling thread.
    sigaltstack(&ss, nullptr);
  }
  for (int sig : kSignals) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = OnSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

// ---- async-signal-safe output

// Wide text to UTF-8 into a fixed buffer ("\\" becoming "/" for paths).
size_t ToUtf8Fixed(const wchar_t* s, char* out, size_t cap) {
  // Encoding stops once n + 5 < cap no longer holds, which leaves room for a four-byte sequence
  // plus the terminator. With cap 64, nothing more is encoded once n reaches 59, so longer text is
  // cut.
  size_t len = std::wcslen(s), n = 0;
  for (size_t i = 0; i < len && n + 5 < cap;) {
    uint32_t c = utf::Encodable(utf::NextCodePoint(s, len, i));
    n += utf::EncodeUtf8(c == L'\\' ? L'/' : c, out + n);
  }
  out[n] = 0;
  return n;
}

void PutRaw(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    // The raw system call: a sanitizer's write() interceptor would check (and
    // report) the memory regions a full dump copies on purpose.
    ssize_t w = static_cast<ssize_t>(::syscall(SYS_write, fd, c, n));
    if (w < 0 && errno == EINTR) continue;
    // A short write advances c and retries the rest. An error other than EINTR, or a zero-byte
    // write, silently drops whatever remains.
    if (w <= 0) return;
    c += w;
    n -= static_cast<size_t>(w);
  }
}

void PutStr(int fd, const char* s) { PutRaw(fd, s, std::strlen(s)); }

void PutHex(int fd, uint64_t v) {
  char buf[19];
  buf[0] = '0';
  buf[1] = 'x';
  // All 16 nibbles are written, most significant first, so 255 prints as 0x00000000000000ff. Every
  // value takes exactly 18 bytes, with no terminator.
  for (int i = 0; i < 16; ++i) buf[2 + i] = "0123456789abcdef"[(v >> (60 - 4 * i)) & 0xF];
  PutRaw(fd, buf, 18);
}

void PutDec(int fd, uint64_t v) {
  char buf[24];
  int n = 0;
  // Digits come out lowest first and are then reversed into out. The do-while makes 0 print as
  // "0".
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  char out[24];
  for (int i = 0; i < n; ++i) out[i] = buf[n - 1 - i];
  PutRaw(fd, out, static_cast<size_t>(n));
}

void CopyFileInto(int fd, const char* path) {
  int in = ::open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    PutRaw(fd, buf, static_cast<size_t>(n));
  }
  ::close(in);
}

uint64_t ParseHex(const char*& p) {
  uint64_t v = 0;
  for (;; ++p) {
    char c = *p;
    // Only lowercase hex digits count, as in /proc/self/maps. p is left on the first other
    // character, so "7f00-7f10" gives 0x7f00 with p on the '-'.
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return v;
    v = v * 16 + static_cast<uint64_t>(d);
  }
}

// Full-memory dumps: the bytes of every private writable mapping, bounded.
void PutWritableMemory(int fd) {
  int in = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  char line[512];
  size_t len = 0;
  uint64_t total = 0;
  const uint64_t kCap = 256ull << 20;
  char c;
  for (;;) {
    ssize_t n = ::read(in, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    bool end = n <= 0;
    if (!end && c != '\n') {
      // Characters past 511 are dropped, but the address range at the start of the line is still
      // parsed.
      if (len + 1 < sizeof line) line[len++] = c;
      continue;
    }
    line[len] = 0;
    if (len > 0) {
      const char* p = line;
      uint64_t lo = ParseHex(p);
      if (*p == '-') ++p;
      uint64_t hi = ParseHex(p);
      if (*p == ' ') ++p;
      // "rw-p": readable, writable, private.
      if (p[0] == 'r' && p[1] == 'w' && p[3] == 'p' && hi > lo && total + (hi - lo) <= kCap) {
        PutStr(fd, "region ");
        PutHex(fd, lo);
        PutStr(fd, " ");
        PutDec(fd, hi - lo);
        PutStr(fd, "\n");
        // write() reports an unreadable page as EFAULT instead of faulting.
        PutRaw(fd, reinterpret_cast<const void*>(lo), static_cast<size_t>(hi - lo));
        PutStr(fd, "\n");
        total += hi - lo;
      }
    }
    len = 0;
    if (end) break;
  }
  ::close(in);
}

}  // namespace

CrashFilter SetCrashFilter(CrashFilter filter) {
  Install();
  // While the lock is set, the new filter is discarded and the installed one is returned.
  if (g_filterLocked.load()) return g_filter.load();
  // Returns the previous filter, or nullptr when none was set.
  return g_filter.exchange(filter);
}

PureCallHandler SetPureCallHandler(PureCallHandler handler) {
  // A pure-virtual call ends in abort(), which arrives as SIGABRT through the
  // crash filter; the handler is kept for callers that ask for it.
  Install();
  return g_pureCall.exchange(handler);
}

bool LockCrashFilter(bool lock) {
  g_filterLocked = lock;
  return true;
}

bool InCrashSignal() { return t_inSignal; }

void SignalSafeLocalTime(LocalTime* t) {
  if (!t_inSignal) {
    *t = GetLocalTime();
    return;
  }
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // The saved offset is added before splitting, so days and rem are local. For secs -1, days is 0
  // and rem is -1, which is corrected to rem 86399 and days -1.
  int64_t secs = static_cast<int64_t>(ts.tv_sec) + g_utcOffset;
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t doe = days - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  t->year = static_cast<int>(y + (m <= 2));
  t->month = static_cast<int>(m);
  t->day = static_cast<int>(d);
  t->hour = static_cast<int>(rem / 3600);
  t->minute = static_cast<int>(rem / 60 % 60);
  t->second = static_cast<int>(rem % 60);
  t->millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  // Day 0 was a Thursday, so adding 4 makes 0 mean Sunday.
  t->dayOfWeek = static_cast<int>((secs / 86400 + 4) % 7);
}

bool SignalSafeCreateNew(const wchar_t* path) {
  char native[4096];
  ToUtf8Fixed(path, native, sizeof native);
  // O_EXCL makes creation atomic: the call returns false when the path already exists, so exactly
  // one of several callers succeeds.
  int fd = ::open(native, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool SignalSafeExists(const wchar_t* path) {
  char native[4096];
  ToUtf8Fixed(path, native, sizeof native);
  struct stat st;
  return ::stat(native, &st) == 0;
}

void SignalSafeWriteStderr(const wchar_t* text) {
  char buf[4096];
  size_t n = ToUtf8Fixed(text, buf, sizeof buf);
  PutRaw(2, buf, n);
}

int WriteDump(const wchar_t* path, EXCEPTION_POINTERS* info, uint32_t threadId, uint32_t dumpType,
              const DumpUserStream* streams, size_t streamCount) {
  char native[4096];
  ToUtf8Fixed(path, native, sizeof native);
  int fd = ::open(native, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return kDumpWriteFailed;
  // The report is line-oriented text with raw byte blocks. It holds header fields, the exception
  // and registers, the backtrace, the memory map and user streams, then optional full memory and a
  // closing "end".
  PutStr(fd, "KQTESSEL-CRASH-REPORT 1\n");
  PutStr(fd, "library ");
  char version[64];
  ToUtf8Fixed(TESSEL_VERSION_TEXT, version, sizeof version);
  PutStr(fd, version);
  PutStr(fd, "\npid ");
  PutDec(fd, static_cast<uint64_t>(::getpid()));
  PutStr(fd, "\nthread ");
  PutDec(fd, threadId);
  PutStr(fd, "\ndump-type ");
  PutHex(fd, dumpType);
  PutStr(fd, "\n");
  if (info && info->ExceptionRecord) {
    PutStr(fd, "code ");
    PutHex(fd, info->ExceptionRecord->ExceptionCode);
    PutStr(fd, "\naddress ");
    PutHex(fd, reinterpret_cast<uintptr_t>(info->ExceptionRecord->ExceptionAddress));
    for (uint32_t i = 0; i < info->ExceptionRecord->NumberParameters && i < 15; ++i) {
      PutStr(fd, "\nparameter ");
      PutHex(fd, info->ExceptionRecord->ExceptionInformation[i]);
    }
    PutStr(fd, "\n");
#if defined(__x86_64__)
    if (info->ContextRecord) {
      const ucontext_t* uc = reinterpret_cast<const ucontext_t*>(info->ContextRecord);
      // The names follow gregs indices 0 to 16 of the x86-64 ucontext, so index i prints
      // kNames[i].
      static const char* const kNames[] = {"r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15", "rdi",
                                           "rsi", "rbp", "rbx", "rdx", "rax", "rcx", "rsp", "rip"};
      PutStr(fd, "registers\n");
      for (int i = 0; i < 17; ++i) {
        PutStr(fd, "  ");
        PutStr(fd, kNames[i]);
        PutStr(fd, " ");
        PutHex(fd, static_cast<uint64_t>(uc->uc_mcontext.gregs[i]));
        PutStr(fd, "\n");
      }
    }
#endif
  } else {
    PutStr(fd, "code none\n");
  }
  PutStr(fd, "backtrace\n");
  void* frames[64];
  int n = backtrace(frames, 64);
  // backtrace_symbols_fd writes straight to fd without allocating. backtrace itself was warmed up
  // in Install for use here.
  backtrace_symbols_fd(frames, n, fd);
  PutStr(fd, "memory-map\n");
  CopyFileInto(fd, "/proc/self/maps");
  for (size_t i = 0; i < streamCount; ++i) {
    PutStr(fd, "user-stream ");
    PutDec(fd, streams[i].type);
    PutStr(fd, " ");
    PutDec(fd, streams[i].size);
    PutStr(fd, "\n");
    // Each stream is a "user-stream type size" line followed by exactly size raw bytes and a
    // newline, so a reader can skip it by length.
    if (streams[i].data && streams[i].size) PutRaw(fd, streams[i].data, streams[i].size);
    PutStr(fd, "\n");
  }
  if (dumpType & 0x2) {  // MiniDumpWithFullMemory
    PutStr(fd, "full-memory\n");
    PutWritableMemory(fd);
  }
  PutStr(fd, "end\n");
  // EINVAL from fsync means the file cannot be synced, and it is not counted as a failure. A
  // failed close still makes the result kDumpWriteFailed.
  bool ok = ::fsync(fd) == 0 || errno == EINVAL;
  ok = (::close(fd) == 0) && ok;
  return ok ? kDumpOk : kDumpWriteFailed;
}

}  // namespace platform
}  // namespace tessel
