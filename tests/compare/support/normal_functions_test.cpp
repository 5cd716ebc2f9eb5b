/*
 * Checks the normal and chi-square helpers against references computed another way: erfc for the
 * normal distribution function and its tails, closed forms for the chi-square upper tail. The
 * tolerances state the accuracy a change must keep, while the EXPECT_EQ lines pin exact results
 * where the functions saturate or get arguments outside their range. The quantile is tested by a
 * round trip through normal_cdf, so an error in either function can fail it.
 */
#include "compare/support/normal_functions.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tavlik {
namespace {

double phi_reference(double x) {
  return 0.5 * std::erfc(-x / std::sqrt(2.0));
}

TEST(NormalCdf, AgainstTheErrorFunction) {
  for (double x = -7; x <= 7; x += 0.125) {
    EXPECT_NEAR(normal_cdf(x), phi_reference(x), 2e-9) << x;
    EXPECT_NEAR(normal_cdf(x) + normal_cdf(-x), 1.0, 1e-15) << x;
  }
  EXPECT_EQ(normal_cdf(0), 0.5);
  // From 6 outwards the result is exactly 0 or 1, although the true tail at -6 is about 1e-9; that
  // gap still fits the 2e-9 allowed in the loop above.
  EXPECT_EQ(normal_cdf(6), 1.0);
  EXPECT_EQ(normal_cdf(9), 1.0);
  EXPECT_EQ(normal_cdf(-6), 0.0);
  EXPECT_NEAR(normal_density(1.0), std::exp(-0.5) / std::sqrt(2 * M_PI), 1e-16);
}

TEST(NormalCdfTail, AsymptoticBeyondSix) {
  for (double x : {6.0, 7.0, 10.0, 30.0}) {
    const double tail = 0.5 * std::erfc(x / std::sqrt(2.0));
    // phi(x)/x overstates the tail by a factor below 1 + 1/x^2 (the upper one is seen through
    // 1 - tail, so only where the tail is not lost against 1).
    if (x < 8) {
      EXPECT_NEAR((1 - normal_cdf_tail(x)) / tail, 1.0, 1.0 / (x * x)) << x;
    }
    EXPECT_NEAR(normal_cdf_tail(-x) / tail, 1.0, 1.0 / (x * x)) << x;
    EXPECT_GT(normal_cdf_tail(-x), 0.0);
  }
  EXPECT_EQ(normal_cdf_tail(1.5), normal_cdf(1.5));
  EXPECT_EQ(normal_cdf_tail(-5.9), normal_cdf(-5.9));
}

TEST(NormalQuantile, InvertsTheDistributionFunction) {
  // Bisection keeps 0 as its lower end and closes on it from above.
  EXPECT_NEAR(normal_quantile(0.5), 0.0, 1e-6);
  EXPECT_NEAR(normal_quantile(0.975), 1.959963985, 1e-6);
  // Probabilities at or outside the ends give 0 instead of an infinity, so a result of 0 does not
  // by itself mean p = 0.5.
  EXPECT_EQ(normal_quantile(1), 0.0);
  EXPECT_EQ(normal_quantile(0), 0.0);
  EXPECT_EQ(normal_quantile(-0.5), 0.0);
  for (double x = -5.5; x <= 5.5; x += 0.5)
    EXPECT_NEAR(normal_quantile(normal_cdf(x)), x, 1e-6) << x;
}

double chisq_reference(double x, int df) {
  const double h = x / 2, e = std::exp(-h);
  const double odd = std::erfc(std::sqrt(h)), r = std::sqrt(2 * x / M_PI) * e;
  switch (df) {
    case 1:
      return odd;
    case 2:
      return e;
    case 3:
      return odd + r;
    case 4:
      return e * (1 + h);
    case 5:
      return odd + r * (1 + x / 3);
    case 8:
      return e * (1 + h + h * h / 2 + h * h * h / 6);
  }
  // No probability is negative, so a df added to the test list without a closed form here fails at
  // once.
  return -1;
}

TEST(ChisqUpper, AgainstClosedForms) {
  for (int df : {1, 2, 3, 4, 5, 8})
    for (double x : {0.01, 0.5, 3.0, 10.0, 39.0, 45.0, 60.0}) {
      const double want = chisq_reference(x, df);
      EXPECT_NEAR(chisq_upper(x, df), want, 1e-8 + 1e-7 * want) << x << " " << df;
    }
  EXPECT_EQ(chisq_upper(0, 3), 1.0);
  EXPECT_EQ(chisq_upper(-1, 3), 1.0);
  EXPECT_EQ(chisq_upper(2, 0), 1.0);
  for (double x : {1.0, 20.0, 40.0}) EXPECT_DOUBLE_EQ(chisq_upper(x, 2), std::exp(-x / 2)) << x;
  // The result drops to exactly 0 past x = 40 for df 2: at 40 it is still exp(-20), about 2e-9.
  EXPECT_EQ(chisq_upper(40.5, 2), 0.0);
  EXPECT_EQ(chisq_upper(80, 2), 0.0);
}

}  // namespace
}  // namespace tavlik
