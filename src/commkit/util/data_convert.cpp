// Number rounding, comparison and text.
//
// The rounding rules depend on every intermediate being an IEEE double (or
// float where stated). 32-bit x86 builds would otherwise evaluate them in x87
// extended precision and round some values differently from the other targets.
#if defined(__GNUC__) && !defined(__clang__) && defined(__i386__) && !defined(__SSE2_MATH__)
#pragma GCC target("sse2,fpmath=sse")
#endif

#include "tessel/commkit/util/data_convert.h"

#include <cmath>
#include <cwchar>
#include <string>

#include "tessel/foundation/text.h"

namespace tessel {
namespace commkit {

namespace {

// 2^63: the first double a 64-bit signed integer cannot hold.
const double kTwo63 = 9223372036854775808.0;
// Upper bound for the uint64_t conversion in FloatRound2.
const double kTwo64 = 18446744073709551616.0;

// Lets FormatNumber round with either FloatRound or FloatRound2.
typedef double (*RoundFn)(double, int);

// With digits >= 0, the value is rounded and printed with that many decimals; "%%0.%df" builds for
// example "%0.2f". Negative digits print with %f, unrounded. Trailing zeros are cut unless
// keepZeros is set with digits > 0, and a bare dot goes too: 2.50 becomes "2.5" and 3.00 becomes
// "3".
CString FormatNumber(double value, int digits, bool keepZeros, RoundFn round) {
  CString text;
  if (digits >= 0) {
    CString fmt = Format(L"%%0.%df", digits);
    text = Format(fmt.c_str(), round(value, digits));
  } else {
    text = Format(L"%f", value);
  }
  if (keepZeros && digits > 0) return text;
  size_t dot = text.find(L'.');
  if (dot == CString::npos) return text;
  size_t end = text.size();
  while (end > dot && text[end - 1] == L'0') --end;
  if (end == dot + 1) end = dot;
  text.resize(end);
  return text;
}

// Copies the terminator too, so the buffer must hold size + 1 characters. A null buffer is
// returned as is.
wchar_t* CopyOut(const CString& text, wchar_t* buffer) {
  if (!buffer) return buffer;
  std::wmemcpy(buffer, text.c_str(), text.size() + 1);
  return buffer;
}

}  // namespace

// Rounds half away from zero by adding 0.5 to the scaled magnitude and truncating. With digits 2,
// 0.125 becomes 12.5 + 0.5 = 13, giving 0.13, and -0.125 gives -0.13. Ten or more digits exceed
// the int32 scale, and the value is returned unchanged.
double DataConvert::FloatRound(double value, int digits) {
  if (digits < 0 || !std::isfinite(value)) return value;
  double scale = digits == 2 ? 100.0 : std::pow(10.0, digits);
  if (scale > 2147483647.0) return value;  // no 32-bit scale for it
  int32_t iscale = static_cast<int32_t>(scale);
  int64_t sign = value < 0.0 ? -1 : 1;
  double t = static_cast<double>(iscale) * std::fabs(value) + 0.5;
  // Beyond 2^63 the value has no decimals left at this scale.
  if (t >= kTwo63) return value;
  int64_t k = static_cast<int64_t>(t);
  return static_cast<double>(k * sign) / iscale;
}

// Adding slightly more than 0.5 rounds up values a hair below a half. When k is 0, the sign is
// forced positive, so -0.001 with digits 2 gives 0.0 rather than -0.0.
double DataConvert::FloatRound2(double value, int digits) {
  if (digits < 0 || !std::isfinite(value)) return value;
  double sign = value < 0.0 ? -1.0 : 1.0;
  double scale = digits == 2 ? 100.0 : std::pow(10.0, digits);
  double t = std::fabs(value) * scale + 0.5000001;
  if (!(t < kTwo64)) return value;
  uint64_t k = static_cast<uint64_t>(t);
  if (k == 0) sign = 1.0;
  return static_cast<double>(k) * sign / scale;
}

// With digits -1, the values are compared within an absolute 1e-6. Otherwise both are scaled by
// 10^(digits+1), truncated, and rounded by (x + 5) / 10. With digits 2, 1.25 gives 1250, which
// becomes 125, and 1.25390625 gives 1253, which also becomes 125, so they are equal. Values too
// large to scale are compared exactly.
bool DataConvert::FloatEqual(double a, double b, int digits) {
  if (digits == -1) return std::fabs(a - b) <= 0.000001;
  int m = digits + 1;
  float fscale = m == 2 ? 100.0f : static_cast<float>(std::pow(10.0, m));
  double scale;
  if (fscale >= 0.0f && fscale < 4294967296.0f) {
    scale = static_cast<double>(static_cast<uint32_t>(fscale));
  } else {
    scale = static_cast<double>(fscale);  // no 32-bit scale: keep the float one
  }
  double sa = scale * a;
  double sb = scale * b;
  if (!(std::fabs(sa) < kTwo63) || !(std::fabs(sb) < kTwo63)) return a == b;
  int64_t keyA = (static_cast<int64_t>(sa) + 5) / 10;
  int64_t keyB = (static_cast<int64_t>(sb) + 5) / 10;
  return keyA == keyB;
}

wchar_t* DataConvert::Float2Text(double value, wchar_t* buffer, int digits, bool keepZeros) {
  return CopyOut(FormatNumber(value, digits, keepZeros, &DataConvert::FloatRound), buffer);
}

CString DataConvert::Float2Text(double value, int digits, bool keepZeros) {
  return FormatNumber(value, digits, keepZeros, &DataConvert::FloatRound);
}

// Same as Float2Text but rounds with FloatRound2.
wchar_t* DataConvert::Float2TextEx(double value, wchar_t* buffer, int digits, bool keepZeros) {
  return CopyOut(FormatNumber(value, digits, keepZeros, &DataConvert::FloatRound2), buffer);
}

CString DataConvert::Float2TextEx(double value, int digits, bool keepZeros) {
  return FormatNumber(value, digits, keepZeros, &DataConvert::FloatRound2);
}

wchar_t* DataConvert::Long2Text(int32_t value, wchar_t* buffer) {
  return CopyOut(Long2Text(value), buffer);
}

CString DataConvert::Long2Text(int32_t value) { return Format(L"%d", static_cast<int>(value)); }

wchar_t* DataConvert::I642Text(int64_t value, wchar_t* buffer) {
  return CopyOut(I642Text(value), buffer);
}

CString DataConvert::I642Text(int64_t value) {
  return Format(L"%I64d", static_cast<long long>(value));
}

const wchar_t* DataConvert::Bool2Text(int value) { return value ? L"True" : L"False"; }

// ASCII case-insensitive "true" or "t". Anything else, including null, is false.
bool DataConvert::Text2Bool(const wchar_t* text) {
  if (!text) return false;
  CString upper = AsciiToUpper(text);
  return upper == L"TRUE" || upper == L"T";
}

// The same pointer, or two nulls, counts as equal. Strings of different length differ at the
// shorter one's terminator.
bool DataConvert::StringEqual(const wchar_t* a, const wchar_t* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  for (;; ++a, ++b) {
    if (AsciiLower(*a) != AsciiLower(*b)) return false;
    if (*a == 0) return true;
  }
}

}  // namespace commkit
}  // namespace tessel
