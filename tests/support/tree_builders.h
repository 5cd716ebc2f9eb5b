#pragma once

// The program's tree records built by hand or from the independent reference trees.

#include <utility>
#include <vector>

#include "support/phylo_reference.h"
#include "tree/tree_state.h"

namespace tavlik::testing {

/// A tree with a node array for `capacity_ns` species from 0-based (near, far) branches and a
/// root.
TreeState tree_from_branches(int capacity_ns, int root,
                             const std::vector<std::pair<int, int>>& branches);

/// The same rooted at the first branch's near node.
TreeState tree_from_branches(int ns, const std::vector<std::pair<int, int>>& branches);

/// A tree from a parent array (the root has -1); branches listed in node order.
TreeState tree_from_parents(int capacity_ns, const std::vector<int>& parent);

/// How tree_state_of numbers the internal nodes.
enum class NodeNumbers {
  kAsBuilt,  ///< as in the reference tree
  kAsRead,   ///< as a tree reader numbers them: the root first, then the others in pre-order
};

/// A reference tree as the program's records, with its branch lengths; branches listed in
/// pre-order from the root, children in the order the reference lists them.
TreeState tree_state_of(const RefTree& ref, NodeNumbers numbers = NodeNumbers::kAsBuilt);

}  // namespace tavlik::testing
