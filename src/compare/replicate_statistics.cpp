/*
 * Turns the replicate and observed values of competing items into p-values. The MC tests set an
 * item's observed gap to its rivals against the gaps in the centred replicates, and
 * upper_proportion sorts those gaps in place and reads the tail fraction by interpolation.
 * mc_tests works on its own centred copy, while statistics_of_replicates and
 * bootstrap_probabilities overwrite or reorder the matrix they are given. Parallel bodies write
 * only to their own item or columns, and console output stays outside them.
 */
#include "compare/replicate_statistics.h"

#include <algorithm>
#include <cmath>

#include "compare/support/chain_parallel.h"
#include "compare/support/sorting.h"

namespace tavlik {
namespace {

// Replicate columns handled together by one block of the parallel loops.
constexpr int kColumnBlock = 1024;

// Index of the largest of values[j] * weight(j) over the items j != i (the first on ties);
// -1 when there is no other item.
template <class Weight>
int best_other(int m, int i, Weight weight) {
  int best = -1;
  double top = 0;
  for (int j = 0; j < m; j++) {
    if (j == i) continue;
    const double v = weight(j);
    // The test on best takes the first candidate whatever its sign, so the initial 0 in top is no
    // floor when all weights are negative.
    if (best < 0 || v > top) {
      best = j;
      top = v;
    }
  }
  return best;
}

// The KH-type p-value of item i against item j (or against "no other item" when j < 0): the
// smoothed fraction of the centred replicate differences above the observed difference.
double kh_against(const ChainMatrix& c, const std::vector<double>& observed, int i, int j,
                  std::vector<double>& d) {
  const int a = c.cols();
  const double* ci = c[i];
  if (j >= 0) {
    const double* cj = c[j];
    // d is scratch: upper_proportion sorts it, after which its order no longer follows the
    // replicates.
    for (int b = 0; b < a; b++) d[b] = cj[b] - ci[b];
    return upper_proportion(d.data(), a, observed[j] - observed[i]);
  }
  for (int b = 0; b < a; b++) d[b] = kNoOtherItem - ci[b];
  return upper_proportion(d.data(), a, kNoOtherItem - observed[i]);
}

}  // namespace

// For values 1, 2, 4 and x = 3, h is 2 and the count is (3 - 2) / (4 - 2) + 1 + 0.5 = 2. For x =
// 0.8 the first gap is extended downwards, giving -0.2 + 0.5 = 0.3. Without a positive outer gap
// there is no slope to extend, so the count is 0 below the values and n from the last one up.
double interpolated_count(const double* v, int n, double x) {
  if (n <= 0) return 0;
  const int h = static_cast<int>(std::upper_bound(v, v + n, x, total_less) - v);
  double c;
  if (h == 0) {
    c = n >= 2 && v[1] > v[0] ? (x - v[0]) / (v[1] - v[0]) + 0.5 : 0.0;
  } else if (h < n) {
    c = v[h] > v[h - 1] ? (x - v[h - 1]) / (v[h] - v[h - 1]) + (h - 1) + 0.5 : (h - 1) + 0.5;
  } else {
    const double gap = n >= 2 ? v[n - 1] - v[n - 2] : 0.0;
    c = gap > 0 ? (x - v[n - 1]) / gap + n - 0.5 : static_cast<double>(n);
  }
  return std::clamp(c, 0.0, static_cast<double>(n));
}

// Reorders the caller's array, and n must be above 0 because the count is divided by it.
double upper_proportion(double* values, int n, double x) {
  ensure_sorted(values, n);
  return 1 - interpolated_count(values, n, x) / n;
}

double proportion_se(double p, int a) {
  return std::sqrt(p * (1 - p) / a);
}

// Values -10, -12, -15 give -2, 2, 5: the best item is measured against the runner-up, the others
// against the best.
std::vector<double> observed_statistics(const std::vector<double>& values) {
  const int m = static_cast<int>(values.size());
  std::vector<double> t(values.size());
  for (int i = 0; i < m; i++) {
    double top = kNoOtherItem;
    bool any = false;
    for (int j = 0; j < m; j++) {
      if (j == i) continue;
      if (!any || values[j] > top) top = values[j];
      any = true;
    }
    t[i] = top - values[i];
  }
  return t;
}

void statistics_of_replicates(ChainMatrix& x, int m, int threads) {
  const int nrep = x.cols();
  if (m <= 0 || nrep <= 0) return;
  // Rounds up so that a partial block is covered: 10000 columns make 10 blocks, the last with 784.
  // Blocks share no column, so they need no lock.
  const int nblocks = (nrep + kColumnBlock - 1) / kColumnBlock;
  chain_parallel_blocks(threads, nblocks, [&](int blk) {
    const int b1 = std::min(nrep, (blk + 1) * kColumnBlock);
    for (int b = blk * kColumnBlock; b < b1; b++) {
      // The largest value, the first item holding it, and the largest of the others.
      int top_item = 0;
      for (int i = 1; i < m; i++)
        if (x[i][b] > x[top_item][b]) top_item = i;
      double second = kNoOtherItem;
      bool any = false;
      for (int i = 0; i < m; i++) {
        if (i == top_item) continue;
        if (!any || x[i][b] > second) second = x[i][b];
        any = true;
      }
      // Saved before the loop below, which overwrites x[top_item][b] while later items still need
      // the old value.
      const double top = x[top_item][b];
      for (int i = 0; i < m; i++) x[i][b] = (i == top_item ? second : top) - x[i][b];
    }
  });
}

std::vector<double> posterior_probabilities(const std::vector<double>& values) {
  std::vector<double> pp(values.size(), 0.0);
  if (values.empty()) return pp;
  const double top = *std::max_element(values.begin(), values.end());
  double sum = 0;
  for (std::size_t i = 0; i < values.size(); i++) {
    // Taking off the maximum first makes the largest term 1, so the sum cannot underflow to 0 for
    // very negative log-likelihoods. Values -5000 and -5001 give terms 1 and 0.368, hence 0.731
    // and 0.269.
    pp[i] = std::exp(1.0 * (values[i] - top));
    sum += pp[i];
  }
  for (double& p : pp) p /= sum;
  return pp;
}

McTests mc_tests(ChainConsole& console, const ChainMatrix& x, int m,
                 const std::vector<double>& observed, int threads) {
  const int a = x.cols();
  McTests r;
  for (auto* v : {&r.kh, &r.kh_se, &r.sh, &r.sh_se, &r.wkh, &r.wkh_se, &r.wsh, &r.wsh_se})
    v->assign(static_cast<std::size_t>(m), 0.0);
  console.print("\n# MC-TEST STARTS");

  ChainMatrix c(m, a);
  console.print("\n# centering the replicates");
  for (int i = 0; i < m; i++) {
    double sum = 0;
    for (int b = 0; b < a; b++) sum += x[i][b];
    const double mean = sum / a;
    for (int b = 0; b < a; b++) c[i][b] = x[i][b] - mean;
  }
  const std::vector<double> t = observed_statistics(observed);
  auto dots = [&] {
    for (int i = 0; i < m; i++) console.print(".");
    console.flush();
  };

  console.print("\n# calculating kh-pvalue");
  chain_parallel_blocks(threads, m, [&](int i) {
    std::vector<double> d(static_cast<std::size_t>(a));
    const int j = best_other(m, i, [&](int k) { return observed[k]; });
    r.kh[i] = kh_against(c, observed, i, j, d);
    r.kh_se[i] = proportion_se(r.kh[i], a);
  });
  dots();

  console.print("\n# calculating mc-pvalue");
  chain_parallel_blocks(threads, m, [&](int i) {
    std::vector<double> u(static_cast<std::size_t>(a));
    // Unlike the KH test, which fixes one rival from the observed values, this picks the strongest
    // rival anew in each replicate.
    for (int b = 0; b < a; b++) {
      double top = kNoOtherItem;
      bool any = false;
      for (int j = 0; j < m; j++) {
        if (j == i) continue;
        if (!any || c[j][b] > top) top = c[j][b];
        any = true;
      }
      u[b] = top - c[i][b];
    }
    r.sh[i] = upper_proportion(u.data(), a, t[i]);
    r.sh_se[i] = proportion_se(r.sh[i], a);
  });
  dots();

  console.print("\n# calculating the variances");
  r.weights.resize(m, m);
  ChainMatrix& w = r.weights;
  ChainMatrix var(m, m);
  // Row i holds only the pairs with j < i, so each pair is summed once. The warnings wait for the
  // serial loop below, which keeps their order fixed.
  chain_parallel_blocks(threads, m, [&](int i) {
    for (int j = 0; j < i; j++) {
      double v = 0;
      for (int b = 0; b < a; b++) {
        const double d = c[i][b] - c[j][b];
        v += d * d;
      }
      var[i][j] = v;
    }
  });
  for (int i = 0; i < m; i++) {
    for (int j = 0; j < i; j++) {
      const double v = var[i][j];
      if (v < 100 * 1.0)
        console.print_warning("small variance [%d,%d]: %g<%g*%g", i + 1, j + 1, v, 1.0, 100.0);
      // v is a sum of squares, and the added 1.0 keeps the weight finite for items with identical
      // replicates: v = 0 with 10000 replicates gives about 100. The diagonal stays 0 and is
      // skipped by the tests.
      w[i][j] = w[j][i] = 1 / std::sqrt((v + 1.0) / (a - 1));
    }
    console.print(".");
  }
  console.flush();

  console.print("\n# calculating weighted kh-pvalue");
  chain_parallel_blocks(threads, m, [&](int i) {
    std::vector<double> d(static_cast<std::size_t>(a));
    // The weights only choose the rival. The p-value can use unweighted differences, since scaling
    // both the replicates and the observed gap by one positive weight leaves the proportion
    // unchanged.
    const int j = best_other(m, i, [&](int k) { return (observed[k] - observed[i]) * w[i][k]; });
    r.wkh[i] = kh_against(c, observed, i, j, d);
    r.wkh_se[i] = proportion_se(r.wkh[i], a);
  });
  dots();

  console.print("\n# calculating weighted mc-pvalue");
  chain_parallel_blocks(threads, m, [&](int i) {
    std::vector<double> u(static_cast<std::size_t>(a));
    for (int b = 0; b < a; b++) {
      double top = kNoOtherItem;
      bool any = false;
      for (int j = 0; j < m; j++) {
        if (j == i) continue;
        const double v = (c[j][b] - c[i][b]) * w[i][j];
        if (!any || v > top) top = v;
        any = true;
      }
      u[b] = top;
    }
    double obs = kNoOtherItem;
    bool any = false;
    for (int j = 0; j < m; j++) {
      if (j == i) continue;
      const double v = (observed[j] - observed[i]) * w[i][j];
      if (!any || v > obs) obs = v;
      any = true;
    }
    r.wsh[i] = upper_proportion(u.data(), a, obs);
    r.wsh_se[i] = proportion_se(r.wsh[i], a);
  });
  dots();
  console.print("\n# MC-TEST DONE");
  return r;
}

std::vector<double> bootstrap_probabilities(ChainMatrix& stats, int m, std::vector<double>& se) {
  const int a = stats.cols();
  std::vector<double> bp(static_cast<std::size_t>(m));
  se.assign(static_cast<std::size_t>(m), 0.0);
  for (int i = 0; i < m; i++) {
    // Taking the upper fraction from 1 leaves the count below 0 over a: a row -2, -1, 1, 3 has
    // count 2, so 0.5. Each row is sorted on its own, so afterwards a column of stats no longer
    // belongs to one replicate.
    bp[i] = 1 - upper_proportion(stats[i], a, 0.0);
    se[i] = proportion_se(bp[i], a);
  }
  return bp;
}

}  // namespace tavlik
