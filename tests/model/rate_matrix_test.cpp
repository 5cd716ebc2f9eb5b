#include "model/rate_matrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/fatal_error.h"
#include "numeric/matrix_print.h"
#include "support/matrix_exponential.h"
#include "support/reference_model.h"
#include "support/test_support.h"

namespace tavlik {
namespace {

using Mat = std::vector<double>;
using Freqs = std::array<double, 4>;

const char* const kModelNames[] = {"JC69", "K80", "F81", "F84", "HKY85", "TN93", "REV", "UNREST"};

// One model's parameters in the units of its own definition.
struct ModelParams {
  int model = JC69;
  double kappa = 1;   // kappa, or kappa1 (T<->C) of TN93
  double kappa2 = 1;  // A<->G of TN93
  Freqs pi{0.25, 0.25, 0.25, 0.25};
  std::array<double, 5> rev{};      // TC, TA, TG, CA, CG exchangeabilities
  std::array<double, 11> unrest{};  // off-diagonal rates in row order, G->A left out
};

// The model's rate parameters as the reference builder takes them.
std::vector<double> rates_of(const ModelParams& p) {
  switch (p.model) {
    case TN93:
      return {p.kappa, p.kappa2};
    case REV:
      return {p.rev.begin(), p.rev.end()};
    case UNREST:
      return {p.unrest.begin(), p.unrest.end()};
    default:
      return {p.kappa};
  }
}

// The unscaled rate matrix written straight from the model's definition.
Mat defined_Q(const ModelParams& p) {
  return testing::defined_rate_matrix(p.model, rates_of(p), p.pi);
}

// The defined matrix scaled to one expected substitution per unit time, with its stationary
// frequencies.
Mat scaled_Q(const ModelParams& p, Freqs* stationary = nullptr) {
  const testing::RefModel m = testing::reference_model(p.model, rates_of(p), p.pi);
  if (stationary) *stationary = m.pi;
  return m.Q;
}

double log_uniform(std::mt19937_64& rng, double lo, double hi) {
  return std::exp(std::uniform_real_distribution<double>(std::log(lo), std::log(hi))(rng));
}

ModelParams random_params(int model, std::mt19937_64& rng) {
  ModelParams p;
  p.model = model;
  if (model != JC69 && model != K80) {
    double sum = 0;
    for (double& f : p.pi) sum += f = std::uniform_real_distribution<double>(0.2, 1.0)(rng);
    for (double& f : p.pi) f /= sum;
  }
  p.kappa = log_uniform(rng, 0.1, 30);
  p.kappa2 = log_uniform(rng, 0.1, 30);
  for (double& r : p.rev) r = log_uniform(rng, 0.05, 20);
  for (double& r : p.unrest) r = log_uniform(rng, 0.05, 20);
  return p;
}

// The program's state for one homogeneous model, as a parameter update leaves it.
struct Installed {
  ModelState state;
  RunOptions options;
  Freqs pi{};
  std::FILE* out = std::tmpfile();
  std::FILE* in = testing::stream_with("");
  Console console{out, in};
  PMatContext context{state, options, pi.data(), console};

