#include "distance/distance_matrix.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/fatal_error.h"
#include "support/test_support.h"

namespace tavlik {
namespace {

using testing::TempDir;

// Sequence data after pattern compression, built by hand: one string of pattern columns per
// sequence, as characters; with clean = true they are turned into state codes 0..3.
SequenceData make_data(const std::vector<std::string>& names, const std::vector<std::string>& seqs,
                       std::vector<double> weights, bool clean) {
  SequenceData d;
  d.ns = static_cast<int>(seqs.size());
  d.npatt = static_cast<int>(weights.size());
  d.pattern_weight = std::move(weights);
  d.seq_names = names;
  d.seqs = seqs;
  if (clean) {
    const std::string bases = "TCAG";
    for (auto& s : d.seqs)
      for (char& c : s) c = static_cast<char>(bases.find(c));
  }
  return d;
}

SequenceData make_sites(const std::vector<std::string>& seqs, bool clean) {
  std::vector<std::string> names;
  for (size_t i = 0; i < seqs.size(); i++) names.push_back("seq" + std::to_string(i + 1));
  return make_data(names, seqs, std::vector<double>(seqs.empty() ? 0 : seqs[0].size(), 1), clean);
}

// What one call left behind.
struct Outcome {
  int status = 0;
  std::string report, console, pair_file;
  std::vector<double> SeqDist;
};

Outcome run(const SequenceData& data, int cleandata, int model, double alpha) {
  TempDir dir;
  RunOptions com;
  com.cleandata = cleandata;
  Outcome r;
  std::FILE* out = std::tmpfile();
  r.report = testing::capture_output([&](std::FILE* fout) {
    Console console{out, stdin};
    r.status =
        DistanceMatNuc(com, data, fout, model, alpha, r.SeqDist, console, dir.file("2base.t"));
  });
  r.console = testing::slurp_stream(out);
  std::fclose(out);
  r.pair_file = testing::read_file(dir.file("2base.t"));
  return r;
}

// K80 by its textbook form: d = -ln(1 - 2P - Q)/2 - ln(1 - 2Q)/4.
double k80_distance(double P, double Q) {
  return -std::log(1 - 2 * P - Q) / 2 - std::log(1 - 2 * Q) / 4;
}

TEST(DistanceMatNuc, K80ReportAndFileForCompressedPatterns) {
  // Sites TCAGTCAG / TCAGTCAA / CCAGTCTA; columns 2 and 6 are one pattern of weight 2.
  const SequenceData data =
      make_data({"alpha", "beta", "gamma_long_name"}, {"TCAGTAG", "TCAGTAA", "CCAGTTA"},
                {1, 2, 1, 1, 1, 1, 1}, true);
  const Outcome r = run(data, 1, K80, 0);
  // beta-alpha: P = 1/8, Q = 0 (kappa 999); gamma-alpha: P = 2/8, Q = 1/8; gamma-beta: 1/8, 1/8.
  EXPECT_EQ(r.report,
            "\nDistances:  K80(kappa)  (alpha set at 0.00)\n"
            "\nThis matrix is not used in later m.l. analysis.\n"
            "\nalpha       "
            "\nbeta          0.1438(999.0000)"
            "\ngamma_long_name  0.5623( 5.8188)  0.3069( 2.2675)"
            "\n");
  EXPECT_EQ(r.pair_file,
            "     3\n"
            "alpha      \n"
            "beta         0.1438\n"
            "gamma_long_name   0.5623  0.3069\n");
  ASSERT_EQ(r.SeqDist.size(), 3u);
  EXPECT_NEAR(r.SeqDist[0], k80_distance(1.0 / 8, 0), 1e-12);
  EXPECT_NEAR(r.SeqDist[1], k80_distance(2.0 / 8, 1.0 / 8), 1e-12);
  EXPECT_NEAR(r.SeqDist[2], k80_distance(1.0 / 8, 1.0 / 8), 1e-12);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.console, "");
}

TEST(DistanceMatNuc, PairwiseDeletionGammaAndAnInapplicablePair) {
  // s3's gap and N leave the pair (s1, s2) alone; s4 has nothing comparable with anyone.
  const SequenceData data =
      make_data({"s1", "s2", "s3", "s4"}, {"TCAGTCAG", "TCAGTCGG", "TCAG-NAG", "----????"},
                std::vector<double>(8, 1), false);
  const Outcome r = run(data, 0, JC69, 0.5);
  // JC69 with gamma 0.5: d = 3/8 ((1 - 4p/3)^-2 - 1); p = 1/8 -> 0.165, p = 1/6 -> 12/49.
  EXPECT_EQ(r.report,
            "\nDistances: JC69 (alpha set at 0.50)\n"
            "\nThis matrix is not used in later m.l. analysis.\n"
            "\n(Pairwise deletion.)"
            "\ns1          "
            "\ns2            0.1650"
            "\ns3            0.0000  0.2449"
            "\ns4           -1.0000 -1.0000 -1.0000"
            "\n");
  EXPECT_EQ(r.pair_file,
            "     4\n"
            "s1         \n"
            "s2           0.1650\n"
            "s3           0.0000  0.2449\n"
            "s4          -1.0000 -1.0000 -1.0000\n");
  const std::vector<double> want = {0.165, 0, 12.0 / 49, 5, 5, 5};
  ASSERT_EQ(r.SeqDist.size(), want.size());
  for (size_t k = 0; k < want.size(); k++) EXPECT_NEAR(r.SeqDist[k], want[k], 1e-12) << k;
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.console, "\ndistance formula sometimes inapplicable..\n");
}

