#include "distance/pair_distance.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/fatal_error.h"
#include "support/matrix_exponential.h"
#include "support/reference_model.h"

namespace tavlik {
namespace {

// Reference transition probabilities, computed without the program's formulas: a reversible rate
// matrix given by frequencies and exchangeabilities, scaled to one substitution per unit time,
// diagonalised by symmetric Jacobi rotations. Under gamma rates of shape alpha each eigenvalue's
// exp(lambda t) becomes its gamma average (1 - lambda t / alpha)^-alpha.
using Mat = std::array<std::array<double, 4>, 4>;
using Vec = std::array<double, 4>;
constexpr int T = 0, C = 1, A = 2, G = 3;

struct RefModel {
  Vec pi{};
  Mat q{};  // rate matrix, rows sum to 0
};

// Exchangeabilities: kts (T<->C), kag (A<->G), 1 for transversions.
RefModel make_model(Vec pi, double kts, double kag) {
  const testing::RefModel ref = testing::reference_model(testing::kTN93, {kts, kag}, pi);
  RefModel m;
  m.pi = pi;
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) m.q[i][j] = ref.Q[i * 4 + j];
  return m;
}

// Eigenvalues and orthonormal eigenvectors (columns of v) of a symmetric matrix.
void jacobi(Mat a, Vec& lambda, Mat& v) {
  v = Mat{};
  for (int i = 0; i < 4; i++) v[i][i] = 1;
  for (int sweep = 0; sweep < 100; sweep++) {
    double off = 0;
    for (int p = 0; p < 4; p++)
      for (int r = p + 1; r < 4; r++) off += a[p][r] * a[p][r];
    if (off < 1e-30) break;
    for (int p = 0; p < 4; p++) {
      for (int r = p + 1; r < 4; r++) {
        if (std::fabs(a[p][r]) < 1e-300) continue;
        const double theta = (a[r][r] - a[p][p]) / (2 * a[p][r]);
        const double t = (theta >= 0 ? 1 : -1) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), s = t * c;
        for (int k = 0; k < 4; k++) {  // columns p, r
          const double akp = a[k][p], akr = a[k][r];
          a[k][p] = c * akp - s * akr;
          a[k][r] = s * akp + c * akr;
        }
        for (int k = 0; k < 4; k++) {  // rows p, r
          const double apk = a[p][k], ark = a[r][k];
          a[p][k] = c * apk - s * ark;
          a[r][k] = s * apk + c * ark;
        }
        for (int k = 0; k < 4; k++) {
          const double vkp = v[k][p], vkr = v[k][r];
          v[k][p] = c * vkp - s * vkr;
          v[k][r] = s * vkp + c * vkr;
        }
      }
    }
  }
  for (int i = 0; i < 4; i++) lambda[i] = a[i][i];
}

Mat ref_pmatrix(const RefModel& m, double t, double alpha) {
  Mat s{};
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) s[i][j] = std::sqrt(m.pi[i]) * m.q[i][j] / std::sqrt(m.pi[j]);
  Vec lambda;
  Mat v;
  jacobi(s, lambda, v);
  Vec f;
  for (int k = 0; k < 4; k++)
    f[k] = alpha > 0 ? std::pow(1 - lambda[k] * t / alpha, -alpha) : std::exp(lambda[k] * t);
  Mat p{};
  for (int i = 0; i < 4; i++) {
    for (int j = 0; j < 4; j++) {
      double x = 0;
      for (int k = 0; k < 4; k++) x += v[i][k] * f[k] * v[j][k];
      p[i][j] = x * std::sqrt(m.pi[j]) / std::sqrt(m.pi[i]);
    }
  }
  return p;
}

// Expected pair frequencies of two sequences t apart.
PairFreqs ref_pair_freqs(const RefModel& m, double t, double alpha) {
  const Mat p = ref_pmatrix(m, t, alpha);
  PairFreqs F{};
  for (int a = 0; a < 4; a++)
    for (int b = 0; b < 4; b++) F[a][b] = m.pi[a] * p[a][b];
  return F;
}

Mat mat_mul(const Mat& x, const Mat& y) {
  Mat z{};
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++)
      for (int k = 0; k < 4; k++) z[i][j] += x[i][k] * y[k][j];
  return z;
}

// exp(Q t) by the long-double series exponential.
Mat series_exp(const RefModel& m, double t) {
  std::vector<double> q(16);
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) q[i * 4 + j] = m.q[i][j];
  const std::vector<double> e = testing::matrix_exponential(q, 4, t);
  Mat x{};
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) x[i][j] = e[i * 4 + j];
  return x;
}

