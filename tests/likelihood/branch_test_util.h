#pragma once

// Simulated runs for the tests of the single-branch likelihoods and of branch-by-branch
// optimisation: data simulated under HKY85 (+ gamma) on a random unrooted tree, compressed into
// patterns as a run does, with the options of one analysis and its parameter vector laid out.

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "data/site_patterns.h"
#include "distance/distance_matrix.h"
#include "likelihood/likelihood.h"
#include "likelihood/parameters.h"
#include "model/rate_classes.h"
#include "support/matrix_exponential.h"
#include "support/model_run.h"
#include "support/phylo_reference.h"
#include "support/reference_model.h"

namespace tavlik::testing {

/// The analysis of one simulated data set.
struct BranchCase {
  const char* label = "";
  int model = HKY85;
  bool gamma = false;
  int ngene = 1;
  int Mgene = 0;
  int nhomo = 0;
  bool clean = true;
  int Malpha = 0;
  int ns = 6;
  int ls = 400;
  unsigned seed = 1;
  bool identical = false;  ///< every sequence a copy of the first
};

inline void PrintTo(const BranchCase& c, std::ostream* os) {
  *os << c.label;
}

/// A run with the pairwise distances its least-squares starting lengths come from.
struct SimulatedRun : ModelRun {
  std::vector<double> distances;
  std::vector<int> ancestors;
};

/// A run of `c` with the given optimisation method and its vector x at the usual starting values
/// (least-squares branch lengths from the pairwise distances, as a run of fewer than 50
/// sequences has them).
inline std::unique_ptr<SimulatedRun> simulated_run(const BranchCase& c, int method) {
  auto run = std::make_unique<SimulatedRun>();
  std::mt19937 rng(c.seed);
  SequenceData& d = run->data;
  RunOptions& com = run->com;
  d.ns = c.ns;
  d.seq_names = numbered_names(c.ns);
  // Above 300 sequences the root joins two subtrees: one has more than 201 tips (rescaled).
  const RefTree tree = random_tree(c.ns, 0.02, 0.3, rng, {c.ns > 300 ? 2 : 3});
  attach_tree(*run, tree_text(tree, d.seq_names, false));
  const std::array<double, 4> pi{0.2, 0.3, 0.3, 0.2};
  const auto Q = reference_model(kHKY85, {3.0}, pi).Q;
  RateClasses truth;
  GammaCategories(truth.freqK.data(), truth.rK.data(), 0.5, 0.5, 4);
  const auto sites = simulate_alignment(
      tree, c.ls, pi.data(),
      [&](int, double t, double P[16]) {
        const auto E = matrix_exponential(Q, 4, t);
        std::copy(E.begin(), E.end(), P);
      },
      [&](std::mt19937& g) { return c.gamma ? truth.rK[g() % 4] : 1.0; }, rng);
  d.ls = c.ls;
  d.ngene = c.ngene;
  size_gene_tables(d);
  com.gene_rate.assign(static_cast<size_t>(c.ngene), 1.0);
  d.site_pattern.assign(c.ls, 0);
  d.pattern_weight.assign(c.ls, 0);
  for (int g = 0; g < c.ngene; g++) d.lgene[g] = c.ls / c.ngene + (g < c.ls % c.ngene ? 1 : 0);
  for (int i = 0, g = 0, left = d.lgene[0]; i < c.ls; i++, left--) {
    while (left == 0) left = d.lgene[++g];
    d.site_pattern[i] = g;
  }
  const char ambiguous[] = "RYN-";
  d.seqs.assign(c.ns, std::string(c.ls, 'T'));
  for (int i = 0; i < c.ns; i++)
    for (int h = 0; h < c.ls; h++)
      d.seqs[i][h] = (!c.clean && rng() % 20 == 0) ? ambiguous[rng() % 4] : "TCAG"[sites[i][h]];
  if (c.identical)
    for (int i = 1; i < c.ns; i++) d.seqs[i] = d.seqs[0];
  com.model = c.model;
  com.kappa = 2;
  com.fix_kappa = (c.model == JC69 || c.model == F81) ? 1 : 0;
  if (c.model == JC69 || c.model == F81) com.kappa = 1;
  com.alpha = c.gamma ? 0.5 : 0;
  com.fix_alpha = c.gamma ? 0 : 1;
  com.Malpha = c.Malpha;
  com.alpha_count = c.gamma ? (c.Malpha ? c.ngene : 1) : 0;
  com.ncatG = 4;
  com.cleandata = c.clean ? 1 : 0;
  com.Mgene = c.ngene > 1 ? c.Mgene : 0;
  com.nhomo = c.nhomo;
  com.method = method;
  Initialize(com, d, run->console, nullptr);
  if (com.Mgene == 3)
    for (int g = 0; g < d.ngene; g++) d.gene_pi[g] = d.pi;
  LikelihoodContext& ctx = *run->ctx;
  run->distances = compute_distance_matrix(d, com.cleandata, com.model, com.alpha).dist;
  for (double& v : run->distances)
    if (v < 0) v = 5;  // as the driver keeps an inapplicable pair
  ctx.SeqDist = &run->distances;
  ctx.PairAncestor = &run->ancestors;
  AssignPartials(ctx);
  if (!c.clean) TipPartials(ctx);
  int from_file = 0;
  InitParams(ctx, run->x.data(), &from_file);
  return run;
}

}  // namespace tavlik::testing
