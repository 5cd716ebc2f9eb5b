#pragma once

// A simulated data set for the benchmarks: ns sequences x ls sites under HKY85 (kappa 4) with
// discrete gamma(0.5, 4) rates on a random unrooted tree, compressed into patterns, with a
// likelihood context over it.

#include <cstdio>
#include <memory>

#include "base/console.h"
#include "base/run_options.h"
#include "data/sequence_data.h"
#include "likelihood/likelihood_context.h"
#include "model/model_state.h"
#include "model/rate_classes.h"
#include "numeric/uniform_random.h"
#include "optim/optimizer_state.h"
#include "tree/tree_state.h"

namespace tavlik::bench {

struct SimulatedRun {
  /// Simulates the data (the same for the same ns and ls); com is left at the control file's
  /// starting values kappa 2 and alpha 0.3, the tree at the true branch lengths.
  SimulatedRun(int ns, int ls);
  SimulatedRun(const SimulatedRun&) = delete;
  SimulatedRun& operator=(const SimulatedRun&) = delete;
  ~SimulatedRun() { std::fclose(quiet); }

  RunOptions com;
  SequenceData data;
  TreeState tree;
  ModelState model;
  RateClasses classes;
  RandomState rng;
  OptimizerState opt;
  std::FILE* quiet = std::fopen("/dev/null", "w");
  Console console{quiet, stdin};
  std::unique_ptr<LikelihoodContext> ctx;
};

}  // namespace tavlik::bench
