// UTF-8 conversions of the XML model. The tokeniser works on UTF-8 on every
// target, so wide text is converted on the way in and out here, with the same
// results whether wchar_t holds UTF-16 (Windows) or UTF-32 (Linux).
#include <cstring>

#include "access/xml/xml_internal.h"
#include "util/coding.h"
#include "util/utf.h"

namespace tessel {
namespace access {

namespace {

const bool kWide16 = sizeof(wchar_t) == 2;

// Decodes one sequence at s (n bytes left); returns its length and the code
// point, or length 1 and U+FFFD for a malformed byte. Encoded surrogates are
// accepted (they carry lone surrogates through the tokeniser).
inline size_t DecodeOne(const unsigned char* s, size_t n, uint32_t& cp) {
  unsigned c = s[0];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len;
  uint32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    cp = 0xFFFD;
    return 1;
  }
  if (len > n) {
    cp = 0xFFFD;
    return 1;
  }
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF) {
    cp = 0xFFFD;
    return 1;
  }
  return len;
}

inline size_t WideUnits(uint32_t cp) {
  if (cp >= 0xD800 && cp <= 0xDFFF) return 1;
  return (kWide16 && cp > 0xFFFF) ? 2 : 1;
}

}  // namespace

size_t Utf8WideLength(const char* str, size_t n) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(str);
  size_t units = 0;
  size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      ++i;
      ++units;
      continue;
    }
    uint32_t cp;
    i += DecodeOne(s + i, n - i, cp);
    units += WideUnits(cp);
  }
  return units;
}

size_t Utf8ToWide(const char* str, size_t n, wchar_t* out) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(str);
  wchar_t* o = out;
  size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      *o++ = static_cast<wchar_t>(s[i++]);
      continue;
    }
    uint32_t cp;
    i += DecodeOne(s + i, n - i, cp);
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A lone surrogate survives only where wchar_t is UTF-16.
      *o++ = kWide16 ? static_cast<wchar_t>(cp) : static_cast<wchar_t>(0xFFFD);
    } else if (kWide16 && cp > 0xFFFF) {
      cp -= 0x10000;
      *o++ = static_cast<wchar_t>(0xD800 + (cp >> 10));
      *o++ = static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
    } else {
      *o++ = static_cast<wchar_t>(cp);
    }
  }
  return static_cast<size_t>(o - out);
}

wchar_t* StoreUtf8(CXmlStringStore* store, const char* s) {
  if (!s || !*s) return nullptr;
  size_t n = std::strlen(s);
  size_t units = Utf8WideLength(s, n);
  wchar_t* p = store->Allocate(units + 1);
  Utf8ToWide(s, n, p);
  p[units] = 0;
  return p;
}

size_t Utf8Utf16Units(const char* str, size_t n) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(str);
  size_t units = 0;
  size_t i = 0;
  while (i < n) {
    uint32_t cp;
    i += DecodeOne(s + i, n - i, cp);
    units += (cp > 0xFFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) ? 2 : 1;
  }
  return units;
}

void AppendWideAsUtf8(std::string& out, const wchar_t* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = static_cast<uint32_t>(s[i]);
    if (kWide16 && cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n) {
      uint32_t lo = static_cast<uint32_t>(s[i + 1]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    if (cp > 0x10FFFF) cp = 0xFFFD;
    AppendUtf8CodePoint(out, cp);
  }
}

void AppendUtf16LEAsUtf8(std::string& out, const unsigned char* s, size_t n) {
  size_t units = n / 2;
  out.reserve(out.size() + units + units / 2);
  for (size_t i = 0; i < units; ++i) {
    uint32_t cp = coding::DecodeFixed16(s + 2 * i);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units) {
      uint32_t lo = coding::DecodeFixed16(s + 2 * i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    AppendUtf8CodePoint(out, cp);
  }
}

}  // namespace access
}  // namespace tessel
