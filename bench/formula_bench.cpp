// Formula calculators beside muparser (where found) on one 20-term formula:
// analysis, and 10 million evaluations after one analysis; then the
// tree-list calculator over 100 000 items with formula dependencies beside a
// host computing the same formulas in an order it worked out itself.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "tessel/parallel/calc/formula_calculator.h"
#include "tessel/parallel/calc/tree_list_calculator.h"

#if TESSEL_HAVE_MUPARSER
#include <muParser.h>
#endif

namespace {

using namespace tessel::parallel;
using namespace tessel::commkit;
using tessel::CString;

const wchar_t kFormula[] = L"a+b*2-c/4+(d+1)*3-e+f*g-h/2+i*(j-k)+l+m*1.5-n+o/3+p*q-r+s*2+t";
const char* const kNames[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j",
                              "k", "l", "m", "n", "o", "p", "q", "r", "s", "t"};
const int64_t kEvaluations = 10000000;

double ValueOf(int i) { return 1.75 + 0.5 * i; }

void BindAll(IFormulaCalculator& calc) {
  for (int i = 0; i < 20; ++i) {
    wchar_t name[2] = {static_cast<wchar_t>(kNames[i][0]), 0};
    calc.SetVariableValue(name, ValueOf(i));
  }
}

// ---------------------------------------------------------------- analysis

template <class Calc>
void Analyse(benchmark::State& state) {
  std::unique_ptr<Calc> calc(new Calc());
  for (auto _ : state) benchmark::DoNotOptimize(calc->AnalyseFormula(kFormula));
}
BENCHMARK_TEMPLATE(Analyse, CSimple2Calculator);
BENCHMARK_TEMPLATE(Analyse, CSimpleTextCalculator);
BENCHMARK_TEMPLATE(Analyse, CSimpleCalculator);
BENCHMARK_TEMPLATE(Analyse, CFormulaCalculator);
BENCHMARK_TEMPLATE(Analyse, CFormulaCalculator2);

#if TESSEL_HAVE_MUPARSER
struct MuFormula {
  double vars[20];
  mu::Parser parser;
  MuFormula() {
    for (int i = 0; i < 20; ++i) {
      vars[i] = ValueOf(i);
      parser.DefineVar(kNames[i], &vars[i]);
    }
  }
  static std::string Narrow() {
    std::string s;
    for (const wchar_t* p = kFormula; *p; ++p) s += static_cast<char>(*p);
    return s;
  }
};

// SetExpr only stores the text; the parse runs at the first Eval, so the
// analysis figure is SetExpr with that first Eval.
void MuparserSetExpr(benchmark::State& state) {
  MuFormula mu;
  const std::string text = MuFormula::Narrow();
  for (auto _ : state) {
    mu.parser.SetExpr(text);
    benchmark::DoNotOptimize(mu.parser.Eval());
  }
}
BENCHMARK(MuparserSetExpr);
#endif

// ---------------------------------------------------------------- evaluation

void EvaluateSimple2(benchmark::State& state) {
  CSimple2Calculator calc;
  calc.AnalyseFormula(kFormula);
  BindAll(calc);
  double r = 0;
  for (auto _ : state) {
    calc.CalculateAnalyse(r);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(EvaluateSimple2)->Iterations(kEvaluations);

void EvaluateSimpleText(benchmark::State& state) {
  std::unique_ptr<CSimpleTextCalculator> calc(new CSimpleTextCalculator());
  calc->AnalyseFormula(kFormula);
  BindAll(*calc);
  double r = 0;
  CString text;
  const unsigned char mode = 1;
  for (auto _ : state) {
    calc->CalculateAnalyse(mode, r, text);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(EvaluateSimpleText)->Iterations(kEvaluations);

// The flat calculator consumes its token list: each evaluation works on a
// copy of the analysed calculator.
void EvaluateSimpleFromCopy(benchmark::State& state) {
  CSimpleCalculator analysed;
  analysed.AnalyseFormula(kFormula);
  BindAll(analysed);
  std::unique_ptr<CSimpleCalculator> work(new CSimpleCalculator());
  double r = 0;
  for (auto _ : state) {
    *work = analysed;
    work->CalculateAnalyse(r);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(EvaluateSimpleFromCopy)->Iterations(kEvaluations);

void EvaluatePoe2(benchmark::State& state) {
  CPoeCalculator2 calc;
  calc.Calculate(kFormula, nullptr, StyleAnalyse);
  for (long i = 0; i < calc.GetVariableCount(); ++i) {
    CString name = calc.GetVariableName(i);
    calc.SetVariableValue(name, ValueOf(name[0] - L'a'));
  }
  double r = 0;
  for (auto _ : state) {
    calc.Calculate(nullptr, &r, StyleCalculate);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(EvaluatePoe2)->Iterations(kEvaluations);

#if TESSEL_HAVE_MUPARSER
void MuparserEval(benchmark::State& state) {
  MuFormula mu;
  mu.parser.SetExpr(MuFormula::Narrow());
  mu.parser.Eval();
  for (auto _ : state) benchmark::DoNotOptimize(mu.parser.Eval());
}
BENCHMARK(MuparserEval)->Iterations(kEvaluations);
#endif

// The flat calculator and both adapters consume their analysis: each round
// analyses again (beside muparser's SetExpr with its first Eval).
template <class Calc>
void AnalyseAndEvaluate(benchmark::State& state) {
  std::unique_ptr<Calc> calc(new Calc());
  double r = 0;
  for (auto _ : state) {
    calc->AnalyseFormula(kFormula);
    BindAll(*calc);
    calc->CalculateAnalyse(r);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK_TEMPLATE(AnalyseAndEvaluate, CSimple2Calculator);
BENCHMARK_TEMPLATE(AnalyseAndEvaluate, CSimpleCalculator);
BENCHMARK_TEMPLATE(AnalyseAndEvaluate, CFormulaCalculator);
BENCHMARK_TEMPLATE(AnalyseAndEvaluate, CFormulaCalculator2);

void BaselineCompiled(benchmark::State& state) {
  double x[20];
  for (int i = 0; i < 20; ++i) x[i] = ValueOf(i);
  for (auto _ : state) {
    benchmark::DoNotOptimize(x);
    double r = x[0] + x[1] * 2 - x[2] / 4 + (x[3] + 1) * 3 - x[4] + x[5] * x[6] - x[7] / 2 + x[8] * (x[9] - x[10]) +
               x[11] + x[12] * 1.5 - x[13] + x[14] / 3 + x[15] * x[16] - x[17] + x[18] * 2 + x[19];
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BaselineCompiled)->Iterations(kEvaluations);

// ---------------------------------------------------------------- tree list

// 100 000 bill rows; row i's formula names two later rows and a host
// variable, so most rows are reached first as a dependency, depth first.
struct Bill {
  struct Row {
    CString formula;
    double value = 0;
  };
  std::vector<Row> rows;
  explicit Bill(int n) : rows(static_cast<size_t>(n)) {
    uint32_t seed = 7;
    auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    for (int i = 0; i < n; ++i) {
      int left = n - i - 1;
      if (left < 2) {
        rows[i].formula = L"price*3";
        continue;
      }
      int j = i + 1 + static_cast<int>(next() % static_cast<uint32_t>(left));
      int k = i + 1 + static_cast<int>(next() % static_cast<uint32_t>(left));
      rows[i].formula = L"r" + std::to_wstring(j) + L"*0.5+r" + std::to_wstring(k) + L"/4+price";
    }
  }
  // "r123" is row 123; anything else is the host variable price.
  static int RowIndex(const wchar_t* name) {
    if (name[0] != L'r') return -1;
    return static_cast<int>(std::wcstol(name + 1, nullptr, 10));
  }
};

class BillProxy : public ITreeListCalcProxy {
 public:
  explicit BillProxy(Bill& bill) : m_bill(bill) {}
  void fillCalcItems(CTreeListCalcItemArray& items) override {
    for (size_t i = 0; i < m_bill.rows.size(); ++i) items.Add(&m_bill.rows[i], nullptr, static_cast<unsigned long>(i));
  }
  CString getItemName(CTreeListCalcItem* item) override { return L"r" + std::to_wstring(item->getCalcParam()); }
  void calcItem(ITreeListCalculator* calc, CTreeListCalcItem* item) override {
    Bill::Row* row = static_cast<Bill::Row*>(item->getCalcObject());
    item->setCalcResult(L"value", calc->calcFormula(row->formula.c_str()));
  }
  double getVariableValue(ITreeListCalculator* calc, const wchar_t* name) override {
    int i = Bill::RowIndex(name);
    if (i < 0) return 12.5;
    return calc->findItemByObject(&m_bill.rows[static_cast<size_t>(i)], 1)->getCalcResult(L"value", 0);
  }

 private:
  Bill& m_bill;
};

const int kRows = 100000;

void TreeList100k(benchmark::State& state) {
  Bill bill(kRows);
  BillProxy proxy(bill);
  CTreeListCalculator calc;
  for (auto _ : state) {
    calc.calcTreeList(&proxy);
    benchmark::DoNotOptimize(calc.getCalcResultArray().GetAt(0)->getCalcResult(L"value", 0));
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(TreeList100k)->Unit(benchmark::kMillisecond);

// Baseline: the host already knows the order (every row depends on later
// rows only, so from the last row up) and computes each formula with one
// calculator, without items, lookups or a calculation stack.
void TreeListBaselineOrdered(benchmark::State& state) {
  Bill bill(kRows);
  std::unique_ptr<CSimpleCalculator> calc(new CSimpleCalculator());
  std::vector<CString> names;
  for (auto _ : state) {
    for (size_t i = bill.rows.size(); i-- > 0;) {
      Bill::Row& row = bill.rows[i];
      calc->AnalyseFormula(row.formula.c_str());
      names.clear();
      calc->GetVariableList(names);
      for (const CString& n : names) {
        int k = Bill::RowIndex(n.c_str());
        calc->SetVariableValue(n.c_str(), k < 0 ? 12.5 : bill.rows[static_cast<size_t>(k)].value);
      }
      calc->CalculateAnalyse(row.value);
    }
    benchmark::DoNotOptimize(bill.rows[0].value);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(TreeListBaselineOrdered)->Unit(benchmark::kMillisecond);

#if TESSEL_HAVE_MUPARSER
// The same ordered host loop with muparser: one SetExpr and Eval per row.
void TreeListBaselineMuparser(benchmark::State& state) {
  Bill bill(kRows);
  std::vector<std::string> texts;
  for (const Bill::Row& r : bill.rows) texts.emplace_back(r.formula.begin(), r.formula.end());
  mu::Parser parser;
  double price = 12.5;
  parser.DefineVar("price", &price);
  std::vector<double> values(bill.rows.size(), 0.0);
  // Rows as muparser variables bound to their value slots.
  for (size_t i = 0; i < bill.rows.size(); ++i) parser.DefineVar("r" + std::to_string(i), &values[i]);
  for (auto _ : state) {
    for (size_t i = bill.rows.size(); i-- > 0;) {
      parser.SetExpr(texts[i]);
      values[i] = parser.Eval();
    }
    benchmark::DoNotOptimize(values[0]);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(TreeListBaselineMuparser)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
