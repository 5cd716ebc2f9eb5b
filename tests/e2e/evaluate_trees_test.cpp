// Runs of the built program that evaluate fixed trees (runmode 0) and build a tree by stepwise
// addition (runmode 3), on generated inputs, checked against independent likelihoods.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/fatal_error.h"
#include "e2e/evaluation_reference.h"
#include "support/matrix_exponential.h"
#include "support/test_support.h"

namespace tavlik {
namespace {

using testing::ColumnLikelihood;
using testing::FitBlock;
using testing::read_file;
using testing::RefTree;
using testing::run_tavlik;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;

using Options = std::vector<std::pair<std::string, std::string>>;

// The order of the entries matters: later tests overwrite two of them by position, index 2
// (treefile) to name a file that does not exist and index 3 (noisy) to get the starting lnL
// printed. Further options go at the end, so a new entry here must not come before those two.
Options base_options(int runmode, int model) {
  return {{"seqfile", "seq.nuc"},
          {"outfile", "out.txt"},
          {"treefile", "tree.trees"},
          {"noisy", "0"},
          {"verbose", "0"},
          {"runmode", std::to_string(runmode)},
          {"model", std::to_string(model)}};
}

// Writes 17 significant digits, enough for a double to read back as the same value, so the program
// works with the very numbers the reference uses. The space before each value lets the text follow
// the leading "-1" of the initial-values file directly.
std::string numbers_text(const std::vector<double>& v) {
  std::ostringstream s;
  s.precision(17);
  for (double d : v) s << " " << d;
  return s.str();
}

/// Under JC69 the program merges columns that differ only by a relabelling of the bases: the
/// column with its bases renamed by order of first appearance.
std::string relabelled(const std::string& col) {
  // Letters get T, C, A, G in the order they first turn up: "GGAC" maps G to T, A to C and C to A
  // and comes out as "TTCA". Since C++17 the right side of the assignment is evaluated before the
  // left one inserts its key, so to.size() still counts only the earlier letters. A column may
  // hold at most four different characters.
  std::map<char, char> to;
  std::string out;
  for (char c : col) {
    if (!to.count(c)) to[c] = "TCAG"[to.size()];
    out += to[c];
  }
  return out;
}

// The references the checks below lean on.
TEST(EvaluationReference, DiscreteGammaRatesMatchPublishedValues) {
  // Rates of equally probable classes average 1, and these four add up to 4.0000. The table has
  // four decimals, so a correct value can be 5e-5 away; the tolerance of 6e-5 leaves a little room
  // above that.
  const std::vector<double> published{0.0334, 0.2519, 0.8203, 2.8944};  // alpha 0.5, 4 classes
  const auto r = testing::discrete_gamma_rates(0.5, 4);
  ASSERT_EQ(r.size(), published.size());
  for (size_t k = 0; k < r.size(); k++) EXPECT_NEAR(r[k], published[k], 6e-5) << k;
}

TEST(EvaluationReference, SplitsOfATreeIgnoreRootingAndLengths) {
  const std::vector<std::string> names{"a", "b", "c", "d", "e"};
  // Each split as the side without "a".
  EXPECT_EQ(testing::splits_of("((a:0.1, b:0.2):0.05, c:0.3, (d, e));", names),
            (std::vector<std::string>{"c,d,e", "d,e"}));
  // One tree is written with a trifurcation at a and b, the other at c, yet both have the splits
  // {c,d,e} and {d,e}. This is what lets trees printed with different roots be compared as
  // topologies.
  EXPECT_EQ(testing::splits_of("(a, b, (c, (d, e)));", names),
            testing::splits_of("((a,b),c,(d,e));", names));
  // The second tree has {b,d,e} in place of {c,d,e} and shares only {d,e}, so the comparison must
  // notice a single differing split.
  EXPECT_NE(testing::splits_of("(a, b, (c, (d, e)));", names),
            testing::splits_of("(a, c, (b, (d, e)));", names));
}

/// Weight of each pattern as "lnf" shows it: the columns' counts, merged by relabelling under
/// JC69.
std::map<std::string, int> printed_weights(const std::vector<std::string>& seqs, int model) {
  // Counts are added rather than assigned because several columns can fall on one key under JC69.
  // The 12 columns of the tiny alignment below give five keys: TTTT 4, TTCC 4, TTTC 2, TCCC 1 and
  // TCTT 1. Under the other models the columns keep their own letters and counts.
  std::map<std::string, int> weight;
  for (const auto& [col, n] : testing::column_counts(seqs))
    weight[model == testing::kJC69 ? relabelled(col) : col] += n;
  return weight;
}

/// One tree's block of "lnf", checked line by line against the reference.
struct LnfBlock {
  std::string rebuilt;  ///< the block written again from the values read, in the file's format
  double sum = 0;       ///< weighted sum of the pattern log-likelihoods
  size_t length = 0;    ///< characters of the block in the text
};

// `text` must begin exactly at the block's two opening newlines and may run on into later blocks.
// The returned length is counted from there, so a caller with several trees adds it to its
// position to reach the next block. The caller compares `rebuilt` with the file, which checks
// spacing that sscanf would skip over.
LnfBlock check_lnf_block(const std::string& text, int itree,
                         const std::map<std::string, int>& weight, ColumnLikelihood& reference,
                         int ls, bool gamma) {
  LnfBlock b;
  b.rebuilt = format_text("\n\n%2d\n", itree);
  EXPECT_EQ(text.substr(0, b.rebuilt.size()), b.rebuilt);
  size_t pos = b.rebuilt.size();
  // With gamma rates the line has two spaces before the pattern instead of one. sscanf accepts
  // either, so only the comparison with the rebuilt text sees the difference.
  const char* format = gamma ? "\n%6d %6.0f %12.6f %9.2f  %s" : "\n%6d %6.0f %12.6f %9.2f %s";
  int expected_number = 1;
  double total_weight = 0;
  // Every pattern line opens with a newline; the block ends where the next tree's begins.
  while (pos < text.size() && text.compare(pos, 2, "\n\n") != 0) {
    // `pos` stands on the newline that opens the current line, so the search starts one character
    // later. The last line may have no newline after it; the substring then runs to the end of the
    // text and `pos` moves there, which ends the loop.
    const size_t end = text.find('\n', pos + 1);
    const std::string line = text.substr(pos + 1, end == std::string::npos ? end : end - pos - 1);
    pos = end == std::string::npos ? text.size() : end;
    int h = 0;
    double w = 0, l = 0, expected = 0;
    // The field width of 63 in the scan leaves room for the terminating zero. The pattern is read
    // as one word, so it must hold no blanks.
    char pattern[64] = {};
    if (std::sscanf(line.c_str(), "%d %lf %lf %lf %63s", &h, &w, &l, &expected, pattern) != 5) {
      ADD_FAILURE() << "not a pattern line: " << line;
      break;
    }
    EXPECT_EQ(h, expected_number++);
    const auto it = weight.find(pattern);
    // A pattern that the alignment does not have is compared with -1, which no count can equal, so
    // it is reported as a failure along with its text.
    EXPECT_EQ(w, it == weight.end() ? -1 : it->second) << pattern;
    // Under JC69 the printed pattern is the relabelled one. The reference can still take it as it
    // stands, because JC69 treats all bases alike and renaming them leaves the likelihood
    // unchanged.
    const double ref = reference.column(pattern);
    EXPECT_NEAR(l, ref, 1e-6) << pattern;
    // This field is the number of sites expected to show the pattern, its probability times the
    // sequence length. It is printed with two decimals, so rounding accounts for 0.005 of the
    // tolerance.
    EXPECT_NEAR(expected, std::exp(ref) * ls, 0.006) << pattern;
    b.rebuilt += format_text(format, h, w, l, expected, pattern);
    b.sum += w * l;
    total_weight += w;
  }
  // The lines are numbered from 1, so the counter ends one past the last line. The line count and
  // the weight total together catch a block that stops early, which the checks on each line could
  // not show.
  EXPECT_EQ(expected_number - 1, static_cast<int>(weight.size()));
  EXPECT_EQ(total_weight, ls);
  b.length = pos;
  return b;
}

// Fixed tree, fixed branch lengths and every parameter fixed: the printed lnL and every line
// of "lnf" come from the independent reference.

struct FixedCase {
  const char* label;
  int model;
  // Serves three ends: simulating the data, giving the program its values, and building the
  // reference. It is empty for the models without rate parameters, and then no kappa lines are
  // written.
  std::vector<double> rates;
  double alpha;    // 0: one rate
  bool from_file;  // the values come from the initial-values file, else the control file
};
// GoogleTest finds this by argument-dependent lookup and prints the label in its messages; without
// it a struct like this one would be shown as raw bytes.
void PrintTo(const FixedCase& c, std::ostream* os) {
  *os << c.label;
}

class FixedEvaluation : public ::testing::TestWithParam<FixedCase> {};

TEST_P(FixedEvaluation, LnLAndPatternLinesMatchTheReference) {
  const FixedCase& c = GetParam();
  const int ns = 6, ls = 400, K = 4;
  // The seed depends on the model alone, so a failing case draws the same tree and alignment
  // whenever it is run again.
  std::mt19937 rng(100 + c.model);
  const RefTree tree = testing::random_tree(ns, 0.05, 0.4, rng, {3});
  const auto names = testing::numbered_names(ns);
  const std::array<double, 4> pi_sim{0.22, 0.28, 0.3, 0.2};
  const auto sim_model = testing::reference_model(c.model, c.rates, pi_sim);
  const auto rates =
      c.alpha > 0 ? testing::discrete_gamma_rates(c.alpha, K) : std::vector<double>{};
  // Without gamma each site has rate 1; otherwise it draws one of the four classes. The generator
  // yields 32-bit numbers, whose range is a multiple of 4, so the remainder picks each class with
  // equal probability.
  const auto seqs = testing::as_text(testing::simulate_alignment(
      tree, ls, sim_model.pi.data(),
      [&](int, double t, double P[16]) {
        const auto E = testing::matrix_exponential(sim_model.Q, 4, t);
        std::copy(E.begin(), E.end(), P);
      },
      [&](std::mt19937& g) { return rates.empty() ? 1.0 : rates[g() % K]; }, rng));

  TempDir dir;
  Options opt = base_options(0, c.model);
  std::vector<double> file_values;
  // When the values come from the file, the control file gets a different kappa and alpha as mere
  // starting values. A run that ignored the file would then miss the reference lnL.
  if (!c.rates.empty()) {
    opt.push_back({"fix_kappa", c.from_file ? "0" : "1"});
    opt.push_back({"kappa", c.from_file ? "2" : numbers_text(c.rates)});
    if (c.from_file) file_values = c.rates;
  }
  if (c.alpha > 0) {
    opt.push_back({"fix_alpha", c.from_file ? "0" : "1"});
    opt.push_back({"alpha", c.from_file ? "0.3" : numbers_text({c.alpha})});
    opt.push_back({"ncatG", std::to_string(K)});
    // Alpha has to follow the rates, since the file is a plain list without names. The TN93 case
    // gives "-1 5 2 0.4": two kappas, then alpha.
    if (c.from_file) file_values.push_back(c.alpha);
  }
  write_file(dir.file("tavlik.ctl"), testing::control_file(opt));
  write_file(dir.file("seq.nuc"), testing::sequential_alignment(names, seqs));
  write_file(dir.file("tree.trees"), "6 1\n" + testing::tree_text(tree, names, true) + "\n");
  // The file is written only when there are values for it. The leading -1 has the program keep the
  // values as they are instead of starting a search from them.
  if (!file_values.empty())
    write_file(dir.file("in.tavlik"), "-1" + numbers_text(file_values) + "\n");
  // The "2" on standard input answers the question about the tree's branch lengths and keeps them
  // fixed. The lnL can match the reference only if lengths and parameters both stay where they
  // were put.
  const RunResult r = run_tavlik(dir.path(), "", "2\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\ntree has branch lengths.\n0:ignore?\n1:initials?\n2:fixed?"),
            std::string::npos);

