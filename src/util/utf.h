// The library's one UTF-8 codec between wide text and bytes. Header-only and
// free of higher layers, so the platform layer can use it; EncodeUtf8 and
// NextCodePoint neither allocate nor lock (usable in a signal handler).
#ifndef TESSEL_UTIL_UTF_H
#define TESSEL_UTIL_UTF_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessel {
namespace utf {

const bool kWide32 = sizeof(wchar_t) == 4;

// Writes one code point (at most U+10FFFF; surrogates are encoded as they
// are) into out[0..3] and gives the byte count.
inline size_t EncodeUtf8(uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Next code point of a wide text (pairs joined on 16-bit wchar_t).
inline uint32_t NextCodePoint(const wchar_t* s, size_t n, size_t& i) {
  uint32_t c = static_cast<uint32_t>(s[i++]);
  if (!kWide32 && c >= 0xD800 && c < 0xDC00 && i < n) {
    uint32_t d = static_cast<uint16_t>(s[i]);
    if (d >= 0xDC00 && d < 0xE000) {
      ++i;
      return 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
    }
  }
  if (!kWide32) c &= 0xFFFF;
  return c;
}

// What UTF-8 output gives for a code point with no encoding of its own
// (lone surrogates, values past U+10FFFF).
inline uint32_t Encodable(uint32_t c) { return (c >= 0xD800 && c < 0xE000) || c > 0x10FFFF ? 0xFFFD : c; }

inline void PutWide(std::wstring& out, uint32_t cp) {
  if (kWide32 || cp < 0x10000) {
    out += static_cast<wchar_t>(cp);
  } else {
    cp -= 0x10000;
    out += static_cast<wchar_t>(0xD800 + (cp >> 10));
    out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
  }
}

// Sized once for the worst case and written through a pointer: appending
// per character costs the XML writer a third of its time.
inline std::string WideToUtf8(const wchar_t* s, size_t n) {
  std::string out;
  if (n == 0) return out;
  out.resize(n * (kWide32 ? 4 : 3));  // a 16-bit unit gives at most 3 bytes, a pair 4
  char* const begin = &out[0];
  char* p = begin;
  for (size_t i = 0; i < n;) {
    uint32_t c = static_cast<uint32_t>(s[i]);
    if (c < 0x80) {
      *p++ = static_cast<char>(c);
      ++i;
      continue;
    }
    p += EncodeUtf8(Encodable(NextCodePoint(s, n, i)), p);
  }
  out.resize(static_cast<size_t>(p - begin));
  return out;
}

// Invalid sequences, overlong forms and surrogates each become U+FFFD.
inline std::wstring Utf8ToWide(const char* s, size_t n) {
  std::wstring out;
  out.reserve(n);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  size_t i = 0;
  while (i < n) {
    uint32_t c = p[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > n) {
      out += static_cast<wchar_t>(0xFFFD);
      ++i;
      continue;
    }
    if (len == 1) {
      out += static_cast<wchar_t>(c);
      ++i;
      continue;
    }
    uint32_t cp = c & (0x7F >> len);
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
      out += static_cast<wchar_t>(0xFFFD);
      ++i;
      continue;
    }
    PutWide(out, cp);
    i += len;
  }
  return out;
}

inline std::string WideToUtf8(const std::wstring& s) { return WideToUtf8(s.data(), s.size()); }
inline std::wstring Utf8ToWide(const std::string& s) { return Utf8ToWide(s.data(), s.size()); }

}  // namespace utf

// Appends one code point (at most U+10FFFF; surrogates are encoded as they are).
inline void AppendUtf8CodePoint(std::string& out, uint32_t cp) {
  char buf[4];
  out.append(buf, utf::EncodeUtf8(cp, buf));
}

}  // namespace tessel

#endif
