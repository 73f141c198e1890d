/*
 * Two formula evaluators over wide strings, with a function registry, a variable table and a
 * process-wide name-to-id map. Both share Lex, which splits a formula into CAnalyse tokens classed
 * as number, variable, registered function or operator. They also share JoinCalls, which merges an
 * unregistered name and its parenthesised group into one variable token. CPoeCalculator keeps the
 * flat token list and rewrites it in place, collapsing innermost parentheses, calling functions
 * through callbacks with text arguments, then reducing what is left. CPoeCalculator2 builds a tree
 * by recursive descent, owned by records_, and evaluates it recursively, dispatching functions by
 * name.
 */
#include "tessel/parallel/calc/poe_calculator.h"

#include <cmath>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "tessel/foundation/text.h"

namespace tessel {
namespace commkit {

namespace {

// Token kinds held in CAnalyse::kind. In the second analyser kOperator nodes are CFourParams and
// kFunction nodes are CAnalyseFun, and DepthOf casts on that basis.
enum { kNumber = 1, kOperator = 2, kVariable = 3, kFunction = 4, kOpen = 5, kClose = 6, kComma = 7 };

// The nine operator characters. '\\' is integer remainder, and '=', '<' and '>' yield 1 or 0.
bool IsOperatorChar(wchar_t c) {
  return c == L'*' || c == L'+' || c == L'-' || c == L'/' || c == L'<' || c == L'=' || c == L'>' ||
         c == L'\\' || c == L'^';
}

// Truncation toward zero as the x86 conversion does: out of range gives INT32_MIN.
int32_t ToInt32(double v) {
  // The negated range test also sends NaN to INT32_MIN, since every comparison with NaN is false.
  // For example, 2147483647.9 gives 2147483647 and 2147483648.0 gives INT32_MIN.
  if (!(v > -2147483649.0 && v < 2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// _wtof: optional blanks and sign, digits, '.', digits, exponent.
double WToF(const CString& s) {
  // Only the leading ASCII characters are copied; the first character above 127 ends the copy.
  // strtod then reads the longest valid prefix, so "12abc" gives 12 and text with no number gives
  // 0.
  std::string narrow;
  for (wchar_t c : s) {
    if (c > 127) break;
    narrow += static_cast<char>(c);
  }
  return std::strtod(narrow.c_str(), nullptr);
}

// Splits on every comma and converts each piece, so n commas always give n+1 values. An empty
// string gives one 0, and "1,,2" gives 1, 0, 2.
std::vector<double> ParseArgs(const wchar_t* text) {
  std::vector<double> out;
  CString cur;
  for (const wchar_t* p = text;; ++p) {
    if (*p == L',' || *p == 0) {
      out.push_back(WToF(cur));
      cur.clear();
      if (*p == 0) break;
    } else {
      cur += *p;
    }
  }
  return out;
}

// Mode 0 rounds a fraction of .5 or more up, mode 1 rounds any positive fraction up, and any other
// mode truncates: 2.5 mode 0 gives 3, 2.1 mode 1 gives 3, 2.9 mode 2 gives 2. For negatives a - i
// is not positive, so -2.5 gives -2 in every mode.
double IntEx(double a, double mode) {
  double i = std::trunc(a);
  int32_t m = ToInt32(mode);
  if (m == 0 && a - i >= 0.5) return i + 1;
  if (m == 1 && a - i > 0) return i + 1;
  return i;
}

// Callback for iif, true and false in the first analyser. Missing arguments are padded with zeros,
// and truth is tested after int32 truncation, so 0.5 counts as false. Any name other than iif or
// true takes the false branch, and the return of 1 means Compute never reads argv->error.
int32_t LogicCallback(tagKgCalcArgv* argv) {
  std::vector<double> a = ParseArgs(argv->argv);
  a.resize(3, 0.0);
  if (std::wcscmp(argv->name, L"iif") == 0)
    argv->result = ToInt32(a[0]) != 0 ? a[1] : a[2];
  else if (std::wcscmp(argv->name, L"true") == 0)
    argv->result = ToInt32(a[0]) != 0 ? 1 : 0;
  else
    argv->result = ToInt32(a[0]) == 0 ? 1 : 0;
  return 1;
}

// One place for the 23 numeric functions; the second analyser calls it too.
bool MathByName(const wchar_t* n, const std::vector<double>& a, double& r) {
  // Only the first two arguments are used and missing ones read as 0. An unknown name returns
  // false and leaves r untouched. abs truncates first, so abs(-2.7) is 2.
  double x = a.size() > 0 ? a[0] : 0, y = a.size() > 1 ? a[1] : 0;
  if (!std::wcscmp(n, L"sin")) r = std::sin(x);
  else if (!std::wcscmp(n, L"sinh")) r = std::sinh(x);
  else if (!std::wcscmp(n, L"cos")) r = std::cos(x);
  else if (!std::wcscmp(n, L"cosh")) r = std::cosh(x);
  else if (!std::wcscmp(n, L"tan")) r = std::tan(x);
  else if (!std::wcscmp(n, L"tanh")) r = std::tanh(x);
  else if (!std::wcscmp(n, L"abs")) r = std::fabs(static_cast<double>(ToInt32(x)));
  else if (!std::wcscmp(n, L"acos")) r = std::acos(x);
  else if (!std::wcscmp(n, L"asin")) r = std::asin(x);
  else if (!std::wcscmp(n, L"atan")) r = std::atan(x);
  else if (!std::wcscmp(n, L"atan2")) r = std::atan2(x, y);
  else if (!std::wcscmp(n, L"fmod")) r = std::fmod(x, y);
  else if (!std::wcscmp(n, L"exp")) r = std::exp(x);
  else if (!std::wcscmp(n, L"fabs")) r = std::fabs(x);
  else if (!std::wcscmp(n, L"log")) r = std::log(x);
  else if (!std::wcscmp(n, L"log10")) r = std::log10(x);
  else if (!std::wcscmp(n, L"ceil")) r = std::ceil(x);
  else if (!std::wcscmp(n, L"floor")) r = std::floor(x);
  else if (!std::wcscmp(n, L"sqrt")) r = std::sqrt(x);
  else if (!std::wcscmp(n, L"int")) r = ToInt32(x);
  else if (!std::wcscmp(n, L"intex")) r = IntEx(x, y);
  else if (!std::wcscmp(n, L"min")) r = x < y ? x : y;
  else if (!std::wcscmp(n, L"max")) r = x > y ? x : y;
  else return false;
  return true;
}

// For a name MathByName does not know, the result stays at the 0 set here.
int32_t MathCallback(tagKgCalcArgv* argv) {
  double r = 0;
  MathByName(argv->name, ParseArgs(argv->argv), r);
  argv->result = r;
  return 1;
}

// Built-in function table. args is what Compute checks against the number of comma groups, and
// logic selects LogicCallback instead of MathCallback.
struct Builtin {
  const wchar_t* name;
  int args;
  bool logic;
};
const Builtin kBuiltins[] = {
    {L"iif", 3, true},    {L"true", 1, true},   {L"false", 1, true},  {L"sin", 1, false},   {L"sinh", 1, false},
    {L"cos", 1, false},   {L"cosh", 1, false},  {L"tan", 1, false},   {L"tanh", 1, false},  {L"abs", 1, false},
    {L"acos", 1, false},  {L"asin", 1, false},  {L"atan", 1, false},  {L"atan2", 2, false}, {L"fmod", 2, false},
    {L"exp", 1, false},   {L"fabs", 1, false},  {L"log", 1, false},   {L"log10", 1, false}, {L"ceil", 1, false},
    {L"floor", 1, false}, {L"sqrt", 1, false},  {L"int", 1, false},   {L"intex", 2, false}, {L"min", 2, false},
    {L"max", 2, false},
};

void CopyText(wchar_t* dst, const CString& src) {
  // At most 1023 characters are copied and a terminator is written, so dst needs room for 1024 and
  // longer text is truncated.
  size_t n = src.size() < 1023 ? src.size() : 1023;
  std::wmemcpy(dst, src.data(), n);
  dst[n] = 0;
}

// Lexing and word classification shared by both analysers.
bool Lex(const wchar_t* formula, CPoeCalcFunction* functions, std::vector<std::unique_ptr<CAnalyse>>& out,
         CString& error) {
  out.clear();
  CString word;
  // Classifies the pending word. The numeric test comes first, so digits can never name a
  // function; registered names come next, and anything else stays a variable. An empty word is a
  // no-op.
  auto flush = [&]() -> bool {
    if (word.empty()) return true;
    if (word.size() > 1024) {
      error = L"表达式太长";
      return false;
    }
    std::unique_ptr<CAnalyse> item(new CAnalyse(kVariable, word));
    // "1.2.3" fails the numeric test and becomes a variable; "." passes and reads as 0.
    if (CPoeCalcVariable::isNumeric(word)) {
      item->kind = kNumber;
      item->value = WToF(word);
    } else if (functions && functions->FindFunction(word)) {
      item->kind = kFunction;
    } else if (IsOperatorChar(word[0])) {
      item->kind = kOperator;
    }
    out.push_back(std::move(item));
    word.clear();
    return true;
  };
  for (const wchar_t* p = formula ? formula : L""; *p; ++p) {
    wchar_t c = *p;
    // Whitespace only ends the current word, so "a b" yields two variable tokens.
    if (CPoeCalcVariable::isUnUseChar(c)) {
      if (!flush()) return false;
      continue;
    }
    // Any other control character below 33 aborts the lex with an error that shows the character.
    if (c < 33) {
      error = Format(L"无效的字符\"%c\"", c);
      return false;
    }
    // Brackets, commas and operator characters become one-character tokens and end any pending
    // word, so "x1+2" lexes as x1, +, 2.
    int kind = c == L'(' ? kOpen : c == L')' ? kClose : c == L',' ? kComma : IsOperatorChar(c) ? kOperator : 0;
    if (kind) {
      if (!flush()) return false;
      out.emplace_back(new CAnalyse(kind, CString(1, c)));
    } else {
      word += c;
      if (word.size() > 1024) {
        error = L"表达式太长";
        return false;
      }
    }
  }
  return flush();
}

// A variable followed by '(' names a function that is not registered.
bool JoinCalls(std::vector<std::unique_ptr<CAnalyse>>& items, bool analyseFunction, CString& error) {
  // With analyseFunction set, any such call is an error. Otherwise the name and its balanced group
  // are merged into one variable token, so foo ( a , b ) becomes the variable "foo(a,b)". Depth
  // reaches 1 at the opening bracket, and a group that never closes is an error. The loop then
  // continues after the merged token.
  for (size_t i = 0; i + 1 < items.size(); ++i) {
    if (items[i]->kind != kVariable || items[i + 1]->kind != kOpen) continue;
    CString undefined = L"函数“" + items[i]->text + L"”没定义";
    if (analyseFunction) {
      error = undefined;
      return false;
    }
    int depth = 0;
    size_t j = i + 1;
    for (; j < items.size(); ++j) {
      if (items[j]->kind == kOpen) ++depth;
      if (items[j]->kind == kClose && --depth == 0) break;
    }
    if (j >= items.size()) {
      error = undefined;
      return false;
    }
    for (size_t k = i + 1; k <= j; ++k) items[i]->text += items[k]->text;
    items.erase(items.begin() + i + 1, items.begin() + j + 1);
  }
  return true;
}

// Operand test that both analysers use when deciding whether '-' is a sign and whether a binary
// operator has operands.
bool IsValue(const CAnalyse* a) { return a->kind == kNumber || a->kind == kVariable; }

}  // namespace

// ---------------------------------------------------------------- CPoeCalcFunction

CPoeCalcFunction::CPoeCalcFunction() {}
CPoeCalcFunction::~CPoeCalcFunction() {}

void CPoeCalcFunction::AddFunction(CString name, int argCount, KgCalcCallback callback) {
  // Duplicates are not checked; FindFunction returns the first match, so the earliest registration
  // wins.
  functions_.emplace_back(new tagFunction{name, argCount, callback});
}

tagFunction* CPoeCalcFunction::FindFunction(CString name) {
  // Linear search with exact, case-sensitive comparison.
  for (auto& f : functions_)
    if (f->name == name) return f.get();
  return nullptr;
}

CString CPoeCalcFunction::GetName(int i) {
  return i >= 0 && i < GetCount() ? functions_[i]->name : CString();
}

int CPoeCalcFunction::GetCount() { return static_cast<int>(functions_.size()); }
void CPoeCalcFunction::Clear() { functions_.clear(); }

void CPoeCalcFunction::InitCPoeCalcFunction() {
  // Registers the built-ins with null callbacks. When such a function is called, Compute reports
  // it as undefined.
  for (const Builtin& b : kBuiltins) AddFunction(b.name, b.args, nullptr);
}

// ---------------------------------------------------------------- CPoeCalcVariable

CPoeCalcVariable::CPoeCalcVariable() {}
CPoeCalcVariable::~CPoeCalcVariable() {}

bool CPoeCalcVariable::FindVar(const CString& name, int& index) {
  // Linear search. index is written only on success.
  for (size_t i = 0; i < vars_.size(); ++i)
    if (vars_[i]->name == name) {
      index = static_cast<int>(i);
      return true;
    }
  return false;
}

double CPoeCalcVariable::GetVar(const CString& name) {
  int i;
  // Unknown names read as 0.
  return FindVar(name, i) ? vars_[i]->value : 0.0;
}

void CPoeCalcVariable::SetVar(const CString& name, double value) {
  int i;
  // Creates the variable if absent, so values may be set before or after Analyse.
  if (FindVar(name, i))
    vars_[i]->value = value;
  else
    vars_.emplace_back(new Var{name, value});
}

void CPoeCalcVariable::AddVar(const CString& name, double value) {
  int i;
  // Keeps an existing value; only new names start at the given value.
  if (!FindVar(name, i)) vars_.emplace_back(new Var{name, value});
}

void CPoeCalcVariable::AddVar(CPoeCalcAnalyse* table) {
  if (!table) return;
  // Registers every variable token in the table with value 0; repeated names are added once.
  for (auto& item : table->items)
    if (item->kind == kVariable) AddVar(item->text, 0.0);
}

CString CPoeCalcVariable::GetName(int i) { return i >= 0 && i < GetCount() ? vars_[i]->name : CString(); }
double CPoeCalcVariable::GetValue(int i) { return i >= 0 && i < GetCount() ? vars_[i]->value : 0.0; }
int CPoeCalcVariable::GetCount() { return static_cast<int>(vars_.size()); }
void CPoeCalcVariable::Clear() { vars_.clear(); }
void CPoeCalcVariable::InitCPoeCalcVariable() { vars_.clear(); }

bool CPoeCalcVariable::isNumeric(const CString& text) {
  // Accepts digits with at most one '.', so "" and "." count as numeric. Signs and exponents do
  // not, so "1e5" is a variable.
  int other = 0;
  for (wchar_t c : text) {
    if (c >= L'0' && c <= L'9') continue;
    if (c != L'.' || ++other > 1) return false;
  }
  return true;
}

CString CPoeCalcVariable::ftoa(double value) {
  // %f gives six decimals, then trailing zeros and a bare dot are stripped: 2.5 gives "2.5" and 3
  // gives "3". Anything below 0.0000005 in size becomes "0", which limits the precision of
  // arguments passed to callbacks.
  CString s = Format(L"%f", value);
  if (s.find(L'.') != CString::npos) {
    while (!s.empty() && s.back() == L'0') s.pop_back();
    if (!s.empty() && s.back() == L'.') s.pop_back();
  }
  return s;
}

// Same whitespace set that Lex skips.
bool CPoeCalcVariable::isUnUseChar(wchar_t c) { return c == L'\t' || c == L'\n' || c == L'\r' || c == L' '; }
bool CPoeCalcVariable::isUseChar(wchar_t c) { return c > 32; }

// ---------------------------------------------------------------- CPoeCalcAnalyse

CPoeCalcAnalyse::CPoeCalcAnalyse() {}
CPoeCalcAnalyse::~CPoeCalcAnalyse() {}
int CPoeCalcAnalyse::GetCount() const { return static_cast<int>(items.size()); }
// Out of range gives null.
CAnalyse* CPoeCalcAnalyse::GetAt(int i) const { return i >= 0 && i < GetCount() ? items[i].get() : nullptr; }
void CPoeCalcAnalyse::Add(CAnalyse* item) { items.emplace_back(item); }
void CPoeCalcAnalyse::Clear() { items.clear(); }

// ---------------------------------------------------------------- CPoeCalculator

CPoeCalculator::CPoeCalculator() : analyseFunction_(false) {
  // Unlike InitCPoeCalcFunction, these registrations carry callbacks, so built-ins can run here.
  for (const Builtin& b : kBuiltins) functions_.AddFunction(b.name, b.args, b.logic ? LogicCallback : MathCallback);
}

CPoeCalculator::~CPoeCalculator() {}

// Any failure empties the token list and sets lastError_. On success the variable table is rebuilt
// with every variable of the formula at 0, so values set before Analyse are lost.
bool CPoeCalculator::Analyse(const wchar_t* formula) {
  auto& items = table_.items;
  if (!Lex(formula, &functions_, items, lastError_) || !JoinCalls(items, analyseFunction_, lastError_)) {
    items.clear();
    return false;
  }
  // Runs of operators: a '-' before an operand is a sign and does not count.
  const CAnalyse* lastBad = nullptr;
  // Scans each maximal run of operators. A '-' directly before a number or variable is a sign and
  // is not counted, and a run with more than one counted operator is rejected. So "a*-b" passes,
  // "a*+b" fails, and "a--b" passes (the first '-' counts, the second is a sign). The error names
  // the first counted operator of the last bad run.
  for (size_t i = 0; i < items.size();) {
    if (items[i]->kind != kOperator) {
      ++i;
      continue;
    }
    int counted = 0;
    const CAnalyse* first = nullptr;
    for (; i < items.size() && items[i]->kind == kOperator; ++i) {
      bool sign = items[i]->text == L"-" && i + 1 < items.size() && IsValue(items[i + 1].get());
      if (sign) continue;
      if (!first) first = items[i].get();
      ++counted;
    }
    if (counted > 1) lastBad = first;
  }
  if (lastBad) {
    lastError_ = L"期望是变量,在'" + lastBad->text + L"'之后";
    items.clear();
    return false;
  }
  variables_.Clear();
  variables_.AddVar(&table_);
  return true;
}

bool CPoeCalculator::ValueOf(const CAnalyse* item, double& v) {
  // Only numbers and variables have values; a variable is read from the table at this moment.
  if (item->kind == kNumber) {
    v = item->value;
    return true;
  }
  if (item->kind == kVariable) {
    v = variables_.GetVar(item->text);
    return true;
  }
  return false;
}

// Reduces the comma-free range [lo, hi) until no operator is left.
bool CPoeCalculator::ReduceRange(size_t lo, size_t& hi) {
  auto& items = table_.items;
  for (;;) {
    size_t pick = hi;
    // signs first, then '^', then * / \, then the leftmost operator
    for (size_t i = lo; i < hi && pick == hi; ++i) {
      const CString& t = items[i]->text;
      // A '+' or '-' counts as a sign when it starts the range or follows a non-operand, e.g. the
      // '-' in "(-x)".
      if (items[i]->kind == kOperator && (t == L"+" || t == L"-") && (i == lo || !IsValue(items[i - 1].get())))
        pick = i;
    }
    bool sign = pick != hi;
    auto binaryAt = [&](bool (*match)(const CString&)) {
      for (size_t i = lo; i < hi; ++i)
        if (items[i]->kind == kOperator && match(items[i]->text) && i > lo && i + 1 < hi &&
            IsValue(items[i - 1].get()) && IsValue(items[i + 1].get()))
          return i;
      return hi;
    };
    if (pick == hi) pick = binaryAt([](const CString& t) { return t == L"^"; });
    if (pick == hi) pick = binaryAt([](const CString& t) { return t == L"*" || t == L"/" || t == L"\\"; });
    if (pick == hi)
      for (size_t i = lo; i < hi; ++i)
        if (items[i]->kind == kOperator) {
          pick = i;
          break;
        }
    if (pick == hi) return true;

    const CString op = items[pick]->text;
    bool hasLeft = pick > lo, hasRight = pick + 1 < hi;
    if (sign) {
      if (!hasRight) {
        lastError_ = hasLeft ? L"无足够的参数运算“" + op + L"”" : L"“" + op + L"”无左右运算值";
        return false;
      }
      double r;
      if (!ValueOf(items[pick + 1].get(), r)) {
        lastError_ = L"无足够的参数运算“" + op + L"”";
        return false;
      }
      // The sign and its operand become one number in the sign's slot, e.g. "-x" with x = 5
      // becomes -5; the range shrinks by one.
      items[pick].reset(new CAnalyse(kNumber, op, op == L"-" ? -r : r));
      items.erase(items.begin() + pick + 1);
      hi -= 1;
      continue;
    }
    if (!hasLeft || !hasRight) {
      lastError_ = L"“" + op + L"”无左或右运算值";
      return false;
    }
    double l, r, v = 0;
    if (!ValueOf(items[pick - 1].get(), l) || !ValueOf(items[pick + 1].get(), r)) {
      lastError_ = L"“" + op + L"”左或右运算值无效";
      return false;
    }
    switch (op[0]) {
      // Each case has already checked that both neighbours are values, through ValueOf.
      case L'+': v = l + r; break;
      case L'-': v = l - r; break;
      case L'*': v = l * r; break;
      case L'/':
        if (r == 0.0) {
          lastError_ = L"除数为0";
          return false;
        }
        v = l / r;
        break;
      case L'\\': {
        int32_t a = ToInt32(l), b = ToInt32(r);
        if (b == 0) {
          lastError_ = L"除数为0";
          return false;
        }
        v = b == -1 ? 0 : a % b;  // INT32_MIN % -1 traps
        break;
      }
      case L'^': v = std::pow(l, r); break;
      // '=' is exact equality; the default case handles '>'.
      case L'=': v = l == r ? 1 : 0; break;
      case L'<': v = l < r ? 1 : 0; break;
      default: v = l > r ? 1 : 0; break;
    }
    // The result takes the left operand's slot, and the operator and right operand are removed.
    // Its text is the operator, which only shows up in error messages.
    items[pick - 1].reset(new CAnalyse(kNumber, op, v));
    items.erase(items.begin() + pick, items.begin() + pick + 2);
    hi -= 2;
  }
}

bool CPoeCalculator::Compute(double* result) {
  auto& items = table_.items;
  for (;;) {
    // Each pass finds the first ')' and the nearest '(' before it, which is always an innermost
    // group. With no ')' the loop ends, and an unmatched '(' stays in the list and makes the final
    // step fail.
    size_t close = items.size();
    for (size_t i = 0; i < items.size(); ++i)
      if (items[i]->kind == kClose) {
        close = i;
        break;
      }
    if (close == items.size()) break;
    size_t open = close;
    for (size_t i = close; i-- > 0;)
      if (items[i]->kind == kOpen) {
        open = i;
        break;
      }
    if (open == close) {
      lastError_ = L"无对应的左括号";
      return false;
    }
    // reduce each comma-separated group inside
    size_t hi = close;
    size_t start = open + 1;
    for (size_t i = open + 1; i <= hi; ++i) {
      if (i == hi || items[i]->kind == kComma) {
        size_t end = i;
        size_t before = end;
        if (!ReduceRange(start, end)) return false;
        hi -= before - end;
        i = end;
        start = end + 1;
      }
    }
    // Counts the groups and collects their values. Each comma needs an operand on both sides, and
    // single stays true only if every group reduced to exactly one operand. Empty brackets give
    // zero groups.
    size_t groups = 0;
    bool single = true;
    std::vector<double> values;
    if (hi > open + 1) {
      size_t s = open + 1;
      for (size_t i = open + 1; i <= hi; ++i) {
        if (i < hi && items[i]->kind != kComma) continue;
        bool commaHere = i < hi;
        if (commaHere && (i == s || !IsValue(items[i - 1].get()) || i + 1 >= hi || !IsValue(items[i + 1].get()))) {
          lastError_ = L"逗号无有效的左值或右值";
          return false;
        }
        ++groups;
        double v = 0;
        if (i - s != 1 || !ValueOf(items[s].get(), v)) single = false;
        values.push_back(v);
        s = i + 1;
      }
    }
    CAnalyse* before = open > 0 ? items[open - 1].get() : nullptr;
    // A call must have exactly argCount single-value groups. The values go to the callback as text
    // built with ftoa, so sin(0.0000001) is passed as 0.
    if (before && before->kind == kFunction) {
      tagFunction* f = functions_.FindFunction(before->text);
      if (!f || static_cast<int>(groups) != f->argCount || !single) {
        lastError_ = L"函数“" + before->text + L"”参数个数不正确";
        return false;
      }
      std::unique_ptr<tagKgCalcArgv> argv(new tagKgCalcArgv());
      argv->result = 0;
      argv->argc = f->argCount;
      CopyText(argv->name, f->name);
      CString args;
      for (size_t k = 0; k < values.size(); ++k) {
        if (k) args += L',';
        args += CPoeCalcVariable::ftoa(values[k]);
      }
      CopyText(argv->argv, args);
      argv->error[0] = 0;
      // A null callback is reported as undefined; a callback returning 0 supplies its own error
      // text.
      if (!f->callback || !f->callback(argv.get())) {
        lastError_ = f->callback ? CString(argv->error) : L"函数“" + before->text + L"”没定义";
        return false;
      }
      double r = argv->result;
      // The result replaces the function token, and the brackets and arguments are erased.
      items[open - 1].reset(new CAnalyse(kNumber, CPoeCalcVariable::ftoa(r), r));
      items.erase(items.begin() + open, items.begin() + hi + 1);
      continue;
    }
    // A plain group may hold at most one item. One item replaces the '(' and the rest is erased;
    // "()" simply vanishes.
    if (hi - open - 1 > 1) {
      lastError_ = L"左括号左边不是函数，但括号内有多个参数";
      return false;
    }
    if (hi - open - 1 == 1) {
      double v = 0;
      ValueOf(items[open + 1].get(), v);
      items[open].reset(new CAnalyse(kNumber, CPoeCalcVariable::ftoa(v), v));
      items.erase(items.begin() + open + 1, items.begin() + hi + 1);
    } else {
      items.erase(items.begin() + open, items.begin() + hi + 1);
    }
  }
  // With all brackets gone the rest is reduced at once, and exactly one operand must remain.
  size_t hi = items.size();
  if (!ReduceRange(0, hi)) return false;
  if (items.size() > 1) {
    CString rest;
    for (auto& it : items) rest += it->text;
    lastError_ = L"计算失败，剩余表达式：" + rest;
    return false;
  }
  if (items.empty()) {
    lastError_ = L"空表达式";
    return false;
  }
  double v;
  if (!ValueOf(items[0].get(), v)) {
    lastError_ = L"返回值不是有效的结果";
    return false;
  }
  if (result) *result = v;
  return true;
}

bool CPoeCalculator::Calculate(const wchar_t* formula, double* result, KgCalcStyleEnum style) {
  // StyleAnalyse only parses and StyleCalculate only computes; any other value returns true and
  // does neither. Compute rewrites the list, so computing again without a new analyse works on the
  // reduced result.
  if (style == StyleAnalyse || style == StyleAnalyseCalculate) {
    if (!Analyse(formula)) return false;
  }
  if (style == StyleCalculate || style == StyleAnalyseCalculate) return Compute(result);
  return true;
}

// Creates the variable if needed; always returns true.
bool CPoeCalculator::SetVariableValue(CString name, double value) {
  variables_.SetVar(name, value);
  return true;
}
// Unknown names give 0, and the call still returns true.
bool CPoeCalculator::GetVariableValue(CString name, double* value) {
  if (value) *value = variables_.GetVar(name);
  return true;
}
CString CPoeCalculator::GetVariableName(long i) { return variables_.GetName(static_cast<int>(i)); }
long CPoeCalculator::GetVariableCount() { return variables_.GetCount(); }
long CPoeCalculator::GetFunctionCount() { return functions_.GetCount(); }
CPoeCalcFunction* CPoeCalculator::GetFunctionManage() { return &functions_; }
CPoeCalcVariable* CPoeCalculator::GetVariableManage() { return &variables_; }
bool CPoeCalculator::GetIsAnalyseFunction() { return analyseFunction_; }
void CPoeCalculator::SetIsAnalyseFunciton(bool value) { analyseFunction_ = value; }
const wchar_t* CPoeCalculator::GetLastError() { return lastError_.c_str(); }

// ---------------------------------------------------------------- CPoeCalculator2

namespace {
// Bounds the recursion of parsing and evaluating hostile formulas.
const int kMaxDepth = 2000;
// Carries the message out of the Parser; only Analyse catches it.
struct ParseFailure {
  CString message;
};
}  // namespace

// Recursive-descent parser over lexed tokens. Expression handles + - < > at one level, Term
// handles * / \, Power handles ^, and Factor handles operands, brackets and calls, all
// left-associative. '=' is in no level, so "a=b" stops parsing. Each node goes into records, which
// owns it; tree links are raw pointers into records, so records must outlive the root.
struct CPoeCalculator2::Parser {
  std::vector<std::unique_ptr<CAnalyse>>& items;
  std::vector<std::unique_ptr<CAnalyse>>& records;
  CPoeCalcFunction* functions;
  size_t pos = 0;
  int depth = 0;

  // Nodes created before the throw stay in records until Analyse clears it.
  [[noreturn]] void Fail(const CString& m) { throw ParseFailure{m}; }
  const CAnalyse* Peek() { return pos < items.size() ? items[pos].get() : nullptr; }
  bool PeekOp(const wchar_t* ops) {
    const CAnalyse* a = Peek();
    return a && a->kind == kOperator && std::wcschr(ops, a->text[0]) != nullptr;
  }
  CAnalyse* Keep(CAnalyse* a) {
    records.emplace_back(a);
    return a;
  }
  // Depth is one more than the deeper child, with leaves at 0: 1+2 has depth 1 and 1+2+3 depth 2.
  // A long chain like 1+1+...+1 keeps parser recursion flat but builds a left-deep tree, so this
  // cap is what limits Evaluate's recursion.
  CAnalyse* Binary(const CString& op, CAnalyse* l, CAnalyse* r) {
    CFourParams* f = new CFourParams();
    f->text = op;
    f->left = l;
    f->right = r;
    // record depth bounds the evaluator's recursion too
    int32_t dl = DepthOf(l), dr = DepthOf(r);
    f->depth = 1 + (dl > dr ? dl : dr);
    Keep(f);
    if (f->depth > kMaxDepth) Fail(L"表达式太长");
    return f;
  }
  static int32_t DepthOf(const CAnalyse* a) {
    if (a->kind == kOperator) return static_cast<const CFourParams*>(a)->depth;
    if (a->kind == kFunction) return static_cast<const CAnalyseFun*>(a)->depth;
    return 0;
  }
  void Enter() {
    // Counts nesting of Expression and Call, allowing at most kMaxDepth/4 = 500 open brackets or
    // calls.
    if (++depth > kMaxDepth / 4) Fail(L"表达式太长");
  }
  CAnalyse* Expression() {
    Enter();
    CAnalyse* left;
    // A leading sign is parsed as 0 plus or minus the following terms, so "-a*b" is 0-(a*b). A
    // sign is accepted only at the start of an expression or after '(', so "a*-b" fails in Factor.
    if (PeekOp(L"+-")) {
      left = Keep(new CAnalyse(kNumber, L"0", 0));
    } else {
      left = Term();
    }
    while (PeekOp(L"+-<>")) {
      CString op = items[pos++]->text;
      left = Binary(op, left, Term());
    }
    --depth;
    return left;
  }
  CAnalyse* Term() {
    CAnalyse* left = Power();
    while (PeekOp(L"*/\\")) {
      CString op = items[pos++]->text;
      left = Binary(op, left, Power());
    }
    return left;
  }
  CAnalyse* Power() {
    CAnalyse* left = Factor();
    while (PeekOp(L"^")) {
      CString op = items[pos++]->text;
      left = Binary(op, left, Factor());
    }
    return left;
  }
  CAnalyse* Factor() {
    // At the end of the tokens, the message depends on whether the formula was empty.
    const CAnalyse* a = Peek();
    if (!a) {
      if (items.empty()) Fail(L"期望是变量，在表达式的最开始");
      Fail(L"期望另一个操作数，在" + items.back()->text + L"之后");
    }
    if (a->kind == kNumber || a->kind == kVariable) {
      ++pos;
      // Leaves are copied into records. Variable nodes carry no value; Evaluate looks them up by
      // name each time.
      return Keep(new CAnalyse(a->kind, a->text, a->kind == kNumber ? a->value : 0));
    }
    if (a->kind == kOpen) {
      ++pos;
      CAnalyse* e = Expression();
      const CAnalyse* c = Peek();
      if (!c || c->kind != kClose) Fail(L"括号不匹配,在'" + items[pos - 1]->text + L"'之后");
      ++pos;
      return e;
    }
    if (a->kind == kFunction) return Call();
    if (pos == 0) Fail(L"期望是变量，在表达式的最开始");
    Fail(L"期望是变量,在'" + items[pos - 1]->text + L"'之后");
  }
  CAnalyse* Call() {
    Enter();
    // When the first token after '(' is a function, exactly one nested call is parsed as the only
    // argument and ')' must come next. Otherwise arguments are comma-separated expressions, and an
    // empty argument fails.
    CString name = items[pos++]->text;
    const CAnalyse* open = Peek();
    if (!open || open->kind != kOpen) Fail(L"函数格式不正确,缺少'(',在'" + name + L"'之后");
    ++pos;
    CAnalyseFun* f = new CAnalyseFun();
    f->text = name;
    Keep(f);
    const CAnalyse* first = Peek();
    if (first && first->kind == kFunction) {
      f->args.push_back(Call());
      f->depth = 1 + DepthOf(f->args.back());
    } else {
      for (;;) {
        const CAnalyse* n = Peek();
        if (!n || n->kind == kClose || n->kind == kComma) Fail(name + L"函数格式不正确,缺少')'");
        f->args.push_back(Expression());
        if (DepthOf(f->args.back()) + 1 > f->depth) f->depth = DepthOf(f->args.back()) + 1;
        if (f->depth > kMaxDepth) Fail(L"表达式太长");
        const CAnalyse* sep = Peek();
        if (sep && sep->kind == kComma) {
          ++pos;
          continue;
        }
        break;
      }
    }
    const CAnalyse* close = Peek();
    if (!close || close->kind != kClose) Fail(name + L"函数格式不正确,缺少')'");
    ++pos;
    tagFunction* reg = functions ? functions->FindFunction(name) : nullptr;
    // The argument count is checked only for a registered function, and an argCount of -1 accepts
    // any count.
    if (reg && reg->argCount != -1 && reg->argCount != static_cast<int>(f->args.size()))
      Fail(L"函数“" + name + L"”参数个数不正确");
    --depth;
    return f;
  }
};

// Unknown calls are errors by default here. functions_ starts null, so until SetSupportedFunction
// is called no name is a function and "sin(x)" is rejected by JoinCalls.
CPoeCalculator2::CPoeCalculator2() : analyseFunction_(true), functions_(nullptr), root_(nullptr) {}
CPoeCalculator2::~CPoeCalculator2() {}

bool CPoeCalculator2::Analyse(const wchar_t* formula) {
  // Clearing first means a failed analyse leaves root_ null, so a later calculate reports an empty
  // expression.
  records_.clear();
  root_ = nullptr;
  std::vector<std::unique_ptr<CAnalyse>> items;
  if (!Lex(formula, functions_, items, lastError_) || !JoinCalls(items, analyseFunction_, lastError_)) return false;
  // Variables are reset to 0 and registered before parsing, even when parsing then fails.
  variables_.Clear();
  for (auto& it : items)
    if (it->kind == kVariable) variables_.AddVar(it->text, 0.0);
  Parser p{items, records_, functions_};
  try {
    CAnalyse* root = p.Expression();
    // Expression stops at the first token it cannot continue with, such as an unmatched ')' or
    // '='; any tokens left over are an error.
    if (p.pos < items.size()) {
      CString rest;
      for (size_t i = p.pos; i < items.size(); ++i) rest += items[i]->text;
      throw ParseFailure{L"语法分析没有完成，还有剩余表达式：" + rest};
    }
    root_ = root;
  } catch (const ParseFailure& f) {
    lastError_ = f.message;
    records_.clear();
    return false;
  }
  return true;
}

// Recursion depth is bounded by the node-depth cap set while parsing.
bool CPoeCalculator2::Evaluate(const CAnalyse* a, double& out) {
  if (a->kind == kNumber) {
    out = a->value;
    return true;
  }
  if (a->kind == kVariable) {
    out = variables_.GetVar(a->text);
    return true;
  }
  if (a->kind == kFunction) {
    const CAnalyseFun* f = static_cast<const CAnalyseFun*>(a);
    // Arguments are evaluated left to right before the name is dispatched. Function nodes never
    // fail on their own; only division errors inside their arguments do.
    std::vector<double> args(f->args.size());
    for (size_t i = 0; i < args.size(); ++i)
      if (!Evaluate(f->args[i], args[i])) return false;
    const wchar_t* n = f->text.c_str();
    double x = args.empty() ? 0 : args[0];
    // iif tests its first argument after int32 truncation, while true and false test x > 0, so
    // true(-1) is 0 here but 1 in the first analyser. Names matched neither here nor by MathByName
    // give 0.
    if (!std::wcscmp(n, L"iif"))
      out = ToInt32(x) != 0 ? (args.size() > 1 ? args[1] : 0) : (args.size() > 2 ? args[2] : 0);
    else if (!std::wcscmp(n, L"true"))
      out = x > 0 ? 1 : 0;
    else if (!std::wcscmp(n, L"false"))
      out = x > 0 ? 0 : 1;
    else if (!std::wcscmp(n, L"min") || !std::wcscmp(n, L"max"))
      out = 0;
    else if (!MathByName(n, args, out))
      out = 0;
    return true;
  }
  const CFourParams* p = static_cast<const CFourParams*>(a);
  double l, r;
  if (!Evaluate(p->left, l) || !Evaluate(p->right, r)) return false;
  switch (p->text[0]) {
    case L'+': out = l + r; break;
    case L'-': out = l - r; break;
    case L'*': out = l * r; break;
    case L'/':
      if (r == 0.0) {
        lastError_ = L"除数为0";
        return false;
      }
      out = l / r;
      break;
    case L'\\': {
      int32_t x = ToInt32(l), y = ToInt32(r);
      if (y == 0) {
        lastError_ = L"除数为0";
        return false;
      }
      out = y == -1 ? 0 : x % y;
      break;
    }
    case L'^': out = std::pow(l, r); break;
    case L'<': out = l < r ? 1 : 0; break;
    default: out = l > r ? 1 : 0; break;
  }
  return true;
}

bool CPoeCalculator2::Calculate(const wchar_t* formula, double* result, KgCalcStyleEnum style) {
  if (style == StyleAnalyse || style == StyleAnalyseCalculate) {
    if (!Analyse(formula)) return false;
  }
  // The tree is not consumed, so it can be evaluated again after SetVariableValue without
  // re-analysing.
  if (style == StyleCalculate || style == StyleAnalyseCalculate) {
    if (!root_) {
      lastError_ = L"空表达式";
      return false;
    }
    double v = 0;
    if (!Evaluate(root_, v)) return false;
    if (result) *result = v;
  }
  return true;
}

bool CPoeCalculator2::SetVariableValue(CString name, double value) {
  variables_.SetVar(name, value);
  return true;
}
bool CPoeCalculator2::GetVariableValue(CString name, double* value) {
  if (value) *value = variables_.GetVar(name);
  return true;
}
CString CPoeCalculator2::GetVariableName(long i) { return variables_.GetName(static_cast<int>(i)); }
long CPoeCalculator2::GetVariableCount() { return variables_.GetCount(); }
long CPoeCalculator2::GetFunctionCount() { return functions_ ? functions_->GetCount() : 0; }
CPoeCalcFunction* CPoeCalculator2::GetFunctionManage() { return functions_; }
CPoeCalcVariable* CPoeCalculator2::GetVariableManage() { return &variables_; }
bool CPoeCalculator2::GetIsAnalyseFunction() { return analyseFunction_; }
void CPoeCalculator2::SetIsAnalyseFunciton(bool value) { analyseFunction_ = value; }
const wchar_t* CPoeCalculator2::GetLastError() { return lastError_.c_str(); }
// Only the pointer is stored. Lex and the Parser consult it on each Analyse, and GetFunctionCount
// reports 0 while it is null.
void CPoeCalculator2::SetSupportedFunction(CPoeCalcFunction* functions) { functions_ = functions; }

// ---------------------------------------------------------------- NameMapId

struct NameMapId::Impl {
  // names is indexed by id; ids maps the hash of a name to its id.
  std::shared_mutex lock;
  // Each name is held by unique_ptr, so growth of the vector never moves the strings that
  // GetNameById hands out.
  std::vector<std::unique_ptr<CString>> names;
  std::unordered_map<uint32_t, int> ids;
};

namespace {
std::mutex g_nameMapCreate;
NameMapId* g_nameMap = nullptr;

// Polynomial hash over UTF-16 code units with wrapping uint32 arithmetic: "ab" gives 97*31+98 =
// 3105.
uint32_t NameHash(const CString& name) {
  std::u16string units = ToUtf16(name);
  uint32_t h = 0;
  for (char16_t c : units) h = h * 31u + static_cast<uint32_t>(c);
  return h;
}
}  // namespace

NameMapId::NameMapId() : impl_(new Impl) {}
NameMapId::~NameMapId() { delete impl_; }

NameMapId* NameMapId::GetInstance() {
  // Creates the map on first use under the mutex.
  std::lock_guard<std::mutex> g(g_nameMapCreate);
  if (!g_nameMap) g_nameMap = new NameMapId();
  return g_nameMap;
}

void NameMapId::ReleaseInstance() {
  // Pointers returned earlier must not be used afterwards; a later GetInstance creates a fresh,
  // empty map.
  std::lock_guard<std::mutex> g(g_nameMapCreate);
  delete g_nameMap;
  g_nameMap = nullptr;
}

int NameMapId::GetId(const CString& name) {
  // A shared-locked lookup comes first. On a miss the exclusive lock is taken and the lookup
  // repeated, because another thread may have inserted the name between the two locks. New ids run
  // from 0 in insertion order.
  uint32_t h = NameHash(name);
  {
    std::shared_lock<std::shared_mutex> r(impl_->lock);
    auto it = impl_->ids.find(h);
    if (it != impl_->ids.end()) return it->second;
  }
  std::unique_lock<std::shared_mutex> w(impl_->lock);
  auto it = impl_->ids.find(h);
  if (it != impl_->ids.end()) return it->second;
  int id = static_cast<int>(impl_->names.size());
  impl_->names.emplace_back(new CString(name));
  impl_->ids.emplace(h, id);
  return id;
}

int NameMapId::GetExistId(const CString& name) {
  // Never inserts; returns 0 when the name is absent.
  std::shared_lock<std::shared_mutex> r(impl_->lock);
  auto it = impl_->ids.find(NameHash(name));
  return it != impl_->ids.end() ? it->second : 0;
}

const wchar_t* NameMapId::GetNameById(int id) {
  std::shared_lock<std::shared_mutex> r(impl_->lock);
  if (id < 0 || id >= static_cast<int>(impl_->names.size())) return nullptr;
  // The pointer stays valid as long as the map exists, since stored strings are never removed.
  return impl_->names[id]->c_str();
}

}  // namespace commkit
}  // namespace tessel
