/*
 * Table-driven gtest checks of the two formula analysers, CPoeCalculator and CPoeCalculator2, of
 * the adapters built on them, and of the NameMapId singleton. Each case runs a fresh calculator
 * and compares the success flag, the exact GetLastError text and the result. The two analysers
 * differ on defined points: the first applies a leading minus before ^ (-2^2 is 4) and treats an
 * unknown call as 0 unless function checking is on. The second takes ^ before the minus (-2^2 is
 * -4), works left to right (2^3^2 is 64), and needs a CPoeCalcFunction table set before Calculate.
 * A final differential test feeds random formulas from their shared grammar to four calculators
 * and demands equal results, or a division failure in all of them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/tessel.h"

namespace {

using tessel::CString;
using namespace tessel::commkit;
using tessel::parallel::CFormulaCalculator;
using tessel::parallel::CFormulaCalculator2;

// One table row: ok is the expected return of Calculate, value is checked only when ok is true,
// and error is the exact text GetLastError must give afterwards, empty on success.
struct Case {
  const wchar_t* formula;
  bool ok;
  double value;
  const wchar_t* error;
};

TEST(PoeCalculator, Table) {
  // Backslash works on truncated operands and yields the remainder, as the rows show: 7.9\2.9
  // becomes 7 and 2 and gives 1, and 5\0.5 truncates the divisor to 0 and fails. With checking
  // off, foo(1) computes to 0 instead of failing.
  const Case cases[] = {
      {L"2+3*4", true, 14, L""},
      {L"2^3*2", true, 16, L""},
      {L"-2^2", true, 4, L""},
      {L"7\\2", true, 1, L""},
      {L"-7\\2", true, -1, L""},
      {L"7.9\\2.9", true, 1, L""},
      {L"5\\0.5", false, 0, L"除数为0"},
      {L"1/0", false, 0, L"除数为0"},
      {L"1<2", true, 1, L""},
      {L"3=1+2", true, 2, L""},
      {L"a<=b", false, 0, L"期望是变量,在'<'之后"},
      {L"sin(0)", true, 0, L""},
      {L"max(2,5)", true, 5, L""},
      {L"max(2)", false, 0, L"函数“max”参数个数不正确"},
      {L"intex(2.5,0)", true, 3, L""},
      {L"intex(2.1,1)", true, 3, L""},
      {L"intex(-2.5,0)", true, -2, L""},
      {L"abs(-2.7)", true, 2, L""},
      {L"iif(0.5,1,2)", true, 2, L""},
      {L"iif(1,1,2)+min(3,max(1,2))", true, 3, L""},
      {L"sqrt(0.0000004)", true, 0, L""},
      {L"(1,2)", false, 0, L"左括号左边不是函数，但括号内有多个参数"},
      {L"1)", false, 0, L"无对应的左括号"},
      {L"(1", false, 0, L"计算失败，剩余表达式：(1"},
      {L"foo(1)", true, 0, L""},
      {L"(2+3)*(4-1)", true, 15, L""},
      {L"", false, 0, L"空表达式"},
      {L"1,", false, 0, L"计算失败，剩余表达式：1,"},
      {L"max(1,)", false, 0, L"逗号无有效的左值或右值"},
      {L"2*", false, 0, L"“*”无左或右运算值"},
      {L"a\x01", false, 0, L"无效的字符\"\x01\""},
  };
  for (const Case& c : cases) {
    // A fresh calculator per row keeps one row's error or variables out of the next.
    CPoeCalculator calc;
    double r = -99;
    // StyleAnalyseCalculate parses and computes in one call.
    EXPECT_EQ(c.ok, calc.Calculate(c.formula, &r, StyleAnalyseCalculate)) << c.formula;
    EXPECT_EQ(CString(c.error), calc.GetLastError()) << c.formula;
    // r starts at -99, so a success that leaves the result unwritten fails this check.
    if (c.ok) EXPECT_DOUBLE_EQ(c.value, r) << c.formula;
  }
  CPoeCalculator strict;
  // With function checking on, an unknown name already fails at analysis, and analysis alone
  // accepts a null result pointer.
  strict.SetIsAnalyseFunciton(true);
  EXPECT_FALSE(strict.Calculate(L"foo(1)", nullptr, StyleAnalyse));
  EXPECT_EQ(CString(L"函数“foo”没定义"), strict.GetLastError());
  // A single 1025-character name is refused for its length.
  EXPECT_FALSE(strict.Calculate(std::wstring(1025, L'x').c_str(), nullptr, StyleAnalyse));
  EXPECT_EQ(CString(L"表达式太长"), strict.GetLastError());
}

TEST(PoeCalculator, VariablesAndStyles) {
  CPoeCalculator calc;
  // Analysis registers each name once, with value 0 until set.
  ASSERT_TRUE(calc.Calculate(L"a+b", nullptr, StyleAnalyse));
  EXPECT_EQ(2, calc.GetVariableCount());
  double v = -1;
  calc.GetVariableValue(L"a", &v);
  EXPECT_EQ(0, v);
  calc.SetVariableValue(L"a", 2);
  calc.SetVariableValue(L"b", 3);
  // Setting a name the formula lacks still adds it, here as index 2.
  calc.SetVariableValue(L"c", 9);
  EXPECT_EQ(3, calc.GetVariableCount());
  EXPECT_EQ(CString(L"c"), calc.GetVariableName(2));
  double r = 0;
  // A null formula with StyleCalculate reuses the stored analysis: 2+3 gives 5.
  ASSERT_TRUE(calc.Calculate(nullptr, &r, StyleCalculate));
  EXPECT_EQ(5, r);
  EXPECT_EQ(26, calc.GetFunctionCount());
  // An unknown call is stored as a variable named by its text, with the spaces removed.
  ASSERT_TRUE(calc.Calculate(L"foo (1, 2)", nullptr, StyleAnalyse));
  EXPECT_EQ(CString(L"foo(1,2)"), calc.GetVariableName(0));
  // ftoa drops a zero fraction; isNumeric accepts empty text but not a second dot or an exponent.
  EXPECT_EQ(CPoeCalcVariable::ftoa(2.5), CString(L"2.5"));
  EXPECT_EQ(CPoeCalcVariable::ftoa(3), CString(L"3"));
  EXPECT_TRUE(CPoeCalcVariable::isNumeric(L""));
  EXPECT_TRUE(CPoeCalcVariable::isNumeric(L"1.5"));
  EXPECT_FALSE(CPoeCalcVariable::isNumeric(L"1.2.3"));
  EXPECT_FALSE(CPoeCalcVariable::isNumeric(L"1e5"));
}

TEST(PoeCalculator2, Table) {
  // One function table serves every calculator below by pointer, so it must outlive them.
  CPoeCalcFunction functions;
  functions.InitCPoeCalcFunction();
  EXPECT_EQ(26, functions.GetCount());
  const Case cases[] = {
      {L"2+3*4", true, 14, L""},
      {L"-2^2", true, -4, L""},
      {L"2^3^2", true, 64, L""},
      {L"7\\2", true, 1, L""},
      {L"2*(-3)", true, -6, L""},
      {L"2*-3", false, 0, L"期望是变量,在'*'之后"},
      {L"1<2", true, 1, L""},
      {L"max(1,2)", true, 0, L""},
      {L"max(2)", false, 0, L"函数“max”参数个数不正确"},
      {L"sqrt(0.0000004)", true, 0.0006324555320336759, L""},
      {L"(1+2", false, 0, L"括号不匹配,在'2'之后"},
      {L"1+", false, 0, L"期望另一个操作数，在+之后"},
      {L"*1", false, 0, L"期望是变量，在表达式的最开始"},
      {L"sin 1", false, 0, L"函数格式不正确,缺少'(',在'sin'之后"},
      {L"sin(1", false, 0, L"sin函数格式不正确,缺少')'"},
      {L"1=1", false, 0, L"语法分析没有完成，还有剩余表达式：=1"},
      {L"1/0", false, 0, L"除数为0"},
      {L"foo(1)", false, 0, L"函数“foo”没定义"},
  };
  for (const Case& c : cases) {
    CPoeCalculator2 calc;
    calc.SetSupportedFunction(&functions);
    double r = -99;
    EXPECT_EQ(c.ok, calc.Calculate(c.formula, &r, StyleAnalyseCalculate)) << c.formula;
    EXPECT_EQ(CString(c.error), calc.GetLastError()) << c.formula;
    if (c.ok) EXPECT_DOUBLE_EQ(c.value, r) << c.formula;
  }
  CPoeCalculator2 bare;
  // Without a function table, even a built-in name is undefined.
  EXPECT_FALSE(bare.Calculate(L"max(1,2)", nullptr, StyleAnalyse));
  EXPECT_EQ(CString(L"函数“max”没定义"), bare.GetLastError());
}

TEST(FormulaAdapters, StoredFormulaAndReplaceVar) {
  CFormulaCalculator calc;
  double r = -1;
  // An empty formula succeeds with result 0.
  EXPECT_EQ(1, calc.CalculateFormula(L"", r));
  EXPECT_EQ(0, r);
  ASSERT_EQ(1, calc.AnalyseFormula(L"x*2"));
  calc.SetVariableValue(L"x", 4);
  ASSERT_EQ(1, calc.CalculateAnalyse(r));
  EXPECT_EQ(8, r);
  // A second computation of the stored analysis succeeds but yields 0, not 8.
  ASSERT_EQ(1, calc.CalculateAnalyse(r));
  EXPECT_EQ(0, r);
  EXPECT_EQ(0, calc.AnalyseFormula(L"a<=b"));
  EXPECT_EQ(CString(L"期望是变量,在'<'之后"), calc.GetLastError());

  struct Rep {
    const wchar_t *formula, *name, *with, *expected;
  } reps[] = {
      {L"a+ab*(a)", L"a", L"b", L"b+ab*(b)"},
      {L"max(a,1)", L"a", L"b", L"max(a,1)"},
      {L"a+a", L"a", L"a+a", L"a+a+a+a"},  // its own output is not searched again
      {L"x_y+_", L"_", L"z", L"x_y+z"},
      {L"a@b+@", L"@", L"q", L"a@b+q"},
      {L"a+b", L"", L"q", L"a+b"},
  };
  for (const Rep& c : reps) {
    CFormulaCalculator f;
    ASSERT_EQ(1, f.AnalyseFormula(c.formula));
    f.ReplaceVar(c.name, c.with);
    EXPECT_EQ(CString(c.expected), f.GetFormula()) << c.formula;
  }

  CFormulaCalculator2 two;
  CPoeCalcFunction functions;
  functions.InitCPoeCalcFunction();
  // The setter keeps its spelling, SetSoupportedFunction.
  two.SetSoupportedFunction(&functions);
  ASSERT_EQ(1, two.AnalyseFormula(L"a+b*sin(0)"));
  std::vector<CString> names{L"old"};
  // Unlike the chain calculators' adapters, this list is cleared first and holds each name once,
  // without the function.
  EXPECT_EQ(2, two.GetVariableList(names));
  EXPECT_EQ((std::vector<CString>{L"a", L"b"}), names);
  // TestCalculate with 1 computes using test values; with 0 it fails once the formula has a
  // variable, naming the first one.
  EXPECT_EQ(1, two.TestCalculate(L"a*b", 1));
  EXPECT_EQ(0, two.TestCalculate(L"a*b", 0));
  EXPECT_EQ(CString(L"存在变量名“a”。"), two.GetLastError());
}

TEST(NameMapId, Numbering) {
  // Releasing first makes numbering start at 0, whatever earlier tests registered.
  NameMapId::ReleaseInstance();
  NameMapId* map = NameMapId::GetInstance();
  // GetId hands out the next number on first sight and the same number afterwards.
  EXPECT_EQ(0, map->GetId(L"first"));
  EXPECT_EQ(1, map->GetId(L"second"));
  EXPECT_EQ(0, map->GetId(L"first"));
  EXPECT_EQ(1, map->GetExistId(L"second"));
  // An unknown name gives 0 here, the same id that first holds.
  EXPECT_EQ(0, map->GetExistId(L"never"));
  EXPECT_EQ(CString(L"second"), map->GetNameById(1));
  EXPECT_EQ(nullptr, map->GetNameById(2));
  EXPECT_EQ(nullptr, map->GetNameById(-1));
  // Released again so later tests do not see these names.
  NameMapId::ReleaseInstance();
}

TEST(PoeCalculators, HostileInputIsRefusedOrComputed) {
  std::wstring sum;
  // 2500 "1+" pairs plus a final 1 make 5001 characters, which the first analyser computes.
  for (int i = 0; i < 2500; ++i) sum += L"1+";
  struct Hostile {
    std::wstring text;
    bool firstOk, secondOk;
    const wchar_t* secondError;
  } inputs[] = {
      {std::wstring(2000, L'-') + L"(1)", false, false, L"期望是变量,在'-'之后"},
      {std::wstring(300, L'(') + L"1" + std::wstring(300, L')'), true, true, L""},
      {std::wstring(10000, L'n'), false, false, L"表达式太长"},
      {std::wstring(3000, L'('), false, false, L"表达式太长"},
      // the second analyser bounds its record depth (its evaluator recurses)
      {sum + L"1", true, false, L"表达式太长"},
  };
  CPoeCalcFunction functions;
  functions.InitCPoeCalcFunction();
  for (const Hostile& in : inputs) {
    CPoeCalculator a;
    CPoeCalculator2 b;
    b.SetSupportedFunction(&functions);
    double r = 0;
    EXPECT_EQ(in.firstOk, a.Calculate(in.text.c_str(), &r, StyleAnalyseCalculate)) << in.text.size();
    EXPECT_EQ(in.secondOk, b.Calculate(in.text.c_str(), &r, StyleAnalyseCalculate)) << in.text.size();
    EXPECT_EQ(CString(in.secondError), b.GetLastError()) << in.text.size();
  }
}

}  // namespace

namespace {

using tessel::parallel::CSimple2Calculator;
using tessel::parallel::CSimpleCalculator;

// Random formulas over the common ground (unsigned numbers, variables, the
// four operations, parentheses). Where all grammars accept a formula they
// must agree bit for bit, since each applies * and / before + and -, left to
// right. Known, defined differences are kept out of the generator: a sign
// before a variable (-a fails in the chain parser, 2*-3 in the second
// analyser), and the messages for division by zero ("发生除0错误。" in the
// simple calculators, "除数为0" in the analysers).
std::wstring RandomFormula(uint32_t& seed, int depth) {
  // A linear congruential step; the top 24 bits are returned, since the low bits of a
  // power-of-two-modulus generator repeat quickly.
  auto next = [&seed]() { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
  std::wstring out;
  // One to four terms joined by random operators.
  int terms = 1 + next() % 4;
  for (int i = 0; i < terms; ++i) {
    if (i) out += L"+-*/"[next() % 4];
    uint32_t pick = next() % 6;
    // A nesting pick at depth 4 or more falls through to the number branch, which bounds
    // recursion.
    if (pick == 0 && depth < 4)
      out += L"(" + RandomFormula(seed, depth + 1) + L")";
    else if (pick == 1)
      out += L"x";
    else if (pick == 2)
      out += L"y";
    else
      out += std::to_wstring(next() % 20) + (next() % 3 == 0 ? L".25" : L"");
  }
  return out;
}

