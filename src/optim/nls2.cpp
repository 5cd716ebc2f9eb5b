#include "optim/nls2.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "base/allocation.h"
#include "base/fatal_error.h"
#include "numeric/eigen.h"
#include "numeric/matrix_print.h"
#include "numeric/vector_ops.h"
#include "optim/ming2.h"

namespace tavlik {

namespace {

constexpr double kJacobianStep = 1e-4;   // relative step of the numerical Jacobian
constexpr double kFreezeProbe = 1e-8;    // move that tells whether a variable can move at all
constexpr double kFirstFactor = 20;      // first step factor BoundStep tries
constexpr double kFactorShrink = 0.75;   // ratio between successive factors
constexpr double kDampingGrowth = 2.5;   // damping after every solve
constexpr double kDampingRelief = 0.75;  // damping after an accepted step, times the old one

double sum_of_squares(const double r[], int m) {
  return VecDot(r, r, m);
}

}  // namespace

int NumericJacobian(const double* x, double* J, ResidualFunction fun, double* space, int n, int m) {
  double* xs = space;
  double* r_minus = space + n;
  double* r_plus = space + n + m;
  VecCopy(x, xs, n);
  for (int i = 0; i < n; i++) {
    const double h = x[i] == 0 ? kJacobianStep : kJacobianStep * std::fabs(x[i]);
    xs[i] = x[i] - h;
    fun(xs, r_minus, n, m);
    xs[i] = x[i] + h;
    fun(xs, r_plus, n, m);
    xs[i] = x[i];
    for (int k = 0; k < m; k++) J[k * n + i] = (r_plus[k] - r_minus[k]) / (2 * h);
  }
  return 0;
}

double BoundStep(int n, const double x[], double p[], double space[], ValidityTest testx, int noisy,
                 std::FILE* console) {
  int frozen = 0;
  VecCopy(x, space, n);
  for (int i = 0; i < n; i++) {
    space[i] = x[i] + kFreezeProbe * p[i];
    if (testx(space, n) != 0) {
      p[i] = 0;
      frozen++;
    }
    space[i] = x[i];
  }
  if (frozen == n) {
    if (noisy >= 1) std::fprintf(console, "bound:no move..");
    return 0;
  }
  // The factors shrink geometrically; once a factor no longer moves x at all and the point still
  // fails, no factor can pass: there is no move (instead of an endless loop).
  for (double f = kFirstFactor; f > 0; f *= kFactorShrink) {
    bool moved = false;
    for (int i = 0; i < n; i++) {
      space[i] = x[i] + f * p[i];
      moved = moved || space[i] != x[i];
    }
    if (testx(space, n) == 0) return f;
    if (!moved) return 0;
  }
  return 0;  // the factor underflowed: no move
}

int nls2(std::FILE* fout, double* sx, double x[], int n, ResidualFunction fun,
         JacobianFunction jacobi, ValidityTest testx, int m, double e,
         const OptimizerSettings& settings) {
  const std::size_t nn = static_cast<std::size_t>(std::max(n, 0));
  const std::size_t mm = static_cast<std::size_t>(std::max(m, 0));
  const std::size_t cols = nn + 1;  // the normal equations augmented by the right-hand side
  std::vector<double> block;
  std::vector<int> pivots;
  // Trial point, gradient, step, scratch of BoundStep, augmented normal equations, Jacobian,
  // residuals at x and at the trial point, and the Jacobian's scratch (a point and two residual
  // vectors).
  assign_or_stop(block, 4 * nn + nn * cols + mm * nn + 2 * mm + (nn + 2 * mm), 0.0, "oom in nls2");
  assign_or_stop(pivots, nn, 0, "oom in nls2");
  double* x1 = block.data();
  double* g = x1 + nn;
  double* p = g + nn;
  double* bound_space = p + nn;
  double* C = bound_space + nn;
  double* J = C + nn * cols;
  double* r = J + mm * nn;
  double* r1 = r + mm;
  double* jacobian_space = r1 + mm;

  fun(x, r, n, m);
  double s0 = sum_of_squares(r, m), s = s0;
  VecCopy(x, x1, n);
  double lambda = 0;
  int status = 0;
  bool ran_out = true;
  for (int t = 1; t <= kNls2MaxRounds; t++) {
    if (jacobi)
      jacobi(x, J, fun, jacobian_space, n, m);
    else
      NumericJacobian(x, J, fun, jacobian_space, n, m);
    if (t == 1) lambda = std::sqrt(sum_of_squares(J, n * m)) / (static_cast<double>(n) * m);

    // C = J'J (lower triangle first, summed over the rows of J in order) and g = J'r.
    VecZero(C, n * (n + 1));
    VecZero(g, n);
    for (int k = 0; k < m; k++) {
      const double* Jk = J + static_cast<std::size_t>(k) * nn;
      for (int i = 0; i < n; i++) {
        double* Ci = C + i * cols;
        for (int j = 0; j <= i; j++) Ci[j] += Jk[i] * Jk[j];
        g[i] += Jk[i] * r[k];
      }
    }
    for (int i = 0; i < n; i++) {
      for (int j = 0; j < i; j++) C[j * cols + i] = C[i * cols + j];
      C[i * cols + nn] = -g[i];
      C[i * cols + i] += lambda * lambda;
    }
    const double lambda_used = lambda;
    const bool singular = MatInverse(C, n, n + 1, pivots.data(), settings.console) != 0;
    lambda *= kDampingGrowth;
    if (singular) continue;
    for (int i = 0; i < n; i++) p[i] = C[i * cols + nn];

    const double f = BoundStep(n, x, p, bound_space, testx, settings.noisy, settings.console);
    const double step = std::min(f, 1.0);
    for (int i = 0; i < n; i++) x1[i] = x[i] + step * p[i];
    fun(x1, r1, n, m);
    s = sum_of_squares(r1, m);
    if (fout) std::fprintf(fout, "\n%4d%10.6f", t, s);

    if (StopRule(x, x1, s0, s, e, e, n)) {
      ran_out = false;
      break;
    }
    if (s <= s0) {
      VecCopy(x1, x, n);
      VecCopy(r1, r, m);
      s0 = s;
      lambda = kDampingRelief * lambda_used;
    } else if (lambda > 1 / e) {
      status = 1;
      ran_out = false;
      break;
    }
  }
  // The last trial replaces x unless it was worse (an undefined sum of squares counts as worse).
  if (s <= s0) {
    VecCopy(x1, x, n);
    *sx = s;
  } else {
    *sx = s0;
  }
  return ran_out ? -1 : status;
}

}  // namespace tavlik
