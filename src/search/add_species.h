#pragma once

#include "base/function_ref.h"
#include "numeric/uniform_random.h"
#include "tree/tree_state.h"

namespace tavlik {

/// Inserts species `is` on branch `ib` of a partial tree holding tips 0 .. is-1 and interior
/// nodes numbered from `is` up. Every node number >= is moves up by 2; the new tip is node `is`
/// and the new interior node `is` + 1, whose children are the old far node of `ib`, then `is`.
/// With `ib` = nbranch and a clock (`clock` > 0) the species joins as an outgroup under the new
/// root `is` + 1. Rebuilds the node view. Returns 0, or -1 (tree unchanged) when `ib` is not a
/// branch (< 0 or > nbranch) or `ib` = nbranch without a clock. The caller sets t.ns.
int AddSpecies(TreeState& t, int is, int ib, int clock);

/// What one stage of stepwise addition found.
struct InsertionResult {
  int branch = -1;   ///< the kept insertion position
  double score = 0;  ///< its score (smaller is better)
  bool tie = false;  ///< another position equalled the kept score and did not replace it
};

/// Scores `candidate`, the saved tree with the new species at position `branch`; smaller is
/// better. It may change the candidate's branch lengths; the next position starts afresh.
using InsertionScore = FunctionRef<double(TreeState& candidate, int branch)>;
/// Told when the candidate just scored becomes the stage's best (to copy it, or x, aside).
using InsertionKept = FunctionRef<void(const TreeState& candidate, int branch, double score)>;

/// One stage of stepwise addition: copies `t` into `saved`, then for every position
/// j = 0 .. nbranch - 1 (and nbranch, the outgroup, when `clock` > 0) rebuilds the candidate
/// from `saved`, sets ns = is + 1, inserts species `is` at j and scores it. The first position
/// is kept; a strictly smaller score replaces the kept one; an equal score marks a tie and
/// replaces the kept one when Uniform01(rng) < `tie_replace_probability` (one draw per equal
/// score, none otherwise). Replacing clears the tie. Leaves `t` as `saved` with the species
/// inserted at the kept position (node view rebuilt; branch lengths are not the candidate's).
InsertionResult insert_at_best_place(TreeState& t, TreeState& saved, int is, int clock,
                                     double tie_replace_probability, RandomState& rng,
                                     InsertionScore score, InsertionKept kept = {});

}  // namespace tavlik
