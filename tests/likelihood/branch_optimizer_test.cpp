// Branch-by-branch optimisation: the Newton steps on functions whose optimum is known, the
// edge cases of minB on simulated data, and minB against ming2 on small trees for every
// model with and without gamma, several genes and the non-homogeneous options.
#include "likelihood/branch_optimizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/fatal_error.h"
#include "likelihood/branch_test_util.h"
#include "likelihood/fit_tree.h"
#include "likelihood/likelihood.h"
#include "support/test_support.h"

namespace tavlik {
namespace {

using testing::BranchCase;
using testing::simulated_run;

/// A function of the branch length and its derivatives, recording every point it is asked for.
struct Probe {
  Probe(std::function<double(double)> f, std::function<double(double)> g,
        std::function<double(double)> H)
      : f(std::move(f)), g(std::move(g)), H(std::move(H)) {}
  std::function<double(double)> f, g, H;
  std::vector<double> values_at, derivatives_at;
  double value(double t) {
    values_at.push_back(t);
    return f(t);
  }
  double derivatives(double t, double* dg, double* dH) {
    derivatives_at.push_back(t);
    *dg = g(t);
    *dH = H(t);
    return f(t);
  }
  double run(double t0, bool first_cycle, double e, double& F) {
    F = f(t0);
    return optimise_branch_length(
        t0, F, first_cycle, e, [&](double t) { return value(t); },
        [&](double t, double* a, double* b) { return derivatives(t, a, b); });
  }
};

TEST(NewtonSteps, AnOptimumBelowTheBoundStopsAt99PercentFirstAndReachesTheBoundLater) {
  // f = t + t^2 decreases towards the lower bound 1e-8.
  Probe p{[](double t) { return t + t * t; }, [](double t) { return 1 + 2 * t; },
          [](double) { return 2.0; }};
  double F = 0;
  const double first = p.run(0.1, true, 0.0005, F);
  ASSERT_FALSE(p.values_at.empty());
  EXPECT_NEAR(p.values_at[0], 0.1 + 0.99 * (1e-8 - 0.1), 1e-15);  // 99 % of the way to the bound
  EXPECT_GT(first, 1e-8);
  const double second = p.run(first, false, 0.0005, F);
  EXPECT_EQ(second, 1e-8);
  EXPECT_EQ(F, 1e-8 + 1e-16);
}

TEST(NewtonSteps, AnOvershootingStepIsCutByFactorsOfFour) {
  // f = -exp(-(t - 2)^2): from 2.5 the Newton step lands on 1.5, where f is no lower; a quarter
  // of it (2.25) is.
  auto f = [](double t) { return -std::exp(-(t - 2) * (t - 2)); };
  Probe p{f, [](double t) { return 2 * (t - 2) * std::exp(-(t - 2) * (t - 2)); },
          [](double t) { return (2 - 4 * (t - 2) * (t - 2)) * std::exp(-(t - 2) * (t - 2)); }};
  double F = 0;
  p.run(2.5, true, 0.0005, F);
  ASSERT_GE(p.values_at.size(), 2u);
  EXPECT_DOUBLE_EQ(p.values_at[0], 1.5);
  EXPECT_DOUBLE_EQ(p.values_at[1], 2.25);
  EXPECT_LT(F, f(2.5));
}

TEST(NewtonSteps, NeverIncreasesAndTakesAtMostTenSteps) {
  // f = (t - 1)^4 converges slowly under Newton steps: the tenth accepted step ends the branch.
  Probe p{[](double t) { return std::pow(t - 1, 4); },
          [](double t) { return 4 * std::pow(t - 1, 3); },
          [](double t) { return 12 * std::pow(t - 1, 2); }};
  double F = 0;
  const double F0 = std::pow(3.0 - 1, 4);
  const double t = p.run(3, false, 1e-14, F);
  EXPECT_EQ(p.derivatives_at.size(), 10u);
  EXPECT_LT(F, F0);
  EXPECT_EQ(F, std::pow(t - 1, 4));
  for (size_t i = 1; i < p.derivatives_at.size(); i++)
    EXPECT_LT(std::fabs(p.derivatives_at[i] - 1), std::fabs(p.derivatives_at[i - 1] - 1));
}

TEST(NewtonSteps, AStepThatRoundsToTheLengthItselfEndsTheBranchThere) {
  // At its optimum f is flat to rounding: every trial is rejected, the steps are quartered until
  // one rounds to t = 0.5 itself, and then the branch ends (a smaller step would give t again)
  // with t and F as they were.
  Probe p{[](double) { return 1.0; }, [](double) { return -1e-12; }, [](double) { return 1.0; }};
  double F = 0;
  const double t = p.run(0.5, false, 0.0005, F);
  EXPECT_EQ(t, 0.5);
  EXPECT_EQ(F, 1.0);
  ASSERT_FALSE(p.values_at.empty());
  EXPECT_EQ(p.values_at.back(), 0.5);
  for (size_t i = 0; i + 1 < p.values_at.size(); i++) EXPECT_GT(p.values_at[i], 0.5);
  // 1e-12 / 4^k rounds into 0.5 once it is below half a unit in the last place there (2^-54).
  EXPECT_EQ(p.values_at.size(), 9u);
}

/// The fit of a run as the evaluation of a tree does it, with the console and the round log
/// captured.
struct Fit {
  FitResult result;
  std::vector<double> x;
  std::string console;
  std::string rounds;
};

Fit fit_run(testing::ModelRun& run, int noisy = 0) {
  LikelihoodContext& ctx = *run.ctx;
  testing::CapturedConsole shown;
  run.console.out = shown.file;
  run.com.noisy = noisy;
  const int np = run.com.np;
  Fit fit;
  fit.x.assign(run.x.begin(), run.x.begin() + np);
  clamp_starting_values(ctx, fit.x.data());
  FitSpace space;
  set_fit_bounds(ctx, np, space);
  FitRequest request;
  std::FILE* log = std::tmpfile();
  request.trace = log;
  fit.result =
      fit_tree(ctx, fit.x.data(), np, evaluate_likelihood(ctx, fit.x.data(), np), request, space);
  fit.console = shown.text();
  fit.rounds = testing::slurp_stream(log);
  std::fclose(log);
  run.console.out = run.quiet;
  return fit;
}

TEST(MinB, OnlyBranchLengthsTakeOneRoundWithoutPhaseOne) {
  auto run = simulated_run(BranchCase{"jc69", JC69, false}, 1);
  ASSERT_EQ(run->com.np, run->com.ntime);
  const Fit fit = fit_run(*run, 3);
  EXPECT_NE(fit.console.find("\nRound 1 phase II: Blengths (9, e=5.000e-04)\n"), std::string::npos)
      << fit.console;
  EXPECT_EQ(fit.console.find("phase I:"), std::string::npos);
  EXPECT_EQ(fit.console.find("Round 2"), std::string::npos);
  EXPECT_NE(fit.console.find("lnL0 =    "), std::string::npos);
  EXPECT_NE(fit.console.find("Cycle  1: "), std::string::npos);
}

TEST(MinB, EverySingleBranchLikelihoodAgreesWithTheRunningObjective) {
  // At noisy 9 a difference above 1e-5 between the single-branch -lnL at a branch's current
  // length and the objective carried from branch to branch is reported.
  for (const BranchCase& c :
       {BranchCase{"hky85_gamma", HKY85, true}, BranchCase{"tn93_gamma_mgene2", TN93, true, 2, 2},
        BranchCase{"k80_nhomo2", K80, false, 1, 0, 2}}) {
    auto run = simulated_run(c, 1);
    const Fit fit = fit_run(*run, 9);
    EXPECT_NE(fit.console.find("Cycle  1: "), std::string::npos) << c.label;
    EXPECT_EQ(fit.console.find("warning rounding error?"), std::string::npos) << c.label << "\n"
                                                                              << fit.console;
  }
}

TEST(MinB, BranchesOfIdenticalSequencesSettleAtTheLowerBound) {
  BranchCase c{"jc69", JC69, false};
  c.identical = true;
  auto run = simulated_run(c, 1);
  const Fit fit = fit_run(*run);
  for (int b = 0; b < run->com.ntime; b++) EXPECT_EQ(fit.x[b], 1e-8) << "branch " << b;
}

TEST(MinB, RootBranchListAndChildrenAreAsBeforeAndXHoldsTheLengths) {
  auto run = simulated_run(BranchCase{"hky85_gamma", HKY85, true}, 1);
  const TreeState before = *run->tree;
  const Fit fit = fit_run(*run);
  const TreeState& t = *run->tree;
  EXPECT_EQ(t.tree.root, before.tree.root);
  ASSERT_EQ(t.tree.nbranch, before.tree.nbranch);
  for (int b = 0; b < t.tree.nbranch; b++) {
    EXPECT_EQ(t.tree.branch_nodes[b], before.tree.branch_nodes[b]) << "branch " << b;
    EXPECT_EQ(fit.x[b], t.nodes[t.tree.branch_nodes[b][1]].blength) << "branch " << b;
  }
  for (int v = 0; v < t.tree.nnode; v++) {
    ASSERT_EQ(t.nodes[v].nchild, before.nodes[v].nchild) << "node " << v;
    for (int i = 0; i < t.nodes[v].nchild; i++)
      EXPECT_EQ(t.nodes[v].child[i], before.nodes[v].child[i]) << "node " << v;
  }
  // The estimates are a fit: the likelihood at x is the one reported.
  EXPECT_NEAR(evaluate_likelihood(*run->ctx, fit.x.data(), run->com.np), fit.result.f,
              1e-9 * fit.result.f);
}

TEST(MinB, TheObjectiveNeverIncreasesFromRoundToRound) {
  auto run = simulated_run(BranchCase{"tn93_gamma", TN93, true}, 1);
  const Fit fit = fit_run(*run);
  std::istringstream in(fit.rounds);
  std::string line;
  double previous = 1e300;
  int rounds = 0;
  while (std::getline(in, line)) {
    int r = 0;
    double f = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %lf x ", &r, &f), 2) << line;
    EXPECT_EQ(r, rounds + 1);
    EXPECT_LE(f, previous + 1e-5) << "round " << r;  // the log rounds to 5 decimals
    previous = f;
    rounds++;
  }
  EXPECT_GE(rounds, 2);
  EXPECT_LE(fit.result.f, previous + 1e-5);
}

TEST(MinB, WithoutBranchLengthsTheRunStops) {
  auto run = simulated_run(BranchCase{"hky85", HKY85, false}, 1);
  run->com.ntime = 0;
  double f = 1;
  Ming2Space ming2;
  BranchSpace space;
  try {
    minB(*run->ctx, nullptr, &f, run->x.data(), {}, ming2, space);
    ADD_FAILURE() << "no stop";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.message(), "minB: should not come here");
  }
}

TEST(MinB, UnrestIsFittedByMing2) {
  auto a = simulated_run(BranchCase{"unrest", UNREST, false}, 1);
  auto b = simulated_run(BranchCase{"unrest", UNREST, false}, 0);
  EXPECT_FALSE(fits_branch_by_branch(*a->ctx));
  const Fit fa = fit_run(*a), fb = fit_run(*b);
  EXPECT_EQ(fa.result.f, fb.result.f);
  EXPECT_EQ(fa.x, fb.x);
}

class SameOptimum : public ::testing::TestWithParam<BranchCase> {};

TEST_P(SameOptimum, MinBReachesTheLikelihoodOfMing2) {
  const BranchCase c = GetParam();
  auto by_branch = simulated_run(c, 1);
  auto together = simulated_run(c, 0);
  ASSERT_TRUE(fits_branch_by_branch(*by_branch->ctx));
  const Fit b = fit_run(*by_branch), t = fit_run(*together);
  // One kappa per branch leaves flat directions (a short branch's kappa drifts towards its
  // bound while lnL creeps by less than minB's stopping rule sees): there the likelihood agrees
  // more loosely and only the branch lengths are compared.
  const bool flat = c.nhomo == 2;
  EXPECT_NEAR(b.result.f, t.result.f, flat ? 0.05 : 2e-3)
      << "minB " << b.result.f << " ming2 " << t.result.f;
  const int compared = flat ? by_branch->com.ntime : by_branch->com.np;
  for (int i = 0; i < compared; i++)
    EXPECT_NEAR(b.x[i], t.x[i], 0.02 * std::fabs(t.x[i]) + 0.002) << "parameter " << i;
}

std::vector<BranchCase> optimum_cases() {
  return {
      {"jc69", JC69, false},
      {"jc69_gamma", JC69, true},
      {"k80", K80, false},
      {"k80_gamma", K80, true},
      {"f81", F81, false},
      {"f81_gamma", F81, true},
      {"f84", F84, false},
      {"f84_gamma", F84, true},
      {"hky85", HKY85, false},
      {"hky85_gamma", HKY85, true},
      {"tn93", TN93, false},
      {"tn93_gamma", TN93, true},
      {"rev", REV, false},
      {"rev_gamma", REV, true},
      {"hky85_gamma_gene_rates", HKY85, true, 2, 0},
      {"tn93_mgene2", TN93, false, 2, 2},
      {"hky85_gamma_mgene3", HKY85, true, 3, 3},
      {"hky85_mgene4", HKY85, false, 2, 4},
      {"hky85_gamma_gene_alphas", HKY85, true, 2, 0, 0, true, 1},
      {"hky85_gamma_nhomo1", HKY85, true, 1, 0, 1},
      {"hky85_nhomo2", HKY85, false, 1, 0, 2},
      {"k80_gamma_nhomo2", K80, true, 1, 0, 2},
      {"hky85_gamma_ambiguous", HKY85, true, 1, 0, 0, false},
  };
}

INSTANTIATE_TEST_SUITE_P(EveryModel, SameOptimum, ::testing::ValuesIn(optimum_cases()),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tavlik
