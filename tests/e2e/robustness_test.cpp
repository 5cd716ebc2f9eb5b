// Inputs that once crashed, hung, printed NaN or inf, lost a file or reported success without a
// result: each now ends with a clear message and status 255, or, where the input is legitimate,
// with a sound result. One row per case; every file the run writes is checked for NaN and inf.

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/fatal_error.h"
#include "e2e/evaluation_reference.h"
#include "support/test_support.h"

namespace tavlik {
namespace {

using testing::FitBlock;
using testing::parse_fit;
using testing::read_file;
using testing::run_tavlik;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;

const std::string kFiles = "seqfile = s.nuc\noutfile = out\ntreefile = t.trees\n";

const std::string kThree = "3 6\n\nA\nACGTAC\nB\nACGTTC\nC\nACTTAC\n";
const std::string kThreeTree = "3 1\n\n(A,B,C);\n";
const std::string kFive =
    "  5  30\n\n"
    "Arvel\nAGGGATTGGACCATAAGAAAACCGGGTGTC\n\n"
    "Borin\nAGCGATTGGACCATAAGAAAAGCGGGTGTT\n\n"
    "Cadra\nAGTGATTCGACCATATGAAGACCGGTTGTC\n\n"
    "Dumon\nGGCGACTGGACCATAAGAAGACCGGGTGTC\n\n"
    "Eskil\nAGTGATTGGACCATAAGAAGACCGGGTGTC\n\n";
const std::string kFiveTree = "5 1\n\n((Arvel,Borin),Cadra,(Dumon,Eskil));\n";

std::string fatal(const std::string& message) {
  return "\nerror: " + message + ".\n";
}

// 300 sequences of 2 sites on a caterpillar tree: one kappa per branch gives 1194 parameters.
std::string many_sequences() {
  std::string s = "300 2\n\n";
  for (int i = 0; i < 300; i++)
    s += format_text("s%d\n%c%c\n", i, "TCAG"[(7 * i) % 4], "TCAG"[(3 * i + 1) % 4]);
  return s;
}
std::string caterpillar() {
  std::string t = "(s0,s1)";
  for (int i = 2; i < 298; i++) t = format_text("(%s,s%d)", t.c_str(), i);
  return "300 1\n\n(" + t + ",s298,s299);\n";
}

// 120 sequences of 200 bases drawn at random, on a caterpillar tree of starting lengths 1e-30:
// at the shortest branch lengths the most variable columns have likelihoods below 1e-250.
std::string random_sequences() {
  std::string s = "120 200\n\n";
  std::uint32_t state = 12345;
  for (int i = 0; i < 120; i++) {
    s += format_text("r%d\n", i);
    for (int j = 0; j < 200; j++) {
      state = state * 1664525u + 1013904223u;
      s.push_back("TCAG"[state >> 30]);
    }
    s += "\n";
  }
  return s;
}
std::string caterpillar_of_tiny_lengths() {
  std::string t = "(r0:1e-30,r1:1e-30)";
  for (int i = 2; i < 118; i++) t = format_text("(%s:1e-30,r%d:1e-30)", t.c_str(), i);
  return "120 1\n\n(" + t + ":1e-30,r118:1e-30,r119:1e-30);\n";
}

// Seven sequences of 40 sites simulated here: free rate classes fitted to them by branch-by-branch
// optimisation once drove the last class's rate below 0.
const std::string kSeven =
    "7 40\n"
    "SA29     CTCTAAGACACTGATCGCGTCCGGAGGGACAGGATCCGGA\n"
    "SB49     CCCTTAGAGATTGCACGCGTCTGATGTGGCCGTCCTGGGA\n"
    "SC45     CGCTTATAAGCTGAACGAGTCTGATGAGAAAGTGATAGGA\n"
    "SD17     CAATAAGATACTGATCGCGTCCGGAGGGACAGGGTCTGGA\n"
    "SE6      CTCTTGGTTACTAAACGCGCCTGACGAGGAGGTACTGGGA\n"
    "SF15     CCTTTAGAAACTGAACGTGTGTGGTGAGAAGGTACTGGGA\n"
    "SG73     CTCTTAAAGACTGCACGCGTCTGATGTGGACGGCCCGGGA\n";
const std::string kSevenTree = "7 1\n((SF15,SE6),(SG73,SB49),(SC45,(SA29,SD17)));\n";

// Six sequences of 60 sites simulated here in three groups of rates; the second tree starts from
// the first tree's free rate classes, which once gave the last class a negative rate.
const std::string kSix =
    "6 60\n"
    "S0  TTGATATATATTAGTCTAGAATCGAGAGCGGTGTACGACCTTCGTAGATAGGCTTTTGGA\n"
    "S1  TTAATATATATTAGTCTAGAACCGAGAGCGACCTAGATGACCCTCTATTAGGCTTTTGGA\n"
    "S2  TGGATACATATCACCCTAGAACAGAGGACGATCTCCGTTCTGGTTGGATGCGCACATTAG\n"
    "S3  TTGGTACATATAACCCCAGAACAAAGGACGATCTCCGTTCGGGTTGGATGCACTACTGAG\n"
    "S4  TTAGTATATATTGGTCTAGCACCGAGAGCAATATAGATTCCTCTCCGGTAGGCTTTTGGA\n"
    "S5  TTGAAACATATTAGCCTAGATCCGAGAGCAATCTCCGCCCTGCTTGGATGCACTTGCGAG\n";
const std::string kSixSecondTree = "((S3,S4),(S1,S5),(S0,S2));";
const std::string kSixTrees = "6 2\n(S2,S3,(((S4,S1),S0),S5));\n" + kSixSecondTree + "\n";

// Dated sequences (the date ends the name), simulated here without a clock.
const std::string kDatedFive =
    "5 15\n"
    "Royvkddl0_2008  CTTCTTGAGATTCAT\n"
    "Elt1_1975       GACCTTGAGTGTAAG\n"
    "Kxlav2_1969     GACCTTGAGTGTAAG\n"
    "Exmxdsp3_2006   GACCTTGAGTGTAAG\n"
    "Uei4_2001       GACCTTGAGTGTAAG\n";
const std::string kDatedSix =
    "6 60\n"
    "a_1700  TTTCCTCATGCAATTCAAAACCATGTCCGTAATGTAGGCGAAATAGTAAACCATTTTACG\n"
    "b_1780  GTTCCTCATCCAACTCGAAGCCATGTCCGTAATGAAGGCGAAATAGTAAACCATTTTACG\n"
    "c_1850  TTTCCTCAAGAAATTCAGAACCATGTCCGTAATGTAGGCAAAATAGTAAACCAATTTACG\n"
    "d_1910  TTTCCTCATACAATTCAATACCATGTCCGTTTTGGAGGCGAAATAGTAAACCTTTTTACG\n"
    "e_1960  GTTCCTCATGCAATTCAGAACCATGTCCGTAATGTAGGTGAAATTGTAATCCACTTTACA\n"
    "f_2008  TTTCCTCATGCCATTGAAAACCCAGTCCAGAAGGTAGTCCAAAATATAAACAATTTTAAG\n";

struct RunOutcome {
  RunResult r;
  std::string report;
  std::string seq_after;                                     // the sequence file after the run
  std::vector<std::pair<std::string, std::string>> outputs;  // every file the run wrote
};

struct Case;
using ResultCheck = std::function<void(const Case&, const RunOutcome&)>;

struct Case {
  const char* label = "";    // the name of the case
  std::string options = {};  // control-file lines after the three file names
  std::string seq = kThree;
  std::string tree = kThreeTree;
  std::string answer = "0\n";
  int status = 255;
  std::vector<std::string> console = {};  // texts standard output shows, in this order
  bool run_goes_on = false;               // a failure after which the run reaches its time line
  std::string initials = {};              // "in.tavlik", when not empty
  ResultCheck check = {};                 // what the result must be (sound results)
};
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.label;
}

const std::set<std::string> kInputs = {"x.ctl",  "s.nuc",   "t.trees", "in.tavlik",
                                       ".stdin", ".stdout", ".stderr"};

RunOutcome run_case(const TempDir& dir, const Case& c, const std::string& options) {
  write_file(dir.file("x.ctl"), options);
  write_file(dir.file("s.nuc"), c.seq);
  write_file(dir.file("t.trees"), c.tree);
  if (!c.initials.empty()) write_file(dir.file("in.tavlik"), c.initials);
  // The answer to the branch-length question, given four times as a user at the prompt would.
  RunOutcome run;
  run.r = run_tavlik(dir.path(), "x.ctl", c.answer + c.answer + c.answer + c.answer);
  run.report = read_file(dir.file("out"));
  run.seq_after = read_file(dir.file("s.nuc"));
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (!kInputs.count(name)) run.outputs.emplace_back(name, read_file(e.path().string()));
  }
  return run;
}

