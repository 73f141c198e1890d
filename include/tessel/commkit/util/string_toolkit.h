// Money text in Chinese capital numerals and other text helpers.
#ifndef TESSEL_COMMKIT_UTIL_STRING_TOOLKIT_H
#define TESSEL_COMMKIT_UTIL_STRING_TOOLKIT_H

#include "tessel/foundation/types.h"

namespace tessel {
namespace commkit {

class TESSEL_API CStringToolkit {
 public:
  static CString ConversionMoney(double amount);
  static int CountWord(const CString& text, wchar_t separator);
  static CString ReadWord(const CString& text, int n, wchar_t separator);
  static int CompareVersion(const CString& a, const CString& b, int count = -1);
  static bool CheckIsNumber(const CString& text);
  static int FindLastChar(const CString& text, wchar_t ch, int start);
  static long StrToIntW(const CString& text);
  static CString IntToStr(long value);
  static CString DblToStr(double value);
  static CString TrimNumberString(const CString& text);
  static CString Trim(const CString& text);
  // Pinyin initials of GB2312 Chinese characters; ASCII copied.
  static CString GetPingYinFirstLetter(const CString& text);
};

}  // namespace commkit
}  // namespace tessel

#endif