  explicit Installed(const ModelParams& p) {
    options.model = p.model;
    options.kappa =
        p.model == JC69 || p.model == F81 ? 5.0 : p.kappa;  // a stale kappa must not matter
    pi = p.pi;
    if (p.model <= TN93)
      SpectrumTN93(state, p.model, p.kappa, p.kappa2, pi.data());
    else if (p.model == REV)
      EigenREV(nullptr, p.rev.data(), pi.data(), state);
    else
      SpectrumUNREST(nullptr, p.unrest.data(), pi.data(), state);
  }
  ~Installed() {
    std::fclose(out);
    std::fclose(in);
  }
  Mat branch(double t, const BranchValues& b = {}) {
    Mat P(16, -1.0);
    BranchPMat(P.data(), t, b, context);
    return P;
  }
  std::string console_text() { return testing::slurp_stream(out); }
};

void expect_close(const Mat& P, const Mat& E, double tol, const std::string& what) {
  for (int k = 0; k < 16; k++) EXPECT_NEAR(P[k], E[k], tol) << what << " entry " << k;
}

Mat identity() {
  Mat I(16, 0.0);
  I[0] = I[5] = I[10] = I[15] = 1;
  return I;
}

// Closed forms are exact to rounding. The general and unrestricted models go through the
// QR iteration, which stops at a relative precision of 2^-39 (about 1.8e-12); over the wide
// rate ranges drawn here that leaves P(t) good to about 1e-11 and 6e-11 respectively.
double tolerance_of(int model) {
  return model == REV ? 2e-11 : model == UNREST ? 1e-10 : 1e-12;
}

class EveryModel : public ::testing::TestWithParam<int> {};

// The reference itself, on a generator with a known exponential: a rotation.
TEST(MatrixExponential, RotationGenerator) {
  for (double t : {1e-8, 0.5, 3.0, 40.0}) {
    const Mat R = testing::matrix_exponential({0, -1, 1, 0}, 2, t);
    EXPECT_NEAR(R[0], std::cos(t), 1e-14);
    EXPECT_NEAR(R[1], -std::sin(t), 1e-14);
    EXPECT_NEAR(R[2], std::sin(t), 1e-14);
    EXPECT_NEAR(R[3], std::cos(t), 1e-14);
  }
}

TEST_P(EveryModel, BranchPMatIsTheExponentialOfTheDefinedRateMatrix) {
  const int model = GetParam();
  std::mt19937_64 rng(1000 + model);
  for (int rep = 0; rep < 25; rep++) {
    const ModelParams p = random_params(model, rng);
    Freqs stationary;
    const Mat Q = scaled_Q(p, &stationary);
    Installed m(p);
    // 9.9e-7 and 1e-6 sit on either side of the complex form's switch to its series.
    for (double t : {1e-8, 9.9e-7, 1e-6, 1e-5, 1e-3, 0.01, 0.1, 0.3, 1.0, 2.0, 5.0, 20.0}) {
      const std::string what = std::string(kModelNames[model]) + " rep " + std::to_string(rep) +
                               " t " + std::to_string(t);
      const Mat P = m.branch(t);
      expect_close(P, testing::matrix_exponential(Q, 4, t), tolerance_of(model), what);
      for (int i = 0; i < 4; i++)
        EXPECT_NEAR(P[i * 4] + P[i * 4 + 1] + P[i * 4 + 2] + P[i * 4 + 3], 1.0, tolerance_of(model))
            << what;
    }
    // Long branches forget the start: every row tends to the stationary frequencies.
    const Mat far = m.branch(1e4);
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++) EXPECT_NEAR(far[i * 4 + j], stationary[j], tolerance_of(model));
    if (model == UNREST) {
      for (int j = 0; j < 4; j++) EXPECT_NEAR(m.pi[j], stationary[j], 1e-10) << "derived pi";
      // Short branches: the changes, of the size of t, carry the likelihood of a site that
      // changes there; they must be right relative to their own size.
      for (double t : {1e-8, 9.9e-7}) {
        const Mat P = m.branch(t), E = testing::matrix_exponential(Q, 4, t);
        for (int k = 0; k < 16; k++)
          if (k % 5 != 0) EXPECT_NEAR(P[k] / E[k], 1, 1e-8) << "t " << t << " entry " << k;
      }
    }
    EXPECT_EQ(m.console_text(), "") << "no diagnostics for valid matrices";
  }
}

// Rates that nearly never leave A scale Q by a tiny mean rate (3e-5), to entries of 3e7: on
// branches below 1e-6 the second-order series of Q, exact only while t |Q| is small, gave entries
// above 1 (a constant alignment had a positive lnL). The exponential is right at every length.
TEST(RateMatrix, UnrestWithATinyMeanRateGivesTheExponentialOnShortBranches) {
  ModelParams p;
  p.model = UNREST;
  p.unrest = {1e-5, 894.28, 142.71, 97.584, 999, 223.79, 1e-5, 1e-5, 1e-5, 1e-5, 228.22};
  Freqs stationary;
  const Mat Q = scaled_Q(p, &stationary);
  Installed m(p);
  for (double t : {1e-9, 1e-8, 1e-7, 9.9e-7, 1e-6, 1e-3}) {
    const Mat P = m.branch(t), E = testing::matrix_exponential(Q, 4, t);
    for (int k = 0; k < 16; k++) {
      EXPECT_GE(P[k], 0) << "t " << t << " entry " << k;
      EXPECT_LE(P[k], 1) << "t " << t << " entry " << k;
      EXPECT_NEAR(P[k], E[k], 1e-9 + 1e-6 * E[k]) << "t " << t << " entry " << k;
    }
    // Without the scaled Q, cPMat builds it from the eigen system.
    if (t < 1e-6) {
      Mat built(16, -1.0);
      cPMat(built.data(), t, 4, m.state.U_c.data(), m.state.V_c.data(), m.state.Root_c.data(),
            m.console);
      for (int k = 0; k < 16; k++)
        EXPECT_NEAR(built[k], E[k], 1e-9 + 1e-6 * E[k]) << "built, t " << t << " entry " << k;
    }
  }
}

// A branch this short, or a rate class this slow (a gamma shape of 0.01 has class rates of
// 1e-31): the changes, of the size of t, carry the likelihood of a site that changes there, and
// must be right relative to their own size, not lost to the rounding of the eigen terms.
TEST_P(EveryModel, VeryShortBranchesGiveTheChangesToTheirOwnPrecision) {
  const int model = GetParam();
  std::mt19937_64 rng(2000 + model);
  for (int rep = 0; rep < 10; rep++) {
    const ModelParams p = random_params(model, rng);
    const Mat Q = scaled_Q(p);
    Installed m(p);
    // Both sides of the switch to e^x - 1 at |t x eigenvalue| = 1e-7 (above it the eigen terms
    // lose at most about 1e-7 of an entry's size).
    for (double t : {1e-31, 1e-20, 1e-12, 5e-8, 2e-7, 3e-6, 1e-5, 3e-5}) {
      const Mat P = m.branch(t), E = testing::matrix_exponential(Q, 4, t);
      for (int k = 0; k < 16; k++) {
        if (k % 5 == 0) {
          EXPECT_NEAR(P[k], E[k], 1e-15) << kModelNames[model] << " t " << t << " entry " << k;
        } else {
          EXPECT_NEAR(P[k] / E[k], 1, 1e-6) << kModelNames[model] << " t " << t << " entry " << k;
        }
      }
    }
  }
}

TEST_P(EveryModel, ZeroAndTinyBranchesGiveTheExactIdentity) {
  const int model = GetParam();
  std::mt19937_64 rng(77);
  Installed m(random_params(model, rng));
  const std::vector<double> lengths{0.0, 1e-201, -0.0005};
  for (double t : lengths) EXPECT_EQ(m.branch(t), identity()) << kModelNames[model] << " t " << t;
}

INSTANTIATE_TEST_SUITE_P(RateMatrix, EveryModel, ::testing::Range(0, 8),
                         [](const auto& info) { return std::string(kModelNames[info.param]); });

// Frequencies without pyrimidines or without purines (an alignment of one class of bases):
// P(t) is the exponential of the defined rate matrix, every row included, under every model
// whose definition needs no division by an empty class; F84 (kappa / piR) and one base alone
// are checked for rows that are probabilities.
TEST(RateMatrix, OneClassOfBasesGivesTheExponentialOfTheDefinedMatrix) {
  const Freqs one_class[] = {{0.4, 0.6, 0, 0}, {0, 0, 0.3, 0.7}, {0, 1.0 / 3, 0, 2.0 / 3}};
  for (const Freqs& pi : one_class) {
    for (int model : {F81, HKY85, TN93, REV}) {
      ModelParams p;
      p.model = model;
      p.pi = pi;
      p.kappa = 3.5;
      p.kappa2 = 0.8;
      p.rev = {2.0, 0.5, 0.7, 1.2, 0.4};
      // With pi {0, 1/3, 0, 2/3} both classes have bases and nothing is degenerate.
      const Mat Q = scaled_Q(p);
      Installed m(p);
      for (double t : {1e-6, 0.05, 0.5, 3.0, 50.0}) {
        const Mat P = m.branch(t);
        expect_close(P, testing::matrix_exponential(Q, 4, t), tolerance_of(model),
                     std::string(kModelNames[model]) + " t " + std::to_string(t));
      }
      EXPECT_EQ(m.console_text(), "");
    }
  }
  // F84, and frequencies of a single base, where the rate is not scaled.
  const Freqs single[] = {{0, 0, 1, 0}, {1, 0, 0, 0}};
  for (int model : {F81, F84, HKY85, TN93}) {
    for (const Freqs& pi : {one_class[0], one_class[1], single[0], single[1]}) {
      ModelParams p;
      p.model = model;
      p.pi = pi;
      p.kappa = 2.0;
      p.kappa2 = 0.5;
      Installed m(p);
      for (double t : {0.01, 0.5, 10.0}) {
        const Mat P = m.branch(t);
        for (int i = 0; i < 4; i++) {
          double row = 0;
          for (int j = 0; j < 4; j++) {
            EXPECT_TRUE(std::isfinite(P[i * 4 + j])) << kModelNames[model];
            EXPECT_GE(P[i * 4 + j], -1e-12) << kModelNames[model];
            row += P[i * 4 + j];
          }
          EXPECT_NEAR(row, 1, 1e-12) << kModelNames[model];
        }
        // A base that has all the frequency stays itself: nothing else is reachable.
        for (int j = 0; j < 4; j++) {
          if (pi[j] == 1) {
            EXPECT_NEAR(P[j * 4 + j], 1, 1e-12) << kModelNames[model];
          }
        }
      }
    }
  }
}

// Without transversions the transition share is 1: the report shows the ratio as 999.
TEST(EigenREV, OneClassOfBasesReportsTsTvAs999) {
  ModelState state;
  const double rates[5] = {2, 0.5, 0.7, 1.2, 0.4};
  const double pi[4] = {0.4, 0.6, 0, 0};
  const std::string text =
      testing::capture_output([&](std::FILE* f) { EigenREV(f, rates, pi, state); });
  EXPECT_EQ(text.rfind("\nRate matrix Q, Average Ts/Tv = 999.0000", 0), 0u) << text;
}

TEST(SpectrumTN93, TermCountsMergeCoincidingEigenvalues) {
  const int expected[] = {2, 3, 2, 3, 4, 4};
  const double pi[] = {0.1, 0.2, 0.3, 0.4};
  for (int model = JC69; model <= TN93; model++) {
    ModelState s;
    SpectrumTN93(s, model, 3, 2, pi);
    EXPECT_EQ(s.n_terms, expected[model]) << kModelNames[model];
  }
}

// After a change of kappa alone the eigenvectors stay; rescaling the eigenvalues is enough.
TEST(ScaleTN93, RescalingAfterAKappaChangeGivesTheNewModel) {
  std::mt19937_64 rng(5);
  for (int model = JC69; model <= TN93; model++) {
    for (int rep = 0; rep < 5; rep++) {
      ModelParams p = random_params(model, rng);
      ModelState s;
      SpectrumTN93(s, model, p.kappa, p.kappa2, p.pi.data());
      p.kappa = log_uniform(rng, 0.1, 30);
      p.kappa2 = log_uniform(rng, 0.1, 30);
      const double scale = ScaleTN93(s, model, p.kappa, p.kappa2, p.pi.data());
      const Mat Q = defined_Q(p);
      double rate = 0;
      for (int i = 0; i < 4; i++) rate -= p.pi[i] * Q[i * 4 + i];
      EXPECT_NEAR(scale, 1 / rate, 1e-13 / rate) << kModelNames[model];
      Mat P(16);
      PMatCijk(P.data(), 0.7, s);
      expect_close(P, testing::matrix_exponential(scaled_Q(p), 4, 0.7), 1e-12, kModelNames[model]);
    }
  }
}

TEST(PMatK80, KappaOfOneIsJC69) {
  const double uniform[] = {0.25, 0.25, 0.25, 0.25};
  ModelState jc;
  SpectrumTN93(jc, JC69, 1, 1, uniform);
  for (double t : {1e-6, 0.05, 0.5, 3.0}) {
    Mat one(16), near(16), spectral(16);
    PMatK80(one.data(), t, 1.0);
    PMatCijk(spectral.data(), t, jc);
    expect_close(one, spectral, 1e-15, "t " + std::to_string(t));
    const double e = std::exp(-4 * t / 3);  // JC69: 1/4 + 3/4 e^(-4t/3) on the diagonal
    EXPECT_NEAR(one[0], 0.25 + 0.75 * e, 1e-15);
    EXPECT_NEAR(one[1], 0.25 - 0.25 * e, 1e-15);
    Installed m(ModelParams{});  // JC69, with a stale run-wide kappa of 5
    EXPECT_EQ(m.branch(t), one) << t;
    // Within 1e-5 of 1 the JC69 form is taken: transitions equal transversions exactly.
    PMatK80(near.data(), t, 1 + 9e-6);
    EXPECT_EQ(near[1], near[2]);
    EXPECT_EQ(near[14], near[13]);
    expect_close(near, one, 1e-5 * t, "near one");
  }
}

TEST(RateMatrix, F84EqualsHKY85WithOnePlusTwiceKappaAtUniformFrequencies) {
  const double pi[] = {0.25, 0.25, 0.25, 0.25};
  for (double kappa : {0.01, 0.5, 2.0, 9.0, 40.0}) {
    ModelState f84, hky;
    SpectrumTN93(f84, F84, kappa, 0, pi);
    SpectrumTN93(hky, HKY85, 1 + 2 * kappa, 0, pi);
    for (double t : {0.001, 0.2, 1.0, 6.0}) {
      Mat a(16), b(16);
      PMatCijk(a.data(), t, f84);
      PMatCijk(b.data(), t, hky);
      expect_close(a, b, 1e-14, "kappa " + std::to_string(kappa));
    }
  }
}

TEST(EigenREV, AllRatesOneIsF81) {
  std::mt19937_64 rng(9);
  for (int rep = 0; rep < 10; rep++) {
    const Freqs pi = random_params(F81, rng).pi;
    const double ones[] = {1, 1, 1, 1, 1};
    ModelState rev, f81;
    EigenREV(nullptr, ones, pi.data(), rev);
    SpectrumTN93(f81, F81, 1, 1, pi.data());
    for (double t : {0.01, 0.4, 2.5}) {
      Mat a(16), b(16);
      PMatCijk(a.data(), t, rev);
      PMatCijk(b.data(), t, f81);
      expect_close(a, b, 1e-13, "rep " + std::to_string(rep));
    }
  }
}

TEST(SpectrumUNREST, DerivedFrequenciesAreStationary) {
  std::mt19937_64 rng(21);
  for (int rep = 0; rep < 50; rep++) {
    const ModelParams p = random_params(UNREST, rng);
    Freqs pi{};
    ModelState s;
    SpectrumUNREST(nullptr, p.unrest.data(), pi.data(), s);
    const Mat Q = defined_Q(p);
    double largest_rate = 0;
    for (double q : Q) largest_rate = std::max(largest_rate, std::fabs(q));
    EXPECT_NEAR(pi[0] + pi[1] + pi[2] + pi[3], 1.0, 1e-14);
    for (int j = 0; j < 4; j++) {
      double flow = 0;  // net probability flow into state j: zero at stationarity
      for (int i = 0; i < 4; i++) flow += pi[i] * Q[i * 4 + j];
      EXPECT_NEAR(flow / largest_rate, 0.0, 1e-11) << "column " << j;
      EXPECT_GT(pi[j], 0.0);
    }
  }
}

TEST(SpectrumTN93, OnlyTheTN93FamilyIsKnown) {
  const double pi[] = {0.25, 0.25, 0.25, 0.25};
  for (int model : {-1, static_cast<int>(REV), static_cast<int>(UNREST), 8}) {
    ModelState s;
    try {
      SpectrumTN93(s, model, 2, 2, pi);
      ADD_FAILURE() << "model " << model << " accepted";
    } catch (const ProgramExit& e) {
      EXPECT_EQ(e.message(), "err:model");
      EXPECT_EQ(e.status(), -1);
    }
    EXPECT_THROW(ScaleTN93(s, model, 2, 2, pi), ProgramExit);
  }
}

TEST(EigenREV, ComplexRootsEndTheRun) {
  // Frequencies of mixed sign make S*diag(pi) lose its real spectrum.
  const double rates[] = {2, 0.5, 0.3, 1.5, 4};
  const double pi[] = {0.7, 0.2, -0.3, 0.4};
  ModelState s;
  try {
    EigenREV(nullptr, rates, pi, s);
    FAIL() << "complex roots accepted";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.message(), "\ncomplex roots in EigenREV?");
    // What the user can act on: the rates and frequencies that caused it.
    ASSERT_EQ(e.details().size(), 1u);
    EXPECT_EQ(e.details()[0],
              "the REV rate matrix of the rates 2 0.5 0.3 1.5 4 (and 1 for A<->G) and the base "
              "frequencies 0.7 0.2 -0.3 0.4 (T C A G) has no real eigen system; rates and "
              "frequencies must be above 0");
  }
}

