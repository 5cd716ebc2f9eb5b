#pragma once

#include "base/function_ref.h"
#include "tree/tree_state.h"

namespace tavlik {

/// Re-roots `t` at node k; nothing happens when k is the root already. Every branch on the path
/// from k up to the old root is reversed in the branch list (it keeps its index, its near and
/// far nodes exchanged), the node records are rebuilt, and every node on the path takes the
/// branch length and mark (and, with `move_kappa`, the node_kappa) of the next node towards k, so
/// that each value stays with its edge; the new root gets -1 for all of them. `on_path` is told,
/// in order from k upward, every node reached as a parent on the walk (the likelihood clears the
/// still-valid marks of those with children).
void MoveRootTo(TreeState& t, int k, bool move_kappa, FunctionRef<void(int)> on_path = {});

/// How a move of the root brings the node view up to date.
enum class RerootUpdate {
  kRebuild,   ///< every record rebuilt from the branch list, traversal orders refreshed
  kPathOnly,  ///< only the records of the path's nodes, to what the rebuild would give when
              ///< `nodes_follow_branches` held before; the traversal orders are left stale
};

/// MoveRootTo with the update chosen. A run of path-only moves, as the branch-by-branch
/// optimiser makes, costs the length of each path instead of the size of the tree; it must end
/// with a rebuild (NodesFromBranches) before the traversal orders are read again.
void MoveRootTo(TreeState& t, int k, bool move_kappa, FunctionRef<void(int)> on_path,
                RerootUpdate update);

}  // namespace tavlik
