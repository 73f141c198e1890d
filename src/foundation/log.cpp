/*
 * Formats and writes the library's UTF-16LE log files. CBLog::WriteLog hands each line to the
 * process-wide CBKLog. The caller stamps and encodes the line outside the lock, appends it to its
 * category's pending buffer and gets a sequence number. The worker thread swaps out one category
 * buffer per pass, writes it to that category's dated file and advances m_writtenSeq, which
 * WaitWritten waits on. CleanOldFiles keeps the seven newest dated files of each series. CLog is a
 * separate synchronous writer that opens, appends to and closes one file for every line.
 */
#include "tessel/foundation/log.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <vector>

#include "foundation/bklog.h"
#include "platform/platform.h"
#include "tessel/foundation/text.h"

namespace tessel {

namespace pf = platform;

namespace {
// Two-digit and wider fields without going through printf: this runs on
// every hand-over.
void PutNum(std::wstring& s, int v, int width) {
  // Digits collect backwards in buf, a negative value prints as 0, and zeros pad up to width:
  // PutNum(s, 7, 2) appends 07, and PutNum(s, 2024, 2) appends all four digits.
  wchar_t buf[12];
  int n = 0;
  unsigned u = static_cast<unsigned>(v < 0 ? 0 : v);
  do {
    buf[n++] = static_cast<wchar_t>(L'0' + u % 10);
    u /= 10;
  } while (u && n < 11);
  for (int i = n; i < width; ++i) s += L'0';
  while (n) s += buf[--n];
}

// Four-digit year, then two-digit month and day, joined by dashes. That makes ten characters,
// exactly what CleanOldFiles cuts out before the extension.
std::wstring DateText(const pf::LocalTime& t) {
  std::wstring s;
  PutNum(s, t.year, 4);
  s += L'-';
  PutNum(s, t.month, 2);
  s += L'-';
  PutNum(s, t.day, 2);
  return s;
}

// Both separators work in composed names; the file system sees the native one.
size_t LastSeparator(const std::wstring& p) {
  // A backslash always counts. A forward slash counts only when the platform separator is '/'. The
  // later of the two wins.
  size_t a = p.find_last_of(L'\\');
  size_t b = pf::PathSeparator() == L'/' ? p.find_last_of(L'/') : std::wstring::npos;
  if (a == std::wstring::npos) return b;
  if (b == std::wstring::npos) return a;
  return std::max(a, b);
}

// UTF-16 little-endian byte order mark.
const uint8_t kBom[2] = {0xFF, 0xFE};

// Writes the BOM at offset 0 and moves to the end.
void PrepareLogFile(pf::FileHandle h) {
  // Rewrites the first two bytes on every open, new file or not, then moves to the end so text is
  // appended after existing content.
  pf::SeekFile(h, 0, pf::kSeekBegin, nullptr);
  uint32_t n = 0;
  pf::WriteFile(h, kBom, 2, &n);
  pf::SeekFile(h, 0, pf::kSeekEnd, nullptr);
}

void WriteBytes(pf::FileHandle h, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // At most 1 GiB per call, so the size fits the uint32_t count. A failed or zero-length write
    // ends the loop instead of spinning.
    uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(bytes.size() - off, 1u << 30));
    uint32_t n = 0;
    if (!pf::WriteFile(h, bytes.data() + off, chunk, &n) || n == 0) break;  // errors ignored
    off += n;
  }
  pf::FlushFile(h);
}

// One log line as UTF-16LE bytes, appended to out.
void AppendLogLine(std::string& out, const std::wstring& text) {
  pf::LocalTime t = pf::GetLocalTime();
  wchar_t stamp[32];
  size_t n = 0;
  // Fills width digits from the right, so a wider value loses its leading digits. The stamp is 11
  // + 9 + 5 = 25 characters, within the 32 slots.
  auto num = [&](int v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      stamp[n + static_cast<size_t>(i)] = static_cast<wchar_t>(L'0' + v % 10);
      v /= 10;
    }
    n += static_cast<size_t>(width);
  };
  auto ch = [&](wchar_t c) { stamp[n++] = c; };
  num(t.year, 4), ch(L'/'), num(t.month, 2), ch(L'/'), num(t.day, 2), ch(L' ');
  num(t.hour, 2), ch(L':'), num(t.minute, 2), ch(L':'), num(t.second, 2), ch(L'.');
  num(t.millisecond, 3), ch(L' '), ch(L'\t');
  AppendUtf16LE(out, stamp, n);
  AppendUtf16LE(out, text.data(), text.size());
  AppendUtf16LE(out, L"\r\n", 2);
}
}  // namespace

