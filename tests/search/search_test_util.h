#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/console.h"
#include "data/sequence_data.h"
#include "support/test_support.h"
#include "support/tree_builders.h"
#include "tree/tree_state.h"

namespace tavlik::testing {

/// Tips below every node as bits, found through the branch list (not the node records).
inline std::vector<uint64_t> tips_below(const TreeState& t, int ntips) {
  const int nn = t.tree.nnode;
  std::vector<int> parent(nn, -1);
  for (int b = 0; b < t.tree.nbranch; b++)
    parent[t.tree.branch_nodes[b][1]] = t.tree.branch_nodes[b][0];
  std::vector<uint64_t> below(nn, 0);
  for (int tip = 0; tip < ntips; tip++)
    for (int v = tip, guard = 0; v >= 0 && guard <= nn; v = parent[v], guard++)
      below[v] |= uint64_t{1} << tip;
  return below;
}

/// Non-trivial splits of the unrooted tree, each as the side without tip 0.
inline std::set<uint64_t> splits(const TreeState& t, int ntips) {
  const uint64_t all = (uint64_t{1} << ntips) - 1;
  std::set<uint64_t> out;
  for (uint64_t s : tips_below(t, ntips)) {
    if (s & 1) s = all & ~s;
    const int n = __builtin_popcountll(s);
    if (n >= 2 && n <= ntips - 2) out.insert(s);
  }
  return out;
}

/// Clades of the rooted tree (tip sets below nodes with sons).
inline std::set<uint64_t> clades(const TreeState& t, int ntips) {
  std::set<uint64_t> out;
  for (uint64_t s : tips_below(t, ntips))
    if (__builtin_popcountll(s) >= 2) out.insert(s);
  return out;
}

/// The invariants of a complete tree of tips 0..ntips-1 built by stepwise addition: nnode =
/// nbranch + 1; both views agree; every tip once; nodes with sons are ntips..nnode-1, each with
/// two sons, the root with `root_sons`.
inline ::testing::AssertionResult valid_tree(const TreeState& t, int ntips, int root_sons) {
  const Tree& tr = t.tree;
  if (tr.nnode != tr.nbranch + 1)
    return ::testing::AssertionFailure() << "nnode " << tr.nnode << " nbranch " << tr.nbranch;
  if (tr.nnode != 2 * ntips - (root_sons == 3 ? 2 : 1))
    return ::testing::AssertionFailure() << "nnode " << tr.nnode << " for " << ntips << " tips";
  std::vector<int> leading(tr.nnode, 0);
  for (int b = 0; b < tr.nbranch; b++) {
    const int p = tr.branch_nodes[b][0], c = tr.branch_nodes[b][1];
    if (p < 0 || p >= tr.nnode || c < 0 || c >= tr.nnode)
      return ::testing::AssertionFailure() << "branch " << b << " out of range";
    leading[c]++;
    const Node& cn = t.nodes[c];
    const Node& pn = t.nodes[p];
    int listed = 0;
    for (int k = 0; k < pn.nchild; k++) listed += pn.child[k] == c;
    if (cn.parent != p || cn.branch_no != b || listed != 1)
      return ::testing::AssertionFailure() << "views disagree at branch " << b;
  }
  if (t.nodes[tr.root].parent != -1 || t.nodes[tr.root].branch_no != -1 || leading[tr.root] != 0)
    return ::testing::AssertionFailure() << "root " << tr.root << " has a branch";
  for (int v = 0; v < tr.nnode; v++) {
    if (v != tr.root && leading[v] != 1)
      return ::testing::AssertionFailure() << "node " << v << " has " << leading[v] << " branches";
    const int want = v < ntips ? 0 : v == tr.root ? root_sons : 2;
    if (t.nodes[v].nchild != want)
      return ::testing::AssertionFailure()
             << "node " << v << " has " << t.nodes[v].nchild << " sons, not " << want;
  }
  if (static_cast<int>(t.postorder.size()) != tr.nnode)
    return ::testing::AssertionFailure() << "root reaches " << t.postorder.size() << " nodes";
  const auto below = tips_below(t, ntips);
  if (below[tr.root] != (uint64_t{1} << ntips) - 1)
    return ::testing::AssertionFailure() << "not every tip is below the root";
  return ::testing::AssertionSuccess();
}

/// Clean sequence data from pattern columns of T, C, A, G (one string per pattern, a character
/// per sequence) and their weights.
inline SequenceData data_from_columns(const std::vector<std::string>& columns,
                                      const std::vector<double>& weights) {
  SequenceData d;
  d.ns = static_cast<int>(columns.at(0).size());
  d.npatt = static_cast<int>(columns.size());
  d.ls = 0;
  for (double w : weights) d.ls += static_cast<int>(w);
  d.pattern_weight = weights;
  d.seqs.assign(d.ns, std::string(columns.size(), '\0'));
  for (size_t h = 0; h < columns.size(); h++)
    for (int i = 0; i < d.ns; i++) {
      const std::string codes = "TCAG";
      d.seqs[i][h] = static_cast<char>(codes.find(columns[h][i]));
    }
  for (int i = 0; i < d.ns; i++) {
    std::string name(1, 's');
    name += std::to_string(i + 1);
    d.seq_names.push_back(name);
  }
  return d;
}

}  // namespace tavlik::testing
