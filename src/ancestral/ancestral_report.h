#pragma once

#include <cstdio>
#include <span>

#include "likelihood/likelihood_context.h"

namespace tavlik {

// The lists the reconstructions share. A set of reconstructed states holds one nucleotide code
// (0..3) per interior node and pattern: entry (k - ns) * npatt + h for interior node k.

/// The streams the reconstruction writes: "rst", and "rst1" for the per-codon change counts
/// (may be null).
struct AncestralFiles {
  std::FILE* rst = nullptr;
  std::FILE* rst1 = nullptr;
};

/// The character node v shows at pattern h: for an interior node its reconstructed nucleotide,
/// for a tip its observed character (the letter of its code with clean data).
char node_character(const LikelihoodContext& ctx, std::span<const unsigned char> states, int v,
                    int h);

/// Index of the gene pattern h belongs to.
int gene_of_pattern(const LikelihoodContext& ctx, int h);

/// "\n\n\nList of extant and reconstructed sequences\n\n", then every sequence by name and every
/// interior node by number ("node #%-*d"), sites in alignment order with a blank after every 10.
void ListAncestralSeqs(const LikelihoodContext& ctx, std::FILE* f,
                       std::span<const unsigned char> states);

/// The changes at each site between every node (other than the root) and its parent: by
/// nucleotides, or, for coding data, by codons with their synonymous and nonsynonymous counts
/// (the per-codon totals also go to rst1). A codon holding a character other than T, C, A, G, U
/// (a gap or an ambiguity at a tip) is listed but adds no counts.
void CountSiteChanges(const LikelihoodContext& ctx, const AncestralFiles& files,
                      std::span<const unsigned char> states);

}  // namespace tavlik
