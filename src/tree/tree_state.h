#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <vector>

#include "base/console.h"
#include "data/sequence_data.h"

namespace tavlik {

/// The children of one node, in the order read or attached. The first kInlineChildren live in
/// the record itself (enough for a bifurcating tree and the three sons of an unrooted root); a
/// node with more keeps them all in a vector that only grows, so that copying trees of the same
/// size back and forth stops allocating once every node has held its largest list.
class ChildList {
 public:
  static constexpr int kInlineChildren = 3;

  ChildList() = default;
  ChildList(const ChildList& other) { copy_from(other, other.slots()); }
  ChildList& operator=(const ChildList& other) {
    if (this != &other) copy_from(other, other.slots());
    return *this;
  }
  ChildList(ChildList&&) noexcept = default;
  ChildList& operator=(ChildList&&) noexcept = default;

  /// Child k. Writing to a slot beyond the ones held makes room for it first.
  int& operator[](std::size_t k) {
    if (k >= static_cast<std::size_t>(slots())) make_room(static_cast<int>(k) + 1);
    return data()[k];
  }
  /// Child k (k below the slots held; -1 beyond them).
  int operator[](std::size_t k) const {
    return k < static_cast<std::size_t>(slots()) ? data()[k] : -1;
  }
  int* data() { return heap_.empty() ? inline_.data() : heap_.data(); }
  const int* data() const { return heap_.empty() ? inline_.data() : heap_.data(); }
  int* begin() { return data(); }
  const int* begin() const { return data(); }
  /// Slots that can be written without allocating.
  int slots() const { return heap_.empty() ? kInlineChildren : static_cast<int>(heap_.size()); }
  /// Makes slots [0, n) writable, keeping the children there.
  void make_room(int n);
  /// Takes the first n children of `other`; allocates only when this list never held n.
  void copy_from(const ChildList& other, int n);

 private:
  std::array<int, kInlineChildren> inline_{};
  std::vector<int> heap_;  // all children once more than kInlineChildren were held
};

/// One node of the tree and the values of the branch leading to it. Indices 0..ns-1 are the tips
/// in sequence-file order; internal nodes follow.
struct Node {
  int parent = -1;        ///< parent node; -1 for the root
  int nchild = 0;         ///< number of children; 0 for a tip
  int branch_no = -1;     ///< branch (index into Tree::branch_nodes) leading here; -1 for the root
  int mark = 0;           ///< integer given after the node with "#" or "$"; 0 when none
  double blength = 0;     ///< length of the branch leading here (expected substitutions per site)
  double age = 0;         ///< node age under a clock, back from the present
  double node_kappa = 0;  ///< kappa of the branch leading here (nhomo = 2)
  std::array<double, 4> node_pi{};  ///< base frequencies at the node, T C A G (nhomo >= 3)
  ChildList child;                  ///< children in the order read or attached; [0, nchild)
};

/// The branch view of the tree: every branch as (node on the root side, node on the far side).
struct Tree {
  int nbranch = 0;  ///< branches in use
  int nnode = 0;    ///< nodes in use
  int root = -1;    ///< index of the root node
  /// [0, nbranch) in use; a sized tree holds one entry per node (more than a tree can use).
  std::vector<std::array<int, 2>> branch_nodes;
  double lnL = 0;  ///< log-likelihood (or score) kept by the searches
};

/// One tree: the Tree record, the node array of 2 * ns - 1 Node records and the traversal orders.
/// Everything is sized once at construction; copy-assignment between trees built for the same
/// ns allocates nothing and copies only the branches and children in use, so a search can save
/// and restore candidates cheaply.
struct TreeState {
  /// No node array yet (for a record that gets a sized tree per data set); readers refuse it.
  TreeState() = default;
  /// A tree for `ns` species (1 or more; the size is bounded by memory only: a node array the
  /// machine cannot hold ends the run with "oom").
  explicit TreeState(int ns);
  TreeState(const TreeState& other);
  TreeState& operator=(const TreeState& other);
  TreeState(TreeState&&) noexcept = default;
  TreeState& operator=(TreeState&&) noexcept = default;

  /// Number of nodes the array holds (2 * ns at construction - 1).
  int capacity() const { return static_cast<int>(nodes.size()); }
  /// Appends `c` to the child list of `parent`; ends the run when the list would hold more
  /// children than the tree has nodes.
  void add_child(int parent, int c);

  int ns = 0;               ///< tips in the tree; a search may lower it while it adds species
  Tree tree;                ///< branch view
  std::vector<Node> nodes;  ///< node view, capacity() records
  /// Nodes reachable from the root, every node after all its children (children in stored order).
  /// Valid after update_traversal(); the readers and the rebuild operations refresh it.
  std::vector<int> postorder;
  /// The same nodes, every node before its children (children in stored order).
  std::vector<int> preorder;

 private:
  friend bool update_traversal(TreeState& t);
  std::vector<int> stack_;           // scratch of the traversal, never copied
  std::vector<unsigned char> seen_;  // scratch of the traversal, never copied
  std::vector<int> walk_parent_;     // node that listed each node in the last walk
  friend void BranchesFromNodes(TreeState& t, const Console& console);
};

/// Recomputes `postorder` and `preorder` from the root through the child lists. Returns false
/// (orders then hold what was reached before) when the walk meets a node twice or leaves the
/// node array, i.e. the child lists do not form a tree.
bool update_traversal(TreeState& t);

/// Builds the node view from the branch list: nnode = nbranch + 1, every node's parent,
/// branch_no and child list are cleared, then each branch's far node is appended to its near
/// node's children. `root` is left as set. Refreshes the traversal orders.
void NodesFromBranches(TreeState& t);

/// Whether the node view is what NodesFromBranches would build from the branch list: every
/// non-root node's parent and branch_no match its branch, every child list holds the node's
/// children in the order of their branches, and the records beyond nnode are clear.
bool nodes_follow_branches(const TreeState& t);

/// Rebuilds the branch list from the node view, depth first from the root with children in
/// stored order; sets nbranch and the children's branch_no. Prints "nd!=nb+1" to the console
/// when nnode != nbranch + 1. Refreshes the traversal orders.
void BranchesFromNodes(TreeState& t, const Console& console);

}  // namespace tavlik
