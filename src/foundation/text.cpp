/*
 * Converts between wide strings, UTF-16 units, UTF-16LE bytes, UTF-8 and ANSI code pages, and
 * formats printf-style wide strings. When wchar_t is 32 bits (kWide32), code points above U+FFFF
 * become surrogate pairs and pairs are joined back. Out-of-range values and unpaired surrogates
 * become U+FFFD. With a 16-bit wchar_t, units pass through unchanged. FormatV parses each
 * directive itself, rebuilds a narrow spec for snprintf, and converts the narrow result back
 * through FromUtf8. The ASCII case helpers and console calls forward to simple loops or to the
 * platform layer.
 */
#include "tessel/foundation/text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "util/utf.h"
#include "platform/platform.h"

namespace tessel {

using utf::kWide32;

std::u16string ToUtf16(const wchar_t* s, size_t n) {
  std::u16string out;
  out.reserve(n);
  // A 16-bit wchar_t is already a UTF-16 unit, surrogates included, so each element is copied as
  // it is.
  if (!kWide32) {
    for (size_t i = 0; i < n; ++i) out += static_cast<char16_t>(s[i]);
    return out;
  }
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = static_cast<uint32_t>(s[i]);
    // Example: U+1F600 minus 0x10000 is 0xF600, so high = 0xD800 + 0x3D = 0xD83D and low = 0xDC00
    // + 0x200 = 0xDE00.
    if (c >= 0x10000 && c <= 0x10FFFF) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else if (c > 0x10FFFF) {
      out += u'\xFFFD';
    } else {
      // Values below 0x10000, including surrogate values already present in the wide string, are
      // stored as single units.
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::u16string ToUtf16(const std::wstring& s) { return ToUtf16(s.data(), s.size()); }

std::wstring FromUtf16(const char16_t* s, size_t n) {
  std::wstring out;
  out.reserve(n);
  if (!kWide32) {
    for (size_t i = 0; i < n; ++i) out += static_cast<wchar_t>(s[i]);
    return out;
  }
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = s[i];
    // A high surrogate followed by a low one is combined. For 0xD83D, 0xDE00 the result is 0x10000
    // + (0x3D << 10) + 0x200 = 0x1F600, and ++i skips the low unit.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      out += static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      out += static_cast<wchar_t>(0xFFFD);
    } else {
      out += static_cast<wchar_t>(c);
    }
  }
  return out;
}

void AppendUtf16LE(std::string& out, const wchar_t* s, size_t n) {
  size_t start = out.size();
  // The buffer grows once to the exact byte count, two bytes per unit as counted by Utf16Length.
  // The loop below must write exactly that many units through p.
  out.resize(start + Utf16Length(s, n) * 2);
  char* p = &out[start];
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = static_cast<uint32_t>(s[i]);
    if (kWide32 && c >= 0x10000) {
      // Out-of-range values are replaced before the pair check, so they take one unit, which
      // matches Utf16Length.
      if (c > 0x10FFFF) c = 0xFFFD;
    }
    if (kWide32 && c >= 0x10000) {
      c -= 0x10000;
      // Each unit is written low byte first (little-endian).
      uint16_t hi = static_cast<uint16_t>(0xD800 + (c >> 10)), lo = static_cast<uint16_t>(0xDC00 + (c & 0x3FF));
      *p++ = static_cast<char>(hi & 0xFF);
      *p++ = static_cast<char>(hi >> 8);
      *p++ = static_cast<char>(lo & 0xFF);
      *p++ = static_cast<char>(lo >> 8);
    } else {
      *p++ = static_cast<char>(c & 0xFF);
      *p++ = static_cast<char>((c >> 8) & 0xFF);
    }
  }
}

std::wstring FromUtf16LE(const void* bytes, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(bytes);
  std::u16string u;
  // An odd trailing byte is dropped by n / 2. The units are built little-endian and then decoded
  // by FromUtf16, so surrogate pairs join when wchar_t is 32 bits.
  u.resize(n / 2);
  for (size_t i = 0; i < n / 2; ++i) u[i] = static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  return FromUtf16(u.data(), u.size());
}

// Counts the UTF-16 units s[0..n) needs: one per element, plus one for each supplementary code
// point when wchar_t is 32 bits. Values above 0x10FFFF count once, since they become U+FFFD.
size_t Utf16Length(const wchar_t* s, size_t n) {
  if (!kWide32) return n;
  size_t len = n;
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = static_cast<uint32_t>(s[i]);
    if (c >= 0x10000 && c <= 0x10FFFF) ++len;
  }
  return len;
}

