/*
 * Checks how rates that vary among K classes are set up: discrete gamma rates, the transition
 * matrix between classes for correlated rates, the frequency transform, stationary frequencies,
 * and the installer that unpacks a parameter vector into a RateClasses. Expected values come from
 * independent routes such as closed forms, Simpson quadrature and the power method. Matrices are
 * row-major K x K, packed at the start of MK, with rows that sum to 1. Two rules recur throughout:
 * class probabilities sum to 1, and the mean rate is 1, which fixes the last class from the
 * others.
 */
#include "model/rate_classes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "base/fatal_error.h"
#include "numeric/special_functions.h"
#include "support/test_support.h"

namespace tavlik {
namespace {

// The standard normal distribution function, written with erfc so that the lower tail keeps its
// relative precision; x = 0 gives erfc(0) / 2 = 0.5.
double phi_reference(double x) {
  return 0.5 * std::erfc(-x / std::numbers::sqrt2);
}

double mean_rate(const double freqK[], const double rK[], int K) {
  double mean = 0;
  for (int i = 0; i < K; i++) mean += freqK[i] * rK[i];
  return mean;
}

// A random K x K row-stochastic matrix with entries bounded away from 0.
std::vector<double> random_stochastic(int K, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0.05, 1);
  std::vector<double> m(K * K);
  for (int i = 0; i < K; i++) {
    double sum = 0;
    // The inner assignment stores the entry while it is being summed; the next loop divides by
    // that sum to make the row a distribution.
    for (int j = 0; j < K; j++) sum += (m[i * K + j] = u(rng));
    for (int j = 0; j < K; j++) m[i * K + j] /= sum;
  }
  return m;
}

TEST(GammaCategories, MeanRateIsOneAndRatesIncrease) {
  for (double alpha : {0.04, 0.1, 0.5, 1.0, 2.7, 10.0, 99.0}) {
    for (int K : {2, 3, 4, 5, 8, 10, 40}) {
      RateClasses c;
      // A gamma with shape alpha and rate beta has mean alpha / beta, so passing alpha twice asks
      // for mean 1.
      ASSERT_EQ(GammaCategories(c.freqK.data(), c.rK.data(), alpha, alpha, K), 0);
      EXPECT_NEAR(mean_rate(c.freqK.data(), c.rK.data(), K), 1, 1e-12) << alpha << " " << K;
      for (int i = 0; i < K; i++) {
        EXPECT_EQ(c.freqK[i], 1.0 / K);
        // The lowest rate may come out as 0 for a small alpha; the strict increase below forbids
        // that for later classes.
        EXPECT_GE(c.rK[i], 0);
        if (i > 0) {
          EXPECT_GT(c.rK[i], c.rK[i - 1]) << alpha << " " << K << " " << i;
        }
      }
    }
  }
}

TEST(GammaCategories, PublishedRatesAtAlphaOneHalf) {
  RateClasses c;
  GammaCategories(c.freqK.data(), c.rK.data(), 0.5, 0.5, 4);
  // Given to four decimals, hence the tolerance of half a unit in the last place. They add up to
  // 4, which is a mean of 1 over four classes.
  const double expected[4] = {0.0334, 0.2519, 0.8203, 2.8944};
  for (int i = 0; i < 4; i++) EXPECT_NEAR(c.rK[i], expected[i], 5e-5) << i;
}

TEST(GammaCategories, ExponentialRatesInClosedForm) {
  // alpha = 1 is the exponential of mean 1: cuts c_i = -ln(1 - i/K), and class i's mean is
  // K times the integral of t e^-t between its cuts, K [(1 + c) e^-c] from upper to lower.
  for (int K : {2, 4, 7, 40}) {
    RateClasses c;
    GammaCategories(c.freqK.data(), c.rK.data(), 1, 1, K);
    auto antiderivative = [](double cut) { return (1 + cut) * std::exp(-cut); };
    for (int i = 0; i < K; i++) {
      const double lower = -std::log(1 - static_cast<double>(i) / K);
      // The last class has no finite upper cut: (1 + c) e^-c tends to 0 there, while the formula
      // would take the log of 0. For K = 2 the cut is ln 2 = 0.693, and the rates are 2 (1 -
      // 0.8466) = 0.307 and 2 * 0.8466 = 1.693.
      const double upper_part = i == K - 1 ? 0 : antiderivative(-std::log(1 - (i + 1.0) / K));
      EXPECT_NEAR(c.rK[i], K * (antiderivative(lower) - upper_part), 1e-6) << K << " " << i;
    }
  }
}

TEST(GammaCategories, LargeShapeGivesRatesNearOne) {
  RateClasses c;
  GammaCategories(c.freqK.data(), c.rK.data(), 2000, 2000, 5);
  // The standard deviation is 1/sqrt(2000) = 0.022, and the outer fifths average about 1.4 of it
  // from the mean, near 0.97 and 1.03. The limits bracket that from both sides.
  for (int i = 0; i < 5; i++) EXPECT_NEAR(c.rK[i], 1, 0.06) << i;
  EXPECT_LT(c.rK[0], 0.99);
  EXPECT_GT(c.rK[4], 1.01);
}

// The largest shape the options accept: the mean rate is still 1 and the rates cluster at 1
// with the spread of a gamma of that shape (standard deviation 1/sqrt(alpha) = 0.001).
TEST(GammaCategories, ShapeOfAMillion) {
  RateClasses c;
  ASSERT_EQ(GammaCategories(c.freqK.data(), c.rK.data(), 1e6, 1e6, 4), 0);
  double mean = 0;
  for (int i = 0; i < 4; i++) {
    mean += c.rK[i] / 4;
    EXPECT_NEAR(c.rK[i], 1, 0.002) << i;
  }
  EXPECT_NEAR(mean, 1, 1e-9);
  EXPECT_LT(c.rK[0], c.rK[3]);
}

// Outside the gamma's domain there are no classes: the rates are not numbers, so that a
// likelihood computed from them is not one either.
TEST(GammaCategories, NoClassesOutsideTheDomain) {
  for (double alpha : {0.0, -0.01, std::nan(""), HUGE_VAL}) {
    RateClasses c;
    EXPECT_EQ(GammaCategories(c.freqK.data(), c.rK.data(), alpha, alpha, 4), -1) << alpha;
    for (int i = 0; i < 4; i++) {
      EXPECT_TRUE(std::isnan(c.rK[i])) << alpha;
      // The probabilities are still filled in on failure; only the rates turn into NaN.
      EXPECT_EQ(c.freqK[i], 0.25);
    }
  }
  RateClasses c;
  // A correlation above 1 is refused too, and all 3 x 3 cells used of MK become NaN.
  EXPECT_EQ(AutoGammaCategories(c.MK.data(), c.freqK.data(), c.rK.data(), 0.5, 1.05, 3), -1);
  for (int i = 0; i < 9; i++) EXPECT_TRUE(std::isnan(c.MK[i]));
}

TEST(AutoGammaCategories, TransitionMatrixIsSymmetricAndStochastic) {
  for (int K : {2, 4, 5, 8}) {
    for (double rho : {-0.2, 0.0, 0.3, 0.6, 0.8, 0.95}) {
      RateClasses c;
      const std::string shown = testing::capture_output([&](std::FILE* out) {
        AutoGammaCategories(c.MK.data(), c.freqK.data(), c.rK.data(), 0.7, rho, K, out);
      });
      EXPECT_EQ(shown, "") << K << " " << rho;
      for (int i = 0; i < K; i++) {
        double row = 0;
        for (int j = 0; j < K; j++) {
          row += c.MK[i * K + j];
          // Classes are equally probable and the underlying normal pair is symmetric, so moving
          // from i to j is as likely as from j to i.
          EXPECT_NEAR(c.MK[i * K + j], c.MK[j * K + i], 1e-9);
          // Without correlation the next class does not depend on the current one, so a row is
          // just the class probabilities.
          if (rho == 0) {
            EXPECT_NEAR(c.MK[i * K + j], 1.0 / K, 1e-7);
          }
        }
        EXPECT_NEAR(row, 1, 1e-7) << K << " " << rho << " row " << i;
      }
      RateClasses g;
      GammaCategories(g.freqK.data(), g.rK.data(), 0.7, 0.7, K);
      for (int i = 0; i < K; i++) {
        // The correlation may only affect the matrix: rates and probabilities must equal the plain
        // gamma ones bit for bit.
        EXPECT_EQ(c.rK[i], g.rK[i]);
        EXPECT_EQ(c.freqK[i], g.freqK[i]);
      }
    }
  }
}

TEST(AutoGammaCategories, MatchesConditionalProbabilitiesByQuadrature) {
  // P(j | i) = K * integral over class i of phi(x) P(rho x + s Z in class j) dx, s^2 = 1 - rho^2.
  const int K = 5;
  for (double rho : {-0.15, 0.45, 0.9}) {
    RateClasses c;
    AutoGammaCategories(c.MK.data(), c.freqK.data(), c.rK.data(), 0.5, rho, K);
    std::vector<double> cut(K + 1);
    // 12 standard deviations stand in for infinity; the normal mass beyond them is far below the
    // tolerance. The inner cuts split the normal into K equally probable classes.
    cut[0] = -12;
    cut[K] = 12;
    for (int i = 1; i < K; i++) cut[i] = NormalQuantile(static_cast<double>(i) / K);
    const double s = std::sqrt(1 - rho * rho);
    for (int i = 0; i < K; i++) {
      for (int j = 0; j < K; j++) {
        const int steps = 4000;  // Simpson's rule over class i
        const double h = (cut[i + 1] - cut[i]) / steps;
        double total = 0;
        for (int n = 0; n <= steps; n++) {
          const double x = cut[i] + n * h;
          // Density at x times the chance that the correlated partner, normal with mean rho x and
          // standard deviation s, falls between the cuts of class j.
          const double f =
              std::exp(-x * x / 2) / std::sqrt(2 * std::numbers::pi) *
              (phi_reference((cut[j + 1] - rho * x) / s) - phi_reference((cut[j] - rho * x) / s));
          // Simpson weights run 1, 4, 2, ..., 4, 1, which needs an even number of steps.
          total += f * (n == 0 || n == steps ? 1 : n % 2 ? 4 : 2);
        }
        // h / 3 completes Simpson's rule, and the factor K divides by the probability 1/K of
        // starting in class i.
        EXPECT_NEAR(c.MK[i * K + j], K * total * h / 3, 2e-6) << rho << " " << i << " " << j;
      }
    }
  }
}

TEST(AutoGammaCategories, StrongCorrelationNearIdentity) {
  const int K = 4;
  RateClasses c;
  AutoGammaCategories(c.MK.data(), c.freqK.data(), c.rK.data(), 0.5, 0.9999, K);
  for (int i = 0; i < K; i++) {
    EXPECT_GT(c.MK[i * K + i], 0.98) << i;
    for (int j = 0; j < K; j++) {
      // Given x, the partner spreads by only s = sqrt(1 - 0.9999^2) = 0.014, while the inner
      // classes are 0.67 wide, so skipping over a whole class is practically impossible.
      if (std::abs(i - j) > 1) {
        EXPECT_NEAR(c.MK[i * K + j], 0, 1e-7) << i << " " << j;
      }
    }
  }
}

TEST(AutoGammaCategories, ReportsEveryNegativeCell) {
  // With 40 classes and rho near 1 the far cells are differences of nearly equal integrals;
  // each one that comes out negative gets its own line.
  const int K = 40;
  RateClasses c;
  const std::string shown = testing::capture_output([&](std::FILE* out) {
    AutoGammaCategories(c.MK.data(), c.freqK.data(), c.rK.data(), 0.5, 0.99, K, out);
  });
  std::string expected;
  // The messages are expected along the anti-diagonals i + j = d, from the last cell back to the
  // first, with i rising within each. The bounds on i keep j inside the matrix: d = 77 gives
  // (38,39) and (39,38). Printed indices count from 1.
  for (int d = 2 * K - 2; d >= 0; d--) {
    for (int i = std::max(0, d - K + 1); i <= std::min(d, K - 1); i++) {
      const int j = d - i;
      if (c.MK[i * K + j] < 0) {
        expected += format_text("M(%d,%d) =%12.8f<0\n", i + 1, j + 1, c.MK[i * K + j]);
      }
    }
  }
  EXPECT_EQ(shown, expected);
  // Negative cells are kept as computed, but they may only be of rounding size.
  for (int i = 0; i < K * K; i++) EXPECT_GT(c.MK[i], -1e-6) << i;
}

TEST(FreqTransform, RoundTripsAndSums) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0.01, 1);
  for (int n : {2, 3, 4, 10, 40}) {
    // The -7 marks entries that were not written: without the flag the last frequency must be left
    // alone.
    std::vector<double> f(n), x(n - 1), back(n, -7);
    double sum = 0;
    for (int i = 0; i < n; i++) sum += (f[i] = u(rng));
    for (double& v : f) v /= sum;
    // The transform's variables are log odds against the last entry, so n frequencies need only n
    // - 1 of them.
    for (int i = 0; i < n - 1; i++) x[i] = std::log(f[i] / f[n - 1]);
    FreqTransform(x.data(), back.data(), n, false);
    EXPECT_EQ(back[n - 1], -7) << "last entry written without the flag";
    FreqTransform(x.data(), back.data(), n, true);
    double total = 0;
    for (int i = 0; i < n; i++) {
      EXPECT_NEAR(back[i], f[i], 1e-14);
      total += back[i];
    }
    EXPECT_NEAR(total, 1, 1e-14);
  }
}

