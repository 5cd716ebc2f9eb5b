// The jump of the program's uniform stream and its block cursor, against plain calls of
// Uniform01.
#include "numeric/uniform_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "numeric/uniform_random.h"

namespace tavlik {
namespace {

RandomState after_calls(RandomState s, uint64_t n) {
  for (uint64_t i = 0; i < n; i++) Uniform01(s);
  return s;
}

TEST(UniformSkipAhead, EqualsThatManyCallsOfUniform01) {
  const RandomState start;
  for (uint64_t n : {0ull, 1ull, 2ull, 177ull, 1000ull, 30268ull, 30306ull, 30322ull, 123457ull}) {
    const RandomState want = after_calls(start, n);
    EXPECT_EQ(uniform_skip_ahead(start, n), want) << n;
  }
  // From a state in the middle of the stream too.
  const RandomState mid = after_calls(start, 98765);
  EXPECT_EQ(uniform_skip_ahead(mid, 4321), after_calls(mid, 4321));
}

TEST(UniformSkipAhead, LongJumpsComposeAndEachStreamHasItsPeriod) {
  const RandomState s = after_calls(RandomState{}, 17);
  const uint64_t a = 8000000000ull, b = 123456789012ull;  // beyond 32 bits
  EXPECT_EQ(uniform_skip_ahead(uniform_skip_ahead(s, a), b), uniform_skip_ahead(s, a + b));
  // Each stream comes back to its state after modulus - 1 steps, and only then.
  EXPECT_EQ(uniform_skip_ahead(s, 30268).x, s.x);
  EXPECT_EQ(uniform_skip_ahead(s, 30306).y, s.y);
  EXPECT_EQ(uniform_skip_ahead(s, 30322).z, s.z);
  EXPECT_NE(uniform_skip_ahead(s, 30268 / 2).x, s.x);
  EXPECT_NE(uniform_skip_ahead(s, 30306 / 2).y, s.y);
  EXPECT_NE(uniform_skip_ahead(s, 30322 / 2).z, s.z);
}

// Over 300000 draws every stream wraps around its cycle many times.
TEST(UniformCursor, BlocksAndSingleDrawsGiveUniform01sNumbersAndState) {
  const UniformCycles cycles;
  RandomState serial = after_calls(RandomState{}, 5);
  UniformCursor cursor(cycles, serial);
  EXPECT_EQ(cursor.state(), serial);
  const std::vector<int> sizes{1, kUniformBlock, 0, 7, kUniformBlock - 1, 333, 2};
  std::vector<double> u(kUniformBlock);
  int drawn = 0;
  for (int round = 0; drawn < 300000; round++) {
    const int n = sizes[round % sizes.size()];
    if (round % 5 == 4) {
      ASSERT_EQ(cursor.next(), Uniform01(serial)) << "draw " << drawn;
      drawn++;
    } else {
      cursor.fill(u.data(), n);
      for (int i = 0; i < n; i++) ASSERT_EQ(u[i], Uniform01(serial)) << "draw " << drawn + i;
      drawn += n;
    }
    ASSERT_EQ(cursor.state(), serial) << "after " << drawn;
  }
}

}  // namespace
}  // namespace tavlik