// Complex roots are expected for the unrestricted model; a failed decomposition is not.
TEST(SpectrumUNREST, AFailedDecompositionEndsTheRun) {
  double rates[11] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  rates[4] = std::nan("");
  Freqs pi{};
  ModelState s;
  try {
    SpectrumUNREST(nullptr, rates, pi.data(), s);
    FAIL() << "a failed decomposition was used";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.message(), "eigen decomposition failed in SpectrumUNREST");
    ASSERT_EQ(e.details().size(), 1u);
    EXPECT_EQ(e.details()[0],
              "the UNREST rate matrix of the rates 1 1 1 1 nan 1 1 1 1 1 1 (and 1 for G->A) has no "
              "eigen system; the rates must be above 0");
  }
}

struct ReportCase {
  const char* name;
  std::array<double, 5> rates;
  Freqs pi;
  const char* text;
};

TEST(EigenREV, ReportsTsTvAndTheScaledMatrix) {
  const ReportCase cases[] = {
      {"kappa-like",
       {2, 1, 1, 1, 1},
       {0.25, 0.25, 0.25, 0.25},
       // Unscaled rows sum to 1, 1, 0.75, 0.75; the mean rate is 0.875.
       "\nRate matrix Q, Average Ts/Tv =   0.7500"
       "\n   -1.142857    0.571429    0.285714    0.285714"
       "\n    0.571429   -1.142857    0.285714    0.285714"
       "\n    0.285714    0.285714   -0.857143    0.285714"
       "\n    0.285714    0.285714    0.285714   -0.857143\n"},
      {"F81-like",
       {1, 1, 1, 1, 1},
       {0.1, 0.2, 0.3, 0.4},
       // Q_ij = pi_j / 0.7; transitions carry 2 (0.1*0.2 + 0.3*0.4) / 0.7 = 0.4 of the rate.
       "\nRate matrix Q, Average Ts/Tv =   0.6667"
       "\n   -1.285714    0.285714    0.428571    0.571429"
       "\n    0.142857   -1.142857    0.428571    0.571429"
       "\n    0.142857    0.285714   -1.000000    0.571429"
       "\n    0.142857    0.285714    0.428571   -0.857143\n"},
  };
  for (const ReportCase& c : cases) {
    ModelState s;
    EXPECT_EQ(
        testing::capture_output([&](std::FILE* f) { EigenREV(f, c.rates.data(), c.pi.data(), s); }),
        c.text)
        << c.name;
  }
}

