#include <cstring>
#include <limits>
#include <vector>

#include "platform/platform.h"
#include "tessel/foundation/types.h"
#include "tessel/parallel/engine/parallel_engine.h"
#include "tessel/parallel/engine/parallel_node.h"

namespace tessel {
namespace parallel {

namespace {

IParallelCalculate* NullCalculate() {
  // Lives until the library unloads; the first use creates it, thread-safely.
  static CNullParallelCalculate* calculate = new CNullParallelCalculate;
  return calculate;
}

}  // namespace

CParallelArithmetic::CParallelArithmetic()
    : m_root(new CParallelTreeNode(-1)), m_pool(32), m_gate(1, 1), m_lowest(0), m_items(nullptr) {}

CParallelArithmetic::~CParallelArithmetic() {
  resetInit();
  m_pool.FreeAll();
  delete m_root;
}

void CParallelArithmetic::nodeRecursionProcessor(IParallelNode* node, INodeProcessor* processor) {
  if (!node || !processor) return;
  // An explicit stack instead of recursion: a chain of any length is walked.
  struct Frame {
    IParallelNode* node;
    unsigned int next;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{node, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.node->getChildCount()) {
      IParallelNode* child = top.node->getChildNode(top.next++);
      if (child) stack.push_back(Frame{child, 0});
    } else {
      IParallelNode* done = top.node;
      stack.pop_back();
      processor->process(done);
    }
  }
}

int CParallelArithmetic::GetNumberOfProcessors() {
  int n = platform::ProcessorCount();
  return n > 0 ? n : 1;
}

void CParallelArithmetic::createQueueArray(int levelCount, int* counts) {
  // One pool chunk holds the items of every level: a tree a thousand levels
  // deep costs one allocation, not a thousand.
  uint64_t items = 0;
  for (int i = 0; i < levelCount; ++i) items += counts[i] > 0 ? static_cast<uint64_t>(counts[i]) : 0;
  const uint64_t bytes = items * sizeof(PARALLEL_ITEM);
  if (bytes > std::numeric_limits<unsigned int>::max() / 2) AtlThrow(kE_OUTOFMEMORY);
  PARALLEL_ITEM* block = nullptr;
  if (bytes > 0) {
    void* p = m_pool.Alloc(static_cast<unsigned int>(bytes), 1, 1);
    if (!p) AtlThrow(kE_OUTOFMEMORY);
    std::memset(p, 0, static_cast<size_t>(bytes));
    block = static_cast<PARALLEL_ITEM*>(p);
  }
  m_items = block;
  try {
    m_levels.reserve(static_cast<size_t>(levelCount));
  } catch (const std::bad_alloc&) {
    AtlThrow(kE_OUTOFMEMORY);
  }
  for (int i = 0; i < levelCount; ++i) {
    PARALLEL_LEVEL lv = {0, counts[i] > 0 ? counts[i] : 0, 0, nullptr};
    if (lv.total > 0) {
      lv.items = block;
      block += lv.total;
    }
    m_levels.push_back(lv);
  }
}

void CParallelArithmetic::buildParallelQueue(IParallelEngine* engine) {
  resetInit();
  engine->registerCalculate(-1, NullCalculate());

  std::vector<IParallelNode*> roots = engine->getParallelRoot();
  std::vector<IParallelNode*> parents;
  parents.reserve(roots.size());
  for (IParallelNode* root : roots) {
    parents.push_back(root->getParent());
    m_root->insertChild(m_root->getChildCount(), root);
  }
  try {
    std::vector<int> counts;
    int levelCount = computePathLevels(&counts);
    createQueueArray(levelCount, counts.data());
    // The nodes to compute, in post-order, each at its level: children
    // before their parents, roots in the engine's order.
    for (const PendingNode& p : m_order) {
      PARALLEL_LEVEL& lv = m_levels[static_cast<size_t>(p.level)];
      lv.items[lv.remaining].taken = 0;
      lv.items[lv.remaining].node = p.node;
      ++lv.remaining;
    }
    m_order.clear();
  } catch (...) {
    m_order.clear();
    for (size_t i = 0; i < roots.size(); ++i) roots[i]->setParent(parents[i]);
    resetInit();
    throw;
  }
  // The items filled are what the run waits for.
  for (PARALLEL_LEVEL& lv : m_levels) lv.total = lv.remaining;
  for (size_t i = 0; i < roots.size(); ++i) roots[i]->setParent(parents[i]);
}

// One post-order walk gives every node its path level (one above the highest
// of its children's, 0 for a leaf), counts the nodes to compute at each level
// and lists them with their levels for the queue pass. The same levels as climbing from
// every leaf, without visiting a node more than once; any depth fits, and no
// recursion is used.
int CParallelArithmetic::computePathLevels(std::vector<int>* counts) {
  struct Frame {
    IParallelNode* node;
    unsigned int next;
    int level;  // one above the highest child seen so far
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{m_root, 0, 0});
  int levelCount = 0;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.node->getChildCount()) {
      IParallelNode* child = top.node->getChildNode(top.next++);
      if (child) stack.push_back(Frame{child, 0, 0});
      continue;
    }
    IParallelNode* node = top.node;
    const int level = top.level;
    stack.pop_back();
    node->setParallelPathLevel(level);
    if (level >= static_cast<int>(counts->size())) counts->resize(static_cast<size_t>(level) * 2 + 260, 0);
    if (node->getCalcStatus() != PARALLEL_CLEAN) {
      ++(*counts)[static_cast<size_t>(level)];
      m_order.push_back(PendingNode{node, level});
    }
    if (level + 1 > levelCount) levelCount = level + 1;
    if (!stack.empty() && stack.back().level < level + 1) stack.back().level = level + 1;
  }
  return levelCount;
}