TEST(DistanceMatNuc, OneSequence) {
  const Outcome r = run(make_data({"lonely"}, {"TCAG"}, {1, 1, 1, 1}, true), 1, F84, 0);
  EXPECT_EQ(r.report,
            "\nDistances:  F84(kappa)  (alpha set at 0.00)\n"
            "\nThis matrix is not used in later m.l. analysis.\n"
            "\nlonely      \n");
  EXPECT_EQ(r.pair_file, "     1\nlonely     \n");
  EXPECT_TRUE(r.SeqDist.empty());
  EXPECT_EQ(r.status, 0);
}

TEST(DistanceMatNuc, HeaderNamesTheDistanceModel) {
  const std::map<int, std::string> heads = {
      {JC69, "Distances: JC69 (alpha"},          {K80, "Distances:  K80(kappa)  (alpha"},
      {F81, "Distances:  F81 (alpha"},           {F84, "Distances:  F84(kappa)  (alpha"},
      {HKY85, "Distances: TN93(kappa)  (alpha"}, {TN93, "Distances: TN93(kappa)  (alpha"},
      {REV, "Distances: TN93(kappa)  (alpha"},   {UNREST, "Distances: TN93(kappa)  (alpha"},
  };
  const SequenceData data = make_sites({"TCAGTCAGTT", "TCAGTCAGCT"}, true);
  const Outcome tn93 = run(data, 1, TN93, 1.25);
  for (const auto& [model, head] : heads) {
    const Outcome r = run(data, 1, model, 1.25);
    EXPECT_EQ(r.report.rfind("\n" + head + " set at 1.25)\n", 0), 0u) << model << r.report;
    if (model >= HKY85) {
      EXPECT_EQ(r.report, tn93.report) << model;
      EXPECT_EQ(r.SeqDist, tn93.SeqDist) << model;
    }
  }
}

// A saturated pair keeps the kappa of the pair before it (0 before the first pair).
TEST(DistanceMatNuc, SaturatedPairShowsPAndThePreviousKappa) {
  // seq2-seq1: P = 0, Q = 1/2 (K80's b = 0): saturated, shows p and the starting kappa 0.
  // seq3-seq1: P = 1/4, Q = 0 (kappa 999); seq3-seq2: P = 0, Q = 1/2, saturated again.
  const SequenceData data = make_sites({"TTCCAAGG", "AAGGAAGG", "CCCCAAGG"}, true);
  const Outcome r = run(data, 1, K80, 0);
  EXPECT_EQ(r.report.substr(r.report.find("\nseq2")),
            "\nseq2          0.5000( 0.0000)"
            "\nseq3          0.3466(999.0000)  0.5000(999.0000)\n");
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.SeqDist.size(), 3u);
  EXPECT_NEAR(r.SeqDist[0], 0.5, 1e-15);
  EXPECT_NEAR(r.SeqDist[1], k80_distance(0.25, 0), 1e-12);
  EXPECT_NEAR(r.SeqDist[2], 0.5, 1e-15);
}