// Inverse by Gauss-Jordan elimination with partial pivoting.
Mat inverse(Mat a) {
  Mat b{};
  for (int i = 0; i < 4; i++) b[i][i] = 1;
  for (int c = 0; c < 4; c++) {
    int piv = c;
    for (int r = c + 1; r < 4; r++)
      if (std::fabs(a[r][c]) > std::fabs(a[piv][c])) piv = r;
    std::swap(a[c], a[piv]);
    std::swap(b[c], b[piv]);
    const double d = a[c][c];
    for (int k = 0; k < 4; k++) a[c][k] /= d, b[c][k] /= d;
    for (int r = 0; r < 4; r++) {
      if (r == c) continue;
      const double f = a[r][c];
      for (int k = 0; k < 4; k++) a[r][k] -= f * a[c][k], b[r][k] -= f * b[c][k];
    }
  }
  return b;
}

const Vec kUniform = {0.25, 0.25, 0.25, 0.25};
const Vec kSkewed = {0.15, 0.35, 0.30, 0.20};

TEST(ReferencePMatrix, AgreesWithSeriesExponentialAndGammaInverseForm) {
  const RefModel m = make_model(kSkewed, 6, 2);
  for (double t : {0.05, 0.7, 3.0}) {
    const Mat a = ref_pmatrix(m, t, 0), b = series_exp(m, t);
    // With shape 2 the gamma average of exp(Q r t) is (I - Q t / 2)^-2.
    Mat ia{};
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++) ia[i][j] = (i == j) - m.q[i][j] * t / 2;
    const Mat inv = inverse(ia), g = mat_mul(inv, inv), pg = ref_pmatrix(m, t, 2);
    for (int i = 0; i < 4; i++) {
      for (int j = 0; j < 4; j++) {
        EXPECT_NEAR(a[i][j], b[i][j], 1e-12) << t;
        EXPECT_NEAR(pg[i][j], g[i][j], 1e-12) << t;
      }
    }
  }
}

// One generating model and the distance formula applied to its expected pair frequencies: the
// formula must give back the time and the model's kappa.
struct RecoveryCase {
  const char* name;
  int formula;  // distance model 0..4
  Vec pi;
  double kts, kag;    // exchangeabilities of the generating model
  double want_kappa;  // NaN: the formula has no kappa
};

