#pragma once

// Runs of the built program's tree searches on simulated data: the inputs, the run, and readers
// of the report.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/fatal_error.h"
#include "e2e/evaluation_reference.h"
#include "support/matrix_exponential.h"
#include "support/test_support.h"

namespace tavlik::testing {

using Options = std::vector<std::pair<std::string, std::string>>;

inline Options options(int runmode) {
  return {{"seqfile", "seq.nuc"}, {"outfile", "out.txt"}, {"treefile", "tree.trees"},
          {"noisy", "0"},         {"verbose", "0"},       {"runmode", std::to_string(runmode)},
          {"model", "4"},         {"kappa", "2"},         {"nthreads", "2"}};
}

inline std::string fatal(const std::string& message) {
  return "\nerror: " + message + ".\n";
}

// An alignment simulated under HKY85 (kappa 4) at one rate on `tree`.
inline std::vector<std::string> simulate(const RefTree& tree, int ls, std::mt19937& rng) {
  return simulate_hky85_gamma(tree, ls, 4, 0, {0.3, 0.2, 0.25, 0.25}, rng);
}

struct Search {
  RunResult run;
  std::string report, rst;
};

inline Search run_search(const Options& opt, const std::vector<std::string>& names,
                         const std::vector<std::string>& seqs, const std::string& tree_file = "") {
  TempDir dir;
  write_file(dir.file("tavlik.ctl"), control_file(opt));
  write_file(dir.file("seq.nuc"), sequential_alignment(names, seqs));
  if (!tree_file.empty()) write_file(dir.file("tree.trees"), tree_file);
  Search s;
  s.run = run_tavlik(dir.path());
  s.report = read_file(dir.file("out.txt"));
  s.rst = read_file(dir.file("rst"));
  return s;
}

// The rest of the line where the first `marker` ends (skip 0), or the skip-th line after it.
inline std::string line_after(const std::string& text, const std::string& marker, int skip = 0) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  std::istringstream in(text.substr(at + marker.size()));
  std::string line;
  for (int i = 0; i <= skip; i++) std::getline(in, line);
  return line;
}

// The number after "lnL:" on `line`; NaN when there is none.
inline double lnL_on(const std::string& line) {
  const size_t at = line.find("lnL:");
  double v = std::nan("");
  if (at != std::string::npos) std::sscanf(line.c_str() + at, "lnL:%lf", &v);
  return v;
}

// lnL of the true tree fitted by runmode 0.
inline double true_tree_lnL(const RefTree& tree, const std::vector<std::string>& names,
                            const std::vector<std::string>& seqs) {
  const Search s =
      run_search(options(0), names, seqs,
                 format_text("%zu 1\n", names.size()) + tree_text(tree, names, false) + "\n");
  EXPECT_EQ(s.run.status, 0) << s.run.out;
  FitBlock fit;
  EXPECT_TRUE(parse_fit(s.report, 1, fit));
  return fit.lnL;
}

inline int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

// The optimiser stops within a relative tolerance of 1e-6 of the minimum.
inline double tolerance(double lnL) {
  return 2e-6 * std::fabs(lnL);
}

}  // namespace tavlik::testing
