/*
 * Translates codons and counts synonymous and nonsynonymous sites and differences between codon
 * pairs. The letter strings become constant index tables at compile time, and the translating and
 * counting functions reach them through genetic_code, which refuses a bad code number. Codons
 * travel as base-4 numbers, so a lookup is one array access, with a negative entry marking a stop.
 * TranslateCodon expands ambiguity characters into all their codons, while CountCodonChangesNG86
 * accepts only determined nucleotides.
 */
#include "data/genetic_code.h"

#include <algorithm>
#include <cstdio>

#include "base/fatal_error.h"
#include "data/nucleotide_code.h"

namespace tavlik {
namespace {

/// The codes as one-letter amino acids with "*" for stop, in codon-number order: the standard
/// code, then the vertebrate mitochondrial, yeast mitochondrial, mold/protozoan/coelenterate
/// mitochondrial, invertebrate mitochondrial, ciliate nuclear, echinoderm and flatworm
/// mitochondrial, euplotid nuclear, alternative yeast nuclear, ascidian mitochondrial and
/// Blepharisma nuclear codes (NCBI tables 1, 2, 3, 4, 5, 6, 9, 10, 12, 13 and 15). In yeast
/// mitochondria TGA codes for Trp, as in table 3.
constexpr std::array<std::string_view, kGeneticCodes> kCodeLetters = {
    "FFLLSSSSYY**CC*WLLLLPPPPHHQQRRRRIIIMTTTTNNKKSSRRVVVVAAAADDEEGGGG",
    "FFLLSSSSYY**CCWWLLLLPPPPHHQQRRRRIIMMTTTTNNKKSS**VVVVAAAADDEEGGGG",
    "FFLLSSSSYY**CCWWTTTTPPPPHHQQRRRRIIMMTTTTNNKKSSRRVVVVAAAADDEEGGGG",
    "FFLLSSSSYY**CCWWLLLLPPPPHHQQRRRRIIIMTTTTNNKKSSRRVVVVAAAADDEEGGGG",
    "FFLLSSSSYY**CCWWLLLLPPPPHHQQRRRRIIMMTTTTNNKKSSSSVVVVAAAADDEEGGGG",
    "FFLLSSSSYYQQCC*WLLLLPPPPHHQQRRRRIIIMTTTTNNKKSSRRVVVVAAAADDEEGGGG",
    "FFLLSSSSYY**CCWWLLLLPPPPHHQQRRRRIIIMTTTTNNNKSSSSVVVVAAAADDEEGGGG",
    "FFLLSSSSYY**CCCWLLLLPPPPHHQQRRRRIIIMTTTTNNKKSSRRVVVVAAAADDEEGGGG",
    "FFLLSSSSYY**CC*WLLLSPPPPHHQQRRRRIIIMTTTTNNKKSSRRVVVVAAAADDEEGGGG",
    "FFLLSSSSYY**CCWWLLLLPPPPHHQQRRRRIIMMTTTTNNKKSSGGVVVVAAAADDEEGGGG",
    "FFLLSSSSYY*QCC*WLLLLPPPPHHQQRRRRIIIMTTTTNNKKSSRRVVVVAAAADDEEGGGG",
};

// The position of a letter in kAminoAcidLetters is its index, so F gives 13. "*" is tested first
// because find would return 20 for it, while the callers recognise a stop by a negative value.
constexpr std::array<std::array<int, 64>, kGeneticCodes> build_codes() {
  std::array<std::array<int, 64>, kGeneticCodes> codes{};
  for (int c = 0; c < kGeneticCodes; c++)
    for (int i = 0; i < 64; i++) {
      const char letter = kCodeLetters[c][i];
      codes[c][i] = letter == '*' ? -1 : static_cast<int>(kAminoAcidLetters.find(letter));
    }
  return codes;
}

constexpr auto kCodes = build_codes();

constexpr char kTCAG[] = "TCAG";

// Reads the three codes as base-4 digits: ATG is 2, 0, 3 and gives 32 + 0 + 3 = 35.
int codon_number(const int b[3]) {
  return b[0] * 16 + b[1] * 4 + b[2];
}

}  // namespace

const std::array<int, 64>& genetic_code(int icode) {
  if (icode < 0 || icode >= kGeneticCodes)
    FatalError(format_text("icode = %d is not a genetic code (0..%d)", icode, kGeneticCodes - 1));
  return kCodes[static_cast<size_t>(icode)];
}

int CodonText(char text[4], int number, const Console& console) {
  if (number < 0 || number > 63) {
    std::fprintf(console.out, "\ncodon %d\n", number);
    FatalError("getcodon.");
  }
  // Undoes codon_number digit by digit: 35 gives 35 / 16 = 2 (A), 8 % 4 = 0 (T) and 35 % 4 = 3
  // (G).
  text[0] = kTCAG[number / 16];
  text[1] = kTCAG[(number / 4) % 4];
  text[2] = kTCAG[number % 4];
  text[3] = '\0';
  return 0;
}

int TranslateCodon(const char codon[3], char name[4], int icode, int& aa, const Console& console) {
  const auto& code = genetic_code(icode);
  int nb[3] = {0, 0, 0};
  std::array<std::array<int, 4>, 3> ib{};
  // An unknown character leaves its position with no choices, so the triple loop does not run and
  // the codon ends in the stop branch.
  for (int i = 0; i < 3; i++)
    if (NucListall(codon[i], nb[i], ib[i], console) != 0) nb[i] = 0;
  int found = -1;
  bool several = false;
  for (int i = 0; i < nb[0]; i++)
    for (int j = 0; j < nb[1]; j++)
      for (int k = 0; k < nb[2]; k++) {
        const int a = code[static_cast<size_t>(ib[0][i] * 16 + ib[1][j] * 4 + ib[2][k])];
        // Skipping stops lets a partly stopping codon still translate: in code 0, TAN covers TAT,
        // TAC, TAA and TAG and gives Tyr with status 0. TTN gives both Phe and Leu, hence status
        // 1.
        if (a < 0) continue;
        if (found < 0)
          found = a;
        else if (a != found)
          several = true;
      }
  int status = 0;
  if (found < 0) {
    std::fprintf(console.out, "stop codon %c%c%c\n", codon[0], codon[1], codon[2]);
    aa = kNoAminoAcid;
    status = -1;
  } else if (several) {
    aa = kNoAminoAcid;
    status = 1;
  } else {
    aa = found;
  }
  // Index 20 lands on the closing "***" of the names, so an undetermined codon needs no separate
  // case.
  std::copy_n(kAminoAcidNames.data() + 3 * aa, 3, name);
  name[3] = '\0';
  return status;
}

int CountCodonChangesNG86(const char codon1[3], const char codon2[3], double& S, double& N,
                          double& Sd, double& Nd, bool encoded, int icode, const Console& console) {
  const auto& code = genetic_code(icode);
  int b[2][3];
  const char* codons[2] = {codon1, codon2};
  for (int c = 0; c < 2; c++)
    for (int p = 0; p < 3; p++) {
      // The signed cast keeps a -1 stored by EncodeSeq negative where plain char is unsigned, so
      // the range check catches it.
      b[c][p] =
          encoded ? static_cast<signed char>(codons[c][p]) : NucleotideCode(codons[c][p], console);
      if (b[c][p] < 0 || b[c][p] > 3) {
        std::fprintf(console.out, "\nb[%d][%d] = %d ", c, p, b[c][p]);
        FatalError("difcodonNG");
      }
    }
  int aa[2];
  for (int c = 0; c < 2; c++) {
    aa[c] = code[static_cast<size_t>(codon_number(b[c]))];
    if (aa[c] < 0) {
      char text[4];
      CodonText(text, codon_number(b[c]), console);
      std::fprintf(console.out, "\nNG86: End codon %s.\n", text);
    }
  }

  // Sites: the single-nucleotide mutants of both codons.
  double syn = 0, stops = 0;
  for (int c = 0; c < 2; c++)
    for (int p = 0; p < 3; p++)
      for (int n = 0; n < 4; n++) {
        if (n == b[c][p]) continue;
        int m[3] = {b[c][0], b[c][1], b[c][2]};
        m[p] = n;
        const int a = code[static_cast<size_t>(codon_number(m))];
        if (a < 0)
          stops++;
        else if (a == aa[c])
          syn++;
      }
  // Each codon has 9 mutants, 3 per position, so a mutant is worth 1/3 site, halved to average the
  // two codons. TTT against itself in code 0 has one synonymous mutant (TTC) per codon: S = 2 / 6
  // = 1/3 and N = 8/3. Mutants to stops count in neither, so S + N can fall below 3.
  S = syn / 6;
  N = 3 - stops / 6 - S;

  int diff[3], ndiff = 0;
  for (int p = 0; p < 3; p++)
    if (b[0][p] != b[1][p]) diff[ndiff++] = p;
  Sd = Nd = 0;
  if (ndiff == 0) return 0;
  if (ndiff == 1) {
    (aa[0] == aa[1] ? Sd : Nd) = 1;
    return 1;
  }

  // Every order of changing the differing positions is a path.
  int order[3] = {0, 1, 2};
  int kept = 0;
  double sd = 0, nd = 0;
  // The order array starts sorted and only its first ndiff entries are permuted, which gives 2 or
  // 6 paths. For TTT to GTA in code 0, going through GTT counts 1 synonymous and 1 nonsynonymous
  // step, going through TTA counts 0 and 2; the averages are Sd = 0.5 and Nd = 1.5.
  do {
    int cur[3] = {b[0][0], b[0][1], b[0][2]};
    int prev = aa[0];
    double psd = 0, pnd = 0;
    bool stop = false;
    for (int s = 0; s < ndiff && !stop; s++) {
      const int p = diff[order[s]];
      cur[p] = b[1][p];
      const int a = code[static_cast<size_t>(codon_number(cur))];
      if (a < 0) {
        stop = true;
      } else {
        (a == prev ? psd : pnd) += 1;
        prev = a;
      }
    }
    // Counts of a path that met a stop are dropped whole. The last codon is tested too, so a
    // second codon that is itself a stop leaves no path.
    if (!stop) {
      kept++;
      sd += psd;
      nd += pnd;
    }
  } while (std::next_permutation(order, order + ndiff));
  if (kept == 0) {
    std::fprintf(console.out, "NG86: All paths are through stop codons..\n");
    Sd = ndiff == 2 ? 0 : 1;
    Nd = 2;
  } else {
    // Each kept path adds one count per step, so Sd + Nd equals ndiff.
    Sd = sd / kept;
    Nd = nd / kept;
  }
  return ndiff;
}

}  // namespace tavlik
