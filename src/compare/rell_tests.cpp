/*
 * Computes the observed tree statistics, the bootstrap replicates and the two tests built on them.
 * The statistics name the best tree, against which both tests measure the other trees. The
 * replicate matrix feeds the SH test, while the KH test needs only the statistics. The KH test
 * also overwrites entries of the SH result, so it has to run after it.
 */
#include "compare/rell_tests.h"

#include <cmath>

#include "base/allocation.h"
#include "numeric/special_functions.h"

namespace tavlik {

namespace {

constexpr double kRellIncrement = 0.0001;
constexpr double kTieTolerance = 1e-5;
constexpr double kCoinThreshold = 0.5;
constexpr double kSeFloor = 1e-6;
constexpr int kRellProgressEvery = 500;

}  // namespace

TreeStatistics tree_statistics(const SiteLogLikelihoods& lnl, std::span<const double> weight,
                               int ls) {
  const int T = lnl.ntree, P = lnl.npatt;
  TreeStatistics s;
  assign_or_stop(s.lnL, T, 0.0, "lnL_");
  assign_or_stop(s.SE, T, 0.0, "lnL_");
  assign_or_stop(s.vL, T, 0.0, "vL");
  for (int p = 0; p < P; p++)
    for (int t = 0; t < T; t++) s.lnL[t] += weight[p] * lnl.at(t, p);
  for (int t = 1; t < T; t++)
    if (s.lnL[t] > s.lnL[s.best]) s.best = t;
  const int b = s.best;
  for (int t = 0; t < T; t++) {
    if (t == b) continue;
    const double mean_diff = (s.lnL[t] - s.lnL[b]) / ls;
    const double mean = s.lnL[t] / ls;
    double se = 0, spread = 0;
    for (int p = 0; p < P; p++) {
      const double e = (lnl.at(t, p) - lnl.at(b, p)) - mean_diff;
      const double v = lnl.at(t, p) - mean;
      se += weight[p] * e * e;
      spread += weight[p] * v * v;
    }
    // Not divided by ls: the variance of a sum over ls sites is ls times the per-site variance,
    // which brings back the plain sum of squares.
    s.SE[t] = std::sqrt(se);
    s.vL[t] = std::sqrt(spread);
  }
  return s;
}

RellReplicates rell_replicates(const ReplicateSampler& sampler, const UniformCycles& cycles,
                               RandomState& rng, std::FILE* console) {
  const int T = sampler.ntree();
  RellReplicates rell;
  rell.ntree = T;
  assign_or_stop(rell.lnL, static_cast<std::size_t>(T) * kRellReplicates, 0.0, "lnL0_");
  assign_or_stop(rell.pRELL, T, 0.0, "lnL0_");
  std::vector<double> acc;
  assign_or_stop(acc, T, 0.0, "lnL0_");
  UniformCursor cursor(cycles, rng);
  for (int r = 0; r < kRellReplicates; r++) {
    sampler.draw(cursor, acc.data());
    int winner = 0;
    for (int t = 0; t < T; t++)
      rell.lnL[static_cast<std::size_t>(t) * kRellReplicates + r] = acc[t];
    // The extra draw is taken only for a near tie, so the amount of random numbers a replicate
    // uses varies with the data.
    for (int i = 1; i < T; i++) {
      if (acc[i] > acc[winner]) {
        winner = i;
      } else if (std::fabs(acc[i] - acc[winner]) < kTieTolerance &&
                 cursor.next() > kCoinThreshold) {
        winner = i;
      }
    }
    rell.pRELL[winner] += kRellIncrement;
    if ((r + 1) % kRellProgressEvery == 0)
      std::fprintf(console, "\rBootstrapping.. #%6d /%6d", r + 1, kRellReplicates);
  }
  // Taken from the cursor, as the tie draws make the end position impossible to compute
  // beforehand.
  rng = cursor.state();
  return rell;
}

std::vector<double> sh_test(const RellReplicates& rell, const TreeStatistics& stats) {
  const int T = rell.ntree;
  std::vector<double> centred;
  assign_or_stop(centred, rell.lnL.size(), 0.0, "lnL0_");
  for (int t = 0; t < T; t++) {
    const double* row = rell.lnL.data() + static_cast<std::size_t>(t) * kRellReplicates;
    double sum = 0;
    for (int r = 0; r < kRellReplicates; r++) sum += row[r];
    // Multiplying by 0.0001 divides by the 10000 replicates; centring then gives every tree mean
    // 0, as if all were equally good.
    const double mean = sum * kRellIncrement;
    for (int r = 0; r < kRellReplicates; r++)
      centred[static_cast<std::size_t>(t) * kRellReplicates + r] = row[r] - mean;
  }
  std::vector<double> pSH;
  assign_or_stop(pSH, T, 0.0, "lnL0_");
  const double best = stats.lnL[stats.best];
  for (int r = 0; r < kRellReplicates; r++) {
    double top = centred[r];
    for (int k = 1; k < T; k++)
      top = std::max(top, centred[static_cast<std::size_t>(k) * kRellReplicates + r]);
    // With L_best = -100 and L_t = -103 the gap must exceed 3: a top of 2.5 against -1 gives 3.5
    // and counts. For the best tree the threshold is 0.
    for (int t = 0; t < T; t++)
      if (top - centred[static_cast<std::size_t>(t) * kRellReplicates + r] > best - stats.lnL[t])
        pSH[t] += kRellIncrement;
  }
  return pSH;
}

std::vector<double> kh_test(const TreeStatistics& stats, std::vector<double>& pSH) {
  const int T = static_cast<int>(stats.lnL.size());
  std::vector<double> pKH(T, -1.0);
  for (int t = 0; t < T; t++) {
    const double dli = stats.lnL[t] - stats.lnL[stats.best];
    // dli is at most 0, so the argument is not negative and pKH is at most 0.5: a dli of -1.96
    // with SE 1 gives about 0.025.
    if (t != stats.best && std::fabs(stats.SE[t]) >= kSeFloor)
      pKH[t] = 1 - NormalCDF(-dli / stats.SE[t]);
    else
      pSH[t] = -1;
  }
  return pKH;
}

}  // namespace tavlik
