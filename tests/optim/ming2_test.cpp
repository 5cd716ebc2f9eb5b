#include "optim/ming2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/file_handle.h"
#include "support/test_support.h"

namespace tavlik {
namespace {

using Bounds = std::vector<std::array<double, 2>>;
using Fn = std::function<double(const double*, int)>;

// One optimiser run's surroundings: state, settings, captured console and trace streams, and an
// objective wrapper that counts its evaluations in the state as the likelihood functions do and
// remembers every point it was asked about.
class Harness {
 public:
  Harness() : console_(std::tmpfile()), trace_(std::tmpfile()) {
    settings.console = console_.get();
  }

  double operator()(const double* x, int n) {
    state.LikelihoodCalls++;
    points.emplace_back(x, x + n);
    return fn(x, n);
  }

  int run(std::vector<double>& x, const Bounds& xb, double e, double* f, bool trace = true) {
    return ming2(trace ? trace_.get() : nullptr, f, *this, x.data(), xb.data(), space, e,
                 static_cast<int>(x.size()), state, settings);
  }

  std::string console() { return testing::slurp_stream(console_.get()); }
  std::string trace() { return testing::slurp_stream(trace_.get()); }

  Fn fn;
  OptimizerState state;
  OptimizerSettings settings;
  Ming2Space space;
  std::vector<std::vector<double>> points;