TEST(SpectrumUNREST, ReportsPiTsTvAndTheScaledMatrix) {
  const double ones[11] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  Freqs pi{};
  ModelState s;
  EXPECT_EQ(testing::capture_output([&](std::FILE* f) { SpectrumUNREST(f, ones, pi.data(), s); }),
            "\npi and rate matrix Q, Average Ts/Tv =   0.5000"
            "\n    0.250000    0.250000    0.250000    0.250000\n"
            "\n   -1.000000    0.333333    0.333333    0.333333"
            "\n    0.333333   -1.000000    0.333333    0.333333"
            "\n    0.333333    0.333333   -1.000000    0.333333"
            "\n    0.333333    0.333333    0.333333   -1.000000\n");

  // A non-reversible matrix: the expected text is built from the definition and an
  // independent stationary solve.
  ModelParams p;
  p.model = UNREST;
  p.unrest = {0.3, 2.0, 1.5, 4.0, 0.2, 0.7, 1.1, 0.4, 3.0, 0.6, 2.5};
  Freqs stationary;
  const Mat Q = scaled_Q(p, &stationary);
  const double b =
      stationary[0] * Q[1] + stationary[1] * Q[4] + stationary[2] * Q[11] + stationary[3] * Q[14];
  std::string expected = format_text("\npi and rate matrix Q, Average Ts/Tv =%9.4f", b / (1 - b));
  expected += "\n";
  for (double f : stationary) expected += format_text(" %11.6f", f);
  expected += "\n";
  for (int i = 0; i < 4; i++) {
    expected += "\n";
    for (int j = 0; j < 4; j++) expected += format_text(" %11.6f", Q[i * 4 + j]);
  }
  expected += "\n";
  EXPECT_EQ(testing::capture_output(
                [&](std::FILE* f) { SpectrumUNREST(f, p.unrest.data(), pi.data(), s); }),
            expected);
}

