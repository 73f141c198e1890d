// Sub-commands over the calculators and the money text: calc, money.
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "tessel/tessel.h"
#include "tool.h"

using tessel::parallel::IFormulaCalculator;

namespace tool {
namespace {

// A decimal number, the whole text of it.
bool ParseNumber(const std::wstring& text, double* value) {
  // The wide text goes through UTF-8 so strtod can read it. An empty text is refused here because
  // strtod would consume nothing and stop on the terminator, which the final test would then
  // accept as 0.
  std::string s = U8(text);
  if (s.empty()) return false;
  char* end = nullptr;
  // errno is cleared so any ERANGE seen afterwards comes from this call. The number counts only if
  // all the text was consumed and the value was not out of range: "1.5" passes, while "1.5x" stops
  // at x and fails.
  errno = 0;
  *value = std::strtod(s.c_str(), &end);
  return end && *end == '\0' && errno != ERANGE;
}

// Owns the calculator and, for poe2 only, the function table handed to it; functions stays null
// for every other kind.
struct Calculator {
  std::unique_ptr<IFormulaCalculator> calc;
  std::unique_ptr<tessel::commkit::CPoeCalcFunction> functions;
};

// Maps the --calculator name, compared exactly, to a new calculator. poe2 also builds and
// initialises a function table and passes its pointer to the calculator, so the table lives in the
// returned Calculator beside it.
Calculator MakeCalculator(const std::wstring& name) {
  Calculator c;
  if (name == L"poe") {
    c.calc.reset(new tessel::parallel::CFormulaCalculator);
  } else if (name == L"poe2") {
    auto* calc = new tessel::parallel::CFormulaCalculator2;
    c.calc.reset(calc);
    c.functions.reset(new tessel::commkit::CPoeCalcFunction);
    c.functions->InitCPoeCalcFunction();
    calc->SetSoupportedFunction(c.functions.get());
  } else if (name == L"text") {
    c.calc.reset(new tessel::parallel::CSimpleTextCalculator);
  } else if (name == L"simple2") {
    c.calc.reset(new tessel::parallel::CSimple2Calculator);
  } else if (name == L"flat") {
    c.calc.reset(new tessel::parallel::CSimpleCalculator);
  } else {
    throw UsageError{"--calculator is poe, poe2, text, simple2 or flat, not " + U8(name)};
  }
  return c;
}

}  // namespace

int RunCalc(Args& args) {
  if (args.positional.empty()) throw UsageError{"a formula expected"};
  std::wstring formula = args.positional[0];
  // Bindings from repeated --var options come first, then the positional words after the formula,
  // in that order.
  std::vector<std::wstring> bindings = args.Values("var");
  bindings.insert(bindings.end(), args.positional.begin() + 1, args.positional.end());
  std::vector<std::pair<std::wstring, double> > vars;
  for (const std::wstring& b : bindings) {
    // A binding splits at its first '=', so "a=b=1" gives the value text "b=1", which fails to
    // parse; an empty name such as "=3" is refused too.
    size_t eq = b.find(L'=');
    double v = 0;
    if (eq == std::wstring::npos || eq == 0 || !ParseNumber(b.substr(eq + 1), &v))
      throw UsageError{"a variable is NAME=NUMBER, not " + U8(b)};
    vars.emplace_back(b.substr(0, eq), v);
  }
  Calculator c = MakeCalculator(args.Value("calculator", L"poe"));
  // Analysis runs before the check of bindings because GetVariableList reports the names found in
  // the analysed formula.
  if (!c.calc->AnalyseFormula(formula.c_str())) Fail(U8(c.calc->GetLastError()));
  std::vector<tessel::CString> names;
  c.calc->GetVariableList(names);
  for (const tessel::CString& n : names) {
    bool bound = false;
    // Names match ASCII case-insensitively, so --var=LEN=2 binds len. Every variable of the
    // formula must be bound, and extra bindings are still passed on below.
    for (const auto& v : vars) bound |= tessel::AsciiEqualNoCase(v.first.c_str(), n.c_str());
    if (!bound) Fail("no value for variable " + U8(n) + " (--var=" + U8(n) + "=NUMBER)");
  }
  for (const auto& v : vars) c.calc->SetVariableValue(v.first.c_str(), v.second);
  double result = 0;
  // The text calculator computes numbers through its mode-taking overload.
  auto* text = dynamic_cast<tessel::parallel::CSimpleTextCalculator*>(c.calc.get());
  tessel::CString spliced;
  // The CSimpleTextCalculator is called with mode 1 and its text output is discarded; every other
  // kind uses the one-argument overload.
  int ok = text ? text->CalculateAnalyse(1, result, spliced) : c.calc->CalculateAnalyse(result);
  if (!ok) {
    std::string why = U8(c.calc->GetLastError());
    // An empty error text is replaced by a generic message.
    Fail(why.empty() ? "the formula cannot be computed" : why);
  }
  Out(NumberText(result) + "\n");
  return 0;
}

int RunMoney(Args& args) {
  if (args.positional.size() != 1) throw UsageError{"one amount expected"};
  double amount = 0;
  if (!ParseNumber(args.positional[0], &amount)) throw UsageError{"not a number: " + U8(args.positional[0])};
  Out(U8(tessel::commkit::CStringToolkit::ConversionMoney(amount)) + "\n");
  return 0;
}

}  // namespace tool
