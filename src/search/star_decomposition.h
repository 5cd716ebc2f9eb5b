#pragma once

#include <cstdio>
#include <vector>

#include "base/console.h"
#include "likelihood/likelihood_context.h"
#include "search/tree_score.h"
#include "tree/tree_state.h"

namespace tavlik {

/// The star tree of the t.ns species: root ns over the tips 0 .. ns-1 in order, lengths 0.
void star_tree(TreeState& t);

/// The highest-numbered node of `t` that star decomposition still resolves: one with more than
/// three sons, or with three when there is a clock (`clock` > 0) or it is not the root (an
/// unrooted tree keeps three sons at its root). -1 when the tree is resolved.
int multifurcating_node(const TreeState& t, int clock);

/// Candidates of the stage that resolves node v of m sons: the m(m-1)/2 pairs of sons, except 3
/// (the distinct resolutions) for the four sons of an unrooted root.
int stage_candidates(const TreeState& t, int v, int clock);

/// One candidate: `t` becomes `stage` with the sons of v at positions i1 < i2 joined under a new
/// node u = nnode, which takes position i1 among v's sons (the sons after i2 move down one). u's
/// branch is 0.001 times the mean branch length of `stage` without a clock; with one, u's age is
/// 0.9999 times v's. The branch list is rebuilt from the nodes. Allocates nothing when `t` and
/// `stage` are built for the same number of species.
void DecompTree(TreeState& t, const TreeState& stage, int v, int i1, int i2, int clock,
                const Console& console);

/// Star decomposition from the tree in lk.tree: scores it (stage 0), then stage by stage resolves
/// the multifurcating node multifurcating_node() names by every candidate of DecompTree, keeping
/// a candidate that scores strictly better, until the tree is resolved or a stage brings no
/// improvement. Every tree is scored by `score`, each candidate starting from the best tree's
/// substitution and rate parameters. Progress goes to the console (noisy >= 1), `rst` and `fout`
/// (either may be null). Leaves the best tree in lk.tree (score in tree.lnL), its estimates in x
/// and its counts in com.ntime and com.np. Returns, with at most 4 sequences, the number within
/// its stage of the candidate that last improved the best tree (0 when none did), else 0.
int star_decomposition_stages(LikelihoodContext& lk, std::FILE* fout, std::FILE* rst,
                              std::vector<double>& x, CandidateScore score);

/// The search of runmode 1 (from the tree in the tree file) and 2 or negative (from the star
/// tree): star_decomposition_stages scoring by likelihood (fitted_score). x holds max_param_count(data)
/// values. Ends the run with "no treefile" or "err tree file" when the tree cannot be read.
int StarDecomposition(LikelihoodContext& lk, SearchMemory& memory, std::FILE* fout, std::FILE* rst,
                      std::vector<double>& x);

}  // namespace tavlik
