/*
 * Checks the uniform generator, the small vector routines and the matrix printer against
 * independently known results. The generator is compared draw by draw with a floating-point
 * reference, so both must start from the same three states and advance once per comparison. The
 * vector and printing tests use small inputs with exact answers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "numeric/matrix_print.h"
#include "numeric/uniform_random.h"
#include "numeric/vector_ops.h"
#include "support/test_support.h"

namespace tavlik {
namespace {

// An independent transcription of AS 183 in floating point, used to check the integer form.
struct ReferenceWichmannHill {
  double x = 11, y = 23, z = 137;
  double next() {
    // Products stay below 171 * 30269, far under 2^53, so fmod is exact and the states remain
    // whole numbers.
    x = std::fmod(171 * x, 30269);
    y = std::fmod(172 * y, 30307);
    z = std::fmod(170 * z, 30323);
    const double u = x / 30269 + y / 30307 + z / 30323;
    // Three fractions below 1 can sum to nearly 3, so the whole part removed is 0, 1 or 2.
    return u - std::floor(u);
  }
};

TEST(Uniform01, MatchesTheMultiplicativeFormOfTheGenerator) {
  RandomState s;
  ReferenceWichmannHill ref;
  for (int i = 0; i < 100000; i++) {
    const double u = Uniform01(s);
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    ASSERT_NEAR(u, ref.next(), 1e-12) << "draw " << i;
  }
}

TEST(Uniform01, FixedStartAndAStreamThatContinues) {
  RandomState a, b;
  const double first = Uniform01(a);
  EXPECT_EQ(first, Uniform01(b));  // every run starts from the same states
  EXPECT_NE(first, Uniform01(a));  // and the stream moves on
  // 11*171/30269 + 23*172/30307 + 137*170/30323, fractional part.
  const double expected = std::fmod(1881.0 / 30269 + 3956.0 / 30307 + 23290.0 / 30323, 1.0);
  EXPECT_NEAR(first, expected, 1e-15);
}

TEST(VectorOps, BasicOperations) {
  std::vector<double> a{3, 4, 0}, b(3, 9.0);
  VecCopy(a.data(), b.data(), 3);  // the first argument is the source
  EXPECT_EQ(b, a);
  EXPECT_DOUBLE_EQ(VecNorm(a.data(), 3), 5.0);
  EXPECT_DOUBLE_EQ(VecSum(a.data(), 3), 7.0);
  EXPECT_DOUBLE_EQ(VecSum(a.data(), 0), 0.0);
  EXPECT_DOUBLE_EQ(VecDot(a.data(), a.data(), 3), 25.0);
  VecScale(2, b.data(), 3);
  // b is now {6, 8, 0}, so the difference from a is {3, 4, 0}, of length 5.
  EXPECT_DOUBLE_EQ(VecDistance(a.data(), b.data(), 3), 5.0);
  // Filling two of three elements shows the length is respected: the last keeps its 0.
  VecFill(b.data(), 1.5, 2);
  EXPECT_EQ(b, (std::vector<double>{1.5, 1.5, 0}));
  VecZero(b.data(), 3);
  EXPECT_EQ(b, (std::vector<double>{0, 0, 0}));
}

TEST(PrintMatrix, LayoutAndWidths) {
  const double m[] = {1, 2, 3, -4.5, 5, 6};
  EXPECT_EQ(testing::capture_output([&](std::FILE* f) { PrintMatrix(f, m, 2, 3); }),
            "\n    1.000000    2.000000    3.000000"
            "\n   -4.500000    5.000000    6.000000\n");
  // Each number takes a space plus width 5; the 1 x 2 shape reads only the first two values.
  EXPECT_EQ(testing::capture_output([&](std::FILE* f) { PrintMatrixWD(f, m, 1, 2, 5, 1); }),
            "\n   1.0   2.0\n");
}

}  // namespace
}  // namespace tavlik
