/*
 * Keeps one node of a parallel-calculation tree: a type id, a calculation status, a parent pointer
 * and a lazily made NodeData that holds the children, the engine and the path level. Nodes without
 * children, engine or level never allocate NodeData, and each getter then returns an empty answer
 * (0, null or -1). getParallelEngine walks up the parents and caches the first engine it finds,
 * while setDirtyStatus pushes the dirty mark up to the root. CParallelSimpleNode reports no
 * children and refuses child access.
 */
#include "tessel/parallel/engine/parallel_node.h"

#include "tessel/foundation/exception.h"
#include "tessel/foundation/types.h"

namespace tessel {
namespace parallel {

// ------------------------------------------------------------------ CParallelTreeNode

CParallelTreeNode::CParallelTreeNode(int typeId)
    : m_typeId(static_cast<int16_t>(typeId)), m_status(PARALLEL_INIT), m_parent(nullptr), m_data(nullptr) {}

// Frees only NodeData: children are deleted only through removeAllChild with a nonzero flag.
CParallelTreeNode::~CParallelTreeNode() { delete m_data; }

int CParallelTreeNode::getNodeTypeId() { return m_typeId; }
IParallelNode* CParallelTreeNode::getParent() { return m_parent; }
void CParallelTreeNode::setParent(IParallelNode* parent) { m_parent = parent; }
PARALLEL_STATUS CParallelTreeNode::getCalcStatus() { return static_cast<PARALLEL_STATUS>(m_status); }
void CParallelTreeNode::setCalcStatus(PARALLEL_STATUS status) { m_status = static_cast<uint16_t>(status); }

unsigned int CParallelTreeNode::getChildCount() {
  // Without NodeData the node is a leaf with zero children.
  return m_data ? static_cast<unsigned int>(m_data->children.size()) : 0;
}

IParallelNode* CParallelTreeNode::getChildNode(unsigned int index) {
  if (!m_data) return nullptr;
  // With NodeData present an out-of-range index throws rather than returning null, for example
  // index 0 on a node that only has an engine set.
  if (index >= m_data->children.size()) AtlThrow(kE_INVALIDARG);
  return m_data->children[index];
}

void CParallelTreeNode::InitNodeData() {
  // Shared by every setter so that NodeData exists only once something is stored.
  if (!m_data) m_data = new NodeData;
}

void CParallelTreeNode::setParallelEngine(IParallelEngine* engine) {
  InitNodeData();
  m_data->engine = engine;
}

IParallelEngine* CParallelTreeNode::getParallelEngine() {
  if (m_data && m_data->engine) return m_data->engine;
  // No engine of its own: ask the parent, which recurses up to the root, and cache a found engine
  // so later calls stop here; nothing is cached when no ancestor has one.
  if (m_parent) {
    IParallelEngine* engine = m_parent->getParallelEngine();
    if (engine) {
      setParallelEngine(engine);
      return engine;
    }
  }
  return nullptr;
}

void CParallelTreeNode::setDirtyStatus(bool toParents) {
  m_status = PARALLEL_DIRTY;
  // With toParents each ancestor is marked in turn up to the root.
  if (toParents && m_parent) m_parent->setDirtyStatus(true);
}

void CParallelTreeNode::resetInit() {
  m_status = PARALLEL_INIT;
  if (m_data) {
    // Dropping the cached engine makes the next getParallelEngine resolve it from the parents
    // again; the children stay.
    m_data->engine = nullptr;
    m_data->pathLevel = -1;
  }
}

void CParallelTreeNode::setParallelPathLevel(int level) {
  InitNodeData();
  m_data->pathLevel = level;
}

int CParallelTreeNode::getParallelPathLevel() { return m_data ? m_data->pathLevel : -1; }

void CParallelTreeNode::insertChild(unsigned int index, IParallelNode* child) {
  InitNodeData();
  std::vector<IParallelNode*>& c = m_data->children;
  // index may equal the size to append: with 3 children index 3 appends and 4 throws.
  if (index > c.size()) AtlThrow(kE_INVALIDARG);
  try {
    c.insert(c.begin() + index, child);
  } catch (const std::bad_alloc&) {
    // The parent link is set only after a successful insert, so a failed insert leaves the child
    // untouched.
    AtlThrow(kE_OUTOFMEMORY);
  }
  if (child) child->setParent(this);
}

IParallelNode* CParallelTreeNode::removeChild(unsigned int index) {
  if (!m_data) return nullptr;
  std::vector<IParallelNode*>& c = m_data->children;
  if (index >= c.size()) AtlThrow(kE_INVALIDARG);
  IParallelNode* child = c[index];
  c.erase(c.begin() + index);
  // The pointer is handed back to the caller rather than deleted.
  return child;
}

void CParallelTreeNode::removeAllChild(int deleteChildren) {
  if (!m_data) return;
  if (deleteChildren) {
    for (IParallelNode* child : m_data->children) delete child;
  }
  // Swapping with an empty vector releases the capacity as well as the elements; NodeData itself
  // stays.
  std::vector<IParallelNode*>().swap(m_data->children);
}

// ------------------------------------------------------------------ CParallelSimpleNode

CParallelSimpleNode::CParallelSimpleNode(int) {}

unsigned int CParallelSimpleNode::getChildCount() { return 0; }

IParallelNode* CParallelSimpleNode::getChildNode(unsigned int) {
  // Always throws, whatever the index.
  throw Exception(L"CParallelSimpleNode 没有实现子结点管理。");
}

}  // namespace parallel
}  // namespace tessel
