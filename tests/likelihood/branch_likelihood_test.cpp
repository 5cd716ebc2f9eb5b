// The single-branch likelihoods after the root moved to a branch: against the full evaluation of
// the same tree with that branch changed, their derivatives against differences of their values,
// PathPartials against a full evaluation of the moved tree, the kernels against each other, the
// guards, and every number against the thread count.
#include "likelihood/branch_likelihood.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/fatal_error.h"
#include "likelihood/branch_test_util.h"
#include "likelihood/fit_tree.h"
#include "likelihood/likelihood.h"
#include "likelihood/parameters.h"
#include "support/test_support.h"
#include "tree/reroot.h"

namespace tavlik {
namespace {

using testing::BranchCase;
using testing::simulated_run;

void expect_relative(double got, double want, double tol, const std::string& what) {
  EXPECT_NEAR(got, want, tol * std::fabs(want)) << what << ": got " << got << " want " << want;
}

bool with_classes(const LikelihoodContext& ctx) {
  return ctx.layout.function == LikelihoodFunction::kLfundG;
}

double branch_value(LikelihoodContext& ctx, double t, int s, int r, const double* xsub,
                    BranchSpace& space) {
  return with_classes(ctx) ? lfunt_SiteClass(ctx, t, s, r, xsub, space)
                           : lfunt(ctx, t, s, r, xsub, space);
}

double branch_derivatives(LikelihoodContext& ctx, double t, int s, int r, const double* xsub,
                          double* g, double* H, BranchSpace& space) {
  return with_classes(ctx) ? lfuntdd_SiteClass(ctx, t, s, r, xsub, g, H, space)
                           : lfuntdd(ctx, t, s, r, xsub, g, H, space);
}

/// Branch lengths and the other parameters away from their starting values, so that gene rates,
/// per-branch kappas and frequencies all matter.
std::vector<double> varied_parameters(const testing::ModelRun& run, unsigned seed) {
  const RunOptions& com = run.com;
  const LikelihoodContext& ctx = *run.ctx;
  std::vector<double> x(run.x.begin(), run.x.begin() + com.np);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> len(0.03, 0.4), u(0.7, 1.4), f(-0.5, 0.5);
  for (int b = 0; b < com.ntime; b++) x[b] = len(rng);
  int k = com.ntime;
  for (int g = 0; g < ctx.layout.ngene_rates; g++) x[k++] = u(rng);
  for (int i = 0; i < com.nrate; i++, k++) x[k] *= 1.5 * u(rng);
  for (int i = 0; i < 3 * ctx.layout.nfreq_sets; i++) x[k++] = f(rng);
  for (int i = 0; i < com.alpha_count; i++, k++) x[k] *= u(rng);
  return x;
}

/// Moves the root to the child end of branch b and recomputes the moved path, as BranchRounds
/// does; returns the branch's ends (child a, root s).
std::pair<int, int> move_root_to_branch(LikelihoodContext& ctx, int b, const double* xsub) {
  TreeState& t = ctx.tree;
  const int a = t.tree.branch_nodes[b][0], s = t.tree.branch_nodes[b][1];
  auto& valid = ctx.store.still_valid;
  std::fill(valid.begin(), valid.end(), 1);
  MoveRootTo(t, s, ctx.com.nhomo == 2, [&](int p) {
    if (t.nodes[p].nchild > 0) valid[p] = 0;
  });
  PathPartials(ctx, xsub, a);
  return {a, s};
}

void move_root_back(LikelihoodContext& ctx, int root) {
  MoveRootTo(ctx.tree, root, ctx.com.nhomo == 2);
  std::fill(ctx.store.still_valid.begin(), ctx.store.still_valid.end(), 0);
  invalidate_partials(ctx);
}

class EveryAnalysis : public ::testing::TestWithParam<BranchCase> {};

TEST_P(EveryAnalysis, SingleBranchLikelihoodIsTheFullOneWithThatBranchChanged) {
  const BranchCase c = GetParam();
  auto run = simulated_run(c, 1);
  LikelihoodContext& ctx = *run->ctx;
  const RunOptions& com = run->com;
  const int np = com.np, ntime = com.ntime;
  std::vector<double> x = varied_parameters(*run, c.seed + 1);
  const double* xsub = x.data() + ntime;
  BranchSpace space;
  size_branch_space(ctx, space);
  const int root = ctx.tree.tree.root;
  // Large trees (rescaled partials): every seventh branch.
  const int every = c.ns > 100 ? 7 : 1;
  if (c.ns > 100) {
    ASSERT_GT(ctx.store.nscale, 0);
  }
  for (int b = 0; b < ctx.tree.tree.nbranch; b += every) {
    const double lengths[] = {0.004, x[b], 0.9};
    double want[3];
    for (int i = 0; i < 3; i++) {
      std::vector<double> y = x;
      y[b] = lengths[i];
      want[i] = evaluate_likelihood(ctx, y.data(), np);
    }
    evaluate_likelihood(ctx, x.data(), np);
    const auto [a, s] = move_root_to_branch(ctx, b, xsub);
    for (int i = 0; i < 3; i++)
      expect_relative(branch_value(ctx, lengths[i], a, s, xsub, space), want[i], 1e-11,
                      "branch " + std::to_string(b) + " length " + std::to_string(lengths[i]));
    // Derivatives against central differences of the values.
    const double t = x[b], step = 1e-5;
    double g = 0, H = 0;
    const double f = branch_derivatives(ctx, t, a, s, xsub, &g, &H, space);
    expect_relative(f, want[1], 1e-11, "value beside the derivatives");
    const double fp = branch_value(ctx, t + step, a, s, xsub, space);
    const double fm = branch_value(ctx, t - step, a, s, xsub, space);
    EXPECT_NEAR(g, (fp - fm) / (2 * step), 1e-5 * (std::fabs(g) + 1)) << "branch " << b;
    // The second difference loses about eps |f| / step^2 to rounding.
    const double rounding = 10 * 2.2e-16 * std::fabs(f) / (step * step);
    EXPECT_NEAR(H, (fp - 2 * f + fm) / (step * step), 2e-3 * (std::fabs(H) + 10) + rounding)
        << "branch " << b;
    move_root_back(ctx, root);
  }
}

TEST_P(EveryAnalysis, RootFactorsByCladeColumnGiveTheBitsOfThePatternByPatternOnes) {
  const BranchCase c = GetParam();
  auto run = simulated_run(c, 1);
  LikelihoodContext& ctx = *run->ctx;
  const int np = run->com.np, ntime = run->com.ntime;
  std::vector<double> x = varied_parameters(*run, c.seed + 3);
  const double* xsub = x.data() + ntime;
  BranchSpace by_column, by_pattern;
  size_branch_space(ctx, by_column);
  size_branch_space(ctx, by_pattern);
  by_pattern.clade_tables = false;
  const int root = ctx.tree.tree.root;
  int tabled = 0;
  for (int b = 0; b < ctx.tree.tree.nbranch; b++) {
    evaluate_likelihood(ctx, x.data(), np);
    const auto [a, s] = move_root_to_branch(ctx, b, xsub);
    if (ctx.tree.nodes[s].nchild > 1 && ctx.store.nscale == 0 && by_column.clades.of(ctx, s, a))
      tabled++;
    for (double t : {0.003, 0.2}) {
      double g[2], H[2];
      const double f0 = branch_derivatives(ctx, t, a, s, xsub, &g[0], &H[0], by_column);
      const double f1 = branch_derivatives(ctx, t, a, s, xsub, &g[1], &H[1], by_pattern);
      EXPECT_EQ(f0, f1) << "branch " << b;
      EXPECT_EQ(g[0], g[1]) << "branch " << b;
      EXPECT_EQ(H[0], H[1]) << "branch " << b;
      EXPECT_EQ(branch_value(ctx, 2 * t, a, s, xsub, by_column),
                branch_value(ctx, 2 * t, a, s, xsub, by_pattern))
          << "branch " << b;
    }
    move_root_back(ctx, root);
  }
  // Rescaled partials keep the pattern-by-pattern products; elsewhere some root has few columns.
  if (ctx.store.nscale == 0) {
    EXPECT_GT(tabled, 0);
  }
}

std::vector<BranchCase> analyses() {
  return {
      {"jc69", JC69, false},
      {"k80_gamma", K80, true},
      {"f81", F81, false},
      {"f84_gamma", F84, true},
      {"hky85", HKY85, false},
      {"hky85_gamma", HKY85, true},
      {"tn93_gamma", TN93, true},
      {"rev", REV, false},
      {"rev_gamma", REV, true},
      {"hky85_gamma_ambiguous", HKY85, true, 1, 0, 0, false},
      {"hky85_gamma_gene_rates", HKY85, true, 2, 0},
      {"tn93_gamma_mgene2", TN93, true, 2, 2},
      {"hky85_mgene3", HKY85, false, 3, 3},
      {"hky85_gamma_mgene4", HKY85, true, 2, 4},
      {"hky85_gamma_gene_alphas", HKY85, true, 2, 0, 0, true, 1},
      {"hky85_gamma_nhomo1", HKY85, true, 1, 0, 1},
      {"hky85_gamma_nhomo2", HKY85, true, 1, 0, 2},
      {"k80_nhomo2", K80, false, 1, 0, 2},
      {"hky85_rescaled", HKY85, false, 1, 0, 0, true, 0, 450, 60, 3},
      {"hky85_gamma_rescaled", HKY85, true, 1, 0, 0, true, 0, 450, 60, 3},
  };
}

INSTANTIATE_TEST_SUITE_P(SingleBranch, EveryAnalysis, ::testing::ValuesIn(analyses()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(PathPartials, LeaveEveryNodeAsAFullEvaluationOfTheMovedTreeComputesIt) {
  BranchCase c{"hky85_gamma", HKY85, true};
  c.ns = 9;
  auto run = simulated_run(c, 1);
  LikelihoodContext& ctx = *run->ctx;
  const int np = run->com.np, ntime = run->com.ntime;
  const std::vector<double> x = varied_parameters(*run, 5);
  TreeState& t = ctx.tree;
  const int root = t.tree.root;
  const auto& s = ctx.store;
  int checked = 0;
  for (int b = 0; b < t.tree.nbranch; b++) {
    if (t.nodes[t.tree.branch_nodes[b][1]].nchild == 0) continue;  // the moved tree needs an
    evaluate_likelihood(ctx, x.data(), np);                        // internal root
    const auto [a, r] = move_root_to_branch(ctx, b, x.data() + ntime);
    const auto after_path = s.lkl1;
    invalidate_partials(ctx);
    evaluate_likelihood(ctx, x.data(), np);
    const size_t block = static_cast<size_t>(ctx.data.npatt) * 4;
    for (int v = 0; v < t.tree.nnode; v++) {
      if (v == r || s.block_of[v] < 0) continue;  // the root now has a child more
      for (int copy = 0; copy < s.nclass_copies; copy++) {
        const size_t at = (static_cast<size_t>(copy) * s.nblocks + s.block_of[v]) * block;
        for (size_t i = 0; i < block; i++)
          ASSERT_EQ(after_path[at + i], s.lkl1[at + i]) << "node " << v << " branch " << b;
      }
    }
    checked++;
    move_root_back(ctx, root);
  }
  EXPECT_GT(checked, 2);
}

TEST(PathPartials, TablesOfCladeColumnsLeaveThePartialsOfThePatternByPatternPass) {
  // Long alignments of few sequences: small clades repeat their columns a lot. Two copies of one
  // run go through the moves of a cycle of BranchRounds side by side, one with the tables.
  for (const BranchCase& c :
       {BranchCase{"hky85_gamma", HKY85, true, 1, 0, 0, true, 0, 12, 3000, 8},
        BranchCase{"hky85_mgene2_ambiguous", HKY85, false, 2, 2, 0, false, 0, 10, 2000, 9}}) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<testing::SimulatedRun> runs[2] = {simulated_run(c, 1), simulated_run(c, 1)};
    BranchSpace spaces[2];
    const int np = runs[0]->com.np, ntime = runs[0]->com.ntime;
    const std::vector<double> x = varied_parameters(*runs[0], 21);
    const double* xsub = x.data() + ntime;
    for (int r = 0; r < 2; r++) {
      LikelihoodContext& ctx = *runs[r]->ctx;
      size_branch_space(ctx, spaces[r]);
      spaces[r].clade_tables = r == 1;
      ctx.store.keep_partials = true;
      invalidate_partials(ctx);
      evaluate_likelihood(ctx, x.data(), np);
    }
    const int nbranch = runs[0]->ctx->tree.tree.nbranch;
    for (int cycle = 0; cycle < 2; cycle++)
      for (int b = 0; b < nbranch; b++) {
        double value[2];
        for (int r = 0; r < 2; r++) {
          LikelihoodContext& ctx = *runs[r]->ctx;
          TreeState& t = ctx.tree;
          const int a = t.tree.branch_nodes[b][0], s = t.tree.branch_nodes[b][1];
          std::fill(ctx.store.still_valid.begin(), ctx.store.still_valid.end(), 1);
          MoveRootTo(t, s, false, [&](int p) {
            if (t.nodes[p].nchild > 0) ctx.store.still_valid[p] = 0;
          });
          PathPartials(ctx, xsub, a, &spaces[r]);
          value[r] = branch_value(ctx, 0.07, a, s, xsub, spaces[r]);
        }
        EXPECT_EQ(value[1], value[0]) << "branch " << b;
        const auto& p0 = runs[0]->ctx->store.lkl1;
        const auto& p1 = runs[1]->ctx->store.lkl1;
        ASSERT_EQ(p1.size(), p0.size());
        for (size_t i = 0; i < p0.size(); i++)
          ASSERT_EQ(p1[i], p0[i]) << "cycle " << cycle << " branch " << b << " entry " << i;
      }
    EXPECT_GT(spaces[1].child_tables.size(), 0u) << "no child was read from a table";
  }
}

TEST(PathPartials, ProductsWorkedOutInThePassAreThoseWorkedOutAfterIt) {
  for (const BranchCase& c : {BranchCase{"hky85_gamma_mgene2", HKY85, true, 2, 2},
                              BranchCase{"k80_nhomo2", K80, false, 1, 0, 2}}) {
    auto run = simulated_run(c, 1);
    LikelihoodContext& ctx = *run->ctx;
    const int np = run->com.np, ntime = run->com.ntime;
    const std::vector<double> x = varied_parameters(*run, 12);
    const double* xsub = x.data() + ntime;
    TreeState& t = ctx.tree;
    const int root = t.tree.root;
    // After the pass: products worked out afterwards (0), in the pass (1), in the pass with the
    // derivatives at the length asked for next (2); then, for 2, the derivatives again after a
    // value at another length (worked out afresh). Variant 4 is 2 with the derivatives alone
    // (their -lnL left out: not a number), then again with -lnL (worked out afresh).
    const double t_first = 0.11;
    for (int b = 0; b < t.tree.nbranch; b++) {
      double got[5][3];
      for (int fused = 0; fused < 5; fused++) {
        if (fused == 3) continue;
        evaluate_likelihood(ctx, x.data(), np);
        BranchSpace space;
        size_branch_space(ctx, space);
        space.derivative_values = fused != 4;
        const int a = t.tree.branch_nodes[b][0], s = t.tree.branch_nodes[b][1];
        std::fill(ctx.store.still_valid.begin(), ctx.store.still_valid.end(), 1);
        MoveRootTo(t, s, ctx.com.nhomo == 2, [&](int p) { ctx.store.still_valid[p] = 0; });
        PathPartials(ctx, xsub, a, fused ? &space : nullptr, fused >= 2 ? &t_first : nullptr);
        EXPECT_EQ(space.done_ready, fused >= 2);
        got[fused][0] =
            branch_derivatives(ctx, t_first, a, s, xsub, &got[fused][1], &got[fused][2], space);
        EXPECT_EQ(space.derivative_calls, 1);
        if (fused == 2) {
          branch_value(ctx, 0.3, a, s, xsub, space);
          EXPECT_FALSE(space.done_ready);
          got[3][0] = branch_derivatives(ctx, t_first, a, s, xsub, &got[3][1], &got[3][2], space);
        }
        if (fused == 4) {
          EXPECT_TRUE(std::isnan(got[4][0]));
          got[4][0] = 0;
          space.derivative_values = true;
          double again[3];
          again[0] = branch_derivatives(ctx, t_first, a, s, xsub, &again[1], &again[2], space);
          for (int k = 0; k < 3; k++) EXPECT_EQ(again[k], got[0][k]) << "branch " << b;
          got[4][0] = got[0][0];
        }
        move_root_back(ctx, root);
      }
      for (int v = 1; v < 5; v++)
        for (int k = 0; k < 3; k++)
          EXPECT_EQ(got[v][k], got[0][k]) << c.label << " branch " << b << " variant " << v;
    }
  }
}

// With rescaled nodes the products' scale offsets and class factors are kept from branch to
// branch while the moves of the root leave the scale factors alone: over every branch in turn,
// as a cycle of the branch-by-branch optimiser moves the root, the single-branch values are
// those of products worked out afresh, both where they were kept and where a rescaled node on
// the moved path made them stale.
TEST(PathPartials, KeptScaleFactorsAreThoseWorkedOutAfresh) {
  BranchCase c{"hky85_gamma_rescaled", HKY85, true};
  c.ns = 320;
  c.ls = 300;
  auto run = simulated_run(c, 1);
  LikelihoodContext& ctx = *run->ctx;
  const auto& st = ctx.store;
  ASSERT_GT(st.nscale, 0);
  const int np = run->com.np, ntime = run->com.ntime;
  const std::vector<double> x = varied_parameters(*run, 21);
  const double* xsub = x.data() + ntime;
  TreeState& t = ctx.tree;
  const int root = t.tree.root;
  evaluate_likelihood(ctx, x.data(), np);
  BranchSpace kept;
  size_branch_space(ctx, kept);
  int reused = 0, renewed = 0;
  for (int b = 0; b < t.tree.nbranch; b++) {
    const int a = t.tree.branch_nodes[b][0], s = t.tree.branch_nodes[b][1];
    std::fill(ctx.store.still_valid.begin(), ctx.store.still_valid.end(), 1);
    MoveRootTo(t, s, false, [&](int p) {
      if (t.nodes[p].nchild > 0) ctx.store.still_valid[p] = 0;
    });
    const long before = st.scale_version;
    PathPartials(ctx, xsub, a, &kept);
    (st.scale_version == before && kept.scale_version == before ? reused : renewed)++;
    double got[3], want[3];
    got[0] = branch_derivatives(ctx, 0.07, a, s, xsub, &got[1], &got[2], kept);
    BranchSpace fresh;
    size_branch_space(ctx, fresh);
    want[0] = branch_derivatives(ctx, 0.07, a, s, xsub, &want[1], &want[2], fresh);
    for (int k = 0; k < 3; k++) ASSERT_EQ(got[k], want[k]) << "branch " << b << " term " << k;
  }
  EXPECT_GT(reused, t.tree.nbranch / 2);
  EXPECT_GT(renewed, 0);
  move_root_back(ctx, root);
}

TEST(BranchKernels, ScalarAndVectorisedGiveTheSameLikelihoodAndDerivatives) {
  BranchCase c{"tn93_gamma", TN93, true};
  c.ls = 700;
  auto a = simulated_run(c, 1), b = simulated_run(c, 1);
  b->ctx->store.branch_kernel = &scalar_branch_kernel();
  b->ctx->store.log_kernel = &scalar_log_kernel();
  const std::vector<double> x = varied_parameters(*a, 3);
  const int np = a->com.np, ntime = a->com.ntime;
  double out[2][3];
  int i = 0;
  for (auto* run : {a.get(), b.get()}) {
    LikelihoodContext& ctx = *run->ctx;
    BranchSpace space;
    size_branch_space(ctx, space);
    evaluate_likelihood(ctx, x.data(), np);
    const auto [ch, r] = move_root_to_branch(ctx, 2, x.data() + ntime);
    out[i][0] =
        lfuntdd_SiteClass(ctx, 0.17, ch, r, x.data() + ntime, &out[i][1], &out[i][2], space);
    i++;
  }
  for (int k = 0; k < 3; k++) expect_relative(out[0][k], out[1][k], 1e-12, "value/derivative");
}

TEST(BranchGuards, AnUnsizedSpaceStopsTheClassWiseDerivativesWithTheirMessage) {
  auto run = simulated_run(BranchCase{"hky85_gamma", HKY85, true}, 1);
  LikelihoodContext& ctx = *run->ctx;
  evaluate_likelihood(ctx, run->x.data(), run->com.np);
  const auto [a, s] = move_root_to_branch(ctx, 0, run->x.data() + run->com.ntime);
  BranchSpace space;  // never sized
  double g = 0, H = 0;
  try {
    lfuntdd_SiteClass(ctx, 0.1, a, s, run->x.data() + run->com.ntime, &g, &H, space);
    ADD_FAILURE() << "no stop";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.message(), "lfuntdd_SiteClass: not enough momery is allocated.\nLet me know");
    EXPECT_EQ(e.status(), -1);
  }
}

TEST(BranchGuards, TinySiteLikelihoodsWarnOrEndTheRunAsFailed) {
  // All branches nearly zero on variable data: the most variable patterns fall below 1e-250.
  BranchCase c{"jc69", JC69, false};
  c.ns = 60;
  c.ls = 300;
  auto run = simulated_run(c, 1);
  testing::CapturedConsole shown;
  run->console.out = shown.file;
  LikelihoodContext& ctx = *run->ctx;
  std::vector<double> x(run->x.begin(), run->x.begin() + run->com.np);
  for (int b = 0; b < run->com.ntime; b++) x[b] = 1e-30;
  evaluate_likelihood(ctx, x.data(), run->com.np);
  const auto [a, s] = move_root_to_branch(ctx, 0, x.data() + run->com.ntime);
  BranchSpace space;
  size_branch_space(ctx, space);
  const double* xsub = x.data() + run->com.ntime;
  lfunt(ctx, 1e-30, a, s, xsub, space);
  EXPECT_NE(shown.text().find("a bit too small: fh = "), std::string::npos) << shown.text();
  double g = 0, H = 0;
  try {
    lfuntdd(ctx, 1e-30, a, s, xsub, &g, &H, space);
    ADD_FAILURE() << "no stop";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.status(), -1) << "the run ends without estimates";
    EXPECT_EQ(e.kind(), ExitKind::kPrinted);
  }
  const std::string text = shown.text();
  const size_t at = text.find("too small: fh[");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find(");\n", at), std::string::npos) << "the tree follows the message";
}

