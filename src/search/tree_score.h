#pragma once

#include <cstdio>
#include <vector>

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
/// the minimised -lnL, leaving the estimates in x (kMaxParams values).
double TreeScore(LikelihoodContext& lk, SearchMemory& memory, double x[]);

/// Builds a tree by adding the species one at a time in file order, each at the place where the
/// fitted likelihood is best (runmode 3). Reports to `fout` when not null. Leaves the tree, its
/// score in tree.lnL and the estimates in x. Returns 0, or -1 (after a console message) when the
/// data hold no species to add to the starting tree.
int StepwiseAdditionML(LikelihoodContext& lk, SearchMemory& memory, std::FILE* fout,
                       std::vector<double>& x);

}  // namespace tavlik
