#pragma once

#include <vector>

#include "compare/support/chain_memory.h"

namespace tavlik {

// The test stage's statistics of the replicates: the interpolated proportions, the observed and
// replicate statistics of the items, and the bootstrap, posterior and MC (KH, SH, weighted KH,
// weighted SH) probabilities. Item i's statistic is the largest value of the other items minus
// its own (-1e30 stands for the largest when there is no other item), so it is at most 0 exactly
// when the item is the best.

/// Largest value that stands in for "the other items" when there is none.
constexpr double kNoOtherItem = -1e30;

/// The interpolated count of the n ascending values below x: the k-th smallest (from 0) stands
/// at position k + 0.5, linear between neighbours, extrapolated beyond both ends by the outermost
/// gap, clamped to [0, n].
double interpolated_count(const double* sorted, int n, double x);

/// The smoothed fraction of the n values above x, 1 - interpolated_count / n; sorts the values
/// first unless they are already ascending.
double upper_proportion(double* values, int n, double x);

/// The standard error of a proportion p from a replicates, sqrt(p (1 - p) / a).
double proportion_se(double p, int a);

/// The observed statistic of every item: the largest of the others' values minus its own.
std::vector<double> observed_statistics(const std::vector<double>& values);

/// Replaces every replicate column of the first m rows of `x` by the items' statistics in that
/// replicate, spread over `threads` threads.
void statistics_of_replicates(ChainMatrix& x, int m, int threads);

/// The posterior probabilities exp(L_i - L_max) / sum_j exp(L_j - L_max).
std::vector<double> posterior_probabilities(const std::vector<double>& values);

/// The MC group with standard errors, per item.
struct McTests {
  std::vector<double> kh, kh_se, sh, sh_se, wkh, wkh_se, wsh, wsh_se;
  ChainMatrix weights;  ///< w_ij of the weighted tests, 1 / sd of the difference of i and j
};

/// The KH, SH, weighted KH and weighted SH p-values of the first m items from the replicates at
/// the reference scale (m rows of `x`) and the observed values, with the messages of the group
/// on `console`.
McTests mc_tests(ChainConsole& console, const ChainMatrix& x, int m,
                 const std::vector<double>& observed, int threads);

/// The bootstrap probability of each of the first m items: the smoothed fraction of the
/// replicates at the reference scale in which its statistic (a row of `stats`) is at most 0.
/// Sorts those rows. Standard errors in `se`.
std::vector<double> bootstrap_probabilities(ChainMatrix& stats, int m, std::vector<double>& se);

}  // namespace tavlik