// A word "nan" or "inf" (either sign, any case) between blanks or the punctuation numbers are
// printed between.
bool holds_not_a_number(const std::string& text) {
  std::string w;
  auto bad = [&] {
    std::string v;
    for (char ch : w) v.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    while (!v.empty() && (v[0] == '-' || v[0] == '+')) v.erase(0, 1);
    return v == "nan" || v == "inf";
  };
  for (char ch : text + " ") {
    if (std::isspace(static_cast<unsigned char>(ch)) ||
        std::string_view("(),:;=").find(ch) != std::string_view::npos) {
      if (bad()) return true;
      w.clear();
    } else {
      w.push_back(ch);
    }
  }
  return false;
}

FitBlock fit_of(const RunOutcome& run, int itree = 1) {
  FitBlock fit;
  EXPECT_TRUE(parse_fit(run.report, itree, fit)) << "no fit of tree " << itree << "\n"
                                                 << run.report;
  return fit;
}

// ---- Checks of sound results

// UNREST has no kappa to fix: the run is the one with its rates estimated.
void same_as_unrest_estimated(const Case& c, const RunOutcome& run) {
  TempDir other;
  std::string options = kFiles + c.options;
  options.replace(options.find("fix_kappa = 1"), 13, "fix_kappa = 0");
  const RunOutcome estimated = run_case(other, c, options);
  ASSERT_EQ(estimated.r.status, 0);
  EXPECT_EQ(fit_of(run).lnL_line, fit_of(estimated).lnL_line);
  EXPECT_LT(fit_of(run).lnL, 0);
}

// Every site A: no base can change, every pattern has probability 1.
void log_likelihood_zero(const Case&, const RunOutcome& run) {
  EXPECT_EQ(fit_of(run).lnL, 0);
}

// The nparK = 3 classes include equal rates: the fit is at least as good as one rate.
void at_least_one_rate(const Case& c, const RunOutcome& run) {
  TempDir other;
  std::string options = kFiles + c.options;
  options.replace(options.find("nparK = 3"), 9, "nparK = 0");
  const RunOutcome one_rate = run_case(other, c, options);
  ASSERT_EQ(one_rate.r.status, 0);
  EXPECT_GE(fit_of(run).lnL, fit_of(one_rate).lnL - 1e-6);
}

