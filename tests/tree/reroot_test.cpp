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

Edge edge_of(const std::array<int, 2>& b) { return {std::min(b[0], b[1]), std::max(b[0], b[1])}; }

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
