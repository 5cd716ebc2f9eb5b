/*
 * Turns sequence characters into state codes or nucleotide sets, using header tables that run
 * parallel to kNucAlphabet, so one position in the alphabet serves them all.
 */
#include "data/nucleotide_code.h"

#include <cctype>

namespace tavlik {

int nuc_alphabet_index(char c) {
  const auto pos = kNucAlphabet.find(c);
  return pos == std::string_view::npos || c == '\0' ? -1 : static_cast<int>(pos);
}

// On failure nb and ib stay untouched, so a caller must supply its own values, as TranslateCodon
// does.
int NucListall(char b, int& nb, std::array<int, 4>& ib, const Console& console) {
  const int k = nuc_alphabet_index(b);
  if (k < 0) {
    std::fprintf(console.out, "NucListall: strange character %c\n", b);
    return -1;
  }
  nb = kNucSetSize[k];
  ib = kNucSet[k];
  return 0;
}

int NucleotideCode(char c, const Console& console) {
  const int code = c == 'U' ? 0 : tcag_code(c);
  if (code < 0) std::fprintf(console.out, "\nerr: strange character '%c' ", c);
  return code;
}

int EncodeSeq(std::string& seq, int len, const Console& console) {
  int status = 0;
  // Goes on past a bad character, so each one is reported and the whole range is converted.
  // Encoding twice fails, because the codes 0..3 are not nucleotide letters.
  for (int h = 0; h < len; h++) {
    const int code = NucleotideCode(seq[h], console);
    if (code < 0) status = -1;
    seq[h] = static_cast<char>(code);
  }
  return status;
}

void print_ambiguity_table(std::FILE* out) {
  std::fprintf(out, "\n\nAmbiguity character definition table:\n");
  for (size_t k = 0; k < kNucAlphabet.size(); k++) {
    std::fprintf(out, "%c (%d): ", kNucAlphabet[k], kNucSetSize[k]);
    for (int i = 0; i < kNucSetSize[k]; i++) std::fprintf(out, "%c ", kNucAlphabet[kNucSet[k][i]]);
    std::fprintf(out, "\n");
  }
}

void to_upper_text(std::string& text) {
  // toupper is undefined for negative values other than EOF, hence the unsigned cast.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

void to_lower_text(std::string& text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

}  // namespace tavlik
