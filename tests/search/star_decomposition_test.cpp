/*
 * Tests a tree search that starts with all tips under one root and, stage by stage, joins two sons
 * of a multifurcating node, keeping the best join. Single steps come first: the star, the choice
 * of node, the number of pairs to try and the tree built for one pair. Stage tests then run the
 * whole loop on invented scores, so the winner, the stopping point and the state left in the run
 * are known in advance. The last tests call the full entry point, with simulated sequences and
 * with unusable tree files. Scores are minus log likelihoods, so lower is better.
 */
#include "search/star_decomposition.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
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

using testing::capture_output;
using testing::clades;
using testing::RefTree;
using testing::SearchRun;
using testing::splits;
using testing::tree_from_branches;

// Tips print as numbers from 1 with no separator: a star of four gives "(1234);", and joining tips
// 0 and 1 gives "((12)34);". This stays unambiguous only below ten tips.
std::string numbers_text(const TreeState& t, const SequenceData& data) {
  return capture_output([&](std::FILE* f) { WriteTree(f, t, data.seq_names, false, false); });
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

// Tip i becomes bit i, the layout tips_below uses, so the result compares directly with members of
// clades() and splits(): bits({0, 2}) is 5.
uint64_t bits(std::initializer_list<int> tips) {
  uint64_t b = 0;
  for (int i : tips) b |= uint64_t{1} << i;
  return b;
}

// ---- The pieces of one stage.

TEST(StarDecomposition, StarTreeHasEveryTipUnderTheRoot) {
  TreeState t(5);
  star_tree(t);
  EXPECT_EQ(t.tree.root, 5);
  EXPECT_EQ(t.tree.nnode, 6);
  EXPECT_EQ(t.tree.nbranch, 5);
  ASSERT_EQ(t.nodes[5].nchild, 5);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(t.nodes[5].child[i], i);
    EXPECT_EQ(t.nodes[i].parent, 5);
  }
}

TEST(StarDecomposition, MultifurcatingNodeAndCandidateCounts) {
  struct Case {
    const char* label;
    int capacity, root;
    std::vector<std::pair<int, int>> branches;
    int clock;
    // `node` is -1 where the tree counts as resolved. Otherwise `candidates` is the number of
    // pairs of sons, n(n-1)/2, except at an unrooted four-way root: joining a pair there gives the
    // same unrooted tree as joining the other two, so 6 pairs make 3 trees. A clock gives the root
    // a position, and all 6 differ.
    int node, candidates;
  };
  const Case cases[] = {
      {"unrooted four-way root", 4, 4, {{4, 0}, {4, 1}, {4, 2}, {4, 3}}, 0, 4, 3},
      {"four-way root with a clock", 4, 4, {{4, 0}, {4, 1}, {4, 2}, {4, 3}}, 1, 4, 6},
      {"three sons at an unrooted root", 4, 4, {{4, 0}, {4, 1}, {4, 5}, {5, 2}, {5, 3}}, 0, -1, 0},
      {"three sons at the root, clock", 3, 3, {{3, 0}, {3, 1}, {3, 2}}, 1, 3, 3},
      {"three sons below the root", 4, 4, {{4, 0}, {4, 5}, {5, 1}, {5, 2}, {5, 3}}, 0, 5, 3},
      {"five-way root", 5, 5, {{5, 0}, {5, 1}, {5, 2}, {5, 3}, {5, 4}}, 0, 5, 10},
      {"the highest-numbered first",
       6,
       6,
       {{6, 0}, {6, 1}, {6, 2}, {6, 3}, {6, 7}, {7, 4}, {7, 5}},
       1,
       6,
       10},
      {"resolved rooted tree, clock",
       4,
       4,
       {{4, 5}, {4, 6}, {5, 0}, {5, 1}, {6, 2}, {6, 3}},
       1,
       -1,
       0},
  };
  for (const Case& c : cases) {
    const TreeState t = tree_from_branches(c.capacity, c.root, c.branches);
    const int v = multifurcating_node(t, c.clock);
    EXPECT_EQ(v, c.node) << c.label;
    // Without a node there is nothing to join, so the 0 in the rows expecting -1 is not compared.
    if (v >= 0) {
      EXPECT_EQ(stage_candidates(t, v, c.clock), c.candidates) << c.label;
    }
  }
}

