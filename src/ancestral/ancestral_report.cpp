/*
 * Prints the lists that follow a reconstruction: all sequences, then the changes at each site.
 * Both counts walk the sites in alignment order, turn each into its pattern through site_pattern,
 * and compare every node but the root with its parent. They read characters through
 * node_character, which hides whether a node is a tip or a reconstructed one.
 */
#include "ancestral/ancestral_report.h"

#include <string>

#include "data/alignment_print.h"
#include "data/genetic_code.h"
#include "data/nucleotide_code.h"

namespace tavlik {
namespace {

constexpr int kNameColumns = 15;
// With the 6 characters of "node #" this makes 16 columns, the same as a 15-column name and its
// blank, so both kinds of sequence line up.
constexpr int kNodeColumns = 10;

bool is_nucleotide(char c) {
  return is_tcag(c) || c == 'U';
}

/// Nucleotide changes at every site, for data that are not coding.
void count_nucleotide_changes(const LikelihoodContext& ctx, std::FILE* rst,
                              std::span<const unsigned char> states) {
  const TreeState& t = ctx.tree;
  std::fprintf(rst, "\n\nCounts of changes at sites\n\n");
  for (int s = 0; s < ctx.data.ls; s++) {
    const int h = ctx.data.site_pattern[s];
    std::fprintf(rst, "%4d ", s + 1);
    int n = 0;
    for (int v = 0; v < t.tree.nnode; v++) {
      // The root has no branch above it, so its parent must not be used as an index.
      if (v == t.tree.root) continue;
      const char from = node_character(ctx, states, t.nodes[v].parent, h);
      const char to = node_character(ctx, states, v, h);
      if (from == to) continue;
      std::fprintf(rst, " %c%c", from, to);
      n++;
    }
    std::fprintf(rst, " (%d)\n", n);
  }
}

/// The codon node v shows at codon site c, as three characters and a terminator.
void codon_of(const LikelihoodContext& ctx, std::span<const unsigned char> states, int v, int c,
              char codon[4]) {
  // Codon site 2 reads sites 6, 7 and 8, each through its own pattern, as neighbouring sites need
  // not have neighbouring patterns.
  for (int i = 0; i < 3; i++)
    codon[i] = node_character(ctx, states, v, ctx.data.site_pattern[3 * c + i]);
  codon[3] = '\0';
}

/// Codon changes with their synonymous and nonsynonymous counts, for coding data.
void count_codon_changes(const LikelihoodContext& ctx, const AncestralFiles& files,
                         std::span<const unsigned char> states) {
  const TreeState& t = ctx.tree;
  std::fprintf(files.rst, "\n\nChanges at sites (syn nonsyn).\n\n");
  if (files.rst1) std::fprintf(files.rst1, "syn and nonsyn changes at each site\n");
  // The division drops a trailing incomplete codon: 10 sites give 3 codons.
  for (int c = 0; c < ctx.data.ls / 3; c++) {
    std::fprintf(files.rst, "%4d ", c + 1);
    double syn = 0, nonsyn = 0;
    for (int v = 0; v < t.tree.nnode; v++) {
      if (v == t.tree.root) continue;
      char from[4], to[4];
      codon_of(ctx, states, t.nodes[v].parent, c, from);
      codon_of(ctx, states, v, c, to);
      if (std::string_view(from) == std::string_view(to)) continue;
      bool countable = true;
      // Only the lower codon is tested, since an interior parent's characters come from the
      // reconstructed codes 0..3.
      for (int i = 0; i < 3; i++) countable = countable && is_nucleotide(to[i]);
      if (countable) {
        // S and N only receive output here; the differences Sd and Nd are summed, as doubles
        // because they may be fractional.
        double S, N, Sd, Nd;
        CountCodonChangesNG86(from, to, S, N, Sd, Nd, false, ctx.com.icode, ctx.console);
        syn += Sd;
        nonsyn += Nd;
      }
      std::fprintf(files.rst, " %3s.%3s ", from, to);
    }
    std::fprintf(files.rst, " (%.1f  %.1f)\n", syn, nonsyn);
    if (files.rst1) std::fprintf(files.rst1, " %4d  %.1f  %.1f\n", c + 1, syn, nonsyn);
  }
}

}  // namespace

char node_character(const LikelihoodContext& ctx, std::span<const unsigned char> states, int v,
                    int h) {
  const int ns = ctx.data.ns;
  // With ns = 5 and npatt = 100, node 7 at pattern 3 reads entry 203. The cast makes the product a
  // size_t, so large data cannot overflow an int.
  if (v >= ns) return kNucAlphabet[states[static_cast<size_t>(v - ns) * ctx.data.npatt + h]];
  const char c = ctx.data.seqs[v][h];
  if (!ctx.com.cleandata) return c;
  // Going through unsigned char keeps a byte above 127 from becoming a negative index; codes
  // outside the alphabet show as '*'.
  const int code = static_cast<unsigned char>(c);
  return code < static_cast<int>(kNucAlphabet.size()) ? kNucAlphabet[code] : '*';
}

int gene_of_pattern(const LikelihoodContext& ctx, int h) {
  // With starts 0, 40, 90 and three genes, pattern 40 gives 1 and pattern 95 gives 2. The last
  // gene takes whatever remains.
  int g = 0;
  while (g + 1 < ctx.data.ngene && h >= ctx.data.pattern_start[g + 1]) g++;
  return g;
}

void ListAncestralSeqs(const LikelihoodContext& ctx, std::FILE* f,
                       std::span<const unsigned char> states) {
  const SequenceData& d = ctx.data;
  std::fprintf(f, "\n\n\nList of extant and reconstructed sequences\n\n");
  for (int i = 0; i < d.ns; i++) {
    std::fprintf(f, "%-*s ", kNameColumns, d.seq_names[i].c_str());
    print_sequence(f, d.seqs[i], d.ls, ctx.com.cleandata != 0, d.site_pattern);
    std::fputc('\n', f);
  }
  std::string seq(d.npatt, '\0');
  for (int k = d.ns; k < ctx.tree.tree.nnode; k++) {
    std::fprintf(f, "node #%-*d", kNodeColumns, k + 1);
    // The buffer holds codes, not letters, hence the fixed true passed to print_sequence below,
    // whatever cleandata says.
    for (int h = 0; h < d.npatt; h++)
      seq[h] = static_cast<char>(states[static_cast<size_t>(k - d.ns) * d.npatt + h]);
    print_sequence(f, seq, d.ls, true, d.site_pattern);
    std::fputc('\n', f);
  }
}

void CountSiteChanges(const LikelihoodContext& ctx, const AncestralFiles& files,
                      std::span<const unsigned char> states) {
  if (!ctx.com.cleandata)
    std::fprintf(ctx.console.out, "\a\nthink about counting changes for unclean data\n");
  if (ctx.com.coding)
    count_codon_changes(ctx, files, states);
  else
    count_nucleotide_changes(ctx, files.rst, states);
}

}  // namespace tavlik