// Distances must not depend on how the sites are stored: site by site or as weighted patterns,
// as characters or as state codes.
TEST(DistanceMatNuc, SameDistancesForSitesPatternsCharactersAndCodes) {
  std::mt19937 rng(11);
  const std::string bases = "TCAG";
  std::vector<std::string> seqs(6, std::string(300, 'T'));
  for (int s = 0; s < 300; s++) {
    seqs[0][s] = bases[rng() % 4];
    for (int i = 1; i < 6; i++)  // each sequence mutates a random earlier one
      seqs[i][s] = (rng() % 4 == 0) ? bases[rng() % 4] : seqs[rng() % i][s];
  }
  std::map<std::string, double> weight;
  for (int s = 0; s < 300; s++) {
    std::string col;
    for (const auto& q : seqs) col += q[s];
    weight[col]++;
  }
  std::vector<std::string> pseqs(6);
  std::vector<double> w;
  for (const auto& [col, n] : weight) {
    for (int i = 0; i < 6; i++) pseqs[i] += col[i];
    w.push_back(n);
  }
  ASSERT_LT(w.size(), 300u);
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f"};
  const SequenceData sites = make_data(names, seqs, std::vector<double>(300, 1), true);
  const SequenceData patterns = make_data(names, pseqs, w, true);
  const SequenceData chars = make_data(names, pseqs, w, false);
  for (int model : {JC69, K80, F81, F84, TN93}) {
    for (double alpha : {0.0, 0.5}) {
      const Outcome a = run(sites, 1, model, alpha), b = run(patterns, 1, model, alpha),
                    c = run(chars, 0, model, alpha);
      ASSERT_EQ(a.SeqDist.size(), 15u);
      for (size_t k = 0; k < 15; k++) {
        EXPECT_NEAR(a.SeqDist[k], b.SeqDist[k], 1e-12) << model << " pair " << k;
        EXPECT_NEAR(a.SeqDist[k], c.SeqDist[k], 1e-12) << model << " pair " << k;
        EXPECT_GT(a.SeqDist[k], 0) << model << " pair " << k;
        EXPECT_LT(a.SeqDist[k], 5) << model << " pair " << k;
      }
      EXPECT_EQ(a.pair_file, b.pair_file);
      EXPECT_EQ(a.pair_file, c.pair_file);
    }
  }
}

// Pairwise deletion: each pair's distance is that of the two sequences alone, with the sites
// where either has something other than T, C, A, G cut out.
TEST(DistanceMatNuc, PairwiseDeletionMatchesEachPairCleanedAlone) {
  std::mt19937 rng(5);
  const std::string alphabet = "TCAGTCAGTCAG-N?RY";
  const int ns = 5, ls = 120;
  std::vector<std::string> seqs(ns, std::string(ls, 'T'));
  for (int i = 0; i < ns; i++)
    for (int s = 0; s < ls; s++) seqs[i][s] = alphabet[rng() % alphabet.size()];
  const SequenceData data = make_sites(seqs, false);
  for (int model : {JC69, K80, F81, F84, TN93}) {
    const Outcome all = run(data, 0, model, 0.8);
    for (int i = 1; i < ns; i++) {
      for (int j = 0; j < i; j++) {
        std::string si, sj;
        for (int s = 0; s < ls; s++) {
          if (std::string("TCAG").find(seqs[i][s]) == std::string::npos ||
              std::string("TCAG").find(seqs[j][s]) == std::string::npos)
            continue;
          si += seqs[i][s];
          sj += seqs[j][s];
        }
        ASSERT_GT(si.size(), 10u);
        const Outcome pair = run(make_sites({sj, si}, true), 1, model, 0.8);
        EXPECT_NEAR(all.SeqDist[pair_index(i, j)], pair.SeqDist[0], 1e-12)
            << "model " << model << " pair " << i << "," << j;
      }
    }
  }
}

