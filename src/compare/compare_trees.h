#pragma once

#include <cstdio>
#include <vector>

#include "compare/multiscale_chain.h"
#include "data/sequence_data.h"
#include "numeric/uniform_random.h"

namespace tavlik {

/// The file of the adjustment statistics of every iteration (the last data set's).
constexpr const char* kVarLklFile = "varLkl.out";

/// What the comparison of the trees uses of a run.
struct CompareTreesContext {
  const SequenceData& data;
  RandomState& rng;  ///< the program's uniform stream: continued, never reseeded
  /// The shared work space: grown, when smaller, to the size the comparison reserves in it.
  std::vector<unsigned char>& space;
  std::FILE* console;
  std::FILE* pvalues = nullptr;  ///< "pvalues.out"; its row is skipped when null
  int noisy = 0;
  int threads = 1;  ///< threads of the p-value adjustments and of the multiscale chain
  /// What the multiscale bootstrap chain carries through the run; without it the chain is not
  /// run (no AU and weighted SH columns).
  MultiscaleChainState* chain = nullptr;
};

/// Compares the `ntree` trees whose site log-likelihoods "lnf" holds (read from the stream's
/// current position): RELL proportions, the KH and SH tests, the p-value adjustments, the tables
/// in `fout` and on the console, "varLkl.out" and the data set's row of "pvalues.out"; then the
/// multiscale bootstrap chain on the file "lnf" (which must be on disk), which adds the AU and
/// weighted SH columns to that row. Returns
/// 0, or -1 (after its message, with no table) when the contents of "lnf" are out of order.
int CompareTrees(CompareTreesContext& ctx, std::FILE* lnf, std::FILE* fout, int ntree);

}  // namespace tavlik