TEST(FreqTransform, ZerosGiveEqualFrequenciesAndLargeValuesStayFinite) {
  const double zeros[3] = {0, 0, 0};
  double f[4];
  FreqTransform(zeros, f, 4, true);
  for (double v : f) EXPECT_DOUBLE_EQ(v, 0.25);
  // e^800 overflows a double, so the frequencies must come from ratios. Relative to the largest
  // term the weights are 1, e^-1, e^-805 and e^-800, which gives 0.731, 0.269 and two values that
  // may underflow to 0.
  const double big[3] = {800, 799, -5};
  FreqTransform(big, f, 4, true);
  EXPECT_NEAR(f[0], 1 / (1 + std::exp(-1.0)), 1e-14);
  EXPECT_NEAR(f[1], std::exp(-1.0) / (1 + std::exp(-1.0)), 1e-14);
  EXPECT_GE(f[2], 0);
  EXPECT_GE(f[3], 0);
}

TEST(StationaryFreqs, StationaryForRandomStochasticMatrices) {
  std::mt19937 rng(11);
  for (int K : {2, 3, 5, 10, 40}) {
    for (int rep = 0; rep < 4; rep++) {
      const std::vector<double> m = random_stochastic(K, rng);
      // The workspace is K rows of K + 1 doubles, which makes 6 for K = 2.
      std::vector<double> pi(K), work(K * (K + 1));
      ASSERT_EQ(StationaryFreqs(m.data(), pi.data(), K, work.data()), 0);
      // Independent: the power method from the uniform distribution.
      std::vector<double> power(K, 1.0 / K), next(K);
      // Matrix entries are at least 0.05 / K, so a step shrinks the distance to the stationary
      // distribution to at most 0.95 of what it was; 2000 steps leave nothing visible in a double.
      for (int it = 0; it < 2000; it++) {
        for (int j = 0; j < K; j++) {
          next[j] = 0;
          for (int i = 0; i < K; i++) next[j] += power[i] * m[i * K + j];
        }
        power.swap(next);
      }
      double total = 0;
      for (int j = 0; j < K; j++) {
        double image = 0;
        for (int i = 0; i < K; i++) image += pi[i] * m[i * K + j];
        EXPECT_NEAR(image, pi[j], 1e-13);
        EXPECT_NEAR(pi[j], power[j], 1e-12);
        EXPECT_GT(pi[j], 0);
        total += pi[j];
      }
      EXPECT_NEAR(total, 1, 1e-13);
    }
  }
}

