// The comparison of the trees as a whole, in-process on hand-written "lnf" files: the tables,
// "varLkl.out", the "pvalues.out" row and the console, for one thread and for several.
#include "compare/compare_trees.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fatal_error.h"
#include "compare/compare_test_util.h"
#include "compare/rell_tests.h"
#include "support/test_support.h"

namespace tavlik {
namespace {

using testing::CompareCase;
using testing::make_case;

/// What one call left behind.
struct Outcome {
  // Exit status returned by CompareTrees: 0 after a full comparison, -1 when the trees in "lnf"
  // are out of order.
  int status = 0;
  std::string report, console, pvalues, varLkl;
  // Generator state left by the call; comparing it with a stream skipped ahead shows how many
  // numbers were drawn.
  RandomState after;
  // Bytes in the work vector after the call, which may be more than the test supplied.
  size_t space = 0;
  // Kept beside the text so that a file created but left empty can be told from one that was never
  // made.
  bool varLkl_exists = false;
};

// Runs in a fresh folder, where the comparison writes "varLkl.out".
class CompareTreesRun : public ::testing::Test {
 protected:
  // The working directory belongs to the whole process, so the old one is saved here and has to be
  // restored by TearDown before another test runs.
  void SetUp() override {
    home_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  // Runs before the members are destroyed, so the process has left the folder by the time dir_
  // goes away.
  void TearDown() override { std::filesystem::current_path(home_); }

  // Feeds the text `lnf` to one comparison and gathers its outputs. The weights and the tree count
  // come from `c`, the likelihoods from the text, so a test can damage the text and leave the data
  // intact. Generator, streams and work space are made anew, which makes two runs comparable byte
  // for byte.
  Outcome run(const CompareCase& c, const std::string& lnf, int threads, int noisy = 0,
              size_t space = 0, MultiscaleChainState* chain = nullptr) {
    Outcome o;
    // A test may call run() several times in one folder; without this an earlier file could pass
    // for the output of this call.
    std::remove(kVarLklFile);
    RandomState rng;
    std::vector<unsigned char> work(space);
    std::FILE* in = testing::stream_with(lnf);
    std::FILE* fout = std::tmpfile();
    std::FILE* pv = std::tmpfile();
    o.console = testing::capture_output([&](std::FILE* con) {
      CompareTreesContext ctx{.data = c.data,
                              .rng = rng,
                              .space = work,
                              .console = con,
                              .pvalues = pv,
                              .noisy = noisy,
                              .threads = threads,
                              .chain = chain};
      o.status = CompareTrees(ctx, in, fout, c.lnl.ntree);
    });
    // A temporary stream is deleted when it is closed, so the text is taken first.
    o.report = testing::slurp_stream(fout);
    o.pvalues = testing::slurp_stream(pv);
    std::fclose(in);
    std::fclose(fout);
    std::fclose(pv);
    o.varLkl_exists = testing::file_exists(kVarLklFile);
    o.varLkl = testing::read_file(kVarLklFile);
    o.after = rng;
    o.space = work.size();
    return o;
  }

  testing::TempDir dir_;
  std::filesystem::path home_;
};

// Splits a row of tab-terminated numbers: "  1.500\t -1.000\t" gives {1.5, -1}. A rest without its
// tab is reported as a failure and dropped. EXPECT and a break are used because the ASSERT macros
// need a function that returns void.
std::vector<double> fields(const std::string& row) {
  std::vector<double> v;
  size_t pos = 0;
  while (pos < row.size()) {
    const size_t tab = row.find('\t', pos);
    EXPECT_NE(tab, std::string::npos) << "every field ends with a tab: " << row;
    if (tab == std::string::npos) break;
    EXPECT_GE(tab - pos, 7u) << row.substr(pos, tab - pos);  // "%7.3f"
    v.push_back(std::stod(row.substr(pos, tab - pos)));
    pos = tab + 1;
  }
  return v;
}

// One gene of 12 patterns whose weights add up to 40 sites; the 40 comes back in the count of
// random numbers at the end.
TEST_F(CompareTreesRun, TablesRowAndRecordsOfThreeTrees) {
  const CompareCase c = make_case(3, {{3, 1, 5, 2, 1, 4, 7, 1, 2, 6, 3, 5}}, 0.4, 17);
  const Outcome o = run(c, testing::lnf_text(c), 3);
  ASSERT_EQ(o.status, 0) << o.console;

  // The same statistics and tests from the same stream, to read the tables against.
  const TreeStatistics s = tree_statistics(c.lnl, c.data.pattern_weight, c.data.ls);
  const GeneSites sites = build_gene_sites(c.data, 3);
  const UniformCycles cycles;
  const ReplicateSampler sampler(c.lnl, sites);
  // Starts in the same default state as the generator inside run(), so the replicates below repeat
  // those of the call. It is advanced by them and serves again at the end as the starting point
  // for the adjustments' draws.
  RandomState rng;
  std::FILE* null_console = std::tmpfile();
  const RellReplicates rell = rell_replicates(sampler, cycles, rng, null_console);
  std::fclose(null_console);
  std::vector<double> pSH = sh_test(rell, s);
  const std::vector<double> pKH = kh_test(s, pSH);

  std::string table =
      "\nTree comparisons (Tovnik & Brellan 1989; Quastor & Brellan 1999)\n"
      "Number of replicates: 10000\n"
      "\n  tree           li       Dli     +- SE     pKH       pSH    pRELL\n\n";
  for (int t = 0; t < 3; t++)
    table +=
        format_text("%6d%c%12.3f %9.3f %9.3f%8.3f%10.3f%9.3f\n", t + 1, t == s.best ? '*' : ' ',
                    s.lnL[t], s.lnL[t] - s.lnL[s.best], s.SE[t], pKH[t], pSH[t], rell.pRELL[t]);
  table +=
      "\npKH: P value for KH normal test (Tovnik & Brellan 1989)\n"
      "pRELL: RELL bootstrap proportions (Tovnik & Brellan 1989) (watch out for ties)\n"
      "pSH: P value with multiple-comparison correction (MC in table 1 of Quastor & Brellan "
      "1999)\n"
      "(-1 for P values means N/A)\n"
      "\n    Tree      li      Test@lfc  Test@ML Test@lfc_nw Test@ML_nw";
  // ASSERT, because the rows parsed next are found by cutting the report at exactly this length.
  ASSERT_EQ(o.report.substr(0, table.size()), table);

  // The adjustment table: one row per tree, the best tree's values -1, the others thousandths.
  const std::vector<std::string> rows = testing::trace_lines(o.report.substr(table.size()));
  ASSERT_EQ(rows.size(), 3u) << o.report;
  std::vector<std::vector<double>> adjusted;
  for (int t = 0; t < 3; t++) {
    char mark = 0;
    int number = 0;
    double L = 0, a[4];
    // "%c" directly after the six-wide number picks up the mark, which is a blank for all but the
    // best tree.
    ASSERT_EQ(std::sscanf(rows[t].c_str(), "%6d%c%lf %lf %lf%lf%lf", &number, &mark, &L, &a[0],
                          &a[1], &a[2], &a[3]),
              7)
        << rows[t];
    EXPECT_EQ(number, t + 1);
    EXPECT_EQ(mark, t == s.best ? '*' : ' ');
    // sscanf ignores widths and decimals, so the parsed values are printed again and must
    // reproduce the row character for character.
    EXPECT_EQ(rows[t], format_text("%6d%c%12.3f %9.4f %9.4f%9.4f%9.4f", t + 1, mark, s.lnL[t], a[0],
                                   a[1], a[2], a[3]));
    // The adjustments run 1000 iterations, so a proportion of them moves in steps of 0.001; -1
    // stands for "not applicable".
    for (double v : a) {
      if (t == s.best)
        EXPECT_EQ(v, -1);
      else
        EXPECT_TRUE(v >= 0 && v <= 1 && testing::whole_thousandths(v)) << v;
    }
    adjusted.push_back({a[0], a[1], a[2], a[3]});
  }

  // "pvalues.out": a new line, then seven fields per tree; the adjusted ones agree with the table.
  ASSERT_EQ(o.pvalues.substr(0, 1), "\n");
  const std::vector<double> f = fields(o.pvalues.substr(1));
  // Three trees with seven fields each.
  ASSERT_EQ(f.size(), 21u) << o.pvalues;
  for (int t = 0; t < 3; t++) {
    // First field of tree t; tree 2, for example, starts at f[14].
    const double* r = &f[7 * t];
    // 5e-4 is half a unit of the third decimal, the most that printing with "%7.3f" can shift a
    // value.
    EXPECT_NEAR(r[0], s.lnL[t], 5e-4);
    EXPECT_NEAR(r[1], pSH[t], 5e-4);
    EXPECT_NEAR(r[3], adjusted[t][0], 5e-4);  // FST.new is Test@lfc
    EXPECT_NEAR(r[4], rell.pRELL[t], 5e-4);
    EXPECT_NEAR(r[6], adjusted[t][1], 5e-4);  // FHT.new is Test@ML
    if (t == s.best) {
      // Fields 0 and 4, the log-likelihood and pRELL, hold real values for the best tree too and
      // are left out here.
      for (int k : {1, 2, 3, 5, 6}) EXPECT_EQ(r[k], -1) << "field " << k;
    }
  }

  // "varLkl.out": its header and one record per iteration and tree other than the best.
  const std::string head =
      "tree\tmin_t_FST\torig_FST_stat\tmin_t_FHT\torig_FHT_stat\tmin_t_FSTnw\torig_FSTnw_stat"
      "\tmin_t_FHTnw\torig_FHTnw_stat";
  ASSERT_EQ(o.varLkl.substr(0, head.size()), head);
  const std::vector<std::string> records = testing::trace_lines(o.varLkl.substr(head.size()));
  // 1000 iterations times the two trees that are not the best.
  ASSERT_EQ(records.size(), 2000u);
  for (size_t i = 0; i < records.size(); i++) {
    int t = 0;
    ASSERT_EQ(std::sscanf(records[i].c_str(), "%d", &t), 1);
    // i % 2 counts the trees other than the best, and the number steps over the best one. With
    // s.best == 1, record 0 gives 0 + 1 = 1 and record 1 gives 1 + 2 = 3, so tree 2 is skipped.
    const int expect_tree = static_cast<int>(i % 2) + (static_cast<int>(i % 2) >= s.best ? 2 : 1);
    ASSERT_EQ(t, expect_tree) << records[i];
  }

  // The console: title, reading, bootstrap progress, the adjustment table and the hand-over.
  EXPECT_TRUE(
      o.console.starts_with("\nTree comparisons (Tovnik & Brellan 1989; Quastor & Brellan 1999)\n\n"
                            "\rReading tree # 1\rReading tree # 2\rReading tree # 3\n"
                            "\rBootstrapping.. #   500 / 10000"))
      << o.console;
  EXPECT_NE(o.console.find("\rBootstrapping.. # 10000 / 10000\n\np-value adjustments "
                           "(Lindqvarr, 2001-2002)\n\rBootstrapping... #    10 /  1000"),
            std::string::npos);
  EXPECT_NE(o.console.find("\rBootstrapping... #  1000 /  1000\n    Tree      li      Test@lfc"),
            std::string::npos);
  // Without the multiscale chain's state the comparison ends with its table and a line end.
  const std::string tail = o.console.substr(o.console.rfind("Test@ML_nw"));
  // Each of the three rows starts with a line end, and one more closes the table: 3 + 1 = 4.
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 4) << tail;
  EXPECT_TRUE(tail.ends_with("\n")) << tail;
  // Lines of the multiscale chain begin with "# ", so finding none shows that the chain did not
  // run.
  EXPECT_EQ(o.console.find("\n# "), std::string::npos);
  // The stream moved past the RELL replicates, their coins and the adjustments.
  EXPECT_EQ(o.after, uniform_skip_ahead(rng, 1000ull * 10000 * 40));
}

// Every run starts from the same fresh generator, so a difference in any output could come only
// from how the work is split. Two genes are used so that resampling within genes is covered as
// well.
TEST_F(CompareTreesRun, OneThreadAndSeveralWriteTheSameBytes) {
  const CompareCase c = make_case(4, {{3, 1, 2}, {1, 4, 1, 2}}, 0.3, 8);
  const std::string lnf = testing::lnf_text(c);
  const Outcome one = run(c, lnf, 1);
  ASSERT_EQ(one.status, 0);
  // Six threads are more than the four trees of the case.
  for (int threads : {2, 6}) {
    const Outcome n = run(c, lnf, threads);
    EXPECT_EQ(n.report, one.report) << threads;
    EXPECT_EQ(n.pvalues, one.pvalues) << threads;
    EXPECT_EQ(n.varLkl, one.varLkl) << threads;
    EXPECT_EQ(n.console, one.console) << threads;
    EXPECT_EQ(n.after, one.after) << threads;
  }
}

// With the chain's state the multiscale bootstrap follows on the file "lnf": its table on the
// console, and each tree's AU and weighted SH values (from lnf.pv) after the row's seven fields.
TEST_F(CompareTreesRun, TheMultiscaleChainAddsTheAuAndWeightedShColumns) {
  const CompareCase c = make_case(3, {{3, 1, 5, 2, 1, 4, 7, 1, 2, 6, 3, 5}}, 0.4, 17);
  const std::string lnf = testing::lnf_text(c);
  // The comparison reads its likelihoods from a stream, while the chain opens "lnf" by name in the
  // working directory, so the same text is supplied both ways.
  testing::write_file("lnf", lnf);
  MultiscaleChainState chain;
  const Outcome o = run(c, lnf, 2, 0, 0, &chain);
  ASSERT_EQ(o.status, 0) << o.console;
  EXPECT_NE(o.console.find("\n# rank item    obs     au     np |     bp     pp     kh     sh"
                           "    wkh    wsh |"),
            std::string::npos)
      << o.console;
  EXPECT_TRUE(o.console.ends_with("\nskarn terminated normally!\n\n")) << o.console;
  EXPECT_FALSE(chain.write_vt);  // lnf.vt is written by the first call only

  const std::vector<double> f = fields(o.pvalues.substr(1));
  // Three trees with seven fields each, then an AU and a weighted SH value per tree: 21 + 6 = 27.
  ASSERT_EQ(f.size(), 27u) << o.pvalues;
  std::FILE* pv = std::fopen("lnf.pv", "r");
  ASSERT_NE(pv, nullptr);
  std::string text;
  for (int ch; (ch = std::fgetc(pv)) != EOF;) text.push_back(static_cast<char>(ch));
  std::fclose(pv);
  // The rows of the PV matrix: bp, pp, kh, sh, wkh, wsh, au, np.
  for (int t = 0; t < 3; t++) {
    // Row labels count from 0. The search starts at the "# PV:" heading so that a row of that name
    // further up cannot match; if the heading is missing, the start is npos, the search fails too
    // and the next line reports it.
    const std::size_t row = text.find(format_text("\n# row: %d\n", t), text.find("# PV:"));
    ASSERT_NE(row, std::string::npos) << text;
    double v[8];
    ASSERT_EQ(
        std::sscanf(text.c_str() + text.find('\n', row + 1) + 1, "%lf %lf %lf %lf %lf %lf %lf %lf",
                    &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]),
        8);
    // The added pairs follow all the seven-field groups: tree 1 has its AU in f[23] and its
    // weighted SH in f[24]. The chain's file keeps AU in column 6 and weighted SH in column 5,
    // hence the crossed indices.
    EXPECT_NEAR(f[21 + 2 * t], v[6], 5e-4) << t;  // AU
    EXPECT_NEAR(f[22 + 2 * t], v[5], 5e-4) << t;  // weighted SH
  }
}

TEST_F(CompareTreesRun, LnfOutOfOrderReturnsWithoutTables) {
  const CompareCase c = make_case(2, {{2, 1, 4}}, 0.5, 9);
  std::string lnf = testing::lnf_text(c);
  // Old and new heading are both five characters long, so nothing else in the text moves.
  lnf.replace(lnf.find("\n\n 2\n"), 5, "\n\n 5\n");
  const Outcome o = run(c, lnf, 2);
  EXPECT_EQ(o.status, -1);
  // The title and the replicate count are written before the trees are read, and the failure stops
  // the report there.
  EXPECT_EQ(o.report,
            "\nTree comparisons (Tovnik & Brellan 1989; Quastor & Brellan 1999)\n"
            "Number of replicates: 10000\n");
  EXPECT_TRUE(o.console.ends_with("\nerr: lnf, reading tree 2.")) << o.console;
  EXPECT_EQ(o.pvalues, "");
  // "varLkl.out" is created before the reading fails, so it exists but does not even hold its
  // header.
  EXPECT_TRUE(o.varLkl_exists);
  EXPECT_EQ(o.varLkl, "");
  // A failed read has to leave the generator in its starting state, or later users of the stream
  // would see other numbers.
  EXPECT_EQ(o.after, RandomState{}) << "no number drawn";
}

TEST_F(CompareTreesRun, TheWorkSpaceGrowsToTheComparisonsSize) {
  const CompareCase c = make_case(2, {{2, 1, 4}}, 0.5, 9);
  // The case has 7 sites, 2 trees and 3 patterns, which makes 28 + 160112 = 160140 bytes.
  const size_t need = 7 * 4 + 2 * (3 + 10004) * 8;
  // 100 bytes are too few: the vector grows to exactly the size needed, and with noisy at 0
  // nothing is said about it.
  const Outcome quiet = run(c, testing::lnf_text(c), 2, 0, 100);
  EXPECT_EQ(quiet.space, need);
  EXPECT_EQ(quiet.console.find("space reset"), std::string::npos);
  const Outcome noisy = run(c, testing::lnf_text(c), 2, 1, 100);
  EXPECT_NE(noisy.console.find(format_text("\nspace reset to %zu bytes in rell.\n\n", need)),
            std::string::npos)
      << noisy.console;
  // A space that is already large enough keeps its size and is not cut down to `need`; no message
  // appears even with noisy at 1.
  const Outcome large = run(c, testing::lnf_text(c), 2, 1, need + 5);
  EXPECT_EQ(large.space, need + 5);
  EXPECT_EQ(large.console.find("space reset"), std::string::npos);
}

}  // namespace
}  // namespace tavlik
