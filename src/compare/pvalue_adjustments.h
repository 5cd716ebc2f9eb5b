#pragma once

#include <cstdio>
#include <vector>

#include "compare/rell_tests.h"
#include "compare/replicate_sampler.h"
#include "numeric/uniform_blocks.h"
#include "numeric/uniform_random.h"

namespace tavlik {

/// Iterations of the p-value adjustments, each of kRellReplicates fresh replicates.
constexpr int kAdjustmentIterations = 1000;

/// The six minima of one adjustment iteration, over the trees other than the best.
struct AdjustmentMinima {
  double fst_old = 0;  ///< min of (S_k - L_k) / sigma_k
  double fst = 0;      ///< min of ((S_k - I) - (L_k - m)) / sigma_k
  double fst_nw = 0;   ///< min of (S_k - I) - (L_k - m)
  double fht_old = 0;  ///< min of (S_k - L_k) / sigma_k
  double fht = 0;      ///< min of ((S_k - H) - (L_k - L_best)) / sigma_k
  double fht_nw = 0;   ///< min of (S_k - H) - (L_k - L_best)
};

/// The working values of one iteration, sized for the trees; one per thread.
struct IterationWork {
  explicit IterationWork(int ntree);
  std::vector<double> acc, sum, sumsq;
  std::vector<double> S;      ///< mean replicate value of each tree
  std::vector<double> sigma;  ///< its standard deviation over the replicates
};

/// One iteration: kRellReplicates replicates from `cursor` (one number per site each), each tree's
/// mean S_t and standard deviation sigma_t (left in `work`), I = the mean of the S_t, H = the
/// largest S_t, and the six minima, each starting at -S_best. `m` is the mean of the L_t.
AdjustmentMinima adjustment_iteration(const ReplicateSampler& sampler, UniformCursor& cursor,
                                      const TreeStatistics& stats, double m, IterationWork& work);

/// The adjusted p-values: the share of the iterations in which a tree's statistic reached the
/// iteration's minimum. The FST family centres on the mean of all trees, FHT on the best tree.
struct AdjustedPvalues {
  std::vector<double> pAB1old, pAB1, pAB1nw, pAB2old, pAB2, pAB2nw;
};

/// Adds one iteration to the counters of every tree other than the best (0.001 per statistic
/// that reached its minimum) and writes its "varLkl.out" record per tree when `varLkl` is open.
void count_iteration(const AdjustmentMinima& minima, const TreeStatistics& stats, double m,
                     AdjustedPvalues& p, std::FILE* varLkl);

/// The 1000 iterations from `rng`, which is left where the serial stream would be after them.
/// The iterations are shared out over `threads` threads, each starting at the stream state that
/// the serial run has at its iteration, so every number is the same for any thread count;
/// records and "\rBootstrapping... #%6d /%6d" (every 10th iteration, on `console`) come in
/// iteration order.
AdjustedPvalues pvalue_adjustments(const ReplicateSampler& sampler, const UniformCycles& cycles,
                                   const TreeStatistics& stats, RandomState& rng, int threads,
                                   std::FILE* varLkl, std::FILE* console);

}  // namespace tavlik