std::string ToUtf8(const std::wstring& s) { return utf::WideToUtf8(s.data(), s.size()); }

std::wstring FromUtf8(const char* s, size_t n) { return utf::Utf8ToWide(s, n); }

std::wstring AnsiToWide(const char* s, size_t n, uint32_t codePage) {
  return platform::MultiByteToWide(s, n, codePage);
}

std::string WideToAnsi(const std::wstring& s, uint32_t codePage) {
  return platform::WideToMultiByte(s.data(), s.size(), codePage);
}

uint32_t GetAnsiCodePage() { return platform::AnsiCodePage(); }
void SetAnsiCodePage(uint32_t codePage) { platform::SetAnsiCodePage(codePage); }

std::wstring Format(const wchar_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::wstring s = FormatV(fmt, ap);
  va_end(ap);
  return s;
}

// Parses each directive by hand. Flags, width and precision are copied into a narrow spec, with
// star values taken from the arguments and written as numbers. The size prefix is read into size
// and dropped. The conversion is then rebuilt with a fixed type, so what snprintf expects always
// matches what va_arg read.
std::wstring FormatV(const wchar_t* fmt, va_list args) {
  std::wstring out;
  // A null format gives an empty string.
  if (!fmt) return out;
  va_list ap;
  // Reads from a copy, which is ended before returning, so args itself is never advanced here.
  va_copy(ap, args);
  for (const wchar_t* p = fmt; *p;) {
    if (*p != L'%') {
      out += *p++;
      continue;
    }
    const wchar_t* start = p++;
    // %% emits one percent sign and takes no argument.
    if (*p == L'%') {
      out += L'%';
      ++p;
      continue;
    }
    // Narrow copy of the directive for the C library, without the size part.
    std::string spec = "%";
    while (*p && std::wcschr(L"-+ #0", *p)) spec += static_cast<char>(*p++);
    if (*p == L'*') {
      // A * width takes the next int argument. For example, %*d with 5 and 42 builds %5, then
      // %5lld.
      spec += std::to_string(va_arg(ap, int));
      ++p;
    } else {
      while (*p >= L'0' && *p <= L'9') spec += static_cast<char>(*p++);
    }
    if (*p == L'.') {
      spec += '.';
      ++p;
      if (*p == L'*') {
        spec += std::to_string(va_arg(ap, int));
        ++p;
      } else {
        while (*p >= L'0' && *p <= L'9') spec += static_cast<char>(*p++);
      }
    }
    int size = 0;  // 0 int, 1 long, 2 long long, 3 size_t, -1 short
    if (*p == L'h') {
      size = -1;
      ++p;
      // hh is read the same as h, so the value is narrowed to short.
      if (*p == L'h') ++p;
    } else if (*p == L'l') {
      size = 1;
      ++p;
      if (*p == L'l') {
        size = 2;
        ++p;
      }
    } else if (p[0] == L'I' && p[1] == L'6' && p[2] == L'4') {
      size = 2;
      p += 3;
    } else if (*p == L'z' || *p == L'I') {
      size = 3;
      ++p;
    } else if (*p == L'L') {
      // L is skipped, because floating values are always read as double.
      ++p;
    }
    wchar_t conv = *p;
    // A directive cut off by the end of the format is copied out as written, and formatting stops.
    if (!conv) {
      out.append(start, p);
      break;
    }
    ++p;
    char buf[512];
    switch (conv) {
      case L'd':
      case L'i': {
        // Signed values are widened to long long, so one lld spec serves every size; size 3 reads
        // ptrdiff_t.
        long long v = size == 2 ? va_arg(ap, long long)
                      : size == 1 ? va_arg(ap, long)
                      : size == 3 ? static_cast<long long>(va_arg(ap, ptrdiff_t))
                                  : va_arg(ap, int);
        // With h, the value read as int is cut to short, so 70000 prints as 4464.
        if (size == -1) v = static_cast<short>(v);
        std::snprintf(buf, sizeof buf, (spec + "lld").c_str(), v);
        out += FromUtf8(std::string(buf));
        break;
      }
      case L'u':
      case L'x':
      case L'X':
      case L'o': {
        unsigned long long v = size == 2 ? va_arg(ap, unsigned long long)
                               : size == 1 ? va_arg(ap, unsigned long)
                               : size == 3 ? va_arg(ap, size_t)
                                           : va_arg(ap, unsigned int);
        if (size == -1) v = static_cast<unsigned short>(v);
        spec += "ll";
        spec += static_cast<char>(conv);
        std::snprintf(buf, sizeof buf, spec.c_str(), v);
        out += FromUtf8(std::string(buf));
        break;
      }
      case L'e':
      case L'E':
      case L'f':
      case L'F':
      case L'g':
      case L'G': {
        double v = va_arg(ap, double);
        spec += static_cast<char>(conv);
        int n = std::snprintf(buf, sizeof buf, spec.c_str(), v);
        // snprintf returns the full length even when it truncates. A long %f result is therefore
        // formatted again into a string of n + 1 bytes, and the terminator is trimmed.
        if (n >= static_cast<int>(sizeof buf)) {
          std::string big(static_cast<size_t>(n) + 1, '\0');
          std::snprintf(&big[0], big.size(), spec.c_str(), v);
          big.resize(static_cast<size_t>(n));
          out += FromUtf8(big);
        } else if (n > 0) {
          out += FromUtf8(std::string(buf, static_cast<size_t>(n)));
        }
        break;
      }
      case L'p': {
        void* v = va_arg(ap, void*);
        // Flags, width and precision are not applied to %p.
        std::snprintf(buf, sizeof buf, "%p", v);
        out += FromUtf8(std::string(buf));
        break;
      }
      case L'c':
      case L'C':
      case L's':
      case L'S': {
        std::wstring s;
        // %c and %C read an int and emit one wchar_t.
        if (conv == L'c' || conv == L'C') {
          s.assign(1, static_cast<wchar_t>(va_arg(ap, int)));
        } else if (conv == L's' && size != -1) {
          const wchar_t* w = va_arg(ap, const wchar_t*);
          s = w ? w : L"(null)";
        } else {
          const char* a = va_arg(ap, const char*);
          s = a ? AnsiToWide(a, std::strlen(a)) : L"(null)";
        }
        // Precision cuts, width pads (in characters).
        size_t k = 1;
        bool left = false;
        while (k < spec.size() && std::strchr("-+ #0", spec[k])) left |= spec[k++] == '-';
        // Width is parsed back out of spec after the flags, so a * width already appears as a
        // number. A '-' flag moves the padding to the right.
        size_t width = static_cast<size_t>(std::atoi(spec.c_str() + k));
        size_t dot = spec.find('.');
        if (dot != std::string::npos && conv != L'c' && conv != L'C') {
          // Precision counts wchar_t elements, so %.3s of "abcdef" gives "abc". Precision is
          // ignored for %c.
          size_t prec = static_cast<size_t>(std::atoi(spec.c_str() + dot + 1));
          if (s.size() > prec) s.resize(prec);
        }
        if (s.size() < width && !left) out.append(width - s.size(), L' ');
        out += s;
        if (s.size() < width && left) out.append(width - s.size(), L' ');
        break;
      }
      default:
        // Unknown conversions are copied through as written and consume no argument.
        out.append(start, p);
        break;
    }
  }
  va_end(ap);
  return out;
}

// Only ASCII letters change case; every other character is kept as it is.
std::wstring AsciiToLower(const std::wstring& s) {
  std::wstring r(s);
  for (wchar_t& c : r) c = AsciiLower(c);
  return r;
}

std::wstring AsciiToUpper(const std::wstring& s) {
  std::wstring r(s);
  for (wchar_t& c : r) c = AsciiUpper(c);
  return r;
}

// Null pointers compare as empty strings. The result is -1, 0 or 1 by the lowered characters, so a
// string that is a prefix of the other sorts first.
int AsciiCompareNoCase(const wchar_t* a, const wchar_t* b) {
  if (!a) a = L"";
  if (!b) b = L"";
  for (;; ++a, ++b) {
    wchar_t x = AsciiLower(*a), y = AsciiLower(*b);
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
}

bool AsciiEqualNoCase(const wchar_t* a, const wchar_t* b) { return AsciiCompareNoCase(a, b) == 0; }

bool StandardErrorIsTerminal() { return platform::StderrIsTerminal(); }

void SetStandardOutputBinary() { platform::SetStdoutBinary(); }

}  // namespace tessel
