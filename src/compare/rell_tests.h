#pragma once

#include <cstdio>
#include <span>
#include <vector>

#include "compare/lnf_reader.h"
#include "compare/replicate_sampler.h"
#include "numeric/uniform_blocks.h"
#include "numeric/uniform_random.h"

namespace tavlik {

/// What the comparisons need of every tree's site log-likelihoods.
struct TreeStatistics {
  std::vector<double> lnL;  ///< L_t: sum over patterns of weight x site log-likelihood
  int best = 0;             ///< the tree of largest L_t; the first of equal ones
  std::vector<double> SE;   ///< standard error of L_t - L_best (0 for the best tree)
  std::vector<double> vL;   ///< spread of the site log-likelihoods of t (0 for the best tree)
};

/// L_t, the best tree, the SEs and the site spreads, with the pattern weights and `ls` sites.
TreeStatistics tree_statistics(const SiteLogLikelihoods& lnl, std::span<const double> weight,
                               int ls);

/// The RELL bootstrap of one comparison.
struct RellReplicates {
  int ntree = 0;
  std::vector<double> lnL;    ///< replicate log-likelihoods, tree-major: row t holds the 10000 of t
  std::vector<double> pRELL;  ///< share of the replicates each tree won

  double at(int t, int r) const { return lnL[static_cast<std::size_t>(t) * kRellReplicates + r]; }
};

/// The 10000 RELL replicates drawn from `rng` (left after the last draw). A replicate's winner
/// is found by scanning the trees in order: a larger value wins; a value within 1e-5 of the
/// current winner's wins when a further draw exceeds 0.5. "\rBootstrapping.. #%6d /%6d" goes
/// to `console` after every 500th replicate.
RellReplicates rell_replicates(const ReplicateSampler& sampler, const UniformCycles& cycles,
                               RandomState& rng, std::FILE* console);

/// pSH of every tree: the share of the replicates in which the largest centred replicate
/// value exceeds the tree's own by more than L_best - L_t.
std::vector<double> sh_test(const RellReplicates& rell, const TreeStatistics& stats);

/// pKH of every tree, the upper normal tail at |L_t - L_best| / SE_t; -1 for the best tree and
/// for a tree whose SE is below 1e-6, whose pSH also becomes -1.
std::vector<double> kh_test(const TreeStatistics& stats, std::vector<double>& pSH);

}  // namespace tavlik
