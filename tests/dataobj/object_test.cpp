// Variant objects and property maps through the public headers.
#include <gtest/gtest.h>

#include <vector>

#include "tessel/tessel.h"

using tessel::CString;
using tessel::data::CObject;
using tessel::data::CPropMap;
using tessel::data::eChars;
using tessel::data::eFloat;
using tessel::data::eInteger;

// Text objects with equal content point at one pooled record whose _nRefCount counts the holders,
// whether they were built from a literal or from a CString.
TEST(CObject, EqualTextsShareOnePooledRecord) {
  CObject a(L"abc-pool-share");
  {
    CObject b(L"abc-pool-share");
    ASSERT_EQ(a.GetData(), b.GetData());
    EXPECT_EQ(a.GetData()->_nRefCount, 2);
    CObject c(CString(L"abc-pool-share"));
    EXPECT_EQ(c.GetData(), a.GetData());
    EXPECT_EQ(a.GetData()->_nRefCount, 3);
  }
  // Leaving the scope drops b and c, so the count returns to 1.
  EXPECT_EQ(a.GetData()->_nRefCount, 1);
  EXPECT_EQ(a.ToString(), L"abc-pool-share");
  EXPECT_NE(CObject(L"abd").GetData(), a.GetData());
}

// Floats compare within a small tolerance: 1.0 matches 1.0000005 but not 1.00001. Values of
// different types never match, so 1 differs from 1.0 and the text "7" differs from the integer 7.
TEST(CObject, EqualityByTypeAndValue) {
  EXPECT_TRUE(CObject(1.0) == CObject(1.0000005));
  EXPECT_FALSE(CObject(1.0) == CObject(1.00001));
  EXPECT_FALSE(CObject(1) == CObject(1.0));
  EXPECT_TRUE(CObject(1) != CObject(1.0));
  EXPECT_TRUE(CObject(7) == CObject(7));
  EXPECT_FALSE(CObject(L"7") == CObject(7));
  EXPECT_TRUE(CObject(L"x") == CObject(eChars, L"x"));
}

// eFloat and eInteger objects parse their text. Literally on a float gives the same text as
// Float2TextEx with -1 digits.
TEST(CObject, ConversionsAndLiterally) {
  CObject f(eFloat, L"2.5");
  EXPECT_EQ(f.GetType(), eFloat);
  EXPECT_DOUBLE_EQ(f.ToDouble(), 2.5);
  EXPECT_EQ(f.Literally(), tessel::commkit::DataConvert::Float2TextEx(2.5, -1, false));
  EXPECT_EQ(CObject(7).Literally(), L"7");
  EXPECT_EQ(CObject(eInteger, L"-42").ToInt(), -42);
  EXPECT_EQ(CObject(L"t").Literally(), L"t");

  CObject text(L"abc");
  // Reading a value as another type gives the empty default: text reads as 0 and a number reads as
  // empty text. TryToString then reports false and clears the output.
  EXPECT_EQ(text.ToInt(), 0);
  EXPECT_EQ(text.ToDouble(), 0.0);
  EXPECT_EQ(CObject(3).ToString(), L"");
  EXPECT_STREQ(CObject(3).ToChar(), L"");
  CString out = L"old";
  EXPECT_FALSE(CObject(3).TryToString(out));
  EXPECT_EQ(out, L"");
  EXPECT_TRUE(text.TryToString(out));
  EXPECT_EQ(out, L"abc");
}

TEST(CObject, UnsupportedTypeLeavesNoValueAndNeverFails) {
  // An unknown type number leaves the object typeless (0) with every read empty. A copy stays
  // typeless, and assigning a valid object makes it usable again.
  CObject o(static_cast<tessel::data::eBasicDataType>(9), L"1");
  EXPECT_EQ(static_cast<int>(o.GetType()), 0);
  EXPECT_EQ(o.ToInt(), 0);
  EXPECT_EQ(o.Literally(), L"");
  CObject copy(o);
  EXPECT_EQ(static_cast<int>(copy.GetType()), 0);
  copy = CObject(5);
  EXPECT_EQ(copy.ToInt(), 5);
}

