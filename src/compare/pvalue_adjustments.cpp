/*
 * Estimates adjusted p-values by repeating a whole bootstrap many times and counting how often
 * each tree's observed statistic reaches the smallest one found in that bootstrap. Each worker
 * draws the replicates of one iteration into its own work space and returns six minima. Once a
 * round of workers is done, the calling thread adds their minima to the shared counters and writes
 * the records. The caller's generator state stays untouched during the rounds and is moved forward
 * once at the end.
 */
#include "compare/pvalue_adjustments.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/allocation.h"
#include "base/parallel.h"

namespace tavlik {

namespace {

constexpr double kAdjustmentIncrement = 0.001;
// A spread below this is none: a difference standardised by it is taken over this floor
// instead, so that a tree whose site or replicate values do not vary (the same tree twice, a
// single pattern) gives finite statistics (0 for no difference) rather than 0/0 or x/0.
constexpr double kSpreadFloor = 1e-6;

double standardised(double d, double spread) { return d / std::max(spread, kSpreadFloor); }
constexpr int kAdjustmentProgressEvery = 10;

double mean_of(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

}  // namespace

IterationWork::IterationWork(int ntree) {
  assign_or_stop(acc, ntree, 0.0, "lnLkl");
  assign_or_stop(sum, ntree, 0.0, "sumS");
  assign_or_stop(sumsq, ntree, 0.0, "sumS");
  assign_or_stop(S, ntree, 0.0, "sumS");
  assign_or_stop(sigma, ntree, 0.0, "sigma");
}

AdjustmentMinima adjustment_iteration(const ReplicateSampler& sampler, UniformCursor& cursor,
                                      const TreeStatistics& stats, double m, IterationWork& work) {
  const int T = sampler.ntree();
  std::fill(work.sum.begin(), work.sum.end(), 0.0);
  std::fill(work.sumsq.begin(), work.sumsq.end(), 0.0);
  double* acc = work.acc.data();
  for (int r = 0; r < kRellReplicates; r++) {
    sampler.draw(cursor, acc);
    for (int t = 0; t < T; t++) {
      work.sum[t] += acc[t];
      work.sumsq[t] += acc[t] * acc[t];
    }
  }
  for (int t = 0; t < T; t++) {
    work.S[t] = work.sum[t] / kRellReplicates;
    // Shortcut form of the sample variance: the sum of squares minus the squared sum over n,
    // divided by n - 1. The literal 0.0001 is 1 / 10000 and has to change together with
    // kRellReplicates.
    work.sigma[t] =
        std::sqrt((work.sumsq[t] - work.sum[t] * work.sum[t] * 0.0001) / (kRellReplicates - 1));
  }
  const std::vector<double>& S = work.S;
  const std::vector<double>& L = stats.lnL;
  const int b = stats.best;
  const double I = mean_of(S);
  // Start value for the maximum: for a negative S[b], say -50, it is -5000, below S[b] itself, so
  // the scan over all trees, b included, replaces it.
  double H = 100 * S[b];
  for (int t = 0; t < T; t++)
    if (S[t] > H) H = S[t];

  AdjustmentMinima mins;
  mins.fst_old = mins.fst = mins.fst_nw = mins.fht_old = mins.fht = mins.fht_nw = -S[b];
  for (int k = 0; k < T; k++) {
    if (k == b) continue;
    const double sigma = work.sigma[k];
    // A carries no centring and feeds both old minima, which therefore end equal; pAB1old and
    // pAB2old differ only through the statistics they are compared with.
    const double A = standardised(S[k] - L[k], sigma);
    const double B = (S[k] - I) - (L[k] - m);
    const double C = (S[k] - H) - (L[k] - L[b]);
    if (A < mins.fst_old) mins.fst_old = A;
    if (standardised(B, sigma) < mins.fst) mins.fst = standardised(B, sigma);
    if (B < mins.fst_nw) mins.fst_nw = B;
    if (A < mins.fht_old) mins.fht_old = A;
    if (standardised(C, sigma) < mins.fht) mins.fht = standardised(C, sigma);
    if (C < mins.fht_nw) mins.fht_nw = C;
  }
  return mins;
}

void count_iteration(const AdjustmentMinima& mins, const TreeStatistics& stats, double m,
                     AdjustedPvalues& p, std::FILE* varLkl) {
  const std::vector<double>& L = stats.lnL;
  const int T = static_cast<int>(L.size()), b = stats.best;
  // The best tree is skipped, so its six values stay 0. A tree that reaches a minimum in 50 of the
  // 1000 iterations ends near 0.05.
  for (int t = 0; t < T; t++) {
    if (t == b) continue;
    const double fst_stat = standardised(L[t] - m, stats.vL[t]);
    const double fht_stat = standardised(L[t] - L[b], stats.vL[t]);
    const double fst_nw_stat = L[t] - m;
    const double fht_nw_stat = L[t] - L[b];
    if (fst_stat >= mins.fst_old) p.pAB1old[t] += kAdjustmentIncrement;
    if (fst_stat >= mins.fst) p.pAB1[t] += kAdjustmentIncrement;
    if (fst_nw_stat >= mins.fst_nw) p.pAB1nw[t] += kAdjustmentIncrement;
    if (fht_stat >= mins.fht_old) p.pAB2old[t] += kAdjustmentIncrement;
    if (fht_stat >= mins.fht) p.pAB2[t] += kAdjustmentIncrement;
    if (fht_nw_stat >= mins.fht_nw) p.pAB2nw[t] += kAdjustmentIncrement;
    if (varLkl) {
      std::fprintf(varLkl, "\n%d\t%f\t%f\t%f\t%f\t%f\t%f\t%f\t%f", t + 1, mins.fst, fst_stat,
                   mins.fht, fht_stat, mins.fst_nw, fst_nw_stat, mins.fht_nw, fht_nw_stat);
      std::fflush(varLkl);
    }
  }
}

AdjustedPvalues pvalue_adjustments(const ReplicateSampler& sampler, const UniformCycles& cycles,
                                   const TreeStatistics& stats, RandomState& rng, int threads,
                                   std::FILE* varLkl, std::FILE* console) {
  const int T = sampler.ntree();
  AdjustedPvalues p;
  assign_or_stop(p.pAB1old, T, 0.0, "pAB1old");
  assign_or_stop(p.pAB1, T, 0.0, "pAB1");
  assign_or_stop(p.pAB1nw, T, 0.0, "pAB1nw");
  assign_or_stop(p.pAB2old, T, 0.0, "pAB2old");
  assign_or_stop(p.pAB2, T, 0.0, "pAB2");
  assign_or_stop(p.pAB2nw, T, 0.0, "pAB2nw");
  const double m = mean_of(stats.lnL);

  // Every iteration draws exactly one number per site and replicate, so iteration j starts at
  // the serial state j * sites * kRellReplicates numbers on. The iterations go in rounds of one per
  // thread; after each round its iterations are counted and recorded in order.
  const RandomState start = rng;
  // Widened before multiplying: with 10000 replicates the product passes the range of a 32-bit int
  // from 214749 sites on.
  const uint64_t per_iteration = static_cast<uint64_t>(sampler.sites()) * kRellReplicates;
  threads = std::max(1, std::min(threads, kAdjustmentIterations));
  std::vector<IterationWork> work;
  memory_or_stop("lnLkl", [&] {
    work.reserve(threads);
    for (int i = 0; i < threads; i++) work.emplace_back(T);
  });
  std::vector<AdjustmentMinima> round(threads);
  for (int j0 = 0; j0 < kAdjustmentIterations; j0 += threads) {
    // The last round may be short: 16 threads leave 1000 - 62 * 16 = 8 iterations for it.
    const int n = std::min(threads, kAdjustmentIterations - j0);
    parallel_blocks(threads, n, [&](int i) {
      UniformCursor cursor(cycles, uniform_skip_ahead(start, (j0 + i) * per_iteration));
      round[i] = adjustment_iteration(sampler, cursor, stats, m, work[i]);
    });
    // Counting stays on the calling thread because p and varLkl are shared by all iterations.
    for (int i = 0; i < n; i++) {
      count_iteration(round[i], stats, m, p, varLkl);
      const int j = j0 + i + 1;
      if (j % kAdjustmentProgressEvery == 0) {
        std::fprintf(console, "\rBootstrapping... #%6d /%6d", j, kAdjustmentIterations);
        std::fflush(console);
      }
    }
  }
  // The workers advanced copies, so the caller's stream is moved past all iterations here.
  rng = uniform_skip_ahead(start, kAdjustmentIterations * per_iteration);
  return p;
}

}  // namespace tavlik
