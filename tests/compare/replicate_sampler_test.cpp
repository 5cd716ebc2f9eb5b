// Site lists of the genes and the replicates drawn from them.
#include "compare/replicate_sampler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fatal_error.h"
#include "compare/compare_test_util.h"

namespace tavlik {
namespace {

using testing::CompareCase;
using testing::make_case;

TEST(GeneSites, EachPatternStandsForItsWeightInSitesGeneByGene) {
  const CompareCase c = make_case(2, {{2, 1}, {3}, {1, 2}}, 0.1, 1);
  const GeneSites s = build_gene_sites(c.data, 2);
  EXPECT_EQ(s.first, (std::vector<int>{0, 3, 6, 9}));
  // Offsets of the rows of patterns 0, 0, 1 | 2, 2, 2 | 3, 4, 4 with two trees a row.
  EXPECT_EQ(s.row, (std::vector<int>{0, 0, 2, 4, 4, 4, 6, 8, 8}));
}

TEST(GeneSites, AGeneWhoseWeightsDoNotAddUpEndsTheRun) {
  CompareCase c = make_case(2, {{2, 1}, {3}}, 0.1, 1);
  c.data.lgene[0] = 4;  // the gene claims a site its patterns do not hold
  try {
    build_gene_sites(c.data, 2);
    FAIL() << "accepted";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.message(), "rell: # sites for gene");
    EXPECT_EQ(e.status(), -1);
  }
  // With one gene as well.
  CompareCase one = make_case(2, {{2, 1}}, 0.1, 1);
  one.data.pattern_weight[1] = 2;
  EXPECT_THROW(build_gene_sites(one.data, 2), ProgramExit);
}

// Gene 1's sites are worth 1 under the first tree, gene 2's 1000: a replicate that took exactly
// as many sites from each gene as it has is worth 3 + 1000 * 5 whichever sites it took.
TEST(ReplicateSampler, EveryGeneResamplesItsOwnNumberOfSites) {
  CompareCase c = make_case(2, {{1, 2}, {4, 1}}, 0.5, 2);
  for (int p = 0; p < c.data.npatt; p++) c.lnl.values[p * 2] = p < 2 ? 1.0 : 1000.0;
  const GeneSites s = build_gene_sites(c.data, 2);
  const ReplicateSampler sampler(c.lnl, s);
  const UniformCycles cycles;
  RandomState start;
  UniformCursor cursor(cycles, start);
  double acc[2];
  bool second_varies = false;
  double first_second = 0;
  for (int r = 0; r < 2000; r++) {
    sampler.draw(cursor, acc);
    ASSERT_EQ(acc[0], 3 + 1000 * 5) << "replicate " << r;
    if (r == 0) first_second = acc[1];
    second_varies |= acc[1] != first_second;
  }
  EXPECT_TRUE(second_varies) << "the second tree's sites differ, so its replicates must";
  EXPECT_EQ(cursor.state(), uniform_skip_ahead(start, 2000 * 8));
}

// The sampler's fixed-size and general forms add the same values in the same order.
TEST(ReplicateSampler, AnyNumberOfTreesGivesTheSameSumsAsEachTreeAlone) {
  const UniformCycles cycles;
  for (int T : {2, 5, 8, 9, 12}) {
    const CompareCase c = make_case(T, {{700, 3, 9, 1}, {250, 40}}, 0.5, 7);
    const GeneSites s = build_gene_sites(c.data, T);
    const ReplicateSampler sampler(c.lnl, s);
    UniformCursor a(cycles, RandomState{});
    RandomState serial;
    std::vector<double> acc(T);
    for (int r = 0; r < 3; r++) {
      sampler.draw(a, acc.data());
      std::vector<double> want(T, 0.0);
      for (int g = 0; g < 2; g++) {
        const int C = s.count(g);
        for (int i = 0; i < C; i++) {
          const int row = s.row[s.first[g] + static_cast<int>(Uniform01(serial) * C)];
          for (int t = 0; t < T; t++) want[t] += c.lnl.values[row + t];
        }
      }
      ASSERT_EQ(acc, want) << T << " trees, replicate " << r;
    }
  }
}

}  // namespace
}  // namespace tavlik
