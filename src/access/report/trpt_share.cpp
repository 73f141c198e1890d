// The shared value pool and the string pool of a report document.
#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tessel/access/report/trpt_document.h"

namespace tessel {
namespace access {

namespace {

typedef CTrptDocumentBase::tagFIELDVAL FieldVal;

// Doubles equal within 1e-6 must meet in the index: they are filed under
// floor(v * 5e5), buckets 2e-6 wide, so a value's partners lie in its own
// bucket or in the neighbour on the nearer side (both when it sits near the
// middle or when the product's rounding is not small beside a bucket). Values
// too large for that scale have no other double within 1e-6 and are filed
// exactly.
const double kScale = 5e5;
const double kMaxBucket = 9.0e18;

bool DoubleBucket(double v, int64_t* bucket, bool* lower, bool* upper) {
  double x = v * kScale;
  double q = std::floor(x);
  if (!(std::fabs(q) < kMaxBucket)) return false;
  *bucket = static_cast<int64_t>(q);
  double frac = x - q;
  double margin = 1e-3 + std::fabs(x) * 4.5e-16;
  *lower = frac < 0.5 + margin;
  *upper = frac > 0.5 - margin;
  return true;
}

uint64_t DoubleBits(double v) {
  if (std::isnan(v)) return 0x7FF8000000000000ull;  // one pooled NaN
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

bool DoubleEqual(double a, double b) {
  if (a == b) return true;
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::fabs(a - b) <= 1e-6;
}

uint64_t Mix(uint64_t x) {  // splitmix64 finaliser
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint64_t Key(uint8_t index, uint8_t type, uint64_t payload) {
  return Mix(payload ^ (static_cast<uint64_t>(index) << 8 | type) * 0x100000001B3ull);
}

// A distinct tag for doubles filed exactly, so they never meet bucketed ones.
const uint64_t kExactDouble = 0xA5A5A5A5A5A5A5A5ull;

}  // namespace

struct CTrptDocumentBase::CFieldValShareControl::Impl {
  std::deque<FieldVal> values;  // never moves: handles point into it
  std::unordered_multimap<uint64_t, const FieldVal*> index;
  std::deque<std::wstring> strings;  // the string pool
  std::unordered_map<std::wstring_view, const wchar_t*> stringIndex;

  const wchar_t* Intern(const wchar_t* text) {
    std::wstring_view view(text);
    auto it = stringIndex.find(view);
    if (it != stringIndex.end()) return it->second;
    strings.emplace_back(view);
    const std::wstring& s = strings.back();
    stringIndex.emplace(std::wstring_view(s.data(), s.size()), s.c_str());
    return s.c_str();
  }

  const FieldVal* Find(uint64_t key, uint8_t index, uint8_t type,
                       bool (*same)(const FieldVal&, const void*), const void* arg) const {
    auto range = this->index.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
      const FieldVal& v = *it->second;
      if (v.fieldIndex == index && v.type == type && same(v, arg)) return &v;
    }
    return nullptr;
  }

  const FieldVal* Add(uint64_t key, const FieldVal& v) {
    values.push_back(v);
    const FieldVal* h = &values.back();
    index.emplace(key, h);
    return h;
  }
};

CTrptDocumentBase::CFieldValShareControl::CFieldValShareControl() : m_impl(new Impl) {}

CTrptDocumentBase::CFieldValShareControl::~CFieldValShareControl() { delete m_impl; }

CTrptDocumentBase::RHandle CTrptDocumentBase::CFieldValShareControl::ShareLong(
    uint8_t fieldIndex, const CString& fieldName, int32_t v) {
  uint64_t key = Key(fieldIndex, ftLong, static_cast<uint32_t>(v));
  const FieldVal* h = m_impl->Find(
      key, fieldIndex, ftLong,
      [](const FieldVal& f, const void* a) { return f.lVal == *static_cast<const int32_t*>(a); },
      &v);
  if (h) return h;
  FieldVal n;
  n.fieldIndex = fieldIndex;
  n.type = ftLong;
  n.lVal = v;
  n.fieldName = fieldName;
  return m_impl->Add(key, n);
}

CTrptDocumentBase::RHandle CTrptDocumentBase::CFieldValShareControl::ShareDouble(
    uint8_t fieldIndex, const CString& fieldName, double v) {
  auto same = [](const FieldVal& f, const void* a) {
    return DoubleEqual(f.dblVal, *static_cast<const double*>(a));
  };
  int64_t bucket = 0;
  bool lower = false, upper = false;
  uint64_t key;
  if (DoubleBucket(v, &bucket, &lower, &upper)) {
    key = Key(fieldIndex, ftDouble, static_cast<uint64_t>(bucket));
    const FieldVal* h = m_impl->Find(key, fieldIndex, ftDouble, same, &v);
    if (!h && lower)
      h = m_impl->Find(Key(fieldIndex, ftDouble, static_cast<uint64_t>(bucket - 1)), fieldIndex,
                       ftDouble, same, &v);
    if (!h && upper)
      h = m_impl->Find(Key(fieldIndex, ftDouble, static_cast<uint64_t>(bucket + 1)), fieldIndex,
                       ftDouble, same, &v);
    if (h) return h;
  } else {
    key = Key(fieldIndex, ftDouble, DoubleBits(v) ^ kExactDouble);
    const FieldVal* h = m_impl->Find(key, fieldIndex, ftDouble, same, &v);
    if (h) return h;
  }
  FieldVal n;
  n.fieldIndex = fieldIndex;
  n.type = ftDouble;
  n.dblVal = v;
  n.fieldName = fieldName;
  return m_impl->Add(key, n);
}

CTrptDocumentBase::RHandle CTrptDocumentBase::CFieldValShareControl::ShareString(
    uint8_t fieldIndex, const CString& fieldName, const wchar_t* text) {
  if (!text) text = L"";
  std::wstring_view view(text);
  uint64_t key = Key(fieldIndex, ftString, std::hash<std::wstring_view>()(view));
  const FieldVal* h = m_impl->Find(
      key, fieldIndex, ftString,
      [](const FieldVal& f, const void* a) {
        return std::wstring_view(f.strVal) == *static_cast<const std::wstring_view*>(a);
      },
      &view);
  if (h) return h;
  FieldVal n;
  n.fieldIndex = fieldIndex;
  n.type = ftString;
  n.strVal = m_impl->Intern(text);
  n.fieldName = fieldName;
  return m_impl->Add(key, n);
}

CTrptDocumentBase::RHandle CTrptDocumentBase::CFieldValShareControl::Share(const tagFIELDVAL& val) {
  switch (val.type) {
    case ftLong: return ShareLong(val.fieldIndex, val.fieldName, val.lVal);
    case ftDouble: return ShareDouble(val.fieldIndex, val.fieldName, val.dblVal);
    case ftString: return ShareString(val.fieldIndex, val.fieldName, val.strVal);
    default: AtlThrow(kE_INVALIDARG);
  }
}

void CTrptDocumentBase::CFieldValShareControl::Clear() {
  // Swap with fresh containers so the memory goes back, not just the items.
  Impl* fresh = new Impl;
  delete m_impl;
  m_impl = fresh;
}

size_t CTrptDocumentBase::CFieldValShareControl::GetValueCount() const { return m_impl->values.size(); }

size_t CTrptDocumentBase::CFieldValShareControl::GetStringCount() const {
  return m_impl->strings.size();
}

}  // namespace access
}  // namespace tessel