std::wstring LogRootDirectory() {
  std::wstring root = pf::ApplicationDirectory();
  root += L"ProjectLog";
  root += pf::PathSeparator();
  return root;
}

// Runs the same stamping as the log files and decodes the bytes back, so the result holds exactly
// a file line's text, CRLF included.
std::wstring FormatLogLine(const std::wstring& text) {
  std::string bytes;
  AppendLogLine(bytes, text);
  return FromUtf16LE(bytes.data(), bytes.size());
}

namespace access {

// ------------------------------------------------------------------ CBKLog

namespace {
std::mutex g_createLock;
// Double-checked creation: once the pointer is published, the acquire load lets Instance skip the
// mutex. g_createLock also serialises Stop against creation.
std::atomic<CBKLog*> g_instance{nullptr};
}  // namespace

// Resume starts the worker at once, so Run can begin before the constructor's caller gets the
// pointer.
CBKLog::CBKLog() : m_running(1), m_nextSeq(0), m_writtenSeq(0) { Resume(); }

CBKLog::~CBKLog() {
  {
    std::lock_guard<std::mutex> lock(m_cs);
    // Cleared under m_cs, so Run reads it in the same critical section as the pending buffers. Run
    // still drains every pending buffer before it returns, and Join waits for that, so files close
    // only after the last write.
    m_running = 0;
  }
  Join();
  for (auto& f : m_files) pf::CloseFile(f.second);
  m_files.clear();
}

CBKLog* CBKLog::Instance() {
  CBKLog* p = g_instance.load(std::memory_order_acquire);
  if (p) return p;
  std::lock_guard<std::mutex> lock(g_createLock);
  p = g_instance.load(std::memory_order_relaxed);
  if (!p) {
    p = new CBKLog();
    g_instance.store(p, std::memory_order_release);
  }
  return p;
}

void CBKLog::Stop() {
  std::lock_guard<std::mutex> lock(g_createLock);
  // Clearing the pointer before delete makes later Instance calls build a new writer.
  CBKLog* p = g_instance.exchange(nullptr);
  delete p;
}

const std::wstring& CBKLog::CategoryOf(CBLog::eLgType type) {
  // Never freed, so the names stay valid during shutdown. Each of the two known types maps to a
  // subdirectory plus a log prefix. Any other value maps to the empty name, which OpenCategoryFile
  // replaces with its default file name.
  static const std::wstring* const kNames[3] = {new std::wstring(L"normallog\\log"),
                                                new std::wstring(L"codelog\\log"), new std::wstring()};
  int t = static_cast<int>(type);
  return *kNames[t == 0 || t == 1 ? t : 2];
}

uint64_t CBKLog::Append(CBLog::eLgType type, const std::wstring& text) {
  // Built per thread and reused: a hand-over allocates nothing once warm.
  thread_local std::string line;
  line.clear();
  AppendLogLine(line, text);
  const std::wstring& category = CategoryOf(type);
  std::lock_guard<std::mutex> lock(m_cs);
  // Code-log lines are counted by exact text for the life of this writer. The 17th identical line
  // returns 0 and is not queued.
  if (type == CBLog::eCodeLog) {
    int& count = m_repeat[text];
    if (count >= 16) return 0;
    ++count;
  }
  m_pending[category].append(line);
  // Sequence numbers start at 1, which leaves 0 free to mean dropped.
  return ++m_nextSeq;
}

bool CBKLog::WaitWritten(uint64_t seq, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(m_cs);
  // Returns false when the timeout passes first. The predicate guards against spurious wake-ups.
  return m_written.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_writtenSeq >= seq; });
}

