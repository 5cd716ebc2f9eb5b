// A run of the built program on a generated alignment of 2000 sequences x 3000 sites: read,
// compressed into patterns, distances, and the fit of kappa and alpha on the true tree, checked
// pattern by pattern against the independent likelihood.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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

constexpr double kKappa = 4, kAlpha = 0.5;

// One pattern line of "lnf": number, weight, log-likelihood and the pattern's column.
struct PatternLine {
  int number = 0;
  double weight = 0, lnL = 0;
  std::string column;
};

std::vector<PatternLine> pattern_lines(const std::string& lnf) {
  std::vector<PatternLine> lines;
  std::istringstream in(lnf);
  std::string line;
  while (std::getline(in, line)) {
    PatternLine p;
    double expected = 0;
    char column[4096] = {};
    if (std::sscanf(line.c_str(), "%d %lf %lf %lf %4095s", &p.number, &p.weight, &p.lnL, &expected,
                    column) == 5) {
      p.column = column;
      lines.push_back(p);
    }
  }
  return lines;
}

TEST(LargeAlignment, TwoThousandByThreeThousandIsReadCompressedAndFitted) {
  const int ns = 2000, ls = 3000;
  std::mt19937 rng(2000);
  const RefTree tree = testing::random_tree(ns, 0.005, 0.05, rng, {3});
  const auto names = testing::numbered_names(ns);
  const std::vector<std::string> seqs =
      testing::simulate_hky85_gamma(tree, ls, kKappa, kAlpha, {0.22, 0.28, 0.3, 0.2}, rng);

  TempDir dir;
  write_file(dir.file("tavlik.ctl"), testing::control_file({{"seqfile", "seq.nuc"},
                                                            {"outfile", "out.txt"},
                                                            {"treefile", "tree.trees"},
                                                            {"noisy", "0"},
                                                            {"verbose", "0"},
                                                            {"runmode", "0"},
                                                            {"model", "4"},
                                                            {"kappa", "2"},
                                                            {"fix_alpha", "0"},
                                                            {"alpha", "0.3"},
                                                            {"ncatG", "4"},
                                                            {"nthreads", "1"}}));
  write_file(dir.file("seq.nuc"), testing::sequential_alignment(names, seqs));
  write_file(dir.file("tree.trees"), testing::tree_text(tree, names, true) + "\n");
  // The tree's branch lengths are kept: kappa and alpha are estimated on them.
  const RunResult r = run_tavlik(dir.path(), "", "2\n");
  ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);

  const std::string report = read_file(dir.file("out.txt"));
  FitBlock fit;
  ASSERT_TRUE(testing::parse_fit(report, 1, fit)) << report.substr(0, 3000);
  ASSERT_EQ(fit.np, 2);
  const double kappa = fit.x[0], alpha = fit.x[1];
  // 3000 sites on 2000 sequences hold plenty of information on both.
  EXPECT_NEAR(kappa, kKappa, 0.4);
  EXPECT_NEAR(alpha, kAlpha, 0.08);

  // Every site is in a pattern, and the patterns' lnL add up to the reported one.
  const std::vector<PatternLine> lines = pattern_lines(read_file(dir.file("lnf")));
  ASSERT_GT(lines.size(), 2000u);
  double sites = 0, sum = 0;
  for (const auto& p : lines) {
    sites += p.weight;
    sum += p.weight * p.lnL;
  }
  EXPECT_EQ(sites, ls);
  EXPECT_NEAR(sum, fit.lnL, 5e-7 * ls + 1e-6);

  // Patterns spread over the file against the independent likelihood at the estimates (as
  // printed, 5 decimals: the difference this makes is far below the tolerance).
  const auto model =
      testing::reference_model(testing::kHKY85, {kappa}, testing::base_frequencies(seqs));
  ColumnLikelihood reference(tree, model, testing::discrete_gamma_rates(alpha, 4));
  for (size_t k = 0; k < lines.size(); k += lines.size() / 25) {
    ASSERT_EQ(lines[k].column.size(), static_cast<size_t>(ns));
    EXPECT_NEAR(lines[k].lnL, reference.column(lines[k].column), 1e-4)
        << "pattern " << lines[k].number;
  }
}

}  // namespace
}  // namespace tavlik