// Zero branch lengths: a constant site has the probability of its base, each of the two
// variable sites the floor 1e-70 (the class weights of the chain shift the sum a little).
void floored_variable_sites(const Case&, const RunOutcome& run) {
  const FitBlock fit = fit_of(run);
  EXPECT_EQ(fit.ntime, 0);
  EXPECT_EQ(fit.tree_length, 0);
  // Bases over the three sequences: A 5, C 6, G 2, T 5 of 18; constant sites A, C, T, C.
  const double expected = 2 * std::log(1e-70) + 2 * std::log(5.0 / 18) + 2 * std::log(6.0 / 18);
  EXPECT_NEAR(fit.lnL, expected, 2.0);
}

void both_trees_fitted(const Case&, const RunOutcome& run) {
  for (int t = 1; t <= 2; t++) {
    const FitBlock fit = fit_of(run, t);
    EXPECT_TRUE(std::isfinite(fit.lnL));
    EXPECT_LE(fit.lnL, 1e-9);
  }
}

void two_identical_sequences(const Case& c, const RunOutcome& run) {
  both_trees_fitted(c, run);
  EXPECT_EQ(fit_of(run, 1).lnL, 0);  // both C: pi_C = 1
}

// A gamma shape of 0.001 makes the gamma distances overflow: such pairs are inapplicable
// (-1.0000), never infinite; the fit itself is an ordinary one.
void distances_without_infinity(const Case&, const RunOutcome& run) {
  EXPECT_NE(run.report.find("-1.0000"), std::string::npos);
  EXPECT_NE(run.r.out.find("\ndistance formula sometimes inapplicable..\n"), std::string::npos);
  EXPECT_LT(fit_of(run).lnL, 0);
}

// Free rate classes: every class rate 0 or more, and the fit about as good as the one that
// optimises everything at once (the two stop at slightly different points of a flat surface).
void class_rates_possible(const Case& c, const RunOutcome& run) {
  const FitBlock fit = fit_of(run);
  EXPECT_LT(fit.lnL, 0);
  const size_t at = run.report.find("rates for categories:");
  ASSERT_NE(at, std::string::npos) << run.report;
  std::istringstream rates(run.report.substr(at + 21, run.report.find('\n', at) - at - 21));
  int count = 0;
  for (double r; rates >> r; count++) EXPECT_GE(r, 0) << "class " << count + 1;
  EXPECT_EQ(count, 4);
  TempDir other;
  std::string options = kFiles + c.options;
  options.replace(options.find("method = 1"), 10, "method = 0");
  const RunOutcome together = run_case(other, c, options);
  ASSERT_EQ(together.r.status, 0);
  EXPECT_NEAR(fit.lnL, fit_of(together).lnL, 1.0);
}

// The second tree's fit is as good as a fit of that tree alone, not the floor of every site.
void second_tree_fitted_as_alone(const Case& c, const RunOutcome& run) {
  Case alone = c;
  alone.tree = "6 1\n" + kSixSecondTree + "\n";
  TempDir other;
  const RunOutcome single = run_case(other, alone, kFiles + c.options);
  ASSERT_EQ(single.r.status, 0);
  EXPECT_GT(fit_of(run, 2).lnL, fit_of(single).lnL - 0.5);
}

void tree_is_fitted(const Case&, const RunOutcome& run) {
  EXPECT_LT(fit_of(run).lnL, 0);
}

// The tree printed with its lengths is the one of the estimates: no branch is negative.
void tree_of_the_estimates(const Case&, const RunOutcome& run) {
  const FitBlock fit = fit_of(run);
  EXPECT_LT(fit.lnL, 0);
  EXPECT_GE(fit.tree_length, 0);
  EXPECT_EQ(run.report.find(":-"), std::string::npos) << run.report;
  // Under the clock the estimates start with the root's age, then the other nodes' ages.
  ASSERT_GE(fit.x.size(), 3u);
  EXPECT_LE(fit.x[1], fit.x[0]);
  EXPECT_LE(fit.x[2], fit.x[0]);
}

// Dated tips: no node is younger than a node below it, so no branch is negative.
void dated_tree_in_time_order(const Case&, const RunOutcome& run) {
  const FitBlock fit = fit_of(run);
  EXPECT_LT(fit.lnL, 0);
  EXPECT_GE(fit.tree_length, 0);
  std::map<int, double> date;  // node number from 1 -> its date
  std::istringstream lines(run.report);
  for (std::string line; std::getline(lines, line);) {
    int node = 0;
    double when = 0;
    if (std::sscanf(line.c_str(), "Node %d Time %lf", &node, &when) == 2) date[node] = when;
  }
  ASSERT_FALSE(fit.branches.empty());
  for (const auto& [parent, child] : fit.branches) {
    ASSERT_TRUE(date.count(parent) && date.count(child)) << run.report;
    EXPECT_LE(date[parent], date[child]) << "branch " << parent << ".." << child;
  }
  EXPECT_EQ(run.report.find(":-"), std::string::npos) << run.report;
}

// Refused before anything is opened for writing: the alignment is intact, no side file made.
// The trees read are compared in the report; pvalues.out keeps its header of the announced trees
// and gets no row, whose columns would be of other trees.
void trees_read_compared(const Case& c, const RunOutcome& run) {
  both_trees_fitted(c, run);
  EXPECT_NE(run.report.find("pRELL\n\n     1"), std::string::npos) << run.report;
  for (const auto& [name, text] : run.outputs)
    if (name == "pvalues.out") {
      EXPECT_NE(text.find("ln_lkl3\t"), std::string::npos) << text;
      EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }
}

void sequence_file_kept(const Case& c, const RunOutcome& run) {
  EXPECT_EQ(run.seq_after, c.seq);
  for (const auto& [name, text] : run.outputs) ADD_FAILURE() << "wrote " << name;
}