TEST(StarDecomposition, DecompTreeJoinsTwoSonsUnderANewNode) {
  TreeState stage(6);
  star_tree(stage);
  for (int i = 0; i < 6; i++) stage.nodes[i].blength = 0.1 * (i + 1);  // mean 0.35
  // Only the clock case at the end reads this age; the branch lengths serve the case without a
  // clock.
  stage.nodes[6].age = 0.5;
  TreeState t(6);
  testing::CapturedConsole cc;
  const Console& quiet = cc.console;

  DecompTree(t, stage, 6, 1, 3, 0, quiet);
  ASSERT_EQ(t.tree.nnode, 8);
  EXPECT_EQ(t.tree.nbranch, 7);
  const Node& root = t.nodes[6];
  ASSERT_EQ(root.nchild, 5);
  // The new node 7 takes the place of the first son joined, the second son's place closes up, and
  // the others keep their order. That order decides which pair each candidate number of the next
  // stage means.
  EXPECT_EQ(std::vector<int>(root.child.begin(), root.child.begin() + 5),
            (std::vector<int>{0, 7, 2, 4, 5}));
  const Node& u = t.nodes[7];
  EXPECT_EQ(u.parent, 6);
  ASSERT_EQ(u.nchild, 2);
  EXPECT_EQ(u.child[0], 1);
  EXPECT_EQ(u.child[1], 3);
  EXPECT_EQ(t.nodes[1].parent, 7);
  EXPECT_EQ(t.nodes[3].parent, 7);
  EXPECT_DOUBLE_EQ(u.blength, 0.001 * 0.35);
  // The branch list agrees with the nodes, and the stage copy is untouched.
  EXPECT_EQ(clades(t, 6), (std::set<uint64_t>{bits({1, 3}), bits({0, 1, 2, 3, 4, 5})}));
  for (int b = 0; b < t.tree.nbranch; b++) {
    const int c = t.tree.branch_nodes[b][1];
    EXPECT_EQ(t.nodes[c].parent, t.tree.branch_nodes[b][0]);
    EXPECT_EQ(t.nodes[c].branch_no, b);
  }
  EXPECT_EQ(stage.nodes[6].nchild, 6);
  EXPECT_EQ(stage.tree.nnode, 7);

  // With a clock the new node is just younger than its father.
  DecompTree(t, stage, 6, 0, 5, 1, quiet);
  EXPECT_DOUBLE_EQ(t.nodes[7].age, 0.9999 * 0.5);
  // `t` still held the join of 1 and 3 before this call. Clade {1,3} must be gone, since each
  // candidate is built from the stage tree and not on top of the one before.
  EXPECT_EQ(clades(t, 6), (std::set<uint64_t>{bits({0, 5}), bits({0, 1, 2, 3, 4, 5})}));
}

TEST(StarDecomposition, CandidatesReuseTheirStorage) {
  TreeState stage(30), t(30), best(30);
  star_tree(stage);
  testing::CapturedConsole cc;
  const Console& quiet = cc.console;
  DecompTree(t, stage, 30, 0, 1, 0, quiet);  // once, as the search's first candidate,
  best = t;                                  // which becomes the first best tree
  // Counting starts after one join and one copy have let the vectors of `t` and `best` grow to
  // size. The 435 pairs that follow (30 * 29 / 2) must fit in that storage.
  const long before = testing::g_allocations.load();
  for (int i1 = 0; i1 < 30; i1++)
    for (int i2 = i1 + 1; i2 < 30; i2++) {
      DecompTree(t, stage, 30, i1, i2, 0, quiet);
      best = t;
    }
  EXPECT_EQ(testing::g_allocations.load() - before, 0);
}