TEST(DistanceMatNuc, EveryThreadCountGivesTheSameMatrix) {
  // 90 sequences: 4005 pairs, more than one block of pairs. The patterns of weight one are
  // counted as bit masks, 64 a word, the others one by one: unweighted sites, and weights that
  // mix ones with repeats and zeros (neither set a whole number of words).
  const int ns = 90, ls = 150;
  std::mt19937 rng(31);
  for (const bool clean : {true, false})
    for (const bool weighted : {false, true}) {
      const std::string alphabet = clean ? "TCAG" : "TCAGTCAGN-R";
      std::vector<std::string> seqs(ns, std::string(ls, 'T'));
      for (int i = 0; i < ns; i++)
        for (int s = 0; s < ls; s++) seqs[i][s] = alphabet[rng() % alphabet.size()];
      std::vector<double> weights(ls, 1);
      if (weighted)
        for (double& w : weights) w = std::array<double, 6>{1, 1, 1, 2, 0, 7}[rng() % 6];
      std::vector<std::string> names;
      for (int i = 0; i < ns; i++) names.push_back("seq" + std::to_string(i + 1));
      const SequenceData data = make_data(names, seqs, weights, clean);
      for (int model : {JC69, K80, F84, HKY85}) {
        const DistanceMatrixResult one = compute_distance_matrix(data, clean, model, 0.5, 1);
        for (int threads : {2, 4, 7}) {
          const DistanceMatrixResult many =
              compute_distance_matrix(data, clean, model, 0.5, threads);
          EXPECT_EQ(many.dist, one.dist) << threads;
          EXPECT_EQ(many.kappa, one.kappa) << threads;
          EXPECT_EQ(many.status, one.status);
        }
        // The matrix as a plain loop over the pairs in order makes it, kappa carried from pair
        // to pair; the random sequences are saturated, so some formulas leave kappa alone.
        double kappa = 0;
        int kept = 0;
        for (int i = 1; i < ns; i++)
          for (int j = 0; j < i; j++) {
            double probe = -123;
            PairDistance(pair_freqs(data, clean, i, j), distance_model_index(model), 0.5, probe);
            kept += probe == -123;
            const double d = PairDistance(pair_freqs(data, clean, i, j),
                                          distance_model_index(model), 0.5, kappa);
            ASSERT_EQ(one.dist[pair_index(i, j)], d >= 0 ? d : -1) << i << "," << j;
            ASSERT_EQ(one.kappa[pair_index(i, j)], kappa) << i << "," << j;
          }
        if (model != JC69) {
          EXPECT_GT(kept, 0) << model;
        }
      }
    }
}

TEST(DistanceMatNuc, FileThatCannotBeCreatedEndsTheRun) {
  TempDir dir;
  RunOptions com;
  com.cleandata = 1;
  std::vector<double> SeqDist;
  const SequenceData data = make_sites({"TCAG", "TCAA"}, true);
  try {
    DistanceMatNuc(com, data, nullptr, JC69, 0, SeqDist, Console{},
                   dir.file("no_such_folder/2base.t"));
    ADD_FAILURE() << "no error";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.message(), "DistanceMatNuc: file creation error");
    EXPECT_EQ(e.status(), -1);
  }
}

// A gamma shape so small that the transform overflows: a pair whose distance comes out
// infinite is inapplicable like an undefined one (-1, and 5 in SeqDist), and a ratio that is
// not finite is shown capped at 999; no "inf" reaches the report or the file.
TEST(DistanceMatNuc, InfiniteDistancesAreInapplicable) {
  const SequenceData data =
      make_sites({"AGGGATTGGACCATAAGAAAACCGGGTGTC", "AGCGATTGGACCATAAGAAAAGCGGGTGTT",
                  "AGTGATTCGACCATATGAAGACCGGTTGTC", "GGCGACTGGACCATAAGAAGACCGGGTGTC",
                  "AGTGATTGGACCATAAGAAGACCGGGTGTC"},
                 true);
  for (int model : {K80, F84, HKY85}) {
    const DistanceMatrixResult r = compute_distance_matrix(data, 1, model, 0.001);
    if (model == HKY85) {
      EXPECT_EQ(r.status, -1) << "the TN93 formula overflows for some pair";
    }
    for (size_t k = 0; k < r.dist.size(); k++) {
      EXPECT_TRUE(r.dist[k] == -1 || (r.dist[k] >= 0 && std::isfinite(r.dist[k]))) << model;
      EXPECT_TRUE(std::isfinite(r.kappa[k])) << model;
    }
    const Outcome o = run(data, 1, model, 0.001);
    for (const std::string* text : {&o.report, &o.pair_file}) {
      EXPECT_EQ(text->find("inf"), std::string::npos) << *text;
      EXPECT_EQ(text->find("nan"), std::string::npos) << *text;
    }
    for (double d : o.SeqDist) EXPECT_TRUE(std::isfinite(d));
  }
}

TEST(DistanceMatNuc, RefusesStateCodesOutsideTheFourBases) {
  SequenceData data = make_sites({"TCAG", "TCAA"}, true);
  data.seqs[1][2] = 7;
  EXPECT_THROW(compute_distance_matrix(data, 1, JC69, 0), ProgramExit);
  data = make_sites({"TCAG", "TC"}, true);  // shorter than npatt
  EXPECT_THROW(compute_distance_matrix(data, 1, JC69, 0), ProgramExit);
}

}  // namespace
}  // namespace tavlik
