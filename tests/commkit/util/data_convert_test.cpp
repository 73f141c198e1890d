/*
 * Tests the DataConvert number helpers: rounding to a number of decimals in two variants,
 * comparing doubles at a precision, and formatting doubles as text with or without trailing zeros.
 * It also covers integer and boolean text and case-insensitive string equality. Tables of cases
 * drive most tests, and each failing case prints its input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tessel/tessel.h"

namespace {

using tessel::commkit::DataConvert;

// Both rounding variants send halves away from zero (2.5 to 3, -2.5 to -3). They differ only where
// the scaled value falls just short of a half, as it does for 1.005.
TEST(DataConvert, RoundingTable) {
  struct Case {
    double value;
    int digits;
    double round, round2;
  } cases[] = {
      {1.005, 2, 1.0, 1.01},    // scaled 100.49999999999999: only the bias lifts it
      {-1.005, 2, -1.0, -1.01},
      {-2.5, 0, -3.0, -3.0},
      {2.5, 0, 3.0, 3.0},
      {1.234567, 4, 1.2346, 1.2346},
      {123.456, 1, 123.5, 123.5},
      {0.125, 2, 0.13, 0.13},
      {1e20, 2, 1e20, 1e20},    // beyond 64-bit integers at this scale: unchanged
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(c.round, DataConvert::FloatRound(c.value, c.digits)) << c.value;
    EXPECT_DOUBLE_EQ(c.round2, DataConvert::FloatRound2(c.value, c.digits)) << c.value;
  }
}

// A negative digit count turns rounding off, so the value comes back as given, NaN included.
TEST(DataConvert, NegativeDigitsAndZeroSign) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(DataConvert::FloatRound(nan, -1)));
  EXPECT_TRUE(std::isnan(DataConvert::FloatRound2(nan, -1)));
  EXPECT_EQ(1.23456, DataConvert::FloatRound(1.23456, -1));
  EXPECT_EQ(1.23456, DataConvert::FloatRound2(1.23456, -3));
  // Values that round to zero come back as +0.0, not -0.0.
  EXPECT_FALSE(std::signbit(DataConvert::FloatRound2(-0.001, 2)));
  EXPECT_FALSE(std::signbit(DataConvert::FloatRound(-0.001, 2)));
  EXPECT_EQ(0.0, DataConvert::FloatRound(-0.001, 2));
  // Digits whose scale does not fit 32 bits leave the value alone.
  EXPECT_EQ(0.123456789012345, DataConvert::FloatRound(0.123456789012345, 12));
  // Infinity passes through FloatRound2 unchanged.
  EXPECT_TRUE(std::isinf(DataConvert::FloatRound2(std::numeric_limits<double>::infinity(), 2)));
}

// With 0 digits, 5.0 and 5.4 both give 5 while 5.5 gives 6. With -1, a gap of 0.0000009 counts as
// equal and 0.0000011 does not. Negative pairs match like their positive twins.
TEST(DataConvert, FloatEqualTable) {
  struct Case {
    double a, b;
    int digits;
    bool equal;
  } cases[] = {
      {1.004, 1.0049, 2, true},
      {1.006, 1.0049, 2, false},
      {1.005, 1.0049, 2, true},  // 1.005 x 1000 truncates to 1004
      {1.0, 1.0000009, -1, true},
      {1.0, 1.0000011, -1, false},
      {-1.004, -1.0049, 2, true},
      {2.44, 2.45, 1, false},    // keys 24 and 25
      {2.41, 2.44, 1, true},
      {5.0, 5.4, 0, true},
      {5.0, 5.5, 0, false},
      {1e30, 1e30, 2, true},     // outside 64-bit keys: exact comparison
      {1e30, 2e30, 2, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.equal, DataConvert::FloatEqual(c.a, c.b, c.digits))
        << c.a << " " << c.b << " " << c.digits;
}

// keepZeros pads the decimals up to the digit count ("1.50"), while without it, or with -1 digits,
// the text is trimmed ("2", "1.5"). Float2TextEx rounds 1.005 to "1.01" where Float2Text gives
// "1.00", and -0.001 prints with no minus sign.
TEST(DataConvert, FloatTextTable) {
  struct Case {
    double value;
    int digits;
    bool keepZeros;
    const wchar_t* text;
    const wchar_t* textEx;
  } cases[] = {
      {1.5, 2, false, L"1.5", L"1.5"},
      {1.5, 2, true, L"1.50", L"1.50"},
      {1.5, -1, false, L"1.5", L"1.5"},
      {1.5, -1, true, L"1.5", L"1.5"},
      {2.0, 3, false, L"2", L"2"},
      {1234.5, 0, false, L"1235", L"1235"},
      {1234.5, 0, true, L"1235", L"1235"},
      {0.0, 2, false, L"0", L"0"},
      {10.0, -1, false, L"10", L"10"},
      {100.0, 2, false, L"100", L"100"},
      {1.005, 2, true, L"1.00", L"1.01"},
      {-0.001, 2, true, L"0.00", L"0.00"},
  };
  wchar_t buffer[400];
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, DataConvert::Float2Text(c.value, c.digits, c.keepZeros)) << c.value;
    EXPECT_EQ(c.textEx, DataConvert::Float2TextEx(c.value, c.digits, c.keepZeros)) << c.value;
    // The buffer overload returns the buffer it was given and writes the same text as the CString
    // form; 400 characters cover every case.
    EXPECT_EQ(buffer, DataConvert::Float2Text(c.value, buffer, c.digits, c.keepZeros));
    EXPECT_STREQ(c.text, buffer);
  }
}

// 1e308 prints as 309 plain digits rather than in exponent form.
TEST(DataConvert, LargeValuesFormatCompletely) {
  std::wstring text = DataConvert::Float2Text(1e308, -1);
  ASSERT_EQ(309u, text.size());
  EXPECT_EQ(L'1', text[0]);
  std::wstring text2 = DataConvert::Float2TextEx(-1.7976931348623157e308, 2, true);
  EXPECT_EQ(L"-17976931348623157", text2.substr(0, 18));
  EXPECT_EQ(L".00", text2.substr(text2.size() - 3));
  // Hundreds of decimals: no rounding scale exists, the text is still complete.
  EXPECT_EQ(L"1.5", DataConvert::Float2Text(1.5, 400));
  // Kept zeros still reach 400 decimals, so "1." plus 400 digits gives 402 characters.
  EXPECT_EQ(402u, DataConvert::Float2TextEx(1.5, 400, true).size());
}

// Bool2Text turns any non-zero value into "True". Text2Bool accepts only "true" in any case or a
// single "t" or "T"; digits, other words, padded text, empty text and null all give false.
TEST(DataConvert, IntegerAndBooleanText) {
  wchar_t buffer[32];
  EXPECT_STREQ(L"-2147483648", DataConvert::Long2Text(INT32_MIN, buffer));
  EXPECT_EQ(L"42", DataConvert::Long2Text(42));
  EXPECT_STREQ(L"-9223372036854775808", DataConvert::I642Text(INT64_MIN, buffer));
  EXPECT_EQ(L"9223372036854775807", DataConvert::I642Text(INT64_MAX));
  EXPECT_STREQ(L"True", DataConvert::Bool2Text(7));
  EXPECT_STREQ(L"False", DataConvert::Bool2Text(0));

  struct Case {
    const wchar_t* text;
    bool value;
  } cases[] = {{L"true", true}, {L"TRUE", true}, {L"tRuE", true}, {L"t", true}, {L"T", true},
               {L"1", false},   {L"yes", false}, {L" TRUE", false}, {L"TRUE ", false},
               {L"", false},    {nullptr, false}};
  for (const Case& c : cases)
    EXPECT_EQ(c.value, DataConvert::Text2Bool(c.text)) << (c.text ? tessel::ToUtf8(c.text) : "null");
}

// Case folding covers ASCII letters only. A null pointer equals only another null, and a string
// never equals its own prefix.
TEST(DataConvert, StringEqual) {
  const wchar_t* same = L"abc";
  EXPECT_TRUE(DataConvert::StringEqual(same, same));
  EXPECT_TRUE(DataConvert::StringEqual(nullptr, nullptr));
  EXPECT_TRUE(DataConvert::StringEqual(L"Name", L"NAME"));
  EXPECT_FALSE(DataConvert::StringEqual(nullptr, L""));
  EXPECT_FALSE(DataConvert::StringEqual(L"", nullptr));
  EXPECT_FALSE(DataConvert::StringEqual(L"\u00C4", L"\u00E4"));  // non-ASCII: no folding
  EXPECT_FALSE(DataConvert::StringEqual(L"Name", L"Names"));
  EXPECT_FALSE(DataConvert::StringEqual(L"Names", L"Name"));
  EXPECT_FALSE(DataConvert::StringEqual(L"[", L"{"));  // '[' is not an upper-case '{'
  EXPECT_TRUE(DataConvert::StringEqual(L"", L""));
}

}  // namespace
