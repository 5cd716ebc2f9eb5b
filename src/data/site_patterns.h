#pragma once

#include <array>
#include <cstdio>

#include "base/console.h"
#include "base/run_options.h"
#include "data/sequence_data.h"

namespace tavlik {

/// Collapses equal sites of each gene into patterns, numbered gene by gene in order of first
/// appearance; replaces the sequences by the pattern columns, `site_pattern` by each site's
/// pattern and `lgene` by cumulative gene ends; reports the patterns in `fout` when not null.
int CompressPatterns(const RunOptions& com, SequenceData& data, const Console& console,
                     std::FILE* fout);

/// Compresses the sites of `data` into patterns per gene, estimates and reports base
/// frequencies, constant sites and the unconstrained lnL in `fout` (when not null); encodes clean
/// data. Returns 0.
int Initialize(const RunOptions& com, SequenceData& data, const Console& console, std::FILE* fout);

/// Merges the patterns of clean, encoded data that are equal under JC69 (equal up to a relabelling
/// of the states); reports to `fout` when it is not null. Returns -1, changing nothing, for data
/// that are not clean.
int PatternJC69like(const RunOptions& com, SequenceData& data, const Console& console,
                    std::FILE* fout);

/// Base frequencies (T, C, A, G) of the patterns of one gene, from one sequence or all.
struct BaseFreqEstimate {
  std::array<double, 4> pi{};
  bool used_ambiguity = false;  ///< a character other than T, C, A, G took part
};

/// The iterative estimate over the patterns of `gene` for sequence `seq` (-1: every sequence):
/// ambiguous characters are shared among their nucleotides in proportion to the previous
/// estimate, for up to 20 rounds until successive estimates differ by less than 1e-6.
/// A character outside the alphabet ends the run ("Initialize: strange char").
BaseFreqEstimate estimate_base_freqs(const SequenceData& data, int gene, int seq, int n_states);

/// Number of constant sites: patterns whose characters all equal the first sequence's, that
/// character being neither "-" nor "?", counted with their weights.
int count_constant_sites(const SequenceData& data);

/// Unconstrained maximum log-likelihood -ls ln ls + sum over patterns of w ln w (w > 1).
double unconstrained_lnL(const SequenceData& data);

}  // namespace tavlik
