#pragma once

#include <vector>

#include "compare/lnf_reader.h"
#include "data/sequence_data.h"
#include "numeric/uniform_blocks.h"

namespace tavlik {

/// Bootstrap replicates of one comparison: 10000 per RELL run and per adjustment iteration.
constexpr int kRellReplicates = 10000;

/// The resampling units: every site of every gene as the offset of its pattern's row in the
/// site log-likelihoods. A pattern of weight w stands for ceil(w) sites, in pattern order.
struct GeneSites {
  std::vector<int> first;  ///< first site of each gene in `row`; [ngene] = number of sites
  std::vector<int> row;    ///< offset of the site's row (pattern * ntree)

  int genes() const { return static_cast<int>(first.size()) - 1; }
  int count(int g) const { return first[g + 1] - first[g]; }
};

/// The site lists of every gene from its own patterns. A gene whose list does not hold exactly
/// the gene's site count (its `lgene` difference) ends the run with "rell: # sites for gene".
GeneSites build_gene_sites(const SequenceData& data, int ntree);

/// Draws bootstrap replicates: for each gene in turn, as many sites as the gene has, each chosen
/// as list[int(u * count)] with u the next number of the stream; a replicate's value for tree t
/// is the sum of the chosen sites' log-likelihoods under t, added in the order drawn. Holds only
/// references: one sampler may serve several threads, each with its own cursor.
class ReplicateSampler {
 public:
  ReplicateSampler(const SiteLogLikelihoods& lnl, const GeneSites& sites);
  int ntree() const { return lnl_.ntree; }
  /// Numbers one replicate draws: the sites of all genes.
  int sites() const { return static_cast<int>(sites_.row.size()); }
  /// acc[0..ntree) = the values of the next replicate; draws exactly one number per site.
  void draw(UniformCursor& cursor, double* acc) const { (this->*draw_)(cursor, acc); }

 private:
  template <int kTrees>
  void draw_fixed(UniformCursor& cursor, double* acc) const;
  void draw_any(UniformCursor& cursor, double* acc) const;

  const SiteLogLikelihoods& lnl_;
  const GeneSites& sites_;
  void (ReplicateSampler::*draw_)(UniformCursor&, double*) const;
};

}  // namespace tavlik