int CBKLog::Run() {
  CleanOldFiles(LogRootDirectory());
  // Category entries stay in the map and buffers are swapped, not freed, so
  // after warm-up neither callers nor the worker allocate.
  std::string batch;
  for (;;) {
    const std::wstring* category = nullptr;
    uint64_t upTo = 0;
    bool running = true;
    batch.clear();
    {
      std::lock_guard<std::mutex> lock(m_cs);
      size_t waiting = 0;
      // Takes the first non-empty buffer it meets and only counts the others.
      for (auto& entry : m_pending) {
        if (entry.second.empty()) continue;
        if (!category) {
          category = &entry.first;  // map nodes are stable: entries are never erased
          batch.swap(entry.second);
        } else {
          ++waiting;
        }
      }
      // upTo is set only when this batch is the last pending text, because only then is every
      // number up to m_nextSeq either in it or already written. While other categories wait, their
      // lines may hold lower numbers, so the mark stays put.
      if (category && waiting == 0) upTo = m_nextSeq;
      running = m_running != 0;
      if (!category) {
        // Nothing is pending, so every line handed over so far has been written or dropped.
        m_writtenSeq = m_nextSeq;
        m_written.notify_all();
      }
    }
    if (category) {
      WriteCategory(*category, batch);
      // Lines appended after upTo was read are not counted here; a later pass covers them.
      if (upTo) {
        std::lock_guard<std::mutex> lock(m_cs);
        if (m_writtenSeq < upTo) m_writtenSeq = upTo;
        m_written.notify_all();
      }
      continue;
    }
    // The worker exits only on a pass that finds nothing pending, so text queued before Stop is
    // still written.
    if (!running) return 0;
    // Polls every 10 ms while idle instead of waiting on a condition.
    pf::SleepMs(10);
  }
}

void* CBKLog::OpenCategoryFile(const std::wstring& category) {
  pf::LocalTime t = pf::GetLocalTime();
  m_root = LogRootDirectory();
  // The date is taken when a category's file is first opened. The handle then stays cached in
  // m_files, so later lines go to the same file.
  std::wstring path = pf::NativePath(m_root + (category.empty() ? std::wstring(L"defaultx.Log") : category) +
                                     DateText(t) + L".txt");
  size_t sep = LastSeparator(path);
  std::wstring dir = path.substr(0, sep + 1), name = path.substr(sep + 1);
  pf::CreateDirectories(dir);
  for (int attempt = 0; attempt < 5; ++attempt) {
    // When the plain path cannot be opened, up to four variants prefixed 1_ to 4_ are tried in the
    // same directory.
    std::wstring candidate = attempt == 0 ? path : dir + Format(L"%d_%s", attempt, name.c_str());
    pf::FileHandle h = pf::OpenFile(candidate, pf::kAccessWrite, pf::kShareRead, pf::kOpenAlways);
    if (h) {
      PrepareLogFile(h);
      return h;
    }
  }
  return nullptr;
}

void CBKLog::WriteCategory(const std::wstring& category, const std::string& bytes) {
  auto it = m_files.find(category);
  void* h = nullptr;
  if (it != m_files.end()) {
    h = it->second;
  } else {
    h = OpenCategoryFile(category);
    if (!h) return;  // the text is dropped
    m_files[category] = h;
  }
  WriteBytes(h, bytes);
}