TEST(PMatCijk, NegativeBranchesAreReportedAndGiveTheIdentity) {
  const double pi[] = {0.1, 0.2, 0.3, 0.4};
  ModelState s;
  SpectrumTN93(s, HKY85, 4, 4, pi);
  Mat P(16);
  EXPECT_EQ(testing::capture_output([&](std::FILE* f) { PMatCijk(P.data(), -0.01, s, f); }),
            "\nt = -0.01000 in PMatCijk");
  EXPECT_EQ(P, identity());
  EXPECT_EQ(testing::capture_output([&](std::FILE* f) { PMatCijk(P.data(), -0.0005, s, f); }), "");
  EXPECT_EQ(P, identity());

  // Through BranchPMat the message appears only when noisy is above 3.
  ModelParams hky;
  hky.model = HKY85;
  hky.kappa = 4;
  for (int noisy : {3, 4}) {
    Installed m(hky);
    m.options.noisy = noisy;
    EXPECT_EQ(m.branch(-0.25), identity());
    EXPECT_EQ(m.console_text(), noisy > 3 ? "\nt = -0.25000 in PMatCijk" : "");
  }
}

TEST(PMatCijk, WithoutAnEigenSystemTheRunEnds) {
  ModelState empty;
  Mat P(16);
  try {
    PMatCijk(P.data(), 0.1, empty);
    FAIL() << "an empty system gave a matrix";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.message(), "PMatCijk: no eigen system (0 terms)");
  }
}

