#pragma once

#include <array>
#include <string>
#include <vector>

#include "base/run_options.h"

namespace tavlik {

/// Most sequences an alignment may hold.
constexpr int kMaxSequences = 500;
/// Longest sequence name kept; longer names are cut.
constexpr int kMaxNameLength = 30;

/// One data set: names, sequences (sites as read, then pattern columns, then state codes for
/// clean data), genes and site patterns, and base frequencies in the order T, C, A, G.
struct SequenceData {
  int ns = 0;  ///< number of sequences
  int ls = 0;  ///< number of sites
  int ngene = 1;
  std::array<int, kMaxGenes + 1> pattern_start{};  ///< first pattern of each gene; [ngene] = npatt
  std::array<int, kMaxGenes> lgene{};  ///< gene lengths as read; cumulative ends after compression
  std::vector<int> site_pattern;       ///< gene of each site before compression, pattern after
  int npatt = 0;
  std::vector<double> pattern_weight;  ///< sites showing each pattern (whole numbers)
  std::array<double, 4> pi{};
  std::array<std::array<double, 4>, kMaxGenes> gene_pi{};
  std::vector<std::string> seqs;       ///< one per sequence
  std::vector<std::string> seq_names;  ///< at most kMaxNameLength characters each
};

}  // namespace tavlik
