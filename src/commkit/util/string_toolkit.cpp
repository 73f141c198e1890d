/*
 * Turns amounts into formal Chinese numeral text and offers small helpers for dot-separated words,
 * version comparison, number checks and trimming. ConversionMoney rounds through DataConvert,
 * splits the result with CountWord and ReadWord, and builds the integer part with IntegerText,
 * which reads digits in groups of four from the right. CompareVersion rests on the same word
 * helpers and on WToI. GetPingYinFirstLetter converts each wide character to code page 936 and
 * looks up its two bytes in a range table.
 */
#include "tessel/commkit/util/string_toolkit.h"

#include <string>
#include <vector>

#include "commkit/util/wtoi.h"
#include "platform/platform.h"
#include "tessel/commkit/util/data_convert.h"
#include "tessel/foundation/text.h"

namespace tessel {
namespace commkit {

namespace {

const wchar_t* const kNumerals[] = {L"零", L"壹", L"贰", L"叁", L"肆", L"伍", L"陆", L"柒", L"捌", L"玖"};

const wchar_t* Numeral(wchar_t digit) {
  // Non-digits map to empty text, so callers can append the result without checking.
  return digit >= L'0' && digit <= L'9' ? kNumerals[digit - L'0'] : L"";
}

bool EndsWith(const CString& s, const wchar_t* tail) {
  CString t = tail;
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

CString IntegerText(const CString& digits) {
  static const wchar_t* const kSectionUnits[] = {L"", L"万", L"亿", L"万亿"};
  static const wchar_t* const kDigitUnits[] = {L"", L"拾", L"佰", L"仟"};
  // Built least significant first as pieces; a multi-character unit is one
  // piece, so reversing the piece order keeps its reading order.
  std::vector<CString> pieces;
  size_t n = digits.size();
  // s counts groups of four digits from the right; each group pushes its section unit, then its
  // digit units and numerals, all in reverse reading order.
  for (size_t s = 0; s * 4 < n; ++s) {
    size_t unitAt = pieces.size();
    if (s < 4) pieces.push_back(kSectionUnits[s]);
    int zeros = 0;
    bool seen = false;
    for (size_t i = 0; i < 4 && s * 4 + i < n; ++i) {
      wchar_t d = digits[n - 1 - (s * 4 + i)];
      if (d == L'0') {
        ++zeros;
        // Zeros below a group's lowest nonzero digit are dropped; zeros above it become 零, and
        // runs are merged at the end. E.g. "1005" pushes 伍, 零, 零, 仟, 壹 (with empty units), reads
        // 壹仟零零伍 and collapses to 壹仟零伍.
        if (seen) pieces.push_back(L"零");
        continue;
      }
      seen = true;
      pieces.push_back(kDigitUnits[i]);
      pieces.push_back(Numeral(d));
    }
    // A group of all zeros puts 零 in place of its section unit (零亿 for the third group), so the
    // gap stays marked.
    if (zeros == 4 && s != 0 && s < 4) pieces[unitAt] = s == 3 ? L"零亿" : L"零";
  }
  CString text;
  for (size_t i = pieces.size(); i-- > 0;) text += pieces[i];
  CString collapsed;
  for (wchar_t c : text)
    if (!(c == L'零' && !collapsed.empty() && collapsed.back() == L'零')) collapsed += c;
  return collapsed;
}

}  // namespace

CString CStringToolkit::ConversionMoney(double amount) {
  double a = amount < 0.0 ? -amount : amount;
  bool negative = amount < 0.0;
  // Anything below 0.01 in size reads as 零元 before any rounding.
  if (a < 0.01) return L"零元";
  CString rounded = DataConvert::Float2TextEx(a, 2, false);
  CString fraction;
  // Two words mean the rounded text has a part after the dot. Its first digit is always written,
  // as 零 when zero, but 角 follows only a nonzero one. A second digit shows only when nonzero, with
  // 分: "05" gives 零伍分 and "50" gives 伍角.
  if (CountWord(rounded, L'.') == 2) {
    CString f = ReadWord(rounded, 2, L'.');
    fraction += Numeral(f[0]);
    if (f[0] > L'0' && f[0] <= L'9') fraction += L"角";
    if (f.size() > 1 && f[1] > L'0' && f[1] <= L'9') {
      fraction += Numeral(f[1]);
      fraction += L"分";
    }
  }
  CString intDigits = rounded.substr(0, rounded.find(L'.'));
  // Below 1 the integer digits are "0", which IntegerText turns into empty text.
  CString text = IntegerText(intDigits);
  if (!fraction.empty())
    text += L"元";
  else if (!EndsWith(text, L"元") && a >= 1.0)
    text += L"元";
  // With no integer part the lone 元 is dropped, so 0.5 yields 伍角 and then 伍角整.
  if (text == L"元") text.clear();
  CString result = text + fraction;
  // 整 is added when the text ends at 元 or 角, e.g. 12 gives 壹拾贰元整 when the rounded text is "12".
  if (!result.empty() && (EndsWith(result, L"元") || EndsWith(result, L"角"))) result += L"整";
  if (negative) result = Format(L"负%s", result.c_str());
  return result;
}

// Counts runs of non-separator characters, so leading, trailing and doubled separators add no
// empty words: "1..2." counts 2.
int CStringToolkit::CountWord(const CString& text, wchar_t separator) {
  int count = 0;
  bool inWord = false;
  for (wchar_t c : text) {
    if (c == separator) {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++count;
    }
  }
  return count;
}

// n is 1-based over the same runs; an n below 1 or past the last word gives empty text.
CString CStringToolkit::ReadWord(const CString& text, int n, wchar_t separator) {
  int count = 0;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == separator) ++i;
    if (i >= text.size()) break;
    size_t start = i;
    while (i < text.size() && text[i] != separator) ++i;
    if (++count == n) return text.substr(start, i - start);
  }
  return CString();
}

// Compares word by word over a's first na words, where count caps na. With -1, all words are
// compared and a longer version with an equal prefix wins. E.g. "1.2.10" against "1.2.9" differs
// at word 3, and 9 <= 10 returns 1.
int CStringToolkit::CompareVersion(const CString& a, const CString& b, int count) {
  int na = CountWord(a, L'.');
  int nb = CountWord(b, L'.');
  if (count != -1 && count < na) na = count;
  for (int i = 1; i <= na; ++i) {
    // b ran out of words first, so a counts as greater.
    if (nb < i) return 1;
    CString wa = ReadWord(a, i, L'.');
    CString wb = ReadWord(b, i, L'.');
    // Words are compared as numbers by WToI, but only once their text differs.
    if (wa != wb) return WToI(wb.c_str()) <= WToI(wa.c_str()) ? 1 : -1;
  }
  if (count == -1) {
    if (nb < na) return 1;
    if (na < nb) return -1;
  }
  return 0;
}

bool CStringToolkit::CheckIsNumber(const CString& text) {
  bool dot = false;
  for (size_t i = 0; i < text.size(); ++i) {
    wchar_t c = text[i];
    if (c >= L'0' && c <= L'9') continue;
    // A sign is allowed only first and not alone; a single dot only between other characters.
    if ((c == L'+' || c == L'-') && i == 0 && text.size() > 1) continue;
    if (c == L'.' && !dot && i != 0 && i + 1 != text.size()) {
      dot = true;
      continue;
    }
    return false;
  }
  return true;
}

int CStringToolkit::FindLastChar(const CString& text, wchar_t ch, int start) {
  if (start < 0) return -1;
  // start counts the positions skipped from the end: for "a.b.c" and '.', start 0 finds 3 and
  // start 2 finds 1.
  for (long long i = static_cast<long long>(text.size()) - start - 1; i >= 0; --i)
    if (text[static_cast<size_t>(i)] == ch) return static_cast<int>(i);
  return -1;
}

long CStringToolkit::StrToIntW(const CString& text) { return WToI(text.c_str()); }

CString CStringToolkit::IntToStr(long value) { return Format(L"%ld", value); }

// %f gives six decimals, which TrimNumberString cuts back, e.g. 2.5 becomes "2.5".
CString CStringToolkit::DblToStr(double value) { return TrimNumberString(Format(L"%f", value)); }

CString CStringToolkit::TrimNumberString(const CString& text) {
  // Without a dot nothing is trimmed, so "100" keeps its zeros.
  if (text.find(L'.') == CString::npos) return text;
  size_t lead = 0;
  while (lead < text.size() && text[lead] == L'0') ++lead;
  CString s = text.substr(lead);
  if (s.empty()) return L"0";
  size_t e = s.size() - 1;
  while (e >= 1 && s[e] == L'0') --e;
  s.resize(e + 1);
  if (s[0] == L'.') s.insert(s.begin(), L'0');
  if (s.back() == L'.') s.pop_back();
  return s.empty() ? CString(L"0") : s;
}

CString CStringToolkit::Trim(const CString& text) {
  auto blank = [](wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\v' || c == L'\f'; };
  size_t b = 0, e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  return text.substr(b, e - b);
}

CString CStringToolkit::GetPingYinFirstLetter(const CString& text) {
  static const int kStarts[] = {1601, 1637, 1833, 2078, 2274, 2302, 2433, 2594, 2787, 3106, 3212, 3472,
                                3635, 3722, 3730, 3858, 4027, 4086, 4390, 4558, 4684, 4925, 5249, 5600};
  static const char kLetters[] = "abcdefghjklmnopqrstwxyz";
  CString out;
  for (wchar_t c : text) {
    if (c < 0x80) {
      out += c;
      continue;
    }
    // GB2312 (within code page 936) gives the region/position bytes.
    std::string gb = platform::WideToMultiByte(&c, 1, 936);
    // Characters that do not become exactly two bytes are dropped.
    if (gb.size() != 2) continue;
    int b1 = static_cast<unsigned char>(gb[0]);
    int b2 = static_cast<unsigned char>(gb[1]);
    // Each byte is offset by 160 and combined as first*100+second. E.g. bytes 0xC0,0xA5 give 3205,
    // inside [3106, 3212), so index 9 is hit and kLetters[9] is appended.
    int code = (b1 - 160) * 100 + (b2 - 160);
    // Only 23 ranges are tested, each ending at the next start, so codes below the first start or
    // at or above the last one give no letter and the character is dropped.
    for (int i = 0; i < 23; ++i) {
      if (code >= kStarts[i] && code < kStarts[i + 1]) {
        out += static_cast<wchar_t>(kLetters[i]);
        break;
      }
    }
  }
  return out;
}

}  // namespace commkit
}  // namespace tessel
