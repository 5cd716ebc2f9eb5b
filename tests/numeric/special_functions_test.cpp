#include "numeric/special_functions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "base/fatal_error.h"

namespace tavlik {
namespace {

using std::numbers::pi;

double normal_cdf_reference(double x) {
  return 0.5 * std::erfc(-x / std::numbers::sqrt2);
}

// Nodes and weights of 10-point Gauss-Legendre quadrature on [-1, 1] (positive half).
constexpr double kGlNode[5] = {0.1488743389816312, 0.4333953941292472, 0.6794095682990244,
                               0.8650633666889845, 0.9739065285171717};
constexpr double kGlWeight[5] = {0.2955242247147529, 0.2692667193099963, 0.2190863625159820,
                                 0.1494513491505806, 0.0666713443086881};

// Composite Gauss-Legendre on [lo, hi] with `panels` panels: the points and their weights.
void composite_rule(double lo, double hi, int panels, std::vector<double>& at,
                    std::vector<double>& weight) {
  at.clear();
  weight.clear();
  const double width = (hi - lo) / panels;
  for (int p = 0; p < panels; p++) {
    const double mid = lo + (p + 0.5) * width;
    for (int i = 0; i < 5; i++) {
      for (int sign : {-1, 1}) {
        at.push_back(mid + sign * kGlNode[i] * width / 2);
        weight.push_back(kGlWeight[i] * width / 2);
      }
    }
  }
}

// P(X < h, Y < k) by integrating the bivariate normal density over [-9, h] x [-9, k].
double binormal_cdf_by_quadrature(double h, double k, double r) {
  std::vector<double> xs, wx, ys, wy;
  composite_rule(-9, h, static_cast<int>((h + 9) / 0.08) + 1, xs, wx);
  composite_rule(-9, k, static_cast<int>((k + 9) / 0.08) + 1, ys, wy);
  const double s = 1 - r * r, norm = 1 / (2 * pi * std::sqrt(s));
  double total = 0;
  for (size_t i = 0; i < xs.size(); i++) {
    double row = 0;
    for (size_t j = 0; j < ys.size(); j++) {
      const double x = xs[i], y = ys[j];
      row += wy[j] * std::exp(-(x * x - 2 * r * x * y + y * y) / (2 * s));
    }
    total += wx[i] * row;
  }
  return norm * total;
}

// integral_0^x t^(p-1) e^-t dt / Gamma(p) by quadrature: directly for p >= 1, and for p < 1
// after t = s^(1/p), which removes the singularity at 0: (1/p) integral_0^(x^p) exp(-s^(1/p)) ds.
double incomplete_gamma_by_quadrature(double x, double p) {
  std::vector<double> s, w;
  const double lngamma = std::lgamma(p);
  double total = 0;
  if (p >= 1) {
    composite_rule(0, x, 4000, s, w);
    for (size_t i = 0; i < s.size(); i++) {
      total += w[i] * std::exp((p - 1) * std::log(s[i]) - s[i] - lngamma);
    }
    return total;
  }
  composite_rule(0, std::pow(x, p), 4000, s, w);
  for (size_t i = 0; i < s.size(); i++) total += w[i] * std::exp(-std::pow(s[i], 1 / p));
  return total / p * std::exp(-lngamma);
}

TEST(ChiSquareQuantile, PublishedValues) {
  struct Case {
    double prob, v, quantile;
  };
  const Case cases[] = {
      {0.95, 1, 3.841459},
      {0.05, 10, 3.940299},
      {0.999, 4, 18.46683},
      {0.5, 1, 0.4549364},
      {0.05, 1, 0.00393214},
      {0.995, 1, 7.879439},
      {0.975, 5, 12.83250},
      {0.01, 3, 0.1148318},
      {0.95, 30, 43.77297},
      {0.05, 100, 77.92947},
      {0.95, 200, 233.9943},
      {0.9, 3, 6.251389},
      {0.99, 50, 76.15389},
      {0.1, 20, 12.44261},
      // Near 0 with one degree of freedom: (pi/2) p^2 (1 + pi p^2/6) from the erf series.
      {0.001, 1, pi / 2 * 1e-6 * (1 + pi * 1e-6 / 6)},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(ChiSquareQuantile(c.prob, c.v), c.quantile, 2e-6 * c.quantile)
        << "prob " << c.prob << " v " << c.v;
  }
}

TEST(ChiSquareQuantile, InvertsTheIncompleteGammaRatio) {
  // Two degrees of freedom have the closed form -2 ln(1 - p); elsewhere the quantile must give
  // back p through the distribution function, across small, moderate and large v.
  for (double prob : {1e-5, 0.001, 0.05, 0.3, 0.5, 0.8, 0.99, 0.99999}) {
    EXPECT_NEAR(ChiSquareQuantile(prob, 2), -2 * std::log(1 - prob),
                1e-6 * -2 * std::log(1 - prob));
    for (double v : {0.08, 0.2, 0.5, 1.0, 2.5, 7.0, 20.0, 80.0, 300.0, 4000.0}) {
      const double q = ChiSquareQuantile(prob, v);
      ASSERT_GT(q, 0) << prob << " " << v;
      if (q < 1e-6) continue;  // the closed-form start is returned unrefined below 0.5e-6
      EXPECT_NEAR(IncompleteGamma(q / 2, v / 2, lnGamma(v / 2)), prob, 2e-5 * prob)
          << "prob " << prob << " v " << v;
    }
  }
}

TEST(ChiSquareQuantile, OutOfRangeArguments) {
  EXPECT_EQ(ChiSquareQuantile(5e-7, 3), 0);
  EXPECT_EQ(ChiSquareQuantile(0.9999995, 3), 9999);
  EXPECT_EQ(ChiSquareQuantile(0.5, 0), -1);
  EXPECT_EQ(ChiSquareQuantile(0.5, -2), -1);
}

TEST(GammaQuantile, ScalesTheChiSquareQuantile) {
  // Shape 1, rate beta: exponential, quantile -ln(1 - p)/beta.
  for (double beta : {0.5, 1.0, 4.0}) {
    for (double prob : {0.1, 0.5, 0.9}) {
      EXPECT_NEAR(GammaQuantile(prob, 1, beta), -std::log(1 - prob) / beta, 1e-6);
    }
  }
}

TEST(LnGamma, AgreesWithTheLibraryOverAWideRange) {
  for (double x = 1e-8; x < 1e7; x *= 1.37) {
    const double reference = std::lgamma(x);
    EXPECT_NEAR(lnGamma(x), reference, 1e-10 * std::max(1.0, std::fabs(reference))) << x;
  }
  for (int n = 1; n <= 30; n++) {  // integers and half-integers around the switch at 7
    EXPECT_NEAR(lnGamma(n), std::lgamma(n), 1e-10 * std::max(1.0, std::lgamma(n)));
    EXPECT_NEAR(lnGamma(n + 0.5), std::lgamma(n + 0.5), 1e-10 * std::max(1.0, std::lgamma(n)));
  }
}

TEST(LnGamma, NonPositiveArgumentEndsTheRun) {
  for (double x : {0.0, -0.5, -3.0}) {
    try {
      lnGamma(x);
      ADD_FAILURE() << "no error for " << x;
    } catch (const ProgramExit& e) {
      EXPECT_EQ(e.message(), "lnGamma not implemented for x<0");
      EXPECT_EQ(e.details(), std::vector<std::string>{format_text(
                                 "lnGamma(x) was asked for x = %g; it is defined here for x > 0",
                                 x)});
      EXPECT_EQ(e.status(), -1);
    }
  }
}

TEST(NormalCDF, AgreesWithTheErrorFunction) {
  for (double x = -9.99; x < 10; x += 0.01) {
    const double reference = normal_cdf_reference(x);
    EXPECT_NEAR(NormalCDF(x), reference, 1e-9) << x;
    if (x < -1) {
      EXPECT_NEAR(NormalCDF(x) / reference, 1, 1e-7) << x;  // relative in the tail
    }
  }
  EXPECT_EQ(NormalCDF(0), 0.5);
  EXPECT_EQ(NormalCDF(10.5), 1);
  EXPECT_EQ(NormalCDF(-10.5), 0);
}

TEST(NormalQuantile, InvertsTheErrorFunction) {
  for (double prob = 1e-18; prob < 0.5; prob *= 1.7) {
    for (double p : {prob, 1 - prob}) {
      if (p == 1) continue;
      const double z = NormalQuantile(p);
      // Exact quantile z0 by Newton steps on the reference distribution function from z.
      double z0 = z;
      for (int it = 0; it < 4; it++) {
        const double tail =
            p < 0.5 ? normal_cdf_reference(z0) - p : (1 - p) - normal_cdf_reference(-z0);
        const double density = std::exp(-z0 * z0 / 2) / std::sqrt(2 * pi);
        z0 -= tail / density;
      }
      EXPECT_NEAR(z, z0, 1.5e-8 * std::max(1.0, std::fabs(z0))) << p;
      EXPECT_EQ(p < 0.5, z < 0) << p;
    }
  }
  EXPECT_NEAR(NormalQuantile(0.5), 0, 2e-8);  // the approximation's largest error
  EXPECT_NEAR(NormalQuantile(0.975), 1.959964, 1e-6);
  EXPECT_NEAR(NormalCDF(NormalQuantile(0.3)), 0.3, 1e-8);
  EXPECT_EQ(NormalQuantile(1e-21), -999);
  EXPECT_EQ(NormalQuantile(1 - 1e-21), 999);  // rounds to 1: the upper tail is 0
}

TEST(IncompleteGamma, AgreesWithNumericalIntegration) {
  for (double p : {0.1, 0.5, 1.0, 2.5, 5.0, 20.0}) {
    for (double x : {0.01, 0.5, 1.0, 3.0, 10.0, 30.0}) {
      const double value = IncompleteGamma(x, p, lnGamma(p));
      EXPECT_NEAR(value, incomplete_gamma_by_quadrature(x, p), 1e-9) << "x " << x << " p " << p;
    }
  }
  // Closed forms: p = 1 is 1 - e^-x, p = 1/2 is erf(sqrt x); very large x needs the
  // rescaling of the continued fraction.
  for (double x : {0.2, 1.5, 7.0, 40.0, 700.0}) {
    EXPECT_NEAR(IncompleteGamma(x, 1, 0), 1 - std::exp(-x), 1e-10) << x;
    EXPECT_NEAR(IncompleteGamma(x, 0.5, std::lgamma(0.5)), std::erf(std::sqrt(x)), 1e-10) << x;
  }
  EXPECT_NEAR(IncompleteGamma(900, 400, lnGamma(400)), 1, 1e-12);
  EXPECT_NEAR(IncompleteGamma(300, 400, lnGamma(400)), 0, 1e-6);
}

TEST(IncompleteGamma, Boundaries) {
  EXPECT_EQ(IncompleteGamma(0, 2, lnGamma(2)), 0);
  EXPECT_EQ(IncompleteGamma(-1, 2, lnGamma(2)), -1);
  EXPECT_EQ(IncompleteGamma(1, 0, 0), -1);
  EXPECT_EQ(IncompleteGamma(1, -1, 0), -1);
  EXPECT_EQ(IncompleteGamma(std::nan(""), 2, 0), -1);
}

// Below x = p the series needs about 7 sqrt(p) terms: at p = 1e6 it converges (near the
// normal approximation), at p = 1e14 it would need more than kMaxSpecialTerms and says so (-1)
// instead of running on.
TEST(IncompleteGamma, LargeShapesConvergeOrReportNonConvergence) {
  const double p = 1e6;
  EXPECT_NEAR(IncompleteGamma(p - 1, p, lnGamma(p)), 0.5, 1e-3);
  EXPECT_NEAR(IncompleteGamma(p - 3000, p, lnGamma(p)), 0.5 * std::erfc(3 / std::sqrt(2.0)), 1e-3);
  const double huge = 1e14;
  EXPECT_EQ(IncompleteGamma(huge - 1, huge, lnGamma(huge)), -1);
  EXPECT_EQ(IncompleteGamma(huge * (1 - 1e-7), huge, lnGamma(huge)), -1);
}

TEST(ChiSquareQuantile, LargeDegreesOfFreedomStayAccurate) {
  // The chi-square with v degrees of freedom is near normal with mean v, variance 2v.
  const double v = 2e6;
  EXPECT_NEAR(ChiSquareQuantile(0.5, v), v, 3);
  EXPECT_NEAR(ChiSquareQuantile(0.975, v), v + 1.959964 * std::sqrt(2 * v), 10);
}

TEST(BinormalCDF, AgreesWithADoubleIntegral) {
  struct Point {
    double h, k;
  };
  // The quadrature's error peaks near |r| = 0.7, where the two forms meet, at about 3.4e-7.
  const Point points[] = {{0, 0.75}, {1, -0.5}, {-1.5, 0.7}, {2, 2}, {-2, -1.2}, {0.3, 1.9}};
  const double correlations[] = {-0.97, -0.8, -0.7, -0.5, -0.2, 0.0, 0.3, 0.69, 0.7, 0.85, 0.99};
  for (int ri = 0; ri < 11; ri++) {
    const double r = correlations[ri];
    for (int j = 0; j < 3; j++) {  // a different trio of points at each r
      const Point& pt = points[(ri + 2 * j) % 6];
      const double reference = binormal_cdf_by_quadrature(pt.h, pt.k, r);
      EXPECT_NEAR(BinormalCDF(pt.h, pt.k, r), reference, 4e-7)
          << "h " << pt.h << " k " << pt.k << " r " << r;
      EXPECT_NEAR(BinormalCDF(pt.k, pt.h, r), reference, 4e-7);
    }
  }
}

TEST(BinormalCDF, ClosedForms) {
  // At the origin the orthant probability is 1/4 + asin(r)/(2 pi).
  for (double r = -1; r <= 1.0001; r += 0.05) {
    const double rr = std::clamp(r, -1.0, 1.0);
    EXPECT_NEAR(BinormalCDF(0, 0, rr), 0.25 + std::asin(rr) / (2 * pi), 4e-7) << rr;
  }
  // Independence, and the degenerate correlations +1 (Y = X) and -1 (Y = -X).
  for (double h : {-1.8, -0.4, 0.0, 0.9, 2.3}) {
    for (double k : {-1.1, 0.2, 1.6}) {
      EXPECT_NEAR(BinormalCDF(h, k, 0), normal_cdf_reference(h) * normal_cdf_reference(k), 1e-9);
      EXPECT_NEAR(BinormalCDF(h, k, 1), normal_cdf_reference(std::min(h, k)), 1e-9);
      EXPECT_NEAR(BinormalCDF(h, k, -1),
                  std::max(0.0, normal_cdf_reference(h) + normal_cdf_reference(k) - 1), 1e-9);
      EXPECT_NEAR(BinormalUpper(h, k, 0.4), BinormalCDF(-h, -k, 0.4), 1e-9);
    }
  }
}

}  // namespace
}  // namespace tavlik
