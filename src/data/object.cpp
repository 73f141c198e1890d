/*
 * Stores CObject values in tagObjectData records. Each number gets a record of its own, while
 * texts are interned in a process-wide pool keyed by the text and shared through a reference
 * count. ObtainText finds or creates a pooled record and counts the new user, and ReleaseText
 * uncounts it and frees the record at zero. CopyFrom and Release choose between sharing and
 * copying by the record's type. The pool is created on first use with double-checked locking and
 * guarded by a reader/writer lock.
 */
#include "tessel/data/object.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <new>

#include "data/text_pool.h"
#include "tessel/commkit/util/data_convert.h"
#include "tessel/foundation/log.h"
#include "tessel/foundation/text.h"
#include "tessel/foundation/thread.h"

namespace tessel {
namespace data {

namespace {

struct TextLess {
  bool operator()(const wchar_t* a, const wchar_t* b) const { return std::wcscmp(a, b) < 0; }
};

// Keys point into the records' own texts, so the map holds no copies.
struct TextPool {
  // Guards the map; ObtainText and ReleaseText also change reference counts while holding it.
  CRWLock lock;
  std::map<const wchar_t*, tagObjectData*, TextLess> map;
};

CCriticalSectionHandle& PoolCreateLock() {
  static CCriticalSectionHandle cs;
  return cs;
}
std::atomic<TextPool*> g_pool{nullptr};

TextPool* Pool() {
  TextPool* p = g_pool.load(std::memory_order_acquire);
  if (p) return p;
  CCriticalSectionSync sync(PoolCreateLock());
  p = g_pool.load(std::memory_order_relaxed);
  if (!p) {
    p = new TextPool;
    g_pool.store(p, std::memory_order_release);
  }
  return p;
}

long AtomicAdd(volatile long* v, long d) {
  // Returns the value after the add, so callers can test the resulting count.
  return reinterpret_cast<std::atomic<long>*>(const_cast<long*>(v))->fetch_add(d) + d;
}

tagObjectData* ObtainText(const wchar_t* text) {
  TextPool* pool = Pool();
  // The fast path only counts under the shared lock, and it cannot overlap ReleaseText, which
  // takes the exclusive lock, so a record found here is not freed underneath it.
  pool->lock.SharedLock();
  auto it = pool->map.find(text);
  if (it != pool->map.end()) {
    tagObjectData* rec = it->second;
    AtomicAdd(&rec->_nRefCount, 1);
    pool->lock.ReleaseSharedLock();
    return rec;
  }
  pool->lock.ReleaseSharedLock();
  pool->lock.ExclusiveLock();
  tagObjectData* rec;
  // Searched again because another thread may have added the text between the two locks.
  it = pool->map.find(text);
  if (it != pool->map.end()) {
    rec = it->second;
  } else {
    size_t n = std::wcslen(text);
    rec = new tagObjectData;
    rec->_eValueType = eChars;
    // Starts at 0 because both paths add the caller's count below.
    rec->_nRefCount = 0;
    rec->_value._pValue = new wchar_t[n + 1];
    std::memcpy(rec->_value._pValue, text, (n + 1) * sizeof(wchar_t));
    // The key is the record's own copy, so the caller's buffer may go away after return.
    pool->map.emplace(rec->_value._pValue, rec);
  }
  AtomicAdd(&rec->_nRefCount, 1);
  pool->lock.ReleaseExclusiveLock();
  return rec;
}

void ReleaseText(tagObjectData* rec) {
  TextPool* pool = Pool();
  pool->lock.ExclusiveLock();
  if (AtomicAdd(&rec->_nRefCount, -1) == 0) {
    // The map entry goes before the buffer its key points into is freed.
    pool->map.erase(rec->_value._pValue);
    delete[] rec->_value._pValue;
    delete rec;
  }
  pool->lock.ReleaseExclusiveLock();
}

tagObjectData* NewRecord(eBasicDataType type) {
  tagObjectData* rec = new tagObjectData;
  rec->_eValueType = type;
  // A number record belongs to one object; Release deletes it directly without reading the count.
  rec->_nRefCount = 1;
  rec->_value._dValue = 0;
  return rec;
}

void LogCode(const wchar_t* text) { access::CBLog::WriteLog(access::CBLog::eCodeLog, text); }

}  // namespace

// Reads the count without creating the pool, so it is 0 before the first text.
size_t TextPoolCount() {
  TextPool* p = g_pool.load(std::memory_order_acquire);
  if (!p) return 0;
  p->lock.SharedLock();
  size_t n = p->map.size();
  p->lock.ReleaseSharedLock();
  return n;
}

void DestroyTextPool() {
  // Objects still alive at unload keep their records: only the map goes.
  TextPool* p = g_pool.exchange(nullptr);
  delete p;
}

CObject::CObject(int value) : _pObjectData(NewRecord(eInteger)) { _pObjectData->_value._nValue = value; }
CObject::CObject(double value) : _pObjectData(NewRecord(eFloat)) { _pObjectData->_value._dValue = value; }
// A null pointer is stored as the empty text.
CObject::CObject(const wchar_t* value) : _pObjectData(ObtainText(value ? value : L"")) {}
CObject::CObject(const CString& value) : _pObjectData(ObtainText(value.c_str())) {}

CObject::CObject(eBasicDataType type, CString val) : _pObjectData(nullptr) {
  switch (type) {
    case eInteger:
      _pObjectData = NewRecord(eInteger);
      _pObjectData->_value._nValue = static_cast<int>(std::wcstol(val.c_str(), nullptr, 10));
      break;
    case eFloat:
      _pObjectData = NewRecord(eFloat);
      _pObjectData->_value._dValue = std::wcstod(val.c_str(), nullptr);
      break;
    case eChars:
      _pObjectData = ObtainText(val.c_str());
      break;
    // An unsupported type leaves no record, so GetType gives 0 and each typed accessor logs and
    // returns its default.
    default:
      LogCode(L"CObject类型初始化失败，CObject(eBasicDataType type, CString val)中type参数为不支持的类型");
      break;
  }
}

CObject::CObject(const CObject& other) : _pObjectData(nullptr) { CopyFrom(other); }

CObject& CObject::operator=(const CObject& other) {
  // Releasing first would free a record shared with `other` (self-assignment).
  if (this == &other || _pObjectData == other._pObjectData) return *this;
  Release();
  CopyFrom(other);
  return *this;
}

CObject::~CObject() { Release(); }

void CObject::CopyFrom(const CObject& other) {
  const tagObjectData* src = other._pObjectData;
  if (!src) {
    _pObjectData = nullptr;
  } else if (src->_eValueType == eChars) {
    // Texts share the record and add one count; numbers get their own copy of the value.
    _pObjectData = const_cast<tagObjectData*>(src);
    AtomicAdd(&_pObjectData->_nRefCount, 1);
  } else {
    _pObjectData = NewRecord(src->_eValueType);
    _pObjectData->_value = src->_value;
  }
}

void CObject::Release() {
  if (!_pObjectData) return;
  // Texts go back to the pool; numbers are deleted directly.
  if (_pObjectData->_eValueType == eChars)
    ReleaseText(_pObjectData);
  else
    delete _pObjectData;
  _pObjectData = nullptr;
}

eBasicDataType CObject::GetType() const {
  return _pObjectData ? _pObjectData->_eValueType : static_cast<eBasicDataType>(0);
}

double CObject::ToDouble() const {
  if (GetType() != eFloat) {
    LogCode(L"CObject::ToDouble执行异常，_pObjectData->_eValueType不为eFloat类型");
    return 0.0;
  }
  return _pObjectData->_value._dValue;
}

int CObject::ToInt() const {
  if (GetType() != eInteger) {
    LogCode(L"CObject::ToInt执行异常，_pObjectData->_eValueType不为eInteger类型");
    return 0;
  }
  return _pObjectData->_value._nValue;
}

wchar_t* CObject::ToChar() const {
  if (GetType() != eChars) {
    LogCode(L"CObject::ToChar执行异常，_pObjectData->_eValueType不为eChars类型");
    // Reset on each call, since callers receive a writable pointer to it.
    static wchar_t empty[1] = {0};
    empty[0] = 0;
    return empty;
  }
  return _pObjectData->_value._pValue;
}

CString CObject::ToString() const {
  if (GetType() != eChars) {
    LogCode(L"CObject::ToString执行异常，_pObjectData->_eValueType不为eChars类型");
    return CString();
  }
  return _pObjectData->_value._pValue;
}

// The quiet form: no log, and the output is cleared on a type mismatch.
bool CObject::TryToString(CString& out) const {
  if (GetType() != eChars) {
    out.clear();
    return false;
  }
  out = _pObjectData->_value._pValue;
  return true;
}

CString CObject::Literally() const {
  switch (GetType()) {
    case eInteger: return Format(L"%d", _pObjectData->_value._nValue);
    case eFloat: return commkit::DataConvert::Float2TextEx(_pObjectData->_value._dValue, -1, false);
    case eChars: return _pObjectData->_value._pValue;
    default: return CString();
  }
}

bool CObject::operator==(const CObject& other) const {
  if (GetType() != other.GetType()) return false;
  switch (GetType()) {
    case eInteger: return _pObjectData->_value._nValue == other._pObjectData->_value._nValue;
    case eFloat: {
      double d = _pObjectData->_value._dValue - other._pObjectData->_value._dValue;
      // Floats are equal within an absolute 1e-6, so 1.0000001 equals 1.0.
      return d <= 1e-6 && d >= -1e-6;
    }
    case eChars:
      // The same record is the quick case; otherwise the texts are compared.
      return _pObjectData == other._pObjectData ||
             std::wcscmp(_pObjectData->_value._pValue, other._pObjectData->_value._pValue) == 0;
    default: return true;  // both without a value
  }
}

}  // namespace data
}  // namespace tessel
