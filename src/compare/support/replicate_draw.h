#pragma once

#include <vector>

#include "compare/support/chain_memory.h"
#include "compare/support/pipeline_random.h"

namespace tavlik {

/// The site matrix of the replicate draw with equal site columns merged: sites that show the
/// same pattern carry the same value for every item, so a replicate's sums need only the count
/// of draws per distinct column.
struct SiteColumns {
  int items = 0;                    ///< M
  int sites = 0;                    ///< N
  int columns = 0;                  ///< P, the distinct columns
  std::vector<double> values;       ///< M rows of P values, row i at [i * P]
  std::vector<int> column_of_site;  ///< N entries: the distinct column of each site
};

/// Merges the equal columns (equal in every bit, for all M rows) of the M x N matrix `x`; the
/// distinct columns keep the order of their first site.
SiteColumns merge_equal_columns(const ChainMatrix& x);

/// How the replicate draw makes its draws; both give the same numbers.
enum class DrawPath {
  kJumpAhead,     ///< each thread draws its own replicates from the generator jumped ahead to
                  ///< them (when the generator is linear(); otherwise as kSerialBuffer)
  kSerialBuffer,  ///< the draws made serially into a buffer, the replicates' sums then shared
};

/// The multiscale replicate draw of one scale: B replicates, each n sites drawn with replacement
/// (site = integer part of N x u for a uniform draw u, in the generator's serial order,
/// replicate after replicate), giving item i the sum of its drawn sites' values divided by
/// n / N. The sums are formed from the draw counts per distinct column, in column order, and
/// spread over `threads` threads; no number depends on the thread count. A draw outside [0, N)
/// prints "negative? in rand" or "unity? in rand" and takes the nearest end. Returns M x B.
ChainMatrix generate_replicates(ChainConsole& console, PipelineRandom& rng, const SiteColumns& x,
                                int n, int b, int threads, DrawPath path = DrawPath::kJumpAhead);

}  // namespace tavlik
