// Analysis of a 20-term formula and evaluation after one analysis, for each
// calculator. Baseline: the same formula compiled as C++ (muparser, the
// preferred baseline, is not installed on this machine).
#include <benchmark/benchmark.h>

#include "tessel/parallel/calc/formula_calculator.h"

namespace {

using namespace tessel::parallel;
using namespace tessel::commkit;

const wchar_t kFormula[] =
    L"a+b*2-c/4+(d+1)*3-e+f*g-h/2+i*(j-k)+l+m*1.5-n+o/3+p*q-r+s*2+t";

template <class Calc>
void Analyse(benchmark::State& state) {
  Calc calc;
  for (auto _ : state) benchmark::DoNotOptimize(calc.AnalyseFormula(kFormula));
}
BENCHMARK_TEMPLATE(Analyse, CSimple2Calculator);
BENCHMARK_TEMPLATE(Analyse, CSimpleTextCalculator);
BENCHMARK_TEMPLATE(Analyse, CSimpleCalculator);
BENCHMARK_TEMPLATE(Analyse, CFormulaCalculator);
BENCHMARK_TEMPLATE(Analyse, CFormulaCalculator2);

void BindAll(IFormulaCalculator& calc) {
  const wchar_t* names[] = {L"a", L"b", L"c", L"d", L"e", L"f", L"g", L"h", L"i", L"j",
                            L"k", L"l", L"m", L"n", L"o", L"p", L"q", L"r", L"s", L"t"};
  double v = 1.25;
  for (const wchar_t* n : names) calc.SetVariableValue(n, v += 0.5);
}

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
BENCHMARK(EvaluateSimple2);

void EvaluatePoe2(benchmark::State& state) {
  CPoeCalculator2 calc;
  calc.Calculate(kFormula, nullptr, StyleAnalyse);
  double v = 1.25;
  for (long i = 0; i < calc.GetVariableCount(); ++i) calc.SetVariableValue(calc.GetVariableName(i), v += 0.5);
  double r = 0;
  for (auto _ : state) {
    calc.Calculate(nullptr, &r, StyleCalculate);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(EvaluatePoe2);

// The flat and the first analyser consume their analysis: each round analyses again.
template <class Calc>
void AnalyseAndEvaluate(benchmark::State& state) {
  Calc calc;
  double r = 0;
  for (auto _ : state) {
    calc.AnalyseFormula(kFormula);
    BindAll(calc);
    calc.CalculateAnalyse(r);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK_TEMPLATE(AnalyseAndEvaluate, CSimpleCalculator);
BENCHMARK_TEMPLATE(AnalyseAndEvaluate, CFormulaCalculator);

void BaselineCompiled(benchmark::State& state) {
  double x[20];
  double v = 1.25;
  for (double& e : x) e = v += 0.5;
  for (auto _ : state) {
    benchmark::DoNotOptimize(x);
    double r = x[0] + x[1] * 2 - x[2] / 4 + (x[3] + 1) * 3 - x[4] + x[5] * x[6] - x[7] / 2 + x[8] * (x[9] - x[10]) +
               x[11] + x[12] * 1.5 - x[13] + x[14] / 3 + x[15] * x[16] - x[17] + x[18] * 2 + x[19];
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BaselineCompiled);

}  // namespace

BENCHMARK_MAIN();
