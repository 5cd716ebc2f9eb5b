#pragma once

#include <array>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "base/console.h"

namespace tavlik {

/// Every character a site may hold (after upper-casing); the first four are the states T, C, A, G
/// in the order used throughout the program.
constexpr std::string_view kNucAlphabet = "TCAGUYRMKSWHBVDN?-";

/// Number of nucleotides each alphabet character stands for.
constexpr std::array<int, 18> kNucSetSize = {1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4};

/// Nucleotide set of each alphabet character as state codes (T 0, C 1, A 2, G 3); entries past
/// the set size are unused.
constexpr std::array<std::array<int, 4>, 18> kNucSet = {{
    {0, 0, 0, 0},
    {1, 0, 0, 0},
    {2, 0, 0, 0},
    {3, 0, 0, 0},  // T C A G
    {0, 0, 0, 0},  // U
    {0, 1, 0, 0},
    {2, 3, 0, 0},
    {1, 2, 0, 0},  // Y R M
    {0, 3, 0, 0},
    {1, 3, 0, 0},
    {0, 2, 0, 0},  // K S W
    {0, 1, 2, 0},
    {0, 1, 3, 0},
    {1, 2, 3, 0},
    {0, 2, 3, 0},  // H B V D
    {0, 1, 2, 3},
    {0, 1, 2, 3},
    {0, 1, 2, 3},  // N ? -
}};

/// Position of `c` in kNucAlphabet (case-sensitive), or -1 when it is not there.
int nuc_alphabet_index(char c);

/// State code of the four unambiguous nucleotides T 0, C 1, A 2, G 3 (upper case only); -1 for
/// any other character, U included.
constexpr int tcag_code(char c) {
  return c == 'T' ? 0 : c == 'C' ? 1 : c == 'A' ? 2 : c == 'G' ? 3 : -1;
}

/// True for the four unambiguous nucleotides T, C, A, G (upper case only; U is not one of them).
constexpr bool is_tcag(char c) {
  return tcag_code(c) >= 0;
}

/// Gives the number of nucleotides `b` stands for in `nb` and their state codes in `ib`.
/// Returns 0, or -1 after "NucListall: strange character %c\n" on the console when `b` is not in
/// the alphabet.
int NucListall(char b, int& nb, std::array<int, 4>& ib, const Console& console);

/// State code of `c` (T and U 0, C 1, A 2, G 3); -1 after "\nerr: strange character '%c' " on
/// the console for any other character.
int NucleotideCode(char c, const Console& console);

/// Replaces each of the first `len` characters of `seq` by its state code; a character without
/// one is reported and stored as -1, and the result is then -1 (else 0).
int EncodeSeq(std::string& seq, int len, const Console& console);

/// Writes the ambiguity character definition table (character, set size, members).
void print_ambiguity_table(std::FILE* out);

/// Turns `text` to upper case in place.
void to_upper_text(std::string& text);
/// Turns `text` to lower case in place.
void to_lower_text(std::string& text);

}  // namespace tavlik
