#include "tree/reroot.h"

#include <vector>

#include "base/fatal_error.h"

namespace tavlik {

namespace {

/// The node records of the path k = p0, ..., pm = old root after its branches were reversed, as
/// NodesFromBranches would rebuild them from a node view that followed the branch list: p(i+1)
/// hangs from p(i) by the branch that led to p(i), p(i) loses the child p(i-1) and gains p(i+1)
/// at the place of that branch among its children's branches.
void update_path_records(TreeState& t, const std::vector<int>& path,
                         const std::vector<int>& old_branch) {
  const size_t m = path.size() - 1;
  for (size_t i = 0; i < m; i++) {
    Node& next = t.nodes[static_cast<size_t>(path[i + 1])];
    next.parent = path[i];
    next.branch_no = old_branch[i];
  }
  Node& root = t.nodes[static_cast<size_t>(path[0])];
  root.parent = -1;
  root.branch_no = -1;
  for (size_t i = 0; i <= m; i++) {
    Node& v = t.nodes[static_cast<size_t>(path[i])];
    int* c = v.child.data();
    if (i > 0) {
      const int gone = path[i - 1];
      int j = 0;
      while (j < v.nchild && c[j] != gone) j++;
      for (; j + 1 < v.nchild; j++) c[j] = c[j + 1];
      v.nchild--;
    }
    if (i < m) {
      const int added = path[i + 1];
      const int b = old_branch[i];
      v.child.make_room(v.nchild + 1);
      c = v.child.data();
      int j = v.nchild;
      while (j > 0 && t.nodes[static_cast<size_t>(c[j - 1])].branch_no > b) {
        c[j] = c[j - 1];
        j--;
      }
      c[j] = added;
      v.nchild++;
    }
  }
}

}  // namespace

void MoveRootTo(TreeState& t, int k, bool move_kappa, FunctionRef<void(int)> on_path) {
  MoveRootTo(t, k, move_kappa, on_path, RerootUpdate::kRebuild);
}

void MoveRootTo(TreeState& t, int k, bool move_kappa, FunctionRef<void(int)> on_path,
                RerootUpdate update) {
  Tree& tr = t.tree;
  if (k == tr.root) return;
  if (k < 0 || k >= tr.nnode) FatalError(format_text("MoveRootTo: no node %d", k + 1));
  // The path k = p0, p1, ..., pm = old root, with the branch that led to each node but the last.
  std::vector<int> path{k};
  std::vector<int> old_branch;
  for (int c = k; t.nodes[c].parent >= 0; c = t.nodes[c].parent) {
    const int p = t.nodes[c].parent;
    old_branch.push_back(t.nodes[c].branch_no);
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
  if (update == RerootUpdate::kPathOnly)
    update_path_records(t, path, old_branch);
  else
    NodesFromBranches(t);
}

}  // namespace tavlik