void CBKLog::CleanOldFiles(const std::wstring& root) {
  pf::CreateDirectory(root);
  struct Dated {
    std::wstring path;
    long key;
  };
  std::map<std::wstring, std::vector<Dated> > series;
  for (const pf::DirEntry& e : pf::ListDirectory(root, true)) {
    if (e.isDirectory) continue;
    const std::wstring& name = e.name;
    size_t dot = name.find_last_of(L'.');
    bool valid = false;
    long y = 0, m = 0, d = 0;
    // A name qualifies when the ten characters before its last dot split on '-' into three
    // positive numbers. Every other file under root, listed recursively, is deleted.
    if (dot != std::wstring::npos && dot >= 10) {
      std::wstring date = name.substr(dot - 10, 10);
      std::vector<std::wstring> parts;
      size_t start = 0;
      for (;;) {
        size_t dash = date.find(L'-', start);
        parts.push_back(date.substr(start, dash == std::wstring::npos ? std::wstring::npos : dash - start));
        if (dash == std::wstring::npos) break;
        start = dash + 1;
      }
      if (parts.size() == 3) {
        y = std::wcstol(parts[0].c_str(), nullptr, 10);
        m = std::wcstol(parts[1].c_str(), nullptr, 10);
        d = std::wcstol(parts[2].c_str(), nullptr, 10);
        valid = y > 0 && m > 0 && d > 0;
      }
    }
    if (!valid) {
      pf::DeleteFile(e.path);
      continue;
    }
    std::wstring dirPart = e.path.substr(0, e.path.size() - name.size());
    // Series key: the lower-cased directory plus the name with its ten-character date removed, so
    // files differing only in date fall into one series.
    std::wstring key = AsciiToLower(dirPart) + name.substr(0, dot - 10) + name.substr(dot);
    // An ordering key only, growing with the date for valid months and days: year 1, month 2, day
    // 3 gives (20+2)*50+3 = 1103.
    series[key].push_back(Dated{e.path, (y * 20 + m) * 50 + d});
  }
  for (auto& s : series) {
    std::vector<Dated>& files = s.second;
    if (files.size() <= 7) continue;
    // Newest first. The sort is stable, so equal keys keep listing order, and every file after the
    // seventh is deleted.
    std::stable_sort(files.begin(), files.end(), [](const Dated& a, const Dated& b) { return a.key > b.key; });
    for (size_t i = 7; i < files.size(); ++i) pf::DeleteFile(files[i].path);
  }
}

// ------------------------------------------------------------------ CBLog

void CBLog::WriteLog(eLgType type, const CString& text) {
  try {
    CBKLog::Instance()->Append(type, text);
  } catch (...) {
    // Never throws to the caller: an unloggable line is dropped.
  }
}

void CBLog::StopBkLog() { CBKLog::Stop(); }

}  // namespace access

namespace commkit {

// ------------------------------------------------------------------ CLog

namespace {
std::mutex g_pathLock;
std::wstring g_filePath;
std::atomic<bool> g_writeEnabled{true};  // _blnWriteLog
}  // namespace

CString CLog::CreateDefaultFilePath(CString name) {
  std::wstring root = LogRootDirectory();
  pf::CreateDirectory(root);
  // An empty name becomes the default working-info name. The date goes right after the name,
  // before .txt.
  if (name.empty()) name = L"SoftWorkingInfo.Log";
  return root + name + DateText(pf::GetLocalTime()) + L".txt";
}

void CLog::SetFilePath(const CString& path) {
  {
    std::lock_guard<std::mutex> lock(g_pathLock);
    g_filePath = path;
  }
  size_t sep = LastSeparator(path);
  if (sep != std::wstring::npos) pf::CreateDirectory(path.substr(0, sep + 1));
}

CString CLog::GetFilePath() {
  std::lock_guard<std::mutex> lock(g_pathLock);
  return g_filePath;
}

void CLog::WriteLog(const CString& text) {
  // A call made while another writes returns without writing.
  if (!g_writeEnabled.exchange(false)) return;
  std::wstring path;
  {
    std::lock_guard<std::mutex> lock(g_pathLock);
    // The default path is built on the first write and kept for later calls.
    if (g_filePath.empty()) g_filePath = CreateDefaultFilePath(CString());
    path = g_filePath;
  }
  // Opened and closed for each line with write sharing, unlike CBKLog's cached handles that share
  // read access.
  pf::FileHandle h = pf::OpenFile(pf::NativePath(path), pf::kAccessWrite, pf::kShareWrite, pf::kOpenAlways);
  if (h) {
    PrepareLogFile(h);
    std::string bytes;
    AppendLogLine(bytes, text);
    WriteBytes(h, bytes);
    pf::CloseFile(h);
  }
  g_writeEnabled = true;
}

}  // namespace commkit
}  // namespace tessel