void CParallelArithmetic::resetInit() {
  if (m_items) m_pool.Free(m_items, 0);
  m_items = nullptr;
  m_levels.clear();
  m_root->removeAllChild(0);
  m_gate.Reset(1);
  m_lowest = 0;
}

int CParallelArithmetic::getNextDirtyNode(PARALLEL_NODE& out) {
  const int count = static_cast<int>(m_levels.size());
  if (count == 0) return 0;
  // One hold of the queue lock covers the levels inspected; it is let go
  // only to wait at the gate.
  m_lock.Enter();
  for (int i = m_lowest; i < count; ++i) {
    PARALLEL_LEVEL& lv = m_levels[static_cast<size_t>(i)];
    if (lv.remaining == 0) continue;  // finished, or nothing to do there
    if (lv.cursor < lv.total) {
      int index = lv.cursor++;
      PARALLEL_ITEM& item = lv.items[index];
      if (!item.taken) {
        item.taken = 1;
        out.level = &lv;
        out.node = item.node;
        // Closed here, under the lock, so nobody passes the gate between
        // this hand-out and the level's completion. It is open: every level
        // below has completed, or this worker would not be here.
        if (index == lv.total - 1) m_gate.Wait(0);
        m_lock.Leave();
        return 1;
      }
    }
    if (lv.remaining > 0) {
      // Every item handed out, some still computing: wait until the level
      // completes. Waiters look at the gate without taking it, so it never
      // reads closed while it is open and the close above cannot miss.
      m_lock.Leave();
      m_gate.WaitOpen();
      m_lock.Enter();
      if (m_lowest > i + 1) i = m_lowest - 1;
    }
  }
  m_lock.Leave();
  return 0;
}

void CParallelArithmetic::calculateComplete(PARALLEL_NODE pn, int failed) {
  // Clean before the level counts it done: a parent handed out next sees it so.
  if (!failed) pn.node->setCalcStatus(PARALLEL_CLEAN);
  m_lock.Enter();
  PARALLEL_LEVEL& lv = *pn.level;
  if (lv.remaining > 0) --lv.remaining;
  if (lv.remaining == 0) {
    const int count = static_cast<int>(m_levels.size());
    while (m_lowest < count && m_levels[static_cast<size_t>(m_lowest)].remaining == 0) ++m_lowest;
    // Opened under the queue lock (releasing never blocks): a worker that
    // sees the level finished also finds the gate open.
    m_gate.Release();
  }
  m_lock.Leave();
}

int CParallelArithmetic::calcNeedThreadCount(int oneMore) {
  int processors = GetNumberOfProcessors() + (oneMore ? 1 : 0);
  int width = 0;
  for (const PARALLEL_LEVEL& lv : m_levels) {
    if (lv.total != 0) {
      width = lv.total;
      break;
    }
  }
  int n = processors < width ? processors : width;
  return n > 1 ? n : 1;
}

}  // namespace parallel
}  // namespace tessel