// Fixed values (the initial-values file) on an alignment of one class of bases: the
// log-likelihood the program reports against the one computed here by pruning with P(t) from the
// series exponential.
const std::vector<double> kFixedLengths = {0.1, 0.2, 0.05, 0.15, 0.3};

void matches_the_reference(int model, const std::vector<std::string>& seqs,
                           const std::vector<double>& rates, const RunOutcome& run) {
  const FitBlock fit = fit_of(run);
  ASSERT_EQ(fit.ntime, 5);
  testing::RefTree tree;
  tree.ntips = 4;
  tree.root = 4;
  tree.parent = {4, 4, 5, 5, -1, 4};
  tree.blength.assign(6, 0);
  // x holds the branches in the report's order, each named (parent, child) from 1.
  for (size_t b = 0; b < 5; b++)
    tree.blength[static_cast<size_t>(fit.branches[b].second - 1)] = kFixedLengths[b];
  const auto ref = testing::reference_model(model, rates, testing::base_frequencies(seqs));
  testing::ColumnLikelihood likelihood(tree, ref, {});
  EXPECT_NEAR(fit.lnL, likelihood.alignment(seqs), 1e-6);
}

std::string fixed_values(const std::vector<double>& rates) {
  std::string s = "-1";
  for (double v : kFixedLengths) s += format_text(" %g", v);
  for (double v : rates) s += format_text(" %g", v);
  return s + "\n";
}

const std::vector<std::string> kPyrimidines = {"TTCCTCTCTTCCTCTT", "TTCCTCTTTTCCTCTC",
                                               "TCCCTCTCTTTCTCCT", "TTCTTCCCTTCCTTCT"};
const std::vector<std::string> kPurines = {"AAGGAGAGAAGGAGAA", "AAGGAGAAAAGGAGAG",
                                           "AGGGAGAGAAAGAGGA", "AAGAAGGGAAGGAAGA"};
std::string four(const std::vector<std::string>& seqs) {
  std::string s = "4 16\n";
  const char* names[] = {"a", "b", "c", "d"};
  for (int i = 0; i < 4; i++)
    s += std::string(names[i]) + "  " + seqs[static_cast<size_t>(i)] + "\n";
  return s;
}
const std::string kFourTree = "4 1\n(a,b,(c,d));\n";

class Robustness : public ::testing::TestWithParam<Case> {};

TEST_P(Robustness, EndsWithAClearMessageOrASoundResult) {
  const Case& c = GetParam();
  TempDir dir;
  const RunOutcome run = run_case(dir, c, kFiles + c.options);
  EXPECT_EQ(run.r.status, c.status) << run.r.out;
  EXPECT_EQ(run.r.err, "") << "standard error (a sanitizer report?)";
  size_t from = 0;
  for (const auto& text : c.console) {
    const size_t at = run.r.out.find(text, from);
    EXPECT_NE(at, std::string::npos) << "missing on the console: " << text << "\n" << run.r.out;
    if (at != std::string::npos) from = at + text.size();
  }
  if (c.status == 255 && !c.run_goes_on && !c.console.empty()) {
    EXPECT_EQ(run.r.out.substr(from), "") << "the run ends with its message";
  }
  if (c.run_goes_on) {
    EXPECT_NE(run.r.out.find("\n\nTime used: ", from), std::string::npos);
  }
  for (const auto& [name, text] : run.outputs)
    EXPECT_FALSE(holds_not_a_number(text)) << "NaN or inf in " << name << ":\n" << text;
  if (c.check) c.check(c, run);
}

// An alignment of one class of bases, fitted under `model`.
Case degenerate(const char* label, int model, const std::vector<std::string>& seqs) {
  return Case{.label = label,
              .options = "model = " + std::to_string(model) + "\n",
              .seq = four(seqs),
              .tree = kFourTree,
              .status = 0,
              .check = tree_is_fitted};
}

