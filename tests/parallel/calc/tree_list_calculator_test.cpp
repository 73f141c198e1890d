/*
 * gtest checks of CTreeListCalculator, which asks an ITreeListCalcProxy to fill an item array and
 * then computes each item through the proxy's calcItem. While a formula is computed, its names
 * come back through getVariableValue. A proxy may pull another item's result through
 * findItemByObject, which with a true flag computes that item first, so each item is computed
 * once. A chain that comes back to an item still being computed throws tessel::Exception listing
 * the stack of names. The file also covers CMetaVariant conversions and copies, per-item metadata
 * on CTreeListCalcItem, and the type-keyed CTypeMetaDataAccess store, including shared use from
 * threads.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tessel/tessel.h"

namespace {

using tessel::CString;
using namespace tessel::parallel;

// A bill of named rows; a row's formula names other rows, whose "value"
// result is fetched (and computed first when needed) through the calculator.
struct Row {
  CString name;
  CString formula;
  // Counts calcItem calls, to prove each row is computed once per run.
  int computed = 0;
};

class RowProxy : public ITreeListCalcProxy {
 public:
  explicit RowProxy(std::vector<Row>& rows) : m_rows(rows) {}

  void fillCalcItems(CTreeListCalcItemArray& items) override {
    // Items keep pointers into the vector, so it must not grow during a run; each row's index
    // becomes its param.
    for (size_t i = 0; i < m_rows.size(); ++i) items.Add(&m_rows[i], this, static_cast<unsigned long>(i));
  }
  CString getItemName(CTreeListCalcItem* item) override { return RowOf(item).name; }
  void calcItem(ITreeListCalculator* calculator, CTreeListCalcItem* item) override {
    Row& row = RowOf(item);
    // Brackets around each computation let the log show nesting order.
    log += row.name + L"(";
    ++row.computed;
    item->setCalcResult(L"value", calculator->calcFormula(row.formula.c_str()));
    log += row.name + L")";
  }
  double getVariableValue(ITreeListCalculator* calculator, const wchar_t* name) override {
    asked.push_back(name);
    for (Row& r : m_rows)
      if (r.name == name) return calculator->findItemByObject(&r, 1)->getCalcResult(L"value", -1);
    return 100;  // not a row: a plain host variable
  }

  static Row& RowOf(CTreeListCalcItem* item) { return *static_cast<Row*>(item->getCalcObject()); }

  CString log;
  std::vector<CString> asked;

 private:
  // Borrowed: the rows must outlive the proxy.
  std::vector<Row>& m_rows;
};

double ValueOf(CTreeListCalculator& calc, size_t i) {
  return calc.getCalcResultArray().GetAt(i)->getCalcResult(L"value", -1);
}

TEST(TreeListCalculator, DependenciesAreComputedFirstAndOnce) {
  // A needs B, B needs C (two levels of formulas nested inside A's formula);
  // A uses C again after B's nested computation has finished.
  std::vector<Row> rows = {{L"A", L"B+C*2"}, {L"B", L"C+1"}, {L"C", L"5"}, {L"D", L"A-x"}};
  RowProxy proxy(rows);
  CTreeListCalculator calc;
  calc.calcTreeList(&proxy);

  // A's computation runs B, which runs C; the outer loop then skips B and C as complete and moves
  // to D.
  EXPECT_EQ(CString(L"A(B(C(C)B)A)D(D)"), proxy.log);
  for (const Row& r : rows) EXPECT_EQ(1, r.computed) << r.name;
  const CTreeListCalcItemArray& items = calc.getCalcResultArray();
  ASSERT_EQ(4u, items.GetCount());
  EXPECT_DOUBLE_EQ(16, ValueOf(calc, 0));
  EXPECT_DOUBLE_EQ(6, ValueOf(calc, 1));
  EXPECT_DOUBLE_EQ(5, ValueOf(calc, 2));
  EXPECT_DOUBLE_EQ(-84, ValueOf(calc, 3));
  for (size_t i = 0; i < items.GetCount(); ++i) {
    EXPECT_TRUE(items[i]->hasCalcComplete());
    EXPECT_EQ(&proxy, items[i]->getParentObject());
    EXPECT_EQ(i, items[i]->getCalcParam());
  }
  EXPECT_EQ(&proxy, calc.getCalcProxy());

  // A second run starts from fresh items.
  rows[2].formula = L"1";
  proxy.log.clear();
  calc.calcTreeList(&proxy);
  EXPECT_DOUBLE_EQ(4, ValueOf(calc, 0));
  EXPECT_EQ(2, rows[0].computed);

  calc.clearCalcResult();
  EXPECT_TRUE(calc.getCalcResultArray().IsEmpty());
}

TEST(TreeListCalculator, NestingIsReportedWithTheStack) {
  struct Case {
    std::vector<Row> rows;
    const wchar_t* message;
    std::vector<bool> complete;
  };
  Case cases[] = {
      {{{L"A", L"B+1"}, {L"B", L"A+1"}}, L"A 存在嵌套，计算堆栈：B,A,", {false, false}},
      {{{L"A", L"A*2"}}, L"A 存在嵌套，计算堆栈：A,", {false}},
      {{{L"X", L"1"}, {L"甲", L"乙"}, {L"乙", L"丙+X"}, {L"丙", L"甲"}},
       L"甲 存在嵌套，计算堆栈：丙,乙,甲,",
       {true, false, false, false}},
  };
  for (Case& c : cases) {
    RowProxy proxy(c.rows);
    CTreeListCalculator calc;
    try {
      calc.calcTreeList(&proxy);
      ADD_FAILURE() << "no nesting found";
    } catch (const tessel::Exception& e) {
      EXPECT_EQ(CString(c.message), e.what());
    }
    const CTreeListCalcItemArray& items = calc.getCalcResultArray();
    ASSERT_EQ(c.complete.size(), items.GetCount());
    for (size_t i = 0; i < items.GetCount(); ++i) EXPECT_EQ(c.complete[i], items[i]->hasCalcComplete()) << i;
  }

  // The interrupted chain does not haunt the next run.
  std::vector<Row> rows = {{L"A", L"B+1"}, {L"B", L"A+1"}};
  RowProxy proxy(rows);
  CTreeListCalculator calc;
  EXPECT_THROW(calc.calcTreeList(&proxy), tessel::Exception);
  // After the throw, the same calculator runs cleanly once B no longer refers to A: A = 2+1 = 3.
  rows[1].formula = L"2";
  calc.calcTreeList(&proxy);
  EXPECT_DOUBLE_EQ(3, ValueOf(calc, 0));
}

// Runs a callback as the computation of the first item.
class ProbeProxy : public ITreeListCalcProxy {
 public:
  // Each element's address is one item's object; items have no parent and param 0.
  std::vector<int> objects;
  std::function<void(ITreeListCalculator*)> probe;
  int variableCalls = 0;
  std::vector<CString> asked;
  int computed = 0;

  void fillCalcItems(CTreeListCalcItemArray& items) override {
    for (int& o : objects) items.Add(&o, nullptr, 0);
  }
  CString getItemName(CTreeListCalcItem*) override { return L"item"; }
  void calcItem(ITreeListCalculator* calculator, CTreeListCalcItem* item) override {
    ++computed;
    if (!objects.empty() && item->getCalcObject() == &objects[0] && probe) probe(calculator);
  }
  double getVariableValue(ITreeListCalculator*, const wchar_t* name) override {
    asked.push_back(name);
    // The values 1.5, 3, 4.5 and so on follow the order of the calls.
    return 1.5 * static_cast<double>(++variableCalls);
  }
};

TEST(TreeListCalculator, FindItemByObject) {
  ProbeProxy proxy;
  proxy.objects = {1, 2, 3};
  int stranger = 0;
  CTreeListCalcItem* second = nullptr;
  proxy.probe = [&](ITreeListCalculator* calc) {
    // Flag 0 only looks the item up; flag 1 computes it on the spot.
    second = calc->findItemByObject(&proxy.objects[1], 0);
    EXPECT_FALSE(second->hasCalcComplete());
    EXPECT_EQ(1, proxy.computed);  // found, not computed
    CTreeListCalcItem* third = calc->findItemByObject(&proxy.objects[2], 1);
    EXPECT_TRUE(third->hasCalcComplete());
    EXPECT_EQ(2, proxy.computed);
    try {
      calc->findItemByObject(&stranger, 1);
      ADD_FAILURE() << "unknown object found";
    } catch (const tessel::Exception& e) {
      EXPECT_EQ(CString(L"findItemByObject()：要查找的对象不存在。"), e.what());
    }
  };
  CTreeListCalculator calc;
  calc.calcTreeList(&proxy);
  // The third item, computed inside the probe, is not computed again by the outer loop.
  EXPECT_EQ(3, proxy.computed);  // each once
  EXPECT_EQ(calc.getCalcResultArray()[1], second);
  // The array holds three items, so index 3 is out of range.
  EXPECT_THROW(calc.getCalcResultArray().GetAt(3), tessel::CAtlException);
}

TEST(TreeListCalculator, FindItemByObjectGivesTheFirstOfTwins) {
  int shared = 0;
  struct Twins : ProbeProxy {
    int* object;
    void fillCalcItems(CTreeListCalcItemArray& items) override {
      items.Add(object, nullptr, 7);
      items.Add(object, nullptr, 8);
    }
  } proxy;
  proxy.object = &shared;
  CTreeListCalculator calc;
  calc.calcTreeList(&proxy);
  // With two items on one object, the first added (param 7) is returned.
  EXPECT_EQ(7u, calc.findItemByObject(&shared, 0)->getCalcParam());
  calc.clearCalcResult();
  // After clearCalcResult no item is left to find.
  EXPECT_THROW(calc.findItemByObject(&shared, 0), tessel::Exception);
}

TEST(TreeListCalculator, CalcFormula) {
  ProbeProxy proxy;
  proxy.objects = {1};
  struct Case {
    const wchar_t* formula;
    const wchar_t* error;  // null: computes
    double value;
    std::vector<CString> asked;
  };
  // Variables are 1.5, 3, 4.5, ... in the order they are asked for; a name
  // asked twice takes the later value at every occurrence.
  const Case cases[] = {
      {L"", nullptr, 0.0, {}},
      {L"a+a*b", nullptr, 3 + 3 * 4.5, {L"a", L"a", L"b"}},
      {L"-x*2", nullptr, -3, {L"x"}},
      {L"长*(宽+1)", nullptr, 1.5 * 4, {L"长", L"宽"}},
      {L"1/(a-a)", L"发生除0错误。", 0, {L"a", L"a"}},
      {L"(1 2)", L"遇到了错误()表达式。", 0, {}},
      {L"1+\x01", L"存在不可知别的字符“asc:1”。", 0, {}},
  };
  for (const Case& c : cases) {
    proxy.probe = [&](ITreeListCalculator* calc) {
      proxy.variableCalls = 0;
      proxy.asked.clear();
      if (c.error) {
        try {
          calc->calcFormula(c.formula);
          ADD_FAILURE() << "computed";
        } catch (const tessel::Exception& e) {
          EXPECT_EQ(CString(c.error), e.what());
        }
      } else {
        EXPECT_DOUBLE_EQ(c.value, calc->calcFormula(c.formula));
      }
      EXPECT_EQ(c.asked, proxy.asked);
    };
    CTreeListCalculator calc;
    calc.calcTreeList(&proxy);
  }
  CTreeListCalculator calc;
  // Before any run there is no proxy; a null formula gives 0 and names count as 0.
  EXPECT_DOUBLE_EQ(0.0, calc.calcFormula(nullptr));
  EXPECT_DOUBLE_EQ(3.0, calc.calcFormula(L"a+3"));  // no proxy yet: variables are 0
}

TEST(TreeListCalculator, FormulaFailureEndsTheRun) {
  std::vector<Row> rows = {{L"A", L"1"}, {L"B", L"A/0"}, {L"C", L"2"}};
  RowProxy proxy(rows);
  CTreeListCalculator calc;
  try {
    calc.calcTreeList(&proxy);
    ADD_FAILURE() << "computed";
  } catch (const tessel::Exception& e) {
    // The formula error leaves calcTreeList as an exception carrying the calculator's message.
    EXPECT_EQ(CString(L"发生除0错误。"), e.what());
  }
  // The run ends at B, so C is never computed.
  EXPECT_EQ(0, rows[2].computed);
}

TEST(MetaVariant, Conversions) {
  struct Case {
    CMetaVariant value;
    long asLong;
    double asDouble;
    bool asBool;
    const wchar_t* text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Text converts through its leading number (" -3kg" is -3), doubles truncate toward zero, and
  // bool follows the truncated long, so 0.9 and 0.5 are false. Only text values give text; other
  // kinds give null.
  const Case cases[] = {
      {CMetaVariant(), 0, 0.0, false, nullptr},
      {CMetaVariant(L"12.7"), 12, 12.7, true, L"12.7"},
      {CMetaVariant(L"0.9"), 0, 0.9, false, L"0.9"},
      {CMetaVariant(L" -3kg"), -3, -3.0, true, L" -3kg"},
      {CMetaVariant(L"abc"), 0, 0.0, false, L"abc"},
      {CMetaVariant(2.9), 2, 2.9, true, nullptr},
      {CMetaVariant(-2.9), -2, -2.9, true, nullptr},
      {CMetaVariant(0.5), 0, 0.5, false, nullptr},
      {CMetaVariant(true), 1, 1.0, true, nullptr},
      {CMetaVariant(false), 0, 0.0, false, nullptr},
      {CMetaVariant(-7L), -7, -7.0, true, nullptr},
      {CMetaVariant(1e300), LONG_MIN, 1e300, true, nullptr},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(c.asLong, static_cast<long>(c.value)) << i;
    EXPECT_DOUBLE_EQ(c.asDouble, static_cast<double>(c.value)) << i;
    EXPECT_EQ(c.asBool, static_cast<bool>(c.value)) << i;
    const wchar_t* text = c.value;
    if (c.text)
      EXPECT_EQ(CString(c.text), text) << i;
    else
      EXPECT_EQ(nullptr, text) << i;
  }
  CMetaVariant n(nan);
  EXPECT_TRUE(std::isnan(static_cast<double>(n)));
  // Like 1e300, NaN gives LONG_MIN as a long.
  EXPECT_EQ(LONG_MIN, static_cast<long>(n));
}

TEST(MetaVariant, CopiesOwnTheirText) {
  CMetaVariant a(L"first");
  CMetaVariant b(a);
  CMetaVariant c;
  c = a;
  a = L"second";
  EXPECT_EQ(CString(L"first"), static_cast<const wchar_t*>(b));
  EXPECT_EQ(CString(L"first"), static_cast<const wchar_t*>(c));
  EXPECT_EQ(CString(L"second"), static_cast<const wchar_t*>(a));
  // Assigning a variant its own text, or itself through a reference, keeps the text intact.
  a = static_cast<const wchar_t*>(a);  // from its own text
  EXPECT_EQ(CString(L"second"), static_cast<const wchar_t*>(a));
  CMetaVariant& alias = a;
  a = alias;
  EXPECT_EQ(CString(L"second"), static_cast<const wchar_t*>(a));
  a = 4.25;
  // Assigning a number drops the held text.
  EXPECT_EQ(nullptr, static_cast<const wchar_t*>(a));
  EXPECT_DOUBLE_EQ(4.25, static_cast<double>(a));
  b.clearData();
  EXPECT_EQ(nullptr, static_cast<const wchar_t*>(b));
  EXPECT_EQ(0, static_cast<long>(b));
}

TEST(MetaDataAccess, ItemStore) {
  CTreeListCalcItem item(nullptr, nullptr, 0);
  item.setMetaData(L"qty", CMetaVariant(3L));
  item.setMetaData(L"unit", CMetaVariant(L"m3"));
  item.setCalcResult(L"price", 2.5);
  // Each getter's default applies only to an absent key; a present value of another kind converts,
  // and text asked of a number is null.
  EXPECT_EQ(nullptr, item.getMetaString(L"qty", L"default"));  // not a text: null, not the default
  EXPECT_EQ(CString(L"default"), item.getMetaString(L"absent", L"default"));
  EXPECT_EQ(CString(L"m3"), item.getMetaString(L"unit", nullptr));
  EXPECT_EQ(3, item.getMetaLong(L"qty", -1));
  EXPECT_EQ(-1, item.getMetaLong(L"absent", -1));
  EXPECT_TRUE(item.getMetaBool(L"qty", false));
  EXPECT_TRUE(item.getMetaBool(L"absent", true));
  EXPECT_DOUBLE_EQ(2.5, item.getCalcResult(L"price", 0));
  EXPECT_DOUBLE_EQ(9.5, item.getCalcResult(L"absent", 9.5));
  EXPECT_EQ(2, item.getMetaLong(L"price", 0));
  // Results and metadata share one map: qty, unit and price make three entries, and this call
  // overwrites qty.
  item.setCalcResult(L"qty", 0.25);  // replaces
  EXPECT_DOUBLE_EQ(0.25, item.getMetaDouble(L"qty", 0));
  EXPECT_FALSE(item.getMetaBool(L"qty", true));
  EXPECT_EQ(3u, item.getMetaDataMap()->size());
}

TEST(TypeMetaDataAccess, TypedStore) {
  CTypeMetaDataAccess store;
  // An absent type or name gives the default; getValue returns false and leaves out unchanged.
  EXPECT_EQ(42, store.getLongValue(1, L"x", 42));  // absent type
  CMetaVariant out(L"untouched");
  EXPECT_FALSE(store.getValue(1, L"x", out));
  store.setValue(1, L"x", CMetaVariant(L"12.7"));
  store.setValue(1, L"y", CMetaVariant(2.9));
  store.setValue(2, L"x", CMetaVariant(true));
  EXPECT_EQ(42, store.getLongValue(1, L"absent", 42));
  EXPECT_EQ(12, store.getLongValue(1, L"x", 0));
  EXPECT_DOUBLE_EQ(12.7, store.getDoubleValue(1, L"x", 0));
  EXPECT_EQ(2, store.getLongValue(1, L"y", 0));
  EXPECT_TRUE(store.getBoolValue(2, L"x", false));
  EXPECT_EQ(CString(L"12.7"), store.getStringValue(1, L"x", nullptr));
  EXPECT_EQ(nullptr, store.getStringValue(1, L"y", L"def"));
  EXPECT_EQ(CString(L"def"), store.getStringValue(3, L"y", L"def"));
  ASSERT_TRUE(store.getValue(1, L"y", out));
  EXPECT_DOUBLE_EQ(2.9, static_cast<double>(out));

  EXPECT_EQ(2u, store.getTypeMap(1)->size());
  // Asking for the map of an unknown type creates it empty.
  EXPECT_TRUE(store.getTypeMap(5)->empty());  // created
  store.RemoveAllByType(1);
  EXPECT_FALSE(store.getValue(1, L"x", out));
  EXPECT_TRUE(store.getBoolValue(2, L"x", false));
  store.RemoveAll();
  EXPECT_FALSE(store.getBoolValue(2, L"x", false));
}

TEST(TypeMetaDataAccess, SharedBetweenThreads) {
  CTypeMetaDataAccess store;
  const int kThreads = 4, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kRounds; ++i) {
        CString name = L"n" + std::to_wstring(i % 50);
        // Each thread writes its own type t and also the shared type 100.
        store.setValue(t, name.c_str(), CMetaVariant(static_cast<long>(i)));
        store.setValue(100, name.c_str(), CMetaVariant(L"shared text"));
        const wchar_t* s = store.getStringValue(100, name.c_str(), L"shared text");
        EXPECT_NE(nullptr, s);
        EXPECT_GE(store.getLongValue(t, name.c_str(), -1), 0);
        // Types 200 and up are never written, so these removals only race with the other calls.
        if (i % 500 == 0) store.RemoveAllByType(200 + t);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // The last write to n49 comes at i = 1999 (1999 % 50 is 49), so it holds kRounds-1.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kRounds - 1, store.getLongValue(t, L"n49", -1));
  // Type 100 ends with the 50 names n0 to n49.
  EXPECT_EQ(50u, store.getTypeMap(100)->size());
}

}  // namespace
