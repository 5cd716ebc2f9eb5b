#pragma once

#include <cstdio>
#include <vector>

#include "likelihood/likelihood_context.h"
#include "search/tree_score.h"
#include "tree/tree_state.h"

namespace tavlik {

/// Number of NNI neighbours of `t`: two per internal branch (a branch leading to a node with
/// sons), 2 (nbranch - ns) in a bifurcating tree.
int nni_neighbour_count(const TreeState& t);

/// Turns `t` into its i-th NNI neighbour (0 <= i < nni_neighbour_count): on the (i / 2)-th
/// internal branch in branch-list order, from u to v, the sibling c of v (u's first son other
/// than v) changes places with v's son d at position i % 2: the branch that led to c leads to d
/// and the branch that led to d leads to c. Branch numbers and the root stay. Ends the run with
/// "err NeighborNNI: multificating tree." unless the tree is bifurcating (the root may have three
/// sons). Allocates nothing.
void NeighborNNI(TreeState& t, int i);

/// The hill-climbing of the NNI search from the tree in lk.tree: scores it, then makes passes
/// over the neighbours of the best tree, moving to a neighbour that scores strictly better (the
/// rest of the pass goes on over the neighbours of the new best tree), until a pass makes no
/// move. Every tree is scored by `score`, each neighbour starting from the best tree's
/// substitution and rate parameters. Progress goes to the console (noisy >= 1) and `fout` (may
/// be null). Leaves the best tree in lk.tree (score in tree.lnL), its estimates in x and its
/// counts in com.ntime and com.np. Returns the number of moves.
int nni_hill_climb(LikelihoodContext& lk, std::FILE* fout, std::vector<double>& x,
                   CandidateScore score);

/// The search of runmode 4 (`from_parsimony`: the start is the parsimony stepwise-addition tree)
/// and 5 and above (the tree of the tree file): checks, the start, then nni_hill_climb scoring
/// by likelihood (fitted_score). x holds max_param_count(data) values. A clock, gapped data with the
/// parsimony start, a tree file that is missing, whose header gives another number of sequences
/// or whose tree cannot be read end the run before anything is scored. Returns 0.
int PerturbationNNI(LikelihoodContext& lk, SearchMemory& memory, std::FILE* fout,
                    bool from_parsimony, std::vector<double>& x);

}  // namespace tavlik
