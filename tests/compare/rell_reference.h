#pragma once

// The comparisons recomputed by plain loops: every site drawn by its own call of Uniform01, the
// replicate values kept as whole matrices, the site log-likelihoods tree by tree.

#include <array>
#include <string>
#include <vector>

#include "compare/compare_test_util.h"
#include "numeric/uniform_random.h"

namespace tavlik::testing {

struct RefStatistics {
  std::vector<double> L, SE, vL;
  int best = 0;
};
RefStatistics ref_statistics(const CompareCase& c);

/// replicate[t][r] of `nrep` replicates; with `winners`, the tie coins are drawn and pRELL kept.
struct RefReplicates {
  std::vector<std::vector<double>> replicate;
  std::vector<double> pRELL;
};
RefReplicates ref_replicates(const CompareCase& c, RandomState& rng, int nrep, bool winners);

std::vector<double> ref_sh(const RefReplicates& rell, const RefStatistics& s);
/// pKH with -1 where it does not apply (setting pSH to -1 there too).
std::vector<double> ref_kh(const RefStatistics& s, std::vector<double>& pSH);

/// One adjustment iteration: S, sigma and the minima in the order FST.old, FST, FSTnw,
/// FHT.old, FHT, FHTnw.
struct RefIteration {
  std::vector<double> S, sigma;
  std::array<double, 6> minimum{};
};
RefIteration ref_iteration(const CompareCase& c, const RefStatistics& s, RandomState& rng);

/// All iterations: the six counters per tree (same order) and the varLkl records.
struct RefAdjustments {
  std::array<std::vector<double>, 6> p;
  std::string records;
};
RefAdjustments ref_adjustments(const CompareCase& c, const RefStatistics& s, RandomState& rng,
                               int iterations);

}  // namespace tavlik::testing
