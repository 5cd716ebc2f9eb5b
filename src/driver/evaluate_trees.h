#pragma once

#include <cstdio>
#include <vector>

#include "driver/run_context.h"

namespace tavlik {

/// Evaluates every tree of the tree file (runmode 0): estimates, standard errors, the report,
/// and the per-pattern log-likelihoods of every tree in "lnf". Returns 0.
int EvaluateTrees(RunContext& ctx, std::FILE* fout);

/// Pulls starting values into the ranges the optimiser starts from well (frequency variables
/// are left alone); a value that is not a number counts as below the range.
void clamp_starting_values(const LikelihoodContext& lk, double x[]);

/// Turns the frequency and rate-class probability variables of x into probabilities.
void to_natural_form(const LikelihoodContext& lk, double x[]);

}  // namespace tavlik
