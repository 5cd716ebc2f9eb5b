// Runs of the built program's tree searches on small cases: star decomposition (runmode 1, 2)
// and NNI perturbation (runmode 4, 5), and the stops before a search.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "e2e/search_runs.h"

namespace tavlik {
namespace {

using testing::count_of;
using testing::line_after;
using testing::Options;
using testing::read_file;
using testing::RefTree;
using testing::run_search;
using testing::run_tavlik;
using testing::RunResult;
using testing::Search;
using testing::simulate;
using testing::TempDir;
using testing::write_file;

// ---- Small cases.

RefTree four_tips() {
  // Nodes 0 to 3 are the tips and parent[i] is the node above i: 0 and 2 hang on 4, while 1, 3 and
  // 4 hang on the root 5. Three sons at the root make the tree unrooted, with five branches.
  RefTree t;  // s1 and s3 are sisters
  t.ntips = 4;
  t.parent = {4, 5, 4, 5, 5, -1};
  t.blength = {0.06, 0.08, 0.1, 0.05, 0.15, 0};
  t.root = 5;
  return t;
}

TEST(StarDecompositionRun, FourSequencesWriteTheIndexOfTheKeptCandidateToRst) {
  std::mt19937 rng(5);
  const auto names = testing::numbered_names(4);
  const auto seqs = simulate(four_tips(), 1500, rng);
  Options opt = testing::options(2);
  opt.push_back({"noisy", "1"});
  const Search s = run_search(opt, names, seqs);
  ASSERT_EQ(s.run.status, 0) << s.run.out;
  // One stage of the three resolutions; (s1, s3) is the second.
  EXPECT_NE(s.rst.find("\n\nstage 1:     3 trees, ntime:  5  np:  6\nstar tree: (1234);  lnL:"),
            std::string::npos)
      << s.rst;
  // Four sons make 4 * 3 / 2 = 6 pairs, but without a clock joining s1 with s3 gives the same tree
  // as joining s2 with s4, so 3 are left.
  EXPECT_EQ(count_of(s.rst, "\nS=1:"), 3);
  EXPECT_NE(s.rst.find("\nS=1:  2/3  T=   2  ((13)24);"), std::string::npos);
  // One join leaves the root with three sons, which is fully resolved when there is no clock.
  EXPECT_EQ(s.rst.find("stage 2"), std::string::npos);
  EXPECT_NE(s.rst.find("\n\nbest tree: ((13)24);   lnL:"), std::string::npos);
  EXPECT_TRUE(s.rst.ends_with(" 2\n")) << s.rst;
  EXPECT_NE(s.run.out.find("\n\nbest tree: ((13)24);   lnL:"), std::string::npos);
  // The five branch lengths and kappa make np 6.
  EXPECT_NE(s.report.find("\nS=1:   2/   3  T=   2 ((13)24);\nlnL(ntime:  5  np:  6):"),
            std::string::npos);
}

TEST(StarDecompositionRun, AClockResolvesTheRootToo) {
  // A clock-like tree: ((s1:0.1, s3:0.1):0.1, (s2:0.15, s4:0.15):0.05).
  RefTree clock_tree;
  clock_tree.ntips = 4;
  clock_tree.parent = {4, 5, 4, 5, 6, 6, -1};
  // Both paths from the root to a tip sum to 0.2: 0.1 + 0.1 through node 4 and 0.05 + 0.15 through
  // node 5.
  clock_tree.blength = {0.1, 0.15, 0.1, 0.15, 0.1, 0.05, 0};
  clock_tree.root = 6;
  std::mt19937 rng(12);
  const auto names = testing::numbered_names(4);
  const auto seqs = simulate(clock_tree, 3000, rng);
  Options opt = testing::options(2);
  opt.push_back({"clock", "1"});
  const Search s = run_search(opt, names, seqs);
  ASSERT_EQ(s.run.status, 0) << s.run.out;
  // The star's four sons give 6 rooted pairs; the root keeps three sons after the first stage.
  EXPECT_NE(s.rst.find("\n\nstage 1:     6 trees, ntime:  2  np:  3\n"), std::string::npos)
      << s.rst;
  // Joining two of three sons can be done in 3 ways and adds one node age, so ntime goes from 2 to
  // 3; kappa makes np 4. The root then has two sons and the search is over.
  EXPECT_NE(s.rst.find("\n\nstage 2:     3 trees, ntime:  3  np:  4\n"), std::string::npos);
  EXPECT_EQ(s.rst.find("\n\nstage 3:"), std::string::npos);
  // The true rooted tree.
  EXPECT_NE(s.rst.find("\n\nbest tree: ((13)(24));"), std::string::npos) << s.rst;
}

TEST(StarDecompositionRun, RunmodeOneResolvesTheTreeFileTree) {
  const int ns = 6;
  std::mt19937 rng(9);
  const RefTree tree = testing::random_tree(ns, 0.05, 0.2, rng, {3});
  const auto names = testing::numbered_names(ns);
  const auto seqs = simulate(tree, 2000, rng);
  // A cherry of the true tree, the other tips on the root.
  int a = -1, b = -1;
  // Interior nodes are numbered from ns up; the loop ends at the first one whose two sons are both
  // tips.
  for (int v = ns; v < tree.nnodes() && a < 0; v++) {
    const auto c = tree.children(v);
    if (c.size() == 2 && c[0] < ns && c[1] < ns) a = c[0], b = c[1];
  }
  // Without a cherry a and b stay -1 and would index names out of range below, so the test has to
  // stop here.
  ASSERT_GE(a, 0);
  std::string text = "((" + names[a] + "," + names[b] + ")";
  for (int i = 0; i < ns; i++)
    if (i != a && i != b) text += "," + names[i];
  text += ");";
  const Search s = run_search(testing::options(1), names, seqs, "6 1\n" + text + "\n");
  ASSERT_EQ(s.run.status, 0) << s.run.out;
  // The root starts with five sons, the pair and four single tips: 5 * 4 / 2 = 10 joins.
  EXPECT_NE(s.report.find("\n\nstage 1:    10 trees\n"), std::string::npos) << s.report;
  // Skip 1 passes over the rest of the marker's own line and takes the tree on the next one.
  const std::string found = line_after(s.report, "\n\nbest tree: ", 1);
  EXPECT_EQ(testing::splits_of(found, names),
            testing::splits_of(testing::tree_text(tree, names, false), names));
}

// Three identical sequences: the NNI neighbours of a tree are often the same tree, and each
// refit from the last best parameters gains a little (branch by branch, with free rate
// classes). Moves that gain less than the printed precision once kept the search going for
// ever; it ends after a few tries now.
TEST(NniRun, RefitsOfTheSameTreeDoNotKeepTheSearchGoing) {
  const std::vector<std::string> names{"S00_a", "S01_b", "S02_c", "S03_d", "S04_e"};
  const std::string same =
      "CGGACATTATCTTCTACATGCGTTATGCAGTGATCGTTTCATCCCGATATGGCATTAACGTGATGACTGAAATCAATGTAACAGCTT"
      "CCGGGATATAAGGATTTGACCCT";
  const std::vector<std::string> seqs{
      same, same, same,
      "CGGACATAATCTTCCACATGCGTTATGAAGTGATCTTTTCATTGCGATGTGGCAGTCACGTGATGCCTGGGGTCAATGTGATAGCAT"
      "CCGGGATATGGGTATTTGATCCT",
      "TGGACGTCATCTTCTACATGCATTGTGAAGTGATCTTTCCATCCCAATATGGTTTTTCCGTGATTACTGGTATCAATGTCACAACAC"
      "CCGGGATTTAAGTATTTGACCCT"};
  Options opt = testing::options(5);
  for (const auto& [key, value] : Options{{"method", "1"},
                                          {"model", "1"},
                                          {"kappa", "5"},
                                          {"alpha", "1"},
                                          {"ncatG", "4"},
                                          {"nparK", "1"},
                                          {"cleandata", "1"}})
    opt.push_back({key, value});
  const Search s = run_search(opt, names, seqs, "5 1\n\n(S04_e,(S02_c,S01_b),(S03_d,S00_a));\n");
  ASSERT_EQ(s.run.status, 0) << s.run.out;
  EXPECT_NE(s.report.find("\n\nBest tree found:\n"), std::string::npos);
  EXPECT_LT(count_of(s.report, "\nA better tree:\n"), 10);
}

// Each neighbour starts from the best tree's values; a move can leave its inner branches on the
// lower bound of the lengths. Short inner branches under a gamma fit (this seed makes such a
// case): the tree the search ends with must be fitted as well as runmode 0 fits it.
TEST(NniRun, TheBestTreeFoundHasTheLikelihoodOfItsOwnFit) {
  const auto names = testing::numbered_names(6);
  std::mt19937 rng(18);
  RefTree tree = testing::random_tree(6, 0.1, 0.5, rng, {3});
  std::uniform_real_distribution<double> inner(0.001, 0.05);
  for (int v = tree.ntips; v < tree.nnodes(); v++)
    if (v != tree.root) tree.blength[v] = inner(rng);
  const auto seqs = testing::simulate_hky85_gamma(tree, 300, 4, 1.5, {0.3, 0.2, 0.25, 0.25}, rng);
  const Options gamma{{"method", "0"}, {"alpha", "0.5"}, {"fix_alpha", "0"}, {"ncatG", "4"}};
  Options opt = testing::options(4);
  opt.insert(opt.end(), gamma.begin(), gamma.end());
  const Search s = run_search(opt, names, seqs);
  ASSERT_EQ(s.run.status, 0) << s.run.out;
  // The tree with names and lengths, then "lnL = ..." two lines on.
  const std::string best = line_after(s.report, "\n\nBest tree found:\n", 1);
  double found = std::nan("");
  std::sscanf(line_after(s.report, "\n\nBest tree found:\n", 3).c_str(), "lnL = %lf", &found);
  std::string topology;
  bool length = false;
  for (char ch : best) {
    if (ch == ':') length = true;
    if (ch == ',' || ch == ')') length = false;
    if (!length && ch != ' ') topology += ch;
  }
  Options fixed = testing::options(0);
  fixed.insert(fixed.end(), gamma.begin(), gamma.end());
  const Search own = run_search(fixed, names, seqs, "6 1\n" + topology + "\n");
  ASSERT_EQ(own.run.status, 0) << own.run.out;
  testing::FitBlock fit;
  ASSERT_TRUE(testing::parse_fit(own.report, 1, fit)) << own.report;
  EXPECT_NEAR(found, fit.lnL, 1e-3) << topology;
}

// One run that must stop: `extra` is appended to the base options, and an empty `tree_file` means
// none is written. The two lists show how far the run got: texts already in the report, and texts
// of steps it must not have reached.
struct StopCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* label;
  int runmode;
  Options extra;
  bool gapped;
  std::string tree_file;
  // Given without the frame that fatal() adds: "no treefile" is looked for as "\nerror: no
  // treefile.\n". A message with its own full stop therefore ends in two.
  std::string message;
  std::vector<std::string> in_report, not_in_report;
};

// Substitution parameters fixed by in.tavlik for a search give the search the control file's
// fixed values would: with several genes the likelihood reads the gene rates after the branch
// lengths, and under a clock the ages stay the search's estimates, never the file's form.
struct FixedForSearch {
  const char* label;
  std::string options, seq, tree, initials;
  std::string fixed_options, fixed_seq;  // the same values fixed in the control file
};

TEST(SearchWithFixedValues, InTavlikFixesWhatTheControlFileWould) {
  const std::string five =
      "A1  ACGTACGTACGTACGTTCGAACGT\nB2  ACGTACGTACCTACGTTCGAACCT\n"
      "C3  ACGAACGTTCGTACGATCGTACGT\nD4  ACGAACTTTCGAACGTTCGAACTT\n"
      "E5  ACGAACTTTCGAAGGTTCCAACTT\n";
  const std::string six =
      "6 12\n\nA1  CGTCGACGGGTT\nB2  CGTCAGCAGCGT\nC3  CGTCCACAGCGT\nD4  CGTCTCCAGCGT\n"
      "E5  TGCCAACAGCGT\nF6  CGTCTACGGGTT\n";
  const std::string five_sites = "\n\nS0bt   TGCGT\nS1c   AGCGT\nS2a   CGCGT\nS3t   TGCCC\nS4ln   GGCGT\n";
  const std::string five_short = "5 5 G\nG 2 4 1" + five_sites;
  const std::string five_short_rates = "5 5 G\nG 2 1 0.3376 4 1" + five_sites;
  const std::vector<FixedForSearch> cases = {
      {"genes_under_a_clock", "model = 4\nMgene = 2\nclock = 1\nrunmode = 2\n",
       "5 24 G\nG2 12 12\n\n" + five, "", "0.5 3\n",
       "model = 4\nMgene = 2\nclock = 1\nrunmode = 2\nfix_rgene = 1\nfix_kappa = 1\nkappa = 3\n",
       "5 24 G\nG2 1 0.5 12 12\n\n" + five},
      // Under method 1 a search with fixed values set no bounds, counting on the branch-by-branch
      // fit; a gene without purines has no eigen basis for it, and the quasi-Newton optimiser
      // ran without bounds (a null pointer).
      {"method_1_genes_without_an_eigen_basis",
       "model = 4\nMgene = 2\nmethod = 1\nrunmode = 2\n", five_short, "", "0.3376 0.1756\n",
       "model = 4\nMgene = 2\nmethod = 1\nrunmode = 2\nfix_rgene = 1\nfix_kappa = 1\n"
       "kappa = 0.1756\n",
       five_short_rates},
      {"natural_form_under_a_clock", "model = 3\nclock = 1\nrunmode = 1\n", six,
       "6 1\n\n(((D4,A1),E5),(C3,(B2,F6)));\n", "-1 0.3\n",
       "model = 3\nclock = 1\nrunmode = 1\nfix_kappa = 1\nkappa = 0.3\n", six},
  };
  for (const FixedForSearch& c : cases) {
    SCOPED_TRACE(c.label);
    std::string best[2], report[2];
    for (int fixed_in_control = 0; fixed_in_control < 2; fixed_in_control++) {
      TempDir dir;
      const std::string files = "seqfile = s.nuc\noutfile = out\ntreefile = t.trees\n";
      write_file(dir.file("x.ctl"), files + (fixed_in_control ? c.fixed_options : c.options));
      write_file(dir.file("s.nuc"), fixed_in_control ? c.fixed_seq : c.seq);
      write_file(dir.file("t.trees"), c.tree);
      if (!fixed_in_control) write_file(dir.file("in.tavlik"), c.initials);
      const RunResult r = run_tavlik(dir.path(), "x.ctl", "1\n1\n1\n1\n");
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.err, "");
      report[fixed_in_control] = read_file(dir.file("out"));
      best[fixed_in_control] = line_after(report[fixed_in_control], "best tree: ");
      if (!fixed_in_control)
        EXPECT_NE(r.out.find("Those are fixed for tree search."), std::string::npos) << r.out;
    }
    EXPECT_FALSE(best[0].empty()) << report[0];
    EXPECT_EQ(best[0], best[1]);
    EXPECT_EQ(line_after(report[0], "best tree: ", 1), line_after(report[1], "best tree: ", 1));
    EXPECT_EQ(report[0].find(":-"), std::string::npos) << "a negative branch length\n" << report[0];
  }
}

