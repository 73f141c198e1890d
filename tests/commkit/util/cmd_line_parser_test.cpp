/*
 * Checks how the command-line parser splits text into switches that start with '-' or '/'. Each
 * switch may carry a value after ':', which may be quoted. It also covers lookups through HasKey,
 * HasVal and both GetVal forms, iteration with getFirst, isLast and getNext, case folding and
 * duplicates. Parse on a default parser returns true only when some key was stored.
 */
#include <gtest/gtest.h>

#include "tessel/tessel.h"

using tessel::CString;
using tessel::commkit::CCmdLineParser;

TEST(CCmdLineParser, SwitchesValuesAndQuotes) {
  // prog.exe has no switch prefix and is not stored, which leaves four entries; "-D" is found as
  // "d" and iterates as "d".
  CCmdLineParser p(L"prog.exe -a -b:x /c:\"one two\" -D:\"open");
  EXPECT_EQ(p.getVals().size(), 4u);
  EXPECT_TRUE(p.HasKey(L"a"));
  EXPECT_FALSE(p.HasVal(L"a"));
  EXPECT_STREQ(p.GetVal(L"b"), L"x");
  EXPECT_STREQ(p.GetVal(L"c"), L"one two");
  EXPECT_STREQ(p.GetVal(L"d"), L"open");  // no closing quote: to the end
  EXPECT_STREQ(p.GetVal(L"zz"), L"");
  CString v = L"keep";
  // On a miss the output form returns false and leaves the caller's string untouched; on a hit,
  // "B" finds "b" because lookups ignore case by default.
  EXPECT_FALSE(p.GetVal(L"zz", v));
  EXPECT_EQ(v, L"keep");
  EXPECT_TRUE(p.GetVal(L"B", v));
  EXPECT_EQ(v, L"x");
  std::vector<CString> keys;
  for (auto it = p.getFirst(); !p.isLast(it); it = p.getNext(it)) keys.push_back(it->first);
  EXPECT_EQ(keys, (std::vector<CString>{L"a", L"b", L"c", L"d"}));
  EXPECT_EQ(p.getCmdLine(), L"prog.exe -a -b:x /c:\"one two\" -D:\"open");
}

TEST(CCmdLineParser, CaseDuplicatesAndEdges) {
  // With false, lookups ignore case. Of the duplicate "-a" switches the first value, 1, wins, and
  // "-k:" keeps the key with an empty value, so HasVal is false.
  CCmdLineParser lower(L"-Name:1 -a:1 -a:2 -k:", false);
  EXPECT_STREQ(lower.GetVal(L"name"), L"1");
  EXPECT_STREQ(lower.GetVal(L"NAME"), L"1");
  EXPECT_STREQ(lower.GetVal(L"a"), L"1");
  EXPECT_TRUE(lower.HasKey(L"k"));
  EXPECT_FALSE(lower.HasVal(L"k"));

  CCmdLineParser exact(L"-Name:1", true);
  EXPECT_TRUE(exact.getCaseSensitive());
  EXPECT_TRUE(exact.HasKey(L"Name"));
  EXPECT_FALSE(exact.HasKey(L"name"));
  EXPECT_FALSE(exact.HasKey(L"NAME"));

  CCmdLineParser p;
  EXPECT_EQ(p.getCmdLine(), L"");
  EXPECT_FALSE(p.Parse(nullptr));
  EXPECT_FALSE(p.Parse(L"no switches here"));
  EXPECT_FALSE(p.Parse(L"- x"));  // empty key is not stored
  EXPECT_FALSE(p.Parse(L"-"));
  // The switch with an empty key is dropped even though it carries a value, yet "-x" is stored, so
  // Parse succeeds with one entry.
  EXPECT_TRUE(p.Parse(L"-:v -x"));  // empty key with a value skipped, x kept
  EXPECT_EQ(p.getVals().size(), 1u);
  EXPECT_TRUE(p.Parse(L"/last"));
  EXPECT_TRUE(p.HasKey(L"last"));

  CCmdLineParser copy(lower);
  EXPECT_STREQ(copy.GetVal(L"name"), L"1");
}