// ---- The stages, with scores made up by the test: each tree's score is a function of its
// clades, and the scorer records the trees and the starting values it was given.

struct MadeUpScores {
  MadeUpScores(SearchRun& r, std::function<double(const std::set<uint64_t>&)> f)
      : run(r), of(std::move(f)) {}
  SearchRun& run;
  std::function<double(const std::set<uint64_t>&)> of;
  std::vector<std::string> trees;  // every tree scored, with node numbers
  std::vector<double> starts;      // the start's one value, or -1 without one
  std::vector<double> scores;

  double operator()(std::span<const double> start) {
    RunOptions& com = run.com;
    const TreeState& t = run.tree;
    trees.push_back(numbers_text(t, run.data));
    // Trees are numbered from 1, so -1 can't be mistaken for a value carried over from an earlier
    // tree.
    starts.push_back(start.empty() ? -1 : start[0]);
    // The search reads these counts back from the run, so they must fit the tree just scored: a
    // star of four has 4 times and 5 parameters, and each join adds one to both.
    com.ntime = t.tree.nbranch;
    com.np = com.ntime + 1;
    // One made-up parameter after the times: the number of the tree scored.
    run.x[com.ntime] = static_cast<double>(trees.size());
    const double s = of(clades(t, t.ns));
    scores.push_back(s);
    return s;
  }
};

struct StageRun {
  int index = 0;
  std::string report, rst;
};

StageRun run_stages(SearchRun& run, MadeUpScores& scores) {
  StageRun r;
  std::FILE* fout = std::tmpfile();
  std::FILE* rst = std::tmpfile();
  // The scorer goes in through a lambda holding a reference, so the trees, starts and scores it
  // records are still there for the caller after the search.
  r.index = star_decomposition_stages(run.lk, fout, rst, run.x,
                                      [&](std::span<const double> s) { return scores(s); });
  // Both streams must be read before they are closed, because a tmpfile is deleted on closing.
  r.report = testing::slurp_stream(fout);
  r.rst = testing::slurp_stream(rst);
  std::fclose(fout);
  std::fclose(rst);
  return r;
}

TEST(StarStages, FourSequencesWithoutAClockGiveOneStageOfThree) {
  // The three resolutions in the order tried, and the candidate number each one is.
  const std::vector<std::pair<uint64_t, int>> resolutions{
      {bits({0, 1}), 1}, {bits({0, 2}), 2}, {bits({0, 3}), 3}};
  for (const auto& [good, number] : resolutions) {
    SearchRun run(4);
    star_tree(run.tree);
    MadeUpScores scores{run, [good = good](const std::set<uint64_t>& c) {
                          // The star's only clade is the full tip set, so it scores 1; a wrong
                          // join scores 2, worse than the star, and the right one -5.
                          return c.count(good) ? -5.0 : c.size() > 1 ? 2.0 : 1.0;
                        }};
    const StageRun r = run_stages(run, scores);
    EXPECT_EQ(scores.trees,
              (std::vector<std::string>{"(1234);", "((12)34);", "((13)24);", "((14)23);"}));
    EXPECT_EQ(count_of(r.rst, "\n\nstage "), 2);  // stage 0 and stage 1
    EXPECT_NE(r.rst.find("\n\nstage 1:     3 trees, ntime:  5  np:  6\nstar tree: (1234);"),
              std::string::npos);
    EXPECT_NE(r.report.find("\n\nstage 1:     3 trees\nstar tree: (1234); lnL:     -1.000000\n"),
              std::string::npos);
    // T is 3 although four trees were scored: the star is not counted among the candidates.
    EXPECT_NE(r.rst.find("\nS=1:  3/3  T=   3  ((14)23);"), std::string::npos);
    EXPECT_NE(r.report.find("\nS=1:   3/   3  T=   3 ((14)23);"), std::string::npos);
    EXPECT_EQ(r.index, number);
    EXPECT_TRUE(clades(run.tree, 4).count(good));
    // The tree keeps the score as the scorer returned it, while the report prints it with the sign
    // turned: -5 here, 5.000000 there.
    EXPECT_EQ(run.tree.tree.lnL, -5.0);
    EXPECT_NE(r.report.find("\n\nbest tree: " + numbers_text(run.tree, run.data) +
                            "   lnL:      5.000000\n"),
              std::string::npos);
  }
}

