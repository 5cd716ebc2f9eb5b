#include "search/add_species.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "base/fatal_error.h"
#include "search_test_util.h"

namespace tavlik {
namespace {

using testing::clades;
using testing::splits;
using testing::tree_from_branches;
using testing::valid_tree;

using Edge = std::pair<int, int>;

std::multiset<Edge> edges_of(const TreeState& t) {
  std::multiset<Edge> e;
  for (int b = 0; b < t.tree.nbranch; b++)
    e.insert({t.tree.branch_nodes[b][0], t.tree.branch_nodes[b][1]});
  return e;
}

// Undoes an insertion of species `is` on the edge list alone: drops tip is and node is + 1
// (joining its father to its other son), then numbers every node above is + 1 down by 2.
std::pair<std::multiset<Edge>, int> without_species(const TreeState& t, int is) {
  const int joint = is + 1;
  int father = -1, other = -1;
  std::vector<Edge> kept;
  for (const Edge& e : edges_of(t)) {
    if (e.second == joint)
      father = e.first;
    else if (e.first == joint && e.second != is)
      other = e.second;
    else if (e.first != joint)
      kept.push_back(e);
  }
  int root = t.tree.root;
  if (father >= 0)
    kept.push_back({father, other});
  else
    root = other;  // the species was the outgroup
  auto down = [joint](int v) { return v > joint ? v - 2 : v; };
  std::multiset<Edge> out;
  for (const Edge& e : kept) out.insert({down(e.first), down(e.second)});
  return {out, down(root)};
}

TEST(AddSpecies, NumbersTheNewTipAndNodeAndShiftsInteriorNodes) {
  // Unrooted 4 tips: root 4 over 0, 1 and 5; node 5 over 2 and 3. Species 4 goes on branch 3
  // (5 -> 2): interior nodes 4, 5 become 6, 7; the new node 5 sits under 7 and over 2 and 4.
  TreeState t = tree_from_branches(6, 4, {{4, 0}, {4, 1}, {4, 5}, {5, 2}, {5, 3}});
  ASSERT_EQ(AddSpecies(t, 4, 3, 0), 0);
  const std::vector<Edge> want = {{6, 0}, {6, 1}, {6, 7}, {7, 5}, {7, 3}, {5, 2}, {5, 4}};
  ASSERT_EQ(t.tree.nbranch, 7);
  for (int b = 0; b < 7; b++)
    EXPECT_EQ(Edge(t.tree.branch_nodes[b][0], t.tree.branch_nodes[b][1]), want[b]) << b;
  EXPECT_EQ(t.tree.root, 6);
  EXPECT_EQ(t.nodes[5].nchild, 2);
  EXPECT_EQ(t.nodes[5].child[0], 2);  // the old far node first, then the new tip
  EXPECT_EQ(t.nodes[5].child[1], 4);
  EXPECT_TRUE(valid_tree(t, 5, 3));

  // With a clock, position nbranch makes the species an outgroup under the new root.
  TreeState r = tree_from_branches(4, 2, {{2, 0}, {2, 1}});
  ASSERT_EQ(AddSpecies(r, 2, 2, 1), 0);
  EXPECT_EQ(r.tree.root, 3);
  EXPECT_EQ(edges_of(r), (std::multiset<Edge>{{4, 0}, {4, 1}, {3, 4}, {3, 2}}));
  EXPECT_TRUE(valid_tree(r, 3, 2));
}

TEST(AddSpecies, RefusesPositionsThatAreNotBranches) {
  struct Case {
    int ib, clock, status;
  };
  // The star of 0, 1, 2 has branches 0..2; 3 is the outgroup slot (clock only).
  const Case cases[] = {{-1, 0, -1}, {3, 0, -1}, {4, 0, -1}, {5, 0, -1},
                        {-1, 1, -1}, {4, 1, -1}, {2, 0, 0},  {3, 1, 0}};
  for (const Case& c : cases) {
    TreeState t = tree_from_branches(5, 3, {{3, 0}, {3, 1}, {3, 2}});
    const auto before = edges_of(t);
    EXPECT_EQ(AddSpecies(t, 3, c.ib, c.clock), c.status) << c.ib << " clock " << c.clock;
    if (c.status != 0) {
      EXPECT_EQ(edges_of(t), before);
      EXPECT_EQ(t.tree.root, 3);
    } else {
      EXPECT_EQ(t.tree.nbranch, 5);
      EXPECT_EQ(t.tree.nnode, 6);
      EXPECT_EQ(t.nodes[3].parent, 4);
    }
  }
}

// Every order of insertions from the start tree up to `ntips` tips: each step is checked, and
// the trees at the end are counted by topology.
void insert_everywhere(TreeState& t, int is, int ntips, int clock,
                       std::set<std::set<uint64_t>>& seen, int& count) {
  if (is == ntips) {
    seen.insert(clock ? clades(t, ntips) : splits(t, ntips));
    count++;
    return;
  }
  const int npos = t.tree.nbranch + (clock ? 1 : 0);
  for (int j = 0; j < npos; j++) {
    TreeState c = t;
    c.ns = is + 1;
    ASSERT_EQ(AddSpecies(c, is, j, clock), 0);
    ASSERT_TRUE(valid_tree(c, is + 1, clock ? 2 : 3)) << "species " << is << " at " << j;
    const auto [edges, root] = without_species(c, is);
    ASSERT_EQ(edges, edges_of(t)) << "species " << is << " at " << j;
    ASSERT_EQ(root, t.tree.root);
    insert_everywhere(c, is + 1, ntips, clock, seen, count);
  }
}

TEST(AddSpecies, EveryInsertionOrderGivesEveryTopologyOnce) {
  // (2n-5)!! unrooted trees of n tips, (2n-3)!! rooted ones.
  {
    TreeState t = tree_from_branches(7, 3, {{3, 0}, {3, 1}, {3, 2}});
    std::set<std::set<uint64_t>> seen;
    int count = 0;
    insert_everywhere(t, 3, 7, 0, seen, count);
    EXPECT_EQ(count, 3 * 5 * 7 * 9);
    EXPECT_EQ(seen.size(), 945u);
  }
  {
    TreeState t = tree_from_branches(6, 2, {{2, 0}, {2, 1}});
    std::set<std::set<uint64_t>> seen;
    int count = 0;
    insert_everywhere(t, 2, 6, 1, seen, count);
    EXPECT_EQ(count, 3 * 5 * 7 * 9);
    EXPECT_EQ(seen.size(), 945u);
  }
}

TEST(AddSpecies, EndsTheRunWhenTheNodeArrayIsFull) {
  TreeState t = tree_from_branches(3, 3, {{3, 0}, {3, 1}, {3, 2}});
  try {
    AddSpecies(t, 3, 0, 0);
    FAIL() << "no error";
  } catch (const ProgramExit& e) {
    EXPECT_NE(e.message().find("no room for species 4"), std::string::npos) << e.message();
  }
}

// The 4-tip tree of five branches; species 4 is added in the tests below.
TreeState four_tips() {
  return tree_from_branches(5, 4, {{4, 0}, {4, 1}, {4, 5}, {5, 2}, {5, 3}});
}

TEST(InsertAtBestPlace, KeepsTheBestAndBreaksTiesByTheDraw) {
  struct Case {
    std::vector<double> scores;  // by position
    double p;                    // chance that an equal score replaces the kept one
    int branch;
    bool tie;
  };
  const Case cases[] = {
      {{4, 3, 5, 6, 7}, 0.0, 1, false},  // strict minimum
      {{5, 3, 3, 4, 9}, 0.0, 1, true},   // equal later score kept out
      {{5, 3, 3, 4, 9}, 1.0, 2, false},  // equal later score replaces, tie cleared
      {{3, 3, 2, 8, 8}, 0.0, 2, false},  // a tie, then a strictly smaller score
      {{2, 2, 2, 2, 2}, 0.0, 0, true},  {{2, 2, 2, 2, 2}, 1.0, 4, false},
      {{9, 8, 7, 6, 5}, 0.0, 4, false},
  };
  for (const Case& c : cases) {
    TreeState t = four_tips(), saved = four_tips();
    RandomState rng;
    std::vector<int> asked, kept;
    const InsertionResult r = insert_at_best_place(
        t, saved, 4, 0, c.p, rng,
        [&](TreeState& cand, int j) {
          asked.push_back(j);
          EXPECT_EQ(cand.ns, 5);
          EXPECT_TRUE(valid_tree(cand, 5, 3));
          return c.scores[j];
        },
        [&](const TreeState&, int j, double s) {
          kept.push_back(j);
          EXPECT_EQ(s, c.scores[j]);
        });
    EXPECT_EQ(asked, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(r.branch, c.branch);
    EXPECT_EQ(r.tie, c.tie);
    EXPECT_EQ(r.score, c.scores[c.branch]);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back(), c.branch);
    // The tree left behind is the kept candidate.
    TreeState want = four_tips();
    ASSERT_EQ(AddSpecies(want, 4, c.branch, 0), 0);
    EXPECT_EQ(splits(t, 5), splits(want, 5));
    EXPECT_EQ(t.ns, 5);
  }
}

TEST(InsertAtBestPlace, DrawsOnlyOnEqualScores) {
  // Scores 3, 1, 1, 2, 1: two positions equal the kept score, so two draws are taken.
  const std::vector<double> scores = {3, 1, 1, 2, 1};
  TreeState t = four_tips(), saved = four_tips();
  RandomState rng, expect;
  insert_at_best_place(t, saved, 4, 0, 0.1, rng, [&](TreeState&, int j) { return scores[j]; });
  Uniform01(expect);
  Uniform01(expect);
  EXPECT_EQ(rng.x, expect.x);
  EXPECT_EQ(rng.y, expect.y);
  EXPECT_EQ(rng.z, expect.z);
}

TEST(InsertAtBestPlace, WithAClockAlsoTriesTheOutgroup) {
  // Rooted: root 3 over tip 0 and node 4; node 4 over tips 1 and 2. Four positions and the
  // outgroup.
  TreeState t = tree_from_branches(4, 3, {{3, 0}, {3, 4}, {4, 1}, {4, 2}});
  TreeState saved = t;
  RandomState rng;
  int calls = 0;
  const InsertionResult r =
      insert_at_best_place(t, saved, 3, 1, 0.0, rng, [&](TreeState& c, int j) {
        calls++;
        EXPECT_TRUE(valid_tree(c, 4, 2));
        return j == 4 ? 0.0 : 1.0;
      });
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(r.branch, 4);
  EXPECT_EQ(t.tree.root, 4);  // the new node above the old root (now 5)
  EXPECT_EQ(t.nodes[4].child[1], 3);
}

}  // namespace
}  // namespace tavlik
