// Runs of the built program that compare the trees of a tree file: the tables of the report,
// "pvalues.out", "varLkl.out" and the console, on alignments simulated here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/fatal_error.h"
#include "e2e/evaluation_reference.h"
#include "support/phylo_reference.h"
#include "support/test_support.h"

namespace tavlik {
namespace {

using testing::read_file;
using testing::run_tavlik;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;

using Options = std::vector<std::pair<std::string, std::string>>;

const std::vector<std::string> kNames{"a", "b", "c", "d", "e"};
// The true tree and two rearrangements of it.
const std::vector<std::string> kTrees{"((a, b), c, (d, e));", "((a, c), b, (d, e));",
                                      "((a, d), c, (b, e));"};

/// Sites simulated under JC69 on ((a,b),c,(d,e)).
std::vector<std::string> simulated(int nsites, unsigned seed) {
  return testing::five_tip_jc69(nsites, seed);
}

std::string tree_file(int ntree) {
  std::string s = format_text("5 %d\n", ntree);
  for (int i = 0; i < ntree; i++) s += kTrees[i] + "\n";
  return s;
}

Options options(int nthreads, Options more = {}) {
  Options o{{"seqfile", "seq.nuc"},
            {"outfile", "out.txt"},
            {"treefile", "tree.trees"},
            {"noisy", "0"},
            {"verbose", "0"},
            {"runmode", "0"},
            {"model", "0"},
            {"nthreads", std::to_string(nthreads)}};
  o.insert(o.end(), more.begin(), more.end());
  return o;
}

/// What a run left in its folder.
struct RunFolder {
  RunResult result;
  std::string report, pvalues, varLkl, lnf;
  bool has_varLkl = false;
};

RunFolder run(const std::string& alignment, int ntree, const Options& opts) {
  TempDir dir;
  write_file(dir.file("tavlik.ctl"), testing::control_file(opts));
  write_file(dir.file("seq.nuc"), alignment);
  write_file(dir.file("tree.trees"), tree_file(ntree));
  RunFolder r;
  r.result = run_tavlik(dir.path());
  r.report = read_file(dir.file("out.txt"));
  r.pvalues = read_file(dir.file("pvalues.out"));
  r.has_varLkl = testing::file_exists(dir.file("varLkl.out"));
  r.varLkl = read_file(dir.file("varLkl.out"));
  r.lnf = read_file(dir.file("lnf"));
  return r;
}

/// The text without its "Time used" lines and the multiscale bootstrap's processor time, which
/// depend on the clock.
std::string timeless(const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line))
    if (line.rfind("Time used", 0) != 0 && line.rfind("# time elapsed for bootstrap", 0) != 0)
      out += line + "\n";
  return out;
}

/// One row of the report's test table.
struct TestRow {
  int tree = 0;
  char mark = ' ';
  double li = 0, dli = 0, se = 0, pKH = 0, pSH = 0, pRELL = 0;
};

std::vector<TestRow> test_table(const std::string& report) {
  std::vector<TestRow> rows;
  const std::string head = "  tree           li       Dli     +- SE     pKH       pSH    pRELL\n\n";
  size_t pos = report.find(head);
  if (pos == std::string::npos) return rows;
  pos += head.size();
  while (pos < report.size() && report[pos] != '\n') {
    const size_t end = report.find('\n', pos);
    const std::string line = report.substr(pos, end - pos);
    TestRow r;
    if (std::sscanf(line.c_str(), "%6d%c%lf %lf %lf%lf%lf%lf", &r.tree, &r.mark, &r.li, &r.dli,
                    &r.se, &r.pKH, &r.pSH, &r.pRELL) != 8)
      break;
    rows.push_back(r);
    pos = end + 1;
  }
  return rows;
}

