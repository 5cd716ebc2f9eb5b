// Genetic codes, translation of codons with ambiguity characters and the Nei-Gojobori counts of
// synonymous and nonsynonymous sites and differences, against tables and counts made by hand.
#include "data/genetic_code.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "base/fatal_error.h"
#include "support/test_support.h"

namespace tavlik {
namespace {

using testing::CapturedConsole;

std::string failure_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const ProgramExit& e) {
    return e.message();
  }
  return "";
}

/// The standard genetic code as it is usually tabulated: each amino acid with its codons.
const std::map<std::string, std::string> kStandardCode = {
    {"Ala", "GCT GCC GCA GCG"},
    {"Arg", "CGT CGC CGA CGG AGA AGG"},
    {"Asn", "AAT AAC"},
    {"Asp", "GAT GAC"},
    {"Cys", "TGT TGC"},
    {"Gln", "CAA CAG"},
    {"Glu", "GAA GAG"},
    {"Gly", "GGT GGC GGA GGG"},
    {"His", "CAT CAC"},
    {"Ile", "ATT ATC ATA"},
    {"Leu", "TTA TTG CTT CTC CTA CTG"},
    {"Lys", "AAA AAG"},
    {"Met", "ATG"},
    {"Phe", "TTT TTC"},
    {"Pro", "CCT CCC CCA CCG"},
    {"Ser", "TCT TCC TCA TCG AGT AGC"},
    {"Thr", "ACT ACC ACA ACG"},
    {"Trp", "TGG"},
    {"Tyr", "TAT TAC"},
    {"Val", "GTT GTC GTA GTG"},
    {"***", "TAA TAG TGA"},
};

TEST(GeneticCode, StandardCodeTranslatesAll64CodonsAsTabulated) {
  std::map<std::string, std::string> expected;  // codon -> three-letter name
  for (const auto& [aa, codons] : kStandardCode) {
    std::istringstream in(codons);
    for (std::string c; in >> c;) expected[c] = aa;
  }
  ASSERT_EQ(expected.size(), 64u);
  CapturedConsole con;
  for (int n = 0; n < 64; n++) {
    char text[4];
    EXPECT_EQ(CodonText(text, n, con.console), 0);
    const std::string codon(text);
    ASSERT_TRUE(expected.count(codon)) << codon;
    char name[4];
    int aa = -5;
    const int status = TranslateCodon(text, name, 0, aa, con.console);
    EXPECT_EQ(std::string(name), expected[codon]) << codon;
    const bool stop = expected[codon] == "***";
    EXPECT_EQ(status, stop ? -1 : 0) << codon;
    EXPECT_EQ(genetic_code(0)[n] < 0, stop) << codon;
    EXPECT_EQ(aa, stop ? kNoAminoAcid : genetic_code(0)[n]) << codon;
    if (!stop) {
      EXPECT_EQ(kAminoAcidNames.substr(3 * aa, 3), expected[codon]);
    }
  }
  EXPECT_EQ(con.text(), "stop codon TAA\nstop codon TAG\nstop codon TGA\n");
}

TEST(GeneticCode, CodonNumbersAndTheirLimits) {
  CapturedConsole con;
  char text[4];
  CodonText(text, 0, con.console);
  EXPECT_EQ(std::string(text), "TTT");
  CodonText(text, 63, con.console);
  EXPECT_EQ(std::string(text), "GGG");
  CodonText(text, 16 * 2 + 4 * 3 + 1, con.console);
  EXPECT_EQ(std::string(text), "AGC");
  EXPECT_EQ(failure_of([&] { CodonText(text, 64, con.console); }), "getcodon.");
  EXPECT_EQ(con.text(), "\ncodon 64\n");
  EXPECT_EQ(failure_of([&] { genetic_code(11); }), "icode = 11 is not a genetic code (0..10)");
}

TEST(GeneticCode, OtherCodesDifferFromTheStandardOneWhereTheyShould) {
  struct Case {
    int icode;
    const char* codon;
    const char* name;
  };
  const Case cases[] = {
      {1, "AGA", "***"}, {1, "AGG", "***"},  {1, "ATA", "Met"},  {1, "TGA", "Trp"},
      {2, "CTG", "Thr"}, {2, "ATA", "Met"},  {2, "TGA", "Trp"},  {3, "TGA", "Trp"},
      {3, "ATA", "Ile"}, {4, "AGA", "Ser"},  {5, "TAA", "Gln"},  {5, "TAG", "Gln"},
      {6, "AAA", "Asn"}, {6, "AGG", "Ser"},  {7, "TGA", "Cys"},  {8, "CTG", "Ser"},
      {9, "AGA", "Gly"}, {10, "TAG", "Gln"}, {10, "TAA", "***"}, {0, "CTG", "Leu"},
  };
  CapturedConsole con;
  for (const Case& c : cases) {
    char name[4];
    int aa = 0;
    TranslateCodon(c.codon, name, c.icode, aa, con.console);
    EXPECT_EQ(std::string(name), c.name) << c.icode << " " << c.codon;
  }
}

