/*
 * Writes process minidumps, both for crashes and on request, using fixed buffers and spin locks on
 * the crash path so nothing there allocates. The one CMiniDumper from CreateMiniDumper stores its
 * title, directory, options and crash dump type in a DumperState that is never freed, and installs
 * TopLevelFilter and PurecallHandler with the platform. For each dump, ChooseFreePath reserves a
 * unique file name by creating the file, RecordPath remembers it outside signal handlers, and
 * WriteDumpNow writes the dump with the registered user streams under writeLock. inProgress counts
 * dumps under way, so TopLevelFilter can wait for other crashing threads before the process ends.
 */
#include "tessel/foundation/minidump.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "foundation/bklog.h"
#include "foundation/message_box.h"
#include "platform/platform.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/text.h"

namespace tessel {
namespace commkit {

namespace pf = platform;

namespace {

const size_t kPathCap = 1024;

// A lock that is safe in a crash: no allocation, and a thread that crashes
// again while holding it gets `false` instead of waiting for itself.
class CrashLock {
 public:
  bool Acquire() {
    uint32_t self = pf::CurrentThreadId();
    // Re-entry by the owning thread returns false at once, so a nested crash skips the guarded
    // work. Other threads spin, and after 100 spins they sleep 1 ms per try.
    if (m_owner.load() == self) return false;
    for (unsigned spins = 0;; ++spins) {
      uint32_t expected = 0;
      if (m_owner.compare_exchange_weak(expected, self)) return true;
      if (spins > 100) pf::SleepMs(1);
    }
  }
  // Does not check the owner. In this file only the guard calls it, and only after a successful
  // Acquire.
  void Release() { m_owner.store(0); }

 private:
  std::atomic<uint32_t> m_owner{0};
};

class CrashLockGuard {
 public:
  explicit CrashLockGuard(CrashLock& l) : m_lock(l), m_held(l.Acquire()) {}
  ~CrashLockGuard() {
    if (m_held) m_lock.Release();
  }
  bool held() const { return m_held; }

