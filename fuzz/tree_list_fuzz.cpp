// A bill typed by a user: one row a line, "name=formula" (or a formula alone,
// named r0, r1, ...). Rows reach each other through their formulas'
// variables; a name with a leading '~' looks the row up without computing
// it. The run either completes with every row computed exactly once or ends
// with tessel::Exception (a cycle, a formula that does not compute). Each
// row's text also goes through the value conversions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/log.h"
#include "tessel/foundation/settings.h"
#include "tessel/parallel/calc/tree_list_calculator.h"

using namespace tessel::parallel;
using tessel::CString;

namespace {

struct Row {
  CString name;
  CString formula;
  int computed = 0;
};

class Proxy : public ITreeListCalcProxy {
 public:
  explicit Proxy(std::vector<Row>& rows) : m_rows(rows) {}
  void fillCalcItems(CTreeListCalcItemArray& items) override {
    for (Row& r : m_rows) items.Add(&r, nullptr, 0);
  }
  CString getItemName(CTreeListCalcItem* item) override { return static_cast<Row*>(item->getCalcObject())->name; }
  void calcItem(ITreeListCalculator* calc, CTreeListCalcItem* item) override {
    Row* row = static_cast<Row*>(item->getCalcObject());
    if (++row->computed > 1) abort();  // at most once per run
    item->setCalcResult(L"v", calc->calcFormula(row->formula.c_str()));
  }
  double getVariableValue(ITreeListCalculator* calc, const wchar_t* name) override {
    bool peek = name[0] == L'~';
    CString wanted = peek ? CString(name + 1) : CString(name);
    for (Row& r : m_rows) {
      if (r.name != wanted) continue;
      CTreeListCalcItem* item = calc->findItemByObject(&r, peek ? 0 : 1);
      if (!peek && !item->hasCalcComplete()) abort();
      return item->getCalcResult(L"v", 0);
    }
    if (wanted == L"nan") return std::numeric_limits<double>::quiet_NaN();
    if (wanted == L"inf") return std::numeric_limits<double>::infinity();
    return static_cast<double>(wanted.size());
  }

 private:
  std::vector<Row>& m_rows;
};

tessel_test::TempDir* g_dir = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Exceptions write to the code log: keep it out of the working folder.
  g_dir = new tessel_test::TempDir(L"tessel_tree_list_fuzz");
  tessel::SetApplicationDirectory(g_dir->path());
  std::atexit([] {
    tessel::access::CBLog::StopBkLog();
    delete g_dir;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<Row> rows;
  std::wstring line;
  for (size_t i = 0; i <= size && rows.size() < 64; ++i) {
    if (i < size && data[i] != '\n') {
      line += static_cast<wchar_t>(data[i]);
      continue;
    }
    Row r;
    size_t eq = line.find(L'=');
    if (eq == std::wstring::npos) {
      r.name = L"r" + std::to_wstring(rows.size());
      r.formula = line;
    } else {
      r.name = line.substr(0, eq);
      r.formula = line.substr(eq + 1);
    }
    rows.push_back(r);
    line.clear();
  }

  Proxy proxy(rows);
  CTreeListCalculator calc;
  bool finished = false;
  try {
    calc.calcTreeList(&proxy);
    finished = true;
  } catch (const tessel::Exception&) {
  }
  const CTreeListCalcItemArray& items = calc.getCalcResultArray();
  if (items.GetCount() != rows.size()) abort();
  for (size_t i = 0; i < items.GetCount(); ++i) {
    CTreeListCalcItem* item = items.GetAt(i);
    if (finished && (!item->hasCalcComplete() || rows[i].computed != 1)) abort();
    (void)item->getMetaString(L"v", nullptr);
  }

  CTypeMetaDataAccess store;
  for (size_t i = 0; i < rows.size(); ++i) {
    CMetaVariant v(rows[i].formula.c_str());
    store.setValue(static_cast<int>(i % 3), rows[i].name.c_str(), v);
    (void)static_cast<long>(v);
    (void)static_cast<double>(v);
    (void)static_cast<bool>(v);
    double d = v;
    CMetaVariant n(d);
    (void)static_cast<long>(n);
    (void)store.getStringValue(static_cast<int>(i % 3), rows[i].name.c_str(), nullptr);
  }
  return 0;
}
