/*
 * Tests whether a code belongs to a comma-separated list of pieces. A piece is a prefix plus a
 * number, or a range: "start~end" takes every value, and "start^end" takes every second one. Each
 * distinct piece is parsed once and kept in a process-wide cache shared by threads. The cache is
 * created lazily under a double-checked lock and freed only by DestroyContainCheckCache.
 */
#include "tessel/commkit/util/contain_check.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "commkit/util/contain_check_cache.h"
#include "commkit/util/wtoi.h"

namespace tessel {
namespace commkit {

namespace {

struct Cache {
  // Look-ups share the look-up lock; an insertion or ClearCache takes it
  // alone, so no piece is freed while a look-up still reads it.
  std::shared_mutex lookupLock;
  // Serializes insertions, so two threads missing on the same piece parse it only once.
  std::mutex insertLock;
  std::map<CString, CContainCheck::SeqInfo*> map;
  ~Cache() {
    for (auto& e : map) delete e.second;
  }
};

// Heap-held and never destroyed by exit handlers: the library's end frees it.
std::atomic<Cache*> g_cache{nullptr};
std::mutex g_cacheCreateLock;
std::atomic<long> g_parseCount{0};

// The acquire load pairs with the release store, so a thread on the fast path sees a fully built
// Cache. The second load, taken under the lock, stops a second creation.
Cache* GetCache() {
  Cache* c = g_cache.load(std::memory_order_acquire);
  if (c) return c;
  std::lock_guard<std::mutex> g(g_cacheCreateLock);
  c = g_cache.load(std::memory_order_relaxed);
  if (!c) {
    c = new Cache;
    g_cache.store(c, std::memory_order_release);
  }
  return c;
}

// On a miss, the lookup is repeated after taking insertLock, because another thread may have added
// the piece in between. Parsing runs under a shared lock only, so lookups go on meanwhile; the
// exclusive lock is held just for the emplace.
bool CheckPiece(const CString& code, const CString& piece) {
  Cache* cache = GetCache();
  {
    std::shared_lock<std::shared_mutex> g(cache->lookupLock);
    auto it = cache->map.find(piece);
    if (it != cache->map.end()) return it->second->Contains(code);
  }
  std::lock_guard<std::mutex> ins(cache->insertLock);
  {
    std::shared_lock<std::shared_mutex> g(cache->lookupLock);
    auto it = cache->map.find(piece);
    if (it != cache->map.end()) return it->second->Contains(code);
  }
  std::unique_ptr<CContainCheck::SeqInfo> parsed(new CContainCheck::SeqInfo);
  CContainCheck::PraseSeqText(piece, *parsed);
  g_parseCount.fetch_add(1);
  bool result = parsed->Contains(code);
  std::unique_lock<std::shared_mutex> g(cache->lookupLock);
  cache->map.emplace(piece, parsed.release());
  return result;
}

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

}  // namespace

long ContainCheckParseCount() { return g_parseCount.load(); }

// Swaps in null, so a later GetCache builds a new cache.
void DestroyContainCheckCache() { delete g_cache.exchange(nullptr); }

// Example: prefix "A", start 5, end 9, step 2. "A7" gives v = 7, which is in range, and (7 - 5) %
// 2 == 0, so it is contained. "A6" fails the step test. The limit of 10 digits keeps v within
// int64.
bool CContainCheck::SeqInfo::Contains(const CString& code) const {
  int c = code.compare(strPrefix);
  if (c < 0) return false;
  if (c == 0) return true;
  // The code must be the prefix followed by the plain decimal text of a
  // value of the range (no sign, no leading zero, not 0: 0 is the prefix).
  if (code.size() <= strPrefix.size() || code.compare(0, strPrefix.size(), strPrefix) != 0) return false;
  size_t pos = strPrefix.size();
  if (code[pos] == L'0' || code.size() - pos > 10) return false;
  int64_t v = 0;
  for (size_t i = pos; i < code.size(); ++i) {
    if (!IsDigit(code[i])) return false;
    v = v * 10 + (code[i] - L'0');
  }
  if (v < nStart || v > nEnd) return false;
  return (v - nStart) % nStep == 0;
}

// With a dash, the prefix runs through the last dash, so "X-12" gives 2. Otherwise it runs through
// the last non-digit plus the number's leading zeros: "AB007" gives 4, that is "AB00". Text of
// digits only gives 0.
int CContainCheck::GetPrefixLength(const CString& text) {
  size_t dash = text.rfind(L'-');
  if (dash != CString::npos) return static_cast<int>(dash + 1);
  size_t i = text.size();
  while (i > 0 && IsDigit(text[i - 1])) --i;
  if (i == 0) return 0;
  // i - 1 is the last non-digit; the number's leading zeros stay in the prefix.
  while (i < text.size() && text[i] == L'0') ++i;
  return static_cast<int>(i);
}

// '~' is searched for before '^'. The prefix is taken from the part before the separator, so
// "AB10~20" has prefix "AB", end 20 and step 1; "^" would give step 2.
void CContainCheck::PraseSeqText(const CString& piece, SeqInfo& out) {
  out = SeqInfo();
  if (piece.empty()) return;
  size_t sep = piece.find(L'~');
  wchar_t sepChar = L'~';
  if (sep == CString::npos) {
    sep = piece.find(L'^');
    sepChar = L'^';
  }
  CString head = sep == CString::npos ? piece : piece.substr(0, sep);
  size_t prefixLen = static_cast<size_t>(GetPrefixLength(head));
  out.strPrefix = piece.substr(0, prefixLen);
  const wchar_t* afterPrefix = piece.c_str() + prefixLen;
  if (sep != CString::npos) {
    size_t n = piece.size() - sep - 1;
    out.nStart = WToI(afterPrefix, afterPrefix + n);
    out.nEnd = WToI(piece.c_str() + sep + 1);
    out.nStep = sepChar == L'~' ? 1 : 2;
  } else {
    out.nStart = out.nEnd = WToI(afterPrefix);
    out.nStep = 1;
  }
}

// Empty pieces, as between two commas, are skipped. The first piece that matches ends the search.
bool CContainCheck::Check(const CString& code, const CString& list) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(L',', start);
    size_t end = comma == CString::npos ? list.size() : comma;
    if (end > start && CheckPiece(code, list.substr(start, end - start))) return true;
    if (comma == CString::npos) break;
    start = comma + 1;
  }
  return false;
}

// Takes the lookup lock exclusively, so no lookup is still reading a SeqInfo being freed. The
// parse count is not reset.
void CContainCheck::ClearCache() {
  Cache* cache = GetCache();
  std::unique_lock<std::shared_mutex> g(cache->lookupLock);
  for (auto& e : cache->map) delete e.second;
  cache->map.clear();
}

}  // namespace commkit
}  // namespace tessel