 private:
  FileHandle console_, trace_;
};

int count_of(const std::string& text, const std::string& piece) {
  int count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
    count++;
  return count;
}

// StopRule

struct StopCase {
  std::vector<double> x0, x1;
  double f0, f1, e;
  int stop;
};

TEST(StopRule, RelativeChangesOfPointAndValue) {
  const std::vector<StopCase> cases = {
      {{3, 4}, {3, 4}, 10, 10, 1e-6, 1},            // nothing moved
      {{3, 4}, {3 + 4e-6, 4}, 10, 10, 1e-6, 1},     // 4e-6 < 1e-6 * |x0| = 5e-6
      {{3, 4}, {3 + 6e-6, 4}, 10, 10, 1e-6, 0},     // 6e-6 > 5e-6
      {{3, 4}, {3, 4}, 10, 10 + 9e-6, 1e-6, 1},     // 9e-6 < 1e-6 * |f0| = 1e-5
      {{3, 4}, {3, 4}, 10, 10 + 2e-5, 1e-6, 0},     // value changed too much
      {{0, 0}, {5e-7, 0}, 0, 5e-7, 1e-6, 1},        // scales below e taken as 1
      {{0, 0}, {2e-6, 0}, 0, 0, 1e-6, 0},           // ... so the point limit is e itself
      {{0, 0}, {0, 0}, 0, 2e-6, 1e-6, 0},           // ... and so is the value limit
      {{1000}, {1000.09}, -500, -500.04, 1e-4, 1},  // 0.09 < 0.1 and 0.04 < 0.05
      {{1000}, {1000.09}, -500, -500.06, 1e-4, 0},
      {{1}, {1.5}, 2, 2, 0.5, 0},  // both comparisons are strict: 0.5 is not below 0.5 * 1
      {{1}, {1}, 2, 3, 0.5, 0},    // nor 1 below 0.5 * 2
  };
  for (const auto& c : cases) {
    const int n = static_cast<int>(c.x0.size());
    EXPECT_EQ(StopRule(c.x0.data(), c.x1.data(), c.f0, c.f1, c.e, c.e, n), c.stop)
        << "x1[0]=" << c.x1[0] << " f1=" << c.f1;
  }
}

// FDGradient: on f = sum a_i x_i^3 + b_i x_i the differences have closed forms, which pin down
// the kind of difference and its step for every variable.

struct GradientCase {
  int central_only;
  double size_p;
  std::vector<int> xmark;
  std::vector<bool> central;  // expected kind per variable
};

TEST(FDGradient, KindAndStepOfEachDifference) {
  const std::vector<double> a{1.0, -2.0, 0.5}, b{0.3, 1.0, -1.0}, x{2.0, -0.7, 0.4};
  const double small_diff = 5e-6;
  const std::vector<GradientCase> cases = {
      {0, 0.0, {0, 0, 0}, {true, true, true}},      // short direction: central
      {0, 0.99, {0, -1, 1}, {true, false, false}},  // held variables always one-sided
      {0, 1.0, {0, 0, 0}, {false, false, false}},   // long direction: one-sided
      {0, 3.0, {1, 0, -1}, {false, false, false}},
      {1, 3.0, {0, 0, 0}, {true, true, true}},  // central differences in force
      {1, 3.0, {-1, 0, 1}, {false, true, false}},
  };
  for (const auto& c : cases) {
    OptimizerState state;
    state.CentralDiffOnly = c.central_only;
    state.SIZEp = c.size_p;
    int calls = 0;
    auto fun = [&](const double* v, int n) {
      calls++;
      double s = 0;
      for (int i = 0; i < n; i++) s += a[i] * v[i] * v[i] * v[i] + b[i] * v[i];
      return s;
    };
    const double f0 = fun(x.data(), 3);
    calls = 0;
    std::vector<double> g(3), space(6, -99.0);
    FDGradient(3, x.data(), f0, g.data(), fun, space.data(), c.xmark.data(), state, small_diff);
    int expected_calls = 0;
    for (int i = 0; i < 3; i++) {
      double h = small_diff * (std::fabs(x[i]) + 1), expected;
      if (c.central[i]) {
        h = std::pow(h, 0.67);
        expected = 3 * a[i] * x[i] * x[i] + b[i] + a[i] * h * h;
        expected_calls += 2;
      } else {
        if (c.xmark[i] == 1) h = -h;  // from an upper bound the step goes down
        expected = a[i] * (3 * x[i] * x[i] + 3 * x[i] * h + h * h) + b[i];
        expected_calls += 1;
      }
      EXPECT_NEAR(g[i], expected, 1e-9) << "variable " << i << " SIZEp " << c.size_p;
    }
    EXPECT_EQ(calls, expected_calls);
  }
}

// A step that lands where the objective is not a number (outside the model's domain) is
// replaced by the step to the other side; with neither usable the slope is 0.
TEST(FDGradient, StepsOutsideTheDomainUseTheOtherSide) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double small_diff = 1e-3;
  // f = x^2 for x < 1 (x + step > 1 is outside), f = 2 - x for x > -1 (x - step < -1 outside).
  const std::vector<double> x{0.999, -0.999};
  auto fun = [&](const double* v, int) {
    const double a = v[0] < 1 ? v[0] * v[0] : nan;
    const double b = v[1] > -1 ? 2 - v[1] : HUGE_VAL;
    return a + b;
  };
  for (int central = 0; central <= 1; central++) {
    OptimizerState state;
    state.CentralDiffOnly = central;
    state.SIZEp = 5;
    const double f0 = fun(x.data(), 2);
    std::vector<double> g(2), space(4);
    const std::vector<int> xmark{0, 0};
    FDGradient(2, x.data(), f0, g.data(), fun, space.data(), xmark.data(), state, small_diff);
    const double h0 = central ? std::pow(small_diff * 1.999, 0.67) : small_diff * 1.999;
    EXPECT_NEAR(g[0], (f0 - fun(std::vector<double>{x[0] - h0, x[1]}.data(), 2)) / h0, 1e-12)
        << central;
    EXPECT_TRUE(std::isfinite(g[1])) << central;
    EXPECT_NEAR(g[1], -1, 1e-9) << central;
  }
  // Nowhere a number near x: the slope is 0.
  OptimizerState state;
  std::vector<double> g(1), space(2);
  const std::vector<int> free{0};
  const double x0 = 0;
  FDGradient(
      1, &x0, 1, g.data(), [&](const double*, int) { return nan; }, space.data(), free.data(),
      state, 1e-6);
  EXPECT_EQ(g[0], 0);
}

// ls2 along one coordinate from 0 in direction +1, so the step length is the point itself.

struct LineHarness : Harness {
  double search(double step, double limit, double* f) {
    const double x0 = 0, p = 1;
    double trial = -1;
    return ls2(*this, f, &x0, &p, step, limit, 1e-5, &trial, 1, state, settings);
  }
};

TEST(Ls2, RefusesImpossibleSteps) {
  const std::vector<std::array<double, 2>> cases = {
      {0, 1}, {-0.1, 1}, {1e-12, 5e-11}, {1, 1}, {2, 1}};  // {step, limit}
  for (const auto& [step, limit] : cases) {
    LineHarness h;
    h.fn = [](const double* v, int) { return (v[0] - 0.5) * (v[0] - 0.5); };
    double f = 7;
    EXPECT_EQ(h.search(step, limit, &f), 0.0);
    EXPECT_EQ(f, 7);
    EXPECT_EQ(h.state.LikelihoodCalls, 0);
  }
}

TEST(Ls2, UphillDirectionHalvesTheStepBelowTheFloorThenGivesUp) {
  // Steps h, h/2, ..., h/2^k are tried while h/2^k >= 1e-10: 1 + floor(log2(h / 1e-10)) calls.
  const std::vector<std::pair<double, int>> cases = {{1.0, 34}, {0.005, 26}, {1e-5, 17}};
  for (const auto& [step, calls] : cases) {
    LineHarness h;
    h.fn = [](const double* v, int) { return 1 + v[0]; };
    double f = 1;
    EXPECT_EQ(h.search(step, 10, &f), 0.0);
    EXPECT_EQ(f, 1);
    EXPECT_EQ(h.state.LikelihoodCalls, calls) << "first step " << step;
    EXPECT_EQ(h.points.back()[0], step / std::pow(2.0, calls - 1));
  }
}

TEST(Ls2, DoublingThatReachesTheLimitReturnsExactlyTheLimit) {
  for (const double limit : {0.3, 1.0, 17.25}) {
    LineHarness h;
    h.fn = [](const double* v, int) { return 2 - 3 * v[0]; };
    double f = 2;
    const double a = h.search(0.01, limit, &f);
    EXPECT_EQ(a, limit);
    EXPECT_EQ(f, 2 - 3 * limit);
  }
}

struct LineCase {
  const char* name;
  Fn fn;
  double argmin, fmin, step, tol_a, tol_f;
};

// ls2 stops once two probes differ by at most 1e-8 relative (e = 1e-5), so the value is that
// close for smooth functions (the parabola is met exactly), the point about the square root of
// it (the quartic's fourth root), and a kink costs more.
TEST(Ls2, FindsTheMinimumOfUnimodalFunctions) {
  const std::vector<LineCase> cases = {
      {"parabola", [](const double* v, int) { return (v[0] - 0.7) * (v[0] - 0.7) + 1; }, 0.7, 1,
       0.05, 1e-12, 1e-14},
      {"quartic", [](const double* v, int) { return std::pow(v[0] - 3, 4) + 2; }, 3, 2, 0.1, 0.03,
       1e-7},
      {"exp", [](const double* v, int) { return std::exp(v[0]) - 2 * v[0]; }, std::log(2.0),
       2 - 2 * std::log(2.0), 0.01, 1e-5, 1e-10},
      {"skewed V",
       [](const double* v, int) { return 1 + (v[0] < 0.4 ? 3 : 0.5) * std::fabs(v[0] - 0.4); }, 0.4,
       1, 0.02, 1e-4, 1e-4},
      {"gamma-like", [](const double* v, int) { return -v[0] * std::exp(-v[0]); }, 1,
       -std::exp(-1.0), 0.3, 1e-5, 1e-10},
      {"far cosh", [](const double* v, int) { return std::cosh(v[0] - 5); }, 5, 1, 0.001, 1e-5,
       1e-10},
  };
  for (const auto& c : cases) {
    LineHarness h;
    h.fn = c.fn;
    const double zero = 0;
    double f = c.fn(&zero, 1);
    const double a = h.search(c.step, 20, &f);
    ASSERT_GT(a, 0) << c.name;
    EXPECT_EQ(f, c.fn(&a, 1)) << c.name;  // f is the objective at the returned point
    EXPECT_GE(f, c.fmin - 1e-15) << c.name;
    EXPECT_LE(f - c.fmin, c.tol_f) << c.name;
    EXPECT_NEAR(a, c.argmin, c.tol_a) << c.name;
    EXPECT_EQ(h.console().find("? in ls2!"), std::string::npos) << c.name;
  }
}

// ming2 on problems with known minima, with central differences off and on.

double rosenbrock(const double* v, int) {
  return 100 * (v[1] - v[0] * v[0]) * (v[1] - v[0] * v[0]) + (1 - v[0]) * (1 - v[0]);
}

struct MinimumCase {
  const char* name;
  Fn fn;
  std::vector<double> start;
  Bounds xb;
  std::vector<double> argmin;
  double fmin, tol_x;
};

const std::vector<MinimumCase>& minimum_cases() {
  static const std::vector<MinimumCase> cases = {
      // (x1-3)^2 + (x2-1)^2 + x1 x2 / 2: the free minimum (44/15, 4/15) lies beyond x1 <= 2,
      // so the minimum is x1 = 2 on the bound and x2 = 1 - x1/4 = 0.5, f = 1.75.
      {"quadratic, minimum on a bound",
       [](const double* v, int) {
         return (v[0] - 3) * (v[0] - 3) + (v[1] - 1) * (v[1] - 1) + 0.5 * v[0] * v[1];
       },
       {0.5, 3},
       {{0, 2}, {0, 5}},
       {2, 0.5},
       1.75,
       1e-4},
      {"Rosenbrock inside bounds", rosenbrock, {-1.2, 1}, {{-2, 2}, {-2, 2}}, {1, 1}, 0, 2e-3},
      // With x1 <= 0.5 the best is x1 = 0.5, x2 = x1^2, f = (1 - 0.5)^2.
      {"Rosenbrock against a bound",
       rosenbrock,
       {-1.2, 1},
       {{-2, 0.5}, {-2, 2}},
       {0.5, 0.25},
       0.25,
       1e-4},
      // x1 starts on its lower bound, pulled inward (29.95) far harder than 10 times the first
      // direction (|g2| = 0.05), so it is released after the first step.
      {"start on a bound, interior minimum",
       [](const double* v, int) {
         const double d0 = v[0] - 0.3, d1 = v[1] - 0.6;
         return 50 * d0 * d0 + d1 * d1 + 0.5 * d0 * d1;
       },
       {0, 0.7},
       {{0, 1}, {0, 1}},
       {0.3, 0.6},
       0,
       1e-4},
      {"one dimension",
       [](const double* v, int) { return std::exp(v[0]) - 3 * v[0]; },
       {4},
       {{-5, 5}},
       {std::log(3.0)},
       3 - 3 * std::log(3.0),
       1e-4},
      {"one dimension, minimum on the lower bound",
       [](const double* v, int) { return (v[0] + 1) * (v[0] + 1) + 0.25; },
       {1.5},
       {{0, 2}},
       {0},
       1.25,
       1e-12},
  };
  return cases;
}

class Ming2Minimum : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(Ming2Minimum, ReachesTheKnownMinimum) {
  const auto& c = minimum_cases()[std::get<0>(GetParam())];
  Harness h;
  h.fn = c.fn;
  h.state.CentralDiffOnly = std::get<1>(GetParam());
  std::vector<double> x = c.start;
  double f = -1;
  ASSERT_EQ(h.run(x, c.xb, 1e-7, &f), 0) << c.name;
  for (size_t i = 0; i < x.size(); i++) {
    EXPECT_NEAR(x[i], c.argmin[i], c.tol_x) << c.name << " x" << i;
    // A step to the largest feasible length may land a rounding error beyond the bound.
    EXPECT_GE(x[i], c.xb[i][0] - 1e-12);
    EXPECT_LE(x[i], c.xb[i][1] + 1e-12);
  }
  EXPECT_NEAR(f, c.fmin, 1e-8) << c.name;
  EXPECT_EQ(f, c.fn(x.data(), static_cast<int>(x.size()))) << c.name;
  EXPECT_GE(count_of(h.trace(), "  x: "), 1) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Problems, Ming2Minimum,
                         ::testing::Combine(::testing::Range(0, 6), ::testing::Values(0, 1)));

// An objective that is not a number beyond x = 0.3 (a model's domain ending inside the box):
// no point of the run is accepted there, and the minimum at its edge region is found.
TEST(Ming2, NeverAcceptsAPointWhereTheObjectiveIsNotANumber) {
  Harness h;
  // Not a number beyond 0.3, minus infinity below -0.5: both outside the domain.
  h.fn = [](const double* v, int) {
    if (v[0] < -0.5) return -HUGE_VAL;
    return v[0] > 0.3 ? std::numeric_limits<double>::quiet_NaN() : (v[0] - 0.25) * (v[0] - 0.25);
  };
  std::vector<double> x{-0.4};
  double f = -1;
  h.run(x, {{-1, 1}}, 1e-8, &f);
  EXPECT_TRUE(std::isfinite(f));
  EXPECT_NEAR(x[0], 0.25, 1e-4);
  EXPECT_EQ(f, h.fn(x.data(), 1));
  EXPECT_EQ(h.trace().find("nan"), std::string::npos) << h.trace();
}

// A start outside the domain is not optimised: the status says so and x stays.
TEST(Ming2, AStartWhereTheObjectiveIsNotANumberIsReported) {
  Harness h;
  h.fn = [](const double*, int) { return std::numeric_limits<double>::quiet_NaN(); };
  std::vector<double> x{0.5, 0.5};
  double f = 0;
  EXPECT_EQ(h.run(x, {{0, 1}, {0, 1}}, 1e-8, &f), -1);
  EXPECT_EQ(x, (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(h.points.size(), 1u);
  EXPECT_FALSE(std::isfinite(f));
}

// Convex quadratics 1/2 (x-c)' A (x-c) + 1 in a box, checked against the best stationary point
// over all 3^n faces of the box (free, at lower, at upper for each variable).
struct Quadratic {
  int n;
  std::vector<double> A, c;
  Bounds xb;
  double value(const double* x) const {
    double s = 0;
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) s += 0.5 * (x[i] - c[i]) * A[i * n + j] * (x[j] - c[j]);
    return s + 1;
  }
};

// Solves M z = r (m x m) by Gaussian elimination with partial pivoting.
std::vector<double> solve(std::vector<double> M, std::vector<double> r, int m) {
  for (int k = 0; k < m; k++) {
    int piv = k;
    for (int i = k + 1; i < m; i++)
      if (std::fabs(M[i * m + k]) > std::fabs(M[piv * m + k])) piv = i;
    for (int j = 0; j < m; j++) std::swap(M[k * m + j], M[piv * m + j]);
    std::swap(r[k], r[piv]);
    for (int i = k + 1; i < m; i++) {
      const double q = M[i * m + k] / M[k * m + k];
      for (int j = k; j < m; j++) M[i * m + j] -= q * M[k * m + j];
      r[i] -= q * r[k];
    }
  }
  std::vector<double> z(m);
  for (int i = m - 1; i >= 0; i--) {
    double s = r[i];
    for (int j = i + 1; j < m; j++) s -= M[i * m + j] * z[j];
    z[i] = s / M[i * m + i];
  }
  return z;
}

std::vector<double> brute_force_minimum(const Quadratic& q) {
  const int n = q.n;
  std::vector<double> best;
  double fbest = std::numeric_limits<double>::infinity();
  int faces = 1;
  for (int i = 0; i < n; i++) faces *= 3;
  for (int code = 0; code < faces; code++) {
    std::vector<int> kind(n), freev;
    std::vector<double> x(n);
    for (int i = 0, k = code; i < n; i++, k /= 3) {
      kind[i] = k % 3;
      if (kind[i] == 0)
        freev.push_back(i);
      else
        x[i] = q.xb[i][kind[i] - 1];
    }
    // Free part: A_FF (x_F - c_F) = -A_FB (x_B - c_B).
    const int m = static_cast<int>(freev.size());
    std::vector<double> M(m * m), r(m, 0.0);
    for (int a = 0; a < m; a++) {
      for (int b = 0; b < m; b++) M[a * m + b] = q.A[freev[a] * n + freev[b]];
      for (int j = 0; j < n; j++)
        if (kind[j]) r[a] -= q.A[freev[a] * n + j] * (x[j] - q.c[j]);
    }
    const std::vector<double> d = solve(M, r, m);
    bool feasible = true;
    for (int a = 0; a < m; a++) {
      x[freev[a]] = q.c[freev[a]] + d[a];
      feasible &= x[freev[a]] >= q.xb[freev[a]][0] && x[freev[a]] <= q.xb[freev[a]][1];
    }
    if (feasible && q.value(x.data()) < fbest) fbest = q.value(x.data()), best = x;
  }
  return best;
}

// ming2 ends on a face of the box: the variables strictly inside are stationary there and no
// point can beat the box minimum. A held variable is released only while its pull back into the
// box exceeds 10 |p| / nfree, so a weak pull left when the free variables settle keeps it held
// and the run ends slightly above the minimum; whenever the end point meets the bound
// conditions it must be the box minimum itself, and in this table most runs get there.
TEST(Ming2, RandomBoxedQuadraticsAgainstTheBestFaceOfTheBox) {
  std::mt19937 rng(20240611);
  std::uniform_real_distribution<double> u(-1, 1);
  constexpr int kTrials = 40;
  int with_active_bounds = 0, reached = 0;
  for (int trial = 0; trial < kTrials; trial++) {
    Quadratic q;
    q.n = 2 + trial % 4;
    const int n = q.n;
    std::vector<double> B(n * n);
    for (auto& v : B) v = u(rng);
    q.A.assign(n * n, 0.0);
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) {
        for (int k = 0; k < n; k++) q.A[i * n + j] += B[i * n + k] * B[j * n + k];
        if (i == j) q.A[i * n + j] += 0.3;
      }
    q.c.resize(n);
    q.xb.resize(n);
    std::vector<double> x(n);
    for (int i = 0; i < n; i++) {
      q.c[i] = 2 * u(rng);
      q.xb[i] = {-1 + 0.5 * u(rng), 1 + 0.5 * u(rng)};
      x[i] = q.xb[i][0] + (0.25 + 0.5 * (u(rng) + 1) / 2) * (q.xb[i][1] - q.xb[i][0]);
    }
    const std::vector<double> best = brute_force_minimum(q);
    const double fbest = q.value(best.data());
    for (int i = 0; i < n; i++)
      with_active_bounds += best[i] == q.xb[i][0] || best[i] == q.xb[i][1];

    Harness h;
    h.fn = [&q](const double* v, int) { return q.value(v); };
    double f = 0;
    ASSERT_EQ(h.run(x, q.xb, 1e-7, &f), 0) << "trial " << trial;
    EXPECT_EQ(f, q.value(x.data()));
    EXPECT_GE(f, fbest - 1e-12) << "trial " << trial;

    double worst_free = 0, worst_pull = 0;
    for (int i = 0; i < n; i++) {
      double grad = 0;
      for (int j = 0; j < n; j++) grad += q.A[i * n + j] * (x[j] - q.c[j]);
      if (std::fabs(x[i] - q.xb[i][0]) < 1e-6) {
        worst_pull = std::max(worst_pull, -grad);
      } else if (std::fabs(x[i] - q.xb[i][1]) < 1e-6) {
        worst_pull = std::max(worst_pull, grad);
      } else {
        worst_free = std::max(worst_free, std::fabs(grad));
      }
    }
    EXPECT_LT(worst_free, 1e-3) << "trial " << trial;
    if (worst_pull < 1e-3) {
      EXPECT_NEAR(f, fbest, 1e-8) << "trial " << trial;
      for (int i = 0; i < n; i++) EXPECT_NEAR(x[i], best[i], 2e-3) << "trial " << trial;
    }
    reached += f - fbest < 1e-8;
  }
  EXPECT_GT(with_active_bounds, kTrials / 2);  // the table really exercises the active set
  EXPECT_GE(reached, kTrials * 3 / 4);
}

TEST(Ming2, NoVariablesMeansNoEvaluation) {
  Harness h;
  h.fn = [](const double*, int) { return 1.0; };
  std::vector<double> x;
  double f = 42;
  EXPECT_EQ(h.run(x, {}, 1e-7, &f), 0);
  EXPECT_EQ(f, 42);
  EXPECT_EQ(h.state.LikelihoodCalls, 0);
  EXPECT_EQ(h.console(), "");
  EXPECT_EQ(h.trace(), "");
}

// A start exactly on a bound is held there (one-sided gradient into the box); a start just
// inside is free, and its central difference steps outside the box.
TEST(Ming2, StartExactlyOnABoundIsHeld) {
  for (const double start : {0.0, 1e-12}) {
    Harness h;
    h.fn = [](const double* v, int) {
      return (v[0] - 0.3) * (v[0] - 0.3) + (v[1] - 0.5) * (v[1] - 0.5) + 1;
    };
    std::vector<double> x{start, 0.52};  // pull 0.6 > 10 * 0.04: released after one step
    double f = 0;
    ASSERT_EQ(h.run(x, {{0, 1}, {0, 1}}, 1e-7, &f), 0);
    EXPECT_NEAR(x[0], 0.3, 1e-5);  // released once the free variable has settled
    EXPECT_NEAR(x[1], 0.5, 1e-5);
    double lowest = 1;
    for (const auto& pt : h.points) lowest = std::min(lowest, pt[0]);
    const bool held = start == 0;
    EXPECT_EQ(lowest >= 0, held) << "start " << start;
    EXPECT_EQ(h.console().find("warning: ming2, 1 para at boundary.") != std::string::npos, held);
  }
}

// Every variable clamped to a bound and pushed against it: the direction is zero and the first
// iteration meets the stopping rule. The warning with the bounds is written only for fewer than
// 50 variables.
// A held variable is released when its pull back into the box exceeds 10 |p| / nfree. Here x1
// starts on its lower bound with pull 2 a m; the free x2 needs one exact step with |p| = 2 d,
// after which the direction vanishes and the run stops: x1 moves only if released after that
// first step.
TEST(Ming2, HeldVariableIsReleasedOnlyByAStrongPull) {
  struct Case {
    double a, m, d;
    bool released;
  };
  const std::vector<Case> cases = {{1, 0.3, 0.02, true},     // pull 0.6 > 0.4
                                   {1, 0.3, 0.05, false},    // pull 0.6 < 1.0
                                   {4, 0.25, 0.09, true},    // pull 2.0 > 1.8
                                   {4, 0.25, 0.11, false}};  // pull 2.0 < 2.2
  for (const auto& c : cases) {
    Harness h;
    h.fn = [c](const double* v, int) {
      return c.a * (v[0] - c.m) * (v[0] - c.m) + (v[1] - 0.5) * (v[1] - 0.5) + 1;
    };
    std::vector<double> x{0, 0.5 + c.d};
    double f = 0;
    ASSERT_EQ(h.run(x, {{0, 1}, {0, 1}}, 1e-7, &f), 0);
    EXPECT_NEAR(x[1], 0.5, 1e-6);
    if (c.released) {
      EXPECT_NEAR(x[0], c.m, 1e-5) << "d " << c.d;
    } else {
      EXPECT_EQ(x[0], 0) << "d " << c.d;
    }
    // A caller that asks for it has x1 free from the start, whatever the pull.
    Harness free_start;
    free_start.fn = h.fn;
    free_start.settings.release_pulled_at_start = true;
    std::vector<double> y{0, 0.5 + c.d};
    ASSERT_EQ(free_start.run(y, {{0, 1}, {0, 1}}, 1e-7, &f), 0);
    EXPECT_NEAR(y[0], c.m, 1e-5) << "d " << c.d;
    EXPECT_NEAR(y[1], 0.5, 1e-5) << "d " << c.d;
  }
}

TEST(Ming2, AllVariablesAtBoundsStopAtOnce) {
  for (const int n : {3, 49, 50}) {
    Harness h;
    h.fn = [](const double* v, int m) {
      double s = 0;
      for (int i = 0; i < m; i++) s += (i % 2 ? -1 : 1) * (i + 1) * v[i];
      return s;
    };
    std::vector<double> x(n), expected(n);
    Bounds xb(n, {-1, 1});
    for (int i = 0; i < n; i++) {
      x[i] = i % 2 ? 1.0 : -7.0;  // on the upper bound or beyond the lower one
      expected[i] = i % 2 ? 1.0 : -1.0;
    }
    double f = 0;
    ASSERT_EQ(h.run(x, xb, 1e-6, &f), 0);
    EXPECT_EQ(x, expected);
    EXPECT_EQ(f, h.fn(expected.data(), n));
    EXPECT_EQ(h.state.Iround, 0);
    EXPECT_EQ(h.state.SIZEp, 0);
    const std::string warning = "warning: ming2, " + std::to_string(n) + " para at boundary.";
    EXPECT_EQ(h.console().find(warning) != std::string::npos, n < 50) << n;
  }
}

// Every variable started on a bound: those the gradient pulls into the box are released before
// the first direction (otherwise the direction is zero and the call stops where it started), one
// pushed against its bound stays there. One variable is what a round of branch-by-branch
// optimisation hands over when only the gamma shape is estimated.
TEST(Ming2, AllStartedOnBoundsReleaseTheOnePulledIntoTheBox) {
  struct Case {
    std::vector<double> start;
    Bounds xb;
    std::vector<double> want;
  };
  const std::vector<Case> cases = {
      {{1}, {{1, 10}}, {2}},                 // on the lower bound
      {{0}, {{1, 10}}, {2}},                 // below it, clamped
      {{10}, {{-5, 10}}, {2}},               // on the upper bound
      {{0, 0}, {{0, 1}, {0, 4}}, {0.3, 0}},  // x1 pulled in, x2 pushed against its bound
  };
  for (const auto& c : cases) {
    Harness h;
    h.fn = [](const double* v, int n) {
      return n == 1 ? (v[0] - 2) * (v[0] - 2) + 1 : (v[0] - 0.3) * (v[0] - 0.3) + v[1] + 1;
    };
    std::vector<double> x = c.start;
    double f = 0;
    ASSERT_EQ(h.run(x, c.xb, 1e-7, &f), 0);
    for (size_t i = 0; i < x.size(); i++)
      EXPECT_NEAR(x[i], c.want[i], 1e-5) << "start " << c.start[0] << ", variable " << i;
  }
}

// The stopping threshold on the direction norm depends on e. A one-dimensional quadratic is
// placed so that the first step satisfies StopRule and the first direction has a chosen norm;
// the call then stops after that first iteration (Iround 0) exactly when the norm is below the
// threshold.
TEST(Ming2, DirectionThresholdDependsOnTolerance) {
  struct Case {
    double e, size_p;
    bool first_stops;
  };
  const std::vector<Case> cases = {{1e-4, 0.15, true},   {1e-4, 0.25, false},  {1e-5, 0.008, true},
                                   {1e-5, 0.012, false}, {1e-6, 0.008, true},  {1e-6, 0.012, false},
                                   {1e-7, 0.0008, true}, {1e-7, 0.0012, false}};
  for (const auto& c : cases) {
    // f = C + q (x - m)^2 from X = 10/e with m = X + 1: |g| = 2q = size_p, the step (1) is within
    // e|X| = 10 and the change of f (q) within e C = 10.
    const double X = 10 / c.e, m = X + 1, q = c.size_p / 2, C = 10 / c.e;
    Harness h;
    h.fn = [=](const double* v, int) { return C + q * (v[0] - m) * (v[0] - m); };
    std::vector<double> x{X};
    double f = 0;
    ASSERT_EQ(h.run(x, {{0, 4 * X}}, c.e, &f), 0);
    EXPECT_EQ(h.state.Iround == 0, c.first_stops) << "e " << c.e << " SIZEp " << c.size_p;
    EXPECT_EQ(f, h.fn(x.data(), 1));
  }
}

// Every trial step away from the start costs a penalty, so every line search fails. With central
// differences already in force the second failure ends the call; otherwise it switches them on
// and the third failure ends it.
TEST(Ming2, RepeatedLineSearchFailureEndsTheCall) {
  for (const int central_on_entry : {1, 0}) {
    Harness h;
    h.fn = [](const double* v, int) { return (v[0] - 1) * (v[0] - 1) + (v[0] == 0.5 ? 0.0 : 1.0); };
    std::vector<double> x{0.5};
    double f = 0;
    h.state.CentralDiffOnly = central_on_entry;
    h.settings.noisy = 3;
    EXPECT_EQ(h.run(x, {{-5, 5}}, 1e-7, &f), -1);
    EXPECT_EQ(x[0], 0.5);
    EXPECT_EQ(f, 0.25);
    EXPECT_EQ(h.state.CentralDiffOnly, 1);
    EXPECT_EQ(h.state.Iround, kMing2MaxRounds);
    EXPECT_EQ(h.trace(), "\ncheck convergence!\n");  // no successful iteration, no trace line
    if (central_on_entry) {
      // start 1 + central gradient 2 + first search (h = 0.02*0.25/1 = 0.005: 26 trials)
      // + gradient 2 + second search (h = |s|/SIZEp = 0, raised to 1e-5: 17 trials) = 48.
      EXPECT_EQ(h.state.LikelihoodCalls, 48);
      // The first failure beeps and resets H; the second, with |p| = 1 > 0.1, is reported and
      // ends the call. The limit is (5 - 0.5)/1.
      EXPECT_EQ(h.console(),
                "\n\nIterating by ming2\nInitial: fx=     0.250000\nx=  0.50000\n"
                "\n   1 h-lim-p   0.0050   4.5000   1.0000"
                "\a.. "
                " |  0/1"
                "\n   2 h-lim-p   0.0000   4.5000   1.0000"
                "\nSIZEp:   1.0000  Iround:    2"
                "\n");
    }
  }
}

// Downhill all the way to a far bound. With a power-of-two difference step every gradient of
// this line is exactly -1, so the curvature vanishes, the direction stays p = 1 and each
// iteration takes the largest step, 20, until the iteration limit.
TEST(Ming2, IterationLimitEndsTheCall) {
  Harness h;
  h.settings.Small_Diff = std::ldexp(1.0, -17);
  h.fn = [](const double* v, int) { return 0.0 - v[0]; };
  std::vector<double> x{0};
  double f = 0;
  EXPECT_EQ(h.run(x, {{-1, 1e9}}, 1e-7, &f), -1);
  EXPECT_EQ(h.state.Iround, kMing2MaxRounds);
  EXPECT_EQ(x[0], 20.0 * kMing2MaxRounds);
  EXPECT_EQ(f, -x[0]);
  const std::string trace = h.trace();
  EXPECT_EQ(count_of(trace, "  x: "), kMing2MaxRounds);
  EXPECT_EQ(trace.substr(trace.size() - 20), "\ncheck convergence!\n");
}

// A plain function works as the objective too; with no trace stream, noisy 0 and nothing at a
// bound the optimiser writes nothing at all.
TEST(Ming2, SilentWithoutATraceStream) {
  FileHandle console(std::tmpfile());
  OptimizerState state;
  OptimizerSettings settings;
  settings.console = console.get();
  Ming2Space space;
  std::vector<double> x{-1.2, 1};
  const Bounds xb{{-2, 2}, {-2, 2}};
  double f = 0;
  ASSERT_EQ(ming2(nullptr, &f, rosenbrock, x.data(), xb.data(), space, 1e-7, 2, state, settings),
            0);
  EXPECT_NEAR(x[0], 1, 2e-3);
  EXPECT_EQ(f, rosenbrock(x.data(), 2));
  EXPECT_EQ(testing::slurp_stream(console.get()), "");
}

// Trace and console text of small runs worked out by hand.

// Two variables, both at bounds and pushed against them: f = x1 - 2 x2 + 3 on [0,1]^2 from
// (-1, 2). Clamped to (0, 1), f = 1. The direction is zero, so h = |0.02 f / 0| is capped at am/8
// = 2.5; every point of the line is x0: F(2.5) = 1, doubling F(5) = 1 stops, the midpoint 3.75 is
// no better, the flat parabola falls back to (0 + 2*2.5 + 3.75)/4 whose value does not change: the
// search returns 2.5 after 0 rounds and 1 + 2 + 4 = 7 evaluations, and StopRule stops.
TEST(Ming2Trace, AllAtBoundsGolden) {
  Harness h;
  h.settings.noisy = 3;
  h.fn = [](const double* v, int) { return v[0] - 2 * v[1] + 3; };
  std::vector<double> x{-1, 2};
  double f = 0;
  ASSERT_EQ(h.run(x, {{0, 1}, {0, 1}}, 1e-7, &f), 0);
  EXPECT_EQ(h.console(),
            "\n  0.000000  1.000000"
            "\n   0.00000   0.00000"
            "\n   1.00000   1.00000"
            "\nwarning: ming2, 2 para at boundary."
            "\n\nIterating by ming2\nInitial: fx=     1.000000\nx=  0.00000  1.00000\n"
            "\n   1 h-lim-p   2.5000  20.0000   0.0000"
            "      1.000000  0 2.5000     7"
            "\n");
  EXPECT_EQ(h.trace(), "\n  1  0.0000      1.000000  x:  0.00000   1.00000  ");
  EXPECT_EQ(h.state.LikelihoodCalls, 7);
}

// f = 0 - x (so that f(0) is +0) on [-1, 1] from 0. The first gradient is central (SIZEp starts at
// 0) and exact: g = -1, p = 1, am = 1; f0 = 0 gives h = 0, raised to 1e-5, which doubles 16 times
// and then reaches the limit: 18 evaluations, 21 in all, x = 1 ('m'). There the gradient
// (one-sided, SIZEp = 1) pushes out of the box, so x is held: " |  1/1". The next direction is zero
// and the step |s|/SIZEp is 0/0, taken as 1e-5; the flat search returns it after 4 more evaluations
// (1 gradient + 4 = 26) and StopRule ends the run.
TEST(Ming2Trace, HoldAtBoundGolden) {
  Harness h;
  h.settings.noisy = 3;
  h.fn = [](const double* v, int) { return 0.0 - v[0]; };
  std::vector<double> x{0};
  double f = 0;
  ASSERT_EQ(h.run(x, {{-1, 1}}, 1e-7, &f), 0);
  EXPECT_EQ(h.console(),
            "\n\nIterating by ming2\nInitial: fx=     0.000000\nx=  0.00000\n"
            "\n   1 h-lim-p   0.0000   1.0000   1.0000"
            "     -1.000000  m 1.0000    21"
            " |  1/1"
            "\n   2 h-lim-p   0.0000  20.0000   0.0000"
            "     -1.000000  0 0.0000    26"
            "\n");
  EXPECT_EQ(h.trace(),
            "\n  1  1.0000     -1.000000  x:  1.00000  "
            "\n  2  0.0000     -1.000000  x:  1.00000  ");
  EXPECT_EQ(x[0], 1);
  EXPECT_EQ(f, -1);
  for (const auto& pt : h.points) EXPECT_TRUE(std::isfinite(pt[0]));
}

// At an interior minimum with f = 0 the first direction is zero and h = |0 / 0|: the objective
// must never be asked about a NaN point, and the call stops at once.
TEST(Ming2, ZeroDirectionAtZeroValueStaysFinite) {
  Harness h;
  h.fn = [](const double* v, int n) {
    double s = 0;
    for (int i = 0; i < n; i++) s += v[i] * v[i];
    return s;
  };
  std::vector<double> x{0, 0, 0};
  double f = 1;
  ASSERT_EQ(h.run(x, Bounds(3, {-1, 1}), 1e-7, &f), 0);
  EXPECT_EQ(x, (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(f, 0);
  EXPECT_EQ(h.state.Iround, 0);
  for (const auto& pt : h.points)
    for (double v : pt) EXPECT_TRUE(std::isfinite(v));
}

// SIZEp outlives the call and is reset only after the initial gradient: that gradient is
// central when the previous call ended with a short direction, one-sided when it ended long.
TEST(Ming2, FirstGradientFollowsTheDirectionLeftByThePreviousCall) {
  for (const double size_p : {0.0, 0.5, 4.0}) {
    Harness h;
    h.fn = [](const double* v, int) { return (v[0] - 0.25) * (v[0] - 0.25) + 2 * v[1] * v[1]; };
    h.state.SIZEp = size_p;
    std::vector<double> x{0.5, 0.5};
    double f = 0;
    ASSERT_EQ(h.run(x, {{-1, 1}, {-1, 1}}, 1e-7, &f), 0);
    ASSERT_GE(h.points.size(), 5u);
    // Central: the second and third points move x1 up and down; one-sided: they move x1, x2 up.
    const bool central = size_p < 1;
    EXPECT_GT(h.points[1][0], 0.5);
    EXPECT_EQ(h.points[2][0] < 0.5, central) << size_p;
    EXPECT_EQ(h.points[2][1] > 0.5, !central) << size_p;
    EXPECT_NEAR(x[0], 0.25, 1e-4);
    EXPECT_NEAR(x[1], 0, 1e-4);
  }
}

}  // namespace
}  // namespace tavlik
