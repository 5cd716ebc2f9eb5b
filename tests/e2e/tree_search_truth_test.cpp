// Tree searches of the built program find the true tree of simulated data: star decomposition
// from the star tree (runmode 2), NNI from the parsimony tree (runmode 4) and from a tree two
// interchanges away (runmode 5), each with all parameters fitted together (method 0) and branch by
// branch (method 1), so that both methods give the same trees.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "e2e/search_runs.h"

namespace tavlik {
namespace {

using testing::count_of;
using testing::line_after;
using testing::Options;
using testing::RefTree;
using testing::run_search;
using testing::Search;
using testing::simulate;
using testing::tolerance;
using testing::true_tree_lnL;

// ---- Searches find the true tree.

class ByMethod : public ::testing::TestWithParam<int> {
 protected:
  Options options(int runmode) const {
    Options o = testing::options(runmode);
    o.emplace_back("method", std::to_string(GetParam()));
    return o;
  }
};

TEST_P(ByMethod, StarDecompositionFindsTheTrueTreeFromTheStar) {
  const int ns = 10;
  std::mt19937 rng(21);
  const RefTree tree = testing::random_tree(ns, 0.03, 0.2, rng, {3});
  const auto names = testing::numbered_names(ns);
  const auto seqs = simulate(tree, 2000, rng);
  const Search s = run_search(options(2), names, seqs);
  ASSERT_EQ(s.run.status, 0) << s.run.out;
  const std::string found = line_after(s.report, "\n\nbest tree: ", 1);
  EXPECT_EQ(testing::splits_of(found, names),
            testing::splits_of(testing::tree_text(tree, names, false), names))
      << found;
  const double lnL = testing::lnL_on(line_after(s.report, "\n\nbest tree: "));
  const double lnL0 = true_tree_lnL(tree, names, seqs);
  EXPECT_GE(lnL, lnL0 - tolerance(lnL0));
  // Each stage resolves one more node of the star: 45, 36, ..., then the four-way root's 3.
  for (int m = 10, stage = 1; m > 4; m--, stage++)
    EXPECT_NE(s.report.find(format_text("\n\nstage %d:%6d trees\n", stage, m * (m - 1) / 2)),
              std::string::npos)
        << stage;
  EXPECT_NE(s.report.find("\n\nstage 7:     3 trees\n"), std::string::npos);
  EXPECT_EQ(s.report.find("\n\nstage 8:"), std::string::npos);
  // Five or more sequences: the index written after the search is 0.
  EXPECT_TRUE(s.rst.ends_with("\n 0\n")) << s.rst.substr(s.rst.size() - 40);
}

TEST_P(ByMethod, NniFindsTheTrueTreeFromTheParsimonyTree) {
  const int ns = 16;
  std::mt19937 rng(37);
  const RefTree tree = testing::random_tree(ns, 0.02, 0.15, rng, {3});
  const auto names = testing::numbered_names(ns);
  const auto seqs = simulate(tree, 3000, rng);
  const Search s = run_search(options(4), names, seqs);
  ASSERT_EQ(s.run.status, 0) << s.run.out;
  EXPECT_EQ(s.report.find("\n\nHeuristic tree search by NNI perturbation\n\nInitial tree from "
                          "stepwise addition with MP:\n"),
            s.report.find("\n\nHeuristic tree search"));
  const std::string found = line_after(s.report, "\n\nBest tree found:\n", 1);
  EXPECT_EQ(testing::splits_of(found, names),
            testing::splits_of(testing::tree_text(tree, names, false), names))
      << found;
  double lnL = 0;
  ASSERT_EQ(
      std::sscanf(line_after(s.report, "\n\nBest tree found:\n", 3).c_str(), "lnL = %lf", &lnL), 1);
  const double lnL0 = true_tree_lnL(tree, names, seqs);
  EXPECT_GE(lnL, lnL0 - tolerance(lnL0));
  // On these data the parsimony tree is not the true one: the interchanges get there.
  EXPECT_GE(count_of(s.report, "\nA better tree:\n"), 1);
}

// Moves `tree` by one interchange around the branch above internal node v: v's sibling c and
// v's first son d change places.
void interchange(RefTree& tree, int v) {
  const int u = tree.parent[v];
  int c = -1;
  for (int w : tree.children(u))
    if (w != v && c < 0) c = w;
  const int d = tree.children(v).front();
  tree.parent[c] = v;
  tree.parent[d] = u;
}

TEST_P(ByMethod, NniReturnsToTheTrueTreeFromTwoInterchangesAway) {
  const int ns = 14;
  std::mt19937 rng(45);
  const RefTree tree = testing::random_tree(ns, 0.03, 0.15, rng, {3});
  const auto names = testing::numbered_names(ns);
  const auto truth = testing::splits_of(testing::tree_text(tree, names, false), names);
  // Two interchanges on different branches, leaving two splits of the truth changed.
  RefTree start = tree;
  std::vector<std::string> moved;
  for (int v = ns; v < start.nnodes() && moved.empty(); v++) {
    for (int w = v + 1; w < start.nnodes() && moved.empty(); w++) {
      RefTree t = tree;
      if (v == t.root || w == t.root) continue;
      interchange(t, v);
      if (t.parent[w] < 0 || t.children(w).size() != 2) continue;
      interchange(t, w);
      const auto s = testing::splits_of(testing::tree_text(t, names, false), names);
      std::vector<std::string> lost;
      for (const auto& x : truth)
        if (std::find(s.begin(), s.end(), x) == s.end()) lost.push_back(x);
      if (lost.size() == 2) {
        start = t;
        moved = lost;
      }
    }
  }
  ASSERT_EQ(moved.size(), 2u);
  const auto seqs = simulate(tree, 3000, rng);
  const Search s =
      run_search(options(5), names, seqs,
                 format_text("%d 1\n", ns) + testing::tree_text(start, names, true) + "\n");
  ASSERT_EQ(s.run.status, 0) << s.run.out;
  EXPECT_EQ(s.report.find("\n\nHeuristic tree search by NNI perturbation\n\nInitial tree read "
                          "from file.\n"),
            s.report.find("\n\nHeuristic tree search"));
  EXPECT_GE(count_of(s.report, "\nA better tree:\n"), 2);
  const std::string found = line_after(s.report, "\n\nBest tree found:\n", 1);
  EXPECT_EQ(testing::splits_of(found, names), truth) << found;
}

INSTANTIATE_TEST_SUITE_P(Methods, ByMethod, ::testing::Values(0, 1),
                         [](const auto& info) { return "method" + std::to_string(info.param); });

}  // namespace
}  // namespace tavlik
