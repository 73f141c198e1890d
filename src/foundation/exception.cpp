/*
 * Turns failures of several kinds into one Exception type that writes its text to the code log,
 * and serialises minidump writing across threads. An Exception logs its what/detail text when
 * constructed directly, while copies log nothing. ExpParam wraps a library, standard, structured
 * or ATL exception: it keeps its own typed copy in a shared_ptr and a kind tag, so only the
 * matching Get*Exp accessor returns non-null. trans_func maps a structured exception record to a
 * message, writes a dump under the shared dump lock unless memory ran out, then throws
 * CSehException. share_ptr_monitor tracks registered share_data pointers plus a live counter,
 * letting a scoped monitor report the change between its construction and its end.
 */
#include "tessel/foundation/exception.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tessel/foundation/error_report.h"
#include "tessel/foundation/log.h"
#include "tessel/foundation/minidump.h"
#include "tessel/foundation/text.h"

namespace tessel {

namespace {
// Joins what and detail into one code-log line. The catch swallows anything WriteLog or the
// concatenation throws, so a constructor that calls this never fails because of logging.
void CodeLog(const std::wstring& what, const std::wstring& detail) {
  try {
    access::CBLog::WriteLog(access::CBLog::eCodeLog, what + detail);
  } catch (...) {
    // Logging never turns one failure into another.
  }
}

// Serialises dump writing between trans_func and DmpException.
std::recursive_mutex& DumpLock() {
  // Recursive, so a thread that already holds it through LockDumpWriting can still enter
  // trans_func or construct a DmpException without blocking on itself.
  static std::recursive_mutex* m = new std::recursive_mutex;  // outlives static destructors
  return *m;
}
}  // namespace

// Exposes the same lock to callers that must hold off dump writing across several steps. Each lock
// needs a matching unlock on the same thread.
void LockDumpWriting() { DumpLock().lock(); }
void UnlockDumpWriting() { DumpLock().unlock(); }

// ------------------------------------------------------------------ Exception

Exception::Exception(const wchar_t* what, const wchar_t* detail)
    : m_what(what ? what : L""), m_detail(detail ? detail : L"") {
  // A null what or detail is stored as empty text, so what() and detail() never return null.
  CodeLog(m_what, m_detail);
}

// Copies only the text, so copying an Exception, including a copy made while throwing, does not
// log the text a second time.
Exception::Exception(const Exception& other) : m_what(other.m_what), m_detail(other.m_detail) {}

Exception& Exception::operator=(const Exception& other) {
  m_what = other.m_what;
  m_detail = other.m_detail;
  return *this;
}

Exception::~Exception() {}
const wchar_t* Exception::what() const { return m_what.c_str(); }
const wchar_t* Exception::detail() const { return m_detail.c_str(); }

// ------------------------------------------------------------------ ExpParam

namespace {
// Keeps a copy, typed as the accessor hands it out.
template <typename Kept, typename As, typename Source>
void* Keep(std::shared_ptr<void>& kept, const Source& source) {
  // kept owns the copy and still deletes it as Kept after type erasure. The pointer is cast to As
  // before it becomes void*, so a later static_cast back to As* gives the right address even when
  // As is a base of Kept, for example a runtime_error kept and a std::exception handed out.
  std::shared_ptr<Kept> copy = std::make_shared<Kept>(source);
  kept = copy;
  return static_cast<As*>(copy.get());
}
}  // namespace

ExpParam::ExpParam(Exception& e) : Exception(e.what(), e.detail()), m_kind(kSdk) {
  // GetSdkExp later returns this kept copy, typed as Exception, not e itself.
  m_source = Keep<Exception, Exception>(m_kept, static_cast<const Exception&>(e));  // copies log nothing
  WriteLog();
}

ExpParam::ExpParam(ExpParam& e) : Exception(e.what(), e.detail()), m_kind(kSdk) {
  m_source = Keep<Exception, Exception>(m_kept, static_cast<const Exception&>(e));
  WriteLog();
}

ExpParam::ExpParam(std::exception& e) : Exception(L"", nullptr), m_kind(kStd) {
  const char* w = e.what();
  // bad_alloc gets a fixed message and a fresh bad_alloc. Every other std::exception is kept as a
  // runtime_error with the same text, so GetStdExp never returns the original dynamic type.
  if (dynamic_cast<std::bad_alloc*>(&e)) {
    m_what = L"内存申请失败!";
    std::shared_ptr<std::bad_alloc> copy = std::make_shared<std::bad_alloc>();
    m_kept = copy;
    m_source = static_cast<std::exception*>(copy.get());
  } else {
    // A null what() becomes empty text instead of reaching strlen.
    m_what = w ? AnsiToWide(w, std::strlen(w)) : L"";
    m_source = Keep<std::runtime_error, std::exception>(m_kept, std::string(w ? w : ""));
  }
  WriteLog();
}

ExpParam::ExpParam(CSehException& e) : Exception(e.what(), e.detail()), m_kind(kSeh) {
  m_source = Keep<CSehException, CSehException>(m_kept, e);
  WriteLog();
}

ExpParam::ExpParam(CAtlException& e) : Exception(L"", nullptr), m_kind(kAtl) {
  m_what = Format(L"atl异常,异常值：%x", static_cast<unsigned>(e.m_hr));
  m_source = Keep<CAtlException, CAtlException>(m_kept, e);
  WriteLog();
}

void ExpParam::WriteLog() { CodeLog(m_what, m_detail); }

// The kind tag set by the constructor decides which accessor answers. m_source was stored as that
// kind's own pointer type, so each cast back matches the type it was stored as.
Exception* ExpParam::GetSdkExp() const { return m_kind == kSdk ? static_cast<Exception*>(m_source) : nullptr; }
std::exception* ExpParam::GetStdExp() const {
  return m_kind == kStd ? static_cast<std::exception*>(m_source) : nullptr;
}
CSehException* ExpParam::GetSehExp() const {
  return m_kind == kSeh ? static_cast<CSehException*>(m_source) : nullptr;
}
CAtlException* ExpParam::GetAtlExp() const {
  return m_kind == kAtl ? static_cast<CAtlException*>(m_source) : nullptr;
}

// ------------------------------------------------------------------ CSehException

CSehException::CSehException(EXCEPTION_POINTERS* const info, const wchar_t* what, const wchar_t* detail)
    : Exception(what, detail), m_info(info) {}

void CSehException::trans_func(unsigned int, EXCEPTION_POINTERS* info) {
  // The numeric code argument is ignored and the code is read from the record. A null record
  // throws at once, with no dump.
  if (!info) throw CSehException(nullptr, L"未知的异常", nullptr);
  uint32_t code = SehCode(info);
  std::wstring message;
  switch (code) {
    case kSehAccessViolation:
    case kSehInPageError: {
      // The address of the inaccessible data when the record names it.
      uintptr_t where = SehParameter(info, 1);
      // Falls back to the exception address when parameter 1 of the record is zero.
      if (where == 0) where = reinterpret_cast<uintptr_t>(SehAddress(info));
      message = Format(L"内存操作异常,位置%llx", static_cast<unsigned long long>(where));
      break;
    }
    case kSehInvalidHandle: message = L"无效句病异常"; break;
    case kSehNoMemory: message = L"内存申请失败"; break;
    case kSehIntDivideByZero: message = L"被 0 除异常 "; break;
    default: message = Format(L"其他结构化异常,额类型：%x", code); break;
  }
  // No dump is written when memory ran out. Otherwise the dump is written under DumpLock before
  // the throw, so it never overlaps a DmpException dump on another thread.
  if (code != kSehNoMemory) {
    std::lock_guard<std::recursive_mutex> lock(DumpLock());
    commkit::CMiniDumper::TopLevelFilter(info);
  }
  // The thrown exception stores the record pointer it was given.
  throw CSehException(info, message.c_str(), nullptr);
}

// Does nothing.
void CSehException::initialize_seh_trans_to_ce() {}

// ------------------------------------------------------------------ DmpException

DmpException::DmpException(const wchar_t* what, const wchar_t* detail) : Exception(what, detail) {
  // Constructing a DmpException writes a dump with no exception record, after the base constructor
  // has logged the text.
  std::lock_guard<std::recursive_mutex> lock(DumpLock());
  commkit::CMiniDumper::TopLevelFilter(nullptr);
}

// ------------------------------------------------------------------ CMemBaseAlloc

void* CMemBaseAlloc::ExpMalloc(size_t size) {
  // A zero size is raised to 1, so a null from malloc always means failure. That failure becomes
  // an ATL out-of-memory throw instead of a null return.
  void* p = std::malloc(size ? size : 1);
  if (!p) AtlThrow(kE_OUTOFMEMORY);
  return p;
}

void* CMemBaseAlloc::ExpCalloc(size_t count, size_t size) {
  // Each zero argument becomes 1, so calloc(0, 8) allocates 8 bytes.
  void* p = std::calloc(count ? count : 1, size ? size : 1);
  if (!p) AtlThrow(kE_OUTOFMEMORY);
  return p;
}

void* CMemBaseAlloc::ExpRealloc(void* ptr, size_t size) {
  // A zero size reallocates to one byte instead of freeing ptr. On failure realloc leaves ptr
  // allocated, and the throw hands it back to the caller.
  void* p = std::realloc(ptr, size ? size : 1);
  if (!p) AtlThrow(kE_OUTOFMEMORY);
  return p;
}

// ------------------------------------------------------------------ share_ptr_monitor

namespace {
// One registration: the pointer and at most 259 characters of its name in a fixed array.
struct MonitorEntry {
  share_data* p;
  char name[260];
};
struct MonitorState {
  std::mutex lock;
  std::vector<MonitorEntry> entries;
  std::atomic<uint32_t> live{0};
};
MonitorState& Monitor() {
  // Never freed, so inc and dec called from static destructors still find the state.
  static MonitorState* s = new MonitorState;
  return *s;
}

// Keeps at most the last 259 characters, terminated.
void CopyName(char* dst, const char* src) {
  if (!src) src = "";
  size_t n = std::strlen(src);
  // A 300-character name keeps its last 259 characters, because src advances by 41.
  if (n >= 259) src += n - 259, n = 259;
  std::memcpy(dst, src, n);
  dst[n] = 0;
}
}  // namespace

// The name is copied before the lock is taken. A failed vector growth is rethrown as ATL
// out-of-memory, and the live count rises only after the entry is stored.
void share_ptr_monitor::inc(share_data* p, const char* name) {
  MonitorState& s = Monitor();
  MonitorEntry e;
  e.p = p;
  CopyName(e.name, name);
  {
    std::lock_guard<std::mutex> lock(s.lock);
    try {
      s.entries.push_back(e);
    } catch (const std::bad_alloc&) {
      AtlThrow(kE_OUTOFMEMORY);
    }
  }
  s.live.fetch_add(1);
}

void share_ptr_monitor::dec(share_data* p) {
  MonitorState& s = Monitor();
  {
    std::lock_guard<std::mutex> lock(s.lock);
    // Searches from the newest entry and removes one match only, so a pointer registered twice
    // needs two calls. The live count drops even when p was not found.
    for (size_t i = s.entries.size(); i-- > 0;) {
      if (s.entries[i].p == p) {
        s.entries.erase(s.entries.begin() + static_cast<long>(i));
        break;
      }
    }
  }
  s.live.fetch_sub(1);
}

// Snapshot of the live count. The destructor prints only when report is nonzero and the count
// moved: construct=5 and current=7 print increment=2.
share_ptr_monitor::share_ptr_monitor(const char* name, int report) : m_construct(current_count()), m_report(report) {
  CopyName(m_name, name);
}

share_ptr_monitor::~share_ptr_monitor() {
  if (m_report && increment_count() != 0) printIncrementCount();
}

uint32_t share_ptr_monitor::current_count() { return Monitor().live.load(); }
// The unsigned difference is cast to int, so a drop below the snapshot shows as negative:
// construct 5 and current 3 give -2.
int share_ptr_monitor::increment_count() const { return static_cast<int>(current_count() - m_construct); }

size_t share_ptr_monitor::registered_count() {
  std::lock_guard<std::mutex> lock(Monitor().lock);
  return Monitor().entries.size();
}

void share_ptr_monitor::printIncrementCount() const {
  platform::DebugTrace(Format(L"%S\tconstruct=%u\tcurrent=%u\tincrement=%d\n", m_name, m_construct,
                              current_count(), increment_count()));
}

namespace commkit {
void ThrowArrayBoundsExceeded() {
  // What an untranslated RaiseException(EXCEPTION_ARRAY_BOUNDS_EXCEEDED) would
  // become through trans_func, without a dump: this is a caller's mistake.
  throw CSehException(MakeSehRecord(kSehArrayBoundsExceeded, nullptr, 0, 0),
                      Format(L"其他结构化异常,额类型：%x", kSehArrayBoundsExceeded).c_str(), nullptr);
}
}  // namespace commkit

}  // namespace tessel