// A complex eigen system written out by hand.
struct ComplexSystem {
  std::array<Complex, 16> U{}, V{};
  std::array<Complex, 4> Root{};
};

ComplexSystem jc69_system() {
  // Q = (J - 4I)/3: eigenvalues 0, -4/3 (three times); U columns 1, and differences of unit
  // vectors; V = U^-1.
  ComplexSystem s;
  const double u[16] = {1, 1, 0, 0, 1, -1, 1, 0, 1, 0, -1, 1, 1, 0, 0, -1};
  const double v[16] = {0.25, 0.25, 0.25, 0.25, 0.75, -0.25, -0.25, -0.25,
                        0.5,  0.5,  -0.5, -0.5, 0.25, 0.25,  0.25,  -0.75};
  for (int i = 0; i < 16; i++) {
    s.U[i] = {u[i], 0};
    s.V[i] = {v[i], 0};
  }
  s.Root = {Complex{0, 0}, Complex{-4.0 / 3, 0}, Complex{-4.0 / 3, 0}, Complex{-4.0 / 3, 0}};
  return s;
}

TEST(cPMat, AValidSystemNeedsNoPause) {
  const ComplexSystem s = jc69_system();
  std::FILE* out = std::tmpfile();
  std::FILE* in = testing::stream_with("y");
  Mat P(16), jc(16);
  cPMat(P.data(), 0.3, 4, s.U.data(), s.V.data(), s.Root.data(), Console{out, in});
  PMatK80(jc.data(), 0.3, 1);
  expect_close(P, jc, 1e-15, "JC69 in complex form");
  EXPECT_EQ(testing::slurp_stream(out), "");
  EXPECT_EQ(std::fgetc(in), 'y');
  std::fclose(out);
  std::fclose(in);
}

