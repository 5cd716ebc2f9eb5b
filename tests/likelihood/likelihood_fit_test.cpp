// Maximum-likelihood estimates on data simulated with known parameters: the optimiser driving the
// likelihood from the usual starting values must find them again within sampling error.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

#include "data/site_patterns.h"
#include "distance/distance_matrix.h"
#include "likelihood/likelihood.h"
#include "likelihood/parameters.h"
#include "optim/ming2.h"
#include "support/matrix_exponential.h"
#include "support/model_run.h"
#include "support/phylo_reference.h"
#include "support/reference_model.h"
#include "support/test_support.h"

namespace tavlik {
namespace {

TEST(Fit, RecoversBranchLengthsKappaAndAlphaOfSimulatedData) {
  const int ns = 20, ls = 20000;
  const double kappa = 4.0, alpha = 0.5;
  const std::array<double, 4> pi{0.15, 0.35, 0.3, 0.2};
  std::mt19937 rng(2026);
  testing::ModelRun run;
  SequenceData& data = run.data;
  RunOptions& com = run.com;
  data.ns = ns;
  data.seq_names = testing::numbered_names(ns);
  attach_tree(run, testing::tree_text(testing::random_tree(ns, 0.02, 0.25, rng, {3}),
                                      data.seq_names, true));
  const TreeState& tree = *run.tree;
  LikelihoodContext& ctx = *run.ctx;
  testing::RefTree truth;
  truth.ntips = ns;
  truth.root = tree.tree.root;
  for (int v = 0; v < tree.tree.nnode; v++) {
    truth.parent.push_back(tree.nodes[v].parent);
    truth.blength.push_back(tree.nodes[v].blength);
  }

  // Discrete gamma classes of the true alpha: the simulated model is the fitted one.
  RateClasses true_classes;
  GammaCategories(true_classes.freqK.data(), true_classes.rK.data(), alpha, alpha, 4);
  const auto Q = testing::reference_model(testing::kHKY85, {kappa}, pi).Q;
  const testing::BranchMatrix pmat = [&](int, double t, double P[16]) {
    const auto E = testing::matrix_exponential(Q, 4, t);
    std::copy(E.begin(), E.end(), P);
  };
  const auto seqs = testing::simulate_alignment(
      truth, ls, pi.data(), pmat, [&](std::mt19937& g) { return true_classes.rK[g() % 4]; }, rng);

  com.model = HKY85;
  com.kappa = 5;  // the control file's default start
  com.alpha = 0.3;
  com.fix_alpha = 0;
  com.alpha_count = 1;
  com.cleandata = 1;
  data.ls = ls;
  data.ngene = 1;
  data.lgene[0] = ls;
  data.site_pattern.assign(ls, 0);
  data.pattern_weight.assign(ls, 0);
  for (int i = 0; i < ns; i++) {
    std::string s(ls, 'T');
    for (int h = 0; h < ls; h++) s[h] = "TCAG"[seqs[i][h]];
    data.seqs.push_back(s);
  }
  Initialize(com, data, ctx.console, nullptr);

  // Starting branch lengths by least squares on the pairwise distances, as for a real run.
  const std::vector<double> distances = compute_distance_matrix(data, 1, com.model, com.alpha).dist;
  std::vector<int> ancestors;
  ctx.SeqDist = &distances;
  ctx.PairAncestor = &ancestors;
  AssignPartials(ctx);
  std::vector<double>& x = run.x;
  int from_file = 0;
  InitParams(ctx, x.data(), &from_file);
  const int np = com.np;
  ASSERT_EQ(np, tree.tree.nbranch + 2);
  std::vector<std::array<double, 2>> xb(np);
  ParamBounds(ctx, np, xb);
  for (int i = 0; i < np; i++) x[i] = std::clamp(x[i], xb[i][0] * 1.01, xb[i][1] * 0.99);

  // The lnL at the true values, for comparison.
  std::vector<double> xtrue(np);
  for (int b = 0; b < com.ntime; b++) xtrue[b] = truth.blength[tree.tree.branch_nodes[b][1]];
  xtrue[com.ntime] = kappa;
  xtrue[com.ntime + 1] = alpha;
  auto fun = [&](const double* p, int n) { return evaluate_likelihood(ctx, p, n); };
  const double f_true = fun(xtrue.data(), np);

  Ming2Space space;
  double f = 0;
  OptimizerSettings settings;
  settings.console = run.quiet;
  ming2(nullptr, &f, fun, x.data(), xb.data(), space, 1e-7, np, run.opt, settings);

  EXPECT_LE(f, f_true + 1e-6);  // the estimate is at least as likely as the truth
  EXPECT_NEAR(x[com.ntime], kappa, 0.1 * kappa);
  EXPECT_NEAR(x[com.ntime + 1], alpha, 0.1 * alpha);
  double total = 0, total_true = 0;
  for (int b = 0; b < com.ntime; b++) total += x[b], total_true += xtrue[b];
  EXPECT_NEAR(total, total_true, 0.05 * total_true);
  for (int b = 0; b < com.ntime; b++) EXPECT_NEAR(x[b], xtrue[b], 0.02 + 0.2 * xtrue[b]);
}

}  // namespace
}  // namespace tavlik
