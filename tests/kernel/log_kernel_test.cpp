// Logarithms over blocks against the standard library's, to a few units in the last place, over
// the whole range of doubles; special values; the weighted sum against a long-double sum.
#include "kernel/log_kernel.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace tavlik {
namespace {

const LogKernel* const kKernels[] = {&scalar_log_kernel(), &avx2_log_kernel(), &best_log_kernel()};

// The gap from |v| to the next double above. For 0 it is the smallest subnormal, so log 1 has to
// come out as practically exact zero. For infinity it is NaN, so infinite results need a
// comparison of their own.
double ulp(double v) {
  v = std::fabs(v);
  return std::nextafter(v, INFINITY) - v;
}

TEST(LogKernel, WithinTwoUnitsInTheLastPlaceOverTheRangeOfDoubles) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> mant(1.0, 2.0), near(-1e-3, 1e-3);
  std::uniform_int_distribution<int> expo(-1021, 1023);
  std::vector<double> x;
  // A mantissa in [1, 2) with these exponents gives normal numbers only; subnormals are left to
  // the next test.
  for (int i = 0; i < 20000; i++) x.push_back(std::ldexp(mant(rng), expo(rng)));
  // Here the logarithm is about x - 1, at most about 1e-3, and its last place shrinks with it, so
  // a small absolute error is not enough.
  for (int i = 0; i < 5000; i++) x.push_back(1 + near(rng));  // log near 0: relative accuracy
  for (double v : {1.0, 2.0, 0.5, 0.7071067811865476, 1.4142135623730951, 1e-70, 1e-250, DBL_MIN,
                   DBL_MAX, 0.9999999999999999, 1.0000000000000002})
    x.push_back(v);
  for (const LogKernel* k : kKernels) {
    SCOPED_TRACE(k->name);
    std::vector<double> y(x.size());
    k->log_block(y.data(), x.data(), static_cast<int>(x.size()));
    for (size_t i = 0; i < x.size(); i++) {
      const double want = std::log(x[i]);
      ASSERT_LE(std::fabs(y[i] - want), 2 * ulp(want)) << "x = " << x[i];
    }
  }
}

TEST(LogKernel, SpecialValuesAndEveryTail) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> x{0.0, -1.0, inf, std::nan(""), 4.9e-324, 1e-310, 3.0};
  for (const LogKernel* k : kKernels) {
    SCOPED_TRACE(k->name);
    // Every length, so that the specials fall both in vectors and in the scalar tail.
    for (size_t n = 1; n <= x.size(); n++) {
      std::vector<double> y(n);
      // Takes the last n values: n = 1 passes only 3.0, n = 7 the whole list, so most values move
      // to another index as n grows.
      k->log_block(y.data(), x.data() + (x.size() - n), static_cast<int>(n));
      for (size_t i = 0; i < n; i++) {
        const double v = x[x.size() - n + i], want = std::log(v);
        // NaN compares unequal even to itself, so it is tested by kind.
        if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(y[i])) << v;
        } else if (std::isinf(want)) {
          EXPECT_EQ(y[i], want) << v;
        } else {
          EXPECT_LE(std::fabs(y[i] - want), 2 * ulp(want)) << v;
        }
      }
    }
  }
}

TEST(LogKernel, WeightedSumMatchesALongDoubleSum) {
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> u(-10.0, 0.0);
  for (int n : {0, 1, 7, 8, 9, 128, 1001}) {
    std::vector<double> w(n), y(n);
    long double want = 0;
    for (int i = 0; i < n; i++) {
      w[i] = 1 + static_cast<int>(rng() % 7);
      y[i] = u(rng);
      want += static_cast<long double>(w[i]) * y[i];
    }
    for (const LogKernel* k : kKernels) {
      const double got = k->weighted_sum(w.data(), y.data(), n);
      // Weights are positive and no y is above 0, so nothing cancels and the sum itself is a fair
      // scale. The added 1 keeps the tolerance above zero for n = 0, where the sum must be 0.
      EXPECT_NEAR(got, static_cast<double>(want),
                  1e-13 * (std::fabs(static_cast<double>(want)) + 1))
          << k->name << " n " << n;
    }
  }
}

TEST(LogKernel, TheChosenFormGivesTheBitsOfTheFourWideForm) {
  // A run's logs must not change between processors with and without wider vectors: random
  // values of every size, with the special ones scattered so that they fall in some vectors, at
  // every length up to past two vectors and the tails after them.
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> mant(1.0, 2.0);
  std::uniform_int_distribution<int> expo(-1021, 1023);
  const double specials[] = {
      0.0, -2.5, std::numeric_limits<double>::infinity(), std::nan(""), 1e-310, DBL_MIN, DBL_MAX};
  std::vector<double> x;
  for (int i = 0; i < 3000; i++)
    x.push_back(rng() % 13 == 0 ? specials[rng() % 7] : std::ldexp(mant(rng), expo(rng)));
  for (int n = 1; n <= 40; n++) {
    const int offset = static_cast<int>(rng() % 2000);
    std::vector<double> wide(n), narrow(n);
    best_log_kernel().log_block(wide.data(), x.data() + offset, n);
    avx2_log_kernel().log_block(narrow.data(), x.data() + offset, n);
    EXPECT_EQ(std::memcmp(wide.data(), narrow.data(), n * sizeof(double)), 0) << "n " << n;
  }
  std::vector<double> wide(x.size()), narrow(x.size());
  best_log_kernel().log_block(wide.data(), x.data(), static_cast<int>(x.size()));
  avx2_log_kernel().log_block(narrow.data(), x.data(), static_cast<int>(x.size()));
  for (size_t i = 0; i < x.size(); i++)
    ASSERT_EQ(std::memcmp(&wide[i], &narrow[i], sizeof(double)), 0) << "x = " << x[i];
}

}  // namespace
}  // namespace tavlik