TEST(BranchGuards, APatternNoClassMakesPossibleCountsAtTheFloorOfAFullEvaluation) {
  // Every branch of length 0: a column whose tips differ has no likelihood in any class, and the
  // eigen form of P(0) gives such patterns values at the level of rounding, of either sign.
  BranchCase c{"hky85_gamma", HKY85, true};
  auto run = simulated_run(c, 1);
  LikelihoodContext& ctx = *run->ctx;
  std::vector<double> x(run->x.begin(), run->x.begin() + run->com.np);
  for (int b = 0; b < run->com.ntime; b++) x[b] = 0;
  const double full = evaluate_likelihood(ctx, x.data(), run->com.np);
  const auto [a, s] = move_root_to_branch(ctx, 0, x.data() + run->com.ntime);
  BranchSpace space;
  size_branch_space(ctx, space);
  const double* xsub = x.data() + run->com.ntime;
  double g = 0, H = 0;
  const double value = lfunt_SiteClass(ctx, 0, a, s, xsub, space);
  const double with_derivatives = lfuntdd_SiteClass(ctx, 0, a, s, xsub, &g, &H, space);
  // Without the floor the log of a value at or below 0 spoils the whole sum.
  ASSERT_TRUE(std::isfinite(value) && std::isfinite(g) && std::isfinite(H))
      << value << " " << g << " " << H;
  EXPECT_EQ(with_derivatives, value);
  // Each variable column counts between -log(1e-20) (rounding) and -log(1e-70) (the floor), as
  // in the full evaluation; a constant column about -log(pi).
  double variable = 0, constant = 0;
  for (int h = 0; h < run->data.npatt; h++) {
    bool same = true;
    for (int i = 1; i < run->data.ns; i++)
      same = same && run->data.seqs[i][h] == run->data.seqs[0][h];
    (same ? constant : variable) += run->data.pattern_weight[h];
  }
  ASSERT_GT(variable, 0);
  for (double v : {value, full}) {
    EXPECT_GE(v, -std::log(1e-20) * variable);
    EXPECT_LE(v, -std::log(kZeroLikelihood) * variable + 3 * constant);
  }
}

