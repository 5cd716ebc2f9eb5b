#pragma once

#include <array>
#include <cstdio>
#include <string>

#include "compare/support/chain_messages.h"
#include "compare/support/pipeline_random.h"

namespace tavlik {

// The multiscale bootstrap chain: four stages that hand their data to each other through files
// named after the site log-likelihood file ("lnf") with an extension appended.
//   1. site matrix (dravo):    lnf            -> lnf.mt
//   2. replicates (repgen):    lnf.mt         -> lnf.rmt (and, on a run's first call, lnf.vt)
//   3. tests (quibet):         lnf.rmt        -> lnf.pv, lnf.ci
//   4. p-value table (skarn):  lnf.pv         -> the table on the console, and the AU and
//                                                weighted SH columns of "pvalues.out"
// Every fault of a file ends the run with the chain's termination message (status 1).

/// What the chain keeps from one call to the next within a run.
struct MultiscaleChainState {
  PipelineRandom rng;         ///< reseeded with 123 at every call, keeping its positions
  bool write_vt = true;       ///< lnf.vt is written during the first call of a run only
  int reference_choices = 0;  ///< reference scales chosen so far (the first is announced)
  int items_tested = 0;       ///< items the test stage takes; 0 until the first call sets it
};

/// Where one call of the chain reads and writes.
struct ChainSetup {
  std::FILE* console = stdout;   ///< progress and the table
  std::FILE* pvalues = nullptr;  ///< "pvalues.out"; without it no columns are written
  int nthreads = 0;              ///< the run's nthreads option (0: every hardware thread)
  std::string base = "lnf";      ///< the site log-likelihood file; the others are named after it
};

/// Number of scales, their starting values and the replicates drawn at each.
constexpr int kChainScales = 10;
constexpr std::array<double, kChainScales> kChainScaleValues{0.5, 0.6, 0.7, 0.8, 0.9,
                                                             1.0, 1.1, 1.2, 1.3, 1.4};
constexpr int kChainReplicates = 10000;
/// The seed of the chain's generator at every call.
constexpr int kChainSeed = 123;

/// The integer part of n_sites x scale, formed exactly (the double scale times the integer,
/// truncated without rounding the product to a double first).
int sample_size(int n_sites, double scale);

/// Runs the four stages in order on setup.base ("lnf", written completely); returns 0.
int RunMultiscaleChain(MultiscaleChainState& state, const ChainSetup& setup);

/// Stage 1: reads the site log-likelihood file and writes the tree x site matrix.
void run_site_matrix_stage(ChainConsole& console, const std::string& base);
/// Stage 2: the replicates of every scale from the site matrix.
void run_replicate_stage(ChainConsole& console, MultiscaleChainState& state,
                         const std::string& base, int threads);
/// Stage 3: BP, PP, the MC group and the AU test from the replicates; the p-value and
/// confidence-limit files.
void run_test_stage(ChainConsole& console, MultiscaleChainState& state, const std::string& base,
                    int threads);
/// Stage 4: the table of the p-value file; the AU and weighted SH values of every item go to
/// `pvalues` (when given) as "%7.3f\t".
void run_pvalue_table_stage(ChainConsole& console, const std::string& base, std::FILE* pvalues);

}  // namespace tavlik
