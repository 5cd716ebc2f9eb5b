// RELL proportions, the KH and SH tests and the statistics behind them, against plain per-site
// loops over Uniform01, a normal tail computed by hand, and the ties the report warns of.
#include "compare/rell_tests.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "compare/compare_test_util.h"
#include "compare/rell_reference.h"
#include "support/test_support.h"

namespace tavlik {
namespace {

using testing::CompareCase;
using testing::make_case;

struct Drawn {
  TreeStatistics stats;
  RellReplicates rell;
  std::vector<double> pSH, pKH;
  RandomState after;
  std::string console;
};

Drawn run_tests(const CompareCase& c, RandomState rng) {
  Drawn d;
  d.stats = tree_statistics(c.lnl, c.data.pattern_weight, c.data.ls);
  const GeneSites sites = build_gene_sites(c.data, c.lnl.ntree);
  const UniformCycles cycles;
  const ReplicateSampler sampler(c.lnl, sites);
  d.console = testing::capture_output(
      [&](std::FILE* f) { d.rell = rell_replicates(sampler, cycles, rng, f); });
  d.pSH = sh_test(d.rell, d.stats);
  d.pKH = kh_test(d.stats, d.pSH);
  d.after = rng;
  return d;
}

struct IndependentCase {
  const char* label;
  std::vector<std::vector<int>> genes;  ///< pattern weights of each gene
};

class IndependentCheck : public ::testing::TestWithParam<IndependentCase> {};

// 3 trees, 40 sites: every number equals the plain loops' from the same draws, bit for bit, and
// the stream ends where theirs does.
TEST_P(IndependentCheck, RellKhAndShEqualThePlainLoops) {
  const CompareCase c = make_case(3, GetParam().genes, 0.4, 17);
  ASSERT_EQ(c.data.ls, 40);
  RandomState start;
  for (int i = 0; i < 3; i++) Uniform01(start);
  const Drawn d = run_tests(c, start);

  RandomState rng = start;
  const testing::RefStatistics s = testing::ref_statistics(c);
  const testing::RefReplicates rell = testing::ref_replicates(c, rng, 10000, true);
  std::vector<double> pSH = testing::ref_sh(rell, s);
  const std::vector<double> pKH = testing::ref_kh(s, pSH);

  EXPECT_EQ(d.stats.best, s.best);
  EXPECT_EQ(d.stats.lnL, s.L);
  EXPECT_EQ(d.stats.SE, s.SE);
  EXPECT_EQ(d.stats.vL, s.vL);
  for (int t = 0; t < 3; t++)
    for (int r = 0; r < kRellReplicates; r++)
      ASSERT_EQ(d.rell.at(t, r), rell.replicate[t][r]) << "tree " << t << " replicate " << r;
  EXPECT_EQ(d.rell.pRELL, rell.pRELL);
  EXPECT_EQ(d.pSH, pSH);
  EXPECT_EQ(d.pKH, pKH);
  EXPECT_EQ(d.after, rng);
  // Trees that differ this much are rarely tied: the stream moved by about 10000 * 40 draws.
  EXPECT_NE(d.after, uniform_skip_ahead(start, 10000 * 40 + 1));
  // The KH test applies to the two trees that are not the best, and the SH test too.
  for (int t = 0; t < 3; t++) {
    EXPECT_EQ(d.pKH[t] == -1, t == s.best) << t;
    EXPECT_EQ(d.pSH[t] == -1, t == s.best) << t;
  }
  double total = 0;
  for (double p : d.rell.pRELL) total += p;
  EXPECT_NEAR(total, 1.0, 1e-9);
  std::string progress;
  for (int r = 500; r <= 10000; r += 500)
    progress += format_text("\rBootstrapping.. #%6d /%6d", r, 10000);
  EXPECT_EQ(d.console, progress);
}

INSTANTIATE_TEST_SUITE_P(
    Genes, IndependentCheck,
    ::testing::Values(IndependentCase{"one_gene", {{3, 1, 5, 2, 1, 4, 7, 1, 2, 6, 3, 5}}},
                      IndependentCase{"two_genes", {{3, 1, 5, 2, 1, 4, 7, 1}, {2, 6, 3, 5}}},
                      IndependentCase{
                          "three_genes",
                          {{5, 5}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {15}}}),
    [](const auto& info) { return std::string(info.param.label); });

// Two trees: pKH is the upper normal tail at |D| / SE, with D and SE worked out here from the
// site differences, and the tail from erfc.
TEST(KhTest, IsTheNormalTailOfTheSiteDifferences) {
  const CompareCase c = make_case(2, {{4, 2, 7, 1, 3, 3, 5, 2, 8, 1}}, 0.3, 5);
  const TreeStatistics s = tree_statistics(c.lnl, c.data.pattern_weight, c.data.ls);
  double L0 = 0, L1 = 0;
  for (int p = 0; p < c.data.npatt; p++) {
    L0 += c.data.pattern_weight[p] * c.by_tree[0][p];
    L1 += c.data.pattern_weight[p] * c.by_tree[1][p];
  }
  const int best = L1 > L0 ? 1 : 0, other = 1 - best;
  const double D = (other ? L1 : L0) - (best ? L1 : L0);
  ASSERT_LT(D, 0);
  // SE of the sum of the site differences: sqrt(sum of w * (d - mean d)^2).
  double mean_d = 0;
  for (int p = 0; p < c.data.npatt; p++)
    mean_d += c.data.pattern_weight[p] * (c.by_tree[other][p] - c.by_tree[best][p]);
  mean_d /= c.data.ls;
  double ss = 0;
  for (int p = 0; p < c.data.npatt; p++) {
    const double e = c.by_tree[other][p] - c.by_tree[best][p] - mean_d;
    ss += c.data.pattern_weight[p] * e * e;
  }
  const double se = std::sqrt(ss);
  const double tail = 0.5 * std::erfc(std::fabs(D) / se / std::sqrt(2.0));
  EXPECT_EQ(s.best, best);
  EXPECT_NEAR(s.SE[other], se, 1e-12);
  std::vector<double> pSH(2, 0.5);
  const std::vector<double> pKH = kh_test(s, pSH);
  EXPECT_NEAR(pKH[other], tail, 1e-7) << "D " << D << " SE " << se;
  EXPECT_GT(pKH[other], 0.001);
  EXPECT_EQ(pKH[best], -1);
  EXPECT_EQ(pSH[best], -1);
  EXPECT_EQ(pSH[other], 0.5);
}

// Identical site log-likelihoods: the first tree is best, the second has SE 0 and so no KH or SH
// value, and the coin shares the replicates between them.
TEST(RellTies, TwoIdenticalTreesShareTheReplicatesByTheCoin) {
  const CompareCase c = make_case(2, {{5, 3, 2, 8, 1, 6}}, 0, 3);
  const Drawn d = run_tests(c, RandomState{});
  EXPECT_EQ(d.stats.best, 0);
  EXPECT_EQ(d.stats.SE[1], 0);
  EXPECT_EQ(d.pKH, (std::vector<double>{-1, -1}));
  EXPECT_EQ(d.pSH, (std::vector<double>{-1, -1}));
  EXPECT_NEAR(d.rell.pRELL[0], 0.5, 0.03);
  EXPECT_NEAR(d.rell.pRELL[1], 0.5, 0.03);
  EXPECT_NEAR(d.rell.pRELL[0] + d.rell.pRELL[1], 1, 1e-9);
  // One coin per replicate besides the sites.
  EXPECT_EQ(d.after, uniform_skip_ahead(RandomState{}, 10000 * (c.data.ls + 1)));
}

// Three trees tied in every replicate: the scan gives the last tree the last word, so it wins
// half of the replicates and the others a quarter each.
TEST(RellTies, ThreeTiedTreesFavourTheLast) {
  const CompareCase c = make_case(3, {{5, 3, 2, 8, 1, 6}}, 0, 4);
  const Drawn d = run_tests(c, RandomState{});
  EXPECT_NEAR(d.rell.pRELL[0], 0.25, 0.03);
  EXPECT_NEAR(d.rell.pRELL[1], 0.25, 0.03);
  EXPECT_NEAR(d.rell.pRELL[2], 0.5, 0.03);
  EXPECT_NEAR(d.rell.pRELL[0] + d.rell.pRELL[1] + d.rell.pRELL[2], 1, 1e-9);
  EXPECT_EQ(d.after, uniform_skip_ahead(RandomState{}, 10000 * (c.data.ls + 2)));
}

}  // namespace
}  // namespace tavlik