TEST(cPMat, ABadResultIsShownAndWaitsForOneCharacter) {
  struct BadCase {
    const char* why;
    ComplexSystem system;
  };
  BadCase cases[] = {
      {"zero entries", {}}, {"row sums 1.01", jc69_system()}, {"imaginary parts", jc69_system()}};
  for (int i = 0; i < 16; i++)
    cases[0].system.U[i] = cases[0].system.V[i] = {i % 5 == 0 ? 1.0 : 0, 0};
  cases[0].system.Root = {Complex{0, 0}, Complex{-1, 0}, Complex{-1, 0}, Complex{-1, 0}};
  for (Complex& v : cases[1].system.V) v = {1.01 * v.re, 0};
  for (Complex& v : cases[2].system.V) v = {v.re, 0.01 * v.re};  // P (1 + 0.01 i)
  for (const BadCase& c : cases) {
    std::FILE* out = std::tmpfile();
    std::FILE* in = testing::stream_with("yz");
    Mat P(16);
    const ComplexSystem& s = c.system;
    cPMat(P.data(), 1.0, 4, s.U.data(), s.V.data(), s.Root.data(), Console{out, in});
    std::string shown = "\nerr cPMat..";
    shown += testing::capture_output([&](std::FILE* f) { PrintMatrix(f, P.data(), 4, 4); });
    EXPECT_EQ(testing::slurp_stream(out), shown) << c.why;
    EXPECT_EQ(std::fgetc(in), 'z') << c.why << ": exactly one character is read";
    std::fclose(out);
    std::fclose(in);
  }
  // The identity system at t = 1 is diag(1, 1/e, 1/e, 1/e), kept as computed.
  Mat P(16);
  std::FILE* out = std::tmpfile();
  std::FILE* in = testing::stream_with("");
  cPMat(P.data(), 1.0, 4, cases[0].system.U.data(), cases[0].system.V.data(),
        cases[0].system.Root.data(), Console{out, in});
  EXPECT_EQ(testing::slurp_stream(out),
            "\nerr cPMat.."
            "\n    1.000000    0.000000    0.000000    0.000000"
            "\n    0.000000    0.367879    0.000000    0.000000"
            "\n    0.000000    0.000000    0.367879    0.000000"
            "\n    0.000000    0.000000    0.000000    0.367879\n");
  std::fclose(out);
  std::fclose(in);
}

