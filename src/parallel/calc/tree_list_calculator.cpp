/*
 * Computes named results for tree-list items that a proxy supplies and evaluates. The item array
 * owns every item, deleting them in DeleteAll, and keeps an open-addressing hash index from a calc
 * object to the first item added for it. calcTreeList has the proxy fill the array, then computes
 * each item not yet complete through calcItemAt, which keeps a stack of items in progress to catch
 * an item that needs itself. findItemByObject lets proxy code compute a dependency on demand.
 * calcFormula evaluates a formula with one calculator per nesting depth and asks the proxy for
 * variable values.
 */
#include "tessel/parallel/calc/tree_list_calculator.h"

#include <algorithm>
#include <cstdint>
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

namespace {

// The shift-xor-multiply spreads the pointer's bits into the low bits the mask keeps, so aligned
// addresses, whose low bits are zero, still land in different slots.
size_t HashObject(const void* object) {
  uint64_t x = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object));
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return static_cast<size_t>(x);
}

}  // namespace

CTreeListCalcItemArray::CTreeListCalcItemArray() : m_indexed(0) {}

CTreeListCalcItemArray::~CTreeListCalcItemArray() { DeleteAll(); }

// If indexing throws, the push is undone and the unique_ptr deletes the item, so the array holds
// no dangling pointer. A bad_alloc from either step becomes kE_OUTOFMEMORY.
CTreeListCalcItem* CTreeListCalcItemArray::Add(void* calcObject, void* parentObject, unsigned long calcParam) {
  CTreeListCalcItem* added = nullptr;
  try {
    std::unique_ptr<CTreeListCalcItem> item(new CTreeListCalcItem(calcObject, parentObject, calcParam));
    m_items.push_back(item.get());
    try {
      Index(item.get());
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

// Keeps the first item of an object. The table is at most half full.
void CTreeListCalcItemArray::Index(CTreeListCalcItem* item) {
  // Example: with 31 of 64 slots used, (31+1)*2 = 64 is not over 64, so the insert goes ahead and
  // fills 32. With 32 used, 66 > 64 and the table grows to 128. Sizes start at 64 and only double,
  // so they stay powers of two, which the mask needs.
  if ((m_indexed + 1) * 2 > m_index.size()) {
    std::vector<Slot> grown(m_index.empty() ? 64 : m_index.size() * 2, Slot{nullptr, nullptr});
    size_t mask = grown.size() - 1;
    for (const Slot& s : m_index) {
      if (!s.item) continue;
      size_t i = HashObject(s.object) & mask;
      while (grown[i].item) i = (i + 1) & mask;
      grown[i] = s;
    }
    m_index.swap(grown);
  }
  void* object = item->getCalcObject();
  size_t mask = m_index.size() - 1;
  size_t i = HashObject(object) & mask;
  // An object already present returns without storing, so FindFirst gives the earliest item for it
  // and m_indexed counts distinct objects.
  while (m_index[i].item) {
    if (m_index[i].object == object) return;
    i = (i + 1) & mask;
  }
  m_index[i] = Slot{object, item};
  ++m_indexed;
}

// Items are swapped out before they are deleted, so the array already reads empty while their
// destructors run.
void CTreeListCalcItemArray::DeleteAll() {
  m_index.clear();
  m_indexed = 0;
  std::vector<CTreeListCalcItem*> items;
  items.swap(m_items);
  for (CTreeListCalcItem* item : items) delete item;
}

CTreeListCalcItem* CTreeListCalcItemArray::GetAt(size_t index) const {
  if (index >= m_items.size()) AtlThrow(kE_INVALIDARG);
  return m_items[index];
}

// The probe always ends, because the table is at most half full and so has empty slots.
CTreeListCalcItem* CTreeListCalcItemArray::FindFirst(void* calcObject) const {
  if (m_index.empty()) return nullptr;
  size_t mask = m_index.size() - 1;
  for (size_t i = HashObject(calcObject) & mask; m_index[i].item; i = (i + 1) & mask)
    if (m_index[i].object == calcObject) return m_index[i].item;
  return nullptr;
}

// ---------------------------------------------------------------- CTreeListCalculator

CTreeListCalculator::CTreeListCalculator() : m_proxy(nullptr), m_formulaDepth(0) {}

CTreeListCalculator::~CTreeListCalculator() { clearCalcResult(); }

// The proxy is stored even when null, and then nothing is computed. Items already completed, for
// example ones findItemByObject computed on demand, are skipped.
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

// Finding the item on the stack means its computation reached itself. The message gives its name,
// then the stack from innermost to outermost.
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

// Throws if no item was added for the object. An on-demand computation nests under the current
// item on the stack, so a cycle through this path is caught too.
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

// Lowers the depth again when the scope ends, including by an exception, so a failed analysis or
// calculation leaves m_formulaDepth as it was on entry.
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

// Example: the outer formula uses calculator 0, and a variable whose value comes from another
// formula uses calculator 1, created when the depth equals the count. Without a proxy, every
// variable is 0.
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
