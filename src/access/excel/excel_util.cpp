// Element look-up, number texts and R1C1 references for the workbook model.
#include <cerrno>
#include <climits>
#include <cwchar>

#include "access/excel/excel_internal.h"
#include "tessel/commkit/util/string_toolkit.h"
#include "tessel/foundation/text.h"

namespace tessel {
namespace access {
namespace excel {

// The part after the first colon, so "a:b:c" gives "b:c"; a name with no colon comes back as it
// is.
const wchar_t* LocalName(const wchar_t* name) {
  const wchar_t* colon = std::wcschr(name, L':');
  return colon ? colon + 1 : name;
}

// Only element nodes match, so an instruction or declaration that shares the name is never taken
// for an element.
bool NameIs(CXmlElement* e, const wchar_t* name) {
  return e->GetType() == node_element && AsciiEqualNoCase(LocalName(e->GetElementName()), name);
}

// A null element counts as having no children, which lets Child and the load loops run on a
// look-up that found nothing.
int ChildCount(CXmlElement* e) { return e ? e->GetChildElementCount() : 0; }

CXmlElement* ChildAt(CXmlElement* e, int index) { return e->GetChildElements(0)->GetAt(index); }

CXmlElement* Child(CXmlElement* e, const wchar_t* name) {
  int n = ChildCount(e);
  for (int i = 0; i < n; ++i) {
    CXmlElement* c = ChildAt(e, i);
    if (NameIs(c, name)) return c;
  }
  return nullptr;
}

// The exact qualified name is tried first; the bare local name is tried only when the request had
// a prefix, so "ss:Index" also finds "Index", but "Index" never finds "ss:Index".
const wchar_t* Attr(CXmlElement* e, const wchar_t* name) {
  int index = 0;
  if (e->FindAttribute(name, index)) return e->GetAttributes(0)->GetAt(index)->GetStrValue();
  const wchar_t* local = LocalName(name);
  if (local != name && e->FindAttribute(local, index))
    return e->GetAttributes(0)->GetAt(index)->GetStrValue();
  return nullptr;
}

CXmlElement* AddChild(CXmlElement* parent, const wchar_t* name) {
  CXmlElement* e = parent->GetChildElements(1)->Add();
  e->SetElementName(name);
  return e;
}

CXmlElement* AddTextChild(CXmlElement* parent, const wchar_t* name, const CString& text) {
  CXmlElement* e = AddChild(parent, name);
  e->SetElementText(text.c_str());
  return e;
}

CString IntText(long value) { return commkit::CStringToolkit::IntToStr(value); }

CString DblText(double value) { return commkit::CStringToolkit::DblToStr(value); }

int ParseInt(const wchar_t* text) {
  if (!text) return 0;
  errno = 0;
  // wcstoll skips leading white space, takes a sign and stops at the first non-digit, so "12px"
  // gives 12; out of range it saturates, and the clamps below bring "5000000000" to INT_MAX.
  long long v = std::wcstoll(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

double ParseDouble(const wchar_t* text) {
  if (!text) return 0;
  double v = std::wcstod(text, nullptr);
  // Only NaN compares unequal to itself, so this maps NaN to 0 and passes every other value
  // through.
  return v == v ? v : 0;  // NaN is no size
}

// A position with row 3 and column 0 gives "R3"; with both at 0 the text is empty.
CString Reference(const EXCELPOSITION& p) {
  CString s;
  if (p.row > 0) s += L"R" + IntText(p.row);
  if (p.column > 0) s += L"C" + IntText(p.column);
  return s;
}

EXCELPOSITION ParseReference(const CString& text) {
  EXCELPOSITION p{0, 0};
  const wchar_t* s = text.c_str();
  while (*s == L' ') ++s;
  if (*s == L'R' || *s == L'r') {
    wchar_t* end = nullptr;
    long long v = std::wcstoll(s + 1, &end, 10);
    // An "R" with no digits after it is stepped over, so "RC5" still reads column 5 and leaves the
    // row at 0.
    if (end != s + 1) {
      p.row = v > INT_MAX ? INT_MAX : (v < 0 ? 0 : static_cast<int>(v));
      s = end;
    } else {
      ++s;
    }
  }
  if (*s == L'C' || *s == L'c') {
    long long v = std::wcstoll(s + 1, nullptr, 10);
    // Negative numbers become 0, the same as a missing part; "R3C" reads no digits and also gives
    // column 0.
    p.column = v > INT_MAX ? INT_MAX : (v < 0 ? 0 : static_cast<int>(v));
  }
  return p;
}

CString ReplaceAll(const CString& text, const CString& from, const CString& to) {
  // An empty pattern would match at every position without moving pos, so the text is returned
  // unchanged instead.
  if (from.empty()) return text;
  CString out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(from, pos);
    if (hit == CString::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    // Matches are taken left to right without overlap: "aaa" with "aa" replaced by "b" gives "ba".
    pos = hit + from.size();
  }
  out.append(text, pos, CString::npos);
  return out;
}

}  // namespace excel
}  // namespace access
}  // namespace tessel
