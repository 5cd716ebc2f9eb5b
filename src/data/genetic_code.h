#pragma once

#include <array>
#include <string_view>

#include "base/console.h"

namespace tavlik {

// Codons and genetic codes. A codon number is 16 * (code of position 1) + 4 * (code of position
// 2) + (code of position 3), with the nucleotide codes T 0, C 1, A 2, G 3, so 0 is TTT and 63 GGG.

/// Genetic codes `icode` may select (0..10).
constexpr int kGeneticCodes = 11;

/// One-letter names of the amino acids 0..19; index 20 ("*") stands for a stop or for a codon
/// that codes for no single amino acid.
constexpr std::string_view kAminoAcidLetters = "ARNDCQEGHILKMFPSTWYV*";

/// Three-letter names, three characters per amino acid, in the order of kAminoAcidLetters.
constexpr std::string_view kAminoAcidNames =
    "AlaArgAsnAspCysGlnGluGlyHisIleLeuLysMetPheProSerThr"
    "TrpTyrVal***";

/// Amino acid index reported for a stop or an undetermined codon.
constexpr int kNoAminoAcid = 20;

/// The 64 entries of genetic code `icode` in codon-number order: amino acid index 0..19, or -1
/// for a stop codon. A code outside 0..kGeneticCodes - 1 ends the run.
const std::array<int, 64>& genetic_code(int icode);

/// Writes the three letters of codon `number` ("TCAG" order) and a terminator into `text`.
/// A number outside 0..63 prints "\ncodon %d\n" on the console and ends the run ("getcodon.").
/// Returns 0.
int CodonText(char text[4], int number, const Console& console);

/// Translates a codon of three characters, ambiguity characters allowed: every combination of
/// the nucleotides they stand for is looked up in code `icode`, stops ignored. Gives the amino
/// acid in `aa` and its three-letter name (with a terminator) in `name`. Returns 0 for one amino
/// acid; 1 when the combinations code for several (aa then kNoAminoAcid); -1 when they are
/// stops only (or a character stands for no nucleotide), after "stop codon %c%c%c\n" on the
/// console (aa kNoAminoAcid).
int TranslateCodon(const char codon[3], char name[4], int icode, int& aa, const Console& console);

/// Synonymous and nonsynonymous sites (S, N) and differences (Sd, Nd) between two codons by the
/// path counting of Nei and Gojobori (1986) under code `icode`. The codons are characters, or
/// nucleotide codes 0..3 when `encoded`. A code outside 0..3 prints "\nb[%d][%d] = %d " and ends
/// the run ("difcodonNG"); a stop codon is reported ("\nNG86: End codon %s.\n") and counted as
/// amino acid -1. Paths through stop codons are left out; when all are, "NG86: All paths are
/// through stop codons.." is printed and Sd, Nd are 0, 2 (two differences) or 1, 2 (three).
/// Returns the number of differing positions (0..3).
int CountCodonChangesNG86(const char codon1[3], const char codon2[3], double& S, double& N,
                          double& Sd, double& Nd, bool encoded, int icode, const Console& console);

}  // namespace tavlik