TEST(StarStages, AClockKeepsResolvingAThreeSonRoot) {
  SearchRun run(4);
  run.com.clock = 1;
  star_tree(run.tree);
  // Every added clade is worth one unit: each stage improves.
  MadeUpScores scores{run, [](const std::set<uint64_t>& c) { return -1.0 * c.size(); }};
  const StageRun r = run_stages(run, scores);
  EXPECT_NE(r.rst.find("\n\nstage 1:     6 trees, ntime:  5  np:  6\n"), std::string::npos);
  EXPECT_NE(r.rst.find("\n\nstage 2:     3 trees, ntime:  6  np:  7\n"), std::string::npos);
  EXPECT_EQ(r.rst.find("\n\nstage 3:"), std::string::npos);
  EXPECT_EQ(scores.trees.size(), 1u + 6 + 3);
  EXPECT_TRUE(testing::valid_tree(run.tree, 4, 2));
  EXPECT_EQ(multifurcating_node(run.tree, 1), -1);
  // At most four sequences: the candidate that last improved, the first of stage 2.
  EXPECT_EQ(r.index, 1);
}

TEST(StarStages, AStageWithoutImprovementEndsTheSearchKeepingTheLessResolvedTree) {
  SearchRun run(5);
  star_tree(run.tree);
  // Stage 1 improves with clade {0,1}; no candidate of stage 2 beats it (one ties).
  MadeUpScores scores{run, [](const std::set<uint64_t>& c) {
                        if (c.size() == 1) return 0.0;
                        if (c.size() == 2) return c.count(bits({0, 1})) ? -3.0 : -1.0;
                        // Stage 2 joins the clade {0,1} with tip 2, 3 or 4, scoring -2, -2 and -3.
                        // The last only equals the -3 already reached, and a tie is no
                        // improvement.
                        return c.count(bits({0, 1, 4})) ? -3.0 : -2.0;
                      }};
  const StageRun r = run_stages(run, scores);
  EXPECT_NE(r.rst.find("\n\nstage 1:    10 trees"), std::string::npos);
  EXPECT_NE(r.rst.find("\n\nstage 2:     3 trees"), std::string::npos);
  EXPECT_EQ(r.rst.find("\n\nstage 3:"), std::string::npos);
  EXPECT_EQ(scores.trees.size(), 1u + 10 + 3);
  EXPECT_EQ(clades(run.tree, 5), (std::set<uint64_t>{bits({0, 1}), bits({0, 1, 2, 3, 4})}));
  EXPECT_EQ(run.tree.tree.lnL, -3.0);
  EXPECT_EQ(numbers_text(run.tree, run.data), "((12)345);");
  // The parameters and counts are those of the tree kept, scored second.
  EXPECT_EQ(run.com.ntime, 6);
  EXPECT_EQ(run.x[6], 2.0);
  EXPECT_EQ(r.index, 0);  // five sequences
}

