#pragma once

// The records a likelihood tree search works on, built in-process for a test: options, data
// (names only, or simulated on a known tree and compressed as a run does), the tree, distances
// for the least-squares starting lengths and a likelihood context over them.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/run_options.h"
#include "data/sequence_data.h"
#include "data/site_patterns.h"
#include "distance/distance_matrix.h"
#include "likelihood/likelihood_context.h"
#include "likelihood/parameters.h"
#include "model/model_state.h"
#include "model/rate_classes.h"
#include "numeric/uniform_random.h"
#include "optim/optimizer_state.h"
#include "search/tree_score.h"
#include "support/matrix_exponential.h"
#include "support/phylo_reference.h"
#include "support/reference_model.h"
#include "support/test_support.h"
#include "tree/tree_state.h"

namespace tavlik::testing {

struct SearchRun {
  /// Data of `ns` sequences named s1 .. sn and nothing else (for scores made up by the test).
  explicit SearchRun(int ns) : tree(ns) {
    data.ns = ns;
    data.seq_names = numbered_names(ns);
    com.gene_rate.assign(1, 1.0);
    com.nthreads = 1;
    lk.SeqDist = &SeqDist;
    lk.PairAncestor = &PairAncestor;
  }
  SearchRun(const SearchRun&) = delete;
  SearchRun& operator=(const SearchRun&) = delete;

  /// Simulates `ls` sites on `truth` under `model` (rates as the program lays them out, pi) at
  /// one rate, then compresses them and computes the distances as a run does. `com.model` and
  /// the starting kappa are set; the data are clean.
  void simulate(const RefTree& truth, int ls, int model, const std::vector<double>& rates,
                std::array<double, 4> pi, unsigned seed) {
    std::mt19937 rng(seed);
    const RefModel ref = reference_model(model, rates, pi);
    const auto bases = simulate_alignment(
        truth, ls, ref.pi.data(),
        [&](int, double t, double P[16]) {
          const auto E = matrix_exponential(ref.Q, 4, t);
          std::copy(E.begin(), E.end(), P);
        },
        [](std::mt19937&) { return 1.0; }, rng);
    com.model = model;
    const bool no_kappa = model == kJC69 || model == kF81;
    com.kappa = no_kappa ? 1 : 2;
    com.fix_kappa = no_kappa ? 1 : 0;
    com.cleandata = 1;
    data.ls = ls;
    data.ngene = 1;
    data.lgene[0] = ls;
    data.site_pattern.assign(ls, 0);
    data.pattern_weight.assign(ls, 0);
    data.seqs.assign(data.ns, std::string(ls, 'T'));
    for (int i = 0; i < data.ns; i++)
      for (int h = 0; h < ls; h++) data.seqs[i][h] = "TCAG"[bases[i][h]];
    Initialize(com, data, console.console, nullptr);
    DistanceMatNuc(com, data, nullptr, model, 0, SeqDist, console.console, dir.file("2base.t"));
  }

  TempDir dir;
  CapturedConsole console;
  RunOptions com;
  SequenceData data;
  TreeState tree;
  ModelState model;
  RateClasses classes;
  RandomState rng;
  OptimizerState opt;
  std::vector<double> SeqDist;
  std::vector<int> PairAncestor;
  SearchMemory memory;
  std::vector<double> x = std::vector<double>(kMaxParams, 0.0);
  LikelihoodContext lk{com, data, tree, model, classes, rng, console.console, opt};
};

}  // namespace tavlik::testing
