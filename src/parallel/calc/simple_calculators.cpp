/*
 * Three IFormulaCalculator implementations built on the calc_detail helpers (Analyse, Tokenise,
 * ComputeNumber, BindNamed, ListNames). CSimpleTextCalculator and CSimple2Calculator analyse into
 * node tables with a chain tree. The text calculator binds values as numbers or text and can
 * rebuild a text result from the chain instead of a number. CSimpleCalculator keeps only the flat
 * node array and evaluates it in place: it folds signs, collapses the innermost brackets, and
 * reduces products before sums. Each class copies its tables through CopyTables on copy and
 * assignment, and a formula must be analysed before it is calculated.
 */
#include <cstring>

#include "parallel/calc/chain_parser.h"
#include "tessel/commkit/util/data_convert.h"
#include "tessel/parallel/calc/formula_calculator.h"

namespace tessel {
namespace parallel {

using namespace calc_detail;
using commkit::DataConvert;

// ---------------------------------------------------------------- CSimpleTextCalculator

CSimpleTextCalculator::CSimpleTextCalculator(int digits, bool keepZeros) : keepZeros_(keepZeros), digits_(digits) {
  InitTables(tables_);
}

CSimpleTextCalculator::CSimpleTextCalculator(const CSimpleTextCalculator& other)
    : IFormulaCalculator(), keepZeros_(other.keepZeros_), digits_(other.digits_), lastError_(other.lastError_) {
  CopyTables(tables_, other.tables_);
}

// The self-assignment guard keeps CopyTables from copying a table onto itself.
CSimpleTextCalculator& CSimpleTextCalculator::operator=(const CSimpleTextCalculator& other) {
  if (this == &other) return *this;
  CopyTables(tables_, other.tables_);
  keepZeros_ = other.keepZeros_;
  digits_ = other.digits_;
  lastError_ = other.lastError_;
  return *this;
}

int CSimpleTextCalculator::AnalyseFormula(const wchar_t* formula) {
  return Analyse(tables_, formula, lastError_) ? 1 : 0;
}

int CSimpleTextCalculator::TestCalculate(const wchar_t* formula, int allowVariables) {
  return TestCalculateWith(*this, formula, allowVariables, lastError_);
}

int CSimpleTextCalculator::GetVariableList(std::vector<CString>& names) {
  return ListNames(tables_.nodes, tables_.nodeCount, kOperand, names);
}

void CSimpleTextCalculator::SetVariableValue(const wchar_t* name, double value) {
  // valueKind 1 marks a numeric binding, and ComputeText formats such values as numbers.
  BindNamed(tables_.nodes, tables_.nodeCount, name, [value](FMNODEtag& n) {
    n.valueKind = 1;
    n.value = value;
  });
}

void CSimpleTextCalculator::SetVariableValue(const wchar_t* name, const wchar_t* text) {
  // valueKind 2 marks a text binding, which ComputeText treats as text when joining with '+'.
  BindNamed(tables_.nodes, tables_.nodeCount, name, [text](FMNODEtag& n) {
    n.valueKind = 2;
    n.text = text;
  });
}

// Always 0, so CalculateFormula on this class returns 0 even after a successful analyse; numbers
// come from the three-argument overload with mode 1.
int CSimpleTextCalculator::CalculateAnalyse(double&) { return 0; }

int CSimpleTextCalculator::CalculateFormula(const wchar_t* formula, double& result) {
  if (!AnalyseFormula(formula)) return 0;
  return CalculateAnalyse(result);
}

const wchar_t* CSimpleTextCalculator::GetLastError() { return lastError_.c_str(); }

static bool IsZero(double v) { return DataConvert::FloatEqual(v, 0.0, -1); }

// A node missing either child is a leaf. A nonzero numeric value is formatted with digits_ and
// keepZeros_; otherwise the node's text is used if present. A zero value with no text gives an
// empty string.
CString CSimpleTextCalculator::ComputeText(CHAINtag* c) {
  FMNODEtag* t = c->node;
  if (!c->left || !c->right) {
    if (t->valueKind == 1 && !IsZero(t->value)) return DataConvert::Float2TextEx(t->value, digits_, keepZeros_);
    CString s = t->text ? CString(t->text) : CString();
    if (!s.empty()) return s;
    if (IsZero(t->value)) return CString();
    return DataConvert::Float2TextEx(t->value, digits_, keepZeros_);
  }
  CString l = ComputeText(c->left);
  CString r = ComputeText(c->right);
  auto isTextOperand = [](const CHAINtag* x) { return x && x->node->type == kOperand && x->node->valueKind == 2; };
  FMNODEtag* lt = c->left->node;
  FMNODEtag* rt = c->right->node;
  bool leftNum = lt->type == kOperand && lt->valueKind != 2;
  bool rightNum = rt->type == kOperand && rt->valueKind != 2;
  // Text-ness is also taken from the nearest inner operand, the left side's right child or the
  // right side's left child, so chains of '+' between text stay joined.
  bool leftText = isTextOperand(c->left) || isTextOperand(c->left->right);
  bool rightText = isTextOperand(c->right) || isTextOperand(c->right->left);
  if (leftNum) l = DataConvert::Float2TextEx(lt->value, digits_, keepZeros_);
  // A zero right operand keeps its recursively built text instead of being formatted.
  if (rightNum && !IsZero(rt->value)) r = DataConvert::Float2TextEx(rt->value, digits_, keepZeros_);
  // '+' between text operands concatenates without the operator, so "a" + "b" gives "ab";
  // otherwise the operator is kept, so 2*3 gives "2*3".
  if (leftText && rightText && t->op == L'+') return l + r;
  l += t->op;
  return l + r;
}

int CSimpleTextCalculator::CalculateAnalyse(const unsigned char& mode, double& result, CString& text) {
  if (!tables_.root) return 0;
  // Mode 1 computes a number; any other mode builds text.
  if (mode == 1) return ComputeNumber(tables_, result, lastError_);
  text = ComputeText(tables_.root);
  return 1;
}

// ---------------------------------------------------------------- CSimple2Calculator

CSimple2Calculator::CSimple2Calculator() { InitTables(tables_); }

CSimple2Calculator::CSimple2Calculator(const CSimple2Calculator& other)
    : IFormulaCalculator(), lastError_(other.lastError_) {
  CopyTables(tables_, other.tables_);
}

CSimple2Calculator& CSimple2Calculator::operator=(const CSimple2Calculator& other) {
  if (this == &other) return *this;
  CopyTables(tables_, other.tables_);
  lastError_ = other.lastError_;
  return *this;
}

int CSimple2Calculator::AnalyseFormula(const wchar_t* formula) {
  return Analyse(tables_, formula, lastError_) ? 1 : 0;
}

int CSimple2Calculator::TestCalculate(const wchar_t* formula, int allowVariables) {
  return TestCalculateWith(*this, formula, allowVariables, lastError_);
}

int CSimple2Calculator::GetVariableList(std::vector<CString>& names) {
  return ListNames(tables_.nodes, tables_.nodeCount, kOperand, names);
}

void CSimple2Calculator::SetVariableValue(const wchar_t* name, double value) {
  BindNamed(tables_.nodes, tables_.nodeCount, name, [value](FMNODE& n) { n.value = value; });
}

int CSimple2Calculator::CalculateAnalyse(double& result) { return ComputeNumber(tables_, result, lastError_); }

int CSimple2Calculator::CalculateFormula(const wchar_t* formula, double& result) {
  if (!AnalyseFormula(formula)) return 0;
  return CalculateAnalyse(result);
}

const wchar_t* CSimple2Calculator::GetLastError() { return lastError_.c_str(); }

// ---------------------------------------------------------------- CSimpleCalculator

namespace {
// Node types in the flat array. Reduce treats * and / as products and + and - as sums, and
// brackets are told apart by op.
enum { kFlatMul = 1, kFlatAdd = 2, kFlatParen = 3, kFlatOperand = 4 };
}

CSimpleCalculator::CSimpleCalculator() { InitTables(tables_); }

CSimpleCalculator::CSimpleCalculator(const CSimpleCalculator& other)
    : IFormulaCalculator(), lastError_(other.lastError_) {
  CopyTables(tables_, other.tables_);
}

CSimpleCalculator& CSimpleCalculator::operator=(const CSimpleCalculator& other) {
  if (this == &other) return *this;
  CopyTables(tables_, other.tables_);
  lastError_ = other.lastError_;
  return *this;
}

int CSimpleCalculator::AnalyseFormula(const wchar_t* formula) {
  // The table is emptied first, so a failed copy or tokenise leaves no nodes.
  tables_.nodeCount = 0;
  if (!CopyFormula(formula, tables_.formula, lastError_)) return 0;
  int32_t count = 0;
  bool ok = Tokenise(tables_.formula, tables_.nodes, count, lastError_, true);
  tables_.nodeCount = ok ? count : 0;
  return ok ? 1 : 0;
}

int CSimpleCalculator::TestCalculate(const wchar_t* formula, int allowVariables) {
  return TestCalculateWith(*this, formula, allowVariables, lastError_);
}

int CSimpleCalculator::GetVariableList(std::vector<CString>& names) {
  return ListNames(tables_.nodes, tables_.nodeCount, kFlatOperand, names);
}

void CSimpleCalculator::SetVariableValue(const wchar_t* name, double value) {
  BindNamed(tables_.nodes, tables_.nodeCount, name, [value](FMNODE& n) { n.value = value; });
}

void CSimpleCalculator::Remove(int index) {
  // Shifts the later nodes down by one; index must be below nodeCount.
  std::memmove(&tables_.nodes[index], &tables_.nodes[index + 1], sizeof(FMNODE) * (tables_.nodeCount - index - 1));
  --tables_.nodeCount;
}

void CSimpleCalculator::FoldSigns() {
  int i = 1;
  while (i < tables_.nodeCount) {
    const FMNODE& prev = tables_.nodes[i - 1];
    // A + or - just before an operand is a sign when it comes first or follows anything but an
    // operand or ')'. Its effect is folded into the operand and the sign removed, so 3*-2 becomes
    // 3 * -2 while 3-2 is untouched. i is not advanced, because the next node has shifted into
    // slot i.
    bool sign = tables_.nodes[i].type == kFlatOperand && prev.type == kFlatAdd &&
                (i == 1 || !(tables_.nodes[i - 2].type == kFlatOperand ||
                             (tables_.nodes[i - 2].type == kFlatParen && tables_.nodes[i - 2].op == L')')));
    if (!sign) {
      ++i;
      continue;
    }
    if (prev.op == L'-') tables_.nodes[i].value = -tables_.nodes[i].value;
    Remove(i - 1);
  }
}

bool CSimpleCalculator::Reduce(int lo, int& hi, uint8_t type) {
  // Scans left to right, so 8/2/2 gives 2. hi is the index of the closing bracket, or of the last
  // node for the final pass, so i+1 stays in range.
  int i = lo + 1;
  while (i < hi) {
    if (tables_.nodes[i].type != type) {
      ++i;
      continue;
    }
    wchar_t op = tables_.nodes[i].op;
    if (tables_.nodes[i - 1].type != kFlatOperand || tables_.nodes[i + 1].type != kFlatOperand) {
      lastError_ = Format(L"运算符“%c”左右两边应为数值或变量。", op);
      return false;
    }
    double l = tables_.nodes[i - 1].value, r = tables_.nodes[i + 1].value;
    double v;
    switch (op) {
      case L'*': v = l * r; break;
      case L'/':
        if (r == 0.0) {
          lastError_ = L"发生除0错误。";
          return false;
        }
        v = l / r;
        break;
      case L'+': v = l + r; break;
      default: v = l - r;
    }
    // The result goes into the right operand's slot; removing the operator and then the left
    // operand moves it to i-1.
    tables_.nodes[i + 1].value = v;
    Remove(i);
    Remove(i - 1);
    hi -= 2;
    // the result now stands at i - 1; the next candidate follows it
  }
  return true;
}

// The node table is consumed, so calculating again needs a new AnalyseFormula. Each pass takes the
// first ')' with the nearest '(' before it, reduces products then sums inside, and requires one
// node to remain before removing both brackets. Unmatched brackets stay in place and make the
// final count check fail.
int CSimpleCalculator::CalculateAnalyse(double& result) {
  if (tables_.nodeCount < 0) tables_.nodeCount = 0;
  FoldSigns();
  for (;;) {
    int hi = -1, lo = -1;
    for (int i = 0; i < tables_.nodeCount && hi < 0; ++i) {
      if (tables_.nodes[i].type == kFlatParen && tables_.nodes[i].op == L')') {
        for (int j = i - 1; j >= 0; --j)
          if (tables_.nodes[j].type == kFlatParen && tables_.nodes[j].op == L'(') {
            lo = j;
            hi = i;
            break;
          }
      }
    }
    if (hi < 0) break;
    // "()" is rejected.
    if (hi == lo + 1) {
      lastError_ = L"遇到了空()表达式。";
      return 0;
    }
    if (!Reduce(lo, hi, kFlatMul) || !Reduce(lo, hi, kFlatAdd)) return 0;
    if (hi - lo - 1 > 1) {
      lastError_ = L"遇到了错误()表达式。";
      return 0;
    }
    Remove(hi);
    Remove(lo);
  }
  // Removing brackets can leave a sign directly before an operand, e.g. -(2) becomes - 2, so signs
  // are folded again.
  FoldSigns();
  if (tables_.nodeCount > 0) {
    int hi = tables_.nodeCount - 1;
    if (!Reduce(0, hi, kFlatMul)) return 0;
    // hi is reset to the last index for the sums pass.
    hi = tables_.nodeCount - 1;
    if (!Reduce(0, hi, kFlatAdd)) return 0;
  }
  // Success needs exactly one operand left; an empty formula also ends here with the error.
  if (tables_.nodeCount == 1 && tables_.nodes[0].type == kFlatOperand) {
    result = tables_.nodes[0].value;
    return 1;
  }
  lastError_ = L"无法完成计算。";
  return 0;
}

int CSimpleCalculator::CalculateFormula(const wchar_t* formula, double& result) {
  if (!AnalyseFormula(formula)) return 0;
  return CalculateAnalyse(result);
}

const wchar_t* CSimpleCalculator::GetLastError() { return lastError_.c_str(); }

}  // namespace parallel
}  // namespace tessel