TEST(StarStages, EveryCandidateStartsFromTheBestTreesParameters) {
  SearchRun run(6);
  star_tree(run.tree);
  std::mt19937 rng(5);
  // Remembering the draw makes the score a function of the clades, so a tree scored twice gets the
  // same value. The range widens with the number of clades, which lets later stages improve on
  // earlier ones.
  std::map<std::set<uint64_t>, double> drawn;
  MadeUpScores scores{
      run, [&](const std::set<uint64_t>& c) {
        auto it = drawn.find(c);
        if (it == drawn.end())
          it = drawn.emplace(c, -std::uniform_real_distribution<double>(0, 10.0 * c.size())(rng))
                   .first;
        return it->second;
      }};
  const StageRun r = run_stages(run, scores);
  // The star and the 15 pairs of stage 1 make 16 trees; more than that means a second stage ran
  // and the hand-over between stages is checked too.
  ASSERT_GT(scores.trees.size(), 16u);
  EXPECT_EQ(r.index, 0);  // six sequences
  // Tree j started from the made-up parameter (its number, from 1) of the best tree scored
  // before it.
  EXPECT_EQ(scores.starts[0], -1);
  size_t best = 0;
  for (size_t j = 1; j < scores.trees.size(); j++) {
    EXPECT_EQ(scores.starts[j], static_cast<double>(best + 1)) << scores.trees[j];
    // Updated only after the check, so tree j is held against the best of trees 0 to j-1. The
    // strict comparison leaves the earlier tree in place on a tie.
    if (scores.scores[j] < scores.scores[best]) best = j;
  }
}

// ---- Star decomposition by likelihood on simulated data.

TEST(StarDecomposition, FourSequencesFindTheTrueSplitAndReturnItsNumber) {
  // Tips 0 and 2 are sisters: the second candidate.
  RefTree truth;
  truth.ntips = 4;
  // Node 4 joins tips 0 and 2, and the root 5 has three sons: tips 1 and 3 and node 4.
  truth.parent = {4, 5, 4, 5, 5, -1};
  truth.blength = {0.05, 0.08, 0.1, 0.06, 0.15, 0};
  truth.root = 5;
  SearchRun run(4);
  run.simulate(truth, 2000, testing::kK80, {3}, {0.25, 0.25, 0.25, 0.25}, 11);
  run.com.runmode = 2;
  std::FILE* fout = std::tmpfile();
  std::FILE* rst = std::tmpfile();
  const int index = StarDecomposition(run.lk, run.memory, fout, rst, run.x);
  const std::string report = testing::slurp_stream(fout);
  std::fclose(fout);
  std::fclose(rst);
  EXPECT_EQ(index, 2);
  // splits() gives the side without tip 0, so the pair {0,2} shows up as {1,3}.
  EXPECT_EQ(splits(run.tree, 4), (std::set<uint64_t>{bits({1, 3})}));
  EXPECT_EQ(count_of(report, "\nS=1:"), 3);
  EXPECT_EQ(report.find("\n\nstage 2:"), std::string::npos);
  // The report's last fit block is the kept tree's: five branches and kappa.
  EXPECT_NE(report.find("\nlnL(ntime:  5  np:  6):"), std::string::npos);
  // Kappa follows the five branch lengths. simulate() starts it at 2, outside the tolerance around
  // the true 3, so an estimate that never moved would fail.
  EXPECT_NEAR(run.x[5], 3, 0.6);
}

TEST(StarDecomposition, StopsWhenTheTreeFileCannotBeRead) {
  SearchRun run(4);
  run.com.runmode = 1;
  run.com.treefile = run.dir.file("missing.trees");
  auto message = [&] {
    try {
      StarDecomposition(run.lk, run.memory, nullptr, nullptr, run.x);
    } catch (const ProgramExit& e) {
      return e.message();
    }
    // Reached only if the search returns normally, which then shows up as a wrong message in the
    // comparison.
    return std::string("no exit");
  };
  EXPECT_EQ(message(), "no treefile");
  // The file now exists, but zz is not among the names s1 to s4, so reading fails at a later point
  // than before.
  testing::write_file(run.com.treefile, "4 1\n(s1,s2,(s3,zz));\n");
  EXPECT_EQ(message(), "err tree file");
}

}  // namespace
}  // namespace tavlik
