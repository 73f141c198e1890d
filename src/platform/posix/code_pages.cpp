// Code pages on POSIX: UTF-8 by hand, the others through iconv.
#include <errno.h>
#include <iconv.h>

#include <atomic>
#include <string>

#include "platform/platform.h"
#include "util/utf.h"

namespace tessel {
namespace platform {

namespace {
// Zero means no ANSI code page has been set, and Resolve then answers with UTF-8.
std::atomic<uint32_t> g_ansiCodePage{0};

std::string IconvName(uint32_t cp) {
  switch (cp) {
    case 65001: return "UTF-8";
    case 936: return "GBK";
    case 54936: return "GB18030";
    case 950: return "BIG5";
    case 932: return "CP932";
    case 949: return "CP949";
    case 1200: return "UTF-16LE";
    case 1201: return "UTF-16BE";
    case 20127: return "ASCII";
    case 28591: return "ISO-8859-1";
    // A number with no case becomes "CP" plus its decimal value, so 1252 gives "CP1252". If
    // iconv_open does not know the name, Convert fails.
    default: return "CP" + std::to_string(cp);
  }
}

// Only kCodePageAnsi is translated: to the value SetAnsiCodePage stored, or to kCodePageUtf8 while
// none is stored. Every other number passes through unchanged.
uint32_t Resolve(uint32_t cp) {
  if (cp == kCodePageAnsi) {
    uint32_t a = g_ansiCodePage.load();
    return a == 0 ? kCodePageUtf8 : a;
  }
  return cp;
}

// Runs iconv over the whole input, replacing what cannot be converted.
bool Convert(const char* to, const char* from, const char* in, size_t inLen, size_t unit, std::string* out,
             const char* replacement, size_t replacementLen) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out->clear();
  out->reserve(inLen * 2 + 8);
  char buf[4096];
  char* src = const_cast<char*>(in);
  size_t left = inLen;
  while (left > 0) {
    char* dst = buf;
    size_t room = sizeof buf;
    // iconv advances src, left, dst and room itself. Whatever it produced is appended before the
    // error is examined, so converted output is never dropped.
    size_t rc = iconv(cd, &src, &left, &dst, &room);
    out->append(buf, static_cast<size_t>(dst - buf));
    if (rc == static_cast<size_t>(-1)) {
      // E2BIG only means buf is full. The next pass starts with an empty buf and continues from
      // where iconv stopped.
      if (errno == E2BIG) continue;
      // Invalid or truncated input: emit a replacement and skip one unit.
      out->append(replacement, replacementLen);
      size_t skip = left < unit ? left : unit;
      src += skip;
      left -= skip;
    }
  }
  iconv_close(cd);
  return true;
}
}  // namespace

uint32_t AnsiCodePage() { return Resolve(kCodePageAnsi); }
void SetAnsiCodePage(uint32_t cp) { g_ansiCodePage = cp; }

std::wstring MultiByteToWide(const char* s, size_t n, uint32_t cp) {
  if (n == 0) return std::wstring();
  cp = Resolve(cp);
  if (cp == kCodePageUtf8) return utf::Utf8ToWide(s, n);
  std::string u8;
  // If iconv cannot open this conversion, the bytes are decoded as UTF-8 rather than failing.
  if (!Convert("UTF-8", IconvName(cp).c_str(), s, n, 1, &u8, "\xEF\xBF\xBD", 3)) return utf::Utf8ToWide(s, n);
  return utf::Utf8ToWide(u8);
}

std::string WideToMultiByte(const wchar_t* s, size_t n, uint32_t cp) {
  if (n == 0) return std::string();
  cp = Resolve(cp);
  std::string u8 = utf::WideToUtf8(std::wstring(s, n));
  if (cp == kCodePageUtf8) return u8;
  std::string out;
  // Likewise, when the target code page cannot be opened, the UTF-8 text is returned.
  if (!Convert(IconvName(cp).c_str(), "UTF-8", u8.data(), u8.size(), 1, &out, "?", 1)) return u8;
  return out;
}

}  // namespace platform
}  // namespace tessel
