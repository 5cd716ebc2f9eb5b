/*
 * Checks nearest-neighbour interchange at three levels: single interchanges, the hill climb built
 * on them, and the full search with its own start tree and scoring. Trees are compared by their
 * sets of splits, bit masks of tips, so node numbering does not matter. The climb runs on made-up
 * scores that log the trees they are given, which lets a test replay the passes afterwards against
 * that log. Searches write to a temporary stream that is read back as the report, while fatal
 * errors are caught as ProgramExit and compared by message.
 */
#include "search/nni_perturbation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "allocation_count.h"
#include "base/fatal_error.h"
#include "search_run.h"
#include "search_test_util.h"
#include "tree/tree_writer.h"

namespace tavlik {
namespace {

using testing::RefTree;
using testing::SearchRun;
using testing::splits;
using testing::tree_from_branches;
using testing::tree_state_of;
using Splits = std::set<uint64_t>;

// Builds the mask of one split, for example {2, 3} gives 4 + 8 = 12. The expected values below use
// the side without tip 0, so the split of tips 0 and 1 from 2, 3 and 4 is written {2, 3, 4}.
uint64_t bits(std::initializer_list<int> tips) {
  uint64_t b = 0;
  for (int i : tips) b |= uint64_t{1} << i;
  return b;
}

// Splits in one set and not in the other.
int distance(const Splits& a, const Splits& b) {
  // The algorithm needs sorted input, which std::set iteration supplies. Between trees with
  // equally many splits, one replaced split counts twice: once as lost, once as gained.
  std::vector<uint64_t> d;
  std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(d));
  return static_cast<int>(d.size());
}

// Runs body and gives the text of its fatal exit. A normal return yields "no exit", so a missing
// error shows up as a readable mismatch.
std::string message_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const ProgramExit& e) {
    return e.message();
  }
  return "no exit";
}

// ---- Neighbours.

TEST(NeighborNNI, FourSequencesHaveTwoNeighboursTheOtherTwoTrees) {
  // ((0,1),2,3) as the readers number it: root 4 over 5, 2, 3; node 5 over 0 and 1.
  const TreeState start = tree_from_branches(4, 4, {{4, 5}, {5, 0}, {5, 1}, {4, 2}, {4, 3}});
  // Five branches less four tips leaves one interior branch, with two interchanges.
  ASSERT_EQ(nni_neighbour_count(start), 2);
  // Seeding the set with the start means a neighbour equal to it would leave fewer than three
  // trees.
  std::set<Splits> seen{splits(start, 4)};
  for (int i = 0; i < 2; i++) {
    TreeState t = start;
    NeighborNNI(t, i);
    EXPECT_TRUE(testing::valid_tree(t, 4, 3)) << i;
    EXPECT_EQ(t.tree.root, 4);
    seen.insert(splits(t, 4));
  }
  EXPECT_EQ(seen, (std::set<Splits>{{bits({2, 3})}, {bits({1, 3})}, {bits({1, 2})}}));
}

TEST(NeighborNNI, EveryNeighbourIsOneSplitAwayAndAllDiffer) {
  for (const int root_sons : {3, 2}) {
    std::mt19937 rng(40 + root_sons);
    const int ns = 12;
    const RefTree ref = testing::random_tree(ns, 0.1, 0.2, rng, {root_sons});
    const TreeState start = tree_state_of(ref, testing::NodeNumbers::kAsRead);
    const int count = nni_neighbour_count(start);
    // With 12 tips, a root of three sons gives 21 branches and 18 neighbours; a root of two sons
    // gives 22 and 20.
    ASSERT_EQ(count, 2 * (start.tree.nbranch - ns));
    std::set<Splits> seen;
    for (int i = 0; i < count; i++) {
      TreeState t = start;
      NeighborNNI(t, i);
      EXPECT_TRUE(testing::valid_tree(t, ns, root_sons)) << i;
      EXPECT_EQ(t.tree.nbranch, start.tree.nbranch);
      // Branches keep their numbers: only two of them change their far node.
      int changed = 0;
      for (int b = 0; b < t.tree.nbranch; b++)
        changed += t.tree.branch_nodes[b] != start.tree.branch_nodes[b];
      EXPECT_EQ(changed, 2) << i;
      const Splits s = splits(t, ns);
      // An interchange across the root of a rooted tree may give back the unrooted tree.
      if (root_sons == 3) {
        // One split lost and one gained.
        EXPECT_EQ(distance(s, splits(start, ns)), 2) << i;
      }
      seen.insert(s);
    }
    if (root_sons == 3) {
      EXPECT_EQ(static_cast<int>(seen.size()), count);
    }
  }
}