// The same numbers, to the last bit, for any number of threads: full evaluations kept and in
// scratch, the single-branch likelihood and derivatives, and whole fits by both methods.
TEST(Threads, EveryNumberIsTheSameForOneTwoAndSevenThreads) {
  BranchCase c{"hky85_gamma_gene_rates", HKY85, true, 2, 0};
  c.ns = 12;
  c.ls = 3000;
  std::vector<double> first;
  for (int threads : {1, 2, 7}) {
    std::vector<double> seen;
    for (int method : {0, 1}) {
      auto run = simulated_run(c, method);
      LikelihoodContext& ctx = *run->ctx;
      ctx.store.min_parallel_work = 0;  // every loop over every thread
      run->com.nthreads = threads;
      const int np = run->com.np, ntime = run->com.ntime;
      const std::vector<double> x = varied_parameters(*run, 9);
      std::vector<double> site(run->data.npatt, 0.0);
      seen.push_back(pattern_log_likelihoods(ctx, x.data(), np, site));
      seen.insert(seen.end(), site.begin(), site.end());
      ctx.store.keep_partials = false;
      seen.push_back(evaluate_likelihood(ctx, x.data(), np));
      ctx.store.keep_partials = true;
      if (method == 1) {
        evaluate_likelihood(ctx, x.data(), np);
        BranchSpace space;
        size_branch_space(ctx, space);
        const int root0 = ctx.tree.tree.root;
        const auto [a, s] = move_root_to_branch(ctx, 3, x.data() + ntime);
        double g = 0, H = 0;
        seen.push_back(lfuntdd_SiteClass(ctx, 0.2, a, s, x.data() + ntime, &g, &H, space));
        seen.push_back(g);
        seen.push_back(H);
        move_root_back(ctx, root0);
      }
      std::vector<double> y(run->x.begin(), run->x.begin() + np);
      clamp_starting_values(ctx, y.data());
      FitSpace fit;
      set_fit_bounds(ctx, np, fit);
      const FitResult r =
          fit_tree(ctx, y.data(), np, evaluate_likelihood(ctx, y.data(), np), FitRequest{}, fit);
      seen.push_back(r.f);
      seen.insert(seen.end(), y.begin(), y.end());
    }
    if (threads == 1) {
      first = seen;
    } else {
      ASSERT_EQ(seen.size(), first.size());
      for (size_t i = 0; i < seen.size(); i++)
        ASSERT_EQ(seen[i], first[i]) << threads << " threads, value " << i;
    }
  }
}

}  // namespace
}  // namespace tavlik
