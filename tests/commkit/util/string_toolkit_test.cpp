/*
 * Tests CStringToolkit: amounts written as Chinese currency text, word counting and reading with a
 * separator, version comparison, number checks and conversions, trimming and pinyin initials.
 */
#include <gtest/gtest.h>

#include "tessel/tessel.h"

using tessel::commkit::CStringToolkit;

// Amounts round to two decimals first, so 1.999 becomes two yuan and both 0.001 and -0.001 become
// zero with no sign. Whole-yuan and whole-jiao amounts end with 整, while amounts with fen do not.
TEST(CStringToolkit, ConversionMoney) {
  struct Case {
    double amount;
    const wchar_t* text;
  } cases[] = {
      {0.001, L"零元"},           {0.0, L"零元"},
      {1, L"壹元整"},             {1.5, L"壹元伍角整"},
      {1.05, L"壹元零伍分"},      {0.5, L"伍角整"},
      {0.05, L"零伍分"},          {1001, L"壹仟零壹元整"},
      {10010, L"壹万零壹拾元整"}, {10000, L"壹万元整"},
      {100000000, L"壹亿零元整"}, {-12.34, L"负壹拾贰元叁角肆分"},
      {1.999, L"贰元整"},         {105000.07, L"壹拾万伍仟元零柒分"},
      {20.3, L"贰拾元叁角整"},    {-0.001, L"零元"},
  };
  for (const Case& c : cases) EXPECT_EQ(CStringToolkit::ConversionMoney(c.amount), c.text) << c.amount;
}

// Empty words between separators are not counted. ReadWord numbers the remaining words from 1, so
// word 2 of "a..b" is "b" and word 3 is empty.
TEST(CStringToolkit, WordsAndVersions) {
  EXPECT_EQ(CStringToolkit::CountWord(L"a..b", L'.'), 2);
  EXPECT_EQ(CStringToolkit::CountWord(L"", L'.'), 0);
  EXPECT_EQ(CStringToolkit::ReadWord(L"a..b", 2, L'.'), L"b");
  EXPECT_EQ(CStringToolkit::ReadWord(L"a..b", 3, L'.'), L"");
  EXPECT_EQ(CStringToolkit::ReadWord(L".x.", 1, L'.'), L"x");

  // Parts compare as numbers, so 11 beats 2. When one version runs out of parts the longer one is
  // greater, unless the third argument limits the comparison to that many parts.
  EXPECT_EQ(CStringToolkit::CompareVersion(L"4.3.11.61", L"4.3.2"), 1);
  EXPECT_EQ(CStringToolkit::CompareVersion(L"4.3", L"4.3.0"), -1);
  EXPECT_EQ(CStringToolkit::CompareVersion(L"4.3", L"4.3.0", 2), 0);
  EXPECT_EQ(CStringToolkit::CompareVersion(L"4.3.2", L"4.3.11"), -1);
  EXPECT_EQ(CStringToolkit::CompareVersion(L"1.01", L"1.1"), 1);
  EXPECT_EQ(CStringToolkit::CompareVersion(L"1.1", L"1.01"), 1);
  EXPECT_EQ(CStringToolkit::CompareVersion(L"4.3.0", L"4.3"), 1);
  EXPECT_EQ(CStringToolkit::CompareVersion(L"2.0", L"2.0"), 0);
}

TEST(CStringToolkit, Numbers) {
  // The empty string counts as a number, while a bare sign, a trailing point, an exponent and
  // leading space do not.
  for (const wchar_t* yes : {L"-1.5", L"+.5", L"", L"0", L"12.25"}) EXPECT_TRUE(CStringToolkit::CheckIsNumber(yes)) << yes;
  for (const wchar_t* no : {L"-", L"1.", L".5", L"1.2.3", L"1e5", L"1-", L" 1"})
    EXPECT_FALSE(CStringToolkit::CheckIsNumber(no)) << no;
  // The third argument counts occurrences back from the end: 0 is the last 'c' at index 5, and 1
  // is the one before it at index 2. A negative count, or more occurrences than exist, gives -1.
  EXPECT_EQ(CStringToolkit::FindLastChar(L"abcabc", L'c', 0), 5);
  EXPECT_EQ(CStringToolkit::FindLastChar(L"abcabc", L'c', 1), 2);
  EXPECT_EQ(CStringToolkit::FindLastChar(L"abcabc", L'c', -1), -1);
  EXPECT_EQ(CStringToolkit::FindLastChar(L"abc", L'a', 9), -1);
  // StrToIntW skips leading spaces and stops at the first non-digit. It returns 0 when no digit
  // comes first and clamps overflow to INT_MAX.
  EXPECT_EQ(CStringToolkit::StrToIntW(L"  -42abc"), -42);
  EXPECT_EQ(CStringToolkit::StrToIntW(L"x1"), 0);
  EXPECT_EQ(CStringToolkit::StrToIntW(L"99999999999"), 2147483647);
  EXPECT_EQ(CStringToolkit::IntToStr(-17), L"-17");
  EXPECT_EQ(CStringToolkit::DblToStr(5.0), L"5");
  EXPECT_EQ(CStringToolkit::DblToStr(0.75), L"0.75");
  EXPECT_EQ(CStringToolkit::DblToStr(12.5), L"12.5");
  EXPECT_EQ(CStringToolkit::DblToStr(0.0), L"0");
  EXPECT_EQ(CStringToolkit::DblToStr(-3.25), L"-3.25");
  EXPECT_EQ(CStringToolkit::TrimNumberString(L"0100"), L"0100");  // no "." : unchanged
  // When there is a decimal point, both leading and trailing zeros are removed.
  EXPECT_EQ(CStringToolkit::TrimNumberString(L"007.500"), L"7.5");
  EXPECT_EQ(CStringToolkit::Trim(L" \t a b \r\n"), L"a b");
}

TEST(CStringToolkit, PinyinInitials) {
  // ASCII letters and digits pass through, Chinese characters become their initial, and other
  // characters are dropped.
  EXPECT_EQ(CStringToolkit::GetPingYinFirstLetter(L"中国Ab1"), L"zgAb1");
  EXPECT_EQ(CStringToolkit::GetPingYinFirstLetter(L"阿爸吃"), L"abc");
  EXPECT_EQ(CStringToolkit::GetPingYinFirstLetter(L"€"), L"");
}
