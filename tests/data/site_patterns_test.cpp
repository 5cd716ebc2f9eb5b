#include "data/site_patterns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/fatal_error.h"
#include "data/nucleotide_code.h"
#include "support/test_support.h"

namespace tavlik {
namespace {

// A console whose output is thrown away.
struct Sink {
  std::FILE* f = std::tmpfile();
  Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { std::fclose(f); }
  Console console() const { return Console{f, nullptr}; }
};

// An alignment given by its columns, all sites in gene `genes[h]` (gene 0 when empty), as the
// reader leaves it.
SequenceData from_columns(const std::vector<std::string>& columns, std::vector<int> genes = {},
                          int ngene = 1) {
  SequenceData d;
  d.ns = static_cast<int>(columns[0].size());
  d.ls = static_cast<int>(columns.size());
  d.ngene = ngene;
  d.seqs.assign(d.ns, std::string(d.ls, ' '));
  for (int h = 0; h < d.ls; h++)
    for (int j = 0; j < d.ns; j++) d.seqs[j][h] = columns[h][j];
  for (int j = 0; j < d.ns; j++) d.seq_names.push_back("seq" + std::to_string(j + 1));
  if (genes.empty()) genes.assign(d.ls, 0);
  d.site_pattern = genes;
  d.pattern_weight.assign(d.ls, 0);
  return d;
}

std::string column(const SequenceData& d, int p) {
  std::string c;
  for (int j = 0; j < d.ns; j++) c += d.seqs[j][p];
  return c;
}

// Straight from the definition: gene by gene, each site's column compared with that gene's
// patterns found so far, first match taken.
struct Reference {
  std::vector<std::string> patterns;
  std::vector<double> weights;
  std::vector<int> start, site_pattern, gene_end;
};

Reference linear_scan(const std::vector<std::string>& columns, const std::vector<int>& genes,
                      int ngene) {
  Reference r;
  r.site_pattern.assign(columns.size(), -1);
  int end = 0;
  for (int g = 0; g < ngene; g++) {
    r.start.push_back(static_cast<int>(r.patterns.size()));
    for (size_t h = 0; h < columns.size(); h++) {
      if (genes[h] != g) continue;
      end++;
      int found = -1;
      for (size_t k = r.start[g]; k < r.patterns.size() && found < 0; k++)
        if (r.patterns[k] == columns[h]) found = static_cast<int>(k);
      if (found < 0) {
        found = static_cast<int>(r.patterns.size());
        r.patterns.push_back(columns[h]);
        r.weights.push_back(0);
      }
      r.weights[found]++;
      r.site_pattern[h] = found;
    }
    r.gene_end.push_back(end);
  }
  r.start.push_back(static_cast<int>(r.patterns.size()));
  return r;
}

struct RandomCase {
  int ns, ls, ngene;
  const char* alphabet;
};

TEST(CompressPatterns, MatchesLinearScanOnRandomData) {
  const RandomCase cases[] = {{4, 500, 3, "AC"},  {6, 800, 1, "ACGT-N"},
                              {1, 50, 2, "AC"},   {3, 300, 12, "TCAG"},
                              {9, 2000, 2, "AT"}, {17, 400, 5, "AAAAAAAAC"}};
  std::mt19937 rng(20261222);
  for (const RandomCase& c : cases) {
    std::uniform_int_distribution<int> pick_char(
        0, static_cast<int>(std::string(c.alphabet).size()) - 1);
    std::uniform_int_distribution<int> pick_gene(0, c.ngene - 1);
    std::vector<std::string> cols(c.ls, std::string(c.ns, ' '));
    std::vector<int> genes(c.ls);
    for (int h = 0; h < c.ls; h++) {
      for (char& x : cols[h]) x = c.alphabet[pick_char(rng)];
      genes[h] = pick_gene(rng);
    }
    SequenceData d = from_columns(cols, genes, c.ngene);
    RunOptions com;
    CompressPatterns(com, d, Sink().console(), nullptr);

    const Reference ref = linear_scan(cols, genes, c.ngene);
    SCOPED_TRACE(::testing::Message() << "ns " << c.ns << " ls " << c.ls << " genes " << c.ngene);
    ASSERT_EQ(d.npatt, static_cast<int>(ref.patterns.size()));
    for (int p = 0; p < d.npatt; p++) ASSERT_EQ(column(d, p), ref.patterns[p]) << p;
    EXPECT_EQ(d.pattern_weight, ref.weights);
    EXPECT_EQ(d.site_pattern, ref.site_pattern);
    for (int g = 0; g <= c.ngene; g++) EXPECT_EQ(d.pattern_start[g], ref.start[g]);
    for (int g = 0; g < c.ngene; g++) EXPECT_EQ(d.lgene[g], ref.gene_end[g]);
    // Invariants: each gene's weights add up to its length, all to ls.
    double total = 0;
    for (int g = 0; g < c.ngene; g++) {
      double w = 0;
      for (int p = d.pattern_start[g]; p < d.pattern_start[g + 1]; p++) w += d.pattern_weight[p];
      EXPECT_EQ(w, d.lgene[g] - (g ? d.lgene[g - 1] : 0));
      total += w;
    }
    EXPECT_EQ(total, c.ls);
  }
}

TEST(CompressPatterns, EqualColumnsOfDifferentGenesStayApart) {
  SequenceData d = from_columns({"AC", "AC", "GT", "AC"}, {0, 1, 1, 0}, 2);
  RunOptions com;
  CompressPatterns(com, d, Sink().console(), nullptr);
  EXPECT_EQ(d.npatt, 3);
  EXPECT_EQ(d.site_pattern, (std::vector<int>{0, 1, 2, 0}));
  EXPECT_EQ(d.pattern_weight, (std::vector<double>{2, 1, 1}));
  EXPECT_EQ(d.pattern_start[1], 1);

  // Three genes of 100 sites: lengths become cumulative ends.
  std::vector<std::string> cols(300, "AAA");
  std::vector<int> genes(300);
  for (int h = 0; h < 300; h++) genes[h] = h / 100;
  SequenceData e = from_columns(cols, genes, 3);
  CompressPatterns(com, e, Sink().console(), nullptr);
  EXPECT_EQ(e.lgene[0], 100);
  EXPECT_EQ(e.lgene[1], 200);
  EXPECT_EQ(e.lgene[2], 300);
  EXPECT_EQ(e.npatt, 3);
}

TEST(CompressPatterns, ConsoleLines) {
  // 2000 sites of 2 sequences over 4 characters: 16 columns at most; the progress line shows the
  // patterns found by site 2000. Empty columns are noted at noisy 9.
  std::vector<std::string> cols(2000);
  const char* abc = "ACGT";
  for (int h = 0; h < 2000; h++) cols[h] = std::string{abc[h % 4], abc[(h / 4) % 4]};
  cols[5] = "-?";
  std::FILE* out = std::tmpfile();
  SequenceData d = from_columns(cols);
  RunOptions com;
  com.noisy = 1;
  CompressPatterns(com, d, Console{out, nullptr}, nullptr);
  EXPECT_EQ(testing::slurp_stream(out), "\r17 patterns at 2000 sites\n# site patterns = 17\n");
  std::fclose(out);
  out = std::tmpfile();
  d = from_columns({"AC", "-?", "--"});
  com.noisy = 9;
  CompressPatterns(com, d, Console{out, nullptr}, nullptr);
  EXPECT_EQ(testing::slurp_stream(out),
            "Some sites have no data (no harm).\nSome sites have no data (no harm).\n\n# site "
            "patterns = 3\n");
  std::fclose(out);
}

TEST(BaseFreqs, IterativeEstimateWithAmbiguities) {
  // "TCAGGGR": T 1, C 1, A 1, G 3 and one R (A or G). At the fixed point the R is shared as A:G,
  // f_A = (1 + f_A/(f_A+f_G))/7 with f_A + f_G = 5/7, so f_A = 1/5.6 = 5/28, f_G = 15/28,
  // f_T = f_C = 1/7.
  SequenceData d = from_columns({"T", "C", "A", "G", "G", "G", "R"});
  RunOptions com;
  CompressPatterns(com, d, Sink().console(), nullptr);
  BaseFreqEstimate e = estimate_base_freqs(d, 0, 0, 4);
  EXPECT_TRUE(e.used_ambiguity);
  const double want1[] = {1 / 7.0, 1 / 7.0, 5 / 28.0, 15 / 28.0};
  for (int b = 0; b < 4; b++) EXPECT_NEAR(e.pi[b], want1[b], 1e-6) << b;

  // Two sequences "TTCA?" and "TTCAN": counts T 4, C 2, A 2 and two fully ambiguous sites, which
  // follow the estimate: fixed point T 1/2, C 1/4, A 1/4, G 0.
  d = from_columns({"TT", "TT", "CC", "AA", "?N"});
  CompressPatterns(com, d, Sink().console(), nullptr);
  e = estimate_base_freqs(d, 0, -1, 4);
  const double want2[] = {0.5, 0.25, 0.25, 0};
  for (int b = 0; b < 4; b++) EXPECT_NEAR(e.pi[b], want2[b], 1e-5) << b;
  e = estimate_base_freqs(d, 0, 1, 4);
  for (int b = 0; b < 4; b++) EXPECT_NEAR(e.pi[b], want2[b], 1e-5) << b;

  // One A and twenty R: too slow to meet the tolerance. Round 1 from p = 1/4 gives
  // f = (0, 0, 11, 10)/21; every later round adds the shares to the normalised f of the round
  // before: f_G <- (f_G + 20 f_G)/22. After the 20 rounds f_G = (10/21)(21/22)^19.
  std::vector<std::string> cols(21, "R");
  cols[0] = "A";
  d = from_columns(cols);
  CompressPatterns(com, d, Sink().console(), nullptr);
  e = estimate_base_freqs(d, 0, 0, 4);
  const double g20 = 10.0 / 21 * std::pow(21.0 / 22, 19);
  EXPECT_NEAR(e.pi[3], g20, 1e-12);
  EXPECT_NEAR(e.pi[2], 1 - g20, 1e-12);
  EXPECT_EQ(e.pi[0], 0);

  // Clean data: plain proportions, no ambiguity.
  d = from_columns({"TA", "TA", "CG", "TT"});
  CompressPatterns(com, d, Sink().console(), nullptr);
  e = estimate_base_freqs(d, 0, -1, 4);
  EXPECT_FALSE(e.used_ambiguity);
  EXPECT_DOUBLE_EQ(e.pi[0], 4 / 8.0);
  EXPECT_DOUBLE_EQ(e.pi[1], 1 / 8.0);
  EXPECT_DOUBLE_EQ(e.pi[2], 2 / 8.0);
  EXPECT_DOUBLE_EQ(e.pi[3], 1 / 8.0);
}

TEST(BaseFreqs, StrangeCharacterEndsTheRun) {
  SequenceData d = from_columns({"AX"});
  RunOptions com;
  CompressPatterns(com, d, Sink().console(), nullptr);
  try {
    estimate_base_freqs(d, 0, 1, 4);
    FAIL() << "no error";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.message(), "Initialize: strange char");
  }
}

TEST(ConstantSites, NColumnsCountGapColumnsDoNot) {
  SequenceData d = from_columns({"AAAA", "NNNN", "----", "????", "AAAA", "NANA", "GGGC", "CCCC"});
  RunOptions com;
  CompressPatterns(com, d, Sink().console(), nullptr);
  EXPECT_EQ(count_constant_sites(d), 4);  // AAAA twice, NNNN, CCCC
}

TEST(UnconstrainedLnL, ClosedForm) {
  struct Case {
    std::vector<std::string> cols;
    double want;
  };
  const Case cases[] = {
      {{"TCA", "CAG", "AGT", "GTC", "TTT"}, -5 * std::log(5.0)},
      {{"TCA", "TCA", "TCA", "GGG", "GGG", "ACT"},
       -6 * std::log(6.0) + 3 * std::log(3.0) + 2 * std::log(2.0)},
      {{"AA", "AA", "AA", "AA"}, 0.0},
  };
  for (const Case& c : cases) {
    SequenceData d = from_columns(c.cols);
    RunOptions com;
    CompressPatterns(com, d, Sink().console(), nullptr);
    EXPECT_NEAR(unconstrained_lnL(d), c.want, 1e-12);
  }
}

std::string initialize_report(SequenceData& d, RunOptions& com, std::string* console = nullptr) {
  std::FILE* out = std::tmpfile();
  std::string report = testing::capture_output([&](std::FILE* f) {
    Initialize(com, d, Console{out, nullptr}, f);
  });
  if (console) *console = testing::slurp_stream(out);
  std::fclose(out);
  return report;
}

TEST(Initialize, ReportOfATinyAlignment) {
  // seq1 TTCATAGC, seq2 TTCATAGT, seq3 TTCGTGGC: patterns TTT (sites 1, 2, 5), CCC, AAG (4, 6),
  // GGG, CTC. Frequencies over the 8 sites: seq1 T3 C2 A2 G1, seq2 T4 C1 A2 G1, seq3 T3 C2 A0 G3,
  // all T10 C5 A4 G5 of 24. Constant: TTT, CCC, GGG = 5 sites. lnL = -8 ln 8 + 3 ln 3 + 2 ln 2.
  SequenceData d = from_columns({"TTT", "TTT", "CCC", "AAG", "TTT", "AAG", "GGG", "CTC"});
  RunOptions com;
  com.cleandata = 1;
  com.noisy = 3;
  com.model = HKY85;
  std::string console;
  const std::string report = initialize_report(d, com, &console);
  const std::string pad20 = std::string(16, ' ') + "  ";
  const std::string pad30(26, ' ');
  const std::string want =
      "\nns = 3  \tls = 8"
      "\n# site patterns = 5\n    3    1    2    1    1\n"
      "\nseq1" +
      pad20 + "TCAGC\nseq2" + pad20 + "....T\nseq3" + pad20 +
      "..G..\n\n\n"
      "\nFrequencies.."
      "\n" +
      std::string(30, ' ') +
      "      T      C      A      G"
      "\nseq1" +
      pad30 +
      " 0.3750 0.2500 0.2500 0.1250"
      "\nseq2" +
      pad30 +
      " 0.5000 0.1250 0.2500 0.1250"
      "\nseq3" +
      pad30 +
      " 0.3750 0.2500 0.0000 0.3750"
      "\n\nAverage" +
      std::string(23, ' ') +
      " 0.4167 0.2083 0.1667 0.2083"
      "\n\n# constant sites:      5 (62.50%)"
      "\nln Lmax (unconstrained) =  -11.953401\n";
  EXPECT_EQ(report, want);
  EXPECT_EQ(console, "\n# site patterns = 5\n\n\nInitialized..\n");
  EXPECT_NEAR(d.pi[0], 10 / 24.0, 1e-15);
  // Clean data are now state codes.
  EXPECT_EQ(d.seqs[0], std::string({0, 1, 2, 3, 1}));
}

TEST(Initialize, AmbiguitiesGenesAndModels) {
  RunOptions com;
  SequenceData d = from_columns({"TT", "CC", "AR", "GG"});
  std::string report = initialize_report(d, com);
  EXPECT_NE(report.find("\n(Ambiguity characters are used to calculate freqs.)\n"),
            std::string::npos);
  EXPECT_NE(
      report.find("\nln Lmax (unconstrained) =  unavailable due to missing or partitioned data.\n"),
      std::string::npos);
  EXPECT_EQ(d.seqs[1], "TCRG");  // cleandata 0: characters kept

  d = from_columns({"TT", "CC", "AA", "GG", "TT", "CA", "AA", "GG"}, {0, 0, 0, 1, 1, 1, 1, 1}, 2);
  com.model = K80;
  report = initialize_report(d, com);
  EXPECT_NE(
      report.find("\nngene =  2, lengths =      3      5\n  Starting at pattern      1      4\n"),
      std::string::npos);
  EXPECT_NE(report.find("\n\nGene #  1 (len    3)"), std::string::npos);
  EXPECT_NE(report.find("\n\nGene #  2 (len    5)"), std::string::npos);
  // Gene 2 (GG TT CA AA GG): T 2, C 1, A 3, G 4 of 10 characters.
  EXPECT_NE(report.find("\n\nMean" + std::string(26, ' ') + " 0.2000 0.1000 0.3000 0.4000"),
            std::string::npos);
  EXPECT_NE(report.find("unavailable due to missing or partitioned data"), std::string::npos);
  for (double p : d.pi) EXPECT_EQ(p, 0.25);  // K80: equal frequencies after the report
  EXPECT_EQ(d.gene_pi[1][0], 0.25);
}

TEST(PatternJC69like, MergesRelabelledColumnsWithinAGene) {
  RunOptions com;
  com.cleandata = 1;
  SequenceData d = from_columns({"AACG", "TTGC", "ACGT", "AACG"});
  initialize_report(d, com);
  ASSERT_EQ(d.npatt, 3);
  std::string text =
      testing::capture_output([&](std::FILE* f) { PatternJC69like(com, d, Sink().console(), f); });
  EXPECT_EQ(d.npatt, 2);
  EXPECT_EQ(d.pattern_weight, (std::vector<double>{3, 1}));
  EXPECT_EQ(d.site_pattern, (std::vector<int>{0, 0, 1, 0}));
  EXPECT_EQ(column(d, 0), std::string({0, 0, 1, 2}));
  EXPECT_EQ(column(d, 1), std::string({0, 1, 2, 3}));
  EXPECT_EQ(d.pattern_start[1], 2);
  EXPECT_EQ(text, "\nnew number of site patterns = 2\n    3    1");

  // In different genes the two stay apart.
  d = from_columns({"AACG", "TTGC", "ACGT"}, {0, 1, 1}, 2);
  initialize_report(d, com);
  PatternJC69like(com, d, Sink().console(), nullptr);
  EXPECT_EQ(d.npatt, 3);
  EXPECT_EQ(d.pattern_start[1], 1);

  // Data with missing characters are left alone.
  RunOptions unclean;
  d = from_columns({"AACG", "TTGC", "AN-G"});
  initialize_report(d, unclean);
  std::FILE* out = std::tmpfile();
  EXPECT_EQ(PatternJC69like(unclean, d, Console{out, nullptr}, nullptr), -1);
  EXPECT_EQ(testing::slurp_stream(out), "PatternJC69like: does not work with missing data\n");
  std::fclose(out);
  EXPECT_EQ(d.npatt, 3);
}

TEST(NucleotideCodes, SetsCodesAndEncoding) {
  const Sink sink;
  const Console quiet = sink.console();
  struct Case {
    char c;
    int nb;
    std::array<int, 4> set;
  };
  const Case cases[] = {
      {'T', 1, {0}},       {'U', 1, {0}},          {'G', 1, {3}},          {'R', 2, {2, 3}},
      {'Y', 2, {0, 1}},    {'M', 2, {1, 2}},       {'K', 2, {0, 3}},       {'S', 2, {1, 3}},
      {'W', 2, {0, 2}},    {'H', 3, {0, 1, 2}},    {'B', 3, {0, 1, 3}},    {'V', 3, {1, 2, 3}},
      {'D', 3, {0, 2, 3}}, {'N', 4, {0, 1, 2, 3}}, {'?', 4, {0, 1, 2, 3}}, {'-', 4, {0, 1, 2, 3}}};
  for (const Case& c : cases) {
    int nb = 0;
    std::array<int, 4> ib{};
    ASSERT_EQ(NucListall(c.c, nb, ib, quiet), 0) << c.c;
    EXPECT_EQ(nb, c.nb) << c.c;
    for (int i = 0; i < nb; i++) EXPECT_EQ(ib[i], c.set[i]) << c.c;
  }

  std::FILE* out = std::tmpfile();
  const Console con{out, nullptr};
  int nb = 0;
  std::array<int, 4> ib{};
  EXPECT_EQ(NucListall('X', nb, ib, con), -1);
  EXPECT_EQ(NucleotideCode('U', con), 0);
  EXPECT_EQ(NucleotideCode('A', con), 2);
  EXPECT_EQ(NucleotideCode('N', con), -1);
  std::string seq = "TCAGZ";
  EXPECT_EQ(EncodeSeq(seq, 5, con), -1);
  EXPECT_EQ(seq, std::string({0, 1, 2, 3, -1}));
  EXPECT_EQ(testing::slurp_stream(out),
            "NucListall: strange character X\n\nerr: strange character 'N' \nerr: strange "
            "character 'Z' ");
  std::fclose(out);
}

}  // namespace
}  // namespace tavlik