TEST(FormulaCalculators, DifferentialOverCommonGround) {
  // A fixed seed makes the 3000 formulas the same on every run.
  uint32_t seed = 12345;
  CPoeCalcFunction functions;
  functions.InitCPoeCalcFunction();
  int computed = 0;
  for (int n = 0; n < 3000; ++n) {
    std::wstring f = RandomFormula(seed, 0);
    CSimple2Calculator two;
    CSimpleCalculator flat;
    CPoeCalculator poe;
    CPoeCalculator2 poe2;
    poe2.SetSupportedFunction(&functions);
    double r2 = 0, rf = 0, rp = 0, rp2 = 0;
    bool ok2 = two.AnalyseFormula(f.c_str());
    bool okf = flat.AnalyseFormula(f.c_str());
    // Analysis only, so no result pointer is needed.
    bool okp = poe.Calculate(f.c_str(), nullptr, StyleAnalyse);
    bool okp2 = poe2.Calculate(f.c_str(), nullptr, StyleAnalyse);
    ASSERT_TRUE(ok2 && okf && okp && okp2) << f;
    two.SetVariableValue(L"x", 1.5);
    // x is 1.5, exact in binary; y is 0, so any division by y fails in every calculator alike.
    two.SetVariableValue(L"y", 0);
    flat.SetVariableValue(L"x", 1.5);
    flat.SetVariableValue(L"y", 0);
    poe.SetVariableValue(L"x", 1.5);
    poe.SetVariableValue(L"y", 0);
    poe2.SetVariableValue(L"x", 1.5);
    poe2.SetVariableValue(L"y", 0);
    ok2 = two.CalculateAnalyse(r2) != 0;
    okf = flat.CalculateAnalyse(rf) != 0;
    okp = poe.Calculate(nullptr, &rp, StyleCalculate);
    okp2 = poe2.Calculate(nullptr, &rp2, StyleCalculate);
    EXPECT_EQ(ok2, okf) << f;
    EXPECT_EQ(ok2, okp) << f;
    EXPECT_EQ(ok2, okp2) << f;
    // On failure only two calculators' messages are compared, one per wording.
    if (!ok2) {
      EXPECT_EQ(CString(L"发生除0错误。"), two.GetLastError()) << f;
      EXPECT_EQ(CString(L"除数为0"), poe2.GetLastError()) << f;
      continue;
    }
    ++computed;
    EXPECT_EQ(r2, rf) << f;
    EXPECT_EQ(r2, rp) << f;
    EXPECT_EQ(r2, rp2) << f;
  }
  // Guards against a generator whose formulas mostly divide by zero and so compare nothing.
  EXPECT_GT(computed, 1000);
}

}  // namespace
