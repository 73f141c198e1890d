// The calculators beside muparser over their common ground: numbers,
// variables, + - * / and parentheses. Built only where muparser is found.
#if TESSEL_HAVE_MUPARSER

#include <gtest/gtest.h>
#include <muParser.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "tessel/tessel.h"

namespace {

using tessel::CString;
using namespace tessel::parallel;
using namespace tessel::commkit;

struct Outcome {
  bool ok;
  double value;
  CString error;  // empty: any message (muparser's are its own)
};

Outcome Val(double v) { return {true, v, CString()}; }
Outcome Err(const wchar_t* e = L"") { return {false, 0, e}; }

const double kX = 1.5, kY = 0.0, kQty = 7.0;

void Bind(IFormulaCalculator& calc) {
  calc.SetVariableValue(L"x", kX);
  calc.SetVariableValue(L"y", kY);
  calc.SetVariableValue(L"qty", kQty);
}

template <class Calc>
Outcome RunChain(const wchar_t* f) {
  Calc calc;
  double r = 0;
  if (!calc.AnalyseFormula(f)) return Err(calc.GetLastError());
  Bind(calc);
  if (!calc.CalculateAnalyse(r)) return Err(calc.GetLastError());
  return Val(r);
}

template <class Poe>
Outcome RunPoe(const wchar_t* f) {
  Poe calc;
  double r = 0;
  if (!calc.Calculate(f, nullptr, StyleAnalyse)) return Err(calc.GetLastError());
  calc.SetVariableValue(L"x", kX);
  calc.SetVariableValue(L"y", kY);
  calc.SetVariableValue(L"qty", kQty);
  if (!calc.Calculate(nullptr, &r, StyleCalculate)) return Err(calc.GetLastError());
  return Val(r);
}

// muparser's bytecode optimizer rewrites x/3 as x*0.333...; without it the
// operations are those written, so results compare exactly.
Outcome RunMu(const CString& f, bool optimize = false) {
  double x = kX, y = kY, qty = kQty;
  mu::Parser p;
  p.EnableOptimizer(optimize);
  p.DefineVar("x", &x);
  p.DefineVar("y", &y);
  p.DefineVar("qty", &qty);
  try {
    p.SetExpr(std::string(f.begin(), f.end()));
    return Val(p.Eval());
  } catch (mu::Parser::exception_type&) {
    return Err();
  }
}

void ExpectOutcome(const Outcome& want, const Outcome& got, const char* who, const CString& f) {
  EXPECT_EQ(want.ok, got.ok) << who << " " << std::string(f.begin(), f.end());
  if (want.ok && got.ok) {
    EXPECT_EQ(want.value, got.value) << who << " " << std::string(f.begin(), f.end());
  } else if (!want.ok && !want.error.empty()) {
    EXPECT_EQ(want.error, got.error) << who;
  }
}

struct Random {
  uint32_t state;
  uint32_t Next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
};

// Signs only where every grammar takes them: before a number that starts
// the formula or follows '('.
CString Formula(Random& rnd, int depth) {
  CString out;
  int terms = 1 + static_cast<int>(rnd.Next() % 4);
  for (int t = 0; t < terms; ++t) {
    if (t > 0) {
      out += L"+-*/"[rnd.Next() % 4];
      if (rnd.Next() % 5 == 0) out += L' ';
    }
    uint32_t pick = rnd.Next() % 8;
    if (pick == 0 && depth < 4) {
      out += L"(" + Formula(rnd, depth + 1) + L")";
    } else if (pick == 1) {
      out += L"x";
    } else if (pick == 2) {
      out += L"y";
    } else if (pick == 3) {
      out += L"qty";
    } else {
      if (t == 0 && rnd.Next() % 4 == 0) out += L'-';
      out += std::to_wstring(rnd.Next() % 20);
      if (rnd.Next() % 3 == 0) out += rnd.Next() % 2 ? L".25" : L".1";
    }
  }
  return out;
}

TEST(MuparserDifferential, CommonGroundAgrees) {
  Random rnd{2026};
  int computed = 0, divisions = 0;
  for (int n = 0; n < 5000; ++n) {
    CString f = Formula(rnd, 0);
    Outcome two = RunChain<CSimple2Calculator>(f.c_str());
    Outcome flat = RunChain<CSimpleCalculator>(f.c_str());
    Outcome poe2 = RunPoe<CPoeCalculator2>(f.c_str());
    Outcome mu = RunMu(f);
    ASSERT_TRUE(mu.ok) << std::string(f.begin(), f.end());
    if (!two.ok) {
      // An exact zero divisor fails here; muparser goes on in IEEE
      // arithmetic (inf, NaN, or a finite value after dividing by inf).
      ++divisions;
      EXPECT_EQ(CString(L"发生除0错误。"), two.error) << std::string(f.begin(), f.end());
      ExpectOutcome(Err(L"发生除0错误。"), flat, "flat", f);
      ExpectOutcome(Err(L"除数为0"), poe2, "poe2", f);
      continue;
    }
    ++computed;
    ExpectOutcome(two, flat, "flat", f);
    ExpectOutcome(two, poe2, "poe2", f);
    ExpectOutcome(two, mu, "muparser", f);
    // With its optimizer muparser differs in the last bits only.
    Outcome fast = RunMu(f, true);
    EXPECT_NEAR(two.value, fast.value, 1e-9 * (1 + std::abs(two.value))) << std::string(f.begin(), f.end());
  }
  EXPECT_GT(computed, 3000);
  EXPECT_GT(divisions, 10);
}

// Where the grammars part, each by a rule of its own.
TEST(MuparserDifferential, DefinedDisagreements) {
  struct Case {
    const wchar_t* formula;
    Outcome two, flat, poe2, mu;
  };
  const Case cases[] = {
      // The analyser takes a sign only at the start or after '('.
      {L"2*-3", Val(-6), Val(-6), Err(L"期望是变量,在'*'之后"), Val(-6)},
      {L"2--3", Val(5), Val(5), Err(L"期望是变量,在'-'之后"), Val(5)},
      // The chain parser folds a sign only into a number or before '('.
      {L"-x", Err(L"运算符 - 前后要有两个数值。"), Val(-kX), Val(-kX), Val(-kX)},
      {L"2*(-x)", Err(L"运算符 - 前后要有两个数值。"), Val(-2 * kX), Val(-2 * kX), Val(-2 * kX)},
      // The flat reduction folds signs only before and after all
      // parentheses are reduced, and folds a run of signs.
      {L"(-(1+2))", Val(-3), Err(L"运算符“-”左右两边应为数值或变量。"), Val(-3), Val(-3)},
      {L"--3", Err(L"运算符 - 前后要有两个数值。"), Val(3), Err(L"期望是变量,在'-'之后"), Err()},
      // Literals are runs of digits and dots read as _wtof reads them; the
      // analyser takes a word that is not a number for a variable.
      {L"1.2.3+1", Val(2.2), Val(2.2), Val(1), Err()},
      // An exact zero divisor fails; muparser gives IEEE infinity.
      {L"1/y", Err(L"发生除0错误。"), Err(L"发生除0错误。"), Err(L"除数为0"), Val(HUGE_VAL)},
  };
  for (const Case& c : cases) {
    CString f = c.formula;
    ExpectOutcome(c.two, RunChain<CSimple2Calculator>(c.formula), "two", f);
    ExpectOutcome(c.flat, RunChain<CSimpleCalculator>(c.formula), "flat", f);
    ExpectOutcome(c.poe2, RunPoe<CPoeCalculator2>(c.formula), "poe2", f);
    ExpectOutcome(c.mu, RunMu(f), "muparser", f);
  }

  // Power: the first analyser lets signs bind before '^', and both apply
  // '^' from the left; muparser binds '^' before the sign and from the right.
  struct PowerCase {
    const wchar_t* formula;
    double poe, poe2, mu;
  };
  const PowerCase powers[] = {{L"-2^2", 4, -4, -4}, {L"2^3^2", 64, 64, 512}, {L"2^3*2", 16, 16, 16}};
  for (const PowerCase& c : powers) {
    CString f = c.formula;
    ExpectOutcome(Val(c.poe), RunPoe<CPoeCalculator>(c.formula), "poe", f);
    ExpectOutcome(Val(c.poe2), RunPoe<CPoeCalculator2>(c.formula), "poe2", f);
    ExpectOutcome(Val(c.mu), RunMu(f), "muparser", f);
  }
}

}  // namespace

#endif
