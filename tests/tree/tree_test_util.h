#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/console.h"
#include "data/sequence_data.h"
#include "support/test_support.h"
#include "support/tree_builders.h"
#include "tree/tree_state.h"
#include "tree/tree_writer.h"

namespace tavlik::testing {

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

/// A random rooted tree on `ns` tips with some multifurcations, internal nodes numbered in
/// reading order, lengths below 2 (exact in "%.6f").
inline TreeState random_tree(int ns, std::mt19937& rng) {
  const TreeShape shape{rng() % 4 == 0 ? 3 : 2, 0.25};
  return tree_state_of(testing::random_tree(ns, 0, 2, rng, shape), NodeNumbers::kAsRead);
}

}  // namespace tavlik::testing
