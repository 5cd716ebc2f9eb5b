#include "tree/reroot.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>
#include <vector>

#include "support/phylo_reference.h"
#include "support/tree_builders.h"

namespace tavlik {
namespace {

using Edge = std::pair<int, int>;  // the two nodes of a branch, smaller first

Edge edge_of(const std::array<int, 2>& b) {
  return {std::min(b[0], b[1]), std::max(b[0], b[1])};
}

struct EdgeValues {
  double blength;
  int mark;
  double kappa;
  bool operator==(const EdgeValues&) const = default;
};

// Every branch's values, by its edge, read from the node at its far end.
std::map<Edge, EdgeValues> edge_values(const TreeState& t) {
  std::map<Edge, EdgeValues> out;
  for (int b = 0; b < t.tree.nbranch; b++) {
    const Node& far = t.nodes[t.tree.branch_nodes[b][1]];
    out[edge_of(t.tree.branch_nodes[b])] = {far.blength, far.mark, far.node_kappa};
  }
  return out;
}

TEST(MoveRootTo, EveryNodeKeepsEachBranchItsIndexAndValuesAndMovingBackRestoresTheList) {
  std::mt19937 rng(31);
  for (int rep = 0; rep < 12; rep++) {
    const int ns = 3 + static_cast<int>(rng() % 12);
    TreeState original =
        testing::tree_state_of(testing::random_tree(ns, 0.01, 0.9, rng, {rep % 2 ? 3 : 2}));
    for (int v = 0; v < original.tree.nnode; v++) {
      original.nodes[v].mark = static_cast<int>(rng() % 4);
      original.nodes[v].node_kappa = 1 + static_cast<double>(rng() % 100) / 10;
    }
    const auto values = edge_values(original);
    const int old_root = original.tree.root;
    for (int k = 0; k < original.tree.nnode; k++) {
      TreeState t = original;
      std::vector<int> seen;
      MoveRootTo(t, k, true, [&](int v) { seen.push_back(v); });
      ASSERT_EQ(t.tree.root, k);
      ASSERT_EQ(t.tree.nbranch, original.tree.nbranch);
      for (int b = 0; b < t.tree.nbranch; b++)
        EXPECT_EQ(edge_of(t.tree.branch_nodes[b]), edge_of(original.tree.branch_nodes[b])) << b;
      EXPECT_EQ(edge_values(t), values) << "root " << k;
      if (k != old_root) {
        EXPECT_EQ(t.nodes[k].blength, -1);
        EXPECT_EQ(t.nodes[k].mark, -1);
        EXPECT_EQ(t.nodes[k].node_kappa, -1);
      }
      // The walk names the parents from k up to the old root, in that order.
      std::vector<int> want;
      for (int c = k; original.nodes[c].parent >= 0; c = original.nodes[c].parent)
        want.push_back(original.nodes[c].parent);
      EXPECT_EQ(seen, want);
      // Every node is reached once from the new root.
      EXPECT_EQ(static_cast<int>(t.postorder.size()), t.tree.nnode);

      MoveRootTo(t, old_root, true);
      for (int b = 0; b < t.tree.nbranch; b++)
        EXPECT_EQ(t.tree.branch_nodes[b], original.tree.branch_nodes[b]) << "branch " << b;
      EXPECT_EQ(edge_values(t), values);
    }
  }
}

// The node records as NodesFromBranches leaves them, child lists in full.
struct NodeRecord {
  int parent, branch_no, mark;
  double blength, kappa;
  std::vector<int> children;
  bool operator==(const NodeRecord&) const = default;
};

std::vector<NodeRecord> node_records(const TreeState& t) {
  std::vector<NodeRecord> out;
  for (const Node& v : t.nodes) {
    NodeRecord r{v.parent, v.branch_no, v.mark, v.blength, v.node_kappa, {}};
    for (int i = 0; i < v.nchild; i++) r.children.push_back(v.child[i]);
    out.push_back(r);
  }
  return out;
}

// A long run of path-only moves, as the branch-by-branch optimiser makes them, leaves every
// node record as rebuilding from the branch list does after each move (multifurcations and
// nodes that outgrow their inline child slots included), and one rebuild at the end gives the
// traversal orders too.
TEST(MoveRootTo, PathOnlyMovesLeaveTheRecordsARebuildWouldMake) {
  std::mt19937 rng(47);
  for (int rep = 0; rep < 10; rep++) {
    const int ns = 4 + static_cast<int>(rng() % 30);
    const testing::TreeShape shape{rep % 2 ? 3 : 2, rep % 3 == 0 ? 0.5 : 0.0};
    TreeState rebuilt = testing::tree_state_of(testing::random_tree(ns, 0.01, 0.9, rng, shape));
    for (int v = 0; v < rebuilt.tree.nnode; v++)
      rebuilt.nodes[v].mark = static_cast<int>(rng() % 3);
    NodesFromBranches(rebuilt);
    ASSERT_TRUE(nodes_follow_branches(rebuilt));
    TreeState moved = rebuilt;
    for (int step = 0; step < 200; step++) {
      // Mostly to a neighbour of the root, as the cycle over the branches goes; now and then far.
      const int k = step % 7 == 6 ? static_cast<int>(rng() % rebuilt.tree.nnode)
                                  : rebuilt.tree.branch_nodes[rng() % rebuilt.tree.nbranch][1];
      MoveRootTo(rebuilt, k, true);
      MoveRootTo(moved, k, true, {}, RerootUpdate::kPathOnly);
      ASSERT_EQ(node_records(moved), node_records(rebuilt)) << "tree " << rep << " step " << step;
      ASSERT_EQ(moved.tree.branch_nodes, rebuilt.tree.branch_nodes);
      ASSERT_TRUE(nodes_follow_branches(moved));
    }
    NodesFromBranches(moved);
    EXPECT_EQ(moved.postorder, rebuilt.postorder);
    EXPECT_EQ(moved.preorder, rebuilt.preorder);
  }
}

TEST(MoveRootTo, NodeViewsThatDoNotFollowTheBranchListAreTold) {
  TreeState t = testing::tree_from_branches(3, 3, {{3, 0}, {3, 4}, {4, 1}, {4, 2}});
  ASSERT_TRUE(nodes_follow_branches(t));
  TreeState swapped = t;  // children out of the order of their branches
  std::swap(swapped.nodes[4].child[0], swapped.nodes[4].child[1]);
  EXPECT_FALSE(nodes_follow_branches(swapped));
  TreeState renumbered = t;  // a branch number that is not the node's branch
  renumbered.nodes[1].branch_no = 3;
  EXPECT_FALSE(nodes_follow_branches(renumbered));
  TreeState stray = t;  // a record beyond the tree's nodes in use
  stray.nodes.emplace_back();
  stray.nodes.back().parent = 2;
  EXPECT_FALSE(nodes_follow_branches(stray));
}

TEST(MoveRootTo, KappaStaysWithTheNodeUnlessAsked) {
  TreeState t = testing::tree_from_branches(3, 3, {{3, 0}, {3, 4}, {4, 1}, {4, 2}});
  for (int v = 0; v < 5; v++) t.nodes[v].node_kappa = 10 + v, t.nodes[v].blength = 0.1 * (v + 1);
  MoveRootTo(t, 4, false);
  EXPECT_EQ(t.nodes[3].blength, 0.5) << "the edge 3-4 keeps its length, now below node 3";
  EXPECT_EQ(t.nodes[3].node_kappa, 13);
  EXPECT_EQ(t.nodes[4].node_kappa, 14);
  EXPECT_EQ(t.nodes[4].blength, -1);
}

}  // namespace
}  // namespace tavlik
