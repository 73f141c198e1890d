// Calculation nodes and the scheduler that cleans them bottom-up: nodes are
// sorted into levels by their distance from the leaves, one work queue per
// level, and a gate between levels so that no node is handed out before every
// node below it has completed.
#ifndef TESSEL_PARALLEL_ENGINE_PARALLEL_NODE_H
#define TESSEL_PARALLEL_ENGINE_PARALLEL_NODE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "tessel/access/stream/alloc_memory_pool.h"
#include "tessel/config.h"
#include "tessel/foundation/thread.h"

namespace tessel {
namespace parallel {

class IParallelEngine;

enum PARALLEL_STATUS {
  PARALLEL_INIT = 0,   // never computed, or reset; will be computed
  PARALLEL_DIRTY = 1,  // marked dirty; will be computed
  PARALLEL_CLEAN = 2,  // computed; skipped by queue building
};

class TESSEL_API IParallelNode {
 public:
  virtual ~IParallelNode() {}
  virtual int getNodeTypeId() = 0;
  virtual IParallelNode* getParent() = 0;
  virtual unsigned int getChildCount() = 0;
  virtual IParallelNode* getChildNode(unsigned int index) = 0;
  virtual void setParallelEngine(IParallelEngine* engine) = 0;
  virtual IParallelEngine* getParallelEngine() = 0;
  virtual PARALLEL_STATUS getCalcStatus() = 0;
  virtual void setDirtyStatus(bool toParents) = 0;
  virtual void resetInit() = 0;
  virtual void setCalcStatus(PARALLEL_STATUS status) = 0;
  virtual void setParent(IParallelNode* parent) = 0;
  virtual void setParallelPathLevel(int level) = 0;
  virtual int getParallelPathLevel() = 0;
};

class TESSEL_API IParallelTreeNode : public IParallelNode {
 public:
  virtual void InitNodeData() = 0;
};

// A node with children. Children are referenced, not owned, except through
// removeAllChild(1). No locking: trees change only while no run is going.
class TESSEL_API CParallelTreeNode : public IParallelTreeNode {
 public:
  explicit CParallelTreeNode(int typeId);
  ~CParallelTreeNode() override;
  CParallelTreeNode(const CParallelTreeNode&) = delete;
  CParallelTreeNode& operator=(const CParallelTreeNode&) = delete;

  int getNodeTypeId() override;
  IParallelNode* getParent() override;
  unsigned int getChildCount() override;
  // Null without node data; an index at or past the count throws
  // CAtlException(E_INVALIDARG).
  IParallelNode* getChildNode(unsigned int index) override;
  void setParallelEngine(IParallelEngine* engine) override;
  // The stored engine, else the parent's (stored here on first request).
  IParallelEngine* getParallelEngine() override;
  PARALLEL_STATUS getCalcStatus() override;
  void setDirtyStatus(bool toParents) override;
  void resetInit() override;
  void setCalcStatus(PARALLEL_STATUS status) override;
  void setParent(IParallelNode* parent) override;
  void setParallelPathLevel(int level) override;
  int getParallelPathLevel() override;
  void InitNodeData() override;

  // index 0 .. count; makes this node the child's parent.
  virtual void insertChild(unsigned int index, IParallelNode* child);
  // The child leaves the array; its parent pointer is left as it was.
  virtual IParallelNode* removeChild(unsigned int index);
  // deleteChildren non-zero deletes them too.
  virtual void removeAllChild(int deleteChildren);

 protected:
  struct NodeData {
    IParallelEngine* engine = nullptr;
    int pathLevel = -1;
    std::vector<IParallelNode*> children;
  };

