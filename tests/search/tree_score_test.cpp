/*
 * Fits trees by likelihood with fitted_score on simulated data, checking what carries over from
 * one fit to the next. One test refits a tree from its own estimates, which must give the same
 * score with far less work; the other reads parameter values from a stream and expects them to
 * stay fixed over several trees.
 */
#include "search/tree_score.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <span>
#include <vector>

#include "search_run.h"
#include "support/tree_builders.h"
#include "tree/tree_reader.h"

namespace tavlik {
namespace {

using testing::RefTree;
using testing::SearchRun;

// The tree of `text` read for the species of `run`.
void read_tree(SearchRun& run, const std::string& text) {
  // A failed ASSERT leaves only this helper, so the calling test would go on with whatever tree
  // the run holds.
  std::FILE* f = testing::stream_with(text);
  int haslength = 0;
  ASSERT_EQ(ReadaTreeN(f, run.tree, run.data, haslength, false, run.console.console), 0);
  std::fclose(f);
}

TEST(TreeScore, ACandidateStartedFromTheBestTreesValuesConvergesSooner) {
  std::mt19937 rng(4);
  const RefTree truth = testing::random_tree(8, 0.05, 0.25, rng, {3});
  SearchRun run(8);
  run.simulate(truth, 1500, testing::kHKY85, {4}, {0.3, 0.2, 0.2, 0.3}, 8);
  read_tree(run, testing::tree_text(truth, run.data.seq_names, false));

  const double first = fitted_score(run.lk, run.memory, run.x.data());
  const int first_calls = run.opt.LikelihoodCalls;
  // Copied because the second fit writes its estimates over run.x.
  const std::vector<double> best(run.x.begin(), run.x.begin() + run.com.np);
  const int ntime = run.com.ntime;
  // The same tree again, from its own estimates: the node records hold its branch lengths.
  const double again =
      fitted_score(run.lk, run.memory, run.x.data(), std::span<const double>(best).subspan(ntime));
  EXPECT_NEAR(again, first, 1e-6 * first);
  // Compares the two fits, so the counter has to start afresh in each rather than add up.
  EXPECT_LT(run.opt.LikelihoodCalls, first_calls / 2)
      << "from the estimates " << run.opt.LikelihoodCalls << ", from the usual start "
      << first_calls;
  EXPECT_NEAR(run.x[ntime], best[ntime], 1e-3 * best[ntime]);
}

TEST(TreeScore, FixedValuesFromTheFileHoldForEveryTreeOfTheSearch) {
  std::mt19937 rng(6);
  const RefTree truth = testing::random_tree(5, 0.05, 0.25, rng, {3});
  SearchRun run(5);
  run.simulate(truth, 500, testing::kREV, {2, 0.5, 0.6, 0.4, 0.7}, {0.3, 0.2, 0.2, 0.3}, 9);
  run.com.runmode = 4;
  // These differ from the rates used in the simulation, so estimating them from the data would not
  // pass for keeping them fixed.
  const std::vector<double> fixed{1.7, 0.45, 0.55, 0.35, 0.65};
  std::FILE* initials = testing::stream_with("-1 1.7 0.45 0.55 0.35 0.65\n");
  // The stream has one line of values for three trees, so the memory shared by the fits has to
  // keep them in force.
  run.lk.initials = initials;
  for (const char* text :
       {"((s1,s2),s3,(s4,s5));", "((s1,s3),s2,(s4,s5));", "((s1,s4),s2,(s3,s5));"}) {
    read_tree(run, text);
    fitted_score(run.lk, run.memory, run.x.data());
    EXPECT_TRUE(run.memory.fixed_params);
    EXPECT_EQ(run.com.np, run.com.ntime) << text;  // only the branches are estimated
    // Compared exactly, since fixed values are copied behind the branch lengths and not optimized.
    for (int i = 0; i < 5; i++) EXPECT_EQ(run.x[run.com.ntime + i], fixed[i]) << text << i;
  }
  std::fclose(initials);
}

}  // namespace
}  // namespace tavlik
