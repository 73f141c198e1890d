/*
 * Unit tests of the text helpers: Format with Windows printf meanings on every platform, UTF-16
 * and UTF-8 conversions, ANSI code page 936, and ASCII-only case folding.
 */
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tessel/tessel.h"

namespace {

TEST(Format, WindowsMeaningOnEveryPlatform) {
  // Windows meanings: %s takes a wide string, %S a narrow one, %c a wide character and %I64d a
  // 64-bit integer.
  struct Case {
    std::wstring got, want;
  } cases[] = {
      {tessel::Format(L"%s|%5s|%-4s|", L"中", L"ab", L"c"), L"中|   ab|c   |"},
      {tessel::Format(L"%S", "narrow"), L"narrow"},
      {tessel::Format(L"%d %u %x %X %05d", -3, 7u, 255u, 255u, 42), L"-3 7 ff FF 00042"},
      {tessel::Format(L"%I64d %lld %ld", 1LL << 40, -(1LL << 40), 5L), L"1099511627776 -1099511627776 5"},
      {tessel::Format(L"%.2f %g %%", 1.005, 0.5), L"1.00 0.5 %"},
      {tessel::Format(L"%c%c", L'a', L'中'), L"a中"},
      {tessel::Format(L"%.3s", L"abcdef"), L"abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, c.got);
}

TEST(Utf16, SurrogatePairsRoundTrip) {
  // The emoji lies outside the 16-bit range, so three characters become four UTF-16 units and
  // eight bytes.
  std::wstring s = L"a\U0001F600b";
  std::u16string u = tessel::ToUtf16(s);
  ASSERT_EQ(4u, u.size());
  EXPECT_EQ(0xD83D, u[1]);
  EXPECT_EQ(0xDE00, u[2]);
  EXPECT_EQ(s, tessel::FromUtf16(u.data(), u.size()));
  std::string bytes;
  tessel::AppendUtf16LE(bytes, s.data(), s.size());
  EXPECT_EQ(8u, bytes.size());
  EXPECT_EQ(s, tessel::FromUtf16LE(bytes.data(), bytes.size()));
  EXPECT_EQ(4u, tessel::Utf16Length(s.data(), s.size()));
}

TEST(Utf8, RoundTripAndReplacement) {
  std::wstring s = L"价\U0001F600x";
  EXPECT_EQ(s, tessel::FromUtf8(tessel::ToUtf8(s)));
  // A lone lead byte becomes one U+FFFD, and the "a" after it is still read.
  EXPECT_EQ(std::wstring(1, wchar_t(0xFFFD)) + L"a", tessel::FromUtf8(std::string("\xC3" "a")));
}

TEST(AnsiCodePage, Gbk936ReadsWhatAChineseWindowsWrote) {
  const char gbk[] = "\xD6\xD0\xCE\xC4";  // 中文 in code page 936
  EXPECT_EQ(L"中文", tessel::AnsiToWide(gbk, 4, 936));
  // Makes 936 the default for calls that give no code page.
  tessel_test::ScopedAnsiCodePage codePage(936);
  EXPECT_EQ(L"中文", tessel::AnsiToWide(gbk, 4));
  EXPECT_EQ(std::string(gbk), tessel::WideToAnsi(L"中文"));
}

TEST(AsciiCase, FoldsAsciiOnly) {
  EXPECT_TRUE(tessel::AsciiEqualNoCase(L"Data.XML", L"data.xml"));
  // Non-ASCII letters are left as they are.
  EXPECT_FALSE(tessel::AsciiEqualNoCase(L"Ä", L"ä"));
  EXPECT_EQ(L"abcÄ", tessel::AsciiToLower(L"ABCÄ"));
}

}  // namespace