  int16_t m_typeId;
  uint16_t m_status;
  IParallelNode* m_parent;
  NodeData* m_data;
};

// Base of leaf node classes: no children; the subclass implements the rest.
class TESSEL_API CParallelSimpleNode : public IParallelTreeNode {
 public:
  explicit CParallelSimpleNode(int ignored);
  unsigned int getChildCount() override;
  // Throws tessel::Exception "CParallelSimpleNode 没有实现子结点管理。".
  IParallelNode* getChildNode(unsigned int index) override;
};

// Visits one node of a walk. No virtual destructor: processors live on the
// stack of the walk that uses them.
class INodeProcessor {
 public:
  virtual void process(IParallelNode* node) = 0;
};

struct PARALLEL_ITEM {
  int taken;
  IParallelNode* node;
};

// One work queue per path level. remaining: while building, the items filled;
// while running, the items not yet completed.
struct PARALLEL_LEVEL {
  int cursor;
  int total;
  int remaining;
  PARALLEL_ITEM* items;
};

struct PARALLEL_NODE {
  PARALLEL_LEVEL* level;
  IParallelNode* node;
};

// A counting semaphore with a maximum, as the Windows one: Release beyond the
// maximum fails and changes nothing.
class CParallelSemaphore {
 public:
  CParallelSemaphore(int initial, int maximum) : m_count(initial), m_max(maximum) {}
  CParallelSemaphore(const CParallelSemaphore&) = delete;
  CParallelSemaphore& operator=(const CParallelSemaphore&) = delete;
  // timeoutMs 0 only tries; THREAD_WAIT_INFINITE waits without limit.
  bool Wait(uint32_t timeoutMs = THREAD_WAIT_INFINITE) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (timeoutMs == THREAD_WAIT_INFINITE) {
      m_cv.wait(lock, [this] { return m_count > 0; });
    } else if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_count > 0; })) {
      return false;
    }
    --m_count;
    return true;
  }
  // Waits until the count is above 0 without taking it.
  void WaitOpen() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return m_count > 0; });
  }
  bool Release() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_count >= m_max) return false;
      ++m_count;
    }
    m_cv.notify_all();
    return true;
  }
  // Puts the count back to a value (only while nobody waits).
  void Reset(int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_count = count;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_count;
  int m_max;
};

// The queue lock: held for a few instructions at a time, so a waiter spins
// briefly and then yields its processor instead of sleeping in the kernel.
class CParallelSpinLock {
 public:
  CParallelSpinLock() : m_held(false) {}
  CParallelSpinLock(const CParallelSpinLock&) = delete;
  CParallelSpinLock& operator=(const CParallelSpinLock&) = delete;
  void Enter() {
    for (;;) {
      if (!m_held.exchange(true, std::memory_order_acquire)) return;
      for (int spins = 0; m_held.load(std::memory_order_relaxed); ++spins) {
        if (spins >= 64) std::this_thread::yield();
      }
    }
  }
  void Leave() { m_held.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> m_held;
};

class TESSEL_API IParallelArithmetic {
 public:
  virtual ~IParallelArithmetic() {}
  virtual void buildParallelQueue(IParallelEngine* engine) = 0;
  virtual int getNextDirtyNode(PARALLEL_NODE& out) = 0;
  virtual void calculateComplete(PARALLEL_NODE pn, int failed) = 0;
  virtual void resetInit() = 0;
  virtual int calcNeedThreadCount(int oneMore) = 0;
};

// The scheduler. Trees of any depth are accepted (the per-level counters
// grow as needed) and walked without recursion, so a deep chain cannot
// exhaust the stack.
class TESSEL_API CParallelArithmetic : public IParallelArithmetic {
 public:
  CParallelArithmetic();
  ~CParallelArithmetic() override;
  CParallelArithmetic(const CParallelArithmetic&) = delete;
  CParallelArithmetic& operator=(const CParallelArithmetic&) = delete;

  // Post-order: every child (the count read again after each), then the node.
  static void nodeRecursionProcessor(IParallelNode* node, INodeProcessor* processor);
  static int GetNumberOfProcessors();

  void buildParallelQueue(IParallelEngine* engine) override;
  // 1 with a node to compute; 0 when no work is left. May wait at the gate
  // until the level below has completed.
  int getNextDirtyNode(PARALLEL_NODE& out) override;
  void calculateComplete(PARALLEL_NODE pn, int failed) override;
  void resetInit() override;
  int calcNeedThreadCount(int oneMore) override;

  // Read-only views for diagnostics and tests (valid until resetInit).
  const std::vector<PARALLEL_LEVEL>& getLevels() const { return m_levels; }
  CParallelTreeNode* getVirtualRoot() const { return m_root; }

 protected:
  void createQueueArray(int levelCount, int* counts);
  int computePathLevels(std::vector<int>* counts);

  CParallelTreeNode* m_root;
  std::vector<PARALLEL_LEVEL> m_levels;
  access::CAllocMemoryPool m_pool;
  CParallelSpinLock m_lock;       // cursors, taken flags, remaining, m_lowest
  CParallelSemaphore m_gate;      // closed from a level's last hand-out to its completion
  int m_lowest;                   // no level below it has work left
  PARALLEL_ITEM* m_items;         // the pool chunk every level's items lie in
  struct PendingNode {
    IParallelNode* node;
    int level;
  };
  std::vector<PendingNode> m_order;  // nodes to compute, in post-order; kept for its capacity
};

}  // namespace parallel
}  // namespace tessel

#endif
