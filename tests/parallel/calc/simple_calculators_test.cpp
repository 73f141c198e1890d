/*
 * gtest checks of the chain calculators CSimple2Calculator and CSimpleTextCalculator against one
 * shared table, of their fixed limits, of CSimpleTextCalculator's text modes, of copying and
 * assignment, of the IFormulaCalculator interface, and of the reduction-based CSimpleCalculator.
 * Calls go AnalyseFormula, then SetVariableValue, then CalculateAnalyse, while CalculateFormula
 * analyses and computes a number-only formula in one step. Results come back as int, 1 for success
 * and 0 for failure, with the reason in GetLastError.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tessel/tessel.h"

namespace {

using tessel::CString;
using namespace tessel::parallel;

// Both chain calculators share one grammar: the same table holds for both.
struct NumberCase {
  const wchar_t* formula;
  // ok is the expected int return, 1 or 0.
  int ok;
  double value;
  const wchar_t* error;
};

// Signs are taken before numbers and parentheses (2*-3, 2--3) but not before a name (-a).
// Whitespace between tokens is skipped, yet a leading tab is reported as character 9. An empty
// pair () fails with no message at all.
const NumberCase kChainCases[] = {
    {L"2+3*4", 1, 14, L""},
    {L"(2+3)*4", 1, 20, L""},
    {L"8/2/2", 1, 2, L""},
    {L"10-2-3", 1, 5, L""},
    {L"-3*2", 1, -6, L""},
    {L"2*-3", 1, -6, L""},
    {L"2--3", 1, 5, L""},
    {L"-(1+2)", 1, -3, L""},
    {L"+(4)", 1, 4, L""},
    {L"1.2.3+0", 1, 1.2, L""},
    {L" 2 \t + \r\n 3 ", 1, 5, L""},
    {L"-a", 0, 0, L"运算符 - 前后要有两个数值。"},
    {L"2*", 0, 0, L"运算符 * 前后要有两个数值。"},
    {L"1/0", 0, 0, L"发生除0错误。"},
    {L"2 3", 0, 0, L"计算式分析不完整。"},
    {L"2)", 0, 0, L"计算式分析不完整。"},
    {L"(2", 0, 0, L"没找到左括号。"},
    {L"", 0, 0, L"空表达式。"},
    {L"   ", 0, 0, L"空表达式。"},
    {L"()", 0, 0, L""},
    {L"\t1", 0, 0, L"不可知别的字符“asc:9”。"},
    {L"1+\x01", 0, 0, L"不可知别的字符“asc:1”。"},
};

TEST(ChainCalculators, NumberTable) {
  for (const NumberCase& c : kChainCases) {
    CSimple2Calculator two;
    // A fresh pair per row, so no row inherits tables from the previous one.
    std::unique_ptr<CSimpleTextCalculator> text(new CSimpleTextCalculator());
    double r2 = -99;
    int ok2 = two.CalculateFormula(c.formula, r2);
    EXPECT_EQ(c.ok, ok2) << c.formula;
    EXPECT_EQ(CString(c.error), two.GetLastError()) << c.formula;
    if (c.ok) EXPECT_DOUBLE_EQ(c.value, r2) << c.formula;

    double rt = -99;
    CString s;
    // The computation runs only if analysis succeeded; mode 1 asks for a number.
    int okt = text->AnalyseFormula(c.formula) && text->CalculateAnalyse(1, rt, s);
    EXPECT_EQ(c.ok, okt) << c.formula;
    EXPECT_EQ(CString(c.error), text->GetLastError()) << c.formula;
    if (c.ok) EXPECT_DOUBLE_EQ(c.value, rt) << c.formula;
  }
}

TEST(ChainCalculators, LimitsRefuseWithoutOverrun) {
  CSimple2Calculator calc;
  double r = 0;
  // more tokens than the table holds
  std::wstring many;
  // 600 "1+" pairs and a final 1 make 1201 tokens, past the 1024-node table.
  for (int i = 0; i < 600; ++i) many += L"1+";
  many += L"1";
  EXPECT_EQ(0, calc.CalculateFormula(many.c_str(), r));
  EXPECT_EQ(CString(L"结点数量超过1024。"), calc.GetLastError());
  // longer than the buffer
  std::wstring longText(5000, L'1');
  EXPECT_EQ(0, calc.AnalyseFormula(longText.c_str()));
  EXPECT_NE(CString(), calc.GetLastError());
  // a name of 255 characters
  std::wstring name(255, L'x');
  EXPECT_EQ(0, calc.AnalyseFormula((name + L"+1").c_str()));
  EXPECT_EQ(L"变量名超长 " + name + L" 。", CString(calc.GetLastError()));
  // a digit run longer than 126 continues as a new literal
  std::wstring digits(200, L'1');
  EXPECT_EQ(0, calc.AnalyseFormula(digits.c_str()));
  EXPECT_EQ(CString(L"计算式分析不完整。"), calc.GetLastError());
  // 300 nested parentheses
  std::wstring nested = std::wstring(300, L'(') + L"7" + std::wstring(300, L')');
  // Deep nesting alone stays within the table: 300 levels compute to 7.
  ASSERT_EQ(1, calc.CalculateFormula(nested.c_str(), r)) << calc.GetLastError();
  EXPECT_EQ(7, r);
  // a sign before each of many parentheses inserts a 0 each: the table fills
  std::wstring signs;
  for (int i = 0; i < 400; ++i) signs += L"-(";
  signs += L"1" + std::wstring(400, L')');
  EXPECT_EQ(0, calc.AnalyseFormula(signs.c_str()));
  EXPECT_EQ(CString(L"结点数量超过1024。"), calc.GetLastError());
}

TEST(SimpleTextCalculator, VariablesAndTextMode) {
  CSimpleTextCalculator calc;
  // Names may be non-ASCII text.
  ASSERT_EQ(1, calc.AnalyseFormula(L"长*宽"));
  calc.SetVariableValue(L"长", 3.0);
  calc.SetVariableValue(L"宽", 4.0);
  double r = 0;
  CString text;
  // Mode 1 computes 3*4; mode 0 instead renders the formula with the values put in.
  ASSERT_EQ(1, calc.CalculateAnalyse(1, r, text));
  EXPECT_EQ(12, r);
  ASSERT_EQ(1, calc.CalculateAnalyse(0, r, text));
  EXPECT_EQ(CString(L"3*4"), text);
  // the two-argument form computes nothing in this class
  EXPECT_EQ(0, calc.CalculateAnalyse(r));
  EXPECT_EQ(0, calc.CalculateFormula(L"1+1", r));

  struct TextCase {
    const wchar_t* formula;
    const wchar_t* expected;
  } cases[] = {{L"A+B", L"abcdef"}, {L"A*B", L"abc*def"}, {L"A+2", L"abc+2"}};
  for (const TextCase& c : cases) {
    ASSERT_EQ(1, calc.AnalyseFormula(c.formula));
    calc.SetVariableValue(L"A", L"abc");
    calc.SetVariableValue(L"B", L"def");
    ASSERT_EQ(1, calc.CalculateAnalyse(2, r, text));
    EXPECT_EQ(CString(c.expected), text) << c.formula;
  }

  // Text mode divides nothing: x/0 succeeds and renders as "4/".
  ASSERT_EQ(1, calc.AnalyseFormula(L"x/0"));
  calc.SetVariableValue(L"x", 4.0);
  ASSERT_EQ(1, calc.CalculateAnalyse(0, r, text));
  EXPECT_EQ(CString(L"4/"), text);

  // a variable bound to 0 after a text keeps that text
  ASSERT_EQ(1, calc.AnalyseFormula(L"y"));
  calc.SetVariableValue(L"y", L"t");
  calc.SetVariableValue(L"y", 0.0);
  ASSERT_EQ(1, calc.CalculateAnalyse(0, r, text));
  EXPECT_EQ(CString(L"t"), text);
}

TEST(SimpleTextCalculator, NumberFormatAndCopy) {
  // (2, true) renders numbers with two fixed decimals; the default trims them.
  CSimpleTextCalculator fixed(2, true), plain;
  for (CSimpleTextCalculator* c : {&fixed, &plain}) {
    ASSERT_EQ(1, c->AnalyseFormula(L"v"));
    c->SetVariableValue(L"v", 1.5);
  }
  double r;
  CString a, b;
  fixed.CalculateAnalyse(0, r, a);
  plain.CalculateAnalyse(0, r, b);
  EXPECT_EQ(CString(L"1.50"), a);
  EXPECT_EQ(CString(L"1.5"), b);

  // a copy works on its own tables
  CSimpleTextCalculator src;
  ASSERT_EQ(1, src.AnalyseFormula(L"a+b*2"));
  CSimpleTextCalculator copy(src);
  // Re-analysing the source afterwards must not reach the copy: 1+3*2 gives 7.
  src.AnalyseFormula(L"9");
  copy.SetVariableValue(L"a", 1);
  copy.SetVariableValue(L"b", 3);
  ASSERT_EQ(1, copy.CalculateAnalyse(1, r, a));
  EXPECT_EQ(7, r);
}

// An assigned calculator works on its own tables and forgets what it held.
template <class Calc>
void ExpectAssignedCopyStandsAlone() {
  std::unique_ptr<Calc> src(new Calc()), dst(new Calc());
  ASSERT_EQ(1, src->AnalyseFormula(L"a+b*2"));
  // The target first holds more names and nodes, so stale entries would show in the list below.
  ASSERT_EQ(1, dst->AnalyseFormula(L"x*y*z+1+2+3+(4)"));
  *dst = *src;
  src->AnalyseFormula(L"9");
  std::vector<CString> names;
  // Only a and b remain after assignment, each listed once here.
  EXPECT_EQ(2, dst->GetVariableList(names));
  EXPECT_EQ((std::vector<CString>{L"a", L"b"}), names);
  dst->SetVariableValue(L"a", 1);
  dst->SetVariableValue(L"b", 3);
  double r = 0;
  ASSERT_EQ(1, dst->CalculateAnalyse(r)) << dst->GetLastError();
  EXPECT_EQ(7, r);
}

TEST(FormulaCalculators, AssignedCopyStandsAlone) {
  ExpectAssignedCopyStandsAlone<CSimple2Calculator>();
  ExpectAssignedCopyStandsAlone<CSimpleCalculator>();
}

TEST(FormulaCalculators, VariableListAndTestCalculate) {
  std::unique_ptr<IFormulaCalculator> calcs[] = {
      std::unique_ptr<IFormulaCalculator>(new CSimpleTextCalculator()),
      std::unique_ptr<IFormulaCalculator>(new CSimple2Calculator()),
      std::unique_ptr<IFormulaCalculator>(new CSimpleCalculator())};
  for (auto& c : calcs) {
    // Through the interface, the list is appended to and repeats a name for each occurrence, while
    // the return counts the three added entries.
    ASSERT_EQ(1, c->AnalyseFormula(L"a+a*b"));
    std::vector<CString> names{L"keep"};
    EXPECT_EQ(3, c->GetVariableList(names));
    EXPECT_EQ((std::vector<CString>{L"keep", L"a", L"a", L"b"}), names);
    // Mode 0 refuses any formula that still contains a variable and names the first one.
    EXPECT_EQ(0, c->TestCalculate(L"a+1", 0));
    EXPECT_EQ(CString(L"存在变量名“a”。"), c->GetLastError());
  }
  // a=2, b=4: 2+2*4
  EXPECT_EQ(1, calcs[1]->TestCalculate(L"a+a*b", 1));
  EXPECT_EQ(1, calcs[2]->TestCalculate(L"a+a*b", 1));
  // CSimpleTextCalculator cannot do the numeric test and returns 0.
  EXPECT_EQ(0, calcs[0]->TestCalculate(L"a+a*b", 1));
  // With the test value b=4, the divisor b-4 is 0.
  EXPECT_EQ(0, calcs[1]->TestCalculate(L"a/(b-4)", 1));
  EXPECT_EQ(CString(L"发生除0错误。"), calcs[1]->GetLastError());
}

TEST(SimpleCalculator, ReductionTable) {
  // A sign directly inside parentheses fails (-(1+2) works, (-(1+2)) does not), and every
  // unbalanced or empty input gives the same message.
  const NumberCase cases[] = {
      {L"2+3*4", 1, 14, L""},
      {L"(2+3)*4", 1, 20, L""},
      {L"-(1+2)", 1, -3, L""},
      {L"2*-(1+2)", 1, -6, L""},
      {L"8/2/2", 1, 2, L""},
      {L"((1+2)*(3+4))", 1, 21, L""},
      {L"(-(1+2))", 0, 0, L"运算符“-”左右两边应为数值或变量。"},
      {L"()", 0, 0, L"遇到了空()表达式。"},
      {L"(1 2)", 0, 0, L"遇到了错误()表达式。"},
      {L"(1+2", 0, 0, L"无法完成计算。"},
      {L"1+2)", 0, 0, L"无法完成计算。"},
      {L"", 0, 0, L"无法完成计算。"},
      {L"1/(2-2)", 0, 0, L"发生除0错误。"},
      {L"\t1", 0, 0, L"存在不可知别的字符“asc:9”。"},
  };
  for (const NumberCase& c : cases) {
    CSimpleCalculator calc;
    double r = -99;
    EXPECT_EQ(c.ok, calc.CalculateFormula(c.formula, r)) << c.formula;
    EXPECT_EQ(CString(c.error), calc.GetLastError()) << c.formula;
    if (c.ok) EXPECT_DOUBLE_EQ(c.value, r) << c.formula;
  }
  CSimpleCalculator calc;
  // This calculator accepts a sign before a name, which the chain grammar refuses (see below).
  ASSERT_EQ(1, calc.AnalyseFormula(L"-x"));
  calc.SetVariableValue(L"x", 5);
  double r = 0;
  ASSERT_EQ(1, calc.CalculateAnalyse(r));
  EXPECT_EQ(-5, r);
  // the computation consumed the list: only the result is left
  ASSERT_EQ(1, calc.CalculateAnalyse(r));
  EXPECT_EQ(-5, r);

  CSimple2Calculator two;
  ASSERT_EQ(0, two.AnalyseFormula(L"-x"));
  EXPECT_EQ(CString(L"运算符 - 前后要有两个数值。"), two.GetLastError());
}

}  // namespace
