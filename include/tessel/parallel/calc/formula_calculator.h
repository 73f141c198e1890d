// Formula calculators over the four operations and parentheses. Every one
// analyses a formula once, takes values for its variable names, then computes
// as often as needed. The chain calculators keep everything in fixed tables
// inside the object, so analysing and computing numbers allocate nothing.
#ifndef TESSEL_PARALLEL_CALC_FORMULA_CALCULATOR_H
#define TESSEL_PARALLEL_CALC_FORMULA_CALCULATOR_H

#include <cstdint>
#include <vector>

#include "tessel/config.h"
#include "tessel/foundation/types.h"
#include "tessel/parallel/calc/poe_calculator.h"

namespace tessel {
namespace parallel {

class TESSEL_API IFormulaCalculator {
 public:
  virtual ~IFormulaCalculator() {}
  virtual int AnalyseFormula(const wchar_t* formula) = 0;
  virtual int TestCalculate(const wchar_t* formula, int allowVariables) = 0;
  virtual int GetVariableList(std::vector<CString>& names) = 0;
  virtual void SetVariableValue(const wchar_t* name, double value) = 0;
  virtual int CalculateAnalyse(double& result) = 0;
  virtual int CalculateFormula(const wchar_t* formula, double& result) = 0;
  virtual const wchar_t* GetLastError() = 0;
};

// Token of the chain calculators. type: 0 empty slot, 1 * or /, 2 + or -,
// 3 '(', 4 ')', 5 operand (6 and 7 are parser states only).
struct FMNODEtag {
  uint8_t type;
  uint8_t valueKind;  // 0 nothing bound, 1 number, 2 text
  wchar_t op;
  double value;
  const wchar_t* name;  // into the calculator's formula copy; null for literals
  int32_t nameLength;
  const wchar_t* text;  // bound text, not owned
};

struct FMNODE {
  uint8_t type;
  wchar_t op;
  double value;
  const wchar_t* name;
  int32_t nameLength;
};

template <class Node>
struct CHAINT {
  Node* node;
  CHAINT* left;
  CHAINT* right;
};
typedef CHAINT<FMNODEtag> CHAINtag;

enum {
  kFormulaBufferSize = 2048,
  kFormulaTokenCount = 1024,
  kFormulaChainCount = 2048,
};

// The fixed tables of a calculator: its copy of the formula and the tokens
// (names point into the copy)...
template <class Node>
struct FMTOKENS {
  wchar_t formula[kFormulaBufferSize];
  Node nodes[kFormulaTokenCount];
  int32_t nodeCount;
};

// ...and for the chain calculators the syntax tree over the tokens with the
// parser's position.
template <class Node>
struct FMCHAIN : FMTOKENS<Node> {
  CHAINT<Node> chains[kFormulaChainCount];
  int32_t chainCount;
  CHAINT<Node>* root;
  int32_t curType;
  int32_t curIndex;
};

class TESSEL_API CSimpleTextCalculator : public IFormulaCalculator {
 public:
  explicit CSimpleTextCalculator(int digits = -1, bool keepZeros = false);

  int AnalyseFormula(const wchar_t* formula) override;
  int TestCalculate(const wchar_t* formula, int allowVariables) override;
  int GetVariableList(std::vector<CString>& names) override;
  void SetVariableValue(const wchar_t* name, double value) override;
  int CalculateAnalyse(double& result) override;
  int CalculateFormula(const wchar_t* formula, double& result) override;
  const wchar_t* GetLastError() override;
  virtual void SetVariableValue(const wchar_t* name, const wchar_t* text);
  // mode 1: number into result; any other mode: the spliced text into text.
  virtual int CalculateAnalyse(const unsigned char& mode, double& result, CString& text);

  CSimpleTextCalculator(const CSimpleTextCalculator& other);
  CSimpleTextCalculator& operator=(const CSimpleTextCalculator& other);

 private:
  CString ComputeText(CHAINtag* node);

  FMCHAIN<FMNODEtag> tables_;
  bool keepZeros_;
  int32_t digits_;
  CString lastError_;
};

// The number-only twin of CSimpleTextCalculator.
class TESSEL_API CSimple2Calculator : public IFormulaCalculator {
 public:
  CSimple2Calculator();

  int AnalyseFormula(const wchar_t* formula) override;
  int TestCalculate(const wchar_t* formula, int allowVariables) override;
  int GetVariableList(std::vector<CString>& names) override;
  void SetVariableValue(const wchar_t* name, double value) override;
  int CalculateAnalyse(double& result) override;
  int CalculateFormula(const wchar_t* formula, double& result) override;
  const wchar_t* GetLastError() override;

  CSimple2Calculator(const CSimple2Calculator& other);
  CSimple2Calculator& operator=(const CSimple2Calculator& other);

 private:
  FMCHAIN<FMNODE> tables_;
  CString lastError_;
};

// Flat token list reduced innermost parenthesis first; the computation
// consumes the list, so analyse again before each computation.
// Token types: 1 * or /, 2 + or -, 3 '(' or ')', 4 operand.
class TESSEL_API CSimpleCalculator : public IFormulaCalculator {
 public:
  CSimpleCalculator();

  int AnalyseFormula(const wchar_t* formula) override;
  int TestCalculate(const wchar_t* formula, int allowVariables) override;
  int GetVariableList(std::vector<CString>& names) override;
  void SetVariableValue(const wchar_t* name, double value) override;
  int CalculateAnalyse(double& result) override;
  int CalculateFormula(const wchar_t* formula, double& result) override;
  const wchar_t* GetLastError() override;

  CSimpleCalculator(const CSimpleCalculator& other);
  CSimpleCalculator& operator=(const CSimpleCalculator& other);

 private:
  void FoldSigns();
  void Remove(int index);
  bool Reduce(int lo, int& hi, uint8_t type);

  FMTOKENS<FMNODE> tables_;
  CString lastError_;
};

// IFormulaCalculator over CPoeCalculator, with whole-word variable
// replacement in the stored formula.
class TESSEL_API CFormulaCalculator : public IFormulaCalculator {
 public:
  CFormulaCalculator();

  int AnalyseFormula(const wchar_t* formula) override;
  int TestCalculate(const wchar_t* formula, int allowVariables) override;
  int GetVariableList(std::vector<CString>& names) override;
  void SetVariableValue(const wchar_t* name, double value) override;
  int CalculateAnalyse(double& result) override;
  int CalculateFormula(const wchar_t* formula, double& result) override;
  const wchar_t* GetLastError() override;
  virtual void ReplaceVar(const CString& name, const CString& replacement);
  virtual CString GetFormula();

 private:
  commkit::CPoeCalculator calc_;
  CString formula_;
  CString lastError_;
};

// IFormulaCalculator over CPoeCalculator2.
class TESSEL_API CFormulaCalculator2 : public IFormulaCalculator {
 public:
  CFormulaCalculator2();

  int AnalyseFormula(const wchar_t* formula) override;
  int TestCalculate(const wchar_t* formula, int allowVariables) override;
  int GetVariableList(std::vector<CString>& names) override;
  void SetVariableValue(const wchar_t* name, double value) override;
  int CalculateAnalyse(double& result) override;
  int CalculateFormula(const wchar_t* formula, double& result) override;
  const wchar_t* GetLastError() override;
  void SetSoupportedFunction(commkit::CPoeCalcFunction* functions);

 private:
  commkit::CPoeCalculator2 calc_;
  CString formula_;
  CString lastError_;
};

}  // namespace parallel
}  // namespace tessel

#endif
