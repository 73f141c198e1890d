/*
 * Holds loosely typed metadata values and the maps that find them by name. CMetaVariant is a
 * tagged union of bool, long, double or an owned wide string and converts between these kinds on
 * read. IMetaDataAccess reads and writes the map a subclass hands out through getMetaDataMap; with
 * no map, writes do nothing and reads return the caller's default. CTypeMetaDataAccess keeps one
 * such map per integer type behind a reader-writer lock: writes and map creation take it
 * exclusively, reads share it.
 */
#include "tessel/parallel/calc/meta_data_access.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string_view>

#include "tessel/foundation/exception.h"

namespace tessel {
namespace parallel {

namespace {

// Truncation toward zero as the x86 conversion does: NaN and values out of
// range give the lowest long.
long TruncToLong(double v) {
  const double lo = static_cast<double>(LONG_MIN);
  // The accepted range is [LONG_MIN, -LONG_MIN); NaN fails both comparisons. Example: 3.9 gives 3,
  // -3.9 gives -3, NaN gives LONG_MIN.
  if (!(v >= lo && v < -lo)) return LONG_MIN;
  return static_cast<long>(v);
}

// Only the leading digits count: "12abc" gives 12, "3.7" gives 3 here but 3.7 as a double, and
// "abc" gives 0.
long TextToLong(const wchar_t* s) { return s ? std::wcstol(s, nullptr, 10) : 0; }
double TextToDouble(const wchar_t* s) { return s ? std::wcstod(s, nullptr) : 0.0; }

// A null name and an empty name look up the same entry.
std::wstring_view Key(const wchar_t* name) { return name ? std::wstring_view(name) : std::wstring_view(); }

}  // namespace

// ---------------------------------------------------------------- CMetaVariant

CMetaVariant::CMetaVariant() : m_type(kLong) { m_value.l = 0; }
CMetaVariant::CMetaVariant(bool value) : m_type(kBool) { m_value.b = value; }
CMetaVariant::CMetaVariant(long value) : m_type(kLong) { m_value.l = value; }
CMetaVariant::CMetaVariant(double value) : m_type(kDouble) { m_value.d = value; }
CMetaVariant::CMetaVariant(const wchar_t* value) : m_type(kLong) {
  m_value.l = 0;
  SetText(value);
}
// The variant starts as a plain long, so the Release inside operator= has no text to free.
CMetaVariant::CMetaVariant(const CMetaVariant& other) : m_type(kLong) {
  m_value.l = 0;
  *this = other;
}
CMetaVariant::~CMetaVariant() { Release(); }

void CMetaVariant::Release() {
  if (m_type == kString) std::free(m_value.s);
  m_type = kLong;
  m_value.l = 0;
}

// The copy is made before the old text goes: value may point into it.
void CMetaVariant::SetText(const wchar_t* value) {
  wchar_t* copy = nullptr;
  if (value) {
    size_t n = std::wcslen(value);
    copy = static_cast<wchar_t*>(CMemBaseAlloc::ExpMalloc((n + 1) * sizeof(wchar_t)));
    std::memcpy(copy, value, (n + 1) * sizeof(wchar_t));
  }
  // A null value still leaves the kind as string, with a null pointer; the conversions then read
  // it as 0 and text reads give null.
  Release();
  m_type = kString;
  m_value.s = copy;
}

CMetaVariant& CMetaVariant::operator=(const CMetaVariant& other) {
  if (this == &other) return *this;
  if (other.m_type == kString) {
    SetText(other.m_value.s);
  } else {
    Release();
    m_type = other.m_type;
    m_value = other.m_value;
  }
  return *this;
}
CMetaVariant& CMetaVariant::operator=(bool value) {
  Release();
  m_type = kBool;
  m_value.b = value;
  return *this;
}
CMetaVariant& CMetaVariant::operator=(long value) {
  // Release already sets the kind to long, so only the value needs storing.
  Release();
  m_value.l = value;
  return *this;
}
CMetaVariant& CMetaVariant::operator=(double value) {
  Release();
  m_type = kDouble;
  m_value.d = value;
  return *this;
}
CMetaVariant& CMetaVariant::operator=(const wchar_t* value) {
  SetText(value);
  return *this;
}

CMetaVariant::operator double() const {
  switch (m_type) {
    case kBool: return m_value.b ? 1.0 : 0.0;
    case kDouble: return m_value.d;
    case kString: return TextToDouble(m_value.s);
    default: return static_cast<double>(m_value.l);
  }
}

CMetaVariant::operator long() const {
  switch (m_type) {
    case kBool: return m_value.b ? 1 : 0;
    case kDouble: return TruncToLong(m_value.d);
    case kString: return TextToLong(m_value.s);
    default: return m_value.l;
  }
}

CMetaVariant::operator bool() const {
  switch (m_type) {
    case kBool: return m_value.b;
    // Truncation comes first, so 0.5 reads as false while NaN, giving LONG_MIN, reads as true.
    case kDouble: return TruncToLong(m_value.d) != 0;
    case kString: return TextToLong(m_value.s) != 0;
    default: return m_value.l != 0;
  }
}

// Non-text kinds give null here rather than a formatted number, so getMetaString returns null, not
// its default, for an entry stored as a number.
CMetaVariant::operator const wchar_t*() const { return m_type == kString ? m_value.s : nullptr; }

void CMetaVariant::clearData() { Release(); }

// ---------------------------------------------------------------- IMetaDataAccess

namespace {

const CMetaVariant* Find(CMetaDataMap* map, const wchar_t* name) {
  if (!map) return nullptr;
  auto it = map->find(Key(name));
  return it == map->end() ? nullptr : &it->second;
}

void Store(CMetaDataMap& map, const wchar_t* name, const CMetaVariant& value) {
  std::wstring_view key = Key(name);
  auto it = map.find(key);
  // The name is looked up as a view; an owned key is built only when a new entry is added, and an
  // existing entry is overwritten in place.
  if (it != map.end())
    it->second = value;
  else
    map.emplace(CString(key), value);
}

}  // namespace

void IMetaDataAccess::setMetaData(const wchar_t* name, const CMetaVariant& value) {
  CMetaDataMap* map = getMetaDataMap();
  if (map) Store(*map, name, value);
}

const wchar_t* IMetaDataAccess::getMetaString(const wchar_t* name, const wchar_t* def) {
  const CMetaVariant* v = Find(getMetaDataMap(), name);
  return v ? static_cast<const wchar_t*>(*v) : def;
}

long IMetaDataAccess::getMetaLong(const wchar_t* name, long def) {
  const CMetaVariant* v = Find(getMetaDataMap(), name);
  return v ? static_cast<long>(*v) : def;
}

bool IMetaDataAccess::getMetaBool(const wchar_t* name, bool def) {
  const CMetaVariant* v = Find(getMetaDataMap(), name);
  return v ? static_cast<bool>(*v) : def;
}

double IMetaDataAccess::getMetaDouble(const wchar_t* name, double def) {
  const CMetaVariant* v = Find(getMetaDataMap(), name);
  return v ? static_cast<double>(*v) : def;
}

// ---------------------------------------------------------------- CTypeMetaDataAccess

namespace {

// Holds the lock in one mode for a scope.
template <void (CRWLock::*Acquire)(), void (CRWLock::*Release)()>
class Hold {
 public:
  // The lock is taken in the constructor and released in the destructor, so every return path,
  // including an exception, gives it back.
  explicit Hold(CRWLock& lock) : m_lock(lock) { (m_lock.*Acquire)(); }
  ~Hold() { (m_lock.*Release)(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  CRWLock& m_lock;
};
typedef Hold<&CRWLock::SharedLock, &CRWLock::ReleaseSharedLock> SharedHold;
typedef Hold<&CRWLock::ExclusiveLock, &CRWLock::ReleaseExclusiveLock> ExclusiveHold;

}  // namespace

CTypeMetaDataAccess::CTypeMetaDataAccess() {}

CTypeMetaDataAccess::~CTypeMetaDataAccess() { RemoveAll(); }

void CTypeMetaDataAccess::setValue(int type, const wchar_t* name, const CMetaVariant& value) {
  // Exclusive because getNonLockTypeMap may insert a new type map.
  ExclusiveHold hold(m_lock);
  Store(*getNonLockTypeMap(type), name, value);
}

bool CTypeMetaDataAccess::getValue(int type, const wchar_t* name, CMetaVariant& out) {
  SharedHold hold(m_lock);
  auto t = m_types.find(type);
  if (t == m_types.end()) return false;
  const CMetaVariant* v = Find(&t->second, name);
  if (!v) return false;
  // The value is copied out under the shared lock; the typed getters below convert that copy after
  // the lock is released.
  out = *v;
  return true;
}

bool CTypeMetaDataAccess::getBoolValue(int type, const wchar_t* name, bool def) {
  CMetaVariant v;
  return getValue(type, name, v) ? static_cast<bool>(v) : def;
}

long CTypeMetaDataAccess::getLongValue(int type, const wchar_t* name, long def) {
  CMetaVariant v;
  return getValue(type, name, v) ? static_cast<long>(v) : def;
}

double CTypeMetaDataAccess::getDoubleValue(int type, const wchar_t* name, double def) {
  CMetaVariant v;
  return getValue(type, name, v) ? static_cast<double>(v) : def;
}

// The pointer must come from the map entry itself: going through getValue would return text owned
// by a local copy that is freed when that copy dies.
const wchar_t* CTypeMetaDataAccess::getStringValue(int type, const wchar_t* name, const wchar_t* def) {
  SharedHold hold(m_lock);
  auto t = m_types.find(type);
  if (t == m_types.end()) return def;
  const CMetaVariant* v = Find(&t->second, name);
  return v ? static_cast<const wchar_t*>(*v) : def;
}

CMetaDataMap* CTypeMetaDataAccess::getTypeMap(int type) {
  // Exclusive, not shared, because the lookup creates an empty map for an unknown type.
  ExclusiveHold hold(m_lock);
  return getNonLockTypeMap(type);
}

// operator[] inserts an empty map for a type not seen yet; the locking callers here hold the
// exclusive lock around it.
CMetaDataMap* CTypeMetaDataAccess::getNonLockTypeMap(int type) { return &m_types[type]; }

void CTypeMetaDataAccess::RemoveAll() {
  ExclusiveHold hold(m_lock);
  m_types.clear();
}

void CTypeMetaDataAccess::RemoveAllByType(int type) {
  ExclusiveHold hold(m_lock);
  m_types.erase(type);
}

}  // namespace parallel
}  // namespace tessel