// The same with fixed branch lengths and rates, against the reference.
Case degenerate_fixed(const char* label, int model, const std::vector<std::string>* seqs,
                      std::vector<double> rates) {
  return Case{.label = label,
              .options = "model = " + std::to_string(model) + "\n",
              .seq = four(*seqs),
              .tree = kFourTree,
              .status = 0,
              .initials = fixed_values(rates),
              .check = [=](const Case&, const RunOutcome& run) {
                matches_the_reference(model, *seqs, rates, run);
              }};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Robustness,
    ::testing::Values(
        // The parameter vector is sized before it is filled.
        Case{.label = "asan_initparams_overflow_nparK",
             .options = "nparK = 4\nncatG = 40\n",
             .console = {fatal("raise NP and recompile"),
                         "this tree and model have 1602 parameters to estimate together, and the "
                         "quasi-Newton optimiser takes at most 1109: use method = 1 (branch "
                         "lengths one at a time), fewer rate classes or a model with fewer "
                         "parameters\n"}},
        Case{.label = "asan_initparams_overflow_nhomo2",
             .options = "model = 1\nnhomo = 2\n",
             .seq = many_sequences(),
             .tree = caterpillar(),
             .console = {fatal("raise NP and recompile"),
                         "this tree and model have 1194 parameters to estimate together, and the "
                         "quasi-Newton optimiser takes at most 1109: use method = 1 (branch "
                         "lengths one at a time), fewer rate classes or a model with fewer "
                         "parameters\n"}},
        // nparK outside 0..4 is refused, whatever ncatG says.
        Case{.label = "ubsan_lfunAdG_index_nparK_negative",
             .options = "nparK = -1\nncatG = 41\n",
             .console = {fatal("nparK = -1 is not one of 0..4")}},
        Case{.label = "ubsan_SelectRateClass_index_nparK_negative",
             .options = "nparK = -1\nncatG = 1000\n",
             .console = {fatal("nparK = -1 is not one of 0..4")}},
        Case{.label = "nan_nparK_negative",
             .options = "nparK = -1\n",
             .console = {fatal("nparK = -1 is not one of 0..4")}},
        // UNREST's rates are estimated even with fix_kappa.
        Case{.label = "asan_SpectrumUNREST_overflow_fix_kappa",
             .options = "model = 7\nfix_kappa = 1\nfix_alpha = 0\nalpha = 0.5\n",
             .status = 0,
             .check = same_as_unrest_estimated},
        Case{.label = "silent_UNREST_fix_kappa_garbage_lnL",
             .options = "model = 7\nfix_kappa = 1\n",
             .status = 0,
             .check = same_as_unrest_estimated},
        // No estimate that is not a number reaches the next tree; both trees are fitted, then
        // the comparison of two trees (not part of this program yet) ends the run.
        Case{.label = "asan_SetPar_overflow_nan_alpha_2nd_tree",
             .options = "model = 4\nfix_alpha = 0\nalpha = 0.5\ngetSE = 1\n",
             .seq = "2 1\n\nA\nC\nB\nC\n",
             .tree = "2 2\n\n(A,B);\n(B,A);\n",
             .status = 0,
             .console = {"\nTree comparisons", "# terminate quibet normally"},
             .check = two_identical_sequences},
        Case{.label = "asan_SetPar_overflow_clock3_rho",
             .options = "model = 4\nclock = 3\nfix_alpha = 0\nalpha = 0.5\nrho = 0.99\ngetSE = 1\n",
             .seq = "3 9\n\nT0\nGAGACCGAC\nT1\nGAGTCCGAC\nT2\nGTGACCGAA\n",
             .tree = "3 2\n\n(T2,T0,T1);\n(T0,T1,T2);\n",
             // The correlated classes give no per-site values to compare the trees by.
             .status = 0,
             .console = {"\nlnf, patt 1.\n"},
             .check = both_trees_fitted},
        // A tree count no file of this size can hold.
        Case{.label = "hang_treefile_huge_count_pvalues",
             .tree = "3 2000000000\n\n(A,B,C);\n",
             .console = {fatal("the tree file header announces 2000000000 trees, but the rest of "
                               "the file can hold at most 4")}},
        // Real options: numbers, and in their ranges.
        Case{.label = "hang_IncompleteGamma_alpha_1e20",
             .options = "fix_alpha = 1\nalpha = 1e20\n",
             .console = {fatal("alpha = 1e+20 out of range: 0 (one rate for all sites) or a "
                               "positive value from 2.22507e-308 up to 1e+06 accepted")}},
        Case{.label = "hang_IncompleteGamma_Small_Diff_1e300",
             .options = "model = 4\nfix_alpha = 0\nalpha = 0.5\nSmall_Diff = 1e300\n",
             .console = {fatal("Small_Diff = 1e+300 out of range: a positive step from 1e-15 up to "
                               "0.01 accepted")}},
        Case{.label = "nan_Small_Diff_0",
             .options = "model = 1\nSmall_Diff = 0\n",
             .console = {fatal(
                 "Small_Diff = 0 out of range: a positive step from 1e-15 up to 0.01 accepted")}},
        Case{.label = "nan_fixed_kappa_nan",
             .options = "model = 4\nfix_kappa = 1\nkappa = nan\n",
             .console = {fatal("kappa = nan is not a number: a finite value is expected")}},
        Case{.label = "nan_alpha_nan",
             .options = "fix_alpha = 0\nalpha = nan\n",
             .console = {fatal("alpha = nan is not a number: a finite value is expected")}},
        Case{.label = "nan_fixed_alpha_negative",
             .options = "fix_alpha = 1\nalpha = -1\n",
             .console = {fatal("alpha = -1 out of range: 0 (one rate for all sites) or a positive "
                               "value from 2.22507e-308 up to 1e+06 accepted")}},
        Case{.label = "nan_rho_nan",
             .options = "model = 4\nfix_alpha = 0\nalpha = 0.5\nrho = nan\n",
             .seq = kFive,
             .tree = kFiveTree,
             .console = {fatal("rho = nan is not a number: a finite value is expected")}},
        Case{.label = "silent_F84_negative_fixed_kappa_positive_lnL",
             .options = "model = 3\nfix_kappa = 1\nkappa = -2\n",
             .console = {fatal("kappa = -2 for F84 in the control file out of range: with these "
                               "base frequencies, -0.388889 or above accepted")}},
        // Values of the initial-values file and of the sequence file.
        Case{.label = "nan_in_tavlik_values",
             .options = "model = 1\n",
             .console = {"\nReading initials/paras from file (np=4). Stop if wrong.\n",
                         fatal("in.tavlik: value #5 (nan) is not a number")},
             .initials = "-1 0.1 0.1 0.1 nan\n"},
        // Frequency variables started on their bound: they were held there, and with the whole
        // set there nothing moved the likelihood, so the fit stopped at its start.
        Case{.label = "nhomo1_frequencies_started_on_their_bound",
             .options = "model = 4\nkappa = 2\nnhomo = 1\n",
             .status = 0,
             .initials = "0.1 0.1 0.1 3 -19 -19 -19\n",
             .check =
                 [](const Case&, const RunOutcome& run) {
                   const std::string line = "base frequencies (1 set):";
                   const size_t at = run.report.find(line);
                   ASSERT_NE(at, std::string::npos) << run.report;
                   double f[4] = {};
                   ASSERT_EQ(std::sscanf(run.report.c_str() + at + line.size(), "%lf %lf %lf %lf",
                                         &f[0], &f[1], &f[2], &f[3]),
                             4);
                   for (double v : f) EXPECT_GT(v, 0.05) << run.report;  // all four bases occur
                 }},
        // A finite-difference step past rho's bound of 0.99 (Small_Diff 0.01) evaluated a
        // correlation of 1: site likelihoods that were not numbers, on the console's trace.
        Case{.label = "rho_step_past_its_bound",
             .options = "model = 0\nalpha = 3.0\nSmall_Diff = 0.01\nfix_rho = 0\nnoisy = 3\n",
             .seq = "3 45\n\nS0i   CCGCGGGACTACCCGTGGACTGCACGACTGCGATAGGGGCGTACC\n"
                    "S1mj   CCACGGGACTTCCCTGGAAATGTACGACGTCTATAGAGGCGTGCC\n"
                    "S2gg   CCGCGGTACTACTCGGGATCAGCACGACGTCTATAGGGGCGTACC\n",
             .tree = "3 1\n\n(S0i:0.000001,S1mj:0.053492,S2gg:0.061172);\n",
             .answer = "2\n",
             .status = 0,
             .check =
                 [](const Case&, const RunOutcome& run) {
                   EXPECT_FALSE(holds_not_a_number(run.r.out)) << run.r.out;
                   EXPECT_LT(fit_of(run).lnL, 0);
                 }},
        Case{.label = "in_tavlik_with_one_set_for_two_trees",
             .options = "model = 1\n",
             .tree = "3 2\n\n(A,B,C);\n(B,A,C);\n",
             .console = {"err at #1. Edit or remove it.\n",
                         "\nin.tavlik holds no number at value #1: 4 values are read from it, "
                         "one set for each tree in turn\n"},
             .initials = "0.1 0.1 0.1 2\n"},
        // Fixed ages under a clock: a node older than its parent has a negative branch.
        Case{.label = "fixed_clock_ages_with_a_node_older_than_its_parent",
             .options = "model = 0\nclock = 1\n",
             .seq = kFive,
             .tree = "5 1\n\n(((Arvel,Borin),Cadra),(Dumon,Eskil));\n",
             .console = {fatal("in.tavlik: node 8 is given the age 1.5, older than its parent "
                               "node 7 (0.5)"),
                         "fixed values under a clock give the internal nodes their ages, in node "
                         "order with the root's first: each must be at most its parent's age\n"},
             .initials = "-1 1 0.5 1.5 0.3\n"},
        Case{.label = "nan_fix_rgene_rate_from_seqfile",
             .options = "model = 4\nfix_rgene = 1\nMgene = 2\n",
             .seq = "3 6 G\nG2 1 nan 3 3\n\nA\nACGTAC\nB\nACGTTC\nC\nACTTAC\n",
             .console = {fatal("rate nan of gene 2 on the gene line out of range: a positive "
                               "number up to 1e+06 accepted")}},
        // Branch lengths kept fixed must be lengths.
        Case{.label = "inf_fixed_branch_length_1e308",
             .tree = "3 1\n\n(A:1e308,B:1e308,C:0.1);\n",
             .answer = "2\n",
             .console = {"\ntree has branch lengths.\n0:ignore?\n1:initials?\n2:fixed?",
                         fatal("fixed branch length 1e+308 in tree 1 out of range: 0 to 1e+06 "
                               "accepted")}},
        Case{.label = "silent_fixed_negative_branch_lengths",
             .tree = "3 1\n\n(A:-0.5,B:0.1,C:0.1);\n",
             .answer = "2\n",
             .console = {fatal("blength<0 in tree"),
                         "the branch above node 1 has length -0.5 in the tree file; lengths used "
                         "as fixed values must be 0 or more\n"}},
        // Kept fixed, the lengths of a tree that has none would all be 0.
        Case{.label = "fixed_lengths_asked_of_a_later_tree_without_lengths",
             .seq = kFive,
             .tree = "5 2\n\n((Arvel:0.1,Borin:0.2):0.05,Cadra:0.1,(Dumon:0.1,Eskil:0.1):0.05);\n"
                     "((Arvel,Cadra),Borin,(Dumon,Eskil));\n",
             .answer = "2\n",
             .console = {fatal("tree 2 has no branch lengths to keep fixed"),
                         "answer 2 (fixed) to the question of the first tree keeps the tree "
                         "file's lengths for every tree: give this tree its lengths, or answer 0 "
                         "or 1\n"}},
        // One branch without its length would be kept at length 0.
        Case{.label = "fixed_lengths_with_a_branch_without_its_length",
             .seq = kFive,
             .tree = "5 1\n\n((Arvel:0.1,Borin):0.05,Cadra:0.1,(Dumon:0.1,Eskil:0.1):0.05);\n",
             .answer = "2\n",
             .console = {fatal("tree 1: 1 branch has no length to keep fixed"),
                         "answer 2 (fixed) keeps the tree file's lengths: give every branch its "
                         "length (\":0\" for a branch of length 0), or answer 0 or 1\n"}},
        // Legitimate inputs: a sound result.
        Case{.label = "nan_no_purines_or_pyrimidines",
             .options = "model = 4\n",
             .seq = "3 6\n\nA\nAAAAAA\nB\nAAAAAA\nC\nAAAAAA\n",
             .status = 0,
             .check = log_likelihood_zero},
        Case{.label = "nan_nparK_3",
             .options = "model = 4\nkappa = 2\nnparK = 3\nncatG = 3\n",
             .seq = kFive,
             .tree = kFiveTree,
             .status = 0,
             .console = {"\n\nnparK==3, double stochastic, may not work.  Use nparK=4?\n"},
             .check = at_least_one_rate},
        // A class rate below 0 (free rates whose weighted sum exceeds 1) is outside the model:
        // the fit steps back from such points, and starting values there are refused.
        Case{.label = "silent_nparK2_method1_negative_class_rate",
             .options = "model = 2\nnparK = 2\nncatG = 4\nmethod = 1\n",
             .seq = kSeven,
             .tree = kSevenTree,
             .status = 0,
             .check = class_rates_possible},
        Case{.label = "nparK2_starting_values_with_a_negative_class_rate",
             .options = "nparK = 2\nncatG = 3\n",
             .console = {"\nReading initials/paras from file (np=7). Stop if wrong.\n",
                         fatal("in.tavlik: the rate-class values give class 3 the rate -8.38906: "
                               "the other classes' rates, weighted by their probabilities, may "
                               "sum to 1 at most")},
             .initials = "0.1 0.1 0.1 2 3 2 0\n"},
        Case{.label = "nparK2_fixed_last_class_probability_0",
             .options = "model = 4\nkappa = 2\nnparK = 2\nncatG = 3\n",
             .console = {"\nReading initials/paras from file (np=8). Stop if wrong.\n",
                         fatal("in.tavlik: the rate-class values give class 3 the probability 0, "
                               "which leaves it no rate (the rates must average 1): every class "
                               "needs a probability above 0")},
             .initials = "-1 0.1 0.1 0.1 3 0.2 1.0 0.5 0.5\n"},
        // Fixed frequencies may sum a hair above 1 (rounding): the fourth is 0, never negative.
        Case{.label = "nhomo1_fixed_frequencies_a_hair_above_1",
             .options = "model = 4\nkappa = 2\nnhomo = 1\n",
             .status = 0,
             .initials = "-1 0.1 0.1 0.1 3 0.2 0.3 0.5000009\n",
             .check =
                 [](const Case&, const RunOutcome& run) {
                   EXPECT_NE(run.report.find("0.20000  0.30000  0.50000    0.00000\n"),
                             std::string::npos)
                       << run.report;
                   EXPECT_EQ(run.r.out.find("fh=-"), std::string::npos) << run.r.out;
                 }},
        Case{.label = "second_tree_from_kept_rate_classes_with_a_negative_class_rate",
             .options = "model = 4\nnparK = 2\nncatG = 3\nalpha = 0.5\n",
             .seq = kSix,
             .tree = kSixTrees,
             .status = 0,
             .check = second_tree_fitted_as_alone},
        // The derivative pass stops the fit with nothing estimated: a failed run, not status 0.
        Case{.label = "method1_site_likelihood_below_the_floor_of_the_derivatives",
             .options = "model = 0\nfix_alpha = 1\nalpha = 0\nmethod = 1\n",
             .seq = random_sequences(),
             .tree = caterpillar_of_tiny_lengths(),
             .answer = "1\n",
             .console = {"too small: fh[", ");\n",
                         "a site's likelihood fell below 1e-250 at this branch's length in the "
                         "branch-by-branch optimisation, and the run stops without estimates; "
                         "start from longer branch lengths, or fit with method = 0\n"}},
        // The dated clock: a root younger than the oldest tip gave negative branches.
        Case{.label = "dated_root_younger_than_its_oldest_tip",
             .options = "model = 6\nclock = 3\ngetSE = 1\nmethod = 1\n",
             .seq = kDatedFive,
             .tree = "5 1\n(Uei4_2001,(Kxlav2_1969,(Exmxdsp3_2006,(Royvkddl0_2008,Elt1_1975))));\n",
             .status = 0,
             .check = dated_tree_in_time_order},
        // Three genes of nearly identical sequences under a clock: the fit stops unconverged,
        // its last evaluation at a step it did not keep, whose ages the report printed.
        Case{.label = "clock_fit_whose_last_evaluation_was_not_kept",
             .options = "model = 4\nkappa = 2\nclock = 1\nMgene = 2\nRateAncestor = 1\n",
             .seq = "4 44 G\nG 3\n12323121322322211132112311131331122322223223\n"
                    "S00_a  ATGGGGTACTTCTGGCATCTCAATAAAGCAGACGTTACGCGTCC\n"
                    "S01_b  ATGGGGTACTTCTGGCATCTCAATAAAGCAGACGTTACGCGTCC\n"
                    "S02_c  ATGGGGTACTTCTGGCATCTCAATAAAGCAGACGTTACGCGTCC\n"
                    "S03_d  ATGGGGTACTTCTGGCATATCAATAAAGCAGACGTTACGCGTCC\n",
             .tree = "4 1\n((S01_b:0.13,S02_c:0.15):0.1,(S00_a:0.03,S03_d:0.2):0.08);\n",
             .status = 0,
             .check = tree_of_the_estimates},
        // Tips dated over three time units: the root started at age 1, below the oldest tip.
        Case{.label = "dated_tips_older_than_the_starting_root",
             .options = "model = 0\nclock = 3\n",
             .seq = kDatedSix,
             .tree = "6 1\n(((a_1700,b_1780),c_1850),((d_1910,e_1960),f_2008));\n",
             .status = 0,
             .check = dated_tree_in_time_order},
        Case{.label = "nan_nparK4_fixed_zero_lengths",
             .options = "nparK = 4\nncatG = 3\n",
             .tree = "3 1\n\n(A:0,B:0,C:0);\n",
             .answer = "2\n",
             .status = 0,
             .check = floored_variable_sites},
        Case{.label = "inf_distances_small_alpha",
             .options = "model = 4\nfix_alpha = 1\nalpha = 0.001\n",
             .seq = kFive,
             .tree = kFiveTree,
             .status = 0,
             .check = distances_without_infinity},
        Case{.label = "exit0_nexus_tree_one_line_translate",
             .tree =
                 "#NEXUS\nbegin trees;\ntranslate 1 A, 2 B, 3 C;\ntree t1 = [&U] (1,2,3);\nend;\n",
             .status = 0,
             .check = tree_is_fitted},
        // What could not be analysed is said, the run goes on, and the status tells.
        Case{.label = "exit0_taxon_not_in_alignment",
             .tree = "3 1\n\n(A,B,Cx);\n",
             .console = {"\nSpecies Cx?\n", "err or end of tree file.\n"},
             .run_goes_on = true},
        Case{
            .label = "exit0_duplicate_sequence_names",
            .seq = "3 6\n\nA\nACGTAC\nA\nACGTTC\nC\nACTTAC\n",
            .tree = "3 1\n\n(A,A,C);\n",
            .console = {"\nSpecies A? 2 sequences have this name.\n", "err or end of tree file.\n"},
            .run_goes_on = true},
        Case{.label = "exit0_ndata_0",
             .options = "ndata = 0\n",
             .console = {"\nndata = 0: no data set analysed (1 or more expected).\n"},
             .run_goes_on = true},
        Case{.label = "exit0_runmode3_three_sequences",
             .options = "runmode = 3\n",
             .console = {"\nStepwise addition needs more than 3 sequences (3 here): no tree "
                         "searched.\n"},
             .run_goes_on = true},
        // Outputs.
        Case{.label = "exit0_outfile_write_error",
             .options = "outfile = /dev/full\n",
             .console = {fatal("cannot write /dev/full: a write failed (disk full?)")}},
        Case{.label = "dataloss_outfile_is_seqfile",
             .options = "outfile = s.nuc\n",
             .console = {fatal("outfile s.nuc is also the sequence file (seqfile): an output file "
                               "must not be an input file")},
             .check = sequence_file_kept},
        // Seen without a case of their own.
        Case{.label = "tree_header_count_0",
             .tree = "3 0\n(A,B,C);\n",
             .console = {"\nThe tree file header announces 0 trees: nothing to evaluate.\n"},
             .run_goes_on = true},
        Case{.label = "empty_tree_file",
             .tree = "",
             .console = {"err or end of tree file.\nt.trees holds no tree.\n"},
             .run_goes_on = true},
        Case{.label = "treefile_is_a_folder",
             .options = "treefile = .\n",
             .console = {fatal("treefile not found"),
                         "treefile = . in the control file: a folder, not a file\n"}},
        Case{.label = "tree_header_count_above_the_trees_held",
             .tree = "3 3\n\n(A,B,C);\n(B,(A,C));\n",
             .console = {"err or end of tree file.\nt.trees ends before tree 3.\n",
                         "\n2 of the 3 trees the tree file header announces were read.\n",
                         "\nTree comparisons"},
             .run_goes_on = true,
             .check = trees_read_compared},
        Case{.label = "two_trees_on_one_line",
             .tree = "(A,B,C); (B,(A,C));\n",
             .status = 0,
             .console = {"\nA tree file holds one tree per line: the text after a tree on its "
                         "line, another tree among it, is skipped.\n"},
             .check = tree_is_fitted},
        Case{.label = "missing_tip",
             .tree = "3 1\n(A,B);\n",
             .console = {"err or end of tree file.\ntree 1 of t.trees cannot be read: it must "
                         "name every species once, in balanced parentheses, and end with "
                         "\";\".\n"},
             .run_goes_on = true},
        Case{.label = "side_file_is_the_tree_file",
             .options = "treefile = lnf\n",
             .console = {fatal("the side file lnf is also the tree file (treefile): an output "
                               "file must not be an input file")}},
        // Purine-free and pyrimidine-free compositions under every model with frequencies.
        degenerate("pyrimidines_only_F81", 2, kPyrimidines),
        degenerate("pyrimidines_only_F84", 3, kPyrimidines),
        degenerate("pyrimidines_only_HKY85", 4, kPyrimidines),
        degenerate("purines_only_TN93", 5, kPurines), degenerate("purines_only_REV", 6, kPurines),
        degenerate_fixed("pyrimidines_only_HKY85_fixed", 4, &kPyrimidines, {2.5}),
        degenerate_fixed("purines_only_HKY85_fixed", 4, &kPurines, {0.7}),
        degenerate_fixed("purines_only_TN93_fixed", 5, &kPurines, {3.0, 1.5}),
        degenerate_fixed("pyrimidines_only_REV_fixed", 6, &kPyrimidines, {2, 0.5, 0.7, 1.2, 0.4})),
    [](const auto& info) { return std::string(info.param.label); });

// A side file on a full disk: the run ends with the write error of that file, also where the
// file is read back (the tree comparison reads "lnf" after the trees).
TEST(RobustnessSideFiles, AFullDiskEndsTheRunWithTheFilesWriteError) {
  const std::string trees =
      "5 3\n\n((Arvel,Borin),Cadra,(Dumon,Eskil));\n((Arvel,Cadra),Borin,(Dumon,Eskil));\n"
      "((Arvel,Dumon),Cadra,(Borin,Eskil));\n";
  for (const char* name : {"lnf", "rst", "rates", "pvalues.out"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    write_file(dir.file("x.ctl"), kFiles + "RateAncestor = 1\nfix_alpha = 0\nalpha = 0.5\n");
    write_file(dir.file("s.nuc"), kFive);
    write_file(dir.file("t.trees"), trees);
    std::filesystem::create_symlink("/dev/full", dir.file(name));
    const RunResult r = run_tavlik(dir.path(), "x.ctl", "0\n0\n0\n0\n");
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find(std::string("\nerror: cannot write ") + name + ": "), std::string::npos)
        << r.out;
  }
}

}  // namespace
}  // namespace tavlik
