/*
 * Parses numbers from 8-bit and wide text, and reads numeric attribute values of any stored type
 * as a 32-bit integer or a double. ParseLong and ParseDouble share one template per character
 * type. AttrNumber and AttrDouble switch on the attribute's type and parse the text types through
 * these templates. Through found they report whether the type carries a number at all.
 */
#include <charconv>
#include <cstdint>
#include <cstring>

#include "access/xml/xmdx_internal.h"
#include "tessel/foundation/log.h"

namespace tessel {
namespace access {
namespace xmdx {

const wchar_t kDamaged[] =
    L"Xmdx文件访问CXmdxDocumentWriter-close关闭文件校验xmdx文件失败，XMDX文件损坏。";

void CodeLog(const wchar_t* text) { CBLog::WriteLog(CBLog::eCodeLog, text); }

namespace {

template <typename Ch>
bool IsSpace(Ch c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Saturates instead of overflowing: "99999999999" stops at 2147483647 and its remaining digits are
// skipped. A negative result comes back as its 32-bit two's complement, so "-5" gives 0xFFFFFFFB
// and "-2147483648" gives 0x80000000.
template <typename Ch>
uint32_t ParseLongT(const Ch* s) {
  if (!s) return 0;
  while (IsSpace(*s)) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = (*s++ == '-');
  int64_t v = 0;
  const int64_t limit = negative ? 2147483648LL : 2147483647LL;
  for (; *s >= '0' && *s <= '9'; ++s) {
    v = v * 10 + (*s - '0');
    if (v > limit) {
      v = limit;
      while (*s >= '0' && *s <= '9') ++s;
      break;
    }
  }
  return static_cast<uint32_t>(negative ? -v : v);
}

// Copies the leading number of a text to ASCII for from_chars, which takes
// neither white space nor a plus sign.
template <typename Ch>
double ParseDoubleT(const Ch* s) {
  if (!s) return 0.0;
  while (IsSpace(*s)) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = (*s++ == '-');
  // A second sign, as in "+-3", is no number.
  if (*s == '+' || *s == '-') return 0.0;
  char buf[128];
  size_t n = 0;
  // Letters are copied so that exponents and words such as inf reach from_chars, which reads only
  // the leading number: "3.5px" gives 3.5. At most 127 characters are taken.
  for (; n < sizeof buf - 1; ++s) {
    Ch c = *s;
    bool ok = (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' ||
              (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) break;
    buf[n++] = static_cast<char>(c);
  }
  double d = 0.0;
  auto r = std::from_chars(buf, buf + n, d);
  // Text without a leading number gives 0.0.
  if (r.ec != std::errc() && r.ec != std::errc::result_out_of_range) return 0.0;
  return negative ? -d : d;
}

}  // namespace

uint32_t ParseLong(const char* text) { return ParseLongT(text); }
uint32_t ParseLong(const wchar_t* text) { return ParseLongT(text); }
double ParseDouble(const char* text) { return ParseDoubleT(text); }
double ParseDouble(const wchar_t* text) { return ParseDoubleT(text); }

uint32_t TruncateDouble(double d) {
  // NaN and values beyond the int64 range give 0. Others are truncated toward zero and keep their
  // low 32 bits, so -1.7 becomes -1, that is 0xFFFFFFFF.
  if (!(d > -9.2e18 && d < 9.2e18)) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(d)));
}

uint32_t AttrNumber(const XMDXATTR& a, bool* found) {
  *found = true;
  switch (a.type) {
    case XMDX_ATTR_DOUBLE: return TruncateDouble(a.value.dblValue);
    case XMDX_ATTR_LONG: return a.value.lngValue;
    case XMDX_ATTR_SHORT: return a.value.shtValue;
    case XMDX_ATTR_BYTE: return a.value.bytValue;
    case XMDX_ATTR_TEXTA: return ParseLong(a.value.textA);
    case XMDX_ATTR_TEXTW: return ParseLong(a.value.textW);
    // Types that carry no number, such as a buffer, clear found and give 0.
    default: *found = false; return 0;
  }
}

double AttrDouble(const XMDXATTR& a, bool* found) {
  *found = true;
  switch (a.type) {
    case XMDX_ATTR_DOUBLE: return a.value.dblValue;
    case XMDX_ATTR_LONG: return a.value.lngValue;
    case XMDX_ATTR_SHORT: return a.value.shtValue;
    case XMDX_ATTR_BYTE: return a.value.bytValue;
    case XMDX_ATTR_TEXTA: return ParseDouble(a.value.textA);
    // Read as a floating number like the 8-bit text: an integer reading
    // would drop the fraction of every converted XML attribute.
    case XMDX_ATTR_TEXTW: return ParseDouble(a.value.textW);
    default: *found = false; return 0.0;
  }
}

}  // namespace xmdx
}  // namespace access
}  // namespace tessel
