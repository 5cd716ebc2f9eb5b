#include "compare/au_test.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "compare/chain_test_util.h"
#include "compare/replicate_statistics.h"
#include "compare/support/sorting.h"

namespace tavlik {
namespace {

using testing::CapturedChainConsole;

// The standard normal distribution function; erfc keeps its precision in the lower tail, where 1 +
// erf would cancel.
double phi(double x) {
  return 0.5 * std::erfc(-x / std::sqrt(2.0));
}

// The scales the chain records for 1000 sites, and its replicate counts.
const std::vector<double> kScales{0.5, 0.599, 0.699, 0.8, 0.9, 1.0, 1.1, 1.199, 1.3, 1.399};
const std::vector<int> kCounts(10, 10000);

TEST(FitScaleboot, RecoversDistanceAndCurvatureFromExactProportions) {
  const double cases[][2] = {{1.0, 0.3}, {-0.5, 0.2}, {2.0, -0.4}, {0.1, 0.0}, {0.7, 0.9}};
  for (const auto& vc : cases) {
    const double v = vc[0], c = vc[1];
    std::vector<double> y(10);
    for (int k = 0; k < 10; k++) {
      const double s = std::sqrt(kScales[k]);
      // The expected count, left unrounded so that the fit can be exact. For v = 1 and c = 0.3 at
      // scale 1 it is 10000 * (1 - Phi(1.3)), about 968.
      y[k] = kCounts[k] * (1 - phi(v * s + c / s));
    }
    CapturedChainConsole out;
    ScalebootFit fit;
    EXPECT_TRUE(fit_scaleboot(out.console, y.data(), kScales.data(), kCounts.data(), 10, 1.0, fit))
        << v << " " << c;
    EXPECT_NEAR(fit.v, v, 1e-6) << v << " " << c;
    EXPECT_NEAR(fit.c, c, 1e-6) << v << " " << c;
    // The two p-values differ only in the sign of the curvature: v = 1 and c = 0.3 give 1 -
    // Phi(0.7), about 0.242, here and 1 - Phi(1.3), about 0.097, for np.
    EXPECT_NEAR(fit.au, 1 - phi(v - c), 1e-6);
    EXPECT_NEAR(fit.np, 1 - phi(v + c), 1e-6);
    EXPECT_NEAR(fit.rss, 0, 1e-6);
    // Ten usable scales less the two fitted parameters.
    EXPECT_EQ(fit.df, 8);
    EXPECT_TRUE(fit.has_cov);
    EXPECT_GT(fit.au_se, 0);
    // The least-squares fit alone lands close as well (quantiles by bisection to 1e-6).
    ScalebootFit wls;
    EXPECT_TRUE(fit_wls(out.console, y.data(), kScales.data(), kCounts.data(), 10, 1.0, wls));
    EXPECT_NEAR(wls.v, v, 1e-5);
    EXPECT_NEAR(wls.c, c, 1e-5);
    EXPECT_EQ(out.text(), "");
  }
}

TEST(FitScaleboot, AFitAwayFromTheMaximumGivesStandardErrorsOfZero) {
  // An item far from the best (a tree 35 lnL units below it): almost no replicate has it
  // best, at two scales only. The likelihood fit stops at once where the likelihood is not at its
  // maximum, and the matrix it leaves has negative variances.
  const std::vector<double> y{3.7737970507533039, 0, 0, 0, 0, 0, 0, 0, 0.019021864331860816, 0};
  // The scales of a run of 34 sites.
  std::vector<double> r;
  for (int n : {17, 20, 23, 27, 30, 34, 37, 40, 44, 47}) r.push_back(n / 34.0);
  CapturedChainConsole out;
  ScalebootFit fit;
  ASSERT_TRUE(fit_scaleboot(out.console, y.data(), r.data(), kCounts.data(), 10, 1.0, fit));
  ASSERT_TRUE(fit.has_cov);
  EXPECT_LT(fit.cov[0][0] + fit.cov[0][1] + fit.cov[1][0] + fit.cov[1][1], 0);
  EXPECT_LT(fit.au, 1e-9);
  EXPECT_LT(fit.np, 1e-6);
  EXPECT_EQ(fit.au_se, 0);
  EXPECT_EQ(fit.np_se, 0);
}

TEST(FitScaleboot, TooFewUsableScalesFailWithoutCovariance) {
  CapturedChainConsole out;
  // A proportion of exactly 0 or 1 has no finite normal quantile, so none of these scales can be
  // used, and the degrees of freedom come to 0 - 2.
  std::vector<double> none(10, 0.0), all(10, 10000.0);
  ScalebootFit fit;
  EXPECT_FALSE(
      fit_scaleboot(out.console, none.data(), kScales.data(), kCounts.data(), 10, 1.0, fit));
  EXPECT_EQ(fit.au, 0);  // every proportion 0: z = 6 everywhere
  EXPECT_EQ(fit.df, -2);
  EXPECT_FALSE(fit.has_cov);
  EXPECT_FALSE(fit_wls(out.console, all.data(), kScales.data(), kCounts.data(), 10, 1.0, fit));
  EXPECT_EQ(fit.au, 1);  // every proportion 1: z = -6
  EXPECT_EQ(fit.np, 1);
  // One usable scale is still too few.
  std::vector<double> one = none;
  // 300 of 10000 lies strictly between the ends, so one scale counts: 1 - 2 = -1.
  one[5] = 300;
  EXPECT_FALSE(fit_wls(out.console, one.data(), kScales.data(), kCounts.data(), 10, 1.0, fit));
  EXPECT_EQ(fit.df, -1);
}

// Replicate statistics drawn from the multiscale model: at scale r the statistic is normal with
// mean v + c / r and variance 1 / r, so P(stat <= 0) = 1 - Phi(v sqrt(r) + c / sqrt(r)).
std::vector<ChainMatrix> model_statistics(const std::vector<std::pair<double, double>>& items,
                                          unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> z(0, 1);
  std::vector<ChainMatrix> stats;
  // One matrix per scale, with a row for each item and a column for each replicate; au_test takes
  // the same layout.
  for (int k = 0; k < 10; k++) {
    ChainMatrix s(static_cast<int>(items.size()), kCounts[k]);
    for (int i = 0; i < s.rows(); i++)
      for (int b = 0; b < kCounts[k]; b++)
        s[i][b] = items[i].first + items[i].second / kScales[k] + z(gen) / std::sqrt(kScales[k]);
    stats.push_back(std::move(s));
  }
  return stats;
}

// Gathers row i of every scale's matrix into one item. The rows are sorted within the caller's
// matrices, so the replicate order there is lost. The reference index 5 is the position of scale
// 1.0 in kScales and must move with it.
ItemMultiscale item_of(std::vector<ChainMatrix>& stats, int i) {
  ItemMultiscale item;
  item.scales = kScales;
  item.counts = kCounts;
  item.reference = 5;
  for (auto& s : stats) {
    ensure_sorted(s[i], s.cols());
    item.sorted.push_back(s[i]);
  }
  return item;
}

TEST(AuPvalue, ModelReplicatesGiveTheModelsPvalue) {
  const std::vector<std::pair<double, double>> items{{1.0, 0.3}, {-0.3, 0.1}, {0.5, -0.2}};
  std::vector<ChainMatrix> stats = model_statistics(items, 21);
  for (int i = 0; i < 3; i++) {
    const auto [v, c] = items[i];
    ItemMultiscale item = item_of(stats, i);
    CapturedChainConsole out;
    AuPvalue r;
    EXPECT_EQ(au_pvalue(out.console, item, 0.0, 1.0, r), 0) << i;
    // The fit works at the requested threshold itself, so the search never has to leave zero.
    EXPECT_EQ(r.th, 0.0);
    EXPECT_LE(r.fit.df, 8);
    EXPECT_NEAR(r.fit.v, v, 0.05) << i;
    EXPECT_NEAR(r.fit.c, c, 0.05) << i;
    // The replicates are random, so the tolerance follows the fit's own standard error, with a
    // small allowance for counting at a finite number of replicates.
    EXPECT_NEAR(r.fit.au, 1 - phi(v - c), 4 * r.fit.au_se + 0.003) << i;
    EXPECT_NEAR(r.fit.np, 1 - phi(v + c), 4 * r.fit.np_se + 0.003) << i;
  }
}

// A mean of 7 is about 5 standard deviations above zero even at scale 0.5, where the deviation is
// sqrt(2). All counts at zero are then 0, and a fit needs a higher threshold.
TEST(AuPvalue, AnItemNeverBestStopsAboveZeroWithTheFitThere) {
  std::vector<ChainMatrix> stats = model_statistics({{7.0, 0.0}}, 5);
  // Secures the premise for this seed: a single replicate at or below zero would make this another
  // case.
  for (const auto& s : stats)
    for (int b = 0; b < s.cols(); b++) ASSERT_GT(s[0][b], 0);
  ItemMultiscale item = item_of(stats, 0);
  CapturedChainConsole out;
  AuPvalue r;
  const int code = au_pvalue(out.console, item, 0.0, 1.0, r);
  // Code 1 is the outcome without a usable fit, as for the equal statistics in the next test.
  EXPECT_NE(code, 1);
  EXPECT_GT(r.th, 0);
  EXPECT_TRUE(r.fit.has_cov);
  // The reported values are those of the fit at the threshold reached.
  std::vector<double> y(10);
  for (int k = 0; k < 10; k++) y[k] = interpolated_count(item.sorted[k], kCounts[k], r.th);
  ScalebootFit at;
  fit_scaleboot(out.console, y.data(), kScales.data(), kCounts.data(), 10, 1.0, at);
  // Equal to the last bit, since the same counts go through the same fit; a difference would mean
  // that r holds the fit of another threshold.
  EXPECT_EQ(at.au, r.fit.au);
  EXPECT_EQ(at.v, r.fit.v);
  EXPECT_LT(r.fit.au, 1e-3);
}

TEST(AuPvalue, AllStatisticsEqualLeaveNoUsableFit) {
  std::vector<ChainMatrix> stats;
  for (int k = 0; k < 10; k++) {
    ChainMatrix s(1, kCounts[k]);
    for (int b = 0; b < kCounts[k]; b++) s[0][b] = 2.5;
    stats.push_back(std::move(s));
  }
  ItemMultiscale item = item_of(stats, 0);
  CapturedChainConsole out;
  AuPvalue r;
  // All replicates sit at 2.5, so the counts carry no information on distance or curvature, and
  // the result falls back to zeros rather than a stale fit.
  EXPECT_EQ(au_pvalue(out.console, item, 0.0, 1.0, r), 1);
  EXPECT_EQ(r.fit.au, 0);
  EXPECT_EQ(r.fit.np, 0);
  EXPECT_EQ(r.th, 0);
  const AuTestResults res = au_test(out.console, stats, 1, kScales, kCounts, 5, 1);
  EXPECT_EQ(res.au[0], 0);
  EXPECT_EQ(res.x[0], 0);
  EXPECT_EQ(res.c[0], 0);
  EXPECT_EQ(res.th[0], 0);
  EXPECT_EQ(res.pf[0], 0);
  EXPECT_NE(out.text().find("\n#! Warning: regression degenerated: df[1]=0. ."), std::string::npos)
      << out.text();
}

TEST(AuTest, ConfidenceLimitsOfStatisticsThatBarelyDifferAreNumbers) {
  // Trees of nearly equal site likelihoods (identical sequences): an item's replicate
  // statistics take three values a few units of the last place apart, split differently at each
  // scale (the splits of such a run). The bisection of a limit closes on one of them, where the
  // fitted p-value stays put, and the limit's standard error was 0 / 0.
  const double value[3] = {2.9999999995311555e-05, 3.0000000002416982e-05, 3.000000000952241e-05};
  // Each pair holds cumulative ends, not sizes: {988, 9368} gives 988 replicates the first value,
  // the next 8380 the second and the last 632 the third. In the final pair, 10000 leaves none for
  // the third.
  const int split[10][2] = {{988, 9368},  {4183, 8475}, {2537, 7482}, {4414, 7225}, {3091, 8524},
                            {1296, 9877}, {3062, 9129}, {1798, 8693}, {2549, 8707}, {2990, 10000}};
  std::vector<ChainMatrix> stats;
  for (int k = 0; k < 10; k++) {
    ChainMatrix s(1, kCounts[k]);
    for (int b = 0; b < kCounts[k]; b++)
      s[0][b] = value[b < split[k][0] ? 0 : b < split[k][1] ? 1 : 2];
    stats.push_back(std::move(s));
  }
  CapturedChainConsole out;
  const AuTestResults r = au_test(out.console, stats, 1, kScales, kCounts, 5, 1);
  // Five confidence levels, each checked in both sets of limits together with their errors.
  for (int l = 0; l < 5; l++)
    for (const ChainMatrix* m : {&r.ci, &r.ci_se, &r.ci_ei, &r.ci0, &r.ci0_se, &r.ci0_ei})
      EXPECT_TRUE(std::isfinite((*m)[0][l])) << "level " << l;
}

TEST(Invtpval, TheLimitAtHalfIsWhereTheFittedPvalueIsHalf) {
  std::vector<ChainMatrix> stats = model_statistics({{0.4, 0.2}}, 9);
  ItemMultiscale item = item_of(stats, 0);
  CapturedChainConsole out;
  // The sign k selects the p-value to invert: 1 the unbiased one, -1 the plain one. With v = 0.4
  // and c = 0.2 the limits should be near 0.2 and 0.6.
  for (double k : {1.0, -1.0}) {
    ConfidenceLimit lim;
    ASSERT_EQ(invtpval(out.console, item, 0.5, k, lim), 0) << k;
    std::vector<double> y(10);
    // Recounts at the limit found and refits, so the limit is judged by the p-value it really
    // gives, not by what invtpval reports.
    for (int s = 0; s < 10; s++) y[s] = interpolated_count(item.sorted[s], kCounts[s], lim.limit);
    ScalebootFit at;
    ASSERT_TRUE(fit_scaleboot(out.console, y.data(), kScales.data(), kCounts.data(), 10, k, at));
    EXPECT_LT(std::fabs(at.au - 0.5), 0.1 * at.au_se) << k;
    EXPECT_LT(std::fabs(lim.ei), 0.1);
    // At threshold t the model's distance is v - t, so its p-value 1 - Phi(v - t - k c) is one
    // half at t = v - k c.
    EXPECT_NEAR(lim.limit, 0.4 - k * 0.2, 0.06) << k;
  }
}

// The second run has its own copy of the matrices, so nothing the first run does to its input can
// reach it.
TEST(AuTest, DegreesOfFreedomAtMostEightAndTheSameForAnyThreadCount) {
  const std::vector<std::pair<double, double>> items{
      {-0.8, 0.1}, {0.2, 0.1}, {1.2, -0.1}, {2.5, 0.3}, {4.0, 0.0}};
  std::vector<ChainMatrix> a = model_statistics(items, 33), b = a;
  CapturedChainConsole one, many;
  const AuTestResults r1 = au_test(one.console, a, 5, kScales, kCounts, 5, 1);
  const AuTestResults r4 = au_test(many.console, b, 5, kScales, kCounts, 5, 4);
  // The console text must match as well, so messages may not depend on which thread finishes
  // first.
  EXPECT_EQ(one.text(), many.text());
  for (int i = 0; i < 5; i++) {
    EXPECT_LE(r1.df[i], 8) << i;
    EXPECT_EQ(r1.au[i], r4.au[i]);
    EXPECT_EQ(r1.pf[i], r4.pf[i]);
    for (int l = 0; l < 5; l++) EXPECT_EQ(r1.ci[i][l], r4.ci[i][l]);
    // The items are listed by rising distance v, which is what makes this order hold.
    if (i > 0) {
      EXPECT_LT(r1.au[i], r1.au[i - 1]) << i;  // farther items, smaller AU
    }
  }
  const std::string shown = one.text();
  // Searching backwards from position 0 can only match at the start, so this tests the beginning
  // of the text.
  EXPECT_EQ(shown.rfind("\n# AU-TEST STARTS\n# sorting the replicates..........\n# calculating "
                        "approximately unbiased p-values",
                        0),
            0u)
      << shown;
  EXPECT_NE(shown.find("\n# ALPHA:0.05 0.1 0.5 0.9 0.95 \n# calculating confidence intervals"),
            std::string::npos)
      << shown;
  // 15 is the length of the closing text with its newline; the output must end there without a
  // further newline.
  EXPECT_EQ(shown.substr(shown.size() - 15), "\n# AU-TEST DONE");
}

}  // namespace
}  // namespace tavlik
