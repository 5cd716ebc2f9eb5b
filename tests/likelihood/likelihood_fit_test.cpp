// Maximum-likelihood estimates on data simulated with known parameters: the optimiser driving the
// likelihood from the usual starting values must find them again within sampling error.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

#include "data/site_patterns.h"
#include "likelihood/likelihood.h"
#include "likelihood/parameters.h"
#include "optim/ming2.h"
#include "distance/distance_matrix.h"
#include "support/matrix_exponential.h"
#include "support/model_run.h"
#include "support/phylo_reference.h"
#include "support/test_support.h"

namespace tavlik {
namespace {

std::vector<double> hky_q(double kappa, const std::array<double, 4>& pi) {
  // Transitions T<->C and A<->G at kappa times the target frequency, scaled to rate 1.
  std::vector<double> Q(16, 0.0);
  double rate = 0;
  for (int i = 0; i < 4; i++) {
    double row = 0;
    for (int j = 0; j < 4; j++) {
      if (i == j) continue;
      const bool transition = (i < 2) == (j < 2);
      Q[i * 4 + j] = (transition ? kappa : 1.0) * pi[j];
      row += Q[i * 4 + j];
    }
    Q[i * 4 + i] = -row;
    rate += pi[i] * row;
  }
  for (double& q : Q) q /= rate;
  return Q;
}

/// A random unrooted tree (three subtrees at the root) with branch lengths in [lo, hi].
std::string random_unrooted_text(int ns, double lo, double hi, std::mt19937& rng) {
  std::uniform_real_distribution<double> len(lo, hi);
  auto with_length = [&](const std::string& s) { return s + ":" + std::to_string(len(rng)); };
  std::vector<std::string> parts;
  for (int i = 0; i < ns; i++) parts.push_back(with_length(std::string("s").append(std::to_string(i + 1))));
  while (parts.size() > 3) {
    const size_t a = rng() % parts.size();
    const std::string left = parts[a];
    parts.erase(parts.begin() + static_cast<long>(a));
    const size_t b = rng() % parts.size();
    parts[b] = with_length("(" + left + "," + parts[b] + ")");
  }
  return "(" + parts[0] + "," + parts[1] + "," + parts[2] + ");";
}

TEST(Fit, RecoversBranchLengthsKappaAndAlphaOfSimulatedData) {
  const int ns = 20, ls = 20000;
  const double kappa = 4.0, alpha = 0.5;
  const std::array<double, 4> pi{0.15, 0.35, 0.3, 0.2};
  std::mt19937 rng(2026);
  testing::ModelRun run;
  SequenceData& data = run.data;
  RunOptions& com = run.com;
  data.ns = ns;
  for (int i = 0; i < ns; i++) data.seq_names.push_back(std::string("s").append(std::to_string(i + 1)));
  attach_tree(run, random_unrooted_text(ns, 0.02, 0.25, rng));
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
  const auto Q = hky_q(kappa, pi);
  const testing::BranchMatrix pmat = [&](int, double t, double P[16]) {
    const auto E = testing::matrix_exponential(Q, 4, t);
    std::copy(E.begin(), E.end(), P);
  };
  const auto seqs = testing::simulate_alignment(
      truth, ls, pi.data(), pmat,
      [&](std::mt19937& g) { return true_classes.rK[g() % 4]; }, rng);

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
