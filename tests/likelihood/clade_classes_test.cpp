// The distinct columns of clades against the columns themselves, read off the alignment tip by
// tip: on a tree as read, after moves of the root, and after the tree changed under the cache.
#include "likelihood/clade_classes.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "likelihood/branch_test_util.h"
#include "tree/reroot.h"

namespace tavlik {
namespace {

using testing::BranchCase;
using testing::simulated_run;

/// The tips of v's clade seen from `excluded`.
void clade_tips(const LikelihoodContext& ctx, int v, int excluded, std::vector<int>& tips) {
  const Node& node = ctx.tree.nodes[v];
  std::vector<int> next;
  for (int i = 0; i < node.nchild; i++) next.push_back(node.child[i]);
  if (node.parent >= 0) next.push_back(node.parent);
  bool any = false;
  for (int u : next)
    if (u != excluded) {
      any = true;
      clade_tips(ctx, u, v, tips);
    }
  if (!any) tips.push_back(v);
}

/// Checks the classes of every clade of the tree as it is now; counts the small ones.
void check_every_clade(const LikelihoodContext& ctx, CladeClassCache& cache, int* small) {
  const SequenceData& d = ctx.data;
  *small = 0;
  for (int v = 0; v < ctx.tree.tree.nnode; v++) {
    const Node& node = ctx.tree.nodes[v];
    std::vector<int> seen_from = {-1};
    for (int i = 0; i < node.nchild; i++) seen_from.push_back(node.child[i]);
    if (node.parent >= 0) seen_from.push_back(node.parent);
    for (int excluded : seen_from) {
      std::vector<int> tips;
      clade_tips(ctx, v, excluded, tips);
      // Each pattern's column over the clade, with its gene.
      std::vector<std::string> column(d.npatt);
      for (int g = 0; g < d.ngene; g++)
        for (int h = d.pattern_start[g]; h < d.pattern_start[g + 1]; h++) {
          column[h] = std::to_string(g) + ":";
          for (int tip : tips) column[h] += d.seqs[tip][h];
        }
      std::map<std::string, int> distinct;
      for (int h = 0; h < d.npatt; h++) distinct.emplace(column[h], h);
      const std::string where = "node " + std::to_string(v) + " seen from " +
                                std::to_string(excluded);
      const CladeClasses* c = cache.of(ctx, v, excluded);
      if (!c) {
        EXPECT_GT(static_cast<int>(distinct.size()), d.npatt / 4) << where;
        continue;
      }
      ++*small;
      ASSERT_EQ(c->count, static_cast<int>(distinct.size())) << where;
      ASSERT_EQ(static_cast<int>(c->first.size()), c->count) << where;
      std::map<std::string, int> class_of;
      for (int h = 0; h < d.npatt; h++) {
        const int w = c->slot[h];
        ASSERT_LT(w, c->count) << where;
        const auto [it, added] = class_of.emplace(column[h], w);
        ASSERT_EQ(it->second, w) << where << ": pattern " << h << " has another column's class";
        if (added) {
          ASSERT_EQ(c->first[w], h) << where << ": class " << w;
        }
      }
      for (int g = 0; g < d.ngene; g++)
        for (int h = d.pattern_start[g]; h < d.pattern_start[g + 1]; h++) {
          EXPECT_GE(c->slot[h], c->gene_first[g]) << where;
          EXPECT_LT(c->slot[h], c->gene_first[g + 1]) << where;
        }
    }
  }
}

/// Puts tip u where tip w was and w where u was (a different tree with the same nodes).
void swap_tips(TreeState& t, int u, int w) {
  const int pu = t.nodes[u].parent, pw = t.nodes[w].parent;
  for (int i = 0; i < t.nodes[pu].nchild; i++)
    if (t.nodes[pu].child[i] == u) t.nodes[pu].child[i] = w;
  for (int i = 0; i < t.nodes[pw].nchild; i++)
    if (t.nodes[pw].child[i] == w) t.nodes[pw].child[i] = u;
  t.nodes[u].parent = pw;
  t.nodes[w].parent = pu;
}

TEST(CladeClasses, AreTheDistinctColumnsOfEveryClade) {
  for (const BranchCase& c : {BranchCase{"hky85", HKY85, false, 1, 0, 0, true, 0, 9, 3000, 4},
                              BranchCase{"ambiguous_two_genes", HKY85, true, 2, 2, 0, false, 0, 8,
                                         3000, 5}}) {
    SCOPED_TRACE(c.label);
    auto run = simulated_run(c, 1);
    LikelihoodContext& ctx = *run->ctx;
    TreeState& t = ctx.tree;
    CladeClassCache cache;
    int small = 0;
    check_every_clade(ctx, cache, &small);
    EXPECT_GT(small, 0);
    // Moves of the root keep the clades (and what the cache found for them).
    const int root = t.tree.root;
    for (int v : {0, 3, t.tree.nnode - 2}) {
      MoveRootTo(t, v, false);
      check_every_clade(ctx, cache, &small);
    }
    MoveRootTo(t, root, false);
    // Another tree under the same cache: two tips of different parents change places.
    int u = 0, w = 1;
    while (t.nodes[w].parent == t.nodes[u].parent) w++;
    swap_tips(t, u, w);
    check_every_clade(ctx, cache, &small);
    EXPECT_GT(small, 0);
  }
}

}  // namespace
}  // namespace tavlik