  // The program's frequencies: the observed ones, except for the models that fix them.
  const auto model = testing::reference_model(c.model, c.rates, testing::base_frequencies(seqs));
  ColumnLikelihood reference(tree, model, rates);
  const double lnL = reference.alignment(seqs);

  FitBlock fit;
  const std::string report = read_file(dir.file("out.txt"));
  ASSERT_TRUE(testing::parse_fit(report, 1, fit)) << report;
  // Fixed lengths do not count as parameters, hence ntime 0. The values of the initial-values file
  // still count in np although they do not move: kappa and alpha in the HKY85 case make np 2.
  EXPECT_EQ(fit.ntime, 0);
  EXPECT_EQ(fit.np, static_cast<int>(file_values.size()));
  EXPECT_NEAR(fit.lnL, lnL, 1e-6);

  // "lnf": header, the tree's block, one line per pattern; rebuilt from the values it holds,
  // so that its layout is checked character for character.
  const std::string lnf = read_file(dir.file("lnf"));
  const auto weight = printed_weights(seqs, c.model);
  // The header gives the number of trees, of sites and of patterns. The last is the count after
  // merging, which under JC69 can be smaller than the number of distinct columns.
  const std::string head = format_text("%6d %6d %6d\n", 1, ls, static_cast<int>(weight.size()));
  ASSERT_EQ(lnf.substr(0, head.size()), head);
  const LnfBlock block =
      check_lnf_block(lnf.substr(head.size()), 1, weight, reference, ls, c.alpha > 0);
  // Comparing the whole file, not just a prefix, also shows that nothing follows the last pattern
  // line.
  EXPECT_EQ(lnf, head + block.rebuilt);
  // Each value is rounded to 6 decimals in the file, so the weighted sum carries that rounding.
  EXPECT_NEAR(block.sum, fit.lnL, 5e-7 * ls + 1e-6);
}

// The length of each list is set by its model: five free rates for REV and eleven for UNREST, one
// less than the 6 and 12 rates of the matrix because the overall scale is not a parameter.
const std::vector<double> kRev{3.2, 0.7, 1.4, 0.9, 0.5};
const std::vector<double> kUnrest{2.5, 0.6, 0.8, 2.0, 0.5, 0.7, 0.9, 0.4, 2.8, 0.6, 1.1};

INSTANTIATE_TEST_SUITE_P(
    EvaluateTrees, FixedEvaluation,
    ::testing::Values(
        FixedCase{"jc69", testing::kJC69, {}, 0, false},
        FixedCase{"k80_gamma_in_control_file", testing::kK80, {2.5}, 0.5, false},
        FixedCase{"f81_gamma_in_control_file", testing::kF81, {}, 0.9, false},
        FixedCase{"f84_initial_values_file", testing::kF84, {1.8}, 0, true},
        FixedCase{"hky85_gamma_initial_values_file", testing::kHKY85, {3.5}, 0.7, true},
        FixedCase{"tn93_gamma_initial_values_file", testing::kTN93, {5, 2}, 0.4, true},
        FixedCase{"rev_gamma_initial_values_file", testing::kREV, kRev, 1.2, true},
        FixedCase{"unrest_initial_values_file", testing::kUNREST, kUnrest, 0, true}),
    [](const auto& info) { return std::string(info.param.label); });

// The report blocks users parse, on a tiny case whose every number is known here.

const std::vector<std::string> kTinyNames{"a", "b", "c", "d"};
// Four of the twelve columns are constant (1, 3, 7 and 11). The other eight need one change each
// on ((a,b),(c,d)), so the parsimony score expected in the report is 8.00.
const std::vector<std::string> kTinySeqs{"TCAGTTCAGGAT", "TCAGTCCAGGAC", "TTAGCCCGGAAT",
                                         "TTAACCCGAAAT"};
const std::string kTinyTree = "(a:0.1,b:0.2,(c:0.15,d:0.05):0.08);";

// The same tree as the text above, in array form: nodes 0 to 3 are a to d, node 4 joins c and d,
// and node 5 is the root with parent -1. Each length belongs to the branch above its node, so the
// root's 0 is unused. A change to one form must be made in the other as well.
RefTree tiny_tree() {
  RefTree t;
  t.ntips = 4;
  t.root = 5;
  t.parent = {5, 5, 4, 4, 5, -1};
  t.blength = {0.1, 0.2, 0.15, 0.05, 0.08, 0};
  return t;
}

/// Parsimony length of ((a,b),(c,d)) by trying every pair of internal bases.
int tiny_parsimony_length() {
  // For each site all 16 pairs of bases at the two inner nodes are tried and the changes on the
  // five branches counted. A site can need at most 5, so 99 is merely a start that any pair beats.
  int total = 0;
  for (size_t h = 0; h < kTinySeqs[0].size(); h++) {
    int best = 99;
    for (char u : std::string("TCAG"))
      for (char v : std::string("TCAG"))
        best = std::min(best, (kTinySeqs[0][h] != u) + (kTinySeqs[1][h] != u) + (u != v) +
                                  (kTinySeqs[2][h] != v) + (kTinySeqs[3][h] != v));
    total += best;
  }
  return total;
}

// With no values the result is a lone newline, which is the blank line the report has after the
// lnL when nothing is estimated.
std::string values_line(const std::vector<double>& v) {
  std::string s;
  for (double d : v) s += format_text(" %8.5f", d);
  return s + "\n";
}

// `file_values` and `rates` differ when kappa is fixed in the control file: the K80 case puts only
// alpha 0.8 in the initial-values file, while the reference still needs the kappa of 2.
// `kappa_lines` is null there, because a fixed kappa is not listed in the parameter block.
struct GoldenCase {
  const char* label;
  int model;
  Options extra;
  std::vector<double> file_values;  // fixed values of the initial-values file
  std::vector<double> rates;        // the model's rate parameters, for the reference
  double alpha;
  bool alpha_estimated;      // the gamma part of the parameter block is there
  const char* kappa_lines;   // the kappa part of the parameter block; null when absent
  bool rate_matrix = false;  // REV and UNREST: the rate matrix follows the block
};

// Reads `m` row by row. Each row opens with a newline and one more closes the block, so two
// matrices printed in a row are separated by a blank line.
std::string matrix_text(const double* m, int rows, int cols) {
  std::string s;
  for (int i = 0; i < rows; i++) {
    s += "\n";
    for (int j = 0; j < cols; j++) s += format_text(" %11.6f", m[i * cols + j]);
  }
  return s + "\n";
}
void PrintTo(const GoldenCase& c, std::ostream* os) {
  *os << c.label;
}

class ReportBlocks : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(ReportBlocks, HaveTheirExactLayout) {
  const GoldenCase& c = GetParam();
  TempDir dir;
  Options opt = base_options(0, c.model);
  opt.insert(opt.end(), c.extra.begin(), c.extra.end());
  write_file(dir.file("tavlik.ctl"), testing::control_file(opt));
  write_file(dir.file("seq.nuc"), testing::sequential_alignment(kTinyNames, kTinySeqs));
  write_file(dir.file("tree.trees"), "4 1\n" + kTinyTree + "\n");
  if (!c.file_values.empty())
    write_file(dir.file("in.tavlik"), "-1" + numbers_text(c.file_values) + "\n");
  const RunResult r = run_tavlik(dir.path(), "", "2\n");
  ASSERT_EQ(r.status, 0) << r.out;