struct NonHomogeneousCase {
  int nhomo;
  int model;
};

class NonHomogeneous : public ::testing::TestWithParam<NonHomogeneousCase> {};

// Each branch brings its own kappa (and, for 3 and 4, its own frequencies); the run-wide
// kappa and eigen system are stale on purpose.
TEST_P(NonHomogeneous, EachBranchUsesItsOwnParameters) {
  const NonHomogeneousCase c = GetParam();
  std::mt19937_64 rng(300 + 10 * c.nhomo + c.model);
  ModelParams run = random_params(c.model, rng);
  run.kappa = 7;
  Installed m(run);
  m.options.nhomo = c.nhomo;
  for (int branch = 0; branch < 6; branch++) {
    ModelParams own = c.nhomo >= 3 ? random_params(c.model, rng) : run;
    own.kappa = log_uniform(rng, 0.1, 30);
    BranchValues values;
    values.node_kappa = own.kappa;
    values.node_pi = own.pi;
    Node node;  // the same values as the tree holds them
    node.node_kappa = own.kappa;
    node.node_pi = own.pi;
    for (double t : {0.02, 0.5, 3.0}) {
      const Mat P = m.branch(t, values);
      expect_close(P, testing::matrix_exponential(scaled_Q(own), 4, t), 1e-12,
                   "branch " + std::to_string(branch));
      Mat from_node(16);
      BranchPMat(from_node.data(), t, node, m.context);
      EXPECT_EQ(from_node, P);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RateMatrix, NonHomogeneous,
                         ::testing::Values(NonHomogeneousCase{2, K80}, NonHomogeneousCase{2, F84},
                                           NonHomogeneousCase{2, HKY85}, NonHomogeneousCase{3, F84},
                                           NonHomogeneousCase{3, HKY85}, NonHomogeneousCase{4, F84},
                                           NonHomogeneousCase{4, HKY85}),
                         [](const auto& info) {
                           return "nhomo" + std::to_string(info.param.nhomo) + "_" +
                                  kModelNames[info.param.model];
                         });

}  // namespace
}  // namespace tavlik
