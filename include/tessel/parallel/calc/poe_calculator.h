// Expression analyser calculators: functions, comparisons, power, integer
// remainder and a variable manager, plus the process-wide name registry.
#ifndef TESSEL_PARALLEL_CALC_POE_CALCULATOR_H
#define TESSEL_PARALLEL_CALC_POE_CALCULATOR_H

#include <cstdint>
#include <memory>
#include <vector>

#include "tessel/config.h"
#include "tessel/foundation/types.h"

namespace tessel {
namespace commkit {

// StyleAnalyseCalculate has the value 3, which is StyleAnalyse | StyleCalculate, so the three
// styles read as a pair of bit flags.
enum KgCalcStyleEnum { StyleAnalyse = 1, StyleCalculate = 2, StyleAnalyseCalculate = 3 };

// Item kinds: 1 number, 2 operator, 3 variable, 4 function, 5 '(', 6 ')', 7 ','.
class TESSEL_API CAnalyse {
 public:
  // Kind defaults to 0, which matches none of the item kinds 1 to 7, and flag always starts at 0.
  CAnalyse(int32_t k = 0, const CString& t = CString(), double v = 0) : kind(k), text(t), value(v), flag(0) {}
  virtual ~CAnalyse() {}
  int32_t kind;
  CString text;
  double value;
  uint8_t flag;
};

// An operator with its two operands (text is the operator).
class TESSEL_API CFourParams : public CAnalyse {
 public:
  // Every operator record is created with kind 2. Its operand pointers stay null until the
  // analyser links them, and depth starts at 1, counting only the record itself.
  CFourParams() : CAnalyse(2) {}
  CAnalyse* left = nullptr;   // owned by the calculator's record list
  CAnalyse* right = nullptr;
  int32_t depth = 1;  // levels of records below and including this one
};

// A function call with its argument records.
class TESSEL_API CAnalyseFun : public CAnalyse {
 public:
  // Function-call records always carry kind 4, and their argument list starts empty.
  CAnalyseFun() : CAnalyse(4) {}
  std::vector<CAnalyse*> args;  // owned by the calculator's record list
  int32_t depth = 1;
};

// Argument block handed to a function callback. The name, argv and error texts are fixed arrays of
// 1024 wchar_t, so anything written into them must fit together with its terminator.
struct tagKgCalcArgv {
  double result;
  int32_t argc;
  wchar_t name[1024];
  wchar_t argv[1024];
  wchar_t error[1024];
};

typedef int32_t (*KgCalcCallback)(tagKgCalcArgv* argv);

struct tagFunction {
  CString name;
  int argCount;
  KgCalcCallback callback;
};

class TESSEL_API CPoeCalcFunction {
 public:
  CPoeCalcFunction();
  ~CPoeCalcFunction();
  CPoeCalcFunction(const CPoeCalcFunction&) = delete;
  CPoeCalcFunction& operator=(const CPoeCalcFunction&) = delete;
  void AddFunction(CString name, int argCount, KgCalcCallback callback);
  tagFunction* FindFunction(CString name);
  CString GetName(int i);
  int GetCount();
  void Clear();
  // The 26 built-in names with their argument counts and no callbacks.
  void InitCPoeCalcFunction();

 private:
  // Each entry is a separate heap object, so a tagFunction pointer returned by FindFunction stays
  // valid when later AddFunction calls grow the vector. It lasts until that entry itself is
  // destroyed.
  std::vector<std::unique_ptr<tagFunction>> functions_;
};

// Only a forward declaration is needed here, because AddVar takes the analysis table by pointer.
class CPoeCalcAnalyse;

class TESSEL_API CPoeCalcVariable {
 public:
  CPoeCalcVariable();
  ~CPoeCalcVariable();
  CPoeCalcVariable(const CPoeCalcVariable&) = delete;
  CPoeCalcVariable& operator=(const CPoeCalcVariable&) = delete;
  bool FindVar(const CString& name, int& index);
  double GetVar(const CString& name);
  void SetVar(const CString& name, double value);
  void AddVar(const CString& name, double value);
  void AddVar(CPoeCalcAnalyse* table);
  CString GetName(int i);
  double GetValue(int i);
  int GetCount();
  void Clear();
  void InitCPoeCalcVariable();

  // These helpers are static and use no variable table, so any code can call them without an
  // instance.
  static bool isNumeric(const CString& text);
  static CString ftoa(double value);
  static bool isUnUseChar(wchar_t c);
  static bool isUseChar(wchar_t c);

