#pragma once

#include <cstdio>
#include <span>
#include <vector>

#include "base/function_ref.h"
#include "likelihood/fit_tree.h"
#include "likelihood/likelihood_context.h"

namespace tavlik {

/// What the likelihood searches keep for the run.
struct SearchMemory {
  /// Substitution parameters came from the initial-values file: they stay fixed for the rest of
  /// the run and only branch lengths are optimised.
  bool fixed_params = false;
  FitSpace fit;  ///< bounds and the optimiser's work space, reused from tree to tree
};

/// Fits the current tree of `lk` by maximum likelihood from the usual starting values and returns
/// the minimised -lnL, leaving the estimates in x (max_param_count(lk.data) values). A non-empty `start` holding
/// exactly np - ntime values (the substitution and rate parameters of another tree with the same
/// layout) replaces the usual starting values of those parameters, unless they are fixed (values
/// read once from the initial-values file hold for every tree). With `lengths_from_tree` and no
/// clock, the branch lengths in the tree's node records (pulled into the optimiser's bounds)
/// replace the random and least-squares starting lengths.
double TreeScore(LikelihoodContext& lk, SearchMemory& memory, double x[],
                 std::span<const double> start = {}, bool lengths_from_tree = false);

/// TreeScore, then the estimates' branch lengths into the node records: the score of a tree as
/// the searches report it. A candidate (non-empty `start`, the best tree's parameters) also starts
/// from the branch lengths its node records took over from the best tree.
double fitted_score(LikelihoodContext& lk, SearchMemory& memory, double x[],
                    std::span<const double> start = {});

/// Scores the current tree of a search (the likelihood context's tree), leaving its estimates in
/// the search's x and its branch lengths in the node records; `start` as for TreeScore. Smaller
/// is better.
using CandidateScore = FunctionRef<double(std::span<const double> start)>;

/// Builds a tree by adding the species one at a time in file order, each at the place where the
/// fitted likelihood is best (runmode 3). Reports to `fout` when not null. Leaves the tree, its
/// score in tree.lnL and the estimates in x. Returns 0, or -1 (after a console message) when the
/// data hold no species to add to the starting tree.
int StepwiseAdditionML(LikelihoodContext& lk, SearchMemory& memory, std::FILE* fout,
                       std::vector<double>& x);

}  // namespace tavlik
