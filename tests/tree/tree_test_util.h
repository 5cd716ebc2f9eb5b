#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "data/sequence_data.h"
#include "base/console.h"
#include "support/test_support.h"
#include "tree/tree_state.h"
#include "tree/tree_writer.h"

namespace tavlik::testing {

/// A tree for `ns` species from 0-based (near, far) pairs, rooted at the first near node.
inline TreeState tree_from_branches(int ns, const std::vector<std::pair<int, int>>& branches) {
  TreeState t(ns);
  t.tree.nbranch = static_cast<int>(branches.size());
  for (size_t i = 0; i < branches.size(); i++)
    t.tree.branch_nodes[i] = {branches[i].first, branches[i].second};
  t.tree.root = branches.front().first;
  NodesFromBranches(t);
  return t;
}

/// What WriteTree prints.
inline std::string written(const TreeState& t, const std::vector<std::string>& names,
                           bool with_names, bool with_lengths, TreeWriteOptions options = {}) {
  return capture_output(
      [&](std::FILE* f) { WriteTree(f, t, names, with_names, with_lengths, options); });
}

/// Sequence data holding only names (all that the tree code reads).
inline SequenceData data_with_names(std::vector<std::string> names) {
  SequenceData d;
  d.ns = static_cast<int>(names.size());
  d.seq_names = std::move(names);
  return d;
}

/// Numbers "1".."ns" are not names; these are, with blanks inside.
inline std::vector<std::string> plain_names(int ns) {
  std::vector<std::string> names;
  for (int i = 0; i < ns; i++) names.push_back("sp " + std::to_string(i + 1) + "x");
  return names;
}

/// Per clade (the set of tips below a node, as bits) the length and mark of its branch; found by
/// a recursive walk of its own, so it does not depend on how nodes are numbered.
struct CladeValues {
  double blength;
  int mark;
  int nchild;
  bool operator==(const CladeValues&) const = default;
};
inline std::map<std::vector<bool>, CladeValues> clades(const TreeState& t) {
  std::map<std::vector<bool>, CladeValues> out;
  std::function<std::vector<bool>(int)> walk = [&](int v) {
    std::vector<bool> tips(static_cast<size_t>(t.ns), false);
    const Node& n = t.nodes[static_cast<size_t>(v)];
    if (n.nchild == 0) tips[static_cast<size_t>(v)] = true;
    for (int k = 0; k < n.nchild; k++) {
      const auto below = walk(n.child[static_cast<size_t>(k)]);
      for (size_t i = 0; i < tips.size(); i++) tips[i] = tips[i] || below[i];
    }
    out[tips] = {v == t.tree.root ? 0.0 : n.blength, n.mark, n.nchild};
    return tips;
  };
  walk(t.tree.root);
  return out;
}

/// A random rooted tree on `ns` tips: internal nodes numbered in pre-order as a reader numbers
/// them, some multifurcations, lengths k/1e6 (exact in "%.6f") and marks on some branches.
inline TreeState random_tree(int ns, std::mt19937& rng) {
  // Start from a star of the tips and split random groups of children until binary-ish.
  std::vector<std::vector<int>> kids;  // children of internal node i (ns + i)
  std::vector<int> tips(static_cast<size_t>(ns));
  for (int i = 0; i < ns; i++) tips[static_cast<size_t>(i)] = i;
  std::shuffle(tips.begin(), tips.end(), rng);
  // Recursive split of a tip list into 2 or 3 groups; internal ids assigned in pre-order.
  std::vector<std::pair<int, int>> branches;
  int next_internal = ns;
  std::function<int(std::vector<int>)> build = [&](std::vector<int> group) -> int {
    if (group.size() == 1) return group[0];
    const int me = next_internal++;
    const size_t parts = group.size() >= 3 && rng() % 4 == 0 ? 3 : 2;
    std::vector<std::vector<int>> split(parts);
    for (size_t i = 0; i < parts; i++) split[i].push_back(group[i]);
    for (size_t i = parts; i < group.size(); i++) split[rng() % parts].push_back(group[i]);
    for (auto& s : split) {
      const size_t slot = branches.size();
      branches.emplace_back(me, -1);
      branches[slot].second = build(s);
    }
    return me;
  };
  build(tips);
  TreeState t = tree_from_branches(ns, branches);
  for (int b = 0; b < t.tree.nbranch; b++) {
    Node& n = t.nodes[static_cast<size_t>(t.tree.branch_nodes[static_cast<size_t>(b)][1])];
    n.blength = static_cast<double>(rng() % 2000000) / 1e6;
  }
  return t;
}


}  // namespace tavlik::testing
