#pragma once

#include <array>
#include <cstdio>
#include <span>

#include "base/function_ref.h"
#include "likelihood/branch_likelihood.h"
#include "likelihood/likelihood_context.h"
#include "optim/ming2.h"

namespace tavlik {

/// -lnL of a branch at length t.
using BranchValue = FunctionRef<double(double t)>;
/// -lnL at t, with its first and second derivatives in t into *g and *H.
using BranchDerivatives = FunctionRef<double(double t, double* g, double* H)>;

/// The Newton steps of BranchRounds on one branch, from length t0 where -lnL is F: direction
/// -g/|H|, the step cut to end at the bound it heads for (1e-8 or 50; in the first cycle at 99 %
/// of the way), then divided by 4 until -lnL decreases; at most 10 accepted steps, fewer when
/// both the length and -lnL change by less than e. Returns the accepted length; F becomes -lnL
/// there (it never increases). `check(step, F, f)` sees each derivative evaluation's -lnL f
/// beside the reference F.
double optimise_branch_length(double t0, double& F, bool first_cycle, double e, BranchValue value,
                              BranchDerivatives derivatives,
                              FunctionRef<void(int, double, double)> check = {});

/// Optimises the first np parameters of x (com.np of them, com.ntime branch lengths first) by
/// rounds of two phases: ming2 on the other parameters with the branch lengths held, then every
/// branch length in turn by Newton steps on that branch alone (BranchRounds). `objective` holds
/// -lnL at x on entry (a value that is not positive: not computed yet) and on return. `bounds`
/// are those of all np parameters; phase I uses the ones after the branch lengths. `out`, when
/// given, receives one line per round. Stops the run with "minB: should not come here" when
/// there are no branch lengths. Returns 0, or 1 when the 500 rounds of both phases ran out
/// before a round gained less than 4e-7 (a parameter creeping along a flat ridge, one short
/// phase-I step per round).
int minB(LikelihoodContext& ctx, std::FILE* out, double* objective, double x[],
         std::span<const std::array<double, 2>> bounds, Ming2Space& ming2_space,
         BranchSpace& space);

/// Phase II of minB: cycles over the branches in branch-list order, moving the root to each
/// branch's child end so that only the moved path is recomputed, and optimising its length in
/// [1e-8, 50] by at most 10 accepted Newton steps (a step that does not lower -lnL is cut by
/// factors of 4). Ends when a cycle changes -lnL by less than e and no length by 0.1 e, or after
/// 1000 cycles; the root is then moved back. x: branch lengths first (nbranch of them, updated
/// here), then the other parameters as SetPar reads them while minB runs.
int BranchRounds(LikelihoodContext& ctx, double* objective, double x[], double e,
                 BranchSpace& space);

}  // namespace tavlik
