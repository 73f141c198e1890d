// Formulas for the chain and flat calculators: analysis, both modes of the
// text calculator and the reduction, each byte one character.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tessel/parallel/calc/formula_calculator.h"

using namespace tessel::parallel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each byte widens to one wide character of value 0 to 255, so no text decoding sits between the
  // input and the parsers.
  std::wstring text(data, data + size);
  // These are static, so one instance of each serves every input, and anything a calculator keeps
  // from one input is still there for the next.
  static CSimpleTextCalculator textCalc(2, true);
  static CSimple2Calculator two;
  static CSimpleCalculator flat;
  double r = 0;
  tessel::CString s;
  if (textCalc.AnalyseFormula(text.c_str())) {
    std::vector<tessel::CString> names;
    textCalc.GetVariableList(names);
    for (size_t i = 0; i < names.size(); ++i) {
      // Odd indexes get the text "t". Even indexes get a number: index 0 gets 1e308, 2 gets NaN, 4
      // gets 1e308 again, 6 gets NaN.
      if (i % 2)
        textCalc.SetVariableValue(names[i].c_str(), L"t");
      else
        textCalc.SetVariableValue(names[i].c_str(), i % 4 ? std::numeric_limits<double>::quiet_NaN() : 1e308);
    }
    // Both modes run on the same analysed formula and values, 1 before 0.
    textCalc.CalculateAnalyse(1, r, s);
    textCalc.CalculateAnalyse(0, r, s);
  }
  two.TestCalculate(text.c_str(), 1);
  two.CalculateFormula(text.c_str(), r);
  flat.TestCalculate(text.c_str(), 1);
  if (flat.AnalyseFormula(text.c_str())) {
    // "x" is set whether or not the formula names it, and the formula is then computed twice over
    // one analysis.
    flat.SetVariableValue(L"x", -1);
    flat.CalculateAnalyse(r);
    flat.CalculateAnalyse(r);
  }
  return 0;
}
