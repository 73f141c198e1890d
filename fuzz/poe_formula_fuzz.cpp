// Formulas for the expression analysers in all three styles and for their
// IFormulaCalculator adapters; each byte one character.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tessel/parallel/calc/formula_calculator.h"

using namespace tessel::commkit;
using namespace tessel::parallel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One byte becomes one character, as in the other formula targets.
  std::wstring text(data, data + size);
  // The table is built once, on the first input, and shared by b and d for the whole process.
  // "any" is added with -1 and no handler.
  static CPoeCalcFunction* functions = [] {
    CPoeCalcFunction* f = new CPoeCalcFunction();
    f->InitCPoeCalcFunction();
    f->AddFunction(L"any", -1, nullptr);
    return f;
  }();
  double r = 0;
  {
    CPoeCalculator a;
    // The parity of the size sets this flag one way for a and the other way for b.
    a.SetIsAnalyseFunciton(size % 2 == 0);
    a.Calculate(text.c_str(), &r, StyleAnalyseCalculate);
    if (a.Calculate(text.c_str(), &r, StyleAnalyse)) {
      // Variables alternate by index: even ones get 1e300 and odd ones get -0.5.
      for (long i = 0; i < a.GetVariableCount(); ++i) a.SetVariableValue(a.GetVariableName(i), i % 2 ? -0.5 : 1e300);
      a.Calculate(nullptr, &r, StyleCalculate);
    }
    // This calculation with null text runs whether or not the analysis before it succeeded.
    a.Calculate(nullptr, &r, StyleCalculate);
  }
  {
    CPoeCalculator2 b;
    b.SetSupportedFunction(functions);
    b.SetIsAnalyseFunciton(size % 2 == 1);
    if (b.Calculate(text.c_str(), &r, StyleAnalyse)) {
      for (long i = 0; i < b.GetVariableCount(); ++i) b.SetVariableValue(b.GetVariableName(i), std::numeric_limits<double>::quiet_NaN());
      b.Calculate(nullptr, &r, StyleCalculate);
    }
    b.Calculate(text.c_str(), &r, StyleAnalyseCalculate);
  }
  {
    CFormulaCalculator c;
    c.TestCalculate(text.c_str(), 1);
    if (c.AnalyseFormula(text.c_str())) {
      // The name is the first size % 5 characters and may be empty. A 7-byte input gives the first
      // 2 characters, replaced by themselves in parentheses.
      std::wstring name = text.substr(0, size % 5);
      c.ReplaceVar(name, L"(" + name + L")");
      c.CalculateAnalyse(r);
    }
    CFormulaCalculator2 d;
    d.SetSoupportedFunction(functions);
    d.TestCalculate(text.c_str(), 1);
    d.CalculateFormula(text.c_str(), r);
  }
  return 0;
}
