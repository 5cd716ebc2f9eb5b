#include "optim/nls2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "base/fatal_error.h"
#include "support/test_support.h"

namespace tavlik {
namespace {

using testing::capture_output;
using testing::trace_lines;

int always_valid(const double*, int) {
  return 0;
}

TEST(Nls2, RosenbrockValleyFromSeveralStarts) {
  // r1 = 10 (x2 - x1^2), r2 = 1 - x1: the sum of squares is Rosenbrock's, minimum 0 at (1, 1).
  auto rosen = [](const double* x, double* r, int, int) {
    r[0] = 10 * (x[1] - x[0] * x[0]);
    r[1] = 1 - x[0];
    return 0;
  };
  const double starts[][2] = {{-1.2, 1}, {2, 2}, {0.5, -1}, {-3, 5}};
  for (const auto& s : starts) {
    double x[2] = {s[0], s[1]};
    double sx = -1;
    const int status = nls2(nullptr, &sx, x, 2, rosen, {}, always_valid, 2, 1e-10);
    EXPECT_EQ(status, 0) << s[0] << "," << s[1];
    EXPECT_NEAR(x[0], 1, 1e-6);
    EXPECT_NEAR(x[1], 1, 1e-6);
    EXPECT_LT(sx, 1e-12);
  }
}

TEST(Nls2, ExponentialDecayFitMatchesProfiledMinimum) {
  // y = a exp(b t) fitted to noisy points. For fixed b the best a is linear, so the reference
  // minimises the profiled sum of squares over b alone by golden-section search.
  std::vector<double> tk, yk;
  const double noise[] = {0.03, -0.02, 0.01, -0.04, 0.02, 0.0, -0.01, 0.03, -0.02, 0.01};
  for (int k = 0; k < 10; k++) {
    tk.push_back(0.5 * k);
    yk.push_back(2 * std::exp(-0.5 * 0.5 * k) + noise[k]);
  }
  auto best_a = [&](double b) {
    double num = 0, den = 0;
    for (int k = 0; k < 10; k++) {
      num += yk[k] * std::exp(b * tk[k]);
      den += std::exp(2 * b * tk[k]);
    }
    return num / den;
  };
  auto profile = [&](double b) {
    const double a = best_a(b);
    double s = 0;
    for (int k = 0; k < 10; k++) s += std::pow(yk[k] - a * std::exp(b * tk[k]), 2);
    return s;
  };
  double lo = -2, hi = 0;
  const double phi = (std::sqrt(5.0) - 1) / 2;
  while (hi - lo > 1e-13) {
    const double m1 = hi - phi * (hi - lo), m2 = lo + phi * (hi - lo);
    if (profile(m1) < profile(m2))
      hi = m2;
    else
      lo = m1;
  }
  const double b_ref = (lo + hi) / 2, a_ref = best_a(b_ref);

  auto resid = [&](const double* x, double* r, int, int m) {
    for (int k = 0; k < m; k++) r[k] = yk[k] - x[0] * std::exp(x[1] * tk[k]);
    return 0;
  };
  double x[2] = {1, -0.1};
  double sx = -1;
  EXPECT_EQ(nls2(nullptr, &sx, x, 2, resid, {}, always_valid, 10, 1e-10), 0);
  EXPECT_NEAR(x[0], a_ref, 1e-6);
  EXPECT_NEAR(x[1], b_ref, 1e-6);
  EXPECT_NEAR(sx, profile(b_ref), 1e-12);
  EXPECT_GT(sx, 1e-4);  // a true non-zero minimum
}

// A step never improves (the residual jumps as soon as x moves; the supplied Jacobian claims a
// slope): the damping starts at sqrt(sum J^2)/(n m) = 1 and grows by 2.5 per rejected step, so
// it passes 1/e = 1e6 at the 16th iteration.
TEST(Nls2, DampingPastTheLimitReturnsOne) {
  const double start = 0.7;
  auto jump = [&](const double* x, double* r, int, int) {
    r[0] = x[0] == start ? 1 : 2;
    return 0;
  };
  auto slope = [](const double*, double* J, ResidualFunction, double*, int, int) {
    J[0] = 1;
    return 0;
  };
  double x[1] = {start};
  double sx = -1;
  int status = 9;
  const std::string trace = capture_output(
      [&](std::FILE* f) { status = nls2(f, &sx, x, 1, jump, slope, always_valid, 1, 1e-6); });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(x[0], start);
  EXPECT_EQ(sx, 1);
  const auto lines = trace_lines(trace);
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines.front(), "   1  4.000000");
  EXPECT_EQ(lines.back(), "  16  4.000000");
}

// Every step is accepted with an equal sum of squares, and x moves by about 1 each time, so
// the stopping rule never holds: the iteration limit ends the fit. The damping after the t-th
// accepted step is 0.75^t, so the steps are 1/(1 + 0.5625^(t-1)).
TEST(Nls2, IterationLimitReturnsMinusOne) {
  auto flat = [](const double*, double* r, int, int) {
    r[0] = 1;
    return 0;
  };
  auto claimed = [](const double*, double* J, ResidualFunction, double*, int, int) {
    J[0] = -1;
    return 0;
  };
  double x[1] = {0};
  double sx = -1;
  int status = 9;
  const std::string trace = capture_output(
      [&](std::FILE* f) { status = nls2(f, &sx, x, 1, flat, claimed, always_valid, 1, 1e-6); });
  double want = 0;
  for (int t = 1; t <= 500; t++) want += 1 / (1 + std::pow(0.5625, t - 1));
  EXPECT_EQ(status, -1);
  EXPECT_NEAR(x[0], want, 1e-9);
  EXPECT_EQ(sx, 1);
  EXPECT_EQ(trace_lines(trace).size(), 500u);
}

// A residual that does not depend on x has a zero Jacobian and damping 0: every system is
// singular, no step is ever tried, and the fit runs out of iterations where it started.
TEST(Nls2, SingularSystemsAreSkipped) {
  auto constant = [](const double*, double* r, int, int m) {
    for (int k = 0; k < m; k++) r[k] = k + 1;
    return 0;
  };
  double x[2] = {0.3, 0.4};
  double sx = -1;
  int status = 9;
  const std::string said = capture_output([&](std::FILE* f) {
    status = nls2(nullptr, &sx, x, 2, constant, {}, always_valid, 3, 1e-6,
                  OptimizerSettings{0, 5e-6, f});
  });
  EXPECT_EQ(status, -1);
  EXPECT_EQ(x[0], 0.3);
  EXPECT_EQ(x[1], 0.4);
  EXPECT_EQ(sx, 1 + 4 + 9);
  EXPECT_EQ(said.substr(0, 24), "\nDet becomes zero at   1");
}

TEST(Nls2, AllVariablesFrozenStopsAtOnce) {
  auto lin = [](const double* x, double* r, int, int) {
    r[0] = x[0] - 3;
    r[1] = x[1] + 1;
    return 0;
  };
  auto nothing_valid = [](const double*, int) { return -1; };
  for (int noisy : {0, 1}) {
    double x[2] = {1, 1};
    double sx = -1;
    int status = 9;
    std::string trace;
    const std::string said = capture_output([&](std::FILE* con) {
      trace = capture_output([&](std::FILE* f) {
        status = nls2(f, &sx, x, 2, lin, {}, nothing_valid, 2, 1e-6,
                      OptimizerSettings{noisy, 5e-6, con});
      });
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(x[0], 1);
    EXPECT_EQ(x[1], 1);
    EXPECT_EQ(sx, 4 + 4);
    EXPECT_EQ(trace, "\n   1  8.000000");
    EXPECT_EQ(said, noisy ? "bound:no move.." : "");
  }
}

struct BoxCase {
  std::vector<double> x, p;
  std::vector<double> want_p;  // after freezing
  double lo, hi;
};

TEST(BoundStep, LargestFactorOfTheSequenceInsideTheBox) {
  const std::vector<BoxCase> cases = {
      {{0.5, 0.5}, {0.1, -0.1}, {0.1, -0.1}, 0, 1},  // f = 5 is the reach; 20*0.75^5 = 4.75
      {{0.5}, {0.001}, {0.001}, 0, 1},               // reach 500: the first factor 20 fits
      {{0.5, 1}, {0.2, 0.3}, {0.2, 0}, 0, 1},        // second frozen at its upper bound
      {{0.2, 0.9}, {-1, 0.5}, {-1, 0.5}, 0, 1},      // reach 0.2 (both limit: 0.2 and 0.2)
      {{0.25, 0.5, 0.75}, {-0.5, 0, 3}, {-0.5, 0, 3}, 0, 1},  // reach 1/12
  };
  for (const auto& c : cases) {
    const int n = static_cast<int>(c.x.size());
    auto box = [&](const double* x, int nn) {
      for (int i = 0; i < nn; i++)
        if (x[i] < c.lo || x[i] > c.hi) return -1;
      return 0;
    };
    std::vector<double> p = c.p, space(n);
    const double f = BoundStep(n, c.x.data(), p.data(), space.data(), box);
    EXPECT_EQ(p, c.want_p);
    double reach = 1e300;
    for (int i = 0; i < n; i++) {
      if (p[i] > 0) reach = std::min(reach, (c.hi - c.x[i]) / p[i]);
      if (p[i] < 0) reach = std::min(reach, (c.lo - c.x[i]) / p[i]);
    }
    // 20 * 0.75^k for the smallest k that keeps the point inside
    const double k = reach >= 20 ? 0 : std::ceil(std::log(reach / 20) / std::log(0.75));
    EXPECT_DOUBLE_EQ(f, 20 * std::pow(0.75, k)) << "reach " << reach;
    EXPECT_LE(f, reach);
    EXPECT_GT(f, 0.75 * std::min(reach, 20.0) - 1e-15);
  }
}

TEST(BoundStep, NoPassingFactorGivesZero) {
  // Valid when exactly one coordinate exceeds 0.5: each may move alone, but no joint move along
  // p passes however short, so the factors shrink to nothing and no move is made.
  auto one_above = [](const double* x, int) { return (x[0] > 0.5) != (x[1] > 0.5) ? 0 : -1; };
  const double x[2] = {0.5, 0.5};
  double p[2] = {1, 1}, space[2];
  EXPECT_EQ(BoundStep(2, x, p, space, one_above), 0);
  EXPECT_EQ(p[0], 1);
  EXPECT_EQ(p[1], 1);
}

TEST(NumericJacobian, MatchesTheAnalyticJacobian) {
  // r0 = x0^2 x1, r1 = sin(x1) + x2, r2 = exp(0.5 x0 - x2); x1 = 0 uses the absolute step.
  auto fun = [](const double* x, double* r, int, int) {
    r[0] = x[0] * x[0] * x[1];
    r[1] = std::sin(x[1]) + x[2];
    r[2] = std::exp(0.5 * x[0] - x[2]);
    return 0;
  };
  const double points[][3] = {{1.5, 0, -0.7}, {0.01, 2, 3}, {-4, 0.3, 0}};
  for (const auto& x : points) {
    double J[9], space[3 + 6];
    NumericJacobian(x, J, fun, space, 3, 3);
    const double e = std::exp(0.5 * x[0] - x[2]);
    const double want[9] = {2 * x[0] * x[1], x[0] * x[0], 0, 0, std::cos(x[1]), 1, 0.5 * e, 0, -e};
    for (int k = 0; k < 9; k++) EXPECT_NEAR(J[k], want[k], 1e-7 * (1 + std::fabs(want[k]))) << k;
  }
}

}  // namespace
}  // namespace tavlik
