/*
 * Adds one species to a tree, at a given position or at the one with the lowest score. An
 * insertion renumbers nodes, splices a new interior node into a branch or above the root, and ends
 * with NodesFromBranches. The search starts each trial from saved and finally repeats the winning
 * insertion on t.
 */
#include "search/add_species.h"

#include "base/fatal_error.h"

namespace tavlik {

int AddSpecies(TreeState& t, int is, int ib, int clock) {
  Tree& tr = t.tree;
  // A position past the outgroup slot names no branch; it is refused rather than read.
  if (ib < 0 || ib > tr.nbranch) return -1;
  if (ib == tr.nbranch && clock <= 0) return -1;
  // Two added branches make nbranch + 2, and a tree has one node more than branches, hence nbranch
  // + 3.
  if (is < 0 || is + 2 > t.capacity() || tr.nbranch + 3 > t.capacity())
    FatalError(format_text("AddSpecies: no room for species %d in a tree of %d nodes", is + 1,
                           t.capacity()));

  // Frees numbers is and is + 1 for the new tip and its joint: with is = 3, node 3 becomes 5 and
  // node 4 becomes 6.
  for (int b = 0; b < tr.nbranch; b++)
    for (int& node : tr.branch_nodes[static_cast<size_t>(b)])
      if (node >= is) node += 2;
  if (tr.root >= is) tr.root += 2;

  const int joint = is + 1;
  int below = 0;  // the node that goes under the new interior node
  if (ib == tr.nbranch) {
    below = tr.root;
    tr.root = joint;
  } else {
    auto& branch = tr.branch_nodes[static_cast<size_t>(ib)];
    below = branch[1];
    branch[1] = joint;
  }
  tr.branch_nodes[static_cast<size_t>(tr.nbranch)] = {joint, below};
  tr.branch_nodes[static_cast<size_t>(tr.nbranch + 1)] = {joint, is};
  tr.nbranch += 2;
  NodesFromBranches(t);
  return 0;
}

InsertionResult insert_at_best_place(TreeState& t, TreeState& saved, int is, int clock,
                                     double tie_replace_probability, RandomState& rng,
                                     InsertionScore score, InsertionKept kept) {
  saved = t;
  const int npositions = saved.tree.nbranch + (clock > 0 ? 1 : 0);
  if (npositions < 1)
    FatalError(format_text("no place to add species %d: the tree has no branch", is + 1));

  InsertionResult best;
  for (int j = 0; j < npositions; j++) {
    t = saved;
    t.ns = is + 1;
    if (AddSpecies(t, is, j, clock) != 0)
      FatalError(format_text("cannot add species %d at position %d", is + 1, j + 1));
    const double s = score(t, j);
    bool keep = false;
    if (j == 0 || s < best.score) {
      keep = true;
    } else if (s == best.score) {
      best.tie = true;
      // Only an exact tie draws a random number, so other positions leave rng untouched here.
      keep = Uniform01(rng) < tie_replace_probability;
    }
    if (keep) {
      best.branch = j;
      best.score = s;
      best.tie = false;
      if (kept) kept(t, j, s);
    }
  }
  t = saved;
  t.ns = is + 1;
  AddSpecies(t, is, best.branch, clock);
  return best;
}

}  // namespace tavlik
