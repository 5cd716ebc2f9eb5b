#pragma once

#include <array>
#include <vector>

#include "compare/support/chain_memory.h"

namespace tavlik {

// The approximately unbiased test: for an item, the proportions of replicates at each scale in
// which its statistic lies below a threshold are fitted by the multiscale model
// z = v sqrt(r) + c / sqrt(r) (z the normal quantile of 1 - proportion); the AU p-value is
// 1 - Phi(v - k c) with k = 1, the naive one 1 - Phi(v + c).

/// One item's replicate statistics at every scale, each row ascending, with the scales and
/// replicate counts of the scales and the reference scale.
struct ItemMultiscale {
  std::vector<const double*> sorted;  ///< K rows of counts[k] ascending values
  std::vector<double> scales;         ///< r_k
  std::vector<int> counts;            ///< B_k
  int reference = 0;                  ///< k0, the scale closest to 1
};

/// The outcome of a fit of the multiscale model to counts at the scales.
struct ScalebootFit {
  double au = 0, au_se = 0, np = 0, np_se = 0;
  double rss = 0, df = 0;  ///< residual statistic and its degrees of freedom
  double v = 0, c = 0;     ///< signed distance and curvature
  bool has_cov = false;    ///< whether `cov` holds a covariance of (v, c)
  double cov[2][2] = {};
};

/// Weighted least squares of the normal quantiles of the proportions y_k / b_k on sqrt(r_k) and
/// 1/sqrt(r_k); proportions within 1e-6 of 0 or 1 are left out. False (p-values 0 or 1, no
/// covariance) with fewer than two usable scales.
bool fit_wls(ChainConsole& console, const double* y, const double* r, const int* b, int nscales,
             double k, ScalebootFit& fit);
/// The maximum-likelihood fit (Newton, at most 20 steps) started from `fit`; on success its
/// results replace those in `fit`. On failure the least-squares results stand; rss and df are
/// the likelihood fit's when it ran its steps out.
bool fit_mle(ChainConsole& console, const double* y, const double* r, const int* b, int nscales,
             double k, ScalebootFit& fit);
/// fit_wls, then fit_mle when that succeeded; the outcome of the last fit tried.
bool fit_scaleboot(ChainConsole& console, const double* y, const double* r, const int* b,
                   int nscales, double k, ScalebootFit& fit);

/// The results of the threshold continuation of one item.
struct AuPvalue {
  ScalebootFit fit;  ///< the last accepted fit (all zero when none was)
  double th = 0;     ///< the threshold it was made at
};

/// Moves the threshold from the item's median statistic at the reference scale toward
/// `threshold`, refitting at every step. 0 when the target was reached, 1 when no fit was
/// usable at all, 2 after 30 steps (the last accepted results kept).
int au_pvalue(ChainConsole& console, const ItemMultiscale& item, double threshold, double k,
              AuPvalue& out);

/// A confidence limit: the threshold at which the fitted p-value equals the level.
struct ConfidenceLimit {
  double limit = 0, se = 0, ei = 0;  ///< the limit, its standard error, its error index
};

/// The limit for level `alpha` (clamped to [0, 1]) by bisection between the smallest and the
/// largest statistic of the reference scale; 0, or 1 on failure (with its warning).
int invtpval(ChainConsole& console, const ItemMultiscale& item, double alpha, double k,
             ConfidenceLimit& out);

/// The confidence levels of the limits.
inline constexpr std::array<double, 5> kConfidenceLevels{0.05, 0.1, 0.5, 0.9, 0.95};

/// Per item: the AU and naive p-values with their standard errors, the diagnostic p-value of
/// the fit, rss, df, the signed distance x, the curvature c and the threshold reached; and the
/// AU (k = 1) and naive (k = -1) confidence limits at every level.
struct AuTestResults {
  std::vector<double> au, au_se, np, np_se, pf, rss, df, x, c, th;
  ChainMatrix ci, ci_se, ci_ei, ci0, ci0_se, ci0_ei;  ///< items x levels
};

/// The whole AU test over the first m items: `stats[k]` holds the statistics of scale k, one row
/// per item; the rows are sorted here. Items run in parallel over `threads` threads; messages
/// come out in item order.
AuTestResults au_test(ChainConsole& console, std::vector<ChainMatrix>& stats, int m,
                      const std::vector<double>& scales, const std::vector<int>& counts,
                      int reference, int threads);

}  // namespace tavlik
