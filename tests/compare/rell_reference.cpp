/*
 * Recomputes the bootstrap comparison of trees the slow way, so that the tests can compare results
 * with exact equality. Observed statistics per tree come first, and the later stages take the best
 * tree's index and the log-likelihood totals from them. Resampling fills a matrix of replicate
 * totals, which feeds either the proportions and SH values or one adjustment iteration. The
 * caller's random state is advanced by reference throughout, so the order and number of draws are
 * part of the result. The order of floating-point operations matters too, since a regrouped sum
 * can differ in its last bits.
 */
#include "compare/rell_reference.h"

#include <cmath>
#include <cstdio>

#include "base/fatal_error.h"
#include "numeric/special_functions.h"

namespace tavlik::testing {

RefStatistics ref_statistics(const CompareCase& c) {
  const int T = static_cast<int>(c.by_tree.size()), P = c.data.npatt;
  const std::vector<double>& w = c.data.pattern_weight;
  RefStatistics s;
  s.L.assign(T, 0);
  s.SE.assign(T, 0);
  s.vL.assign(T, 0);
  for (int t = 0; t < T; t++)
    for (int p = 0; p < P; p++) s.L[t] += w[p] * c.by_tree[t][p];
  // The strict comparison keeps the lowest index when totals tie.
  for (int t = 0; t < T; t++)
    if (s.L[t] > s.L[s.best]) s.best = t;
  const std::vector<double>& lb = c.by_tree[s.best];
  for (int t = 0; t < T; t++) {
    // SE and vL of the best tree stay 0, so later code must skip that tree before dividing by
    // them.
    if (t == s.best) continue;
    const std::vector<double>& l = c.by_tree[t];
    const double dbar = (s.L[t] - s.L[s.best]) / c.data.ls, mt = s.L[t] / c.data.ls;
    for (int p = 0; p < P; p++) {
      const double e = (l[p] - lb[p]) - dbar;
      s.SE[t] += w[p] * e * e;
      const double v = l[p] - mt;
      s.vL[t] += w[p] * v * v;
    }
    s.SE[t] = std::sqrt(s.SE[t]);
    s.vL[t] = std::sqrt(s.vL[t]);
  }
  return s;
}

RefReplicates ref_replicates(const CompareCase& c, RandomState& rng, int nrep, bool winners) {
  const SequenceData& d = c.data;
  const int T = static_cast<int>(c.by_tree.size());
  RefReplicates out;
  out.replicate.assign(T, std::vector<double>(nrep, 0.0));
  out.pRELL.assign(T, 0.0);
  std::vector<std::vector<int>> lists(d.ngene);
  // Each pattern is repeated by its weight, so a uniform index picks it in proportion: weights 2
  // and 1 give the list 0, 0, 1, and a draw of 0.7 gives index 2, pattern 1.
  for (int g = 0; g < d.ngene; g++)
    for (int p = d.pattern_start[g]; p < d.pattern_start[g + 1]; p++)
      for (int k = 0; k < d.pattern_weight[p]; k++) lists[g].push_back(p);
  for (int r = 0; r < nrep; r++) {
    for (int g = 0; g < d.ngene; g++) {
      // lgene holds cumulative ends, so a gene's length is the difference from the previous entry;
      // it must equal the length of its list.
      const int C = d.lgene[g] - (g ? d.lgene[g - 1] : 0);
      for (int i = 0; i < C; i++) {
        const int p = lists[g][static_cast<int>(Uniform01(rng) * C)];
        // One drawn site serves every tree, which keeps the replicate totals paired across trees.
        for (int t = 0; t < T; t++) out.replicate[t][r] += c.by_tree[t][p];
      }
    }
    if (!winners) continue;
    int win = 0;
    for (int i = 1; i < T; i++) {
      const double a = out.replicate[i][r], b = out.replicate[win][r];
      // The coin is drawn only when a is not greater than b yet within 1e-5 of it, so the number
      // of draws depends on the data.
      if (a > b)
        win = i;
      else if (std::fabs(a - b) < 1e-5 && Uniform01(rng) > 0.5)
        win = i;
    }
    out.pRELL[win] += 0.0001;
  }
  return out;
}

std::vector<double> ref_sh(const RefReplicates& rell, const RefStatistics& s) {
  const int T = static_cast<int>(rell.replicate.size());
  const int R = static_cast<int>(rell.replicate[0].size());
  std::vector<std::vector<double>> centred = rell.replicate;
  for (auto& row : centred) {
    double sum = 0;
    for (double v : row) sum += v;
    // The factor 0.0001 makes this the row mean only for 10000 replicates.
    for (double& v : row) v -= sum * 0.0001;
  }
  std::vector<double> pSH(T, 0.0);
  for (int t = 0; t < T; t++)
    for (int r = 0; r < R; r++) {
      double top = centred[0][r];
      for (int k = 1; k < T; k++)
        if (centred[k][r] > top) top = centred[k][r];
      if (top - centred[t][r] > s.L[s.best] - s.L[t]) pSH[t] += 0.0001;
    }
  return pSH;
}

std::vector<double> ref_kh(const RefStatistics& s, std::vector<double>& pSH) {
  std::vector<double> pKH(s.L.size(), -1.0);
  for (size_t t = 0; t < s.L.size(); t++) {
    // The SE threshold keeps the division below away from zero. For a difference of -2 and an SE
    // of 1 the tail is taken at 2, about 0.023.
    if (static_cast<int>(t) != s.best && std::fabs(s.SE[t]) >= 1e-6)
      pKH[t] = 1 - NormalCDF(-(s.L[t] - s.L[s.best]) / s.SE[t]);
    else
      pSH[t] = -1;
  }
  return pKH;
}

RefIteration ref_iteration(const CompareCase& c, const RefStatistics& s, RandomState& rng) {
  const int T = static_cast<int>(c.by_tree.size());
  const RefReplicates rep = ref_replicates(c, rng, 10000, false);
  RefIteration it;
  it.S.assign(T, 0);
  it.sigma.assign(T, 0);
  for (int t = 0; t < T; t++) {
    double sum = 0, sq = 0;
    for (double v : rep.replicate[t]) {
      sum += v;
      sq += v * v;
    }
    it.S[t] = sum / 10000;
    // Sample standard deviation: sum * sum * 0.0001 is n times the squared mean, and 9999 is n -
    // 1.
    it.sigma[t] = std::sqrt((sq - sum * sum * 0.0001) / 9999);
  }
  double I = 0, m = 0;
  for (int t = 0; t < T; t++) {
    I += it.S[t];
    m += s.L[t];
  }
  I /= T;
  m /= T;
  const int b = s.best;
  // With a negative S[b] this start lies below S[b] itself, so the loop leaves H as the largest S.
  double H = 100 * it.S[b];
  for (double v : it.S) H = v > H ? v : H;
  it.minimum.fill(-it.S[b]);
  for (int k = 0; k < T; k++) {
    if (k == b) continue;
    const double A = (it.S[k] - s.L[k]) / it.sigma[k];
    const double B = (it.S[k] - I) - (s.L[k] - m);
    const double C = (it.S[k] - H) - (s.L[k] - s.L[b]);
    const double v[6] = {A, B / it.sigma[k], B, A, C / it.sigma[k], C};
    for (int i = 0; i < 6; i++)
      if (v[i] < it.minimum[i]) it.minimum[i] = v[i];
  }
  return it;
}

RefAdjustments ref_adjustments(const CompareCase& c, const RefStatistics& s, RandomState& rng,
                               int iterations) {
  const int T = static_cast<int>(c.by_tree.size());
  RefAdjustments out;
  for (auto& p : out.p) p.assign(T, 0.0);
  double m = 0;
  for (double v : s.L) m += v;
  m /= T;
  const double Lb = s.L[s.best];
  for (int j = 0; j < iterations; j++) {
    const RefIteration it = ref_iteration(c, s, rng);
    for (int t = 0; t < T; t++) {
      if (t == s.best) continue;
      // Entries 0 and 1 are equal, as are 3 and 4, but each is held against a different minimum.
      // The step of 0.001 yields a proportion when iterations is 1000.
      const double stat[6] = {(s.L[t] - m) / s.vL[t],  (s.L[t] - m) / s.vL[t],  s.L[t] - m,
                              (s.L[t] - Lb) / s.vL[t], (s.L[t] - Lb) / s.vL[t], s.L[t] - Lb};
      for (int i = 0; i < 6; i++)
        if (stat[i] >= it.minimum[i]) out.p[i][t] += 0.001;
      out.records +=
          format_text("\n%d\t%f\t%f\t%f\t%f\t%f\t%f\t%f\t%f", t + 1, it.minimum[1], stat[0],
                      it.minimum[4], stat[3], it.minimum[2], stat[2], it.minimum[5], stat[5]);
    }
  }
  return out;
}

}  // namespace tavlik::testing
