#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/run_options.h"
#include "data/sequence_data.h"
#include "likelihood/likelihood_context.h"
#include "likelihood/parameters.h"
#include "model/model_state.h"
#include "model/rate_classes.h"
#include "numeric/uniform_random.h"
#include "optim/optimizer_state.h"
#include "support/phylo_reference.h"
#include "tree/tree_state.h"

namespace tavlik::testing {

/// The records one tree's likelihood works on, built by hand for a test: options, data, the tree
/// read from a text, and a likelihood context over them whose console writes nowhere. Not
/// copyable: the context refers to the members.
struct ModelRun {
  ModelRun() { com.nthreads = 1; }
  ModelRun(const ModelRun&) = delete;
  ModelRun& operator=(const ModelRun&) = delete;
  ~ModelRun();

  RunOptions com;
  SequenceData data;
  std::unique_ptr<TreeState> tree;
  ModelState model;
  RateClasses classes;
  RandomState rng;
  OptimizerState opt;
  std::FILE* quiet = std::fopen("/dev/null", "w");
  Console console{quiet, stdin};
  std::unique_ptr<LikelihoodContext> ctx;
  std::vector<double> x = std::vector<double>(kMaxParams, 0.0);
};

/// Reads `tree_text` for the species of `run.data` (ns and names set) and builds the context
/// (gene rates 1). A tree that does not read fails the calling test.
void attach_tree(ModelRun& run, const std::string& tree_text);

/// The run's tree as the brute-force references read it (tips, root, parents, branch lengths).
RefTree ref_tree(const ModelRun& run);

}  // namespace tavlik::testing
