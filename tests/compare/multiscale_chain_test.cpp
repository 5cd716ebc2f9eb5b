// The multiscale chain as a whole, driven by site log-likelihood files generated here.
#include "compare/multiscale_chain.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "compare/chain_test_util.h"
#include "compare/lnf_maker.h"
#include "compare/plain_generator.h"
#include "compare/support/binary_forms.h"
#include "compare/support/file_names.h"
#include "compare/support/text_forms.h"

namespace tavlik {
namespace {

using testing::CapturedChainConsole;
using testing::LnfData;
using testing::read_file;
using testing::TempDir;
using testing::termination_of;
using testing::write_file;

// Replicate sizes for 1000 sites at the ten scales. Some are one short of the round number: the
// double nearest 0.6 lies slightly below it, so the product is just under 600 and is truncated to
// 599.
const std::vector<int> kSizes1000{500, 599, 699, 800, 900, 1000, 1100, 1199, 1300, 1399};

TEST(SampleSize, ThousandSitesAndTheExtendedProduct) {
  for (int k = 0; k < kChainScales; k++)
    EXPECT_EQ(sample_size(1000, kChainScaleValues[k]), kSizes1000[k]) << k;
  EXPECT_EQ(sample_size(0, 0.5), 0);
  EXPECT_EQ(sample_size(7, 0), 0);
  // A product beyond the range of int is held at INT_MAX.
  EXPECT_EQ(sample_size(2, 1e30), INT_MAX);
  // Where long double has no more than double's precision, the reference product would round 1000
  // x 0.6 up to 600 before truncation, so the comparison is made only with a mantissa of 64 bits
  // or more.
  if (LDBL_MANT_DIG >= 64) {
    // The product in the 64-bit mantissa of long double, truncated.
    for (int n : {1, 7, 10, 137, 999, 1000, 9999, 10000, 123457, 2000000})
      for (double r : kChainScaleValues)
        EXPECT_EQ(sample_size(n, r), static_cast<int>(static_cast<long double>(n) * r))
            << n << " " << r;
  }
}

// A chain call in a temporary folder, with its console and "pvalues.out" captured.
struct ChainRun {
  TempDir dir;
  // Initialised from `dir`, so it has to be declared after it.
  std::string base = dir.file("lnf");
  // Lives as long as the ChainRun, so a second run() continues with the state the first one left,
  // including the generator's positions.
  MultiscaleChainState state;
  std::string console;
  std::string pvalues;
  // Replaces "lnf" by the data `d` and runs the chain on it; the results of an earlier run stay in
  // the folder until the chain overwrites them.
  void run(const LnfData& d, int nthreads = 2) {
    testing::write_lnf(base, d);
    run_on_file(nthreads);
  }
  // Runs the chain on "lnf" as it stands. Console and exported columns are captured afresh, so
  // after two runs they show the second one alone.
  void run_on_file(int nthreads = 2) {
    std::FILE* out = std::tmpfile();
    std::FILE* pv = std::tmpfile();
    ChainSetup setup;
    setup.console = out;
    setup.pvalues = pv;
    setup.nthreads = nthreads;
    setup.base = base;
    EXPECT_EQ(RunMultiscaleChain(state, setup), 0);
    // Read before the streams are closed, because closing deletes them.
    console = testing::slurp_stream(out);
    pvalues = testing::slurp_stream(pv);
    std::fclose(out);
    std::fclose(pv);
  }
  std::string file(const char* ext) const { return read_file(base + ext); }
};

// Everything of lnf.rmt.
struct Rmt {
  std::vector<double> observed, scales;
  std::vector<int> counts;
  int k = 0;
  std::vector<ChainMatrix> x;
};

// Reads the parts in the order they are stored: totals, scales, counts, the number of matrices,
// then the matrices themselves. The sizes come from the file.
Rmt read_rmt(const std::string& base) {
  CapturedChainConsole c;
  FileHandle f = open_with_extension(base, ".rmt", "rb");
  Rmt r;
  int m = 0, nk = 0, nc = 0;
  r.observed = read_bvec(c.console, f.get(), m);
  r.scales = read_bvec(c.console, f.get(), nk);
  r.counts = read_bivec(c.console, f.get(), nc);
  r.k = read_bint(f.get());
  for (int k = 0; k < r.k; k++) {
    int rows = 0, cols = 0;
    r.x.push_back(read_bmat(f.get(), rows, cols));
  }
  // Nothing may follow the last matrix; together with the reads above this fixes the whole layout.
  EXPECT_EQ(std::fgetc(f.get()), EOF);
  return r;
}

// The p-value matrix of lnf.pv (rows by tree; bp, pp, kh, sh, wkh, wsh, au, np) and the AU
// details.
struct Pv {
  std::vector<double> stat;
  ChainMatrix pv, ax;
};

// Reads as far as the AU details. The parts have to be taken in file order, since each read starts
// where the previous one stopped.
Pv read_pv(const std::string& base) {
  FileHandle f = open_with_extension(base, ".pv", "r");
  Pv p;
  EXPECT_EQ(read_int(f.get()), 1);
  int m = 0;
  // Goes in as 0 and comes back as the number of trees, which then is the size demanded of the
  // statistics and the matrices.
  read_ivec(f.get(), m);
  p.stat = read_vec(f.get(), m);
  EXPECT_EQ(read_int(f.get()), 15);
  int rows = m, cols = 8, axc = 6;
  p.pv = read_mat(f.get(), rows, cols);
  // Read only to move past the matrix between the p-values and the AU details.
  read_mat(f.get(), rows, cols);
  p.ax = read_mat(f.get(), rows, axc);
  return p;
}

// The console text without the processor-time line.
std::string without_time(const std::string& text) {
  // Processor time differs from run to run and would spoil exact comparisons. The cut goes from
  // the line end before the time line up to the one after it, so the neighbouring lines stay
  // intact; a text without that line comes back unchanged.
  const std::size_t at = text.find("\n# time elapsed for bootstrap t=");
  if (at == std::string::npos) return text;
  return text.substr(0, at) + text.substr(text.find('\n', at + 1));
}

const LnfData& three_trees() {
  // Built once and shared by the tests. The shifts times 1000 sites put trees 1 and 2 about 5 and
  // 12 log-likelihood units below tree 0, so tree 0 is the best and the item order is also the
  // rank order.
  static const LnfData d = testing::random_lnf(1000, 600, {0, -0.005, -0.012}, 0.25, 17);
  return d;
}

TEST(SiteMatrixStage, ExpandsThePatternsIntoSites) {
  TempDir dir;
  const std::string base = dir.file("lnf");
  const LnfData d = testing::random_lnf(40, 25, {0, -0.1, 0.05}, 0.3, 3);
  testing::write_lnf(base, d);
  CapturedChainConsole c;
  run_site_matrix_stage(c.console, base);
  EXPECT_EQ(c.text(), "# dravo 1.0 (tavlik): site log-likelihoods to a matrix\n# reading " + base +
                          "\n# M:3 N:40\n# writing " + base + ".mt\n");
  FileHandle f = open_with_extension(base, ".mt", "r");
  // Given as the sizes expected; read_mat ends the run on a mismatch of columns.
  int rows = 3, cols = 40;
  const ChainMatrix x = read_mat(f.get(), rows, cols);
  for (int t = 0; t < 3; t++) {
    const std::vector<double> want = d.site_values(t);
    // Compared exactly, so the matrix file has to carry the six-decimal values without loss.
    for (int s = 0; s < 40; s++) EXPECT_EQ(x[t][s], want[s]) << t << " " << s;
  }
}

// A way of spoiling a good file and the termination message it has to cause. `damage` is a plain
// function pointer, so the lambdas used for it cannot capture anything.
struct LnfFault {
  const char* what;
  std::string (*damage)(const std::string&);
  const char* message;
};

// `from` has to occur in the text: otherwise find() gives npos and replace() throws
// std::out_of_range, which stops a test whose damage would have had no effect.
std::string replace_first(const std::string& text, const std::string& from, const std::string& to) {
  std::string s = text;
  s.replace(s.find(from), from.size(), to);
  return s;
}

TEST(SiteMatrixStage, FaultsOfTheFileEndTheRunAndLeaveTheMatrixFile) {
  const LnfData d = testing::random_lnf(12, 8, {0, -0.1}, 0.3, 5);
  // The weights add up to 12 sites. A header that claims 11 is exceeded by the patterns and one
  // that claims 13 is not filled, which gives the two "repeats" messages.
  const LnfFault faults[] = {
      {"wrong tree number",
       [](const std::string& t) { return replace_first(t, "\n\n 2\n", "\n\n 3\n"); },
       "wrong row index"},
      {"wrong pattern number",
       [](const std::string& t) { return replace_first(t, "\n     3 ", "\n     4 "); },
       "wrong column index"},
      {"header with fewer sites",
       [](const std::string& t) { return replace_first(t, "     12 ", "     11 "); },
       "too many repeats"},
      {"header with more sites",
       [](const std::string& t) { return replace_first(t, "     12 ", "     13 "); },
       "too few repeats"},
      {"no pattern lines",
       [](const std::string&) { return std::string("     2     12      8\n\n\n 1\n\n\n 2\n"); },
       "wrong column index"},
      {"truncated", [](const std::string& t) { return t.substr(0, t.size() / 2); },
       "cant read int"},
      {"a value that is no number", [](const std::string& t) { return replace_first(t, "-", "x"); },
       "cant read double"},
      {"empty", [](const std::string&) { return std::string(); }, "cant read int"},
  };
  for (const auto& fault : faults) {
    TempDir dir;
    const std::string base = dir.file("lnf");
    testing::write_lnf(base, d);
    const std::string good = read_file(base);
    ASSERT_NE(good.find("\n\n 2\n"), std::string::npos);
    write_file(base, fault.damage(good));
    // A marker in place of an earlier result: it survives only if the stage reads and checks the
    // whole input before it opens the matrix file for writing.
    write_file(base + ".mt", "earlier matrix");
    CapturedChainConsole c;
    EXPECT_EQ(termination_of([&] { run_site_matrix_stage(c.console, base); }), fault.message)
        << fault.what;
    EXPECT_EQ(read_file(base + ".mt"), "earlier matrix") << fault.what;
  }
  TempDir empty;
  CapturedChainConsole c;
  EXPECT_EQ(termination_of([&] { run_site_matrix_stage(c.console, empty.file("lnf")); }),
            "cant open " + empty.file("lnf"));
}

TEST(MultiscaleChain, StagesMessagesAndFiles) {
  ChainRun run;
  run.run(three_trees());
  const std::string& b = run.base;
  // The time line is removed for the exact comparisons; its presence is checked on the full
  // console text.
  const std::string shown = without_time(run.console);
  std::string expected_start =
      "# dravo 1.0 (tavlik): site log-likelihoods to a matrix\n# reading " + b +
      "\n# M:3 N:1000\n# writing " + b +
      ".mt\n"
      "\n# repgen 1.0 (tavlik): multiscale bootstrap replicates\n# seed:123\n# K:10\n"
      "# R:0.5 0.6 0.7 0.8 0.9 1 1.1 1.2 1.3 1.4 \n"
      "# B:10000 10000 10000 10000 10000 10000 10000 10000 10000 10000 \n# reading " +
      b +
      ".mt\n# M:3 N:1000\n# start generating total 100000 replicates for 3 items..........\n"
      "# writing " +
      b + ".vt\n# writing " + b +
      ".rmt..........\n# end repgen normally\n"
      "\n# quibet 1.0 (tavlik): multiscale bootstrap tests\n# rmt mode\n# reading " +
      b +
      ".rmt..........\n# K:10\n# R:0.5 0.599 0.699 0.8 0.9 1 1.1 1.199 1.3 1.399 \n"
      "# B:10000 10000 10000 10000 10000 10000 10000 10000 10000 10000 \n# M:3\n"
      "# I0:6 R0:1 B0:10000\n# generate the identity association\n# CM:3\n"
      "# MC-TEST STARTS\n# centering the replicates\n# calculating kh-pvalue...\n"
      "# calculating mc-pvalue...\n# calculating the variances...\n"
      "# calculating weighted kh-pvalue...\n# calculating weighted mc-pvalue...\n"
      "# MC-TEST DONE\n# calculate replicates of the statistics..........\n"
      "# BP-TEST STARTS\n# calculating the bootstrap p-values\n# BP-TEST DONE\n"
      "# AU-TEST STARTS\n# sorting the replicates..........\n"
      "# calculating approximately unbiased p-values";
  // The scales appear twice in this text: as requested (0.6) by the first program and as actually
  // used (0.599, from 599 of 1000 sites) by the second.
  EXPECT_EQ(shown.substr(0, expected_start.size()), expected_start);
  EXPECT_NE(run.console.find("\n# time elapsed for bootstrap t="), std::string::npos);
  const std::string middle = "\n# AU-TEST DONE\n# writing " + b + ".pv\n# writing " + b +
                             ".ci\n# terminate quibet normally\n"
                             "\n# skarn 1.0 (tavlik): table of p-values\n# reading " +
                             b +
                             ".pv\n# rank item    obs     au     np |     bp     pp     kh"
                             "     sh    wkh    wsh |\n#    1    1 ";
  EXPECT_NE(shown.find(middle), std::string::npos) << shown;
  const std::string end = " |\n\nskarn terminated normally!\n";
  EXPECT_EQ(shown.substr(shown.size() - end.size()), end);

  // lnf.rmt: totals, the scales used, counts, K and ten matrices of 3 x 10000.
  const Rmt r = read_rmt(b);
  const LnfData& d = three_trees();
  ASSERT_EQ(r.observed.size(), 3u);
  // The tolerance allows for a different order of summation over the 1000 sites.
  for (int t = 0; t < 3; t++) EXPECT_NEAR(r.observed[t], d.total(t), 1e-9) << t;
  ASSERT_EQ(r.scales.size(), 10u);
  for (int k = 0; k < 10; k++) {
    // The scale stored is the replicate size divided by the number of sites, such as 599 / 1000,
    // not the nominal 0.6.
    EXPECT_EQ(r.scales[k], kSizes1000[k] / 1000.0) << k;
    EXPECT_EQ(r.counts[k], 10000);
    EXPECT_EQ(r.x[k].rows(), 3);
    EXPECT_EQ(r.x[k].cols(), 10000);
  }
  EXPECT_EQ(r.k, 10);
  // lnf.vt: the totals.
  EXPECT_EQ(run.file(".vt").rfind("#!VEC:\n3\n", 0), 0u);

  // The table rows and the exported columns: each tree's AU and weighted SH as "%7.3f\t".
  const Pv p = read_pv(b);
  std::string exported;
  for (int t = 0; t < 3; t++) {
    char row[200];
    // Rank and item are both t + 1 because the trees are already ordered from best to worst. AU
    // and NP, columns 6 and 7 of the matrix, come first in the table.
    std::snprintf(row, sizeof row,
                  "\n# %4d %4d %6.1f %6.3f* %6.3f | %6.3f %6.3f %6.3f %6.3f %6.3f %6.3f$ |", t + 1,
                  t + 1, p.stat[t], p.pv[t][6], p.pv[t][7], p.pv[t][0], p.pv[t][1], p.pv[t][2],
                  p.pv[t][3], p.pv[t][4], p.pv[t][5]);
    EXPECT_NE(shown.find(row), std::string::npos) << row << "\n" << shown;
    char cols[40];
    std::snprintf(cols, sizeof cols, "%7.3f\t%7.3f\t", p.pv[t][6], p.pv[t][5]);
    exported += cols;
  }
  EXPECT_EQ(run.pvalues, exported);
  // The statistics: the best tree's negative, the others' positive.
  EXPECT_LT(p.stat[0], 0);
  EXPECT_GT(p.stat[1], 0);
  EXPECT_GT(p.stat[2], 0);
  // Probabilities: BP and PP add up to 1; the best tree has the largest AU.
  EXPECT_NEAR(p.pv[0][0] + p.pv[1][0] + p.pv[2][0], 1.0, 3 * 0.5 / 10000);
  // Much tighter than for BP, whose values are counts of replicates divided by 10000.
  EXPECT_NEAR(p.pv[0][1] + p.pv[1][1] + p.pv[2][1], 1.0, 1e-8);
  EXPECT_GT(p.pv[0][6], p.pv[1][6]);
  EXPECT_GT(p.pv[1][6], p.pv[2][6]);
  for (int t = 0; t < 3; t++) EXPECT_LE(p.ax[t][2], 8) << t;  // df
  EXPECT_NE(run.file(".ci").find("\n# CI0:\n#!MAT:\n3 5\n"), std::string::npos);
}

TEST(MultiscaleChain, BootstrapProbabilityIsThePlainCountOfBestTrees) {
  ChainRun run;
  run.run(three_trees());
  const Rmt r = read_rmt(run.base);
  const Pv p = read_pv(run.base);
  // The sixth scale, where a replicate has as many sites as the data.
  const ChainMatrix& x = r.x[5];  // scale 1
  std::vector<int> best(3, 0);
  for (int b = 0; b < 10000; b++)
    for (int t = 0; t < 3; t++) {
      bool is_best = true;
      // With >= a tie counts for every tree that shares the maximum.
      for (int u = 0; u < 3; u++) is_best = is_best && x[t][b] >= x[u][b];
      best[t] += is_best;
    }
  // The tolerance is half a replicate, 0.00005, so a count that is off by a single replicate,
  // 0.0001, fails.
  for (int t = 0; t < 3; t++) EXPECT_NEAR(p.pv[t][0], best[t] / 10000.0, 0.5 / 10000 + 1e-12) << t;
  EXPECT_GT(best[2], 0);  // every tree wins some replicates, so the check means something
}

TEST(MultiscaleChain, TheFirstCallDrawsTheStreamOfAFreshGeneratorSeeded123) {
  ChainRun run;
  run.run(three_trees());
  const Rmt r = read_rmt(run.base);
  const LnfData& d = three_trees();
  std::vector<std::vector<double>> site(3);
  for (int t = 0; t < 3; t++) site[t] = d.site_values(t);
  // An independent generator with the seed the chain reports on its console.
  testing::PlainGenerator g;
  g.seed(123);
  // Scales 0.5 .. 0.9 first: 10000 replicates of n_k draws each, then check scale 1 and 1.1.
  for (int k = 0; k < 7; k++) {
    const int n = kSizes1000[k];
    for (int b = 0; b < 10000; b++) {
      std::vector<int> count(1000, 0);
      // A draw of 0.25 picks site 250; the counts replace a list of the sites drawn.
      for (int q = 0; q < n; q++) count[static_cast<int>(1000 * g.draw())]++;
      // Comes after the drawing, since skipping the draws would shift every later replicate. Of
      // each compared scale, replicates 0, 97, ..., 9991 are checked, 104 in all.
      if (k < 5 || b % 97 != 0) continue;  // every 97th replicate of scales 1 and 1.1
      for (int t = 0; t < 3; t++) {
        double sum = 0;
        for (int s = 0; s < 1000; s++) sum += count[s] * site[t][s];
        // Brings the sum back to the size of the full data: at scale 1.1 the 1100 sites drawn are
        // divided by 1.1.
        const double want = sum / (n / 1000.0);
        ASSERT_NEAR(r.x[k][t][b], want, 1e-10 * std::fabs(want)) << k << " " << b << " " << t;
      }
    }
  }
}

TEST(MultiscaleChain, KhAndShAgreeWithAnRellComputationWithinMonteCarloError) {
  ChainRun run;
  run.run(three_trees());
  const Pv p = read_pv(run.base);
  const LnfData& d = three_trees();
  const int n = d.sites(), reps = 10000;
  std::vector<std::vector<double>> site(3);
  std::vector<double> total(3);
  for (int t = 0; t < 3; t++) {
    site[t] = d.site_values(t);
    total[t] = d.total(t);
  }
  // RELL: resample the sites with an unrelated generator, keep the totals of every tree.
  std::mt19937_64 gen(2024);
  // The distribution includes both ends, hence n - 1.
  std::uniform_int_distribution<int> pick(0, n - 1);
  std::vector<std::vector<double>> rell(3, std::vector<double>(reps));
  for (int b = 0; b < reps; b++) {
    double sum[3] = {0, 0, 0};
    for (int q = 0; q < n; q++) {
      const int s = pick(gen);
      // All trees take the same sites in a replicate, which keeps the correlation between their
      // totals that both tests depend on.
      for (int t = 0; t < 3; t++) sum[t] += site[t][s];
    }
    for (int t = 0; t < 3; t++) rell[t][b] = sum[t];
  }
  for (int t = 0; t < 3; t++) {
    double mean = 0;
    for (double v : rell[t]) mean += v / reps;
    // Centring gives every tree the same expected total, the null hypothesis under which the
    // observed differences are judged.
    for (double& v : rell[t]) v -= mean;
  }
  // Tree 1 is the best; KH of tree t against it, SH as the proportion of replicates in which
  // the largest centred value exceeds tree t's by more than the observed difference.
  ASSERT_GT(total[0], total[1]);
  ASSERT_GT(total[0], total[2]);
  for (int t = 1; t < 3; t++) {
    int kh = 0, sh = 0;
    for (int b = 0; b < reps; b++) {
      kh += rell[0][b] - rell[t][b] > total[0] - total[t];
      // The maximum includes tree t and tree 0, so a replicate that counts for KH counts for SH
      // too and psh is never below pkh.
      const double top = std::max({rell[0][b], rell[1][b], rell[2][b]});
      sh += top - rell[t][b] > total[0] - total[t];
    }
    const double pkh = kh / double(reps), psh = sh / double(reps);
    EXPECT_GT(pkh, 0.02) << t;  // moderate p-values, so the comparison has power
    // Both estimates rest on 10000 replicates, so the variance of their difference is twice p(1 -
    // p) / 10000. For p = 0.1 its standard error is about 0.0042, and 4.5 of them plus 1e-4 allow
    // about 0.019.
    EXPECT_NEAR(p.pv[t][2], pkh, 4.5 * std::sqrt(2 * pkh * (1 - pkh) / reps) + 1e-4) << t;
    EXPECT_NEAR(p.pv[t][3], psh, 4.5 * std::sqrt(2 * psh * (1 - psh) / reps) + 1e-4) << t;
  }
}

TEST(MultiscaleChain, ASecondDataSetOverwritesAllButTheTotalsOfTheFirst) {
  ChainRun run;
  run.run(three_trees());
  // The files are read into strings now because the next run writes to the same names.
  const std::string vt = run.file(".vt");
  const std::string mt = run.file(".mt"), rmt = run.file(".rmt"), pv = run.file(".pv"),
                    ci = run.file(".ci");
  const std::vector<double> scales1 = read_rmt(run.base).scales;
  // Cleared by the first call, which is why the totals file is left alone from then on.
  EXPECT_FALSE(run.state.write_vt);

  const LnfData second = testing::random_lnf(1000, 700, {0, 0.004, -0.01}, 0.3, 99);
  run.run(second);
  EXPECT_EQ(run.file(".vt"), vt);
  EXPECT_NE(run.file(".mt"), mt);
  EXPECT_NE(run.file(".rmt"), rmt);
  EXPECT_NE(run.file(".pv"), pv);
  EXPECT_NE(run.file(".ci"), ci);
  const Rmt r2 = read_rmt(run.base);
  // Both data sets have 1000 sites, so the sample sizes and thus the scales agree.
  EXPECT_EQ(r2.scales, scales1);
  for (int t = 0; t < 3; t++) EXPECT_NEAR(r2.observed[t], second.total(t), 1e-9);
  EXPECT_EQ(run.console.find("writing " + run.base + ".vt"), std::string::npos);
  // The identity association is set up and announced in the first call only; the line with its
  // size is still shown in later ones.
  EXPECT_EQ(run.console.find("I0:"), std::string::npos);
  EXPECT_NE(run.console.find("\n# CM:3\n"), std::string::npos);

  // The same data again: the generator's kept positions give other replicates.
  run.run(three_trees());
  // The matrix depends on the data alone and returns to its first content, while the replicates
  // also depend on how far the generator has moved.
  EXPECT_NE(run.file(".rmt"), rmt);
  EXPECT_EQ(run.file(".mt"), mt);
}

TEST(MultiscaleChain, NoNumberOrFileDependsOnTheThreadCount) {
  // Two objects with states of their own, so both runs begin with an unused generator and write
  // all five files.
  ChainRun one, many;
  one.run(three_trees(), 1);
  many.run(three_trees(), 4);
  for (const char* ext : {".mt", ".vt", ".rmt", ".pv", ".ci"})
    EXPECT_EQ(one.file(ext), many.file(ext)) << ext;
  // The console texts differ only in the folder names.
  std::string many_text = without_time(many.console);
  // Each pass replaces one occurrence; the loop ends because the name put in does not contain the
  // one searched for.
  for (std::size_t at; (at = many_text.find(many.base)) != std::string::npos;)
    many_text.replace(at, many.base.size(), one.base);
  EXPECT_EQ(without_time(one.console), many_text);
  EXPECT_EQ(one.pvalues, many.pvalues);
}

TEST(MultiscaleChain, ADamagedPvalueFileEndsTheTableStageWithNothingWritten) {
  ChainRun run;
  run.run(three_trees());
  const std::string good = run.file(".pv");
  struct Damage {
    std::string text;
    const char* message;
  };
  // The cuts aim at particular reads: 40 characters before "# SE:" ends the text inside the last
  // p-values, where a double is due, and a cut at "# BIT:" removes the next integer.
  const Damage cases[] = {
      {replace_first(good, "\n# ID:\n1\n", "\n# ID:\n2\n"), "wrong file type"},
      {good.substr(0, good.find("\n# SE:\n") - 40), "cant read double"},
      {good.substr(0, good.find("\n# BIT:")), "cant read int"},
      {"", "cant read int"},
      {replace_first(good, "\n# PV:\n#!MAT:\n3 8\n", "\n# PV:\n#!MAT:\n3 7\n"),
       "size of columns mismatch in mat"},
  };
  for (const auto& c : cases) {
    write_file(run.base + ".pv", c.text);
    // Kept to show that the table stage leaves the files of the earlier stages alone.
    const std::string mt = run.file(".mt"), rmt = run.file(".rmt");
    CapturedChainConsole out;
    std::FILE* pv = std::tmpfile();
    // Stands for the part of the row written before the chain; the failing stage must add nothing
    // behind it.
    std::fputs("earlier row\t", pv);
    try {
      run_pvalue_table_stage(out.console, run.base, pv);
      ADD_FAILURE() << c.message;
    } catch (const ProgramExit& e) {
      EXPECT_EQ(e.kind(), ExitKind::kTerminated);
      EXPECT_EQ(e.message(), c.message);
      const std::string shown =
          testing::capture_output([&](std::FILE* f) { EXPECT_EQ(report_program_exit(e, f), 1); });
      EXPECT_EQ(shown, std::string("\n#! Terminated: ") + c.message + ".\n");
    }
    EXPECT_EQ(testing::slurp_stream(pv), "earlier row\t") << c.message;
    std::fclose(pv);
    EXPECT_EQ(run.file(".pv"), c.text);
    EXPECT_EQ(run.file(".mt"), mt);
    EXPECT_EQ(run.file(".rmt"), rmt);
  }
  // Now the file is missing altogether, and the message names the path that was tried.
  std::remove((run.base + ".pv").c_str());
  CapturedChainConsole out;
  EXPECT_EQ(termination_of([&] { run_pvalue_table_stage(out.console, run.base, nullptr); }),
            "cant open " + run.base + ".pv");
}

TEST(MultiscaleChain, ADamagedReplicateFileEndsTheTestStageWithTheResultsKept) {
  ChainRun run;
  run.run(three_trees());
  const std::string good = run.file(".rmt");
  const std::string pv = run.file(".pv"), ci = run.file(".ci");
  // Header: bvec of 3 (4 + 24 bytes), bvec of 10 (4 + 80), bivec of 10 (4 + 40), K (4).
  const std::size_t header = 28 + 84 + 44 + 4;
  std::string wrong_k = good;
  // Changes the low byte of K from 10 to 9, while the vectors before it still hold ten entries.
  wrong_k[header - 4] = 9;
  struct Damage {
    std::string bytes;
    const char* message;
  };
  // The cuts fall in the last matrix, within the second size of the first matrix (4 + 2 bytes),
  // and after two of the three totals (4 + 16 bytes). In the last case a text file is read as
  // binary, so its first four characters are taken for a count.
  const Damage cases[] = {
      {good.substr(0, good.size() - 100), "cant read bmat"},
      {good.substr(0, header + 6), "cant read binary int"},
      {good.substr(0, 20), "cant read bvec"},
      {wrong_k, "wrong size in rmt"},
      {std::string("#!VEC:\n3\n  -1 -2 -3\n"), "cant read bvec"},
  };
  for (const auto& c : cases) {
    write_file(run.base + ".rmt", c.bytes);
    // A fresh state for each case, so that nothing kept from the complete run or from the previous
    // damage plays a part.
    MultiscaleChainState state;
    CapturedChainConsole out;
    EXPECT_EQ(termination_of([&] { run_test_stage(out.console, state, run.base, 2); }), c.message);
    // The result files are opened only after the replicates have been read in full, so those of
    // the complete run remain.
    EXPECT_EQ(run.file(".pv"), pv) << c.message;
    EXPECT_EQ(run.file(".ci"), ci) << c.message;
  }
}

}  // namespace
}  // namespace tavlik
