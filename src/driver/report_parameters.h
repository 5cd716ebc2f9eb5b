#pragma once

#include <array>
#include <cstdio>

#include "likelihood/likelihood_context.h"

namespace tavlik {

/// Expected transitions and transversions along one branch; they sum to its length.
struct TsTv {
  double ts = 0;
  double tv = 0;
};

/// Splits the branch length t into expected transitions and transversions under `model` (K80,
/// F84 or HKY85, the models of one kappa per branch) with `kappa` and frequencies pi (T C A G).
TsTv branch_ts_tv(int model, double t, double kappa, const std::array<double, 4>& pi);

/// Writes the block "Detailed output identifying parameters" of the report `fout` after a fit:
/// clock rates or dates, gene rates, kappas or rates (per branch with nhomo 2), frequency sets,
/// gamma shapes with their classes, rho, free rate classes and the class transition matrix.
/// x is in natural form; var is the np x np matrix with standard errors on its diagonal, or null
/// (consulted only when getSE is set). Under a global or local clock with noisy >= 9 it first
/// asks on ctx.console for a reference node and time to calibrate the node ages. Leaves the
/// estimated alpha in ctx.com and, with several shapes, the classes of the last one in ctx.classes.
void ReportParameters(LikelihoodContext& ctx, std::FILE* fout, const double x[], const double* var);

}  // namespace tavlik
