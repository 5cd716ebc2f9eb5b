#include "tree/reroot.h"

#include <vector>

#include "base/fatal_error.h"

namespace tavlik {

void MoveRootTo(TreeState& t, int k, bool move_kappa, FunctionRef<void(int)> on_path) {
  Tree& tr = t.tree;
  if (k == tr.root) return;
  if (k < 0 || k >= tr.nnode) FatalError(format_text("MoveRootTo: no node %d", k + 1));
  // The path k = p0, p1, ..., pm = old root.
  std::vector<int> path{k};
  for (int c = k; t.nodes[c].parent >= 0; c = t.nodes[c].parent) {
    const int p = t.nodes[c].parent;
    auto& b = tr.branch_nodes[t.nodes[c].branch_no];
    b = {c, p};
    if (on_path) on_path(p);
    path.push_back(p);
    if (static_cast<int>(path.size()) > tr.nnode) FatalError("MoveRootTo: the tree has a cycle");
  }
  // Each value moves one node down the path before the records are rebuilt: the node that was
  // the child end of an edge is now its parent end.
  for (size_t i = path.size() - 1; i > 0; i--) {
    Node& to = t.nodes[path[i]];
    const Node& from = t.nodes[path[i - 1]];
    to.blength = from.blength;
    to.mark = from.mark;
    if (move_kappa) to.node_kappa = from.node_kappa;
  }
  Node& root = t.nodes[k];
  root.blength = -1;
  root.mark = -1;
  if (move_kappa) root.node_kappa = -1;
  tr.root = k;
  NodesFromBranches(t);
}

}  // namespace tavlik