// Under the identity matrix any distribution is stationary, so the linear system is singular and
// must be reported, not solved to an arbitrary answer.
TEST(StationaryFreqs, ReducibleChainHasNoUniqueSolution) {
  const double identity[4] = {1, 0, 0, 1};
  double pi[2], work[6];
  EXPECT_EQ(StationaryFreqs(identity, pi, 2, work), -1);
}

TEST(RateClassParams, CountsPerModel) {
  struct Case {
    int K, nparK, count;
  };
  // There are K - 1 free rates in any model. nparK 2 adds K - 1 probabilities, 3 adds (K - 1)^2
  // matrix cells and 4 adds K (K - 1). For K = 4 that is 3, 3 + 3 = 6, 3 + 9 = 12 and 3 + 12 = 15.
  const Case cases[] = {{4, 1, 3}, {4, 2, 6}, {4, 3, 12}, {4, 4, 15}, {3, 4, 8}, {2, 3, 2}};
  for (const Case& c : cases) EXPECT_EQ(rate_class_param_count(c.K, c.nparK), c.count);
}

TEST(InstallRateClasses, FreeRatesWithEqualProbabilities) {
  const double x[3] = {0.2, 0.5, 1.1};
  RateClasses c;
  ASSERT_EQ(install_rate_classes(x, 4, 1, false, c), 0);
  for (int i = 0; i < 4; i++) EXPECT_EQ(c.freqK[i], 0.25);
  EXPECT_EQ(c.rK[0], 0.2);
  EXPECT_EQ(c.rK[2], 1.1);
  // The last rate follows from the mean of 1: 4 - (0.2 + 0.5 + 1.1) = 2.2.
  EXPECT_NEAR(c.rK[3], 2.2, 1e-14);
}

