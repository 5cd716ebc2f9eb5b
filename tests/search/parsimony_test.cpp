#include "search/parsimony.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/fatal_error.h"
#include "search/add_species.h"
#include "search_test_util.h"
#include "support/phylo_reference.h"

namespace tavlik {
namespace {

using testing::CapturedConsole;
using testing::data_from_columns;
using testing::splits;
using testing::tree_from_branches;
using testing::tree_from_parents;
using testing::valid_tree;

// Fewest changes over the tree at one site: every assignment of states to the nodes with sons,
// edges read from the branch list alone.
int brute_force_steps(const TreeState& t, const std::vector<int>& tip_state) {
  const Tree& tr = t.tree;
  std::vector<int> interior;
  std::vector<int> state(t.capacity(), -1);
  for (int b = 0; b < tr.nbranch; b++) {
    const int p = tr.branch_nodes[b][0];
    if (state[p] == -1) state[p] = 0, interior.push_back(p);
  }
  for (int b = 0; b < tr.nbranch; b++) {
    const int c = tr.branch_nodes[b][1];
    if (state[c] == -1) state[c] = tip_state[c];
  }
  long total = 1;
  for (size_t i = 0; i < interior.size(); i++) total *= 4;
  int best = 1 << 30;
  for (long code = 0; code < total; code++) {
    long c = code;
    for (int v : interior) state[v] = static_cast<int>(c % 4), c /= 4;
    int changes = 0;
    for (int b = 0; b < tr.nbranch; b++)
      changes += state[tr.branch_nodes[b][0]] != state[tr.branch_nodes[b][1]];
    best = std::min(best, changes);
  }
  return best;
}

double brute_force_length(const TreeState& t, const SequenceData& d) {
  double total = 0;
  for (int h = 0; h < d.npatt; h++) {
    std::vector<int> tips(t.capacity(), 0);
    for (int i = 0; i < d.ns; i++) tips[i] = d.seqs[i][h];
    total += d.pattern_weight[h] * brute_force_steps(t, tips);
  }
  return total;
}

struct HandCase {
  const char* label;
  int root;
  std::vector<std::pair<int, int>> branches;
  std::vector<std::string> columns;
  std::vector<double> weights;
  double length;
  bool bifurcating;
};

TEST(TreeLengthMP, HandCountedLengths) {
  const HandCase cases[] = {
      // Root 4 over 0, 1, 5; node 5 over 2, 3.
      // TTCC: 5={C} 0; root T,T,{C}: two meet -> 1.        weight 3 -> 3
      // TCTC: 5={T,C} 1; root T,C,{TC}: pairs meet -> 1.   2 steps, weight 2 -> 4
      // TTTT: 0.
      // TCAG: 5={A,G} 1; root T,C,{AG}: none meet -> 2.    3 steps, weight 4 -> 12
      {"unrooted binary",
       4,
       {{4, 0}, {4, 1}, {4, 5}, {5, 2}, {5, 3}},
       {"TTCC", "TCTC", "TTTT", "TCAG"},
       {3, 2, 1, 4},
       19,
       true},
      // Root 4 over 5 and 6; 5 over 0, 1; 6 over 2, 3.
      // TCTC: {TC} 1 + {TC} 1, meet at root -> 2.   TTCC: {T}, {C}, union -> 1.
      // TCAG: 1 + 1 + 1 = 3.   TTTC: {T} 0, {TC} 1, meet -> 1.   Total 7.
      {"rooted binary",
       4,
       {{4, 5}, {4, 6}, {5, 0}, {5, 1}, {6, 2}, {6, 3}},
       {"TCTC", "TTCC", "TCAG", "TTTC"},
       {1, 1, 1, 1},
       7,
       true},
      // Star of four: TTCA -> 4 sons, T held by 2 -> 2.  TCAG -> 3.  TTTT -> 0.  TTCC -> 2.
      {"star of four",
       4,
       {{4, 0}, {4, 1}, {4, 2}, {4, 3}},
       {"TTCA", "TCAG", "TTTT", "TTCC"},
       {1, 1, 1, 1},
       7,
       false},
      // Root 5 over 0, 1, 6; node 6 over 2, 3, 4.
      // TCAAG: 6 sons A,A,G -> {A} 1; root T,C,{A} -> 2; total 3.
      // TTCCC: 6 {C} 0; root T,T,{C} -> 1.   ACGTT: 6 G,T,T -> {T} 1; root A,C,{T} -> 2; 3.
      {"trifurcation below the root",
       5,
       {{5, 0}, {5, 1}, {5, 6}, {6, 2}, {6, 3}, {6, 4}},
       {"TCAAG", "TTCCC", "ACGTT"},
       {1, 1, 1},
       7,
       false},
      // Root 4 with one son 5; 5 over 0, 1, 6; 6 over 2, 3. Seven nodes for four tips, as many
      // as a bifurcating tree, yet not one.
      // TTCC: 6 {C} 0; 5 T,T,{C} -> 1; root 0.   TCAG: 6 {AG} 1; 5 T,C,{AG} -> 2; 3.  Total 4.
      {"root with one son",
       4,
       {{4, 5}, {5, 0}, {5, 1}, {5, 6}, {6, 2}, {6, 3}},
       {"TTCC", "TCAG"},
       {1, 1},
       4,
       false},
  };
  for (const HandCase& c : cases) {
    const SequenceData d = data_from_columns(c.columns, c.weights);
    const TreeState t = tree_from_branches(d.ns, c.root, c.branches);
    ParsimonyScratch s;
    EXPECT_EQ(is_bifurcating(t), c.bifurcating) << c.label;
    EXPECT_EQ(TreeLengthMP(t, d, s), c.length) << c.label;
    EXPECT_EQ(TreeLengthMP(t, d, s, ParsimonyMode::kLists), c.length) << c.label;
    if (c.bifurcating) {
      EXPECT_EQ(TreeLengthMP(t, d, s, ParsimonyMode::kSets), c.length) << c.label;
    }
    EXPECT_EQ(brute_force_length(t, d), c.length) << c.label;
  }
}

// Removes interior node v (not the root): its sons go to its father; nodes above v move down.
void collapse(std::vector<int>& parent, int v) {
  for (int& p : parent)
    if (p == v) p = parent[v];
  parent.erase(parent.begin() + v);
  for (int& p : parent)
    if (p > v) p--;
}

enum class Shape { kRooted, kUnrooted, kMultifurcating, kOneSonRoot };

std::vector<int> random_shape(Shape shape, int ns, std::mt19937& rng) {
  std::vector<int> parent = testing::random_tree(ns, 0.1, 0.2, rng).parent;
  auto root = [&] {
    return static_cast<int>(std::find(parent.begin(), parent.end(), -1) - parent.begin());
  };
  auto interior_son_of_root = [&] {
    for (int v = ns; v < static_cast<int>(parent.size()); v++)
      if (parent[v] == root()) return v;
    return -1;
  };
  switch (shape) {
    case Shape::kRooted:
      break;
    case Shape::kUnrooted:
      collapse(parent, interior_son_of_root());
      break;
    case Shape::kMultifurcating:
      // Two interior sons of the root go (the root then has four or more sons), then each
      // other interior node by a coin.
      collapse(parent, interior_son_of_root());
      collapse(parent, interior_son_of_root());
      for (int v = static_cast<int>(parent.size()) - 1; v >= ns; v--)
        if (parent[v] >= 0 && rng() % 2) collapse(parent, v);
      break;
    case Shape::kOneSonRoot: {
      // One interior node collapsed, then a new root above: as many nodes as a binary tree.
      const int v = interior_son_of_root();
      if (v >= 0) collapse(parent, v);
      const int old = root();
      parent[old] = static_cast<int>(parent.size());
      parent.push_back(-1);
      break;
    }
  }
  return parent;
}

TEST(TreeLengthMP, EqualsTheBruteForceMinimumOnRandomTrees) {
  std::mt19937 rng(20261222);
  const Shape shapes[] = {Shape::kRooted, Shape::kUnrooted, Shape::kMultifurcating,
                          Shape::kOneSonRoot};
  int trees = 0, multifurcating = 0;
  for (Shape shape : shapes)
    for (int ns = 4; ns <= 6; ns++)
      for (int rep = 0; rep < 4; rep++) {
        const std::vector<int> parent = random_shape(shape, ns, rng);
        std::vector<std::string> columns;
        std::vector<double> weights;
        const int nstates = 2 + rep % 3;
        for (int h = 0; h < 25; h++) {
          std::string col;
          for (int i = 0; i < ns; i++) col += "TCAG"[rng() % nstates];
          columns.push_back(col);
          weights.push_back(1 + static_cast<double>(rng() % 3));
        }
        const SequenceData d = data_from_columns(columns, weights);
        const TreeState t = tree_from_parents(ns, parent);
        ParsimonyScratch s;
        const double want = brute_force_length(t, d);
        const bool binary = shape == Shape::kRooted || shape == Shape::kUnrooted;
        if (binary || shape == Shape::kOneSonRoot) {
          EXPECT_EQ(is_bifurcating(t), binary);
        }
        multifurcating += !is_bifurcating(t);
        EXPECT_EQ(TreeLengthMP(t, d, s), want) << static_cast<int>(shape) << " ns " << ns;
        EXPECT_EQ(TreeLengthMP(t, d, s, ParsimonyMode::kLists), want);
        if (is_bifurcating(t)) {
          EXPECT_EQ(TreeLengthMP(t, d, s, ParsimonyMode::kSets), want);
        }
        trees++;
      }
  EXPECT_EQ(trees, 48);
  EXPECT_EQ(multifurcating, 24);
}

TEST(TreeLengthMP, RefusesWhatItCannotCount) {
  const SequenceData d = data_from_columns({"TCAG"}, {1});
  const TreeState star = tree_from_branches(4, 4, {{4, 0}, {4, 1}, {4, 2}, {4, 3}});
  SequenceData ambiguous = d;
  ambiguous.seqs[2][0] = 'R';
  struct Case {
    const char* label;
    const SequenceData* data;
    ParsimonyMode mode;
    const char* message;
  };
  const Case cases[] = {
      {"sets on a star", &d, ParsimonyMode::kSets, "Fitch sets need a bifurcating tree"},
      {"ambiguity", &ambiguous, ParsimonyMode::kChoose,
       "sequence 3 has no state code at pattern 1"},
  };
  for (const Case& c : cases) {
    ParsimonyScratch s;
    try {
      TreeLengthMP(star, *c.data, s, c.mode);
      ADD_FAILURE() << c.label << ": no error";
    } catch (const ProgramExit& e) {
      EXPECT_NE(e.message().find(c.message), std::string::npos) << c.label << ": " << e.message();
    }
  }
}

// Random clean data: `ncol` columns of `ns` bases with weights 1..4.
SequenceData random_data(int ns, int ncol, std::mt19937& rng) {
  std::vector<std::string> columns;
  std::vector<double> weights;
  for (int h = 0; h < ncol; h++) {
    std::string col;
    for (int i = 0; i < ns; i++) col += "TCAG"[rng() % 4];
    columns.push_back(col);
    weights.push_back(1 + static_cast<double>(rng() % 4));
  }
  return data_from_columns(columns, weights);
}

TEST(MPScore, AgreesWithAFullCountForEveryCandidate) {
  std::mt19937 rng(7);
  for (int rep = 0; rep < 5; rep++) {
    const int ns = 9;
    const SequenceData d = random_data(ns, 40, rng);
    ParsimonyTables tables = make_parsimony_tables(d);
    ParsimonyScratch s;
    TreeState t = tree_from_branches(ns, 3, {{3, 0}, {3, 1}, {3, 2}});
    t.ns = 3;
    EXPECT_EQ(MPScore(t, 2, d, tables, false), TreeLengthMP(t, d, s));
    for (int is = 3; is < ns; is++) {
      for (int k = 0; k < t.tree.nbranch; k++) {
        TreeState c = t;
        c.ns = is + 1;
        ASSERT_EQ(AddSpecies(c, is, k, 0), 0);
        EXPECT_EQ(MPScore(c, is, d, tables, false), TreeLengthMP(c, d, s))
            << "species " << is << " branch " << k;
      }
      const int k = static_cast<int>(rng() % static_cast<unsigned>(t.tree.nbranch));
      t.ns = is + 1;
      ASSERT_EQ(AddSpecies(t, is, k, 0), 0);
      EXPECT_EQ(MPScore(t, is, d, tables, true), TreeLengthMP(t, d, s));
    }
  }
}

// JC69 transition probabilities over a branch of length t (expected changes per site).
void jc69(int, double t, double P[16]) {
  const double e = std::exp(-4.0 * t / 3.0);
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) P[i * 4 + j] = i == j ? 0.25 + 0.75 * e : 0.25 - 0.25 * e;
}

// Simulated sites on `tree`, collapsed into patterns with weights.
SequenceData simulated_data(const testing::RefTree& tree, int nsites, std::mt19937& rng) {
  const double freq[4] = {0.25, 0.25, 0.25, 0.25};
  const auto seqs = testing::simulate_alignment(
      tree, nsites, freq, jc69, [](std::mt19937&) { return 1.0; }, rng);
  std::map<std::string, double> patterns;
  for (int s = 0; s < nsites; s++) {
    std::string col;
    for (int i = 0; i < tree.ntips; i++) col += "TCAG"[seqs[i][s]];
    patterns[col] += 1;
  }
  std::vector<std::string> columns;
  std::vector<double> weights;
  for (const auto& [col, w] : patterns) columns.push_back(col), weights.push_back(w);
  return data_from_columns(columns, weights);
}

TEST(StepwiseAdditionMP, FindsTheTrueTreeOfCleanSimulatedData) {
  std::mt19937 rng(424242);
  for (int rep = 0; rep < 4; rep++) {
    const testing::RefTree truth = testing::random_tree(8, 0.04, 0.12, rng);
    const SequenceData d = simulated_data(truth, 400, rng);
    ASSERT_LT(d.npatt, 400);  // some columns merged, so the weights matter
    TreeState t(8);
    RunOptions com;
    com.noisy = 1;
    RandomState rs;
    CapturedConsole cc;
    ASSERT_EQ(StepwiseAdditionMP(t, d, com, rs, cc.console), 0);
    EXPECT_EQ(t.ns, 8);
    EXPECT_TRUE(valid_tree(t, 8, 3));
    const TreeState true_tree = tree_from_parents(8, truth.parent);
    EXPECT_EQ(splits(t, 8), splits(true_tree, 8)) << "replicate " << rep;
    ParsimonyScratch s;
    EXPECT_EQ(t.tree.lnL, TreeLengthMP(t, d, s));
    EXPECT_EQ(t.tree.lnL, TreeLengthMP(true_tree, d, s));
    const std::string text = cc.text();
    const std::string last = format_text("\r  Added 8 [%5.0f steps]", t.tree.lnL);
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
    size_t at = 0;
    for (int is = 4; is <= 8; is++) {
      at = text.find("\r  Added " + std::to_string(is) + " [", at);
      EXPECT_NE(at, std::string::npos) << is;
    }
  }
}

TEST(StepwiseAdditionMP, BreaksTiesByTheProgramsDrawsAndCountsTiedStages) {
  // Every place scores 0 steps. At each stage the first branch is kept unless an equal one
  // draws below 0.1; the stage counts as tied when the last draw did not replace.
  const SequenceData d = data_from_columns({"TTTTTT"}, {5});
  TreeState t(6);
  RunOptions com;
  com.noisy = 3;
  RandomState rs;
  CapturedConsole cc;
  ASSERT_EQ(StepwiseAdditionMP(t, d, com, rs, cc.console), 0);

  RandomState draws;
  TreeState want = tree_from_branches(6, 3, {{3, 0}, {3, 1}, {3, 2}});
  int tied = 0;
  for (int is = 3; is < 6; is++) {
    int best = 0;
    bool tie = false;
    for (int j = 1; j < want.tree.nbranch; j++) {
      const bool replace = Uniform01(draws) < 0.1;
      if (replace) best = j;
      tie = !replace;
    }
    tied += tie;
    ASSERT_EQ(AddSpecies(want, is, best, 0), 0);
  }
  EXPECT_EQ(splits(t, 6), splits(want, 6));
  // Same insertions in the same order: the very same branch list.
  ASSERT_EQ(t.tree.nbranch, want.tree.nbranch);
  EXPECT_EQ(t.tree.root, want.tree.root);
  for (int b = 0; b < t.tree.nbranch; b++)
    EXPECT_EQ(t.tree.branch_nodes[b], want.tree.branch_nodes[b]);
  EXPECT_EQ(cc.text(), format_text("\n       88 bytes for MP (U0 & N0)\n"
                                   "\r  Added 4 [    0 steps]\r  Added 5 [    0 steps]"
                                   "\r  Added 6 [    0 steps]  %d stages with ties, ",
                                   tied));
  EXPECT_EQ(t.tree.lnL, 0);
}

TEST(StepwiseAdditionMP, ThreeSpeciesGiveTheStarAndItsLength) {
  // TCA at the star: 2 steps; TTC: 1; weights 2 and 3 -> 7.
  const SequenceData d = data_from_columns({"TCA", "TTC"}, {2, 3});
  TreeState t(3);
  RunOptions com;
  RandomState rs;
  CapturedConsole cc;
  ASSERT_EQ(StepwiseAdditionMP(t, d, com, rs, cc.console), 0);
  EXPECT_TRUE(valid_tree(t, 3, 3));
  EXPECT_EQ(t.tree.lnL, 7);
  EXPECT_EQ(cc.text(), "");
}

TEST(StepwiseAdditionMP, RefusesTooFewSpeciesASmallTreeAndAmbiguities) {
  struct Case {
    const char* label;
    std::string column;
    int tree_ns;
    int gap_at;  // sequence given a gap, or -1
    const char* message;
  };
  const Case cases[] = {
      {"two species", "TC", 3, -1, "needs 3 or more sequences"},
      {"small node array", "TCAG", 3, -1, "the tree holds 5 nodes, not 7"},
      {"gap in a start species", "TCAG", 4, 1, "sequence 2 has no state code at pattern 2"},
      {"gap in an added species", "TCAGT", 5, 3, "sequence 4 has no state code at pattern 2"},
  };
  for (const Case& c : cases) {
    SequenceData d = data_from_columns({c.column, c.column}, {1, 1});
    if (c.gap_at >= 0) d.seqs[c.gap_at][1] = '-';
    TreeState t(c.tree_ns);
    RunOptions com;
    RandomState rs;
    CapturedConsole cc;
    try {
      StepwiseAdditionMP(t, d, com, rs, cc.console);
      ADD_FAILURE() << c.label << ": no error";
    } catch (const ProgramExit& e) {
      EXPECT_NE(e.message().find(c.message), std::string::npos) << c.label << ": " << e.message();
    }
  }
}

}  // namespace
}  // namespace tavlik