 private:
  struct Var {
    CString name;
    double value;
  };
  // Variables are held by unique_ptr, so each Var object keeps its address when the vector
  // reallocates.
  std::vector<std::unique_ptr<Var>> vars_;
};

// The analysis table: owned items in formula order.
class TESSEL_API CPoeCalcAnalyse {
 public:
  CPoeCalcAnalyse();
  ~CPoeCalcAnalyse();
  CPoeCalcAnalyse(const CPoeCalcAnalyse&) = delete;
  CPoeCalcAnalyse& operator=(const CPoeCalcAnalyse&) = delete;
  int GetCount() const;
  CAnalyse* GetAt(int i) const;
  void Add(CAnalyse* item);
  void Clear();
  CString m_error;

  // CAnalyse has a virtual destructor, so unique_ptr<CAnalyse> also destroys CFourParams and
  // CAnalyseFun records correctly. The left, right and args pointers inside those records refer to
  // objects owned by this list.
  std::vector<std::unique_ptr<CAnalyse>> items;
};

// Owns its function table, variable table and analysis table by value. Copying is deleted, so
// these tables are never shared between calculators.
class TESSEL_API CPoeCalculator {
 public:
  CPoeCalculator();
  ~CPoeCalculator();
  CPoeCalculator(const CPoeCalculator&) = delete;
  CPoeCalculator& operator=(const CPoeCalculator&) = delete;

  bool Calculate(const wchar_t* formula, double* result, KgCalcStyleEnum style);
  bool SetVariableValue(CString name, double value);
  bool GetVariableValue(CString name, double* value);
  CString GetVariableName(long i);
  long GetVariableCount();
  long GetFunctionCount();
  CPoeCalcFunction* GetFunctionManage();
  CPoeCalcVariable* GetVariableManage();
  bool GetIsAnalyseFunction();
  void SetIsAnalyseFunciton(bool value);
  const wchar_t* GetLastError();

 private:
  bool Analyse(const wchar_t* formula);
  bool Compute(double* result);
  bool ReduceRange(size_t lo, size_t& hi);
  bool ValueOf(const CAnalyse* item, double& v);

  CString lastError_;
  bool analyseFunction_;
  CPoeCalcFunction functions_;
  CPoeCalcVariable variables_;
  CPoeCalcAnalyse table_;
};

// Unlike CPoeCalculator, this class only points at its function table and owns its records in
// records_.
class TESSEL_API CPoeCalculator2 {
 public:
  CPoeCalculator2();
  ~CPoeCalculator2();
  CPoeCalculator2(const CPoeCalculator2&) = delete;
  CPoeCalculator2& operator=(const CPoeCalculator2&) = delete;

  bool Calculate(const wchar_t* formula, double* result, KgCalcStyleEnum style);
  bool SetVariableValue(CString name, double value);
  bool GetVariableValue(CString name, double* value);
  CString GetVariableName(long i);
  long GetVariableCount();
  long GetFunctionCount();
  CPoeCalcFunction* GetFunctionManage();
  CPoeCalcVariable* GetVariableManage();
  bool GetIsAnalyseFunction();
  void SetIsAnalyseFunciton(bool value);
  const wchar_t* GetLastError();
  // The table used to recognise function names; not owned.
  void SetSupportedFunction(CPoeCalcFunction* functions);

 private:
  struct Parser;
  bool Analyse(const wchar_t* formula);
  bool Evaluate(const CAnalyse* record, double& out);

  CString lastError_;
  bool analyseFunction_;
  // Set through SetSupportedFunction and not owned, so the table must outlive this calculator
  // while it is in use.
  CPoeCalcFunction* functions_;
  CPoeCalcVariable variables_;
  std::vector<std::unique_ptr<CAnalyse>> records_;
  // Points at one of the records in records_, so it is only valid while that record is still held
  // there.
  CAnalyse* root_;
};

// Process-wide name-to-number registry.
class TESSEL_API NameMapId {
 public:
  static NameMapId* GetInstance();
  static void ReleaseInstance();
  int GetId(const CString& name);
  int GetExistId(const CString& name);
  const wchar_t* GetNameById(int id);

 private:
  // The constructor and destructor are private, so instances can only be created and destroyed
  // through GetInstance and ReleaseInstance.
  NameMapId();
  ~NameMapId();
  struct Impl;
  Impl* impl_;
};

}  // namespace commkit
}  // namespace tessel

#endif