TEST(InstallRateClasses, FreeRatesAndProbabilities) {
  // Transformed: the odds against the last class are e^v.
  const double x[4] = {0.3, 0.9, 0.4, -1.2};
  RateClasses c;
  ASSERT_EQ(install_rate_classes(x, 3, 2, false, c), 0);
  EXPECT_NEAR(c.freqK[0] / c.freqK[2], std::exp(0.4), 1e-13);
  EXPECT_NEAR(c.freqK[1] / c.freqK[2], std::exp(-1.2), 1e-13);
  EXPECT_NEAR(c.freqK[0] + c.freqK[1] + c.freqK[2], 1, 1e-15);
  EXPECT_NEAR(mean_rate(c.freqK.data(), c.rK.data(), 3), 1, 1e-14);
  // Natural form: the probabilities themselves.
  const double natural[4] = {0.3, 0.9, 0.2, 0.5};
  ASSERT_EQ(install_rate_classes(natural, 3, 2, true, c), 0);
  EXPECT_EQ(c.freqK[0], 0.2);
  EXPECT_EQ(c.freqK[1], 0.5);
  EXPECT_NEAR(c.freqK[2], 0.3, 1e-15);
  // The weighted rates must add up to 1: (1 - 0.06 - 0.45) / 0.3 = 1.633.
  EXPECT_NEAR(c.rK[2], (1 - 0.2 * 0.3 - 0.5 * 0.9) / 0.3, 1e-14);
}