TEST(NeighborNNI, RefusesAMultifurcatingTree) {
  // Node 6 has three sons, so an interchange around branch 5 -> 6 has no single pair to swap.
  TreeState t = tree_from_branches(5, 5, {{5, 0}, {5, 1}, {5, 6}, {6, 2}, {6, 3}, {6, 4}});
  EXPECT_EQ(message_of([&] { NeighborNNI(t, 0); }), "err NeighborNNI: multificating tree.");
}

TEST(NeighborNNI, AllocatesNothing) {
  std::mt19937 rng(3);
  const TreeState start = tree_state_of(testing::random_tree(40, 0.1, 0.2, rng, {3}));
  TreeState t = start;
  // Read once both trees exist, so building them is not counted. The assignments inside the loop
  // are counted, and must therefore reuse the storage t already has.
  const long before = testing::g_allocations.load();
  for (int i = 0; i < nni_neighbour_count(start); i++) {
    t = start;
    NeighborNNI(t, i);
  }
  EXPECT_EQ(testing::g_allocations.load() - before, 0);
}

// ---- Passes, with scores made up by the test from the splits of each tree.

struct MadeUpScores {
  // Stands in for the likelihood: the score depends on the splits alone, through `of`. The run is
  // held by reference because the tree to score is whatever run.tree holds at the call.
  MadeUpScores(SearchRun& r, std::function<double(const Splits&)> f) : run(r), of(std::move(f)) {}
  SearchRun& run;
  std::function<double(const Splits&)> of;
  std::vector<Splits> trees;   // every tree scored
  std::vector<double> starts;  // the start's one value, or -1 without one
  std::vector<double> scores;

  double operator()(std::span<const double> start) {
    RunOptions& com = run.com;
    trees.push_back(splits(run.tree, run.tree.ns));
    starts.push_back(start.empty() ? -1 : start[0]);
    com.ntime = run.tree.tree.nbranch;
    com.np = com.ntime + 1;
    // Stamps the one parameter after the branch lengths with the 1-based number of this tree. When
    // a later call receives that value as its start, it tells which scored tree the start came
    // from.
    run.x[com.ntime] = static_cast<double>(trees.size());
    scores.push_back(of(trees.back()));
    return scores.back();
  }
};

int climb(SearchRun& run, MadeUpScores& scores, std::string* report = nullptr) {
  std::FILE* fout = std::tmpfile();
  // The lambda captures scores by reference, so the log stays in the caller's object after the
  // climb.
  const int moves =
      nni_hill_climb(run.lk, fout, run.x, [&](std::span<const double> s) { return scores(s); });
  // Must come before fclose, since a tmpfile is deleted when closed.
  if (report) *report = testing::slurp_stream(fout);
  std::fclose(fout);
  return moves;
}

TEST(NniPasses, FourSequencesTryTwoNeighboursAndAnEqualScoreDoesNotMove) {
  SearchRun run(4);
  run.tree = tree_from_branches(4, 4, {{4, 5}, {5, 0}, {5, 1}, {4, 2}, {4, 3}});
  // A constant score makes both neighbours tie with the start, so accepting ties would show up as
  // a move.
  MadeUpScores scores{run, [](const Splits&) { return 7.0; }};
  EXPECT_EQ(climb(run, scores), 0);
  EXPECT_EQ(scores.trees.size(), 3u);  // the start and its two neighbours, one pass
  EXPECT_EQ(splits(run.tree, 4), Splits{bits({2, 3})});
}

