// How the library rounds, compares and prints numbers, and reads booleans.
// The constants are part of every file and screen that shows an amount.
#ifndef TESSEL_COMMKIT_UTIL_DATA_CONVERT_H
#define TESSEL_COMMKIT_UTIL_DATA_CONVERT_H

#include <cstdint>

#include "tessel/config.h"
#include "tessel/foundation/types.h"

namespace tessel {
namespace commkit {

class TESSEL_API DataConvert {
 public:
  // Half away from zero at `digits` decimals through a 32-bit integer scale;
  // digits < 0 returns the value unchanged. Values that cannot be rounded at
  // that scale (non-finite, already integral beyond 64 bits, or digits > 9)
  // come back unchanged too.
  static double FloatRound(double value, int digits);
  // As FloatRound with a double scale and a bias of 0.5000001, so 1.005 at 2
  // digits gives 1.01; a result of zero is +0.0.
  static double FloatRound2(double value, int digits);
  // Equality after rounding the digit after `digits` upward by 5 on a
  // single-precision scale; digits -1 compares within 1e-6.
  static bool FloatEqual(double a, double b, int digits);

  // "%0.Nf" of the value rounded at N = digits (digits < 0: "%f", unrounded),
  // trailing decimal zeros and a bare '.' trimmed unless keepZeros and
  // digits > 0. The buffer must hold the text: "%f" of a large double has
  // more than 300 characters; the string form accepts any value.
  static wchar_t* Float2Text(double value, wchar_t* buffer, int digits, bool keepZeros = false);
  static CString Float2Text(double value, int digits, bool keepZeros = false);
  // As Float2Text, rounding with FloatRound2.
  static wchar_t* Float2TextEx(double value, wchar_t* buffer, int digits, bool keepZeros = false);
  static CString Float2TextEx(double value, int digits, bool keepZeros = false);

  static wchar_t* Long2Text(int32_t value, wchar_t* buffer);
  static CString Long2Text(int32_t value);
  static wchar_t* I642Text(int64_t value, wchar_t* buffer);
  static CString I642Text(int64_t value);

  // "True" or "False" (constant texts).
  static const wchar_t* Bool2Text(int value);
  // True for "TRUE" or "T" in any ASCII letter case; blanks are not trimmed.
  static bool Text2Bool(const wchar_t* text);
  // Equality ignoring ASCII letter case; null equals only null.
  static bool StringEqual(const wchar_t* a, const wchar_t* b);
};

}  // namespace commkit
}  // namespace tessel

#endif