TEST(InstallRateClasses, DoublyStochasticMatrix) {
  const int K = 3;
  // Zeros in the matrix part are equal log odds, so the cells all become 1/3; the first K - 1
  // entries are the rates.
  std::vector<double> x(rate_class_param_count(K, 3), 0);
  x[0] = 0.6;
  x[1] = 1.3;
  RateClasses c;
  std::string shown = testing::capture_output(
      [&](std::FILE* out) { ASSERT_EQ(install_rate_classes(x, K, 3, false, c, out), 0); });
  EXPECT_EQ(shown, "");
  for (int i = 0; i < K * K; i++) EXPECT_NEAR(c.MK[i], 1.0 / K, 1e-15);

  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1, 1);
  for (size_t i = K - 1; i < x.size(); i++) x[i] = u(rng);
  shown = testing::capture_output(
      [&](std::FILE* out) { install_rate_classes(x, K, 3, false, c, out); });
  for (int i = 0; i < K; i++) {
    double row = 0, column = 0;
    for (int j = 0; j < K; j++) {
      row += c.MK[i * K + j];
      column += c.MK[j * K + i];
    }
    EXPECT_NEAR(row, 1, 1e-14);
    EXPECT_NEAR(column, 1, 1e-14);
    EXPECT_EQ(c.freqK[i], 1.0 / K);
  }
  EXPECT_NEAR(mean_rate(c.freqK.data(), c.rK.data(), K), 1, 1e-14);
  // Something is printed exactly when one of the K * K cells is negative. Cells of MK past those
  // are not part of this matrix.
  EXPECT_EQ(shown.empty(), *std::min_element(c.MK.begin(), c.MK.begin() + K * K) >= 0);

  // Rows whose first column sums beyond 1 leave a negative entry in the last row, kept.
  const double natural[6] = {0.6, 1.3, 0.8, 0.1, 0.7, 0.2};
  shown = testing::capture_output(
      [&](std::FILE* out) { install_rate_classes(natural, K, 3, true, c, out); });
  EXPECT_EQ(shown, "SetPar: MK[K-1][j]=-0.50000<0\n");
  // The given rows are {0.8, 0.1} and {0.7, 0.2}, each completed by 0.1. The last row completes
  // the columns: 1 - 1.5 = -0.5, 1 - 0.3 = 0.7 and 1 - 0.2 = 0.8.
  EXPECT_NEAR(c.MK[6], -0.5, 1e-15);
  EXPECT_NEAR(c.MK[7], 0.7, 1e-15);
  EXPECT_NEAR(c.MK[8], 0.8, 1e-15);
}