TEST(CObject, CopyAndAssignment) {
  CObject a(L"copy-me");
  CObject b(3.5);
  b = a;
  // Assigning text shares the record and raises its count, while numeric objects each get their
  // own record.
  EXPECT_EQ(b.GetData(), a.GetData());
  EXPECT_EQ(a.GetData()->_nRefCount, 2);
  CObject c(1);
  CObject d(c);
  EXPECT_NE(d.GetData(), c.GetData());  // numbers are copied, not shared
  EXPECT_EQ(d.ToInt(), 1);

  // Self-assignment keeps the value, also for the last reference of a text.
  CObject solo(L"only-one-holder");
  CObject& alias = solo;
  // Self-assignment on the sole holder must not free the record first, so the text and a count of
  // 1 survive.
  solo = alias;
  EXPECT_EQ(solo.ToString(), L"only-one-holder");
  EXPECT_EQ(solo.GetData()->_nRefCount, 1);
  // Reassigning the record that b already holds leaves the count at 2.
  b = a;
  EXPECT_EQ(a.GetData()->_nRefCount, 2);
}

namespace {
// Collects the keys in the map's iteration order.
std::vector<int> Keys(const CPropMap& m) {
  std::vector<int> keys;
  tessel::data::POSITION pos = m.GetStartPosition();
  while (pos) keys.push_back(m.GetNextKey(pos));
  return keys;
}
}  // namespace

// Iteration walks buckets in ascending order and, within a bucket, from newest to oldest. So 3, 13
// and 23, all in bucket 3, come out as 23, 13, 3, and the two negative keys, hashed as unsigned,
// come last.
TEST(CPropMap, BucketOrderNewestFirstAndNegativeKeys) {
  CPropMap m;
  m.Init();
  m.SetAt(3, new CObject(3));
  m.SetAt(13, new CObject(13));
  m.SetAt(23, new CObject(23));
  m.SetAt(1, new CObject(1));
  m.SetAt(-7, new CObject(-7));
  m.SetAt(INT32_MIN, new CObject(INT32_MIN));
  // -7 as unsigned is 4294967289 (bucket 9); INT32_MIN as unsigned 2147483648 (bucket 8).
  EXPECT_EQ(Keys(m), (std::vector<int>{1, 23, 13, 3, INT32_MIN, -7}));
  EXPECT_EQ(m.GetCount(), 6);
  EXPECT_EQ(m.GetValue(-7)->ToInt(), -7);
  EXPECT_EQ(m.GetValue(INT32_MIN)->ToInt(), INT32_MIN);
  EXPECT_EQ(m.GetValue(33), nullptr);
  // DeleteAll frees the values and leaves the map empty.
  m.DeleteAll();
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_EQ(m.GetStartPosition(), nullptr);
}

TEST(CPropMap, ReplaceRemoveDeleteAndRecycle) {
  CPropMap m;
  // Before Init, lookups and removal simply fail, and SetValue then fills the map without an
  // explicit Init.
  EXPECT_EQ(m.GetValue(1), nullptr);  // before Init
  EXPECT_FALSE(m.RemoveKey(1));
  for (int k = 0; k < 25; ++k) m.SetValue(k, new CObject(k));
  EXPECT_EQ(m.GetCount(), 25);
  m.SetAt(5, new CObject(L"five"));  // replaces and deletes the old value
  EXPECT_EQ(m.GetValue(5)->ToString(), L"five");
  EXPECT_EQ(m.GetCount(), 25);

  CObject* kept = nullptr;
  ASSERT_TRUE(m.Lookup(7, kept));
  // RemoveKey unlinks the entry without deleting its value, so the pointer from Lookup stays valid
  // until it is deleted here. DeleteKey frees the value, and a second call finds nothing; with
  // these two removed, 25 entries drop to 23.
  EXPECT_TRUE(m.RemoveKey(7));  // unlinked, now the caller's
  EXPECT_EQ(kept->ToInt(), 7);
  delete kept;
  EXPECT_FALSE(m.Lookup(7, kept));
  EXPECT_TRUE(m.DeleteKey(17));
  EXPECT_FALSE(m.DeleteKey(17));
  EXPECT_EQ(m.GetCount(), 23);
  EXPECT_EQ(m.Find(22)->m_key, 22);
  tessel::data::POSITION p = m.GetPosition(22);
  EXPECT_EQ(m.GetKeyAt(p), 22);
  EXPECT_EQ(m.GetValueAt(p)->ToInt(), 22);
  EXPECT_EQ(m.Find(27), nullptr);
  EXPECT_EQ(Keys(m).size(), 23u);

  std::vector<CObject*> values;
  for (tessel::data::POSITION pos = m.GetStartPosition(); pos;) values.push_back(m.GetNextValue(pos));
  // RemoveAll drops the entries but not the values, which is why they are collected first and
  // deleted by hand.
  m.RemoveAll();  // values stay alive
  EXPECT_EQ(m.GetCount(), 0);
  for (CObject* v : values) delete v;
  m.SetAt(4, new CObject(4));  // usable again after RemoveAll
  EXPECT_EQ(Keys(m), std::vector<int>{4});
  m.DeleteAll();
}
