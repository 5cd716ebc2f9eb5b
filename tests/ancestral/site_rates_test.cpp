// Posterior site rates against the per-class site likelihoods of the brute-force reference,
// mixed (independent sites) or chained along the sequence (correlated rates) in the test.
#include "ancestral/site_rates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ancestral/ancestral_test_util.h"
#include "likelihood/likelihood.h"
#include "support/test_support.h"

namespace tavlik {
namespace {

using testing::AncestralRun;
using testing::Columns;

struct RateCase {
  const char* label;
  const char* tree;
  int ns, npatt, ngene, Mgene, Malpha;
  double rho;  // 0: independent sites
  bool clean;
};

void PrintTo(const RateCase& c, std::ostream* os) {
  *os << c.label;
}

std::unique_ptr<AncestralRun> rate_run(const RateCase& c, unsigned seed) {
  Columns cols = testing::random_columns(c.ns, c.npatt, c.ngene, c.clean, seed);
  auto r = testing::make_run(c.tree, c.ns, cols, c.clean, HKY85);
  r->com.Mgene = c.Mgene;
  r->com.Malpha = c.Malpha;
  r->com.alpha = 0.5;
  r->com.fix_alpha = 0;
  r->com.rho = c.rho;
  r->com.fix_rho = c.rho != 0 ? 0 : 1;
  r->com.ncatG = 4;
  testing::prepare(*r);
  std::mt19937 rng(seed + 2);
  std::uniform_real_distribution<double> len(0.05, 0.7), u(0.5, 2);
  for (int b = 0; b < r->com.ntime; b++) r->x[b] = len(rng);
  for (int i = r->com.ntime; i < r->com.np; i++) r->x[i] = u(rng);
  if (c.rho != 0) r->x[r->com.np - 1] = c.rho;
  return r;
}

class SiteRateCases : public ::testing::TestWithParam<RateCase> {};

TEST_P(SiteRateCases, PosteriorMeanRatesAndBestClassesMatchTheReference) {
  const RateCase c = GetParam();
  auto r = rate_run(c, 21 + c.ngene + (c.rho != 0 ? 5 : 0));
  const double* x = r->x.data();
  const int np = r->com.np, K = r->com.ncatG;
  const double want_lnL = -evaluate_likelihood(*r->ctx, x, np);
  const SiteRateEstimates est = estimate_site_rates(*r->ctx, x, np);
  EXPECT_NEAR(est.lnL, want_lnL, 1e-10 * std::fabs(want_lnL));
  EXPECT_EQ(est.correlated, c.rho != 0);

  const testing::GeneModel model = testing::gene_model(*r, x);
  const SequenceData& d = r->data;
  std::vector<std::vector<double>> f(d.npatt);  // per-class site likelihoods
  for (int h = 0; h < d.npatt; h++) f[h] = testing::reference_of(*r, model, h).class_likelihood;

  double mean = 0, square = 0;
  if (c.rho == 0) {
    for (int h = 0; h < d.npatt; h++) {
      const int g = testing::gene_of(*r, h);
      const auto w = model.weights(g), rates = model.rates(g);
      const double gene_rate = g == 0 ? 1 : x[r->com.ntime + g - 1];
      double S = 0, R = 0;
      int best = 0;
      for (int k = 0; k < K; k++) {
        const double dk = w[k] * f[h][k];
        S += dk;
        R += dk * rates[k] / gene_rate;
        if (dk > w[best] * f[h][best]) best = k;
      }
      EXPECT_NEAR(est.rate[h], R / S, 1e-10 * R / S) << "pattern " << h;
      EXPECT_EQ(est.best_class[h], best) << "pattern " << h;
      EXPECT_NEAR(est.lnf[h], std::log(S), 1e-10 * std::fabs(std::log(S))) << "pattern " << h;
      mean += R / S * d.pattern_weight[h] / d.ls;
      square += (R / S) * (R / S) * d.pattern_weight[h] / d.ls;
    }
  } else {
    // The chain of classes along the sites, forward from the first site.
    const auto& MK = r->classes.MK;
    const auto w = model.weights(0), rates = model.rates(0);
    std::vector<double> a(K), next(K);
    for (int s = 0; s < d.ls; s++) {
      const int h = d.site_pattern[s];
      double sum = 0;
      for (int j = 0; j < K; j++) {
        double into = s == 0 ? 1 : 0;
        for (int i = 0; s > 0 && i < K; i++) into += MK[j * K + i] * a[i];
        next[j] = f[h][j] * into;
        sum += next[j];
      }
      double num = 0, den = 0;
      int best = 0;
      for (int k = 0; k < K; k++) {
        a[k] = next[k] / sum;
        num += a[k] * w[k] * rates[k];
        den += a[k] * w[k];
        if (a[k] > a[best]) best = k;
      }
      EXPECT_NEAR(est.rate[s], num / den, 1e-10 * num / den) << "site " << s;
      EXPECT_EQ(est.best_class[s], best) << "site " << s;
      mean += num / den / d.ls;
      square += (num / den) * (num / den) / d.ls;
    }
    // Two sites of one pattern at different places in the chain get different rates.
    bool differ = false;
    for (int s = 0; s < d.ls && !differ; s++)
      for (int t = s + 1; t < d.ls && !differ; t++)
        differ =
            d.site_pattern[s] == d.site_pattern[t] && std::fabs(est.rate[s] - est.rate[t]) > 1e-3;
    EXPECT_TRUE(differ);
  }
  EXPECT_NEAR(est.mean, mean, 1e-12);
  EXPECT_NEAR(est.variance, square - mean * mean, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, SiteRateCases,
    ::testing::Values(
        RateCase{"unrooted5", "((t1,t2),t3,(t4,t5));", 5, 20, 1, 0, 0, 0, true},
        RateCase{"rooted6_ambiguous", "(((t1,t2),t3),((t4,t5),t6));", 6, 16, 1, 0, 0, 0, false},
        RateCase{"genes2_Mgene2", "((t1,t2),t3,(t4,t5));", 5, 18, 2, 2, 0, 0, true},
        RateCase{"genes3_gamma_per_gene", "((t1,t2),t3,(t4,t5));", 5, 18, 3, 2, 1, 0, true},
        RateCase{"correlated", "((t1,t2),t3,(t4,t5));", 5, 12, 1, 0, 0, 0.6, true}));

TEST(SiteRates, EqualClassLikelihoodsGiveTheFirstClass) {
  // A pattern whose every class is equally likely: branch lengths 0 make all classes give the
  // same site likelihood, and the classes are equally probable.
  auto r = testing::make_run("((t1,t2),t3,(t4,t5));", 5,
                             Columns{{"AAAAA", "CCCCC"}, {2, 1}, {0, 2}, {}}, true, HKY85);
  r->com.alpha = 0.5;
  r->com.fix_alpha = 0;
  testing::prepare(*r);
  for (int b = 0; b < r->com.ntime; b++) r->x[b] = 0;
  r->x[r->com.ntime] = 2;
  r->x[r->com.np - 1] = 0.5;
  const SiteRateEstimates est = estimate_site_rates(*r->ctx, r->x.data(), r->com.np);
  EXPECT_EQ(est.best_class[0], 0);
  EXPECT_EQ(est.best_class[1], 0);
  EXPECT_NEAR(est.rate[0], 1, 1e-12);  // the mean of the classes' rates
}

TEST(SiteRates, AColumnMissingInEverySequenceGivesTheFirstClass) {
  // Every class gives the all-missing column the likelihood 1, up to the rounding of the row
  // sums of the matrices, which would otherwise pick a class by its last bits.
  for (const double alpha : {0.3, 0.7, 2.0})
    for (const int K : {4, 8}) {
      auto r = testing::make_run("((t1,t2),t3,(t4,t5));", 5,
                                 Columns{{"ACAGT", "-----", "CCTCC"}, {3, 2, 1}, {0, 3}, {}}, false,
                                 HKY85);
      r->com.alpha = alpha;
      r->com.fix_alpha = 0;
      r->com.ncatG = K;
      testing::prepare(*r);
      std::mt19937 rng(7);
      std::uniform_real_distribution<double> len(0.05, 0.9);
      for (int b = 0; b < r->com.ntime; b++) r->x[b] = len(rng);
      r->x[r->com.ntime] = 3;
      r->x[r->com.np - 1] = alpha;
      const SiteRateEstimates est = estimate_site_rates(*r->ctx, r->x.data(), r->com.np);
      EXPECT_EQ(est.best_class[1], 0) << "alpha " << alpha << ", " << K << " classes";
      EXPECT_NEAR(est.rate[1], 1, 1e-10) << "alpha " << alpha << ", " << K << " classes";
    }
}

TEST(SiteRates, APatternOfNoLikelihoodGetsTheFitsFloorAndNoNotANumber) {
  // Branch lengths of zero (as fixed from a tree file) make the change in AACAA impossible in
  // every class. The fit counts such a pattern at the likelihood 1e-70; so do the site rates,
  // and the pattern's rate is 0. With correlated rates every site after it stays a number.
  for (const double rho : {0.0, 0.5}) {
    auto r =
        testing::make_run("((t1,t2),t3,(t4,t5));", 5,
                          Columns{{"AAAAA", "AACAA", "CCCCC"}, {2, 1, 1}, {0, 3}, {}}, true, HKY85);
    r->com.alpha = 0.5;
    r->com.fix_alpha = 0;
    r->com.rho = rho;
    r->com.fix_rho = rho != 0 ? 0 : 1;
    r->com.ncatG = 4;
    testing::prepare(*r);
    for (int b = 0; b < r->com.ntime; b++) r->x[b] = 0;
    r->x[r->com.ntime] = 2;
    r->x[r->com.ntime + 1] = 0.5;
    if (rho != 0) r->x[r->com.np - 1] = rho;
    const SiteRateEstimates est = estimate_site_rates(*r->ctx, r->x.data(), r->com.np);
    EXPECT_TRUE(std::isfinite(est.lnL)) << "rho " << rho;
    EXPECT_TRUE(std::isfinite(est.mean)) << "rho " << rho;
    for (double rate : est.rate) EXPECT_TRUE(std::isfinite(rate)) << "rho " << rho;
    if (rho == 0) {
      EXPECT_EQ(est.rate[1], 0);
      EXPECT_DOUBLE_EQ(est.lnf[1], std::log(1e-70));
      EXPECT_NEAR(est.rate[0], 1, 1e-12);
    }
  }
}

TEST(SiteRates, RescaledLikelihoodsGiveTheSameRates) {
  // 210 tips: the clade of 206 is rescaled; its rates equal those of the same run unscaled.
  std::string text = "((";
  for (int i = 1; i <= 206; i++) text += testing::tip_name(i) + (i < 206 ? "," : "");
  text += "),t207,(t208,t209,t210));";
  const Columns cols = testing::random_columns(210, 6, 1, true, 9);
  auto scaled = testing::make_run(text, 210, cols, true, HKY85);
  auto plain = testing::make_run(text, 210, cols, true, HKY85);
  for (AncestralRun* r : {scaled.get(), plain.get()}) {
    r->com.alpha = 0.5;
    r->com.fix_alpha = 0;
    testing::prepare(*r);
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> len(0.005, 0.05);
    for (int b = 0; b < r->com.ntime; b++) r->x[b] = len(rng);
    r->x[r->com.ntime] = 3;
    r->x[r->com.np - 1] = 0.4;
  }
  ASSERT_GT(scaled->ctx->store.nscale, 0);
  plain->ctx->store.nscale = 0;
  const SiteRateEstimates a = estimate_site_rates(*scaled->ctx, scaled->x.data(), scaled->com.np);
  const SiteRateEstimates b = estimate_site_rates(*plain->ctx, plain->x.data(), plain->com.np);
  EXPECT_NEAR(a.lnL, b.lnL, 1e-9 * std::fabs(b.lnL));
  for (int h = 0; h < 6; h++) {
    EXPECT_NEAR(a.rate[h], b.rate[h], 1e-9) << h;
    EXPECT_EQ(a.best_class[h], b.best_class[h]) << h;
    EXPECT_NEAR(a.lnf[h], b.lnf[h], 1e-9 * std::fabs(b.lnf[h])) << h;
  }
}

TEST(SiteRates, RescaledPatternsOfNoLikelihoodInAnyClassGetTheFloorAndNoNotANumber) {
  // Branch lengths of 0 on the tree of 210 tips (the clade of 206 rescaled): the random columns
  // are impossible in every class, which then holds the log of 0; the constant one is not.
  std::string text = "((";
  for (int i = 1; i <= 206; i++) text += testing::tip_name(i) + (i < 206 ? "," : "");
  text += "),t207,(t208,t209,t210));";
  Columns cols = testing::random_columns(210, 4, 1, true, 9);
  cols.patterns.push_back(std::string(210, 'A'));
  cols.weights.push_back(2);
  cols.gene_start = {0, 5};
  cols.sites.clear();
  auto r = testing::make_run(text, 210, cols, true, HKY85);
  r->com.alpha = 0.5;
  r->com.fix_alpha = 0;
  testing::prepare(*r);
  ASSERT_GT(r->ctx->store.nscale, 0);
  for (int b = 0; b < r->com.ntime; b++) r->x[b] = 0;
  r->x[r->com.ntime] = 3;
  r->x[r->com.np - 1] = 0.4;
  const SiteRateEstimates est = estimate_site_rates(*r->ctx, r->x.data(), r->com.np);
  for (int h = 0; h < 4; h++) {
    EXPECT_EQ(est.rate[h], 0) << h;
    EXPECT_DOUBLE_EQ(est.lnf[h], std::log(1e-70)) << h;
  }
  EXPECT_NEAR(est.rate[4], 1, 1e-12);  // the mean of the classes' rates
  EXPECT_TRUE(std::isfinite(est.lnL));
  EXPECT_TRUE(std::isfinite(est.mean));
}

}  // namespace
}  // namespace tavlik
