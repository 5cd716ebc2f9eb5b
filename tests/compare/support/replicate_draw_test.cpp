#include "compare/support/replicate_draw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "compare/chain_test_util.h"

namespace tavlik {
namespace {

using testing::CapturedChainConsole;

// A site matrix of m items and n sites in which the sites repeat a smaller set of patterns.
ChainMatrix patterned_matrix(int m, int n, int npatt, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-12, -1);
  std::uniform_int_distribution<int> pick(0, npatt - 1);
  ChainMatrix patt(m, npatt), x(m, n);
  for (int i = 0; i < m; i++)
    for (int p = 0; p < npatt; p++) patt[i][p] = std::round(u(gen) * 1e6) / 1e6;
  for (int s = 0; s < n; s++) {
    const int p = pick(gen);
    for (int i = 0; i < m; i++) x[i][s] = patt[i][p];
  }
  return x;
}

TEST(MergeEqualColumns, KeepsTheFirstSiteOrderAndMapsEverySite) {
  ChainMatrix x(2, 5);
  const double rows[2][5] = {{1, 2, 1, 3, 2}, {4, 5, 4, 6, 7}};
  for (int i = 0; i < 2; i++)
    for (int s = 0; s < 5; s++) x[i][s] = rows[i][s];
  const SiteColumns c = merge_equal_columns(x);
  EXPECT_EQ(c.columns, 4);  // sites 0 and 2 agree in both rows; sites 1 and 4 differ in row 2
  EXPECT_EQ(c.column_of_site, (std::vector<int>{0, 1, 0, 2, 3}));
  EXPECT_EQ(c.values, (std::vector<double>{1, 2, 3, 2, 4, 5, 6, 7}));
}

TEST(GenerateReplicates, EqualsThePlainSumOverDrawnSites) {
  const int m = 3, n = 300, draws = 241, b = 37;
  const ChainMatrix x = patterned_matrix(m, n, 40, 11);
  PipelineRandom g, plain;
  g.seed_random(123);
  plain.seed_random(123);
  CapturedChainConsole c;
  const ChainMatrix r = generate_replicates(c.console, g, merge_equal_columns(x), draws, b, 3);
  ASSERT_EQ(r.rows(), m);
  ASSERT_EQ(r.cols(), b);
  for (int rep = 0; rep < b; rep++) {
    std::vector<int> count(n, 0);
    for (int k = 0; k < draws; k++) count[static_cast<int>(n * plain.uniform_random())]++;
    for (int i = 0; i < m; i++) {
      double sum = 0;
      for (int s = 0; s < n; s++) sum += count[s] * x[i][s];
      const double want = sum / (static_cast<double>(draws) / n);
      EXPECT_NEAR(r[i][rep], want, 1e-12 * std::fabs(want)) << rep << " " << i;
    }
  }
  // Both generators have drawn the same numbers.
  EXPECT_EQ(g.uniform_random(), plain.uniform_random());
  EXPECT_EQ(c.text(), "");
}

TEST(GenerateReplicates, NoNumberDependsOnTheThreadCount) {
  const ChainMatrix x = patterned_matrix(4, 2000, 700, 3);
  const SiteColumns cols = merge_equal_columns(x);
  CapturedChainConsole c;
  std::vector<ChainMatrix> results;
  std::vector<double> next_draw;
  for (DrawPath path : {DrawPath::kJumpAhead, DrawPath::kSerialBuffer})
    for (int threads : {1, 2, 3, 8}) {
      PipelineRandom g;
      g.seed_random(123);
      // Several chunks of draws: 2000 draws x 3000 replicates.
      results.push_back(generate_replicates(c.console, g, cols, 2000, 3000, threads, path));
      next_draw.push_back(g.uniform_random());  // the generator ends at the same place
    }
  for (double d : next_draw) EXPECT_EQ(d, next_draw[0]);
  for (std::size_t t = 1; t < results.size(); t++)
    for (int i = 0; i < 4; i++)
      for (int rep = 0; rep < 3000; rep++)
        ASSERT_EQ(results[t][i][rep], results[0][i][rep]) << t << " " << i << " " << rep;
}

TEST(GenerateReplicates, FullScaleReplicatesAverageTheObservedTotal) {
  const int n = 500;
  const ChainMatrix x = patterned_matrix(2, n, 100, 8);
  double total = 0;
  for (int s = 0; s < n; s++) total += x[0][s];
  PipelineRandom g;
  g.seed_random(123);
  CapturedChainConsole c;
  const ChainMatrix half =
      generate_replicates(c.console, g, merge_equal_columns(x), n / 2, 4000, 2);
  double mean = 0, var = 0;
  for (int rep = 0; rep < 4000; rep++) mean += half[0][rep] / 4000;
  for (int rep = 0; rep < 4000; rep++) var += std::pow(half[0][rep] - mean, 2) / 3999;
  double site_var = 0;
  for (int s = 0; s < n; s++) site_var += std::pow(x[0][s] - total / n, 2) / n;
  // n/2 sites drawn and the sum doubled: the mean is the total, the variance 2 n times the
  // variance of the site values.
  EXPECT_NEAR(mean, total, 4 * std::sqrt(2.0 * n * site_var / 4000));
  EXPECT_NEAR(var / (2.0 * n * site_var), 1.0, 0.1);
}

}  // namespace
}  // namespace tavlik