void PrintTo(const RecoveryCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr double kNoKappa = std::numeric_limits<double>::quiet_NaN();

// F84 with parameter k is the model with exchangeabilities 1 + k/piY (T<->C), 1 + k/piR (A<->G).
RecoveryCase f84_case(const char* name, Vec pi, double k) {
  const double piY = pi[T] + pi[C], piR = pi[A] + pi[G];
  return {name, 3, pi, 1 + k / piY, 1 + k / piR, k};
}

const RecoveryCase kRecoveryCases[] = {
    {"JC69", 0, kUniform, 1, 1, kNoKappa},
    {"K80", 1, kUniform, 3, 3, 3},
    {"K80OnJC69Data", 1, kUniform, 1, 1, 1},
    {"F81", 2, kSkewed, 1, 1, kNoKappa},
    {"F81OnJC69Data", 2, kUniform, 1, 1, kNoKappa},
    f84_case("F84", kSkewed, 2.5),
    f84_case("F84OnF81Data", kSkewed, 0),
    // K80 with kappa 3 is F84 with parameter 1 on uniform frequencies.
    {"F84OnK80Data", 3, kUniform, 3, 3, 1},
    // TN93 kappa is the mean of the two transition exchangeabilities over the transversion one.
    {"TN93", 4, kSkewed, 6, 2, 4},
    {"TN93OnHKY85Data", 4, kSkewed, 4, 4, 4},
    {"TN93OnK80Data", 4, kUniform, 3, 3, 3},
};

class RecoveryTest : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(RecoveryTest, GivesBackTimeAndKappaWithAndWithoutGamma) {
  const RecoveryCase& c = GetParam();
  const RefModel m = make_model(c.pi, c.kts, c.kag);
  for (double alpha : {0.0, 0.4, 2.5}) {
    for (double t : {0.01, 0.2, 0.8, 2.0}) {
      const PairFreqs F = ref_pair_freqs(m, t, alpha);
      double kappa = -123;
      const double d = PairDistance(F, c.formula, alpha, kappa);
      EXPECT_NEAR(d, t, 1e-9 * t) << "alpha " << alpha << " t " << t;
      if (std::isnan(c.want_kappa))
        EXPECT_EQ(kappa, -123) << "formula without kappa changed it";
      else
        EXPECT_NEAR(kappa, c.want_kappa, 1e-6 * c.want_kappa + 1e-9)
            << "alpha " << alpha << " t " << t;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Models, RecoveryTest, ::testing::ValuesIn(kRecoveryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// For frequencies no model produced, JC69 and F81 still return the time at which the model
// expects as many differences as observed: found here by bisection on the reference P(t).
TEST(PairDistance, JC69AndF81InvertTheExpectedProportionOfDifferences) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> count(0, 30);
  int checked = 0;
  for (int rep = 0; rep < 20; rep++) {
    PairFreqs F{};
    double total = 0;
    for (int a = 0; a < 4; a++)
      for (int b = 0; b < 4; b++) total += F[a][b] = count(rng) + (a == b ? 60 : 0);
    for (auto& row : F)
      for (double& f : row) f /= total;
    Vec pi{};
    double p = 1;
    for (int a = 0; a < 4; a++) {
      p -= F[a][a];
      for (int b = 0; b < 4; b++) pi[a] += (F[a][b] + F[b][a]) / 2;
    }
    for (int formula : {0, 2}) {
      const RefModel m = make_model(formula == 0 ? kUniform : pi, 1, 1);
      for (double alpha : {0.0, 0.7}) {
        auto expected_p = [&](double t) {
          const Mat P = ref_pmatrix(m, t, alpha);
          double same = 0;
          for (int a = 0; a < 4; a++) same += m.pi[a] * P[a][a];
          return 1 - same;
        };
        double lo = 0, hi = 50;
        if (expected_p(hi) < p) continue;  // beyond saturation
        for (int it = 0; it < 200; it++) {
          const double mid = (lo + hi) / 2;
          (expected_p(mid) < p ? lo : hi) = mid;
        }
        double kappa = 0;
        EXPECT_NEAR(PairDistance(F, formula, alpha, kappa), lo, 1e-9)
            << "formula " << formula << " alpha " << alpha << " p " << p;
        checked++;
      }
    }
  }
  EXPECT_GT(checked, 60);
}

// Identical sequences, with weights for which 1 minus the diagonal sum rounds below zero.
TEST(PairDistance, IdenticalSequencesGiveZero) {
  const std::array<Vec, 4> weights = {Vec{1, 6, 3, 3}, Vec{2, 4, 3, 1}, Vec{3, 10, 7, 4},
                                      Vec{1, 1, 1, 1}};
  const double want_kappa[kDistanceModels] = {kNoKappa, 999, kNoKappa, -0.5, 999};
  for (const Vec& w : weights) {
    PairFreqs F{};
    double total = 0;
    for (double x : w) total += x;
    for (int a = 0; a < 4; a++) F[a][a] = w[a] / total;
    for (int model = 0; model < kDistanceModels; model++) {
      for (double alpha : {0.0, 0.5}) {
        double kappa = -123;
        const double d = PairDistance(F, model, alpha, kappa);
        EXPECT_EQ(d, 0.0) << "model " << model << " weights " << w[0] << w[1] << w[2] << w[3];
        EXPECT_FALSE(std::signbit(d)) << "model " << model;
        if (std::isnan(want_kappa[model]))
          EXPECT_EQ(kappa, -123);
        else
          EXPECT_EQ(kappa, want_kappa[model]) << "model " << model;
      }
    }
  }
}

// Pair frequencies from 100 sites: counts of each differing cell, the rest on the diagonal
// spread evenly.
PairFreqs freqs_with(std::initializer_list<std::pair<std::pair<int, int>, double>> cells) {
  PairFreqs F{};
  double diff = 0;
  for (const auto& [ab, n] : cells) {
    F[ab.first][ab.second] = n / 100;
    diff += n / 100;
  }
  for (int a = 0; a < 4; a++) F[a][a] = (1 - diff) / 4;
  return F;
}

/// Pair frequencies as the distance matrix forms them: counts over 300 sites, each divided by
/// the total.
PairFreqs freqs_of_counts(const int (&counts)[4][4]) {
  PairFreqs F{};
  for (int a = 0; a < 4; a++)
    for (int b = 0; b < 4; b++) F[a][b] = counts[a][b] / 300.0;
  return F;
}

// 150 transversions in 300 sites: 1 - 2Q is 0, but the eight frequencies of Q add up to
// 0.49999999999999994. The argument 1.1e-16 gave a distance of 10.7 instead of p.
constexpr int kHalfTransversions[4][4] = {
    {24, 10, 11, 22}, {25, 14, 22, 15}, {22, 21, 19, 20}, {25, 12, 13, 25}};

struct InapplicableCase {
  const char* name;
  int model;
  double alpha;
  PairFreqs F;
  double p;
};

// Saturated pairs: some logarithm's argument is not positive, so the distance is p and kappa
// stays as it was.
TEST(PairDistance, SaturatedPairsReturnTheProportionOfDifferences) {
  const InapplicableCase cases[] = {
      {"JC69 p = 0.75", 0, 0, freqs_with({{{T, C}, 25}, {{A, G}, 25}, {{C, A}, 25}}), 0.75},
      {"JC69 p = 0.8 gamma", 0, 0.5, freqs_with({{{T, C}, 30}, {{A, G}, 25}, {{C, A}, 25}}), 0.80},
      {"F81 p at saturation", 2, 0, freqs_with({{{T, C}, 25}, {{A, G}, 25}, {{G, T}, 25}}), 0.75},
      {"K80 transversions 0.5", 1, 0, freqs_with({{{T, A}, 25}, {{C, G}, 25}}), 0.50},
      {"K80 transversions 0.5 after rounding", 1, 0, freqs_of_counts(kHalfTransversions),
       218.0 / 300},
      {"K80 a <= 0", 1, 0.3, freqs_with({{{T, C}, 35}, {{A, G}, 20}, {{C, G}, 5}}), 0.60},
      {"F84 transversions 0.5", 3, 0, freqs_with({{{T, A}, 25}, {{C, G}, 25}}), 0.50},
      {"TN93 transversions 0.55", 4, 1.0, freqs_with({{{T, A}, 30}, {{C, G}, 25}}), 0.55},
      {"TN93 pyrimidine transitions saturated", 4, 0,
       freqs_with({{{T, C}, 40}, {{C, T}, 10}, {{A, G}, 5}}), 0.55},
  };
  for (const auto& c : cases) {
    double kappa = 123.5;
    EXPECT_NEAR(PairDistance(c.F, c.model, c.alpha, kappa), c.p, 1e-12) << c.name;
    EXPECT_EQ(kappa, 123.5) << c.name;
  }
}

TEST(PairDistance, NoComparableSiteIsUndefined) {
  PairFreqs F;
  for (auto& row : F) row.fill(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(CheckPairFreqs(F), 0);
  for (int model = 0; model < kDistanceModels; model++) {
    double kappa = 0;
    EXPECT_TRUE(std::isnan(PairDistance(F, model, 0, kappa))) << model;
  }
}

TEST(CheckPairFreqs, RangeAndSum) {
  struct Case {
    const char* name;
    int a, b;
    double value;  // put into F[a][b] of an otherwise uniform matrix (1/16 each)
    int want;
  };
  const Case cases[] = {
      {"uniform", 0, 0, 1.0 / 16, 0},
      {"sum off by 5e-5", 1, 2, 1.0 / 16 + 5e-5, 0},
      {"sum off by 2e-4", 1, 2, 1.0 / 16 + 2e-4, -1},
      {"sum short by 2e-4", 3, 3, 1.0 / 16 - 2e-4, -1},
      {"negative entry", 2, 1, -1e-9, -1},
      {"entry above 1", 0, 3, 1 + 1e-9, -1},
  };
  for (const auto& c : cases) {
    PairFreqs F;
    for (auto& row : F) row.fill(1.0 / 16);
    F[c.a][c.b] = c.value;
    // Keep the sum at 1 where only the range is under test.
    if (c.value < 0 || c.value > 1) F[c.a == 0 ? 1 : 0][0] += 1.0 / 16 - c.value;
    EXPECT_EQ(CheckPairFreqs(F), c.want) << c.name;
    if (c.want != 0) {
      double kappa = 0;
      try {
        PairDistance(F, 4, 0, kappa);
        ADD_FAILURE() << c.name << ": no error";
      } catch (const ProgramExit& e) {
        EXPECT_EQ(e.message(), "X err..") << c.name;
        ASSERT_EQ(e.details().size(), 1u);
        EXPECT_EQ(e.details()[0].rfind("the 16 pair frequencies of two sequences must be "
                                       "proportions adding up to 1; they add up to ",
                                       0),
                  0u)
            << e.details()[0];
        EXPECT_EQ(e.status(), -1);
      }
    }
  }
}

TEST(PairDistance, RefusesAnUnknownModel) {
  PairFreqs F{};
  for (int a = 0; a < 4; a++) F[a][a] = 0.25;
  double kappa = 0;
  for (int model : {-1, 5}) EXPECT_THROW(PairDistance(F, model, 0, kappa), ProgramExit);
}

}  // namespace
}  // namespace tavlik
