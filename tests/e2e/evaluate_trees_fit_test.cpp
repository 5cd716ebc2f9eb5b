// Statistical runs of tree evaluation (runmode 0) through the built program: estimates from data
// simulated with known parameters, and standard errors against the spread over replicates.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "e2e/evaluation_reference.h"
#include "support/matrix_exponential.h"
#include "support/test_support.h"

namespace tavlik {
namespace {

using testing::FitBlock;
using testing::read_file;
using testing::RefTree;
using testing::run_tavlik;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;

using Options = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> simulate(const RefTree& tree, const testing::RefModel& model, int ls,
                                  const std::vector<double>& rates, std::mt19937& rng) {
  return testing::as_text(testing::simulate_alignment(
      tree, ls, model.pi.data(),
      [&](int, double t, double P[16]) {
        const auto E = testing::matrix_exponential(model.Q, 4, t);
        std::copy(E.begin(), E.end(), P);
      },
      [&](std::mt19937& g) {
        return rates.empty() ? 1.0 : rates[g() % static_cast<unsigned>(rates.size())];
      },
      rng));
}

/// Runs runmode 0 on one tree (its text in the tree file), `input` on standard input, and
/// returns its fit block; `report` gets the report when given.
FitBlock fit_with_tree(const std::vector<std::string>& names, const std::vector<std::string>& seqs,
                       const std::string& tree, const Options& extra, const std::string& input = "",
                       std::string* report = nullptr) {
  TempDir dir;
  Options opt{{"seqfile", "seq.nuc"}, {"outfile", "out.txt"}, {"treefile", "tree.trees"},
              {"noisy", "0"},         {"verbose", "0"},       {"runmode", "0"}};
  opt.insert(opt.end(), extra.begin(), extra.end());
  write_file(dir.file("tavlik.ctl"), testing::control_file(opt));
  write_file(dir.file("seq.nuc"), testing::sequential_alignment(names, seqs));
  write_file(dir.file("tree.trees"), std::to_string(names.size()) + " 1\n" + tree + "\n");
  const RunResult r = run_tavlik(dir.path(), "", input);
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string text = read_file(dir.file("out.txt"));
  if (report) *report = text;
  FitBlock fit;
  EXPECT_TRUE(testing::parse_fit(text, 1, fit)) << text;
  return fit;
}

/// Runs runmode 0 on one tree without lengths and returns its fit block.
FitBlock fit_in_program(const std::vector<std::string>& names, const std::vector<std::string>& seqs,
                        const RefTree& tree, const Options& extra) {
  return fit_with_tree(names, seqs, testing::tree_text(tree, names, false), extra);
}

struct RecoveryCase {
  const char* label;
  int model;
  std::vector<double> rates;
  bool gamma;
  double rate_tolerance;  // relative, for each substitution-rate parameter
};
void PrintTo(const RecoveryCase& c, std::ostream* os) {
  *os << c.label;
}

class ParameterRecovery : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(ParameterRecovery, EstimatesNearTheTruthAndLnLAtLeastTheTrueOne) {
  const RecoveryCase& c = GetParam();
  const int ns = 12, ls = 5000, K = 4;
  const double alpha = 0.5;
  std::mt19937 rng(1000 + 10 * c.model + c.gamma);
  const RefTree tree = testing::random_tree(ns, 0.03, 0.3, rng, {3});
  const auto names = testing::numbered_names(ns);
  const auto truth = testing::reference_model(c.model, c.rates, {0.2, 0.3, 0.28, 0.22});
  const auto rates = c.gamma ? testing::discrete_gamma_rates(alpha, K) : std::vector<double>{};
  const auto seqs = simulate(tree, truth, ls, rates, rng);

  Options extra{{"model", std::to_string(c.model)}, {"kappa", "2"}, {"fix_kappa", "0"}};
  if (c.gamma) extra.insert(extra.end(), {{"fix_alpha", "0"}, {"alpha", "0.3"}, {"ncatG", "4"}});
  const FitBlock fit = fit_in_program(names, seqs, tree, extra);
  const int nrate = static_cast<int>(c.rates.size());
  ASSERT_EQ(fit.ntime, 2 * ns - 3);
  ASSERT_EQ(fit.np, fit.ntime + nrate + (c.gamma ? 1 : 0));
  ASSERT_EQ(static_cast<int>(fit.x.size()), fit.np);

  // lnL at the true parameters with the frequencies the program uses (observed ones, except
  // for the models that fix or derive them): the maximum cannot be below it, and for a correct
  // model twice the gain is chi-square with np degrees of freedom, far below 2 np.
  const auto used = testing::reference_model(c.model, c.rates, testing::base_frequencies(seqs));
  testing::ColumnLikelihood reference(tree, used, rates);
  const double lnL_true = reference.alignment(seqs);
  EXPECT_GE(fit.lnL, lnL_true - 1e-6);
  EXPECT_LT(fit.lnL - lnL_true, fit.np);

