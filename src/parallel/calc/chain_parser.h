// Tokeniser, sign folding and recursive-descent parser shared by the chain
// calculators; templated over the token record so the text calculator keeps
// its bound-value fields and the number twin does without.
#ifndef TESSEL_SRC_PARALLEL_CALC_CHAIN_PARSER_H
#define TESSEL_SRC_PARALLEL_CALC_CHAIN_PARSER_H

#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "tessel/foundation/text.h"
#include "tessel/parallel/calc/formula_calculator.h"

namespace tessel {
namespace parallel {
namespace calc_detail {

enum { kEmpty = 0, kMul = 1, kAdd = 2, kOpen = 3, kClose = 4, kOperand = 5, kEnd = 6, kError = 7 };

// The runtime's _wtof over a run of digits and dots: the longest leading
// decimal number counts.
inline double DigitsToDouble(const wchar_t* s, int n) {
  char buf[128];
  int k = 0;
  bool dot = false;
  for (int i = 0; i < n && k < 127; ++i) {
    if (s[i] == L'.') {
      if (dot) break;
      dot = true;
    }
    buf[k++] = static_cast<char>(s[i]);
  }
  buf[k] = 0;
  return std::strtod(buf, nullptr);
}

inline bool IsNameStop(wchar_t c) {
  return c <= 32 || c == L'(' || c == L')' || c == L'+' || c == L'-' || c == L'*' || c == L'/';
}

// Copies the formula; fails when it does not fit the buffer.
inline bool CopyFormula(const wchar_t* formula, wchar_t* buffer, CString& error) {
  size_t n = formula ? std::wcslen(formula) : 0;
  if (n >= static_cast<size_t>(kFormulaBufferSize)) {
    error = Format(L"计算式超过%d个字符。", kFormulaBufferSize - 1);
    buffer[0] = 0;
    return false;
  }
  if (n) std::memcpy(buffer, formula, n * sizeof(wchar_t));
  buffer[n] = 0;
  return true;
}

// Flat: CSimpleCalculator's types (parentheses share 3, operands are 4),
// its message for control characters and no name length limit.
template <class Node>
bool Tokenise(const wchar_t* text, Node* nodes, int32_t& count, CString& error, bool flat) {
  count = 0;
  const wchar_t* p = text;
  while (*p) {
    wchar_t c = *p;
    if (c == L'\n' || c == L'\r' || c == L' ') {
      ++p;
      while (*p && *p <= 32) ++p;
      continue;
    }
    if (c < 32) {
      error = Format(flat ? L"存在不可知别的字符“asc:%d”。" : L"不可知别的字符“asc:%d”。", int(c));
      return false;
    }
    if (count >= kFormulaTokenCount - 1) {
      error = Format(L"结点数量超过%d。", int(kFormulaTokenCount));
      return false;
    }
    Node& n = nodes[count];
    std::memset(&n, 0, sizeof(Node));
    if (c == L'(' || c == L')') {
      n.type = flat ? 3 : (c == L'(' ? kOpen : kClose);
      n.op = c;
      ++p;
    } else if (c == L'*' || c == L'/') {
      n.type = kMul;
      n.op = c;
      ++p;
    } else if (c == L'+' || c == L'-') {
      n.type = kAdd;
      n.op = c;
      ++p;
    } else if (c >= L'0' && c <= L'9') {
      int len = 0;
      while (len < 126 && ((p[len] >= L'0' && p[len] <= L'9') || p[len] == L'.')) ++len;
      n.type = flat ? 4 : kOperand;
      n.value = DigitsToDouble(p, len);
      p += len;
    } else {
      const wchar_t* start = p;
      while (!IsNameStop(*p)) ++p;
      int len = static_cast<int>(p - start);
      if (!flat && len >= 255) {
        error = Format(L"变量名超长 %s 。", CString(start, len).c_str());
        return false;
      }
      n.type = flat ? 4 : kOperand;
      n.name = start;
      n.nameLength = len;
    }
    ++count;
  }
  return true;
}

template <class Node>
bool IsLiteral(const Node& n) {
  return n.type == kOperand && n.name == nullptr;
}

// -2 and -( fold into a literal and into 0-( respectively.
template <class Node>
bool FoldSigns(Node* nodes, int32_t& count, CString& error) {
  for (int i = 0; i < count; ++i) {
    Node& s = nodes[i];
    if (s.type != kAdd || i + 1 >= count) continue;
    Node& next = nodes[i + 1];
    if (!IsLiteral(next) && next.type != kOpen) continue;
    if (i > 0) {
      uint8_t pt = nodes[i - 1].type;
      if (pt != kOpen && pt != kMul && pt != kAdd) continue;
    }
    if (next.type == kOperand) {
      if (s.op == L'-') next.value *= -1;
      s.type = kEmpty;
      ++i;  // continue after the literal
    } else {
      if (count >= kFormulaTokenCount) {
        error = Format(L"结点数量超过%d。", int(kFormulaTokenCount));
        return false;
      }
      std::memmove(&nodes[i + 1], &nodes[i], sizeof(Node) * (count - i));
      std::memset(&nodes[i], 0, sizeof(Node));
      nodes[i].type = kOperand;
      ++count;
      ++i;  // now on the sign; the loop steps past it
    }
  }
  return true;
}

template <class Node>
struct Parser {
  typedef CHAINT<Node> Chain;
  Node* nodes;
  int32_t count;
  Chain* chains;
  int32_t& chainCount;
  int32_t& curType;
  int32_t& curIndex;
  CString& error;

