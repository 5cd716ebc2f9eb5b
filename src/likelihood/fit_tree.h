#pragma once

#include <array>
#include <cstdio>
#include <span>
#include <vector>

#include "likelihood/branch_likelihood.h"
#include "likelihood/likelihood_context.h"
#include "optim/ming2.h"

namespace tavlik {

/// Working storage of the fit of one tree, reused from tree to tree.
struct FitSpace {
  std::vector<std::array<double, 2>> bounds;  ///< lower and upper bound of each parameter
  Ming2Space ming2;                           ///< the quasi-Newton optimiser's work space
  BranchSpace branch;                         ///< the single-branch likelihoods' work space
};

/// How one tree is fitted.
struct FitRequest {
  double tolerance = 1e-7;     ///< relative tolerance of the optimiser's stopping rule
  std::FILE* trace = nullptr;  ///< the optimiser's trace file, or none
  /// The values of x the likelihood reads, when more than the np estimated: fixed values after
  /// the estimated ones (those of in.tavlik in a tree search), which every evaluation sees.
  int values = 0;
  /// The start carries over another fit's values (a search's candidate from the best tree so
  /// far): a parameter that starts on its bound is not held there when the likelihood pulls it
  /// back into its range.
  bool carried_start = false;
};

/// What the fit found.
struct FitResult {
  double f = 0;    ///< -lnL at the estimates
  int status = 0;  ///< the optimiser's return code: 0 when its stopping rule was met
};

/// Pulls starting values into the ranges the optimiser starts from well (frequency and class-
/// probability variables only off their bounds); a value that is not a number counts as below
/// the range.
void clamp_starting_values(const LikelihoodContext& lk, double x[]);

/// Turns the frequency and rate-class probability variables of x into probabilities.
void to_natural_form(const LikelihoodContext& lk, double x[]);

/// The bounds of the first np parameters of the current tree's layout into `space.bounds`.
std::span<const std::array<double, 2>> set_fit_bounds(LikelihoodContext& lk, int np,
                                                      FitSpace& space);

/// Ends the run ("raise NP and recompile", with a line on what to do) when n parameters are more
/// than the quasi-Newton optimiser takes together (kMaxParams); its work space grows as n^2.
void check_quasi_newton_size(int n);

/// True when the fit goes branch by branch (minB): `method` is not 0, there are branch-length
/// parameters, no clock, and the model has a real eigen system (not UNREST) with independent
/// sites (not the chain of rate classes). Otherwise ming2 fits all parameters together.
bool fits_branch_by_branch(const LikelihoodContext& lk);

/// Fits the first np parameters of x for the current tree by maximum likelihood within
/// `space.bounds` (set_fit_bounds), from the start x where -lnL is f: branch by branch (minB)
/// when fits_branch_by_branch, otherwise all together by ming2. Leaves the estimates in x.
FitResult fit_tree(LikelihoodContext& lk, double x[], int np, double f, const FitRequest& request,
                   FitSpace& space);

}  // namespace tavlik