TEST(GeneticCode, CodonsWithAmbiguityCharacters) {
  struct Case {
    const char* codon;
    int icode;
    int status;
    const char* name;
    const char* shown;
  };
  const Case cases[] = {
      {"TTR", 0, 0, "Leu", ""},                   // TTA and TTG
      {"TTY", 0, 0, "Phe", ""},                   // TTT and TTC
      {"TNN", 0, 1, "***", ""},                   // several amino acids
      {"TAR", 0, -1, "***", "stop codon TAR\n"},  // TAA and TAG, both stops
      {"TRA", 0, -1, "***", "stop codon TRA\n"},  // TAA and TGA
      {"TGR", 0, 0, "Trp", ""},                   // TGA is a stop, TGG Trp
      {"AGA", 1, -1, "***", "stop codon AGA\n"},
      {"-TT", 0, 1, "***", ""},  // a gap stands for every nucleotide
      {"ATH", 0, 0, "Ile", ""},
      {"GCN", 0, 0, "Ala", ""},
  };
  for (const Case& c : cases) {
    CapturedConsole con;
    char name[4];
    int aa = -5;
    EXPECT_EQ(TranslateCodon(c.codon, name, c.icode, aa, con.console), c.status) << c.codon;
    EXPECT_EQ(std::string(name), c.name) << c.codon;
    EXPECT_EQ(con.text(), c.shown) << c.codon;
  }
}

struct Ng86Case {
  const char* a;
  const char* b;
  int ndiff;
  double Sd, Nd;
};

TEST(CountCodonChangesNG86, DifferencesCountedByHandOverEveryPath) {
  const Ng86Case cases[] = {
      {"TTT", "TTT", 0, 0, 0},
      {"TTT", "TTC", 1, 1, 0},  // Phe, Phe
      {"TTT", "TTA", 1, 0, 1},  // Phe, Leu
      // CCC (Pro) -> CAC (His) -> CAA (Gln): N N;  CCC -> CCA (Pro) -> CAA: S N.
      {"CCC", "CAA", 2, 0.5, 1.5},
      // CGA (Arg) -> TGA is a stop: that path is left out;  CGA -> CGG (Arg) -> TGG (Trp): S N.
      {"CGA", "TGG", 2, 1, 1},
      // GTA (Val) -> CAT (His): of six paths three are N N N, three S N N.
      {"GTA", "CAT", 3, 0.5, 2.5},
      // TCA (Ser) -> AAG (Lys): three paths through TAA or TAG are left out, the others S N N.
      {"TCA", "AAG", 3, 1, 2},
  };
  for (const Ng86Case& c : cases) {
    CapturedConsole con;
    double S = -1, N = -1, Sd = -1, Nd = -1;
    EXPECT_EQ(CountCodonChangesNG86(c.a, c.b, S, N, Sd, Nd, false, 0, con.console), c.ndiff)
        << c.a << " " << c.b;
    EXPECT_DOUBLE_EQ(Sd, c.Sd) << c.a << " " << c.b;
    EXPECT_DOUBLE_EQ(Nd, c.Nd) << c.a << " " << c.b;
    EXPECT_EQ(con.text(), "");
  }
}

TEST(CountCodonChangesNG86, SitesCountedByHand) {
  CapturedConsole con;
  double S, N, Sd, Nd;
  // TTT and TTC: only the third position has a synonymous mutant (TTC, TTT), one each: 2 / 6.
  CountCodonChangesNG86("TTT", "TTC", S, N, Sd, Nd, false, 0, con.console);
  EXPECT_DOUBLE_EQ(S, 2.0 / 6);
  EXPECT_DOUBLE_EQ(N, 3 - 2.0 / 6);
  // TAT and TAC (Tyr): one synonymous mutant each and two stops (TAA, TAG) each.
  CountCodonChangesNG86("TAT", "TAC", S, N, Sd, Nd, false, 0, con.console);
  EXPECT_DOUBLE_EQ(S, 2.0 / 6);
  EXPECT_DOUBLE_EQ(N, 3 - 4.0 / 6 - 2.0 / 6);
  EXPECT_DOUBLE_EQ(Sd, 1);
  EXPECT_DOUBLE_EQ(Nd, 0);
  // The same codons given as nucleotide codes.
  const char a[3] = {0, 2, 0}, b[3] = {0, 2, 1};
  EXPECT_EQ(CountCodonChangesNG86(a, b, S, N, Sd, Nd, true, 0, con.console), 1);
  EXPECT_DOUBLE_EQ(S, 2.0 / 6);
  EXPECT_DOUBLE_EQ(Sd, 1);
}

TEST(CountCodonChangesNG86, StopCodonsAndPathsThroughThem) {
  CapturedConsole con;
  double S, N, Sd, Nd;
  // TGG (Trp) -> TAA: both paths go through TAG or TGA.
  EXPECT_EQ(CountCodonChangesNG86("TGG", "TAA", S, N, Sd, Nd, false, 0, con.console), 2);
  EXPECT_EQ(Sd, 0);
  EXPECT_EQ(Nd, 2);
  EXPECT_EQ(con.text(), "\nNG86: End codon TAA.\nNG86: All paths are through stop codons..\n");
  // One difference to a stop is nonsynonymous.
  CapturedConsole one;
  EXPECT_EQ(CountCodonChangesNG86("TGG", "TGA", S, N, Sd, Nd, false, 0, one.console), 1);
  EXPECT_EQ(Nd, 1);
  EXPECT_EQ(one.text(), "\nNG86: End codon TGA.\n");
}

TEST(CountCodonChangesNG86, ACharacterThatIsNoNucleotideEndsTheRun) {
  CapturedConsole con;
  double S, N, Sd, Nd;
  EXPECT_EQ(
      failure_of([&] { CountCodonChangesNG86("TTT", "TT-", S, N, Sd, Nd, false, 0, con.console); }),
      "difcodonNG");
  EXPECT_EQ(con.text(), "\nerr: strange character '-' \nb[1][2] = -1 ");
}

}  // namespace
}  // namespace tavlik
