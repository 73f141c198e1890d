/*
 * Drives CParallelArithmetic directly on one thread. buildParallelQueue gives every node a path
 * level counted up from the leaves, files dirty nodes into one level each, and tops them with a
 * virtual root. getNextDirtyNode then hands nodes out level by level, and each hand-out is settled
 * with calculateComplete. The other tests cover the tree node's own rules: dirty marks that climb
 * to ancestors, child index checks, removal with or without ownership, an engine inherited from
 * the root, a hand-written simple leaf, and a chain 5000 deep.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tessel/tessel.h"

namespace ptest {

using namespace tessel::parallel;

struct Node : CParallelTreeNode {
  // The default type 1 has no calculate here; the arithmetic only orders the nodes.
  Node(const char* n, int type = 1) : CParallelTreeNode(type), name(n) {}
  std::string name;
};

// A forest built from "parent child" pairs; the first node of each pair list
// entry is created on first mention. Owns its nodes.
struct Forest {
  std::vector<std::unique_ptr<Node>> nodes;
  // A linear search by name; a name not found creates and keeps a new node.
  Node* get(const std::string& n) {
    for (auto& p : nodes)
      if (p->name == n) return p.get();
    nodes.emplace_back(new Node(n.c_str()));
    return nodes.back().get();
  }
  void link(const char* parent, const char* child) {
    Node* p = get(parent);
    // The child goes after the existing children, so hand-out order within a level follows link
    // order.
    p->insertChild(p->getChildCount(), get(child));
  }
};

std::string NameOf(IParallelNode* n) {
  Node* node = dynamic_cast<Node*>(n);
  // Any node that is not a ptest::Node prints as "<virtual>": the arithmetic's own top node, and
  // also the Leaf type further down.
  return node ? node->name : std::string("<virtual>");
}

// Hands out everything single-threaded, completing each node before the next.
std::vector<std::string> DrainInOrder(CParallelArithmetic& a) {
  std::vector<std::string> order;
  PARALLEL_NODE pn;
  // A completion code of 0 settles each node as a success before the next is asked for; the loop
  // ends when nothing more is handed out.
  while (a.getNextDirtyNode(pn)) {
    order.push_back(NameOf(pn.node));
    a.calculateComplete(pn, 0);
  }
  return order;
}

TEST(ParallelNode, PathLevelsAndHandOutOrder) {
  struct Case {
    const char* label;
    std::vector<std::pair<const char*, const char*>> links;
    std::vector<const char*> roots;
    std::vector<std::pair<const char*, int>> levels;
    int levelCount;
    std::vector<std::string> order;
  };
  // A node's level is one more than its highest child, and leaves are 0. For R/A/B/D, A and D are
  // 0, B is 1 and R is 2. Adding the virtual root's level 3 gives four levels. In "uneven", W
  // stays at 0 beside Z, and R is 3 because of the chain X, Y, Z.
  const Case cases[] = {
      {"single root", {}, {"R"}, {{"R", 0}}, 2, {"R", "<virtual>"}},
      {"R/A/B/D", {{"R", "A"}, {"R", "B"}, {"B", "D"}}, {"R"},
       {{"A", 0}, {"D", 0}, {"B", 1}, {"R", 2}}, 4, {"A", "D", "B", "R", "<virtual>"}},
      // A leaf high up the other branch rises to the longest path.
      {"uneven", {{"R", "X"}, {"X", "Y"}, {"Y", "Z"}, {"R", "W"}}, {"R"},
       {{"Z", 0}, {"W", 0}, {"Y", 1}, {"X", 2}, {"R", 3}}, 5, {"Z", "W", "Y", "X", "R", "<virtual>"}},
      {"two roots in order", {{"P", "p1"}, {"Q", "q1"}}, {"P", "Q"},
       {{"p1", 0}, {"q1", 0}, {"P", 1}, {"Q", 1}}, 3, {"p1", "q1", "P", "Q", "<virtual>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Forest f;
    for (auto& l : c.links) f.link(l.first, l.second);
    CParallelEngine engine;
    for (const char* r : c.roots) engine.addParallelRoot(f.get(r));
    CParallelArithmetic a;
    a.buildParallelQueue(&engine);
    for (auto& l : c.levels) EXPECT_EQ(f.get(l.first)->getParallelPathLevel(), l.second) << l.first;
    EXPECT_EQ(static_cast<int>(a.getLevels().size()), c.levelCount);
    // The virtual root always takes the top level, one above the highest real root.
    EXPECT_EQ(a.getVirtualRoot()->getParallelPathLevel(), c.levelCount - 1);
    // Roots get their own parents back after the build.
    for (const char* r : c.roots) EXPECT_EQ(f.get(r)->getParent(), nullptr);
    // One root with no children needs one thread.
    if (std::string(c.label) == "single root") EXPECT_EQ(a.calcNeedThreadCount(1), 1);
    EXPECT_EQ(DrainInOrder(a), c.order);
    for (auto& n : f.nodes) EXPECT_EQ(n->getCalcStatus(), PARALLEL_CLEAN) << n->name;
  }
}

TEST(ParallelNode, CleanNodesAreNotQueued) {
  Forest f;
  f.link("R", "A");
  f.link("R", "B");
  // Every real node starts clean, so only the virtual root is still to be computed.
  for (auto& n : f.nodes) n->setCalcStatus(PARALLEL_CLEAN);
  CParallelEngine engine;
  engine.addParallelRoot(f.get("R"));
  CParallelArithmetic a;
  a.buildParallelQueue(&engine);
  // The last level belongs to the virtual root and is left out of the check.
  for (size_t i = 0; i + 1 < a.getLevels().size(); ++i) EXPECT_EQ(a.getLevels()[i].total, 0);
  EXPECT_EQ(DrainInOrder(a), std::vector<std::string>{"<virtual>"});
  // The virtual root is clean now too: nothing at all is handed out.
  a.buildParallelQueue(&engine);
  EXPECT_TRUE(DrainInOrder(a).empty());
  // An empty queue still asks for one thread.
  EXPECT_EQ(a.calcNeedThreadCount(1), 1);
}

TEST(ParallelNode, FailedNodeStaysDirtyAndIsQueuedAgain) {
  Forest f;
  f.link("R", "A");
  f.link("R", "B");
  CParallelEngine engine;
  engine.addParallelRoot(f.get("R"));
  CParallelArithmetic a;
  a.buildParallelQueue(&engine);
  PARALLEL_NODE pn;
  ASSERT_TRUE(a.getNextDirtyNode(pn));
  ASSERT_EQ(NameOf(pn.node), "A");
  // setDirtyStatus(false) marks A alone and leaves R as it is.
  f.get("A")->setDirtyStatus(false);
  // A completion code of 1 is a failure, and it leaves A dirty.
  a.calculateComplete(pn, 1);
  EXPECT_EQ(f.get("A")->getCalcStatus(), PARALLEL_DIRTY);
  // A failure still counts for the barrier: the rest is handed out.
  EXPECT_EQ(DrainInOrder(a), (std::vector<std::string>{"B", "R", "<virtual>"}));
  a.buildParallelQueue(&engine);
  // Only A is dirty after the first drain, and R and the virtual root were settled clean, so the
  // rebuild queues A alone.
  EXPECT_EQ(DrainInOrder(a), std::vector<std::string>{"A"});
}

TEST(ParallelNode, DirtyMarksAndTreeOperations) {
  Forest f;
  f.link("R", "B");
  f.link("B", "D");
  for (auto& n : f.nodes) n->setCalcStatus(PARALLEL_CLEAN);
  // With false the mark stays on D; with true it climbs to every ancestor, as the next lines show.
  f.get("D")->setDirtyStatus(false);
  EXPECT_EQ(f.get("D")->getCalcStatus(), PARALLEL_DIRTY);
  EXPECT_EQ(f.get("B")->getCalcStatus(), PARALLEL_CLEAN);
  f.get("D")->setDirtyStatus(true);
  EXPECT_EQ(f.get("B")->getCalcStatus(), PARALLEL_DIRTY);
  EXPECT_EQ(f.get("R")->getCalcStatus(), PARALLEL_DIRTY);

  Node lone("lone", -7);
  EXPECT_EQ(lone.getNodeTypeId(), -7);
  // The type id is kept as a 16-bit value, so 70000 comes back as its int16_t cast.
  EXPECT_EQ(Node("wide", 70000).getNodeTypeId(), static_cast<int16_t>(70000));
  // A node gets a level of -1 until a build assigns one.
  EXPECT_EQ(lone.getParallelPathLevel(), -1);
  EXPECT_EQ(lone.getChildCount(), 0u);
  // On a node with no children, index 0 gives nullptr, while an index past the end on B throws.
  EXPECT_EQ(lone.getChildNode(0), nullptr);
  EXPECT_EQ(lone.removeChild(0), nullptr);

  Node* b = f.get("B");
  try {
    b->getChildNode(1);
    ADD_FAILURE() << "no throw";
  } catch (tessel::CAtlException& e) {
    EXPECT_EQ(e.m_hr, tessel::kE_INVALIDARG);
  }
  EXPECT_THROW(b->removeChild(5), tessel::CAtlException);
  // removeChild returns the detached child but leaves its parent pointer set.
  IParallelNode* d = b->removeChild(0);
  EXPECT_EQ(d, f.get("D"));
  EXPECT_EQ(d->getParent(), b);  // left as it was
  b->insertChild(0, d);
  // An argument of 0 detaches the children without deleting them, so D is still usable.
  b->removeAllChild(0);
  EXPECT_EQ(b->getChildCount(), 0u);
  EXPECT_EQ(f.get("D")->getCalcStatus(), PARALLEL_DIRTY);  // still alive (ASan would tell)

  // The engine is inherited from the root, once, on first request.
  CParallelEngine engine;
  engine.addParallelRoot(f.get("R"));
  b->insertChild(0, f.get("D"));
  // D had no engine of its own and takes the root's when asked.
  EXPECT_EQ(f.get("D")->getParallelEngine(), &engine);
  // resetInit puts a node back to its state before any build: status INIT and level -1.
  f.get("D")->resetInit();
  EXPECT_EQ(f.get("D")->getCalcStatus(), PARALLEL_INIT);
  EXPECT_EQ(f.get("D")->getParallelPathLevel(), -1);

  // Owned children go with removeAllChild(1).
  Node owner("owner");
  owner.insertChild(0, new Node("x"));
  owner.insertChild(0, new Node("y"));
  // An argument of 1 deletes the children, so the nodes made with new are freed here.
  owner.removeAllChild(1);
  EXPECT_EQ(owner.getChildCount(), 0u);
}

// Implements the node interface by hand on the simple base. setDirtyStatus ignores its argument
// and marks only this leaf.
struct Leaf : CParallelSimpleNode {
  Leaf() : CParallelSimpleNode(0) {}
  int getNodeTypeId() override { return 2; }
  IParallelNode* getParent() override { return parent; }
  void setParallelEngine(IParallelEngine*) override {}
  IParallelEngine* getParallelEngine() override { return nullptr; }
  PARALLEL_STATUS getCalcStatus() override { return status; }
  void setDirtyStatus(bool) override { status = PARALLEL_DIRTY; }
  void resetInit() override { status = PARALLEL_INIT; }
  void setCalcStatus(PARALLEL_STATUS s) override { status = s; }
  void setParent(IParallelNode* p) override { parent = p; }
  void setParallelPathLevel(int l) override { level = l; }
  int getParallelPathLevel() override { return level; }
  void InitNodeData() override {}
  IParallelNode* parent = nullptr;
  PARALLEL_STATUS status = PARALLEL_INIT;
  int level = -1;
};

TEST(ParallelNode, SimpleNodeHasNoChildren) {
  Leaf leaf;
  EXPECT_EQ(leaf.getChildCount(), 0u);
  try {
    leaf.getChildNode(0);
    ADD_FAILURE() << "no throw";
  } catch (tessel::Exception& e) {
    // The simple base throws tessel::Exception for child access rather than returning nullptr.
    EXPECT_STREQ(e.what(), L"CParallelSimpleNode 没有实现子结点管理。");
  }
  // A host leaf under a tree node is scheduled like any other.
  Node root("root");
  root.insertChild(0, &leaf);
  CParallelEngine engine;
  engine.addParallelRoot(&root);
  CParallelArithmetic a;
  a.buildParallelQueue(&engine);
  // The leaf is level 0 and root is level 1.
  EXPECT_EQ(leaf.getParallelPathLevel(), 0);
  // The first "<virtual>" is the Leaf, which is not a ptest::Node; then root follows, then the
  // real virtual root.
  EXPECT_EQ(DrainInOrder(a), (std::vector<std::string>{"<virtual>", "root", "<virtual>"}));
}

// Deeper than 260 levels is supported: levels are counted as the tree needs,
// and walks use no recursion.
TEST(ParallelNode, DeepChainIsSupported) {
  const int depth = 5000;
  std::vector<std::unique_ptr<Node>> chain;
  for (int i = 0; i < depth; ++i) {
    chain.emplace_back(new Node(std::to_string(i).c_str()));
    // Each node becomes the only child of the one before it, so node 0 is the root and node 4999
    // is the only leaf.
    if (i) chain[i - 1]->insertChild(0, chain[i].get());
  }
  CParallelEngine engine;
  engine.addParallelRoot(chain[0].get());
  CParallelArithmetic a;
  a.buildParallelQueue(&engine);
  // There is one level per chain node plus the virtual root's.
  ASSERT_EQ(static_cast<int>(a.getLevels().size()), depth + 1);
  EXPECT_EQ(chain[0]->getParallelPathLevel(), depth - 1);
  std::vector<std::string> order = DrainInOrder(a);
  ASSERT_EQ(static_cast<int>(order.size()), depth + 1);
  // Hand-out runs from the leaf up: 4999 first and 0 last, with the virtual root after them.
  for (int i = 0; i < depth; ++i) EXPECT_EQ(order[i], std::to_string(depth - 1 - i));
}

}  // namespace ptest
