#include "compare/replicate_statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "compare/chain_test_util.h"

namespace tavlik {
namespace {

using testing::CapturedChainConsole;

struct CountCase {
  std::vector<double> sorted;
  double x;
  double count;
};

TEST(InterpolatedCount, PositionsAtHalvesLinearBetweenAndBeyond) {
  const std::vector<double> v{1, 2, 4, 8};
  const CountCase cases[] = {
      {v, 0.5, 0.0},             // below, extrapolated by the first gap, clamped at 0
      {v, 0.9, 0.4},             // below, extrapolated by the first gap
      {v, 1.0, 0.5},             // exactly on the smallest value
      {v, 1.5, 1.0},             // half way between the first two
      {v, 2.0, 1.5},             // exactly on v[1], neighbours differ: 1 + 0.5
      {v, 4.0, 2.5},             // on v[2]
      {v, 6.0, 3.0},             // half way between 4 and 8
      {v, 8.0, 3.5},             // on the largest
      {v, 9.0, 3.75},            // beyond, extrapolated by the last gap
      {v, 100, 4.0},             // clamped at n
      {{1, 2, 2, 3}, 2.0, 2.5},  // on a tie: the last of the equal values counts
      {{3, 3, 3}, 2.0, 0.0},     // all equal: none below
      {{3, 3, 3}, 3.0, 3.0},     // all equal: all at or below
      {{3, 3, 3}, 4.0, 3.0},
      {{5}, 4.0, 0.0},  // one value
      {{5}, 6.0, 1.0},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(interpolated_count(c.sorted.data(), static_cast<int>(c.sorted.size()), c.x),
                     c.count)
        << c.x;
}

TEST(InterpolatedCount, UpperProportionSortsFirstAndStandardErrors) {
  std::vector<double> v{8, 1, 4, 2};
  EXPECT_DOUBLE_EQ(upper_proportion(v.data(), 4, 6.0), 1 - 3.0 / 4);
  EXPECT_EQ(v, (std::vector<double>{1, 2, 4, 8}));
  std::vector<double> equal{3, 3, 3};
  EXPECT_EQ(upper_proportion(equal.data(), 3, 2.0), 1.0);
  EXPECT_EQ(upper_proportion(equal.data(), 3, 3.0), 0.0);
  EXPECT_DOUBLE_EQ(proportion_se(0.2, 10000), std::sqrt(0.2 * 0.8 / 10000));
  EXPECT_EQ(proportion_se(0.0, 10000), 0.0);
}

TEST(ObservedStatistics, BestItemNegativeTiesZero) {
  const std::vector<double> t = observed_statistics({-100, -103, -101.5});
  EXPECT_DOUBLE_EQ(t[0], -1.5);  // strictly best
  EXPECT_DOUBLE_EQ(t[1], 3);
  EXPECT_DOUBLE_EQ(t[2], 1.5);
  const std::vector<double> tie = observed_statistics({-10, -12, -10});
  EXPECT_EQ(tie[0], 0);
  EXPECT_EQ(tie[2], 0);
  EXPECT_EQ(tie[1], 2);
  EXPECT_EQ(observed_statistics({-5})[0], -1e30 + 5);
}

TEST(StatisticsOfReplicates, LargestOfTheOthersMinusOwnForAnyThreadCount) {
  std::mt19937 gen(4);
  std::uniform_int_distribution<int> u(-6, 0);  // small integers give many ties
  const int m = 4, b = 3000;
  ChainMatrix x(m, b);
  for (int i = 0; i < m; i++)
    for (int r = 0; r < b; r++) x[i][r] = u(gen);
  ChainMatrix one = x, many = x;
  statistics_of_replicates(one, m, 1);
  statistics_of_replicates(many, m, 5);
  for (int r = 0; r < b; r++)
    for (int i = 0; i < m; i++) {
      double top = -1e300;
      for (int j = 0; j < m; j++)
        if (j != i) top = std::max(top, x[j][r]);
      ASSERT_EQ(one[i][r], top - x[i][r]) << i << " " << r;
      ASSERT_EQ(many[i][r], one[i][r]);
    }
  // Only the first m rows change.
  ChainMatrix part = x;
  statistics_of_replicates(part, 2, 1);
  for (int r = 0; r < b; r++) {
    EXPECT_EQ(part[0][r], std::max(x[1][r], -1e30) - x[0][r]);
    EXPECT_EQ(part[2][r], x[2][r]);
  }
}

TEST(PosteriorProbabilities, NormalisedExponentsWithoutOverflow) {
  const std::vector<double> pp = posterior_probabilities({-5000, -5001, -5003});
  const double e1 = std::exp(-1.0), e3 = std::exp(-3.0), sum = 1 + e1 + e3;
  EXPECT_NEAR(pp[0], 1 / sum, 1e-15);
  EXPECT_NEAR(pp[1], e1 / sum, 1e-15);
  EXPECT_NEAR(pp[2], e3 / sum, 1e-15);
}

// Replicates of m items: item i = common part + its own shift and noise.
ChainMatrix correlated_replicates(int m, int a, const std::vector<double>& shift, double noise,
                                  unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> z(0, 1);
  ChainMatrix x(m, a);
  for (int b = 0; b < a; b++) {
    const double common = 50 * z(gen);
    for (int i = 0; i < m; i++) x[i][b] = -1000 + common + shift[i] + noise * z(gen);
  }
  return x;
}

TEST(McTests, IdenticalItemsWarnOfTheirSmallVarianceAndKeepTheRegularisedWeight) {
  const int a = 1000;
  ChainMatrix x = correlated_replicates(3, a, {0, -5, -9}, 4, 1);
  for (int b = 0; b < a; b++) x[1][b] = x[0][b];  // item 2 repeats item 1
  CapturedChainConsole c;
  const McTests r = mc_tests(c.console, x, 3, {-1000, -1000, -1009}, 1);
  const std::string shown = c.text();
  EXPECT_NE(shown.find("\n#! Warning: small variance [2,1]: 0<1*100. "), std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("small variance [3,"), std::string::npos) << shown;
  EXPECT_DOUBLE_EQ(r.weights[1][0], 1 / std::sqrt(1.0 / (a - 1)));
  EXPECT_DOUBLE_EQ(r.weights[0][1], r.weights[1][0]);
  EXPECT_EQ(r.weights[0][0], 0);
  EXPECT_EQ(shown.rfind("\n# MC-TEST STARTS\n# centering the replicates\n# calculating kh-pvalue"
                        "...\n# calculating mc-pvalue...\n# calculating the variances",
                        0),
            0u)
      << shown;
  EXPECT_NE(shown.find("\n# calculating weighted kh-pvalue...\n# calculating weighted "
                       "mc-pvalue...\n# MC-TEST DONE"),
            std::string::npos)
      << shown;
}

TEST(McTests, AgreeWithPlainCountsOfTheCentredReplicates) {
  const int m = 3, a = 4000;
  const std::vector<double> observed{-1000, -1003, -1008};
  const ChainMatrix x = correlated_replicates(m, a, {0, -3, -8}, 5, 7);
  CapturedChainConsole c;
  const McTests r = mc_tests(c.console, x, m, observed, 2);
  // Plain counts: centre, then the fraction of replicates whose difference exceeds the observed.
  std::vector<std::vector<double>> cen(m, std::vector<double>(a));
  for (int i = 0; i < m; i++) {
    double mean = 0;
    for (int b = 0; b < a; b++) mean += x[i][b] / a;
    for (int b = 0; b < a; b++) cen[i][b] = x[i][b] - mean;
  }
  for (int i = 1; i < m; i++) {
    int kh = 0, sh = 0;
    for (int b = 0; b < a; b++) {
      kh += cen[0][b] - cen[i][b] > observed[0] - observed[i];
      double top = -1e300;
      for (int j = 0; j < m; j++)
        if (j != i) top = std::max(top, cen[j][b]);
      sh += top - cen[i][b] > observed[0] - observed[i];
    }
    // The interpolated count differs from the plain one by at most half a replicate.
    EXPECT_NEAR(r.kh[i], kh / double(a), 0.5 / a + 1e-12) << i;
    EXPECT_NEAR(r.sh[i], sh / double(a), 0.5 / a + 1e-12) << i;
    EXPECT_GE(r.sh[i], r.kh[i] - 1e-12) << i;  // the corrected test is the more cautious
    EXPECT_DOUBLE_EQ(r.kh_se[i], proportion_se(r.kh[i], a));
  }
  // The best item is never rejected.
  EXPECT_GT(r.kh[0], 0.5);
  EXPECT_GT(r.sh[0], 0.5);
}

TEST(BootstrapProbabilities, SmoothedFractionOfReplicatesAtOrBelowZero) {
  ChainMatrix s(2, 4);
  const double rows[2][4] = {{-1, 2, -3, 1}, {1, -2, 3, -1}};
  for (int i = 0; i < 2; i++)
    for (int b = 0; b < 4; b++) s[i][b] = rows[i][b];
  std::vector<double> se;
  const std::vector<double> bp = bootstrap_probabilities(s, 2, se);
  // Row 0 sorted (-3, -1, 1, 2): 0 lies half way between -1 and 1, so the count is 2.
  EXPECT_DOUBLE_EQ(bp[0], 0.5);
  EXPECT_DOUBLE_EQ(bp[1], 0.5);
  EXPECT_DOUBLE_EQ(se[0], std::sqrt(0.25 / 4));
}

}  // namespace
}  // namespace tavlik
