/*
 * Writes alignments, single sequences and integer tables as plain text to an open stream, keeping
 * nothing between calls; both sequence printers send a position through the optional site map
 * before they read a character.
 */
#include "data/alignment_print.h"

#include "data/nucleotide_code.h"

namespace tavlik {

namespace {

constexpr int kNameColumns = 20;

}  // namespace

void PrintAlignment(std::FILE* out, std::span<const std::string> names,
                    std::span<const std::string> seqs, int ns, int l, int lline, int gap, bool dots,
                    std::span<const int> site_map) {
  // Keeps the block step positive, since a step of 0 would never advance the loop.
  if (lline <= 0) lline = l > 0 ? l : 1;
  for (int start = 0; start < l; start += lline) {
    const int end = start + lline < l ? start + lline : l;
    std::fprintf(out, "\n");
    for (int j = 0; j < ns; j++) {
      if (!names.empty()) std::fprintf(out, "%-*s  ", kNameColumns, names[j].c_str());
      for (int h = start; h < end; h++) {
        const int site = site_map.empty() ? h : site_map[h];
        char c = seqs[j][site];
        if (dots && j > 0 && c == seqs[0][site] && c != '-' && c != '?') c = '.';
        std::fputc(c, out);
        // Counted from the start of the alignment, not of the block: with lline 25 and gap 10, the
        // second block gets its first blank after 5 characters.
        if (gap > 0 && (h + 1) % gap == 0) std::fputc(' ', out);
      }
      std::fprintf(out, "\n");
    }
  }
  std::fprintf(out, "\n\n");
}

void print_sequence(std::FILE* out, std::string_view seq, int n, bool encoded,
                    std::span<const int> site_map) {
  for (int h = 0; h < n; h++) {
    const int site = site_map.empty() ? h : site_map[h];
    char c = seq[site];
    if (encoded) {
      // Read as unsigned, a stored -1 becomes 255 and prints as "*" instead of indexing before the
      // alphabet.
      const int code = static_cast<unsigned char>(c);
      c = code < static_cast<int>(kNucAlphabet.size()) ? kNucAlphabet[code] : '*';
    }
    std::fputc(c, out);
    if ((h + 1) % 10 == 0) std::fputc(' ', out);
  }
}

void print_int_matrix(std::FILE* out, std::span<const int> values, int rows, int cols) {
  for (int i = 0; i < rows; i++) {
    std::fprintf(out, "\n");
    for (int j = 0; j < cols; j++) std::fprintf(out, "%6d", values[i * cols + j]);
  }
}

}  // namespace tavlik
