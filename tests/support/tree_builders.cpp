/*
 * Turns branch lists, parent arrays and reference trees into TreeState records. The parent-array
 * and reference-tree forms first reduce their input to (near, far) branches, which the
 * three-argument tree_from_branches stores before NodesFromBranches derives the node records.
 * Lengths from a reference tree go in last, once the nodes exist.
 */
#include "support/tree_builders.h"

#include <functional>

namespace tavlik::testing {

TreeState tree_from_branches(int capacity_ns, int root,
                             const std::vector<std::pair<int, int>>& branches) {
  TreeState t(capacity_ns);
  t.tree.nbranch = static_cast<int>(branches.size());
  for (size_t i = 0; i < branches.size(); i++)
    t.tree.branch_nodes[i] = {branches[i].first, branches[i].second};
  t.tree.root = root;
  NodesFromBranches(t);
  return t;
}

TreeState tree_from_branches(int ns, const std::vector<std::pair<int, int>>& branches) {
  return tree_from_branches(ns, branches.front().first, branches);
}

TreeState tree_from_parents(int capacity_ns, const std::vector<int>& parent) {
  std::vector<std::pair<int, int>> branches;
  int root = -1;
  for (int v = 0; v < static_cast<int>(parent.size()); v++) {
    if (parent[v] < 0)
      root = v;
    else
      branches.push_back({parent[v], v});
  }
  return tree_from_branches(capacity_ns, root, branches);
}

TreeState tree_state_of(const RefTree& ref, NodeNumbers numbers) {
  std::vector<int> number(ref.nnodes(), -1);
  for (int v = 0; v < ref.ntips; v++) number[v] = v;
  int next = ref.ntips;
  std::vector<std::pair<int, int>> branches;
  std::function<void(int)> walk = [&](int v) {
    if (v >= ref.ntips && numbers == NodeNumbers::kAsRead) number[v] = next++;
    if (numbers == NodeNumbers::kAsBuilt) number[v] = v;
    for (int c : ref.children(v)) {
      branches.push_back({v, c});
      walk(c);
    }
  };
  walk(ref.root);
  // The walk lists branches in the reference's numbers, because a child gets its new number only
  // after its branch is listed; they are translated here, once the table is full.
  for (auto& b : branches) b = {number[b.first], number[b.second]};
  TreeState t = tree_from_branches(ref.ntips, number[ref.root], branches);
  for (int v = 0; v < ref.nnodes(); v++)
    if (v != ref.root) t.nodes[number[v]].blength = ref.blength[v];
  return t;
}

}  // namespace tavlik::testing
