#include "tessel/parallel/calc/tree_list_calculator.h"

#include <algorithm>
#include <new>

#include "tessel/foundation/exception.h"
#include "tessel/parallel/calc/formula_calculator.h"

namespace tessel {
namespace parallel {

// ---------------------------------------------------------------- CTreeListCalcItem

CTreeListCalcItem::CTreeListCalcItem(void* calcObject, void* parentObject, unsigned long calcParam)
    : m_calcObject(calcObject), m_parentObject(parentObject), m_calcParam(calcParam), m_complete(0) {}

CTreeListCalcItem::~CTreeListCalcItem() {}

CMetaDataMap* CTreeListCalcItem::getMetaDataMap() { return &m_metaData; }

void CTreeListCalcItem::setCalcResult(const wchar_t* name, double value) { setMetaData(name, CMetaVariant(value)); }

double CTreeListCalcItem::getCalcResult(const wchar_t* name, double def) { return getMetaDouble(name, def); }

// ---------------------------------------------------------------- CTreeListCalcItemArray

CTreeListCalcItemArray::CTreeListCalcItemArray() {}

CTreeListCalcItemArray::~CTreeListCalcItemArray() { DeleteAll(); }

CTreeListCalcItem* CTreeListCalcItemArray::Add(void* calcObject, void* parentObject, unsigned long calcParam) {
  CTreeListCalcItem* added = nullptr;
  try {
    std::unique_ptr<CTreeListCalcItem> item(new CTreeListCalcItem(calcObject, parentObject, calcParam));
    m_items.push_back(item.get());
    try {
      m_first.emplace(calcObject, item.get());  // keeps the first item of the object
    } catch (...) {
      m_items.pop_back();
      throw;
    }
    added = item.release();
  } catch (const std::bad_alloc&) {
    AtlThrow(kE_OUTOFMEMORY);
  }
  return added;
}

void CTreeListCalcItemArray::DeleteAll() {
  m_first.clear();
  std::vector<CTreeListCalcItem*> items;
  items.swap(m_items);
  for (CTreeListCalcItem* item : items) delete item;
}

CTreeListCalcItem* CTreeListCalcItemArray::GetAt(size_t index) const {
  if (index >= m_items.size()) AtlThrow(kE_INVALIDARG);
  return m_items[index];
}

CTreeListCalcItem* CTreeListCalcItemArray::FindFirst(void* calcObject) const {
  auto it = m_first.find(calcObject);
  return it == m_first.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- CTreeListCalculator

CTreeListCalculator::CTreeListCalculator() : m_proxy(nullptr), m_formulaDepth(0) {}

CTreeListCalculator::~CTreeListCalculator() { clearCalcResult(); }

void CTreeListCalculator::calcTreeList(ITreeListCalcProxy* proxy) {
  clearCalcResult();
  m_proxy = proxy;
  if (!proxy) return;
  proxy->fillCalcItems(m_items);
  // The count is read each round: a proxy may add items while computing.
  for (size_t i = 0; i < m_items.GetCount(); ++i) {
    CTreeListCalcItem* item = m_items.GetAt(i);
    if (item->hasCalcComplete()) continue;
    calcItemAt(item);
    item->setCalcComplete();
  }
}

ITreeListCalcProxy* CTreeListCalculator::getCalcProxy() { return m_proxy; }

void CTreeListCalculator::calcItemAt(CTreeListCalcItem* item) {
  if (std::find(m_stack.begin(), m_stack.end(), item) != m_stack.end()) {
    CString message = m_proxy->getItemName(item) + L" 存在嵌套，计算堆栈：";
    for (auto it = m_stack.rbegin(); it != m_stack.rend(); ++it) message += m_proxy->getItemName(*it) + L",";
    throw Exception(message.c_str());
  }
  // Back to the depth on entry, not just one pop: a nesting failure the
  // proxy caught inside calcItem leaves its chain on the stack.
  size_t depth = m_stack.size();
  m_stack.push_back(item);
  m_proxy->calcItem(this, item);
  m_stack.resize(depth);
}

CTreeListCalcItem* CTreeListCalculator::findItemByObject(void* object, int calcIfNeeded) {
  CTreeListCalcItem* item = m_items.FindFirst(object);
  if (!item) throw Exception(L"findItemByObject()：要查找的对象不存在。");
  if (calcIfNeeded && !item->hasCalcComplete() && m_proxy) {
    calcItemAt(item);
    item->setCalcComplete();
  }
  return item;
}

namespace {

class DepthHold {
 public:
  explicit DepthHold(size_t& depth) : m_depth(depth) { ++m_depth; }
  ~DepthHold() { --m_depth; }
  DepthHold(const DepthHold&) = delete;
  DepthHold& operator=(const DepthHold&) = delete;

 private:
  size_t& m_depth;
};

}  // namespace

double CTreeListCalculator::calcFormula(const wchar_t* formula) {
  if (!formula || !*formula) return 0.0;
  // Variables may compute other items, whose formulas come back here one
  // level deeper while this level's calculator is still in use.
  if (m_formulaDepth == m_calculators.size()) m_calculators.emplace_back(new CSimpleCalculator());
  CSimpleCalculator& calc = *m_calculators[m_formulaDepth];
  DepthHold hold(m_formulaDepth);
  if (!calc.AnalyseFormula(formula)) throw Exception(calc.GetLastError());
  std::vector<CString> names;
  calc.GetVariableList(names);
  for (const CString& name : names)
    calc.SetVariableValue(name.c_str(), m_proxy ? m_proxy->getVariableValue(this, name.c_str()) : 0.0);
  double result = 0.0;
  if (!calc.CalculateAnalyse(result)) throw Exception(calc.GetLastError());
  return result;
}

const CTreeListCalcItemArray& CTreeListCalculator::getCalcResultArray() { return m_items; }

void CTreeListCalculator::clearCalcResult() {
  m_stack.clear();
  m_items.DeleteAll();
}

}  // namespace parallel
}  // namespace tessel