TEST(InstallRateClasses, GeneralMatrixWithItsStationaryFrequencies) {
  const int K = 4;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-2, 2);
  std::vector<double> x(rate_class_param_count(K, 4));
  for (int i = 0; i < K - 1; i++) x[i] = 0.3 + 0.4 * i;
  for (size_t i = K - 1; i < x.size(); i++) x[i] = u(rng);
  RateClasses c;
  ASSERT_EQ(install_rate_classes(x, K, 4, false, c), 0);
  double total = 0;
  for (int i = 0; i < K; i++) {
    double row = 0, image = 0;
    for (int j = 0; j < K; j++) {
      row += c.MK[i * K + j];
      // One step of the chain from freqK must give freqK back, which is what makes the frequencies
      // stationary.
      image += c.freqK[j] * c.MK[j * K + i];
    }
    EXPECT_NEAR(row, 1, 1e-14);
    EXPECT_NEAR(image, c.freqK[i], 1e-14);
    // Row i's odds against its last entry are e^v of its K - 1 variables.
    for (int j = 0; j < K - 1; j++) {
      EXPECT_NEAR(c.MK[i * K + j] / c.MK[i * K + K - 1], std::exp(x[K - 1 + i * (K - 1) + j]),
                  1e-12);
    }
    total += c.freqK[i];
  }
  EXPECT_NEAR(total, 1, 1e-14);
  EXPECT_NEAR(mean_rate(c.freqK.data(), c.rK.data(), K), 1, 1e-14);
  // The K - 1 free rates are taken over unchanged; only the last one is derived, using the
  // stationary frequencies as weights.
  for (int i = 0; i < K - 1; i++) EXPECT_EQ(c.rK[i], x[i]);
}

TEST(InstallRateClasses, RefusesBadShapes) {
  const std::vector<double> x(40 * 40, 0.1);
  struct Case {
    int K, nparK;
    size_t size;
    const char* message;
  };
  const Case cases[] = {
      {1, 1, 10, "1 rate classes, 2 to 40 allowed"},
      {41, 1, 100, "41 rate classes, 2 to 40 allowed"},
      {4, 0, 10, "nparK = 0, 1 to 4 expected"},
      {4, 5, 10, "nparK = 5, 1 to 4 expected"},
      {4, 4, 14, "14 rate-class parameters given, 15 needed"},
  };
  for (const Case& c : cases) {
    RateClasses classes;
    try {
      // The span shows just c.size of the values, so the count check can be tried while the memory
      // behind it is larger. For K = 4 and nparK = 4, 14 is one short of 3 + 12.
      install_rate_classes(std::span<const double>(x.data(), c.size), c.K, c.nparK, false, classes);
      ADD_FAILURE() << c.message;
    } catch (const ProgramExit& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

}  // namespace
}  // namespace tavlik