// Without the -1 mark the values a search keeps fixed are the optimiser's variables: frequencies
// as their transformed variables, which any number is (they were refused as frequencies out of
// range, and used transformed when in range). The same frequencies in natural form after -1 give
// the same search.
TEST(SearchWithFixedValues, FrequencyVariablesWithoutTheMarkAreTheOptimisersForm) {
  const std::string seq =
      "5 24\n\nA1  ACGTACGTACGTACGTTCGAACGT\nB2  ACGTACGTACCTACGTTCGAACCT\n"
      "C3  ACGAACGTTCGTACGATCGTACGT\nD4  ACGAACTTTCGAACGTTCGAACTT\n"
      "E5  ACGAACTTTCGAAGGTTCCAACTT\n";
  const double y[3] = {-0.5, 0.2, 0.3};
  double sum = 1;
  for (double v : y) sum += std::exp(v);
  const std::string natural = format_text("-1 3 %.17g %.17g %.17g\n", std::exp(y[0]) / sum,
                                          std::exp(y[1]) / sum, std::exp(y[2]) / sum);
  std::string best[2];
  for (int form = 0; form < 2; form++) {
    TempDir dir;
    write_file(dir.file("x.ctl"),
               "seqfile = s.nuc\noutfile = out\ntreefile = t.trees\nmodel = 4\nnhomo = 1\n"
               "runmode = 2\n");
    write_file(dir.file("s.nuc"), seq);
    write_file(dir.file("in.tavlik"), form == 0 ? std::string("3 -0.5 0.2 0.3\n") : natural);
    const RunResult r = run_tavlik(dir.path(), "x.ctl", "1\n1\n1\n1\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Those are fixed for tree search."), std::string::npos) << r.out;
    best[form] = line_after(read_file(dir.file("out")), "best tree: ");
  }
  ASSERT_FALSE(best[0].empty());
  EXPECT_EQ(best[0], best[1]);
}

class SearchStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(SearchStops, WithTheirMessage) {
  const StopCase& c = GetParam();
  std::mt19937 rng(2);
  const auto names = testing::numbered_names(4);
  auto seqs = simulate(four_tips(), 200, rng);
  if (c.gapped) seqs[1][7] = '-';
  Options opt = testing::options(c.runmode);
  opt.insert(opt.end(), c.extra.begin(), c.extra.end());
  const Search s = run_search(opt, names, seqs, c.tree_file);
  EXPECT_EQ(s.run.status, 255) << s.run.out;
  EXPECT_NE(s.run.out.find(testing::fatal(c.message)), std::string::npos) << s.run.out;
  for (const auto& text : c.in_report) EXPECT_NE(s.report.find(text), std::string::npos) << text;
  for (const auto& text : c.not_in_report)
    EXPECT_EQ(s.report.find(text), std::string::npos) << text;
}

// The tree files are wrong in different ways: one declares 5 sequences for data of 4, one has a
// node with three sons below the root, and one names s9, which is not in the data. The
// multifurcating tree is readable, so its lnL is reported before the search for neighbours stops.
INSTANTIATE_TEST_SUITE_P(
    Runs, SearchStops,
    ::testing::Values(
        StopCase{"parsimony_start_on_gapped_data",
                 4,
                 {{"cleandata", "0"}},
                 true,
                 "",
                 "\ncannot get initial parsimony tree for gapped data yet.",
                 {"Distances:"},
                 {"Heuristic tree search", "lnL"}},
        StopCase{"clock_and_NNI", 5, {{"clock", "1"}}, false, "", "runmode & clock?", {}, {}},
        StopCase{
            "tree_file_for_other_sequences",
            5,
            {},
            false,
            "5 1\n((s1,s3),s2,s4);\n",
            "ns in the tree file",
            {"\n\nHeuristic tree search by NNI perturbation\n\nInitial tree read from file.\n"},
            {"lnL"}},
        StopCase{"no_tree_file_for_NNI", 5, {}, false, "", "treefile not exist?", {}, {"lnL"}},
        StopCase{"multifurcating_tree_file",
                 5,
                 {},
                 false,
                 "4 1\n((s1,s2,s3),s4);\n",
                 "err NeighborNNI: multificating tree.",
                 {"\n lnL = "},
                 {"A better tree"}},
        StopCase{"no_tree_file_for_star_decomposition", 1, {}, false, "", "no treefile", {}, {}},
        StopCase{"unreadable_tree_for_star_decomposition",
                 1,
                 {},
                 false,
                 "4 1\n(s1,s2,(s3,s9));\n",
                 "err tree file",
                 {},
                 {"stage 0"}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tavlik
