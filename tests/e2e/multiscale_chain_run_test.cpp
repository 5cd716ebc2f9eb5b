// Runs of the built program whose tree comparison ends in the multiscale bootstrap: its table on
// the console, the AU and weighted SH columns of "pvalues.out", its files, and its termination.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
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

// The order is that of the sequences from five_tip_jc69, and the trees below refer to these names.
const std::vector<std::string> kNames{"a", "b", "c", "d", "e"};
// The first tree is the one the sites are simulated on; the others group the tips differently.
// Adding a tree changes the field counts expected below, which are nine per tree.
const char* kTrees = "5 3\n((a, b), c, (d, e));\n((a, c), b, (d, e));\n((a, d), c, (b, e));\n";

// Sites simulated under JC69 on ((a,b),c,(d,e)).
std::string alignment(int nsites, unsigned seed) {
  return testing::sequential_alignment(kNames, testing::five_tip_jc69(nsites, seed));
}

// With ndata above 1, `aln` must hold that many alignments one after another.
void prepare(const TempDir& dir, const std::string& aln, int ndata = 1) {
  write_file(dir.file("tavlik.ctl"), testing::control_file({{"seqfile", "seq.nuc"},
                                                            {"outfile", "out.txt"},
                                                            {"treefile", "tree.trees"},
                                                            {"noisy", "0"},
                                                            {"verbose", "0"},
                                                            {"runmode", "0"},
                                                            {"model", "0"},
                                                            {"ndata", std::to_string(ndata)},
                                                            {"nthreads", "3"}}));
  write_file(dir.file("seq.nuc"), aln);
  write_file(dir.file("tree.trees"), kTrees);
}

// A field counts only when a tab ends it, so "1\t2\t\n" gives two fields and the newline is
// dropped. Text holding several rows would have its fields run together, so callers pass one row.
std::vector<std::string> tab_fields(const std::string& s) {
  std::vector<std::string> f;
  size_t pos = 0, tab;
  while ((tab = s.find('\t', pos)) != std::string::npos) {
    f.push_back(s.substr(pos, tab - pos));
    pos = tab + 1;
  }
  return f;
}

TEST(MultiscaleChainRun, TheTableAndTheColumnsOfPvaluesOut) {
  TempDir dir;
  prepare(dir, alignment(300, 4));
  const RunResult r = run_tavlik(dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char* f : {"lnf.mt", "lnf.vt", "lnf.rmt", "lnf.pv", "lnf.ci"})
    EXPECT_TRUE(testing::file_exists(dir.file(f))) << f;
  EXPECT_NE(r.out.find("\n# M:3 N:300\n# writing lnf.mt\n"), std::string::npos) << r.out;
  const std::string head =
      "\n# rank item    obs     au     np |     bp     pp     kh     sh    wkh    wsh |";
  const size_t at = r.out.find(head);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nskarn terminated normally!\n", at), std::string::npos);

  // Each table row's au (after "*") and wsh (before "$") are the row's last six fields.
  const std::string pv = read_file(dir.file("pvalues.out"));
  // Skips the header line. The 27 fields are seven for each of the three trees, 21 in all,
  // followed by au and wsh for each tree.
  const std::vector<std::string> row = tab_fields(pv.substr(pv.find('\n') + 1));
  ASSERT_EQ(row.size(), 27u) << pv;
  double au_sum_best = 0;
  for (int t = 0; t < 3; t++) {
    // Rank and item are expected to be equal, as in "#    1    1 " for the first row. The test
    // thus also requires that the trees rank in file order on this alignment; another seed may
    // break that.
    const std::string prefix = format_text("\n# %4d %4d ", t + 1, t + 1);
    const size_t line = r.out.find(prefix, at);
    ASSERT_NE(line, std::string::npos) << r.out;
    // Starts after the newline that begins the prefix, which is why the numbers are read from
    // prefix.size() - 1 below.
    const std::string text = r.out.substr(line + 1, r.out.find('\n', line + 1) - line - 1);
    double obs = 0, au = 0, wsh = 0;
    ASSERT_EQ(std::sscanf(text.c_str() + prefix.size() - 1, "%lf %lf*", &obs, &au), 2) << text;
    // The six characters before the "$" hold the wsh value.
    ASSERT_EQ(std::sscanf(text.c_str() + text.find('$') - 6, "%lf", &wsh), 1) << text;
    // The pairs follow the 21 comparison fields: tree 1 has fields 21 and 22, tree 3 has 25 and
    // 26. Printing the console's number again with the same width and decimals allows an exact
    // text comparison.
    EXPECT_EQ(row[21 + 2 * t], format_text("%7.3f", au)) << text;
    EXPECT_EQ(row[22 + 2 * t], format_text("%7.3f", wsh)) << text;
    // A negative obs marks the best tree. If no row had one, the sum would stay 0 and the check
    // below would fail.
    if (obs < 0) au_sum_best += au;
  }
  EXPECT_GT(au_sum_best, 0.5);  // the best tree is not rejected
}

TEST(MultiscaleChainRun, AFileItCannotWriteEndsTheRunWithStatusOne) {
  TempDir dir;
  prepare(dir, alignment(200, 5));
  // A directory of that name cannot be opened for writing, whatever the user's permissions, so the
  // failure is certain.
  std::filesystem::create_directory(dir.file("lnf.pv"));  // in the way of the p-value file
  const RunResult r = run_tavlik(dir.path());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n#! Terminated: cant open lnf.pv.\n")) << r.out;
  // What the run wrote before is complete: the comparison's row with its seven fields per tree.
  const std::string pv = read_file(dir.file("pvalues.out"));
  // Three trees with seven fields each. The au and wsh fields, which would make it 27, are absent
  // because the run ended first.
  EXPECT_EQ(tab_fields(pv.substr(pv.find('\n') + 1)).size(), 21u) << pv;
  EXPECT_NE(read_file(dir.file("out.txt")).find("Test@lfc"), std::string::npos);
  // A missing lnf.ci shows that the run stopped at the p-value file and did not go on to the next
  // one.
  EXPECT_FALSE(testing::file_exists(dir.file("lnf.ci")));
}

TEST(MultiscaleChainRun, TwoDataSetsWriteTheTotalsOfTheFirstOnly) {
  TempDir dir;
  // Different seeds give the two data sets different sites, so that the rows compared at the end
  // can differ.
  prepare(dir, alignment(150, 6) + "\n" + alignment(150, 7), 2);
  const RunResult r = run_tavlik(dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  size_t n_vt = 0, n_rmt = 0;
  // Continuing from p + 1 moves past the match just counted; without it the loop would not end.
  for (size_t p = r.out.find("# writing lnf.vt"); p != std::string::npos;
       p = r.out.find("# writing lnf.vt", p + 1))
    n_vt++;
  for (size_t p = r.out.find("# writing lnf.rmt"); p != std::string::npos;
       p = r.out.find("# writing lnf.rmt", p + 1))
    n_rmt++;
  EXPECT_EQ(n_vt, 1u);
  EXPECT_EQ(n_rmt, 2u);
  // Two rows of 27 fields under the one header.
  std::string pvalues = "\n";
  pvalues += read_file(dir.file("pvalues.out"));
  const std::vector<std::string> lines = testing::trace_lines(pvalues);
  // The header and one row for each data set: a header repeated for the second set would make four
  // lines.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(tab_fields(lines[1]).size(), 27u);
  EXPECT_EQ(tab_fields(lines[2]).size(), 27u);
  // Equal rows would mean that the second data set repeated the first one's results.
  EXPECT_NE(lines[1], lines[2]);
}

}  // namespace
}  // namespace tavlik