 private:
  CrashLock& m_lock;
  bool m_held;
};

// Fixed-size copies so the crash path reads them without allocating.
struct FixedText {
  wchar_t text[kPathCap];
  void Set(const std::wstring& s) {
    // Cuts the text to kPathCap-1 characters, so it is always terminated.
    size_t n = s.size() < kPathCap - 1 ? s.size() : kPathCap - 1;
    std::memcpy(text, s.data(), n * sizeof(wchar_t));
    text[n] = 0;
  }
};

struct UserStream {
  uint32_t type;
  std::vector<uint8_t> data;
};

struct DumperState {
  CMiniDumper* instance = nullptr;
  uint32_t options = 0;
  FixedText title;
  FixedText directory;
  void* parent = nullptr;
  std::atomic<int> inProgress{0};
  std::mutex pathsLock;
  std::vector<CString> paths;
  std::mutex streamsLock;
  std::vector<UserStream> streams;
  std::vector<pf::DumpUserStream> streamViews;  // rebuilt under streamsLock
  // The dump type read when the dumper was made: the signal handler cannot
  // read settings (files, allocation).
  std::atomic<uint32_t> crashDumpType{0x1174};
  CrashLock namingLock;
  CrashLock writeLock;
  std::mutex instanceLock;
};

DumperState& State() {
  static DumperState* s = new DumperState;  // outlives static destructors: crashes can come late
  return *s;
}

// Appends src to dst (capacity kPathCap), always terminated.
void Cat(wchar_t* dst, const wchar_t* src) {
  size_t n = std::wcslen(dst);
  while (*src && n + 1 < kPathCap) dst[n++] = *src++;
  dst[n] = 0;
}

// Zero-pads to width: CatNum(out, 7, 2) appends 07. A width of 1 adds no padding.
void CatNum(wchar_t* dst, unsigned v, int width) {
  wchar_t buf[16];
  int n = 0;
  do {
    buf[n++] = static_cast<wchar_t>(L'0' + v % 10);
    v /= 10;
  } while (v && n < 15);
  wchar_t out[24];
  int k = 0;
  for (int i = n; i < width; ++i) out[k++] = L'0';
  while (n) out[k++] = buf[--n];
  out[k] = 0;
  Cat(dst, out);
}

// "%04d-%02d-%02d,%02d.%02d.%02d"
void TimeText(wchar_t* out) {
  pf::LocalTime t;
  // Uses the signal-safe clock, because this runs inside crash handlers.
  pf::SignalSafeLocalTime(&t);
  out[0] = 0;
  CatNum(out, static_cast<unsigned>(t.year), 4);
  Cat(out, L"-");
  CatNum(out, static_cast<unsigned>(t.month), 2);
  Cat(out, L"-");
  CatNum(out, static_cast<unsigned>(t.day), 2);
  Cat(out, L",");
  CatNum(out, static_cast<unsigned>(t.hour), 2);
  Cat(out, L".");
  CatNum(out, static_cast<unsigned>(t.minute), 2);
  Cat(out, L".");
  CatNum(out, static_cast<unsigned>(t.second), 2);
}

// Picks and reserves a free "<dir><title>[(n)]<time>.dmp". False when no
// name could be reserved (or this thread crashed while naming).
bool ChooseFreePath(const wchar_t* dir, const wchar_t* title, wchar_t* out) {
  DumperState& s = State();
  CrashLockGuard lock(s.namingLock);
  if (!lock.held()) return false;
  wchar_t when[64];
  // The time is read once, so every candidate in one call shares it.
  TimeText(when);
  // Candidates are title then time then .dmp, then title(1)time.dmp, title(2)time.dmp and so on.
  for (unsigned n = 0; n < 100000; ++n) {
    out[0] = 0;
    Cat(out, dir);
    Cat(out, title);
    if (n > 0) {
      Cat(out, L"(");
      CatNum(out, n, 1);
      Cat(out, L")");
    }
    Cat(out, when);
    Cat(out, L".dmp");
    // An existing name is skipped. Creating the file new reserves the name against other threads.
    // If creation fails and the file still does not exist, the directory itself is unusable, so
    // trying more numbers would not help.
    if (pf::SignalSafeExists(out)) continue;
    if (pf::SignalSafeCreateNew(out)) return true;
    if (!pf::SignalSafeExists(out)) return false;  // cannot create here at all
  }
  return false;
}

void RecordPath(const wchar_t* path) {
  if (pf::InCrashSignal()) return;  // the process is ending; no allocation here
  DumperState& s = State();
  std::lock_guard<std::mutex> lock(s.pathsLock);
  s.paths.push_back(path);
}

std::wstring ExecutableBaseName() {
  std::wstring exe = pf::ExecutablePath();
  size_t sep = exe.size();
  while (sep > 0 && !pf::IsPathSeparator(exe[sep - 1])) --sep;
  std::wstring name = exe.substr(sep);
  size_t dot = name.find_last_of(L'.');
  return dot == std::wstring::npos ? name : name.substr(0, dot);
}

std::wstring ExecutableVersion() {
  std::wstring v = pf::ExecutableFileVersion();
  // Executables without a version resource (all of them off Windows) show
  // the library's own version.
  return v.empty() ? std::wstring(TESSEL_VERSION_TEXT) : v;
}

int WriteDumpNow(EXCEPTION_POINTERS* info, const wchar_t* path) {
  DumperState& s = State();
  // Counted as in progress for the whole write, so a concurrent TopLevelFilter waits for it.
  s.inProgress.fetch_add(1);
  if (s.instance && !pf::InCrashSignal()) {
    // Note the start on the code log and give the writer up to 3 s to get it out.
    access::CBKLog* log = access::CBKLog::Instance();
    uint64_t seq = log->Append(access::CBLog::eCodeLog, L"开始生成dmp文件");
    // A dropped line, sequence 0, is not waited for.
    if (seq) log->WaitWritten(seq, 3000);
  }
  // No record means type 0. Inside a crash signal the type cached at construction is used;
  // otherwise the setting is read again now.
  uint32_t type = !info ? 0 : pf::InCrashSignal() ? s.crashDumpType.load() : CMiniDumper::GetMiniDmpType();
  int result;
  {
    CrashLockGuard lock(s.writeLock);
    // A thread that crashes while writing its own dump gets kWriteFailed instead of writing again.
    if (!lock.held()) {
      result = CMiniDumper::kWriteFailed;
    } else if (pf::InCrashSignal()) {
      // No lock: the process stops here, nobody changes the streams any more.
      result = pf::WriteDump(path, info, pf::CurrentThreadId(), type, s.streamViews.data(), s.streamViews.size());
    } else {
      // streamsLock stops AddUserStreamInfo from rebuilding streamViews while WriteDump reads it.
      std::lock_guard<std::mutex> streams(s.streamsLock);
      result = pf::WriteDump(path, info, pf::CurrentThreadId(), type, s.streamViews.data(), s.streamViews.size());
    }
  }
  s.inProgress.fetch_sub(1);
  return result;
}

// The message HappenUnhandledException shows for a result.
std::wstring ResultMessage(int result, const wchar_t* path, uint32_t error) {
  // Only kOk and the two helper-library results have their own text. Any other result reports the
  // error code the caller captured.
  switch (result) {
    case CMiniDumper::kOk:
      return Format(L"成功将出错信息保存到 \"%s\"，请将此文件发送到Velto公司进行排错处理。", path);
    case CMiniDumper::kNoDbgHelp: return L"DBGHELP.DLL 文件无法找到，无法创建出错信息文件。";
    case CMiniDumper::kOldDbgHelp: return L"DBGHELP.DLL 文件的版本太旧，无法创建出错信息文件。";
    default:
      return Format(L"保存出错信息文件到 \"%s\" 时发生错误。\n错误原因为： %s。", path, pf::ErrorText(error).c_str());
  }
}

}  // namespace

CMiniDumper::CMiniDumper(const wchar_t* appName, const wchar_t* dumpDir, uint32_t options) {
  DumperState& s = State();
  s.options = options;
  // With no app name the title starts with Application. The executable version follows in
  // parentheses.
  std::wstring name = appName && *appName ? appName : L"Application";
  s.title.Set(Format(L"%s(%s)", name.c_str(), ExecutableVersion().c_str()));
  std::wstring dir = dumpDir ? pf::NativePath(dumpDir) : std::wstring();
  // Falls back to the application directory when no directory is given or it cannot be entered.
  // The result always ends in a separator.
  if (dir.empty() || !pf::CanEnterDirectory(dir)) dir = pf::ApplicationDirectory();
  if (!dir.empty() && !pf::IsPathSeparator(dir.back())) dir += pf::PathSeparator();
  s.directory.Set(dir);
  s.crashDumpType = GetMiniDmpType();
}

CMiniDumper::~CMiniDumper() {}

CMiniDumper* CMiniDumper::CreateMiniDumper(const wchar_t* appName, const wchar_t* dumpDir, uint32_t options) {
  DumperState& s = State();
  std::lock_guard<std::mutex> lock(s.instanceLock);
  // Only one dumper exists at a time: a second create returns null and installs nothing.
  if (s.instance) return nullptr;
  CMiniDumper* d = new CMiniDumper(appName, dumpDir, options);
  pf::SetCrashFilter(&CMiniDumper::TopLevelFilter);
  if (options & kLockFilter) pf::LockCrashFilter(true);
  pf::SetPureCallHandler(&CMiniDumper::PurecallHandler);
  s.instance = d;
  return d;
}

bool CMiniDumper::DestroyMiniDumper() {
  DumperState& s = State();
  std::lock_guard<std::mutex> lock(s.instanceLock);
  if (!s.instance) return false;
  // Nothing here undoes SetCrashFilter. If TopLevelFilter runs afterwards, it names dumps from the
  // application directory and the executable name.
  if (s.options & kLockFilter) pf::LockCrashFilter(false);
  delete s.instance;
  s.instance = nullptr;
  return true;
}

CMiniDumper* CMiniDumper::GetInstance() { return State().instance; }

int CMiniDumper::CreateMiniDump(EXCEPTION_POINTERS* info, const CString& dumpPath) {
  // An explicit path is used as given. It is not reserved and not added to GetDumpPaths.
  if (!dumpPath.empty()) return WriteDumpNow(info, pf::NativePath(dumpPath).c_str());
  // Chosen as for a crash, from the application's directory and base name.
  FixedText dir, base;
  dir.Set(pf::ApplicationDirectory());
  base.Set(ExecutableBaseName());
  wchar_t path[kPathCap];
  if (!ChooseFreePath(dir.text, base.text, path)) return kWriteFailed;
  RecordPath(path);
  return WriteDumpNow(info, path);
}

int CMiniDumper::CreateMiniDump() { return CreateMiniDump(nullptr, CString()); }

void CMiniDumper::AddUserStreamInfo(uint32_t type, uint32_t size, const void* data) {
  DumperState& s = State();
  std::lock_guard<std::mutex> lock(s.streamsLock);
  UserStream u;
  u.type = type;
  // Each call appends, and streams of the same type are not merged. streamViews is rebuilt from
  // scratch after each push_back, because growing streams may move its elements.
  if (data && size) u.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  s.streams.push_back(std::move(u));
  s.streamViews.clear();
  for (const UserStream& e : s.streams)
    s.streamViews.push_back(pf::DumpUserStream{e.type, static_cast<uint32_t>(e.data.size()), e.data.data()});
}

void* CMiniDumper::SetMiniDumpParentHwnd(void* hwnd) {
  // HappenUnhandledException reads this parent for its message box. The old value is returned so
  // the caller can restore it.
  void* prev = State().parent;
  State().parent = hwnd;
  return prev;
}

bool CMiniDumper::CheckDmpingCount() { return State().inProgress.load() <= 0; }

void CMiniDumper::WaitForAllComplete() {
  // Polls at most 100 times at 100 ms, so it gives up after about ten seconds.
  for (int i = 0; i < 100 && !CheckDmpingCount(); ++i) pf::SleepMs(100);
}

// Lets outside callers count their own work, so crash handling waits for it too. Each increment
// needs a matching decrement, or WaitForAllComplete runs until its timeout.
void CMiniDumper::UpdateDmpCount(bool increment) {
  if (increment)
    State().inProgress.fetch_add(1);
  else
    State().inProgress.fetch_sub(1);
}

uint32_t CMiniDumper::GetMiniDmpType() {
  uint32_t v = 0;
  // Falls back to the same default as crashDumpType when no setting is found.
  if (pf::ReadDumpTypeSetting(&v)) return v;
  return 0x1174;
}

bool CMiniDumper::ReadMemory(const void* address, void* buffer, size_t size) {
  return pf::ReadProcessMemory(address, buffer, size);
}

bool CMiniDumper::WriteMemory(void* address, const void* buffer, size_t size) {
  return pf::WriteProcessMemory(address, buffer, size);
}

long CMiniDumper::TopLevelFilter(EXCEPTION_POINTERS* info) {
  DumperState& s = State();
  // The crashing thread counts itself only while it works, and it stops before waiting; otherwise
  // WaitForAllComplete would always wait for itself.
  s.inProgress.fetch_add(1);
  wchar_t path[kPathCap];
  const wchar_t* dir = s.directory.text;
  const wchar_t* title = s.title.text;
  FixedText fallbackDir, fallbackTitle;
  // Without a dumper, the name comes from the application directory and the executable name.
  // Inside a signal those calls would allocate, so the stored fields are used as they are.
  if (!s.instance && !pf::InCrashSignal()) {
    fallbackDir.Set(pf::ApplicationDirectory());
    fallbackTitle.Set(ExecutableBaseName());
    dir = fallbackDir.text;
    title = fallbackTitle.text;
  }
  // When no name can be reserved, no dump is written, but the wait below still happens.
  if (ChooseFreePath(dir, title, path)) {
    RecordPath(path);
    if (pf::InCrashSignal()) {
      // Inside the signal handler: no virtual reaction, no allocation.
      int r = WriteDumpNow(info, path);
      if (s.instance && (s.options & kShowMessageBox)) {
        pf::SignalSafeWriteStderr(r == kOk ? L"成功将出错信息保存到 \"" : L"保存出错信息文件时发生错误: \"");
        pf::SignalSafeWriteStderr(path);
        pf::SignalSafeWriteStderr(L"\"\n");
      }
    } else if (s.instance) {
      // Outside a signal, the instance's virtual reaction writes the dump and may show the message
      // box.
      s.instance->HappenUnhandledException(info, path);
    } else {
      WriteDumpNow(info, path);
    }
  }
  s.inProgress.fetch_sub(1);
  // The process ends when this returns: let dumps of threads that crashed at
  // the same time finish first, or their reserved files stay empty.
  WaitForAllComplete();
  return pf::kExceptionExecuteHandler;
}

// A pure virtual call produces a dump with no exception record, which gives dump type 0.
void CMiniDumper::PurecallHandler() { TopLevelFilter(nullptr); }

int CMiniDumper::HappenUnhandledException(EXCEPTION_POINTERS* info, const CString& dumpPath) {
  int result = CreateMiniDump(info, dumpPath);
  // Read right after the dump and before ShowMessageBox, so the message reports the dump write's
  // own error.
  uint32_t error = pf::LastError();
  DumperState& s = State();
  if (s.options & kShowMessageBox)
    ShowMessageBox(s.parent, ResultMessage(result, dumpPath.c_str(), error), s.title.text, pf::kMbIconError);
  return result;
}

CString CMiniDumper::GetAppTitle() { return State().title.text; }
CString CMiniDumper::GetDumpDirectory() { return State().directory.text; }

std::vector<CString> CMiniDumper::GetDumpPaths() {
  DumperState& s = State();
  std::lock_guard<std::mutex> lock(s.pathsLock);
  return s.paths;
}

// Reserves, by creating it, a free file under the dumper's directory and title, then records it.
// Returns empty text when no name could be reserved.
CString CMiniDumper::GetFreeDempSaveFile() {
  DumperState& s = State();
  wchar_t path[kPathCap];
  if (!ChooseFreePath(s.directory.text, s.title.text, path)) return CString();
  RecordPath(path);
  return path;
}

}  // namespace commkit
}  // namespace tessel