  double length = 0;
  for (int v = 0; v < tree.nnodes(); v++)
    if (v != tree.root) length += tree.blength[v];
  EXPECT_NEAR(fit.tree_length, length, 0.05 * length);
  for (int i = 0; i < nrate; i++)
    EXPECT_NEAR(fit.x[fit.ntime + i], c.rates[i], c.rate_tolerance * c.rates[i]) << "rate " << i;
  if (c.gamma) {
    EXPECT_NEAR(fit.x[fit.ntime + nrate], alpha, 0.2 * alpha);
  }
}

// Kappa-like parameters within 15%; the five REV and eleven UNREST rates are each estimated
// from fewer substitutions, within 25%.
const std::vector<double> kRev{3.5, 0.6, 1.3, 0.8, 0.5};
const std::vector<double> kUnrest{2.6, 0.5, 0.8, 2.2, 0.6, 0.5, 0.7, 0.5, 3.0, 0.6, 0.9};

std::vector<RecoveryCase> recovery_cases() {
  const std::vector<RecoveryCase> models{
      {"jc69", testing::kJC69, {}, false, 0},
      {"k80", testing::kK80, {3}, false, 0.15},
      {"f84", testing::kF84, {2}, false, 0.15},
      {"hky85", testing::kHKY85, {4}, false, 0.15},
      {"tn93", testing::kTN93, {6, 3}, false, 0.15},
      {"rev", testing::kREV, kRev, false, 0.25},
      {"unrest", testing::kUNREST, kUnrest, false, 0.25},
  };
  std::vector<RecoveryCase> cases;
  for (const auto& m : models) {
    cases.push_back(m);
    RecoveryCase g = m;
    g.gamma = true;
    cases.push_back(g);
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EvaluateTrees, ParameterRecovery, ::testing::ValuesIn(recovery_cases()),
                         [](const auto& info) {
                           return std::string(info.param.label) +
                                  (info.param.gamma ? "_gamma" : "");
                         });

// Correlated rates (the auto-discrete gamma) with rho fixed at its ends: neighbouring sites are
// then in the same class (+1), or in mirrored classes (-1), so that the whole alignment is in
// one class k, or alternates between k and K - 1 - k. Both counted as outside the model: every
// site at the likelihood's floor, status 0.
TEST(EvaluateTreesCorrelatedRates, RhoAtItsEndsKeepsOrMirrorsTheClassAlongTheSites) {
  std::mt19937 rng(77);
  const RefTree tree = testing::random_tree(5, 0.05, 0.3, rng, {3});
  const auto names = testing::numbered_names(5);
  const int K = 4;
  const auto rates = testing::discrete_gamma_rates(0.5, K);
  const auto truth = testing::reference_model(testing::kHKY85, {2}, {0.3, 0.2, 0.2, 0.3});
  const auto seqs = simulate(tree, truth, 150, rates, rng);
  const auto used = testing::reference_model(testing::kHKY85, {2}, testing::base_frequencies(seqs));
  // ln f of each site in each class alone.
  const int ls = static_cast<int>(seqs[0].size());
  std::vector<std::vector<double>> site(K, std::vector<double>(ls));
  for (int k = 0; k < K; k++) {
    testing::ColumnLikelihood in_class(tree, used, {rates[k]});
    for (int h = 0; h < ls; h++) {
      std::string column;
      for (const auto& s : seqs) column += s[h];
      site[k][h] = in_class.column(column);
    }
  }
  for (const int end : {1, -1}) {
    // The classes' paths through the sites, each of probability 1/K.
    std::vector<double> path(K, -std::log(static_cast<double>(K)));
    for (int k = 0; k < K; k++)
      for (int h = 0; h < ls; h++) path[k] += site[end > 0 || h % 2 == 0 ? k : K - 1 - k][h];
    const double top = *std::max_element(path.begin(), path.end());
    double sum = 0;
    for (double v : path) sum += std::exp(v - top);
    const double want = top + std::log(sum);

    const FitBlock fit = fit_with_tree(names, seqs, testing::tree_text(tree, names, true),
                                       {{"model", "4"},
                                        {"kappa", "2"},
                                        {"fix_kappa", "1"},
                                        {"alpha", "0.5"},
                                        {"fix_alpha", "1"},
                                        {"ncatG", "4"},
                                        {"rho", std::to_string(end)},
                                        {"fix_rho", "1"}},
                                       "2\n");
    // The mirrored matrix is built from normal tails cut at 20: 1e-4.
    EXPECT_NEAR(fit.lnL, want, 1e-4) << "rho " << end;
  }
}

// The dated clock with a tip 19 time units (1900 years) older than the others: the root starts
// one unit above it, and the rate at 1 put every branch at saturation, where the likelihood is
// flat; the fit stopped at its start (kappa 2, lnL 1000 units low) with status 0.
TEST(EvaluateTreesDatedClock, AnOldTipIsFittedFromTheStart) {
  // Ages in years before the youngest tips: A 0, B 10, C 20, D 0, E 1900; inner nodes 30, 40, 60,
  // the root 2100; 2e-4 substitutions per site and year.
  RefTree tree;
  tree.ntips = 5;
  tree.root = 8;
  tree.parent = {5, 5, 6, 7, 8, 6, 7, 8, -1};
  const double age[] = {0, 10, 20, 0, 1900, 30, 40, 60, 2100};
  tree.blength.assign(9, 0.0);
  for (int v = 0; v < 8; v++) tree.blength[v] = (age[tree.parent[v]] - age[v]) * 2e-4;
  const std::vector<std::string> names{"A_2000", "B_1990", "C_1980", "D_2000", "E_100"};
  std::mt19937 rng(2100);
  const auto truth = testing::reference_model(testing::kHKY85, {4}, {0.3, 0.2, 0.2, 0.3});
  const auto seqs = simulate(tree, truth, 1000, {}, rng);

  std::string report;
  const FitBlock fit = fit_with_tree(
      names, seqs, "((((A_2000,B_1990),C_1980),D_2000),E_100);",
      {{"clock", "3"}, {"model", "4"}, {"kappa", "2"}, {"fix_kappa", "0"}}, "", &report);

  // The maximum is at least the likelihood at the true parameters (with the observed
  // frequencies the program uses), and kappa comes near its true value.
  const auto used = testing::reference_model(testing::kHKY85, {4}, testing::base_frequencies(seqs));
  const double lnL_true = testing::ColumnLikelihood(tree, used, {}).alignment(seqs);
  EXPECT_GE(fit.lnL, lnL_true - 1e-6);
  EXPECT_NEAR(fit.x.back(), 4, 0.8);
  EXPECT_EQ(report.find("check convergence"), std::string::npos);
}

// The reported standard errors of kappa and of a long branch agree with the spread of the
// estimates over replicates simulated with the same truth.
TEST(EvaluateTreesStandardErrors, AgreeWithTheSpreadOverReplicates) {
  RefTree tree;
  tree.ntips = 5;
  tree.root = 7;
  tree.parent = {5, 5, 7, 6, 6, 7, 7, -1};
  tree.blength = {0.5, 0.1, 0.2, 0.15, 0.25, 0.12, 0.08, 0};
  const auto names = testing::numbered_names(5);
  const double kappa = 4;
  const auto truth = testing::reference_model(testing::kHKY85, {kappa}, {0.2, 0.3, 0.3, 0.2});
  const int reps = 30, ls = 1500;
  std::mt19937 rng(4242);
  std::vector<double> kappa_hat, kappa_se, branch_hat, branch_se;
  for (int rep = 0; rep < reps; rep++) {
    const auto seqs = simulate(tree, truth, ls, {}, rng);
    const FitBlock fit = fit_in_program(
        names, seqs, tree, {{"model", "4"}, {"kappa", "2"}, {"fix_kappa", "0"}, {"getSE", "1"}});
    ASSERT_EQ(fit.np, 8);
    ASSERT_EQ(fit.se.size(), fit.x.size());
    int b1 = -1;  // the branch leading to s1, node 1 as the report numbers it
    for (size_t b = 0; b < fit.branches.size(); b++)
      if (fit.branches[b].second == 1) b1 = static_cast<int>(b);
    ASSERT_GE(b1, 0);
    kappa_hat.push_back(fit.x[fit.ntime]);
    kappa_se.push_back(fit.se[fit.ntime]);
    branch_hat.push_back(fit.x[b1]);
    branch_se.push_back(fit.se[b1]);
  }
  auto mean = [](const std::vector<double>& v) {
    double s = 0;
    for (double d : v) s += d;
    return s / static_cast<double>(v.size());
  };
  auto sd = [&](const std::vector<double>& v) {
    const double m = mean(v);
    double s = 0;
    for (double d : v) s += (d - m) * (d - m);
    return std::sqrt(s / static_cast<double>(v.size() - 1));
  };
  // With 30 replicates the spread itself is known to about 13%.
  EXPECT_NEAR(sd(kappa_hat) / mean(kappa_se), 1.0, 0.3)
      << "sd " << sd(kappa_hat) << " mean SE " << mean(kappa_se);
  EXPECT_NEAR(sd(branch_hat) / mean(branch_se), 1.0, 0.3)
      << "sd " << sd(branch_hat) << " mean SE " << mean(branch_se);
  EXPECT_NEAR(mean(kappa_hat), kappa, 3 * sd(kappa_hat) / std::sqrt(1.0 * reps));
  EXPECT_NEAR(mean(branch_hat), 0.5, 3 * sd(branch_hat) / std::sqrt(1.0 * reps));
}

}  // namespace
}  // namespace tavlik
