#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/file_handle.h"
#include "base/run_options.h"
#include "compare/multiscale_chain.h"
#include "data/sequence_data.h"
#include "likelihood/likelihood_context.h"
#include "model/model_state.h"
#include "model/rate_classes.h"
#include "numeric/uniform_random.h"
#include "optim/optimizer_state.h"
#include "search/tree_score.h"
#include "tree/tree_state.h"

namespace tavlik {

/// Name of the control file when the command line names none.
constexpr const char* kDefaultControlFile = "tavlik.ctl";
/// Name of the file of starting values, read when it exists.
constexpr const char* kInitialValuesFile = "in.tavlik";
/// Name of the tree-comparison table.
constexpr const char* kPvaluesFile = "pvalues.out";
/// Names of the evaluation's side files of site rates and of the estimates of every tree.
constexpr const char* kRatesFile = "rates";
constexpr const char* kMorvaneFile = "in.morvane";
/// Longest file name a run accepts (control, sequence, report and tree files).
constexpr int kMaxFileName = 95;
/// Smallest size of the work space, in bytes.
constexpr std::size_t kMinWorkSpace = 800000;
/// Exit status of a run in which some analysis failed and the run went on (255 to the shell),
/// the same as an error's.
constexpr int kAnalysisFailed = -1;

/// The files a run keeps open. Each closes (and flushes) itself when the run ends, normally or
/// through an error.
struct RunFiles {
  FileHandle rub;        ///< "rub": per-tree headers and optimiser traces
  FileHandle rst;        ///< "rst": data-set and tree markers, ancestral reconstructions
  FileHandle rst1;       ///< "rst1": counts of changes at sites
  FileHandle fout;       ///< the main report (`outfile`)
  FileHandle pvalues;    ///< "pvalues.out"
  FileHandle fseq;       ///< the sequence file (`seqfile`)
  FileHandle in_values;  ///< "in.tavlik" when it exists; empty otherwise
};

/// The working areas the driver sizes for each data set and the analyses share.
struct WorkingAreas {
  std::vector<unsigned char> space;  ///< work space; its size is the current capacity in bytes
  std::vector<double> SeqDist;       ///< distance of each sequence pair, ns(ns-1)/2
  std::vector<int> PairAncestor;     ///< ancestor matrix of the least-squares fit, ns(ns-1)/2
  std::size_t lkl0_bytes = 0;        ///< size of the tip vectors as last allocated; 0 when never
  std::size_t fhK_bytes = 0;         ///< size of the per-class site likelihoods as last allocated
};

/// Values the evaluation of fixed trees carries from tree to tree and across data sets.
struct EvaluationMemory {
  std::vector<double> kept;  ///< non-branch part of x carried from one tree to the next
  int trees_read = 0;        ///< trees read so far in the run (the branch-length question)
  int best_is_first = 0;     ///< data sets whose best tree was the first
};

/// One run's state: options, the current data set and tree, the model, the optimiser's state,
/// console, random numbers, open files and working areas. The driver owns it; high-level
/// operations take it.
struct RunContext {
  RunContext() {
    lk.SeqDist = &work.SeqDist;
    lk.PairAncestor = &work.PairAncestor;
  }
  // The likelihood's view refers to this object's own members.
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  RunOptions com;
  SequenceData data;
  Console console;
  RandomState rng;
  RunFiles files;
  WorkingAreas work;
  TreeState tree;       ///< the current tree; sized for each data set
  ModelState model;     ///< eigen system of the current rate matrix
  RateClasses classes;  ///< rate classes of the current parameters
  OptimizerState opt;   ///< the optimiser's run-wide state
  /// The likelihood's view of the records above, with its own layout and storage.
  LikelihoodContext lk{com, data, tree, model, classes, rng, console, opt};
  EvaluationMemory eval;                       ///< carried by the evaluation of fixed trees
  SearchMemory search;                         ///< carried by the likelihood tree searches
  MultiscaleChainState chain;                  ///< carried by the multiscale bootstrap chain
  int data_set = 0;                            ///< index of the current data set
  std::string ctl_file = kDefaultControlFile;  ///< the control file, read again per data set

  /// Records that an analysis could not do its work (a tree that could not be read or evaluated,
  /// a data set with nothing to analyse) after it printed its message and went on: the run
  /// continues, and its exit status becomes kAnalysisFailed.
  void note_failure() { exit_status = kAnalysisFailed; }
  /// Status a run that ends without an error returns: 0, or kAnalysisFailed after note_failure.
  int exit_status = 0;
};

}  // namespace tavlik