std::vector<std::string> tab_fields(const std::string& s) {
  std::vector<std::string> f;
  size_t pos = 0, tab;
  while ((tab = s.find('\t', pos)) != std::string::npos) {
    f.push_back(s.substr(pos, tab - pos));
    pos = tab + 1;
  }
  return f;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

// The last line of the multiscale bootstrap's table.
const std::string kChainEnd = "\nskarn terminated normally!\n";

TEST(CompareTreesRun, ThreeTreesGiveTablesRowAndRecords) {
  const std::string aln = testing::sequential_alignment(kNames, simulated(120, 3));
  const RunFolder r = run(aln, 3, options(4));
  ASSERT_EQ(r.result.status, 0) << r.result.out;
  EXPECT_NE(r.result.out.find(kChainEnd), std::string::npos) << r.result.out;

  // The table: the fitted lnL of each tree, the best marked, its own P values -1, pRELL sums to 1.
  const std::vector<TestRow> rows = test_table(r.report);
  ASSERT_EQ(rows.size(), 3u) << r.report;
  int best = 0;
  double total = 0;
  for (int t = 0; t < 3; t++) {
    testing::FitBlock fit;
    ASSERT_TRUE(testing::parse_fit(r.report, t + 1, fit));
    EXPECT_NEAR(rows[t].li, fit.lnL, 5e-4) << "tree " << t + 1;
    if (fit.lnL > rows[best].li + 5e-4) best = t;
    total += rows[t].pRELL;
  }
  for (int t = 0; t < 3; t++) {
    EXPECT_EQ(rows[t].mark, t == best ? '*' : ' ');
    EXPECT_EQ(rows[t].pKH == -1, t == best);
    EXPECT_EQ(rows[t].pSH == -1, t == best);
    EXPECT_NEAR(rows[t].dli, rows[t].li - rows[best].li, 1.5e-3);
  }
  EXPECT_NEAR(total, 1, 2e-3);
  EXPECT_NE(r.report.find("\n    Tree      li      Test@lfc  Test@ML Test@lfc_nw Test@ML_nw"),
            std::string::npos);

  // "pvalues.out": the header, then one row of seven fields per tree and the multiscale
  // bootstrap's AU and weighted SH of every tree.
  const size_t eol = r.pvalues.find('\n');
  ASSERT_NE(eol, std::string::npos) << r.pvalues;
  EXPECT_EQ(tab_fields(r.pvalues.substr(0, eol)).size(), 27u);
  EXPECT_EQ(r.pvalues.find('\n', eol + 1), std::string::npos) << "one row";
  const std::vector<std::string> row = tab_fields(r.pvalues.substr(eol + 1));
  ASSERT_EQ(row.size(), 27u) << r.pvalues;
  for (int k = 21; k < 27; k++) {
    const double v = std::stod(row[k]);
    EXPECT_TRUE(v >= 0 && v <= 1) << k << " " << v;
  }
  for (int t = 0; t < 3; t++) {
    EXPECT_EQ(row[7 * t], format_text("%7.3f", rows[t].li));
    EXPECT_EQ(row[7 * t + 4], format_text("%7.3f", rows[t].pRELL));
    for (int k = 1; k < 7; k++) {
      const double v = std::stod(row[7 * t + k]);
      if (t == best && k != 4) {
        EXPECT_EQ(v, -1) << "field " << k;
      } else if (k != 1 && k != 4) {
        EXPECT_TRUE(v >= 0 && v <= 1) << v;
      }
    }
  }

  // "varLkl.out": header and 2000 records, trees other than the best in turn.
  EXPECT_EQ(count_of(r.varLkl, "\n"), 2000u);
  EXPECT_EQ(r.varLkl.rfind("tree\tmin_t_FST\t", 0), 0u);
}

// pKH of two trees against the normal tail worked out here from the site log-likelihoods the
// run left in "lnf".
TEST(CompareTreesRun, TwoTreesPkhIsTheNormalTailOfTheSiteDifferences) {
  const std::string aln = testing::sequential_alignment(kNames, simulated(150, 11));
  const RunFolder r = run(aln, 2, options(3));
  ASSERT_EQ(r.result.status, 0) << r.result.out;
  EXPECT_EQ(r.report.find("Best tree"), std::string::npos) << "only with more than two trees";
  std::vector<std::vector<double>> l(2), w(2);
  std::istringstream in(r.lnf);
  std::string line;
  int tree = -1;
  ASSERT_TRUE(std::getline(in, line));  // the header
  while (std::getline(in, line)) {
    int n = 0, p = 0;
    double weight = 0, value = 0;
    if (std::sscanf(line.c_str(), "%d %lf %lf", &p, &weight, &value) == 3) {
      ASSERT_GE(tree, 0) << line;
      l[tree].push_back(value);
      w[tree].push_back(weight);
    } else if (std::sscanf(line.c_str(), "%d", &n) == 1 && line.size() <= 3) {
      tree = n - 1;
    }
  }
  ASSERT_EQ(l[0].size(), l[1].size());
  ASSERT_GT(l[0].size(), 10u);
  double L[2] = {0, 0}, ls = 0;
  for (size_t p = 0; p < l[0].size(); p++) {
    L[0] += w[0][p] * l[0][p];
    L[1] += w[0][p] * l[1][p];
    ls += w[0][p];
  }
  EXPECT_EQ(ls, 150);
  const int best = L[1] > L[0] ? 1 : 0, other = 1 - best;
  const double mean = (L[other] - L[best]) / ls;
  double ss = 0;
  for (size_t p = 0; p < l[0].size(); p++) {
    const double e = l[other][p] - l[best][p] - mean;
    ss += w[0][p] * e * e;
  }
  const double se = std::sqrt(ss);
  const double tail = 0.5 * std::erfc(std::fabs(L[other] - L[best]) / se / std::sqrt(2.0));
  const std::vector<TestRow> rows = test_table(r.report);
  ASSERT_EQ(rows.size(), 2u) << r.report;
  EXPECT_NEAR(rows[other].se, se, 5e-4 + 1e-9);
  EXPECT_NEAR(rows[other].pKH, tail, 5e-4 + 1e-9) << "D " << L[other] - L[best] << " SE " << se;
  EXPECT_EQ(rows[best].pKH, -1);
  EXPECT_TRUE(tail > 0.01 && tail < 0.49) << "a case where the tail is worth checking: " << tail;
}

// The thread count changes no byte of the report, "pvalues.out", "varLkl.out" or the console.
TEST(CompareTreesRun, OneThreadAndSeveralGiveTheSameFiles) {
  const std::string aln = testing::sequential_alignment(kNames, simulated(60, 5));
  const RunFolder one = run(aln, 3, options(1));
  const RunFolder four = run(aln, 3, options(4));
  ASSERT_EQ(one.result.status, 0) << one.result.out;
  ASSERT_EQ(four.result.status, 0) << four.result.out;
  EXPECT_NE(one.report.find("Tree comparisons"), std::string::npos);
  EXPECT_EQ(timeless(one.report), timeless(four.report));
  EXPECT_EQ(one.pvalues, four.pvalues);
  EXPECT_EQ(one.varLkl, four.varLkl);
  EXPECT_EQ(timeless(one.result.out), timeless(four.result.out));
}

TEST(CompareTreesRun, OneTreeGivesNoComparisonAndNoRow) {
  const std::string aln = testing::sequential_alignment(kNames, simulated(60, 5));
  const RunFolder r = run(aln, 1, options(2));
  ASSERT_EQ(r.result.status, 0) << r.result.out;
  EXPECT_EQ(r.report.find("Tree comparisons"), std::string::npos);
  EXPECT_EQ(r.result.out.find("Tree comparisons"), std::string::npos);
  EXPECT_EQ(r.pvalues,
            "ln_lkl1\tSH1\tFST.old1\tFST.new1\tBP(RELL)1\tFHT.old1\tFHT.new1\tAU1\twsh1\t");
  EXPECT_FALSE(r.has_varLkl);
}

// A second data set: a second row under the one header, and "varLkl.out" holds its records only.
TEST(CompareTreesRun, ASecondDataSetAddsARowAndRewritesVarLkl) {
  const std::string aln = testing::sequential_alignment(kNames, simulated(60, 5)) + "\n" +
                          testing::sequential_alignment(kNames, simulated(80, 6));
  const RunFolder r = run(aln, 2, options(3, {{"ndata", "2"}}));
  ASSERT_EQ(r.result.status, 0) << r.result.out;
  EXPECT_EQ(count_of(r.report, "Tree comparisons"), 2u);
  const std::vector<std::string> lines = testing::trace_lines("\n" + r.pvalues);
  ASSERT_EQ(lines.size(), 3u) << r.pvalues;
  EXPECT_EQ(lines[0].rfind("ln_lkl1\t", 0), 0u);
  EXPECT_EQ(tab_fields(lines[1]).size(), 18u);
  EXPECT_EQ(tab_fields(lines[2]).size(), 18u);
  EXPECT_NE(lines[1], lines[2]);
  EXPECT_EQ(count_of(r.varLkl, "tree\tmin_t_FST"), 1u);
  EXPECT_EQ(count_of(r.varLkl, "\n"), 1000u);
  // The second data set's lnL values are the ones recorded.
  const std::vector<std::string> f = tab_fields(lines[2]);
  const std::string last = r.varLkl.substr(r.varLkl.rfind('\n') + 1);
  const std::vector<std::string> rec = tab_fields(last + "\t");
  ASSERT_EQ(rec.size(), 9u) << last;
  const double L1 = std::stod(f[0]), L2 = std::stod(f[7]);
  EXPECT_NEAR(std::stod(rec[8]), std::stoi(rec[0]) == 2 ? L2 - L1 : L1 - L2, 2e-3) << last;
}

// Two genes: the run compares the trees with each gene resampled on its own.
TEST(CompareTreesRun, SeveralGenes) {
  const std::vector<std::string> seqs = simulated(90, 8);
  std::string aln = "  5  90  G\nG 2  40 50\n";
  for (size_t i = 0; i < seqs.size(); i++) aln += kNames[i] + "  " + seqs[i] + "\n";
  const RunFolder r = run(aln, 3, options(2));
  ASSERT_EQ(r.result.status, 0) << r.result.out;
  EXPECT_NE(r.report.find("ngene =  2, lengths =     40     50"), std::string::npos);
  const std::vector<TestRow> rows = test_table(r.report);
  ASSERT_EQ(rows.size(), 3u) << r.report;
  EXPECT_NEAR(rows[0].pRELL + rows[1].pRELL + rows[2].pRELL, 1, 2e-3);
  EXPECT_EQ(count_of(r.varLkl, "\n"), 2000u);
}

// The auto-discrete-gamma likelihood writes no pattern lines: the comparison stops at the first
// pattern, without tables or a row, says why, and the run ends normally.
TEST(CompareTreesRun, LnfWithoutPatternLinesStopsTheComparisonOnly) {
  const std::string aln = testing::sequential_alignment(kNames, simulated(60, 5));
  const RunFolder r = run(
      aln, 2, options(2, {{"fix_alpha", "0"}, {"alpha", "0.5"}, {"fix_rho", "0"}, {"rho", "0.3"}}));
  ASSERT_EQ(r.result.status, 0) << r.result.out;
  EXPECT_NE(r.result.out.find("\rReading tree # 1\nlnf, patt 1.\nRates correlated along the "
                              "sites (rho, or nparK 3 or 4) give the sites no log-likelihoods "
                              "of their own: the trees are not compared.\n"),
            std::string::npos)
      << r.result.out;
  EXPECT_NE(r.report.find("Tree comparisons"), std::string::npos);
  EXPECT_EQ(r.report.find("pRELL"), std::string::npos);
  EXPECT_EQ(r.pvalues.find('\n'), std::string::npos) << "no row";
  EXPECT_EQ(r.result.out.find(kChainEnd), std::string::npos);
  EXPECT_EQ(r.varLkl, "");
}

}  // namespace
}  // namespace tavlik
