#pragma once

#include <cstdio>
#include <vector>

#include "driver/run_context.h"

namespace tavlik {

/// Evaluates every tree of the tree file (runmode 0): estimates, standard errors, the report,
/// and the per-pattern log-likelihoods of every tree in "lnf". Returns 0.
int EvaluateTrees(RunContext& ctx, std::FILE* fout);

}  // namespace tavlik