  const RefTree tree = tiny_tree();
  const auto rates =
      c.alpha > 0 ? testing::discrete_gamma_rates(c.alpha, 4) : std::vector<double>{};
  const auto model =
      testing::reference_model(c.model, c.rates, testing::base_frequencies(kTinySeqs));
  ColumnLikelihood reference(tree, model, rates);
  const double lnL = reference.alignment(kTinySeqs);
  const std::string report = read_file(dir.file("out.txt"));
  FitBlock fit;
  ASSERT_TRUE(testing::parse_fit(report, 1, fit)) << report;
  EXPECT_NEAR(fit.lnL, lnL, 1e-6);

  // The expected text is put together piece by piece in the order of the report. A piece added in
  // the wrong place makes the whole comparison fail, not just its own part.
  const int np = static_cast<int>(c.file_values.size());
  std::string expected =
      format_text("\nTREE # %2d:  (12(34));  MP score: %.2f", 1, 1.0 * tiny_parsimony_length());
  // Uses the lnL read back from the report, already checked against the reference above, so that a
  // difference in the last rounded digit cannot upset the exact comparison of text. The second
  // number is the difference from the first tree, printed as +0.000000 for that tree itself.
  expected += format_text("\nlnL(ntime:%3d  np:%3d):%14.6f%+12.6f\n", 0, np, fit.lnL, 0.0);
  expected += values_line(c.file_values);
  // The tree length is the sum of the five branches: 0.1 + 0.2 + 0.15 + 0.05 + 0.08 = 0.58.
  expected +=
      "\ntree length =   0.58000\n\n(a, b, (c, d));\n\n"
      "(a:0.100000, b:0.200000, (c:0.150000, d:0.050000):0.080000);\n";
  // With no parameters, as in the JC69 case, the report has no parameter block at all, not even
  // its heading.
  if (np > 0) {
    expected += "\nDetailed output identifying parameters\n";
    if (c.kappa_lines) expected += c.kappa_lines;
    if (c.alpha_estimated) {
      expected += format_text("\nalpha (gamma) = %8.5f", c.alpha);
      expected += format_text("\nr (%2d):", 4);
      for (double x : rates) expected += format_text(" %8.5f", x);
      expected += "\nf:     ";
      // The four gamma classes are equally probable, so each has frequency 1/4.
      for (int k = 0; k < 4; k++) expected += format_text(" %8.5f", 0.25);
      expected += "\n";
    }
    expected += "\n";
  }
  // With the bases in the order T, C, A, G, entries 1, 4, 11 and 14 of the matrix are T to C, C to
  // T, A to G and G to A, the transitions. The matrix is scaled to one substitution per unit of
  // time, so the transversions make up 1 - ts: a share of 0.6 gives a ratio of 1.5.
  if (c.rate_matrix) {
    const auto& Q = model.Q;
    const auto& pi = model.pi;
    if (c.model == testing::kREV) {
      const double ts = 2 * (pi[0] * Q[1] + pi[2] * Q[11]);  // share of transitions
      // REV is reversible, so T to C and C to T have the same flow, as do A to G and G to A; two
      // terms doubled are enough. UNREST has no such balance, so its branch adds all four, and it
      // also expects the frequencies ahead of the matrix.
      expected += format_text("\nRate matrix Q, Average Ts/Tv =%9.4f", ts / (1 - ts));
    } else {
      const double ts = pi[0] * Q[1] + pi[1] * Q[4] + pi[2] * Q[11] + pi[3] * Q[14];
      expected += format_text("\npi and rate matrix Q, Average Ts/Tv =%9.4f", ts / (1 - ts));
      expected += matrix_text(pi.data(), 1, 4);
    }
    expected += matrix_text(Q.data(), 4, 4);
  }
  const size_t at = report.find("\nTREE #  1:  ");
  ASSERT_NE(at, std::string::npos) << report;
  // Only as many characters as were expected are compared, starting at the first tree's heading.
  // What the report holds before and after this stretch is not checked here.
  EXPECT_EQ(report.substr(at, expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    EvaluateTrees, ReportBlocks,
    ::testing::Values(
        GoldenCase{"jc69_nothing_estimated", testing::kJC69, {}, {}, {}, 0, false, nullptr},
        GoldenCase{"hky85_kappa_and_alpha",
                   testing::kHKY85,
                   {{"fix_kappa", "0"},
                    {"kappa", "2"},
                    {"fix_alpha", "0"},
                    {"alpha", "0.3"},
                    {"ncatG", "4"}},
                   {2.5, 0.5},
                   {2.5},
                   0.5,
                   true,
                   "\nkappa or rate parameter(s) in HKY85:   2.50000\n"},
        GoldenCase{"tn93_two_kappas",
                   testing::kTN93,
                   {},
                   {3, 1.5},
                   {3, 1.5},
                   0,
                   false,
                   "\nkappa or rate parameter(s) in TN93:   3.00000  1.50000\n"},
        GoldenCase{"k80_fixed_kappa_alpha_only",
                   testing::kK80,
                   {{"fix_kappa", "1"},
                    {"kappa", "2"},
                    {"fix_alpha", "0"},
                    {"alpha", "0.3"},
                    {"ncatG", "4"}},
                   {0.8},
                   {2},
                   0.8,
                   true,
                   nullptr},
        GoldenCase{"rev_rates_and_rate_matrix",
                   testing::kREV,
                   {},
                   {2, 0.5, 0.8, 1.2, 0.6},
                   {2, 0.5, 0.8, 1.2, 0.6},
                   0,
                   false,
                   "\nkappa or rate parameter(s) in REV:   2.00000  0.50000  0.80000  1.20000  "
                   "0.60000\n",
                   true},
        GoldenCase{"unrest_rates_and_rate_matrix",
                   testing::kUNREST,
                   {},
                   {1.5, 0.5, 0.8, 1.2, 0.6, 0.7, 0.9, 0.4, 2, 0.3, 1.1},
                   {1.5, 0.5, 0.8, 1.2, 0.6, 0.7, 0.9, 0.4, 2, 0.3, 1.1},
                   0,
                   false,
                   "\nkappa or rate parameter(s) in UNREST:   1.50000  0.50000  0.80000  1.20000  "
                   "0.60000  0.70000  0.90000  0.40000  2.00000  0.30000  1.10000\n",
                   true}),
    [](const auto& info) { return std::string(info.param.label); });

// Several trees of one file: each is scored, "lnf" holds a block per tree and the best is named.

/// The quartet with tips x and y joined below the root, the tiny case's lengths.
RefTree quartet(int x, int y) {
  RefTree t = tiny_tree();
  // Tips x and y hang from node 4 and the other two directly from the root. Lengths stay with
  // their node numbers, so quartet(1, 3) is (a:0.1,c:0.15,(b:0.2,d:0.05):0.08), and quartet(2, 3)
  // is the tiny tree itself.
  for (int v = 0; v < 4; v++) t.parent[v] = (v == x || v == y) ? 4 : 5;
  return t;
}

TEST(EvaluateTreesSeveral, EachTreeScoredInLnfAndTheBestNamed) {
  // These pairs give cd, bd and bc as the joined tips, the three unrooted topologies that four
  // species can have.
  const std::vector<std::pair<int, int>> pairs{{2, 3}, {1, 3}, {1, 2}};
  std::string trees = format_text("4 %d\n", static_cast<int>(pairs.size()));
  for (const auto& [x, y] : pairs)
    trees += testing::tree_text(quartet(x, y), kTinyNames, true) + "\n";
  TempDir dir;
  write_file(dir.file("tavlik.ctl"), testing::control_file(base_options(0, testing::kJC69)));
  write_file(dir.file("seq.nuc"), testing::sequential_alignment(kTinyNames, kTinySeqs));
  write_file(dir.file("tree.trees"), trees);
  // What follows the last tree (the comparison of the trees) is not looked at here.
  run_tavlik(dir.path(), "", "2\n");

  const std::string report = read_file(dir.file("out.txt"));
  const auto model = testing::reference_model(testing::kJC69, {}, {});
  const auto weight = printed_weights(kTinySeqs, testing::kJC69);
  const int ls = static_cast<int>(kTinySeqs[0].size());
  const std::string lnf = read_file(dir.file("lnf"));
  const std::string head = format_text("%6d %6d %6d\n", static_cast<int>(pairs.size()), ls,
                                       static_cast<int>(weight.size()));
  ASSERT_EQ(lnf.substr(0, head.size()), head);
  std::string rebuilt = head;
  size_t pos = head.size();
  int best = 0;
  double first = 0, best_lnL = 0;
  for (size_t t = 0; t < pairs.size(); t++) {
    const RefTree tree = quartet(pairs[t].first, pairs[t].second);
    ColumnLikelihood reference(tree, model, {});
    const double lnL = reference.alignment(kTinySeqs);
    FitBlock fit;
    ASSERT_TRUE(testing::parse_fit(report, static_cast<int>(t) + 1, fit)) << report;
    EXPECT_NEAR(fit.lnL, lnL, 1e-6) << "tree " << t + 1;
    if (t == 0) first = lnL;
    // The difference is taken from the first tree of the file, not from the best one. Rounding to
    // six decimals enters twice, hence a wider tolerance than for the lnL itself.
    EXPECT_NEAR(fit.lnL_diff, lnL - first, 2e-6) << "tree " << t + 1;
    // Trees are numbered from 1 here. The strict comparison keeps the earlier tree when two have
    // the same lnL, and taking the printed lnL makes the digits of the "Best tree" line agree
    // exactly.
    if (t == 0 || fit.lnL > best_lnL) best = static_cast<int>(t) + 1, best_lnL = fit.lnL;
    const LnfBlock block =
        check_lnf_block(lnf.substr(pos), static_cast<int>(t) + 1, weight, reference, ls, false);
    rebuilt += block.rebuilt;
    // Moves to the opening newlines of the next tree's block; after the last tree the position is
    // at the end of the file.
    pos += block.length;
  }
  EXPECT_EQ(lnf, rebuilt);
  const std::string best_line = format_text("Best tree (#%d):%12.6f\n", best, best_lnL);
  EXPECT_NE(report.find(best_line), std::string::npos) << best_line << report;

  // The seven columns of each tree come first, tree by tree, and the AU and wsh pairs follow for
  // all trees together, which makes 3 * 7 + 3 * 2 = 27 names. Only this much of the file is
  // compared, since rows of values may come after it.
  std::string columns;
  for (int i = 1; i <= 3; i++)
    columns +=
        format_text("ln_lkl%d\tSH%d\tFST.old%d\tFST.new%d\tBP(RELL)%d\tFHT.old%d\tFHT.new%d\t", i,
                    i, i, i, i, i, i);
  for (int i = 1; i <= 3; i++) columns += format_text("AU%d\twsh%d\t", i, i);
  EXPECT_EQ(read_file(dir.file("pvalues.out")).substr(0, columns.size()), columns);
}

// Fixed values of the initial-values file hold frequencies and class probabilities in natural
// form: the report shows them as given, and the pattern lines of "lnf" are those of the lnL.
struct NaturalCase {
  const char* label;
  Options extra;
  std::vector<double> file_values;   // kappa, then the frequencies or the rate classes
  std::vector<double> pi;            // the frequencies (T, C, A, G); empty: the observed ones
  std::vector<double> rates, probs;  // the rate classes of the reference (empty: one rate)
};
void PrintTo(const NaturalCase& c, std::ostream* os) {
  *os << c.label;
}

class FixedNaturalValues : public ::testing::TestWithParam<NaturalCase> {};

TEST_P(FixedNaturalValues, AreReportedAsGivenAndLnfAddsUpToTheLnL) {
  const NaturalCase& c = GetParam();
  std::mt19937 rng(71);
  const RefTree tree = testing::random_tree(5, 0.05, 0.3, rng);
  const auto names = testing::numbered_names(5);
  const auto seqs = testing::simulate_hky85_gamma(tree, 300, 4, 0.5, {0.2, 0.3, 0.3, 0.2}, rng);
  TempDir dir;
  Options opt = base_options(0, testing::kHKY85);
  opt.insert(opt.end(), c.extra.begin(), c.extra.end());
  write_file(dir.file("tavlik.ctl"), testing::control_file(opt));
  write_file(dir.file("seq.nuc"), testing::sequential_alignment(names, seqs));
  write_file(dir.file("tree.trees"), "5 1\n" + testing::tree_text(tree, names, true) + "\n");
  write_file(dir.file("in.tavlik"), "-1" + numbers_text(c.file_values) + "\n");
  const RunResult r = run_tavlik(dir.path(), "", "2\n");
  ASSERT_EQ(r.status, 0) << r.out;

  // The reference: a mixture of single-rate column likelihoods.
  std::array<double, 4> pi = testing::base_frequencies(seqs);
  // Only the case that gives frequencies replaces the observed ones. It must then list all four,
  // although the program's file holds just the first three.
  if (!c.pi.empty()) std::copy(c.pi.begin(), c.pi.end(), pi.begin());
  const auto model = testing::reference_model(testing::kHKY85, {c.file_values[0]}, pi);
  // An empty list stands for one class of rate 1 and probability 1, for which the mixture below
  // reduces to the ordinary likelihood of a column.
  const std::vector<double> rates = c.rates.empty() ? std::vector<double>{1} : c.rates;
  const std::vector<double> probs = c.probs.empty() ? std::vector<double>{1} : c.probs;
  std::vector<ColumnLikelihood> classes;
  for (double rate : rates) classes.emplace_back(tree, model, std::vector<double>{rate});
  // The reference returns logarithms, but a mixture averages probabilities. Each class is
  // therefore turned back with exp and weighted before the logarithm of the sum is taken.
  auto column = [&](const std::string& bases) {
    double f = 0;
    for (size_t k = 0; k < classes.size(); k++) f += probs[k] * std::exp(classes[k].column(bases));
    return std::log(f);
  };
  double lnL = 0;
  for (const auto& [bases, n] : testing::column_counts(seqs)) lnL += n * column(bases);

  FitBlock fit;
  const std::string report = read_file(dir.file("out.txt"));
  ASSERT_TRUE(testing::parse_fit(report, 1, fit)) << report;
  EXPECT_NEAR(fit.lnL, lnL, 1e-6);
  ASSERT_EQ(fit.x.size(), c.file_values.size());
  // The report prints parameters with five decimals, so a value shown as given can be off by 5e-6.
  // Values reported in a transformed form would fall far outside this tolerance.
  for (size_t i = 0; i < fit.x.size(); i++) EXPECT_NEAR(fit.x[i], c.file_values[i], 6e-6) << i;

  // Every pattern line of "lnf" against the reference, and their weighted sum against the lnL.
  std::istringstream lnf(read_file(dir.file("lnf")));
  std::string line;
  std::getline(lnf, line);  // the header
  double sum = 0;
  int lines = 0;
  while (std::getline(lnf, line)) {
    int h = 0;
    double w = 0, l = 0, expected = 0;
    char bases[16] = {};
    // Skips what is not a pattern line: the blank lines and the line with the tree's number yield
    // fewer than five fields. The line count checked after the loop keeps this from hiding pattern
    // lines that could not be read.
    if (std::sscanf(line.c_str(), "%d %lf %lf %lf %15s", &h, &w, &l, &expected, bases) != 5)
      continue;
    EXPECT_NEAR(l, column(bases), 1e-6) << bases;
    sum += w * l;
    lines++;
  }
  // The distinct columns are counted without relabelling, because HKY85 tells the bases apart.
  EXPECT_EQ(lines, static_cast<int>(testing::column_counts(seqs).size()));
  EXPECT_NEAR(sum, fit.lnL, 5e-7 * 300 + 1e-6);
}

// The last frequency and the last class are not in the file but follow from the rest. The fourth
// frequency is 1 - 0.15 - 0.35 - 0.2 = 0.3. The third class has probability 1 - 0.3 - 0.4 = 0.3,
// and its rate makes the mean 1: (1 - 0.09 - 0.48) / 0.3, about 1.433.
INSTANTIATE_TEST_SUITE_P(EvaluateTrees, FixedNaturalValues,
                         ::testing::Values(NaturalCase{"frequencies_with_nhomo_1",
                                                       {{"nhomo", "1"}},
                                                       {3.5, 0.15, 0.35, 0.2},
                                                       {0.15, 0.35, 0.2, 0.3},
                                                       {},
                                                       {}},
                                           NaturalCase{
                                               "free_rate_classes",
                                               {{"nparK", "2"}, {"ncatG", "3"}, {"alpha", "0.5"}},
                                               {3.5, 0.3, 1.2, 0.3, 0.4},
                                               {},
                                               {0.3, 1.2, (1 - 0.3 * 0.3 - 0.4 * 1.2) / 0.3},
                                               {0.3, 0.4, 0.3}}),
                         [](const auto& info) { return std::string(info.param.label); });

// Lengths of the tree as starting values: they are pulled into range (7 becomes 5, a kappa of
// 0.01 becomes 0.05) before the start's lnL is printed.
TEST(EvaluateTreesStart, LengthsAsStartingValuesAreClamped) {
  TempDir dir;
  Options opt = base_options(0, testing::kHKY85);
  // Index 3 is "noisy" in the list from base_options. At the usual 0 the console would lack the
  // line searched for below.
  opt[3].second = "1";  // noisy: the start's lnL on the console
  opt.push_back({"kappa", "0.01"});
  write_file(dir.file("tavlik.ctl"), testing::control_file(opt));
  write_file(dir.file("seq.nuc"), testing::sequential_alignment(kTinyNames, kTinySeqs));
  write_file(dir.file("tree.trees"), "4 1\n(a:0.1,b:7.0,(c:0.15,d:0.05):0.08);\n");
  const RunResult r = run_tavlik(dir.path(), "", "1\n");
  ASSERT_EQ(r.status, 0) << r.out;
  RefTree start = tiny_tree();
  // The reference takes the limits, 5 for the branch to b and 0.05 for kappa, in place of the 7.0
  // and 0.01 of the input. An unclamped start would give a different lnL0.
  start.blength[1] = 5;
  ColumnLikelihood reference(
      start,
      testing::reference_model(testing::kHKY85, {0.05}, testing::base_frequencies(kTinySeqs)), {});
  const size_t at = r.out.find("\nlnL0 = ");
  ASSERT_NE(at, std::string::npos) << r.out;
  double lnL0 = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str() + at, "\nlnL0 = %lf", &lnL0), 1);
  EXPECT_NEAR(lnL0, reference.alignment(kTinySeqs), 1e-6);
  FitBlock fit;
  ASSERT_TRUE(testing::parse_fit(read_file(dir.file("out.txt")), 1, fit));
  // The start is not the maximum, so a fit that moved at all must end strictly higher.
  EXPECT_GT(fit.lnL, lnL0);
}

// Two data sets in one run: the branch-length question is asked once, and its answer holds for
// the second data set too.
TEST(EvaluateTreesDataSets, LengthQuestionAskedOncePerRun) {
  std::vector<std::string> second;
  // Reading every sequence backwards gives the same columns in reverse order. Sites are
  // independent under this model, so both data sets have the same lnL.
  for (const auto& s : kTinySeqs) second.emplace_back(s.rbegin(), s.rend());
  TempDir dir;
  Options opt = base_options(0, testing::kJC69);
  opt.push_back({"ndata", "2"});
  write_file(dir.file("tavlik.ctl"), testing::control_file(opt));
  write_file(dir.file("seq.nuc"), testing::sequential_alignment(kTinyNames, kTinySeqs) + "\n" +
                                      testing::sequential_alignment(kTinyNames, second));
  write_file(dir.file("tree.trees"), "4 1\n" + kTinyTree + "\n");
  const RunResult r = run_tavlik(dir.path(), "", "2\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string question = "\ntree has branch lengths.\n0:ignore?\n1:initials?\n2:fixed?";
  const size_t first = r.out.find(question);
  ASSERT_NE(first, std::string::npos) << r.out;
  // Searching from one character past the first match finds only a second copy of the question.
  // Standard input holds a single answer, so the second data set depends on the first one's being
  // kept.
  EXPECT_EQ(r.out.find(question, first + 1), std::string::npos) << r.out;

  const std::string report = read_file(dir.file("out.txt"));
  const auto model = testing::reference_model(testing::kJC69, {}, {});
  const RefTree tree = tiny_tree();
  size_t pos = 0;
  for (const auto& seqs : {kTinySeqs, second}) {
    // The literal text also requires that nothing was estimated, ntime 0 and np 0. For the second
    // data set this shows that the lengths were still held fixed.
    pos = report.find("\nlnL(ntime:  0  np:  0):", pos);
    ASSERT_NE(pos, std::string::npos) << report;
    double lnL = 0;
    ASSERT_EQ(std::sscanf(report.c_str() + pos, "\nlnL(ntime:  0  np:  0):%lf", &lnL), 1);
    ColumnLikelihood reference(tree, model, {});
    EXPECT_NEAR(lnL, reference.alignment(seqs), 1e-6);
    // Steps past the match just read; otherwise the next search would find the first data set's
    // line again.
    pos++;
  }
}

// Bad tree files and answers: each gives its message and status, and what was written stays.

struct ErrorCase {
  // An empty `trees` means that no tree file is written and that the control file names one that
  // does not exist. `answer` is the whole of standard input, so it stays empty for trees without
  // branch lengths, where no question is expected.
  const char* label;
  std::string trees;
  std::string answer;
  int status;
  std::vector<std::string> console;     // texts standard output must hold, in this order
  std::vector<std::string> report_has;  // texts the report must hold
  std::vector<std::string> report_lacks;
  std::string lnf_start;  // "" when not checked
  Options extra = {};     // further control-file lines
  bool goes_on = false;   // a failure after which the run goes on to its end (time line)
};
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.label;
}

class BadTrees : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(BadTrees, StopOrGoOnWithTheirMessage) {
  const ErrorCase& c = GetParam();
  TempDir dir;
  Options opt = base_options(0, testing::kHKY85);
  opt.insert(opt.end(), c.extra.begin(), c.extra.end());
  // Index 2 is "treefile" in the list from base_options. The case checks that the message repeats
  // this name.
  if (c.trees.empty()) opt[2].second = "missing.trees";
  write_file(dir.file("tavlik.ctl"), testing::control_file(opt));
  write_file(dir.file("seq.nuc"), testing::sequential_alignment(kTinyNames, kTinySeqs));
  if (!c.trees.empty()) write_file(dir.file("tree.trees"), c.trees);
  const RunResult r = run_tavlik(dir.path(), "", c.answer);
  EXPECT_EQ(r.status, c.status) << r.out;
  // Each text is looked for after the end of the previous one, so the messages must come in the
  // listed order. A missing text leaves the position alone, and the remaining ones are still
  // checked.
  size_t from = 0;
  for (const auto& text : c.console) {
    const size_t at = r.out.find(text, from);
    EXPECT_NE(at, std::string::npos) << "missing on the console: " << text << "\n" << r.out;
    if (at != std::string::npos) from = at + text.size();
  }
  // For a failure that ends the run, the last listed text must be the very end of the output. That
  // is why those cases list their message through to its final newline.
  if (c.status != 0 && !c.goes_on) {
    EXPECT_EQ(r.out.substr(from), "") << "nothing may follow the message";
  }
  if (c.goes_on) {
    EXPECT_NE(r.out.find("Time used: ", from), std::string::npos) << "the run goes on to its end";
  }
  // The report is read after failures too: what was written before the stop must have reached the
  // file.
  const std::string report = read_file(dir.file("out.txt"));
  for (const auto& text : c.report_has)
    EXPECT_NE(report.find(text), std::string::npos) << "missing in the report: " << text;
  for (const auto& text : c.report_lacks)
    EXPECT_EQ(report.find(text), std::string::npos) << "unexpected in the report: " << text;
  if (!c.lnf_start.empty()) {
    EXPECT_EQ(read_file(dir.file("lnf")).substr(0, c.lnf_start.size()), c.lnf_start);
  }
}

// Expected in the report even when the tree file is missing, so it is written before the trees are
// read. The failing cases use it to check that this part survives the stop.
const std::string kFreqs = "\n# constant sites: ";

// An unrooted tree of four species has 2 * 4 - 3 = 5 branches, and kappa makes np 6; the rooted
// tree has one branch more, hence 6 and 7. Where the run goes on, "lnf" starts with the number of
// trees evaluated, 1 if the second tree fails and 0 if the first does, followed by the 12 sites.
INSTANTIATE_TEST_SUITE_P(
    EvaluateTrees, BadTrees,
    ::testing::Values(
        ErrorCase{"no_tree_file",
                  "",
                  "",
                  255,
                  {"\nerror: treefile not found.\n",
                   "treefile = missing.trees in the control file: no such file\n"},
                  {kFreqs},
                  {"TREE #"},
                  ""},
        // A tree that cannot be read ends the trees, not the run; the exit status tells.
        ErrorCase{"unknown_species_in_second_tree",
                  "(a,b,(c,d));\n(a,b,(c,zz));\n",
                  "",
                  255,
                  {"\nSpecies zz?\n", "err or end of tree file.\n"},
                  {kFreqs, "\nTREE #  1:  ", "\nlnL(ntime:  5  np:  6):", "\ntree length = "},
                  {"TREE #  2"},
                  format_text("%6d %6d ", 1, 12),
                  {},
                  true},
        ErrorCase{"negative_length_used_as_start",
                  "4 1\n(a:0.1,b:-0.2,(c:0.15,d:0.05):0.08);\n",
                  "1\n",
                  255,
                  {"\ntree has branch lengths.\n0:ignore?\n1:initials?\n2:fixed?",
                   "\nerror: blength<0 in tree.\n",
                   "the branch above node 2 has length -0.2 in the tree file; lengths used as "
                   "starting values must be 0 or more\n"},
                  {kFreqs, "\nTREE #  1:  "},
                  {"lnL(ntime:"},
                  ""},
        ErrorCase{"branch_length_answer_not_offered",
                  "4 1\n(a:0.1,b:0.2,(c:0.15,d:0.05):0.08);\n",
                  "5\n",
                  255,
                  {"\ntree has branch lengths.\n0:ignore?\n1:initials?\n2:fixed?",
                   "\nerror: answer 5 to \"tree has branch lengths.\" is not 0, 1 or 2.\n",
                   "0 ignores the tree file's lengths, 1 starts from them, 2 keeps them fixed\n"},
                  {kFreqs, "\nTREE #  1:  "},
                  {"lnL(ntime:"},
                  ""},
        ErrorCase{"more_species_than_data_by_name",
                  "5 1\n(a,b,(c,(d,e)));\n",
                  "",
                  255,
                  {"\nSpecies e?\n", "err or end of tree file.\n"},
                  {kFreqs},
                  {"TREE #"},
                  format_text("%6d %6d ", 0, 12),
                  {},
                  true},
        ErrorCase{"more_species_than_data_by_number",
                  "5 1\n(1,2,(3,(4,5)));\n",
                  "",
                  255,
                  {"\nReadaTreeN: species 5 not in data.\n"},
                  {kFreqs},
                  {"TREE #"},
                  ""},
        // A warning only: the run goes on; a single tree names no best tree.
        ErrorCase{"rooted_tree_without_clock",
                  "4 1\n((a,b),(c,d));\n",
                  "",
                  0,
                  {"\nThis is a rooted tree, without clock.  Check.\n"},
                  {"\nTREE #  1:  ((12)(34));  MP score: ",
                   "\nThis is a rooted tree.  Please check!", "\nlnL(ntime:  6  np:  7):"},
                  {"Best tree"},
                  format_text("%6d %6d ", 1, 12),
                  {{"verbose", "1"}}}),
    [](const auto& info) { return std::string(info.param.label); });

// Stepwise addition by likelihood on data with a clear signal finds the true tree.

class StepwiseAddition : public ::testing::TestWithParam<int> {};

TEST_P(StepwiseAddition, FindsTheTrueTopology) {
  const int ns = 8, ls = 3000;
  // The test parameter is the random seed; the number of species is 8 in each case.
  std::mt19937 rng(GetParam());
  const RefTree tree = testing::random_tree(ns, 0.04, 0.3, rng, {3});
  const auto names = testing::numbered_names(ns);
  const auto seqs = testing::simulate_hky85_gamma(tree, ls, 3, 0, {0.3, 0.2, 0.2, 0.3}, rng);
  TempDir dir;
  // Runmode 3 builds its own tree, so no tree file is written although the options still name one.
  write_file(dir.file("tavlik.ctl"), testing::control_file(base_options(3, testing::kHKY85)));
  write_file(dir.file("seq.nuc"), testing::sequential_alignment(names, seqs));
  const RunResult r = run_tavlik(dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string report = read_file(dir.file("out.txt"));
  ASSERT_NE(report.find("\n\nHeuristic tree search by stepwise addition\n"), std::string::npos);
  int stages = 0;
  size_t last = std::string::npos;
  for (size_t at = report.find("\n\nAdded sp. "); at != std::string::npos;
       at = report.find("\n\nAdded sp. ", at + 1))
    stages++, last = at;
  // The search starts from three species and reports one stage for each further one, so eight
  // species give five stages. `last` then points at the stage that holds the complete tree.
  ASSERT_EQ(stages, ns - 3);
  const std::string stage = format_text("\n\nAdded sp. %d, %s [", ns, names[ns - 1].c_str());
  ASSERT_EQ(report.compare(last, stage.size(), stage), 0);
  // The stage line, the tree with numbers, then the tree with names and lengths.
  std::istringstream in(report.substr(last + 2));
  std::string line, found;
  for (int i = 0; i < 3; i++) std::getline(in, found);
  // Comparing splits leaves aside lengths, rooting and the order of the branches, in which the
  // program's tree may differ from the simulated one.
  EXPECT_EQ(testing::splits_of(found, names),
            testing::splits_of(testing::tree_text(tree, names, false), names))
      << found;
}

INSTANTIATE_TEST_SUITE_P(EvaluateTrees, StepwiseAddition, ::testing::Values(7, 8));

}  // namespace
}  // namespace tavlik