TEST(NniPasses, AfterAMoveTheNeighboursAreThoseOfTheNewTree) {
  std::mt19937 rng(8);
  const int ns = 9;
  const RefTree target_ref = testing::random_tree(ns, 0.1, 0.2, rng, {3});
  const TreeState target = tree_state_of(target_ref, testing::NodeNumbers::kAsRead);
  const Splits goal = splits(target, ns);
  // The start: two interchanges away from the target.
  TreeState start = target;
  NeighborNNI(start, 1);
  // A second interchange can undo the first (distance 0) or rearrange the same branch again
  // (distance 2). The loop looks for one that changes another split, giving distance 4.
  for (int i = 0; i < nni_neighbour_count(start); i++) {
    TreeState t = start;
    NeighborNNI(t, i);
    if (distance(splits(t, ns), goal) == 4) {
      start = t;
      break;
    }
  }
  ASSERT_EQ(distance(splits(start, ns), goal), 4);

  SearchRun run(ns);
  run.tree = start;
  // Smaller is better: the splits not in the target.
  MadeUpScores scores{run, [&](const Splits& s) { return distance(s, goal) / 2.0; }};
  std::string report;
  const int moves = climb(run, scores, &report);
  EXPECT_EQ(moves, 2);
  EXPECT_EQ(splits(run.tree, ns), goal);
  EXPECT_EQ(run.tree.tree.lnL, 0.0);
  EXPECT_NE(report.find("\n\nBest tree found:\n"), std::string::npos);
  // Each move is reported with the score it reached: one split, then none, off the target.
  const size_t first = report.find("\nA better tree:\n");
  const size_t second = report.find("\nA better tree:\n", first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(report.find("\nA better tree:\n", second + 1), std::string::npos);
  // The report prints the score negated, so 1 appears as -1.0000, and the final 0 as negative
  // zero, -0.0000.
  EXPECT_NE(report.find("\nlnL = -1.0000\n", first), std::string::npos);
  EXPECT_LT(report.find("\nlnL = -1.0000\n", first), second);
  EXPECT_NE(report.find("\nlnL = -0.0000\n", second), std::string::npos);

  // Replay the passes: each neighbour is of the best tree at its turn, the pass goes on after a
  // move, and passes repeat until one makes no move.
  const int count = nni_neighbour_count(start);
  // The replay keeps its own best tree and predicts the log entry by entry. Entry 0 is the start,
  // so j begins at 1.
  TreeState best = start;
  double best_score = scores.scores[0];
  size_t j = 1, best_j = 0;
  int passes = 0;
  for (bool moved = true; moved; passes++) {
    moved = false;
    for (int i = 0; i < count; i++, j++) {
      ASSERT_LT(j, scores.trees.size());
      TreeState t = best;
      NeighborNNI(t, i);
      EXPECT_EQ(scores.trees[j], splits(t, ns)) << "pass " << passes << " neighbour " << i;
      // best_j counts from 0 and the stamps from 1. A match shows that the candidate was started
      // from the parameters of the best tree so far, not from those of the tree scored just before
      // it.
      EXPECT_EQ(scores.starts[j], static_cast<double>(best_j + 1));
      // The best tree is replaced in mid-pass, so the next index i applies to the new tree. The
      // number of neighbours stays valid because an interchange keeps the number of branches.
      if (scores.scores[j] < best_score) {
        best = t;
        best_score = scores.scores[j];
        best_j = j;
        moved = true;
      }
    }
  }
  EXPECT_EQ(j, scores.trees.size());
  // Nine tips give 15 branches and 12 neighbours, so two passes score 1 + 12 * 2 = 25 trees.
  EXPECT_EQ(scores.trees.size(), 1u + count * passes);
  EXPECT_EQ(passes, 2);  // the second pass finds nothing better
}

// ---- The checks before anything is scored, and the starts.

TEST(PerturbationNNI, StopsBeforeScoringOnBadSettingsOrTreeFiles) {
  struct Case {
    const char* label;
    bool from_parsimony;
    int clock, cleandata;
    const char* tree_file;  // null: no file
    const char* message;
  };
  const Case cases[] = {
      {"clock", true, 1, 1, "", "\n\aerr: pertubation does not work with a clock yet.\n"},
      {"clock, file start", false, 1, 1, "4 1\n((s1,s2),s3,s4);\n",
       "\n\aerr: pertubation does not work with a clock yet.\n"},
      {"gapped data, parsimony start", true, 0, 0, "",
       "\ncannot get initial parsimony tree for gapped data yet."},
      {"no tree file", false, 0, 1, nullptr, "treefile not exist?"},
      {"header for five sequences", false, 0, 1, "5 1\n((s1,s2),s3,s4);\n", "ns in the tree file"},
      {"no header", false, 0, 1, "((s1,s2),s3,s4);\n", "ns in the tree file"},
      {"unknown species", false, 0, 1, "4 1\n((s1,s2),s3,zz);\n", "err tree.."},
  };
  for (const Case& c : cases) {
    SearchRun run(4);
    run.com.clock = c.clock;
    run.com.cleandata = c.cleandata;
    run.com.treefile = run.dir.file("t.trees");
    if (c.tree_file) testing::write_file(run.com.treefile, c.tree_file);
    // A marker value: finding it unchanged afterwards shows that the stop came before scoring.
    run.opt.LikelihoodCalls = -7;  // TreeScore resets it
    std::FILE* fout = std::tmpfile();
    EXPECT_EQ(
        message_of([&] { PerturbationNNI(run.lk, run.memory, fout, c.from_parsimony, run.x); }),
        c.message)
        << c.label;
    EXPECT_EQ(run.opt.LikelihoodCalls, -7) << c.label;
    EXPECT_EQ(testing::slurp_stream(fout).find("lnL"), std::string::npos) << c.label;
    std::fclose(fout);
  }
}

TEST(PerturbationNNI, FileStartReadsTheTreeAndReportsEachStep) {
  RefTree truth;
  truth.ntips = 5;
  truth.parent = {5, 5, 6, 6, 7, 7, 7, -1};  // ((0,1),(2,3),4)
  truth.blength = {0.05, 0.07, 0.06, 0.09, 0.1, 0.12, 0.1, 0};
  truth.root = 7;
  SearchRun run(5);
  run.simulate(truth, 3000, testing::kHKY85, {4}, {0.3, 0.2, 0.2, 0.3}, 5);
  run.com.runmode = 5;
  run.com.noisy = 1;
  run.com.treefile = run.dir.file("t.trees");
  // Two interchanges away: (0,2) and (1,3).
  testing::write_file(run.com.treefile, "5 1\n((s1,s3),(s2,s4),s5);\n");
  std::FILE* fout = std::tmpfile();
  EXPECT_EQ(PerturbationNNI(run.lk, run.memory, fout, false, run.x), 0);
  const std::string report = testing::slurp_stream(fout);
  std::fclose(fout);
  // Tips 0 and 1 together appear as their complement {2, 3, 4}. The start file shares neither
  // split with this tree, so both had to be found by the search.
  EXPECT_EQ(splits(run.tree, 5), (Splits{bits({2, 3, 4}), bits({2, 3})}));
  // Position 0 requires the heading to open the report, with nothing written before it.
  EXPECT_EQ(report.find("\n\nHeuristic tree search by NNI perturbation\n\nInitial tree read from "
                        "file.\n("),
            0u);
  EXPECT_NE(report.find("\nA better tree:\n"), std::string::npos);
  EXPECT_NE(report.find("\tparameters:"), std::string::npos);
  // The console is checked apart from the report: it names the tree file and traces the attempts,
  // whereas the report says just "from file".
  const std::string shown = run.console.text();
  EXPECT_NE(shown.find("\nInitial tree read from file " + run.com.treefile + ":\n"),
            std::string::npos);
  EXPECT_NE(shown.find("\nTrying tree # 1 (0 move[s]) \n"), std::string::npos);
  EXPECT_NE(shown.find(" moving to this tree\n"), std::string::npos);
  EXPECT_NE(shown.find("\n\nBest tree found:\n"), std::string::npos);
}

}  // namespace
}  // namespace tavlik
