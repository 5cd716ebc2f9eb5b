/*
 * Keeps one tree in two views, a branch list and node records with child lists, and rebuilds
 * either from the other. Both rebuilds go through update_traversal, which checks the child lists
 * as it walks them and fills the two orders. The root must be set first, because the walk starts
 * there. The walk's scratch vectors belong to the state, so two threads cannot traverse one state
 * at once.
 */
#include "tree/tree_state.h"

#include <algorithm>

#include "base/allocation.h"
#include "base/fatal_error.h"

namespace tavlik {
namespace {

// Copies one node record, its child list only as far as it is in use.
void copy_node(const Node& from, Node& to) {
  to.parent = from.parent;
  to.nchild = from.nchild;
  to.branch_no = from.branch_no;
  to.mark = from.mark;
  to.blength = from.blength;
  to.age = from.age;
  to.node_kappa = from.node_kappa;
  to.node_pi = from.node_pi;
  // The clamp keeps the copy inside the slots the source holds, even when nchild is negative or
  // too large.
  to.child.copy_from(from.child, std::clamp(from.nchild, 0, from.child.slots()));
}

}  // namespace

void ChildList::make_room(int n) {
  if (n <= slots()) return;
  // data() switches to the heap as soon as it is non-empty, so the inline children must move over
  // at once. A request for 4 slots allocates max(4, 6) = 6; a later one for 7 doubles that to 12.
  if (heap_.empty()) {
    heap_.resize(static_cast<size_t>(std::max(n, 2 * kInlineChildren)));
    std::copy(inline_.begin(), inline_.end(), heap_.begin());
  } else {
    heap_.resize(std::max(static_cast<size_t>(n), 2 * heap_.size()));
  }
}

void ChildList::copy_from(const ChildList& other, int n) {
  // Up to 3 children go to the inline array, and the heap must then be empty because data()
  // chooses by that. `other` must be a different list with at least n slots.
  if (n <= kInlineChildren) {
    heap_.clear();  // keeps its capacity for a later long list
    std::copy_n(other.data(), n, inline_.begin());
  } else {
    heap_.resize(static_cast<size_t>(n));
    std::copy_n(other.data(), n, heap_.begin());
  }
}

TreeState::TreeState(int ns_in) : ns(ns_in) {
  if (ns < 1) FatalError(format_text("a tree needs 1 or more species, not %d", ns));
  // A rooted bifurcating tree of 5 species has 5 tips and 4 internal nodes, 2 * 5 - 1 = 9.
  const size_t n = 2 * static_cast<size_t>(ns) - 1;
  check_memory(static_cast<double>(n) * (sizeof(Node) + sizeof(std::array<int, 2>) + 18), "oom",
               format_text("the node array of a tree of %d species", ns));
  memory_or_stop("oom", [&] {
    nodes.resize(n);
    tree.branch_nodes.resize(n);
    postorder.reserve(n);
    preorder.reserve(n);
    stack_.reserve(n + 1);
    seen_.resize(n);
    walk_parent_.resize(n);
  });
}

TreeState::TreeState(const TreeState& other)
    : ns(other.ns),
      tree(other.tree),
      nodes(other.nodes),
      postorder(other.postorder),
      preorder(other.preorder) {
  postorder.reserve(nodes.size());
  preorder.reserve(nodes.size());
  stack_.reserve(nodes.size() + 1);
  // The walk writes these two by index without growing them, so they need their full size here.
  seen_.resize(nodes.size());
  walk_parent_.resize(nodes.size());
}

TreeState& TreeState::operator=(const TreeState& other) {
  if (this == &other) return *this;
  // The full copy is finished before it is moved in, so an exception while copying leaves this
  // tree unchanged.
  if (nodes.size() != other.nodes.size()) {
    TreeState copy(other);
    *this = std::move(copy);
    return *this;
  }
  ns = other.ns;
  tree.nbranch = other.tree.nbranch;
  tree.nnode = other.tree.nnode;
  tree.root = other.tree.root;
  tree.lnL = other.tree.lnL;
  const size_t nb = std::min(other.tree.branch_nodes.size(), tree.branch_nodes.size());
  std::copy_n(other.tree.branch_nodes.begin(),
              std::min(static_cast<size_t>(std::max(other.tree.nbranch, 0)), nb),
              tree.branch_nodes.begin());
  for (size_t i = 0; i < nodes.size(); i++) copy_node(other.nodes[i], nodes[i]);
  // Same capacity reserved on both sides: vector assignment reuses the storage.
  postorder.assign(other.postorder.begin(), other.postorder.end());
  preorder.assign(other.preorder.begin(), other.preorder.end());
  return *this;
}

// Changes only the child list; the caller sets the child's parent and branch_no.
void TreeState::add_child(int parent, int c) {
  Node& p = nodes[static_cast<size_t>(parent)];
  if (p.nchild >= capacity())
    FatalError(format_text("node %d has more than %d children", parent + 1, capacity()));
  p.child[static_cast<size_t>(p.nchild++)] = c;
}

bool update_traversal(TreeState& t) {
  t.postorder.clear();
  t.preorder.clear();
  const int n = t.capacity();
  const int root = t.tree.root;
  if (root < 0 || root >= n) return false;
  std::fill(t.seen_.begin(), t.seen_.end(), 0);
  bool ok = true;

  // Pre-order: children pushed in reverse so the first child is visited first.
  t.stack_.clear();
  t.stack_.push_back(root);
  while (!t.stack_.empty()) {
    const int v = t.stack_.back();
    t.stack_.pop_back();
    // Indices are checked when popped, so a bad one or a second visit, as in a loop, stops the
    // walk before the node is read.
    if (v < 0 || v >= n || t.seen_[static_cast<size_t>(v)]) {
      ok = false;
      break;
    }
    t.seen_[static_cast<size_t>(v)] = 1;
    t.preorder.push_back(v);
    const Node& node = t.nodes[static_cast<size_t>(v)];
    for (int k = node.nchild - 1; k >= 0; k--) {
      const int c = node.child[static_cast<size_t>(k)];
      // Taken from the list that names c, so BranchesFromNodes does not depend on Node::parent. c
      // is still unchecked here, hence the range test.
      if (c >= 0 && c < n) t.walk_parent_[static_cast<size_t>(c)] = v;
      t.stack_.push_back(c);
    }
    // A tree of n nodes never has more than n nodes waiting.
    if (static_cast<int>(t.stack_.size()) > n) {
      ok = false;
      break;
    }
  }
  // A failed walk leaves postorder empty and preorder with the nodes reached so far.
  if (!ok) return false;

  // Post-order: visiting children in stored order and reversing a (node, last child first)
  // pre-order gives every subtree, in stored order, before its parent.
  t.stack_.clear();
  // With root 4 over 0 and 3, and 3 over 1 and 2, the first walk gave 4 0 3 1 2. This one pops 4 3
  // 2 1 0, reversed to 0 1 2 3 4. It needs no checks, as the first walk passed the same lists.
  t.stack_.push_back(root);
  while (!t.stack_.empty()) {
    const int v = t.stack_.back();
    t.stack_.pop_back();
    t.postorder.push_back(v);
    const Node& node = t.nodes[static_cast<size_t>(v)];
    for (int k = 0; k < node.nchild; k++) t.stack_.push_back(node.child[static_cast<size_t>(k)]);
  }
  std::reverse(t.postorder.begin(), t.postorder.end());
  return true;
}

void NodesFromBranches(TreeState& t) {
  Tree& tr = t.tree;
  const int n = t.capacity();
  if (tr.nbranch < 0 || tr.nbranch > n - 1)
    FatalError(format_text("NodesFromBranches: %d branches for %d nodes", tr.nbranch, n));
  tr.nnode = tr.nbranch + 1;
  // All records are cleared, not only the first nnode: a branch may name a node beyond nnode.
  for (Node& node : t.nodes) {
    node.parent = -1;
    node.branch_no = -1;
    node.nchild = 0;
  }
  for (int i = 0; i < tr.nbranch; i++) {
    const int from = tr.branch_nodes[static_cast<size_t>(i)][0];
    const int to = tr.branch_nodes[static_cast<size_t>(i)][1];
    if (from < 0 || from >= n || to < 0 || to >= n)
      FatalError(format_text("NodesFromBranches: branch %d joins nodes %d and %d", i + 1, from + 1,
                             to + 1));
    t.add_child(from, to);
    t.nodes[static_cast<size_t>(to)].parent = from;
    t.nodes[static_cast<size_t>(to)].branch_no = i;
  }
  update_traversal(t);
}

bool nodes_follow_branches(const TreeState& t) {
  const Tree& tr = t.tree;
  const int n = t.capacity();
  if (tr.nbranch < 0 || tr.nbranch > n - 1 || tr.nnode != tr.nbranch + 1) return false;
  if (tr.root < 0 || tr.root >= tr.nnode) return false;
  int children = 0;
  for (int v = 0; v < n; v++) {
    const Node& node = t.nodes[static_cast<size_t>(v)];
    if (v >= tr.nnode) {
      if (node.parent != -1 || node.branch_no != -1 || node.nchild != 0) return false;
      continue;
    }
    if (v == tr.root) {
      if (node.parent != -1 || node.branch_no != -1) return false;
    } else {
      const int b = node.branch_no;
      if (b < 0 || b >= tr.nbranch || node.parent < 0 ||
          tr.branch_nodes[static_cast<size_t>(b)] != std::array<int, 2>{node.parent, v})
        return false;
    }
    if (node.nchild < 0 || node.nchild > node.child.slots()) return false;
    // Strictly rising branch numbers confirm the order and also rule out a child listed twice.
    int previous = -1;
    for (int i = 0; i < node.nchild; i++) {
      const int c = node.child[static_cast<size_t>(i)];
      if (c < 0 || c >= tr.nnode) return false;
      const Node& son = t.nodes[static_cast<size_t>(c)];
      if (son.parent != v || son.branch_no <= previous) return false;
      previous = son.branch_no;
    }
    children += node.nchild;
  }
  // Every listed child points back to its lister and none counts twice, so the sum falls short
  // when a non-root node is absent from its parent's list.
  return children == tr.nbranch;
}

void BranchesFromNodes(TreeState& t, const Console& console) {
  Tree& tr = t.tree;
  const int n = t.capacity();
  tr.nbranch = 0;
  if (tr.root >= 0 && tr.root < n) {
    // Depth first with children in stored order, each branch listed as its far node is first
    // reached: branch k leads to the (k+1)-th node of the pre-order.
    if (!update_traversal(t)) FatalError("BranchesFromNodes: the nodes do not form a tree");
    // Entry 0 is the root, which has no branch. The pre-order 4 0 3 1 2, with 3 over 1 and 2,
    // gives (4,0), (4,3), (3,1), (3,2).
    for (size_t k = 1; k < t.preorder.size(); k++) {
      const int c = t.preorder[k];
      tr.branch_nodes[static_cast<size_t>(tr.nbranch)] = {t.walk_parent_[static_cast<size_t>(c)],
                                                          c};
      t.nodes[static_cast<size_t>(c)].branch_no = tr.nbranch;
      tr.nbranch++;
    }
  }
  // nnode is compared here, not corrected.
  if (tr.nnode != tr.nbranch + 1) std::fprintf(console.out, "nd!=nb+1\n");
}

}  // namespace tavlik
