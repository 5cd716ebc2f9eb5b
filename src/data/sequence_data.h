#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "base/run_options.h"

namespace tavlik {

/// Longest sequence name kept; longer names are cut.
constexpr int kMaxNameLength = 30;

/// One data set: names, sequences (sites as read, then pattern columns, then state codes for
/// clean data), genes and site patterns, and base frequencies in the order T, C, A, G. The
/// per-gene tables are sized by the reader for the data set's genes (one gene to start with).
struct SequenceData {
  int ns = 0;  ///< number of sequences
  int ls = 0;  ///< number of sites
  int ngene = 1;
  std::vector<int> pattern_start = std::vector<int>(2, 0);  ///< first pattern of each gene;
                                                            ///< [ngene] = npatt
  std::vector<int> lgene = std::vector<int>(1, 0);  ///< gene lengths as read; cumulative ends
                                                    ///< after compression
  std::vector<int> site_pattern;  ///< gene of each site before compression, pattern after
  int npatt = 0;
  std::vector<double> pattern_weight;  ///< sites showing each pattern (whole numbers)
  std::array<double, 4> pi{};
  std::vector<std::array<double, 4>> gene_pi =
      std::vector<std::array<double, 4>>(1);  ///< base frequencies of each gene
  std::vector<std::string> seqs;              ///< one per sequence
  std::vector<std::string> seq_names;         ///< at most kMaxNameLength characters each
};

/// Sizes the per-gene tables of `d` (lgene, pattern_start, gene_pi) for its `ngene` genes; the
/// entries of the genes already there keep their values, new ones start at 0.
inline void size_gene_tables(SequenceData& d) {
  const auto n = static_cast<std::size_t>(d.ngene > 0 ? d.ngene : 1);
  d.lgene.resize(n, 0);
  d.pattern_start.resize(n + 1, 0);
  d.gene_pi.resize(n, std::array<double, 4>{});
}

}  // namespace tavlik
