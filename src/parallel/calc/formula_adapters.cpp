/*
 * Adapts two calculator engines to one formula interface: each class wraps an engine calc_, keeps
 * the analysed formula in formula_ and the latest message in lastError_. AnalyseFormula runs the
 * engine in analyse style and keeps the text only when that run succeeds. CalculateAnalyse later
 * computes the kept text and empties formula_ whether or not it succeeds, so a formula must be
 * analysed again before the next stored computation. CalculateFormula analyses and computes in one
 * call without touching formula_.
 */
#include "parallel/calc/chain_parser.h"
#include "tessel/parallel/calc/formula_calculator.h"

namespace tessel {
namespace parallel {

using commkit::KgCalcStyleEnum;

namespace {

// A null or empty formula counts as analysed: the stored text is cleared and 1 returned, so a
// later ComputeStored gives 0. The analysing run's own value lands in scratch and is dropped.
template <class Calc>
int Analyse(Calc& calc, const wchar_t* formula, CString& stored, CString& error) {
  if (!formula || !*formula) {
    stored.clear();
    return 1;
  }
  double scratch = 0;
  if (!calc.Calculate(formula, &scratch, commkit::StyleAnalyse)) {
    error = calc.GetLastError();
    return 0;
  }
  stored = formula;
  return 1;
}

template <class Calc>
int ComputeStored(Calc& calc, CString& stored, double& result, CString& error) {
  if (stored.empty()) {
    result = 0.0;
    return 1;
  }
  CString formula;
  formula.swap(stored);  // the computation consumes the analysis
  if (!calc.Calculate(formula.c_str(), &result, commkit::StyleCalculate)) {
    error = calc.GetLastError();
    return 0;
  }
  return 1;
}

template <class Calc>
int ComputeFormula(Calc& calc, const wchar_t* formula, double& result, CString& error) {
  if (!formula || !*formula) {
    result = 0.0;
    return 1;
  }
  if (!calc.Calculate(formula, &result, commkit::StyleAnalyseCalculate)) {
    error = calc.GetLastError();
    return 0;
  }
  return 1;
}

template <class Calc>
int ListVariables(Calc& calc, std::vector<CString>& names) {
  // The list is replaced, not appended to, and the count returned is the engine's count.
  names.clear();
  long n = calc.GetVariableCount();
  for (long i = 0; i < n; ++i) names.push_back(calc.GetVariableName(i));
  return static_cast<int>(n);
}

// Only these characters may stand next to a whole variable name; a space, letter, digit or any
// other character counts as part of the word, so "a b" never has its "a" replaced.
bool IsWordBoundary(wchar_t c) {
  switch (c) {
    case L'(': case L')': case L'{': case L'}': case L'*': case L'+': case L'-': case L'/':
    case L'<': case L'=': case L'>': case L'\\': case L'^':
      return true;
    default:
      return false;
  }
}

}  // namespace

CFormulaCalculator::CFormulaCalculator() {}

int CFormulaCalculator::AnalyseFormula(const wchar_t* formula) {
  return Analyse(calc_, formula, formula_, lastError_);
}
int CFormulaCalculator::TestCalculate(const wchar_t* formula, int allowVariables) {
  // Allowed variables get the trial values 2, 4, 6 and so on in list order; the closing
  // CalculateAnalyse also empties formula_.
  return calc_detail::TestCalculateWith(*this, formula, allowVariables, lastError_);
}
int CFormulaCalculator::GetVariableList(std::vector<CString>& names) { return ListVariables(calc_, names); }
void CFormulaCalculator::SetVariableValue(const wchar_t* name, double value) {
  // A null name is passed on as an empty name.
  calc_.GetVariableManage()->SetVar(name ? CString(name) : CString(), value);
}
int CFormulaCalculator::CalculateAnalyse(double& result) { return ComputeStored(calc_, formula_, result, lastError_); }
int CFormulaCalculator::CalculateFormula(const wchar_t* formula, double& result) {
  return ComputeFormula(calc_, formula, result, lastError_);
}
const wchar_t* CFormulaCalculator::GetLastError() { return lastError_.c_str(); }
CString CFormulaCalculator::GetFormula() { return formula_; }

// The search resumes after each inserted text, so a name that is part of
// the marker or of its replacement, or an empty name, cannot loop forever;
// skipping an occurrence in place gives what the marker round did.
void CFormulaCalculator::ReplaceVar(const CString& name, const CString& replacement) {
  if (name.empty()) return;
  CString text = formula_;
  size_t from = 0;
  for (;;) {
    size_t at = text.find(name, from);
    if (at == CString::npos) break;
    size_t end = at + name.size();
    // Example: formula "a+ab", name "a", replacement "x": the first "a" has no left neighbour and
    // '+' on its right, so it becomes "x" and the search resumes at 1; the next "a" is followed by
    // 'b', so it is skipped, giving "x+ab".
    bool whole = (at == 0 || IsWordBoundary(text[at - 1])) && (end >= text.size() || IsWordBoundary(text[end]));
    if (whole) {
      text.replace(at, name.size(), replacement);
      from = at + replacement.size();
    } else {
      from = end;  // as the marker did: no overlapping second look
    }
  }
  formula_ = text;
}

CFormulaCalculator2::CFormulaCalculator2() {}

int CFormulaCalculator2::AnalyseFormula(const wchar_t* formula) {
  return Analyse(calc_, formula, formula_, lastError_);
}
int CFormulaCalculator2::TestCalculate(const wchar_t* formula, int allowVariables) {
  return calc_detail::TestCalculateWith(*this, formula, allowVariables, lastError_);
}
int CFormulaCalculator2::GetVariableList(std::vector<CString>& names) { return ListVariables(calc_, names); }
void CFormulaCalculator2::SetVariableValue(const wchar_t* name, double value) {
  calc_.SetVariableValue(name ? CString(name) : CString(), value);
}
int CFormulaCalculator2::CalculateAnalyse(double& result) {
  return ComputeStored(calc_, formula_, result, lastError_);
}
int CFormulaCalculator2::CalculateFormula(const wchar_t* formula, double& result) {
  return ComputeFormula(calc_, formula, result, lastError_);
}
const wchar_t* CFormulaCalculator2::GetLastError() { return lastError_.c_str(); }
void CFormulaCalculator2::SetSoupportedFunction(commkit::CPoeCalcFunction* functions) {
  calc_.SetSupportedFunction(functions);
}

}  // namespace parallel
}  // namespace tessel