  void Next() {
    if (curType == kError) return;
    ++curIndex;
    while (curIndex < count && nodes[curIndex].type == kEmpty) ++curIndex;
    curType = curIndex < count ? int32_t(nodes[curIndex].type) : int32_t(kEnd);
  }
  void Fail(const CString& msg) {
    if (curType == kError) return;
    error = msg;
    curType = kError;
  }
  Chain* NewChain(Node* n, Chain* l, Chain* r) {
    if (chainCount >= kFormulaChainCount) {
      Fail(Format(L"结点数量超过%d。", int(kFormulaChainCount)));
      return nullptr;
    }
    Chain* c = &chains[chainCount++];
    c->node = n;
    c->left = l;
    c->right = r;
    return c;
  }
  Chain* Expression() {
    Chain* left = Term();
    while (curType == kAdd) {
      Node* op = &nodes[curIndex];
      Next();
      Chain* right = Term();
      if (curType == kError) return nullptr;
      left = NewChain(op, left, right);
    }
    return left;
  }
  Chain* Term() {
    Chain* left = Factor();
    while (curType == kMul) {
      Node* op = &nodes[curIndex];
      Next();
      Chain* right = Factor();
      if (curType == kError) return nullptr;
      left = NewChain(op, left, right);
    }
    return left;
  }
  Chain* Factor() {
    if (curType == kOpen) {
      Next();
      Chain* e = Expression();
      if (curType == kError) return nullptr;
      if (curType != kClose) {
        Fail(L"没找到左括号。");
        return nullptr;
      }
      Next();
      return e;
    }
    if (curType == kOperand) {
      Chain* leaf = NewChain(&nodes[curIndex], nullptr, nullptr);
      Next();
      return leaf;
    }
    return nullptr;
  }
};

// Every operator node needs both children; depth-first, first failure wins.
template <class Chain>
bool Check(Chain* c, CString& error) {
  // Explicit stack: deep left chains of a long formula stay off the call stack.
  Chain* stack[kFormulaChainCount];
  int top = 0;
  stack[top++] = c;
  while (top > 0) {
    Chain* n = stack[--top];
    if (n->node->type == kAdd || n->node->type == kMul) {
      if (!n->left || !n->right) {
        error = Format(L"运算符 %c 前后要有两个数值。", n->node->op);
        return false;
      }
    }
    if (n->right && top < kFormulaChainCount) stack[top++] = n->right;
    if (n->left && top < kFormulaChainCount) stack[top++] = n->left;
  }
  return true;
}

// Whole analysis; on success root is set.
template <class Node>
bool Analyse(FMCHAIN<Node>& t, const wchar_t* formula, CString& error) {
  // Nothing past the counts is read: each token is cleared as it is made.
  t.nodeCount = 0;
  t.chainCount = 0;
  t.root = nullptr;
  t.curIndex = -1;
  t.curType = kEnd;
  error.clear();
  if (!CopyFormula(formula, t.formula, error)) return false;
  if (!Tokenise(t.formula, t.nodes, t.nodeCount, error, false)) return false;
  if (t.nodeCount == 0) {
    error = L"空表达式。";
    return false;
  }
  if (!FoldSigns(t.nodes, t.nodeCount, error)) return false;
  Parser<Node> p{t.nodes, t.nodeCount, t.chains, t.chainCount, t.curType, t.curIndex, error};
  p.Next();
  CHAINT<Node>* tree = p.Expression();
  if (t.curType == kError) return false;
  if (t.curType != kEnd) {
    error = L"计算式分析不完整。";
    return false;
  }
  if (!tree) {
    error.clear();
    return false;
  }
  if (!Check(tree, error)) return false;
  t.root = tree;
  return true;
}

// A result rounded to double. Where the compiler keeps doubles in wider
// registers (x87), a value handed back in a register would keep its extra
// bits, and results would differ from the other calculators': a store rounds.
inline double Rounded(double v) {
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD == 0
  return v;
#else
  volatile double stored = v;
  return stored;
#endif
}

// Number mode over a checked tree, where operator nodes have both children
// and operands none. Each child's result is stored in its token (for an
// operand that is its own value). An exact zero divisor sets divZero.
template <class Node>
double ComputeNode(CHAINT<Node>* c, bool& divZero) {
  CHAINT<Node>* l = c->left;
  CHAINT<Node>* r = c->right;
  double a = l->left ? ComputeNode(l, divZero) : l->node->value;
  double b = r->left ? ComputeNode(r, divZero) : r->node->value;
  l->node->value = a;
  r->node->value = b;
  switch (c->node->op) {
    case L'+': return Rounded(a + b);
    case L'-': return Rounded(a - b);
    case L'*': return Rounded(a * b);
    default:
      if (b == 0.0) {
        divZero = true;
        return 0.0;
      }
      return Rounded(a / b);
  }
}

template <class Node>
int ComputeNumber(FMCHAIN<Node>& t, double& result, CString& error) {
  if (!t.root) return 0;
  if (!t.root->left) {
    result = t.root->node->value;
    return 1;
  }
  bool divZero = false;
  double v = ComputeNode(t.root, divZero);
  if (divZero) {
    error = L"发生除0错误。";
    return 0;
  }
  result = v;
  return 1;
}

// Calls bind(token) for every token named name (same length, case-sensitive).
template <class Node, class Bind>
void BindNamed(Node* nodes, int32_t count, const wchar_t* name, Bind bind) {
  if (!name) return;
  size_t len = std::wcslen(name);
  for (int i = 0; i < count; ++i) {
    Node& n = nodes[i];
    if (n.name && static_cast<size_t>(n.nameLength) == len && std::wmemcmp(n.name, name, len) == 0) bind(n);
  }
}

template <class Node>
int ListNames(const Node* nodes, int32_t count, uint8_t operandType, std::vector<CString>& names) {
  int added = 0;
  for (int i = 0; i < count; ++i) {
    const Node& n = nodes[i];
    if (n.type == operandType && n.name) {
      names.emplace_back(n.name, n.nameLength > 254 ? 254 : n.nameLength);
      ++added;
    }
  }
  return added;
}

template <class Calc>
int TestCalculateWith(Calc& calc, const wchar_t* formula, int allowVariables, CString& error) {
  if (!calc.AnalyseFormula(formula)) return 0;
  std::vector<CString> names;
  calc.GetVariableList(names);
  if (!allowVariables && !names.empty()) {
    error = L"存在变量名“" + names[0] + L"”。";
    return 0;
  }
  for (size_t i = 0; i < names.size(); ++i) calc.SetVariableValue(names[i].c_str(), 2.0 * double(i + 1));
  double result = 0;
  return calc.CalculateAnalyse(result);
}

template <class Node>
void InitTables(FMTOKENS<Node>& t) {
  t.formula[0] = 0;
  std::memset(t.nodes, 0, sizeof(t.nodes));
  t.nodeCount = -1;
}

template <class Node>
void InitTables(FMCHAIN<Node>& t) {
  InitTables(static_cast<FMTOKENS<Node>&>(t));
  std::memset(t.chains, 0, sizeof(t.chains));
  t.chainCount = 0;
  t.root = nullptr;
  t.curType = 0;
  t.curIndex = -1;
}

// Copies what is in use (nothing past the counts is read), with the names
// moved onto the copy's own formula buffer.
template <class Node>
void CopyTables(FMTOKENS<Node>& to, const FMTOKENS<Node>& from) {
  size_t chars = std::wcslen(from.formula) + 1;
  std::memcpy(to.formula, from.formula, chars * sizeof(wchar_t));
  to.nodeCount = from.nodeCount;
  int32_t n = from.nodeCount < 0 ? 0 : from.nodeCount;
  std::memcpy(to.nodes, from.nodes, sizeof(Node) * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    if (to.nodes[i].name) to.nodes[i].name = to.formula + (from.nodes[i].name - from.formula);
}

// ...and the tree onto the copy's tokens and nodes.
template <class Node>
void CopyTables(FMCHAIN<Node>& to, const FMCHAIN<Node>& from) {
  CopyTables(static_cast<FMTOKENS<Node>&>(to), static_cast<const FMTOKENS<Node>&>(from));
  std::memcpy(to.chains, from.chains, sizeof(CHAINT<Node>) * static_cast<size_t>(from.chainCount));
  to.chainCount = from.chainCount;
  for (int i = 0; i < to.chainCount; ++i) {
    CHAINT<Node>& c = to.chains[i];
    if (c.node) c.node = to.nodes + (c.node - from.nodes);
    if (c.left) c.left = to.chains + (c.left - from.chains);
    if (c.right) c.right = to.chains + (c.right - from.chains);
  }
  to.root = from.root ? to.chains + (from.root - from.chains) : nullptr;
  to.curType = from.curType;
  to.curIndex = from.curIndex;
}

}  // namespace calc_detail
}  // namespace parallel
}  // namespace tessel

#endif
