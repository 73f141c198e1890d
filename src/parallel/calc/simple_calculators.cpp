#include <cstring>

#include "parallel/calc/chain_parser.h"
#include "tessel/commkit/util/data_convert.h"
#include "tessel/parallel/calc/formula_calculator.h"

namespace tessel {
namespace parallel {

using namespace calc_detail;
using commkit::DataConvert;

// ---------------------------------------------------------------- CSimpleTextCalculator

CSimpleTextCalculator::CSimpleTextCalculator(int digits, bool keepZeros)
    : nodeCount_(-1), chainCount_(0), root_(nullptr), curType_(0), curIndex_(-1), keepZeros_(keepZeros),
      digits_(digits) {
  formula_[0] = 0;
  std::memset(nodes_, 0, sizeof(nodes_));
  std::memset(chains_, 0, sizeof(chains_));
}

CSimpleTextCalculator::CSimpleTextCalculator(const CSimpleTextCalculator& other) : IFormulaCalculator() {
  CopyFrom(other);
}

CSimpleTextCalculator& CSimpleTextCalculator::operator=(const CSimpleTextCalculator& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

void CSimpleTextCalculator::CopyFrom(const CSimpleTextCalculator& o) {
  std::memcpy(formula_, o.formula_, sizeof(formula_));
  std::memcpy(nodes_, o.nodes_, sizeof(nodes_));
  std::memcpy(chains_, o.chains_, sizeof(chains_));
  nodeCount_ = o.nodeCount_;
  chainCount_ = o.chainCount_;
  Rebase(nodes_, nodeCount_, o.formula_, formula_);
  RebaseChains(chains_, chainCount_, o.chains_, o.nodes_, nodes_);
  root_ = o.root_ ? chains_ + (o.root_ - o.chains_) : nullptr;
  curType_ = o.curType_;
  curIndex_ = o.curIndex_;
  keepZeros_ = o.keepZeros_;
  digits_ = o.digits_;
  lastError_ = o.lastError_;
}

int CSimpleTextCalculator::AnalyseFormula(const wchar_t* formula) {
  return Analyse(formula, formula_, nodes_, nodeCount_, chains_, chainCount_, root_, curType_, curIndex_,
                 lastError_)
             ? 1
             : 0;
}

int CSimpleTextCalculator::TestCalculate(const wchar_t* formula, int allowVariables) {
  return TestCalculateWith(*this, formula, allowVariables, lastError_);
}

int CSimpleTextCalculator::GetVariableList(std::vector<CString>& names) {
  return ListNames(nodes_, nodeCount_, kOperand, names);
}

void CSimpleTextCalculator::SetVariableValue(const wchar_t* name, double value) {
  if (!name) return;
  size_t len = std::wcslen(name);
  for (int i = 0; i < nodeCount_; ++i) {
    FMNODEtag& n = nodes_[i];
    if (n.name && static_cast<size_t>(n.nameLength) == len && std::wmemcmp(n.name, name, len) == 0) {
      n.valueKind = 1;
      n.value = value;
    }
  }
}

void CSimpleTextCalculator::SetVariableValue(const wchar_t* name, const wchar_t* text) {
  if (!name) return;
  size_t len = std::wcslen(name);
  for (int i = 0; i < nodeCount_; ++i) {
    FMNODEtag& n = nodes_[i];
    if (n.name && static_cast<size_t>(n.nameLength) == len && std::wmemcmp(n.name, name, len) == 0) {
      n.valueKind = 2;
      n.text = text;
    }
  }
}

int CSimpleTextCalculator::CalculateAnalyse(double&) { return 0; }

int CSimpleTextCalculator::CalculateFormula(const wchar_t* formula, double& result) {
  if (!AnalyseFormula(formula)) return 0;
  return CalculateAnalyse(result);
}

const wchar_t* CSimpleTextCalculator::GetLastError() { return lastError_.c_str(); }

int CSimpleTextCalculator::ComputeNumber(CHAINtag* c, double& out) {
  if (!c->left || !c->right) {
    out = c->node->value;
    return 1;
  }
  double l = 0, r = 0;
  if (!ComputeNumber(c->left, l) || !ComputeNumber(c->right, r)) return 0;
  c->left->node->value = l;
  c->right->node->value = r;
  switch (c->node->op) {
    case L'+': out = l + r; break;
    case L'-': out = l - r; break;
    case L'*': out = l * r; break;
    default:
      if (r == 0.0) {
        lastError_ = L"发生除0错误。";
        return 0;
      }
      out = l / r;
  }
  return 1;
}

static bool IsZero(double v) { return DataConvert::FloatEqual(v, 0.0, -1); }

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
  bool leftText = isTextOperand(c->left) || isTextOperand(c->left->right);
  bool rightText = isTextOperand(c->right) || isTextOperand(c->right->left);
  if (leftNum) l = DataConvert::Float2TextEx(lt->value, digits_, keepZeros_);
  if (rightNum && !IsZero(rt->value)) r = DataConvert::Float2TextEx(rt->value, digits_, keepZeros_);
  if (leftText && rightText && t->op == L'+') return l + r;
  l += t->op;
  return l + r;
}

int CSimpleTextCalculator::CalculateAnalyse(const unsigned char& mode, double& result, CString& text) {
  if (!root_) return 0;
  if (mode == 1) {
    double v = 0;
    if (!ComputeNumber(root_, v)) return 0;
    result = v;
    return 1;
  }
  text = ComputeText(root_);
  return 1;
}

// ---------------------------------------------------------------- CSimple2Calculator

CSimple2Calculator::CSimple2Calculator()
    : nodeCount_(-1), chainCount_(0), root_(nullptr), curType_(0), curIndex_(-1) {
  formula_[0] = 0;
  std::memset(nodes_, 0, sizeof(nodes_));
  std::memset(chains_, 0, sizeof(chains_));
}

CSimple2Calculator::CSimple2Calculator(const CSimple2Calculator& other) : IFormulaCalculator() { CopyFrom(other); }

CSimple2Calculator& CSimple2Calculator::operator=(const CSimple2Calculator& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

void CSimple2Calculator::CopyFrom(const CSimple2Calculator& o) {
  std::memcpy(formula_, o.formula_, sizeof(formula_));
  std::memcpy(nodes_, o.nodes_, sizeof(nodes_));
  std::memcpy(chains_, o.chains_, sizeof(chains_));
  nodeCount_ = o.nodeCount_;
  chainCount_ = o.chainCount_;
  Rebase(nodes_, nodeCount_, o.formula_, formula_);
  RebaseChains(chains_, chainCount_, o.chains_, o.nodes_, nodes_);
  root_ = o.root_ ? chains_ + (o.root_ - o.chains_) : nullptr;
  curType_ = o.curType_;
  curIndex_ = o.curIndex_;
  lastError_ = o.lastError_;
}

int CSimple2Calculator::AnalyseFormula(const wchar_t* formula) {
  return Analyse(formula, formula_, nodes_, nodeCount_, chains_, chainCount_, root_, curType_, curIndex_,
                 lastError_)
             ? 1
             : 0;
}

int CSimple2Calculator::TestCalculate(const wchar_t* formula, int allowVariables) {
  return TestCalculateWith(*this, formula, allowVariables, lastError_);
}

int CSimple2Calculator::GetVariableList(std::vector<CString>& names) {
  return ListNames(nodes_, nodeCount_, kOperand, names);
}

void CSimple2Calculator::SetVariableValue(const wchar_t* name, double value) {
  SetValue(nodes_, nodeCount_, name, value);
}

int CSimple2Calculator::Compute(Chain* c, double& out) {
  if (!c->left || !c->right) {
    out = c->node->value;
    return 1;
  }
  double l = 0, r = 0;
  if (!Compute(c->left, l) || !Compute(c->right, r)) return 0;
  c->left->node->value = l;
  c->right->node->value = r;
  switch (c->node->op) {
    case L'+': out = l + r; break;
    case L'-': out = l - r; break;
    case L'*': out = l * r; break;
    default:
      if (r == 0.0) {
        lastError_ = L"发生除0错误。";
        return 0;
      }
      out = l / r;
  }
  return 1;
}

int CSimple2Calculator::CalculateAnalyse(double& result) {
  if (!root_) return 0;
  double v = 0;
  if (!Compute(root_, v)) return 0;
  result = v;
  return 1;
}

int CSimple2Calculator::CalculateFormula(const wchar_t* formula, double& result) {
  if (!AnalyseFormula(formula)) return 0;
  return CalculateAnalyse(result);
}

const wchar_t* CSimple2Calculator::GetLastError() { return lastError_.c_str(); }

// ---------------------------------------------------------------- CSimpleCalculator

namespace {
enum { kFlatMul = 1, kFlatAdd = 2, kFlatParen = 3, kFlatOperand = 4 };
}

CSimpleCalculator::CSimpleCalculator() : nodeCount_(-1) {
  formula_[0] = 0;
  std::memset(nodes_, 0, sizeof(nodes_));
}

CSimpleCalculator::CSimpleCalculator(const CSimpleCalculator& other) : IFormulaCalculator() { CopyFrom(other); }

CSimpleCalculator& CSimpleCalculator::operator=(const CSimpleCalculator& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

void CSimpleCalculator::CopyFrom(const CSimpleCalculator& o) {
  std::memcpy(formula_, o.formula_, sizeof(formula_));
  std::memcpy(nodes_, o.nodes_, sizeof(nodes_));
  nodeCount_ = o.nodeCount_;
  Rebase(nodes_, nodeCount_, o.formula_, formula_);
  lastError_ = o.lastError_;
}

int CSimpleCalculator::AnalyseFormula(const wchar_t* formula) {
  nodeCount_ = 0;
  if (!CopyFormula(formula, formula_, lastError_)) return 0;
  int32_t count = 0;
  bool ok = Tokenise(formula_, nodes_, count, lastError_, true);
  nodeCount_ = ok ? count : 0;
  return ok ? 1 : 0;
}

int CSimpleCalculator::TestCalculate(const wchar_t* formula, int allowVariables) {
  return TestCalculateWith(*this, formula, allowVariables, lastError_);
}

int CSimpleCalculator::GetVariableList(std::vector<CString>& names) {
  return ListNames(nodes_, nodeCount_, kFlatOperand, names);
}

void CSimpleCalculator::SetVariableValue(const wchar_t* name, double value) {
  SetValue(nodes_, nodeCount_, name, value);
}

void CSimpleCalculator::Remove(int index) {
  std::memmove(&nodes_[index], &nodes_[index + 1], sizeof(FMNODE) * (nodeCount_ - index - 1));
  --nodeCount_;
}

void CSimpleCalculator::FoldSigns() {
  int i = 1;
  while (i < nodeCount_) {
    const FMNODE& prev = nodes_[i - 1];
    bool sign = nodes_[i].type == kFlatOperand && prev.type == kFlatAdd &&
                (i == 1 || !(nodes_[i - 2].type == kFlatOperand ||
                             (nodes_[i - 2].type == kFlatParen && nodes_[i - 2].op == L')')));
    if (!sign) {
      ++i;
      continue;
    }
    if (prev.op == L'-') nodes_[i].value = -nodes_[i].value;
    Remove(i - 1);
  }
}

bool CSimpleCalculator::Reduce(int lo, int& hi, uint8_t type) {
  int i = lo + 1;
  while (i < hi) {
    if (nodes_[i].type != type) {
      ++i;
      continue;
    }
    wchar_t op = nodes_[i].op;
    if (nodes_[i - 1].type != kFlatOperand || nodes_[i + 1].type != kFlatOperand) {
      lastError_ = Format(L"运算符“%c”左右两边应为数值或变量。", op);
      return false;
    }
    double l = nodes_[i - 1].value, r = nodes_[i + 1].value;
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
    nodes_[i + 1].value = v;
    Remove(i);
    Remove(i - 1);
    hi -= 2;
    // the result now stands at i - 1; the next candidate follows it
  }
  return true;
}

int CSimpleCalculator::CalculateAnalyse(double& result) {
  if (nodeCount_ < 0) nodeCount_ = 0;
  FoldSigns();
  for (;;) {
    int hi = -1, lo = -1;
    for (int i = 0; i < nodeCount_ && hi < 0; ++i) {
      if (nodes_[i].type == kFlatParen && nodes_[i].op == L')') {
        for (int j = i - 1; j >= 0; --j)
          if (nodes_[j].type == kFlatParen && nodes_[j].op == L'(') {
            lo = j;
            hi = i;
            break;
          }
      }
    }
    if (hi < 0) break;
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
  FoldSigns();
  if (nodeCount_ > 0) {
    int hi = nodeCount_ - 1;
    if (!Reduce(0, hi, kFlatMul)) return 0;
    hi = nodeCount_ - 1;
    if (!Reduce(0, hi, kFlatAdd)) return 0;
  }
  if (nodeCount_ == 1 && nodes_[0].type == kFlatOperand) {
    result = nodes_[0].value;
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
