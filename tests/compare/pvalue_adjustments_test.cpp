// The p-value adjustments against plain per-site loops over Uniform01, and the same numbers for
// any thread count.
#include "compare/pvalue_adjustments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compare/compare_test_util.h"
#include "compare/rell_reference.h"
#include "support/test_support.h"

namespace tavlik {
namespace {

using testing::CompareCase;
using testing::make_case;

TEST(AdjustmentIteration, OneIterationEqualsThePlainLoops) {
  const CompareCase c = make_case(3, {{3, 1, 5, 2, 1, 4, 7, 1}, {2, 6, 3, 5}}, 0.4, 23);
  ASSERT_EQ(c.data.ls, 40);
  const TreeStatistics stats = tree_statistics(c.lnl, c.data.pattern_weight, c.data.ls);
  const GeneSites sites = build_gene_sites(c.data, 3);
  const ReplicateSampler sampler(c.lnl, sites);
  const UniformCycles cycles;
  RandomState start;
  for (int i = 0; i < 11; i++) Uniform01(start);
  UniformCursor cursor(cycles, start);
  IterationWork work(3);
  const double m = (stats.lnL[0] + stats.lnL[1] + stats.lnL[2]) / 3;
  const AdjustmentMinima got = adjustment_iteration(sampler, cursor, stats, m, work);

  RandomState rng = start;
  const testing::RefIteration want = testing::ref_iteration(c, testing::ref_statistics(c), rng);
  EXPECT_EQ(work.S, want.S);
  EXPECT_EQ(work.sigma, want.sigma);
  const double minima[6] = {got.fst_old, got.fst, got.fst_nw, got.fht_old, got.fht, got.fht_nw};
  for (int i = 0; i < 6; i++) EXPECT_EQ(minima[i], want.minimum[i]) << "minimum " << i;
  EXPECT_EQ(cursor.state(), rng);
  EXPECT_EQ(rng, uniform_skip_ahead(start, 10000 * 40));
}

struct Adjusted {
  AdjustedPvalues p;
  std::string records, console;
  RandomState after;
};

Adjusted adjust(const CompareCase& c, RandomState rng, int threads) {
  const TreeStatistics stats = tree_statistics(c.lnl, c.data.pattern_weight, c.data.ls);
  const GeneSites sites = build_gene_sites(c.data, c.lnl.ntree);
  const ReplicateSampler sampler(c.lnl, sites);
  const UniformCycles cycles;
  Adjusted a;
  std::FILE* records = std::tmpfile();
  a.console = testing::capture_output([&](std::FILE* con) {
    a.p = pvalue_adjustments(sampler, cycles, stats, rng, threads, records, con);
  });
  a.records = testing::slurp_stream(records);
  std::fclose(records);
  a.after = rng;
  return a;
}

// All 1000 iterations of a small case, serially from Uniform01: the same counters, the same
// "varLkl.out" records and the stream left at the same place, on one thread and on several.
TEST(PvalueAdjustments, AllIterationsEqualThePlainLoopsOnAnyThreadCount) {
  // Tree 4 is a copy of the best tree, so its statistics centred on the best are 0.
  CompareCase c = make_case(4, {{2, 1}, {1, 1}}, 0.01, 31);
  testing::copy_tree(c, testing::ref_statistics(c).best, 3);
  RandomState start;
  Uniform01(start);
  RandomState rng = start;
  const testing::RefStatistics s = testing::ref_statistics(c);
  const testing::RefAdjustments want = testing::ref_adjustments(c, s, rng, 1000);
  std::string progress;
  for (int j = 10; j <= 1000; j += 10)
    progress += format_text("\rBootstrapping... #%6d /%6d", j, 1000);
  for (int threads : {1, 4}) {
    const Adjusted got = adjust(c, start, threads);
    const std::vector<double>* p[6] = {&got.p.pAB1old, &got.p.pAB1, &got.p.pAB1nw,
                                       &got.p.pAB2old, &got.p.pAB2, &got.p.pAB2nw};
    for (int i = 0; i < 6; i++) {
      EXPECT_EQ(*p[i], want.p[i]) << "counter " << i << ", " << threads << " threads";
      for (int t = 0; t < 4; t++) {
        EXPECT_TRUE(testing::whole_thousandths((*p[i])[t])) << (*p[i])[t];
        if (t == s.best) {
          EXPECT_EQ((*p[i])[t], 0) << "the best tree is not counted";
        }
      }
    }
    EXPECT_EQ(got.records, want.records) << threads << " threads";
    EXPECT_EQ(got.console, progress);
    EXPECT_EQ(got.after, rng) << threads << " threads";
  }
  EXPECT_EQ(rng, uniform_skip_ahead(start, 1000ull * 10000 * 5));
  // The case is one where the statistics sometimes reach their minima and sometimes not.
  int between = 0;
  for (const auto& p : want.p)
    for (double v : p) between += v > 0.01 && v < 0.99;
  EXPECT_GE(between, 3);

  // Two records per iteration, one per tree other than the best.
  size_t records = 0;
  for (char ch : want.records) records += ch == '\n';
  EXPECT_EQ(records, 3000u);
}

TEST(PvalueAdjustments, EveryNumberIsTheSameForAnyThreadCount) {
  const CompareCase c = make_case(4, {{3, 1, 2, 1, 4, 1}}, 0.3, 41);
  const Adjusted one = adjust(c, RandomState{}, 1);
  for (int threads : {2, 3, 7, 16}) {
    const Adjusted n = adjust(c, RandomState{}, threads);
    EXPECT_EQ(n.p.pAB1old, one.p.pAB1old) << threads;
    EXPECT_EQ(n.p.pAB1, one.p.pAB1) << threads;
    EXPECT_EQ(n.p.pAB1nw, one.p.pAB1nw) << threads;
    EXPECT_EQ(n.p.pAB2old, one.p.pAB2old) << threads;
    EXPECT_EQ(n.p.pAB2, one.p.pAB2) << threads;
    EXPECT_EQ(n.p.pAB2nw, one.p.pAB2nw) << threads;
    EXPECT_EQ(n.records, one.records) << threads;
    EXPECT_EQ(n.console, one.console) << threads;
    EXPECT_EQ(n.after, one.after) << threads;
  }
  EXPECT_EQ(one.after, uniform_skip_ahead(RandomState{}, 1000ull * 10000 * 12));
}

}  // namespace
}  // namespace tavlik
