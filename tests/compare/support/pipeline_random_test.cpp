/*
 * Holds PipelineRandom to the stream of PlainGenerator, then holds its other routes, bulk filling
 * and jumping ahead, to the stream of single draws. Comparisons between streams are exact, so a
 * change in the last bit of a draw fails. The state under test is a table plus two positions;
 * tests that compare positions also compare later draws, since equal positions alone would not
 * show equal tables.
 */
#include "compare/support/pipeline_random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "compare/plain_generator.h"

namespace tavlik {
namespace {

using testing::PlainGenerator;

TEST(PipelineRandom, MatchesThePlainDefinition) {
  PipelineRandom g;
  PlainGenerator p;
  g.seed_random(123);
  p.seed(123);
  for (int k = 0; k < 2000; k++) ASSERT_EQ(g.uniform_random(), p.draw()) << k;
  // Reseeding keeps the positions, so both streams agree here only because both generators made
  // the same 2000 draws before it.
  g.seed_random(-77);
  p.seed(-77);
  for (int k = 0; k < 200; k++) ASSERT_EQ(g.uniform_random(), p.draw()) << k;
}

TEST(PipelineRandom, BulkDrawsEqualSingleDrawsAndKeepTheState) {
  PipelineRandom bulk, single;
  bulk.seed_random(123);
  single.seed_random(123);
  std::vector<std::uint32_t> buffer;
  for (std::size_t n : {1u, 7u, 24u, 55u, 56u, 1000u, 3u}) {
    // The buffer is reused over growing and shrinking sizes; each call must leave kHistory leading
    // words followed by exactly n new ones, also when 3 follows 1000.
    bulk.fill_raw(buffer, n);
    ASSERT_EQ(buffer.size(), PipelineRandom::kHistory + n);
    for (std::size_t k = 0; k < n; k++)
      ASSERT_EQ(raw_to_uniform(buffer[PipelineRandom::kHistory + k]), single.uniform_random())
          << n << " " << k;
    EXPECT_EQ(bulk.position_i(), single.position_i());
    EXPECT_EQ(bulk.position_j(), single.position_j());
  }
  std::vector<double> v(10);
  bulk.fill_uniform(v.data(), v.size());
  for (double x : v) EXPECT_EQ(x, single.uniform_random());
}

TEST(PipelineRandom, SeedingKeepsThePositions) {
  // A fresh generator: positions 0 and 31; the 3025 draws of seeding bring them back there.
  PipelineRandom fresh;
  EXPECT_EQ(fresh.position_i(), 0);
  EXPECT_EQ(fresh.position_j(), 31);
  fresh.seed_random(123);
  EXPECT_EQ(fresh.position_i(), 0);
  EXPECT_EQ(fresh.position_j(), 31);

  // Seeding makes 55 x 55 draws, which is whole turns of the table, so the offset left by earlier
  // draws survives it. For example 3 and 58 draws both leave offset 3, while 54 draws leave 54 and
  // give another stream.
  auto stream_after = [](int draws_before) {
    PipelineRandom g;
    g.seed_random(9);
    for (int k = 0; k < draws_before; k++) g.uniform_random();
    g.seed_random(123);
    std::vector<double> v(20);
    g.fill_uniform(v.data(), v.size());
    return v;
  };
  // Seeding twice in a row gives the same stream as seeding once.
  PipelineRandom twice, once;
  twice.seed_random(123);
  twice.seed_random(123);
  once.seed_random(123);
  for (int k = 0; k < 20; k++) EXPECT_EQ(twice.uniform_random(), once.uniform_random());
  // After reseeding, the stream depends on the draws before it modulo 55.
  EXPECT_EQ(stream_after(0), stream_after(55));
  EXPECT_EQ(stream_after(3), stream_after(58));
  EXPECT_NE(stream_after(0), stream_after(1));
  EXPECT_NE(stream_after(0), stream_after(54));
}

TEST(PipelineRandom, JumpingAheadLandsWhereTheDrawsWould) {
  PipelineRandom seeded;
  seeded.seed_random(123);
  ASSERT_TRUE(seeded.linear());
  for (std::uint64_t skip :
       {0ull, 1ull, 23ull, 24ull, 54ull, 55ull, 56ull, 1000ull, 123457ull, 3000001ull}) {
    PipelineRandom drawn = seeded, jumped = seeded;
    for (int k = 0; k < 17; k++) drawn.uniform_random();  // start somewhere in the table
    for (int k = 0; k < 17; k++) jumped.uniform_random();
    std::vector<std::uint32_t> buffer;
    // The bulk fill is the slow way to pass over skip numbers and serves as the reference for the
    // jump.
    drawn.fill_raw(buffer, skip);
    jumped.jump(skip);
    EXPECT_EQ(jumped.position_i(), drawn.position_i()) << skip;
    EXPECT_EQ(jumped.position_j(), drawn.position_j()) << skip;
    for (int k = 0; k < 200; k++)
      ASSERT_EQ(jumped.uniform_random(), drawn.uniform_random()) << skip << " " << k;
    // linear() held before the jump and must hold after it, so that a further jump starts from the
    // same condition.
    EXPECT_TRUE(jumped.linear());
  }
}

TEST(PipelineRandom, AnUnseededGeneratorSeedsItselfWith3127) {
  PipelineRandom a, b;
  EXPECT_FALSE(a.seeded());
  const double first = a.uniform_random();
  EXPECT_TRUE(a.seeded());
  b.seed_random(3127);
  EXPECT_EQ(first, b.uniform_random());
  PipelineRandom c, d;
  std::vector<std::uint32_t> buffer;
  // A bulk fill on an unseeded generator must seed it just as a single draw does.
  c.fill_raw(buffer, 5);
  d.seed_random(3127);
  for (int k = 0; k < 5; k++)
    EXPECT_EQ(raw_to_uniform(buffer[PipelineRandom::kHistory + k]), d.uniform_random());
}

TEST(PipelineRandom, DrawsAreUniform) {
  PipelineRandom g;
  g.seed_random(123);
  const int n = 200000;
  double sum = 0, sum2 = 0;
  int below_tenth = 0;
  for (int k = 0; k < n; k++) {
    const double u = g.uniform_random();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    sum += u;
    sum2 += u * u;
    below_tenth += u < 0.1;
  }
  // Four standard errors of the mean: sqrt(1 / 12 / 200000) is about 0.00065, so 0.0026 is
  // allowed. With the fixed seed the outcome is the same on every run.
  EXPECT_NEAR(sum / n, 0.5, 4 * std::sqrt(1.0 / 12 / n));
  EXPECT_NEAR(sum2 / n - (sum / n) * (sum / n), 1.0 / 12, 0.002);
  // The variance of the indicator is 0.1 x 0.9 = 0.09.
  EXPECT_NEAR(below_tenth / double(n), 0.1, 4 * std::sqrt(0.09 / n));
}

}  // namespace
}  // namespace tavlik
