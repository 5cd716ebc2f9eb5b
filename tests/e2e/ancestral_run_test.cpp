// Runs of the built program with RateAncestor = 1: site rates in "rates", ancestral sequences
// in "rst" (and "rst1" for coding data), and the models that skip the reconstruction while the
// run goes on.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/fatal_error.h"
#include "e2e/evaluation_reference.h"
#include "support/matrix_exponential.h"
#include "support/test_support.h"

namespace tavlik {
namespace {

using testing::read_file;
using testing::run_tavlik;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;

using Options = std::vector<std::pair<std::string, std::string>>;

/// A run of runmode 0 on `ns` sequences of `ls` sites simulated under HKY85 + gamma on a random
/// tree (given without lengths), with RateAncestor on and the extra options.
struct AncestralRun {
  // Held in the result because tests still ask this directory, after run_with has returned,
  // whether the program wrote a file such as "rates".
  TempDir dir;
  RunResult result;
  std::string report, rst, rst1, rates;
  testing::FitBlock fit;
  // True when parse_fit found the fit of tree 1 in the report; `fit` means something only then, so
  // tests assert this before they use fit.lnL.
  bool fitted = false;
};

// The generator's seed is fixed, so every call with the same ns and ls analyses the same alignment
// and tree, and cases differ by their options alone. The exit status is not checked here; each
// test asserts it before it looks at the texts.
std::unique_ptr<AncestralRun> run_with(const Options& extra, int ns = 6, int ls = 240) {
  auto r = std::make_unique<AncestralRun>();
  std::mt19937 rng(77);
  const auto tree = testing::random_tree(ns, 0.05, 0.3, rng, {3});
  const auto names = testing::numbered_names(ns);
  const auto seqs = testing::simulate_hky85_gamma(tree, ls, 3.0, 0.5, {0.2, 0.3, 0.3, 0.2}, rng);
  Options opt{{"seqfile", "seq.nuc"}, {"outfile", "out.txt"}, {"treefile", "tree.trees"},
              {"noisy", "1"},         {"verbose", "1"},       {"runmode", "0"},
              {"model", "4"},         {"RateAncestor", "1"},  {"nthreads", "1"}};
  // The extra options go after the defaults, so a key can stand twice in the control file: the
  // UNREST case gives model 4 and then model 7, and counts on the later one taking effect.
  opt.insert(opt.end(), extra.begin(), extra.end());
  write_file(r->dir.file("tavlik.ctl"), testing::control_file(opt));
  write_file(r->dir.file("seq.nuc"), testing::sequential_alignment(names, seqs));
  // The tree file opens with the number of sequences and of trees, "6 1" by default.
  write_file(r->dir.file("tree.trees"),
             format_text("%d 1\n", ns) + testing::tree_text(tree, names, false) + "\n");
  r->result = run_tavlik(r->dir.path());
  r->report = read_file(r->dir.file("out.txt"));
  r->rst = read_file(r->dir.file("rst"));
  r->rst1 = read_file(r->dir.file("rst1"));
  r->rates = read_file(r->dir.file("rates"));
  r->fitted = testing::parse_fit(r->report, 1, r->fit);
  return r;
}

/// The value after the last "lnL=" of "rates".
double rates_lnL(const std::string& rates) {
  // The last match is taken, and the 5 added below steps over the newline and "lnL=" to the
  // number. Without a match the test is marked failed and 0 is returned, so the caller's
  // comparison still runs.
  const size_t at = rates.rfind("\nlnL=");
  double v = 0;
  EXPECT_NE(at, std::string::npos) << rates;
  if (at != std::string::npos) std::sscanf(rates.c_str() + at + 5, "%lf", &v);
  return v;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa". The texts searched for here cannot overlap themselves.
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(AncestralRun, GammaRatesGoToRatesAndTheMarginalReconstructionToRst) {
  auto r = run_with({{"fix_alpha", "0"}, {"alpha", "0.5"}, {"ncatG", "4"}, {"cleandata", "0"}});
  ASSERT_EQ(r->result.status, 0) << r->result.out;
  ASSERT_TRUE(r->fitted) << r->report;
  // The lnL printed with the site rates has to be that of the fit, which shows that the rates were
  // worked out at the fitted parameters.
  EXPECT_NEAR(rates_lnL(r->rates), r->fit.lnL, 1e-6);
  EXPECT_NE(r->rates.find("\nSite Freq  Data    ln(f)    Nexp.   Rates\n\n   1 "),
            std::string::npos);
  // The row of the last of the 240 sites: together with the row of site 1 above it shows that the
  // table spans the alignment.
  EXPECT_NE(r->rates.find("\n 240 "), std::string::npos);
  EXPECT_NE(r->rates.find("\nAccuracy of rate prediction: corr(r^,r) ="), std::string::npos);
  EXPECT_NE(r->rst.find("\n\nTREE #  1\n\nAncestral reconstruction by BASEML.\n"),
            std::string::npos)
      << r->rst.substr(0, 200);
  // An unrooted binary tree of 6 tips has 6 - 2 = 4 interior nodes, numbered after the tips: 7 to
  // 10. The count of "node #" and the loop below rest on the same numbers, so they change with ns.
  EXPECT_NE(r->rst.find("\nNodes 7 to 10 are ancestral\n"), std::string::npos);
  EXPECT_NE(r->rst.find("(1) Marginal reconstruction"), std::string::npos);
  EXPECT_EQ(r->rst.find("(2) Joint"), std::string::npos);
  EXPECT_EQ(count_of(r->rst, "\nnode #"), 4);
  EXPECT_NE(r->result.out.find("\nRates are variable among sites.\n"), std::string::npos);
  // HKY85 is reversible, so the likelihood does not depend on where the tree is rooted: the value
  // printed for each interior node must match the fit to all six decimals.
  for (int k = 7; k <= 10; k++)
    EXPECT_NE(r->result.out.find(format_text("Node %3d: lnL = %12.6f\n", k, r->fit.lnL)),
              std::string::npos)
        << k << r->result.out;
  EXPECT_NE(r->report.find("Time used"), std::string::npos);
}

// With one rate for all sites the joint reconstruction follows the marginal one, so the 4
// ancestral nodes are listed twice, and no site rates are written.
TEST(AncestralRun, OneRateAndCleanDataAddTheJointReconstruction) {
  auto r = run_with({{"fix_alpha", "1"}, {"alpha", "0"}, {"cleandata", "1"}});
  ASSERT_EQ(r->result.status, 0) << r->result.out;
  EXPECT_NE(r->rst.find("(1) Marginal reconstruction"), std::string::npos);
  EXPECT_NE(r->rst.find("(2) Joint reconstruction"), std::string::npos);
  EXPECT_EQ(count_of(r->rst, "\nnode #"), 8);  // listed after each reconstruction
  EXPECT_FALSE(testing::file_exists(r->dir.file("rates")));
  // Without icode the data are not taken as coding, and "rst1" gets no text.
  EXPECT_EQ(r->rst1, "");
}

TEST(AncestralRun, CodingDataGetAminoAcidsAndSynonymousCounts) {
  auto r = run_with({{"fix_alpha", "1"}, {"alpha", "0"}, {"cleandata", "1"}, {"icode", "0"}});
  ASSERT_EQ(r->result.status, 0) << r->result.out;
  EXPECT_NE(r->rst.find("\nBest amino acids reconstructed from nucleotide model.\n"),
            std::string::npos);
  EXPECT_NE(r->rst.find("\n\nChanges at sites (syn nonsyn).\n\n   1 "), std::string::npos);
  EXPECT_TRUE(r->rst1.starts_with("syn and nonsyn changes at each site\n    1  ")) << r->rst1;
  // One heading line and one line per codon: 240 sites / 3 = 80. A different ls changes this
  // number.
  EXPECT_EQ(count_of(r->rst1, "\n"), 1 + 80);
  EXPECT_NE(r->report.find("\nExpected tree length for codon models:\n"), std::string::npos);
}

TEST(AncestralRun, ModelsWithoutReconstructionSkipItAndTheRunGoesOn) {
  struct Case {
    const char* label;
    Options extra;
    // Whether the run should leave a "rates" file, which does not depend on the reconstruction:
    // the correlated rates case skips the one and still writes the other.
    bool rates;
  };
  const Case cases[] = {
      {"UNREST", {{"model", "7"}, {"fix_alpha", "1"}, {"alpha", "0"}}, false},
      {"nhomo", {{"nhomo", "1"}, {"fix_alpha", "1"}, {"alpha", "0"}}, false},
      {"correlated_rates",
       {{"fix_alpha", "0"}, {"alpha", "0.5"}, {"fix_rho", "0"}, {"rho", "0.3"}, {"ncatG", "3"}},
       true},
  };
  for (const Case& c : cases) {
    auto r = run_with(c.extra);
    ASSERT_EQ(r->result.status, 0) << c.label << r->result.out;
    // The heading of the tree is still written to "rst"; only the reconstruction that would follow
    // it is left out.
    EXPECT_NE(r->rst.find("TREE #  1"), std::string::npos) << c.label;
    EXPECT_EQ(r->rst.find("Ancestral reconstruction"), std::string::npos) << c.label;
    EXPECT_NE(r->report.find("Time used"), std::string::npos) << c.label;
    EXPECT_EQ(testing::file_exists(r->dir.file("rates")), c.rates) << c.label;
    if (c.rates) {
      ASSERT_TRUE(r->fitted) << r->report;
      EXPECT_NE(r->rates.find("\nTransition prob matrix over sites"), std::string::npos);
      // Under correlated rates the table has no ln(f) and Nexp. columns, unlike the one for
      // independent gamma rates.
      EXPECT_NE(r->rates.find("\nSite Freq  Data  Rates\n\n   1 "), std::string::npos);
      EXPECT_NEAR(rates_lnL(r->rates), r->fit.lnL, 1e-6) << c.label;
    }
  }
}

TEST(AncestralRun, RescaledNodesAreNotReconstructedAndTheRunGoesOn) {
  // 205 sequences on a tree whose clade of 203 is rescaled; JC69 with the tree's lengths fixed.
  const int ns = 205, ls = 12;
  std::mt19937 rng(5);
  std::vector<std::string> names, seqs;
  for (int i = 0; i < ns; i++) {
    names.push_back(format_text("s%d", i + 1));
    std::string s;
    // Only sites 0, 4 and 8 are drawn at random; the others hold C, A or G by their position, the
    // same in every sequence. So 3 of the 12 sites can vary.
    for (int h = 0; h < ls; h++) s += "TCAG"[h % 4 == 0 ? rng() % 4 : h % 4];
    seqs.push_back(s);
  }
  std::string tree = "((";
  // The 203 tips hang from a single node, and the last two sequences join that clade at the root:
  // ((s1:0.01,...,s203:0.01):0.02,s204:0.03,s205:0.04);
  for (int i = 0; i < ns - 2; i++) tree += format_text("%s%s:0.01", i ? "," : "", names[i].c_str());
  tree += "):0.02," + names[ns - 2] + ":0.03," + names[ns - 1] + ":0.04);";
  TempDir dir;
  write_file(dir.file("tavlik.ctl"), testing::control_file({{"seqfile", "seq.nuc"},
                                                            {"outfile", "out.txt"},
                                                            {"treefile", "tree.trees"},
                                                            {"noisy", "1"},
                                                            {"verbose", "0"},
                                                            {"model", "0"},
                                                            {"cleandata", "1"},
                                                            {"RateAncestor", "1"},
                                                            {"nthreads", "1"}}));
  write_file(dir.file("seq.nuc"), testing::sequential_alignment(names, seqs));
  write_file(dir.file("tree.trees"), format_text("%d 1\n", ns) + tree + "\n");
  // The "2" on standard input answers the question about the lengths found in the tree file: keep
  // them fixed.
  const RunResult r = run_tavlik(dir.path(), "", "2\n");
  ASSERT_EQ(r.status, 0) << r.out;
  // Shows that scaling did set in; on a tree too small for it the checks below would not be
  // testing this case.
  EXPECT_NE(r.out.find("nodes used for scaling"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nAncestralSeq with scaling, not done yet."), std::string::npos);
  EXPECT_EQ(read_file(dir.file("rst")).find("Ancestral reconstruction"), std::string::npos);
  EXPECT_NE(read_file(dir.file("out.txt")).find("Time used"), std::string::npos);
}

}  // namespace
}  // namespace tavlik
