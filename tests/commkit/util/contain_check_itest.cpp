// Code lists: the pieces, the cache (each piece parsed once), and threads.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "commkit/util/contain_check_cache.h"
#include "tessel/tessel.h"

using tessel::commkit::CContainCheck;
using tessel::commkit::ContainCheckParseCount;

// The expected lengths show the prefix running up to the trailing number, and for "A01" and "A001"
// also over its leading zeros; an all-digit code such as "05" has no prefix, and a code without
// digits is all prefix.
TEST(CContainCheck, PrefixLength) {
  EXPECT_EQ(CContainCheck::GetPrefixLength(L"1-1"), 2);
  EXPECT_EQ(CContainCheck::GetPrefixLength(L"A01"), 2);
  EXPECT_EQ(CContainCheck::GetPrefixLength(L"A001"), 3);
  EXPECT_EQ(CContainCheck::GetPrefixLength(L"05"), 0);
  EXPECT_EQ(CContainCheck::GetPrefixLength(L""), 0);
  EXPECT_EQ(CContainCheck::GetPrefixLength(L"AB"), 2);
  EXPECT_EQ(CContainCheck::GetPrefixLength(L"A-B-7"), 4);
}

// A list is made of comma-separated pieces. Empty pieces match nothing, a piece with a leading
// space does not match the trimmed code, letters compare with case, and a bound beyond 32 bits
// such as 9999999999 still admits 7.
TEST(CContainCheck, Pieces) {
  struct Case {
    const wchar_t* code;
    const wchar_t* list;
    bool in;
  } cases[] = {
      {L"A01", L"A01^9", true},   {L"A09", L"A01^9", true},   {L"A02", L"A01^9", false},
      {L"A011", L"A01^9", false}, {L"5", L"05", true},        {L"05", L"05", false},
      {L"A0", L"A0~3", true},     {L"A02", L"A0~3", true},    {L"A03", L"A0~3", true},
      {L"A04", L"A0~3", false},   {L"A00", L"A0~3", false},   {L"A0", L"A01~A10", true},
      {L"A01", L"A01~A10", false}, {L"A05", L"A01~A10", false}, {L"A010", L"A01~10", true},
      {L"A09", L"A01~10", true},  {L"A10", L"A01~10", false}, {L"a2", L"a1~3", true},
      {L"A2", L"a1~3", false},    {L"1-20", L"1-1~20", true}, {L"1-21", L"1-1~20", false},
      {L"A0", L"A01~5", true},    {L"X", L"X5~1", true},      {L"X3", L"X5~1", false},
      {L"x", L"", false},         {L"x", L",,,", false},      {L"B2", L",A1, B2,,B2", true},
      {L"B2", L" B2", false},     {L"7", L"1~9999999999", true}, {L"", L"A1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CContainCheck::Check(c.code, c.list), c.in) << c.code << " in " << c.list;
}

// The two-piece list is parsed piece by piece on the first Check, and the next two Checks reuse
// the cache, so the count rises by 2. After ClearCache the lone piece "Q1~5" is parsed again,
// which makes 3.
TEST(CContainCheck, EachPieceParsedOnce) {
  CContainCheck::ClearCache();
  long before = ContainCheckParseCount();
  EXPECT_TRUE(CContainCheck::Check(L"Q3", L"Q1~5,R1^7"));
  EXPECT_TRUE(CContainCheck::Check(L"R7", L"Q1~5,R1^7"));
  EXPECT_FALSE(CContainCheck::Check(L"R8", L"Q1~5,R1^7"));
  EXPECT_EQ(ContainCheckParseCount() - before, 2);
  CContainCheck::ClearCache();
  EXPECT_TRUE(CContainCheck::Check(L"Q3", L"Q1~5"));
  EXPECT_EQ(ContainCheckParseCount() - before, 3);
}

TEST(CContainCheck, EightThreadsParseEachPieceOnce) {
  CContainCheck::ClearCache();
  long before = ContainCheckParseCount();
  const wchar_t* list = L"T1~50,U01^9,V05,W1-1~20,X0~3,Y1~Y9,Z1,Z2,Z3,Z4";
  std::vector<std::thread> threads;
  std::vector<int> hits(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (CContainCheck::Check(L"T" + std::to_wstring(i % 60 + 1), list)) ++hits[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // Each thread checks T1 to T60 in turn, and only T1 to T50 are in the list. 200 calls are three
  // full rounds of 60 with 50 hits each (150), plus T1 to T20 (20 hits), so 170.
  for (int h : hits) EXPECT_EQ(h, 200 / 60 * 50 + 20);
  // All ten pieces are parsed exactly once even though eight threads use the cache at the same
  // time.
  EXPECT_EQ(ContainCheckParseCount() - before, 10);
}
