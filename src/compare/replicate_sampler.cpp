/*
 * Draws bootstrap replicates of the trees' log-likelihoods by resampling sites with replacement
 * within each gene. A table first expands the patterns into one entry per site, so a uniform index
 * into a gene's part picks patterns in proportion to their weight. Each drawn entry is an offset
 * to a row of values, one per tree, and the rows are added up, so all trees share the same
 * resampled sites. The table and the log-likelihoods must be built for the same tree count.
 */
#include "compare/replicate_sampler.h"

#include <algorithm>
#include <cmath>

#include "base/allocation.h"
#include "base/fatal_error.h"

namespace tavlik {

GeneSites build_gene_sites(const SequenceData& data, int ntree) {
  GeneSites s;
  assign_or_stop(s.first, static_cast<std::size_t>(data.ngene) + 1, 0, "vdl_");
  memory_or_stop("vdl_", [&] { s.row.reserve(data.ls); });
  for (int g = 0; g < data.ngene; g++) {
    s.first[g] = static_cast<int>(s.row.size());
    for (int p = data.pattern_start[g]; p < data.pattern_start[g + 1]; p++) {
      const double w = data.pattern_weight[p];
      // Written as a negation so that a NaN weight is skipped as well as zero and negative ones.
      if (!(w > 0)) continue;
      const int copies = static_cast<int>(std::ceil(w));
      // The stored value is the row's offset in the values array: 3 trees and weights 2, 0, 1 give
      // 0, 0, 6.
      memory_or_stop("vdl_", [&] { s.row.insert(s.row.end(), copies, p * ntree); });
    }
    // lgene holds cumulative site ends: 100 and 250 mean 150 sites for the second gene.
    const int sites = data.lgene[g] - (g > 0 ? data.lgene[g - 1] : 0);
    if (static_cast<int>(s.row.size()) - s.first[g] != sites) FatalError("rell: # sites for gene");
  }
  s.first[data.ngene] = static_cast<int>(s.row.size());
  return s;
}

namespace {

// Sites drawn and added for one gene: indexes first from the block of uniform numbers (this loop
// vectorises), then the rows they name, each tree's sum kept in its own register.
template <int kTrees>
void add_gene(UniformCursor& cursor, const double* lnl, const int* rows, int count, double* sum) {
  double u[kUniformBlock];
  int k[kUniformBlock];
  const double c = count;
  for (int done = 0; done < count;) {
    const int n = std::min(count - done, kUniformBlock);
    cursor.fill(u, n);
    // Truncation maps u in [0, 1) to 0..count - 1: 0.75 with 10 sites gives 7. A u of 1 would
    // index past the gene.
    for (int i = 0; i < n; i++) k[i] = static_cast<int>(u[i] * c);
    for (int i = 0; i < n; i++) {
      const double* r = lnl + rows[k[i]];
      for (int t = 0; t < kTrees; t++) sum[t] += r[t];
    }
    done += n;
  }
}

}  // namespace

ReplicateSampler::ReplicateSampler(const SiteLogLikelihoods& lnl, const GeneSites& sites)
    : lnl_(lnl), sites_(sites) {
  // 2 to 8 trees get a loop whose length is fixed at compile time; any other count takes the
  // general one.
  switch (lnl.ntree) {
    case 2:
      draw_ = &ReplicateSampler::draw_fixed<2>;
      break;
    case 3:
      draw_ = &ReplicateSampler::draw_fixed<3>;
      break;
    case 4:
      draw_ = &ReplicateSampler::draw_fixed<4>;
      break;
    case 5:
      draw_ = &ReplicateSampler::draw_fixed<5>;
      break;
    case 6:
      draw_ = &ReplicateSampler::draw_fixed<6>;
      break;
    case 7:
      draw_ = &ReplicateSampler::draw_fixed<7>;
      break;
    case 8:
      draw_ = &ReplicateSampler::draw_fixed<8>;
      break;
    default:
      draw_ = &ReplicateSampler::draw_any;
      break;
  }
}

template <int kTrees>
void ReplicateSampler::draw_fixed(UniformCursor& cursor, double* acc) const {
  double sum[kTrees] = {};
  for (int g = 0; g < sites_.genes(); g++)
    add_gene<kTrees>(cursor, lnl_.values.data(), sites_.row.data() + sites_.first[g],
                     sites_.count(g), sum);
  for (int t = 0; t < kTrees; t++) acc[t] = sum[t];
}

// Uses the random numbers in the same order and amount as draw_fixed, so the generator advances
// equally on both paths.
void ReplicateSampler::draw_any(UniformCursor& cursor, double* acc) const {
  const int T = lnl_.ntree;
  std::fill(acc, acc + T, 0.0);
  double u[kUniformBlock];
  for (int g = 0; g < sites_.genes(); g++) {
    const int* rows = sites_.row.data() + sites_.first[g];
    const int count = sites_.count(g);
    const double c = count;
    for (int done = 0; done < count;) {
      const int n = std::min(count - done, kUniformBlock);
      cursor.fill(u, n);
      for (int i = 0; i < n; i++) {
        const double* r = lnl_.values.data() + rows[static_cast<int>(u[i] * c)];
        for (int t = 0; t < T; t++) acc[t] += r[t];
      }
      done += n;
    }
  }
}

}  // namespace tavlik
