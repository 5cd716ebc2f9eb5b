#include "optim/ming2.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "numeric/vector_ops.h"

namespace tavlik {

namespace {

constexpr double kMaxStep = 20;          // largest step length tried along a direction
constexpr double kMinTrialStep = 1e-5;   // smallest first trial step of a line search
constexpr double kBoundTouch = 1e-6;     // a variable this close to a bound may be held there
constexpr double kLineSearchTol = 1e-5;  // tolerance ming2 hands to ls2
constexpr double kMinShrinkStep = 1e-10;
constexpr int kInterpolationRounds = 10;

void set_identity(double H[], int m) {
  VecZero(H, m * m);
  for (int i = 0; i < m; i++) H[i * m + i] = 1;
}

// Drops row and column k of the m x m matrix H (C is scratch of m*m).
void remove_row_column(double H[], double C[], int m, int k) {
  VecCopy(H, C, m * m);
  const int r = m - 1;
  for (int i = 0, ii = 0; i < m; i++) {
    if (i == k) continue;
    for (int j = 0, jj = 0; j < m; j++) {
      if (j == k) continue;
      H[ii * r + jj++] = C[i * m + j];
    }
    ii++;
  }
}

// Grows the m x m matrix H to (m+1) x (m+1): a new last row and column of zeros, 1 on the
// diagonal.
void append_row_column(double H[], double C[], int m) {
  VecCopy(H, C, m * m);
  const int r = m + 1;
  for (int i = 0; i < r; i++)
    for (int j = 0; j < r; j++) H[i * r + j] = (i < m && j < m) ? C[i * m + j] : (i == j);
}

}  // namespace

void Ming2Space::reserve(int n) {
  if (n <= 0) return;
  const std::size_t m = static_cast<std::size_t>(n);
  if (real.size() < m * (2 * m + 9)) real.resize(m * (2 * m + 9));
  if (index.size() < 2 * m) index.resize(2 * m);
}

double FAlongLine(double t, Objective fun, const double x0[], const double p[], double trial[],
                  int n) {
  for (int i = 0; i < n; i++) trial[i] = x0[i] + t * p[i];
  return fun(trial, n);
}

int StopRule(const double x0[], const double x1[], double f0, double f1, double e1, double e2,
             int n) {
  double rx = VecNorm(x0, n);
  if (rx < e2) rx = 1;
  double rf = std::fabs(f0);
  if (rf < e2) rf = 1;
  return VecDistance(x1, x0, n) < e1 * rx && std::fabs(f1 - f0) < e1 * rf;
}

int FDGradient(int n, const double x[], double f0, double g[], Objective fun, double space[],
               const int xmark[], const OptimizerState& state, double Small_Diff) {
  // One perturbed copy of x; each coordinate is moved and put back, so consecutive evaluations
  // differ from x only where the design's sequence of points says.
  double* x1 = space;
  VecCopy(x, x1, n);
  const bool central = state.CentralDiffOnly || state.SIZEp < 1;
  // A step that lands where the objective is not a finite number (outside the model's domain)
  // is replaced by the step to the other side; with neither side usable the slope counts as 0.
  auto finite = [](double v) { return std::isfinite(v); };
  for (int i = 0; i < n; i++) {
    double eh = Small_Diff * (std::fabs(x[i]) + 1);
    if (xmark[i] == 0 && central) {
      eh = std::pow(eh, 0.67);
      x1[i] = x[i] + eh;
      const double fplus = fun(x1, n);
      x1[i] = x[i] - eh;
      const double fminus = fun(x1, n);
      if (finite(fplus) && finite(fminus))
        g[i] = (fplus - fminus) / (2 * eh);
      else if (finite(fplus))
        g[i] = (fplus - f0) / eh;
      else if (finite(fminus))
        g[i] = (f0 - fminus) / eh;
      else
        g[i] = 0;
    } else {
      if (xmark[i]) eh *= -xmark[i];  // into the box: up from a lower bound, down from an upper
      x1[i] = x[i] + eh;
      const double f1 = fun(x1, n);
      if (finite(f1)) {
        g[i] = (f1 - f0) / eh;
      } else {
        x1[i] = x[i] - eh;
        const double fback = fun(x1, n);
        g[i] = finite(fback) ? (f0 - fback) / eh : 0;
      }
    }
    x1[i] = x[i];
  }
  return 0;
}

double ls2(Objective fun, double* f, const double x0[], const double p[], double step, double limit,
           double e, double space[], int n, const OptimizerState& state,
           const OptimizerSettings& settings) {
  const bool talk = settings.noisy > 2;
  std::FILE* con = settings.console;
  const double f0 = *f, tol = 0.001 * e;
  double* trial = space;

  if (talk) {
    std::fprintf(con, "\n%4d h-lim-p%9.4f%9.4f%9.4f", state.Iround + 1, step, limit, VecNorm(p, n));
  }
  if (step <= 0 || limit < 1e-10 || step >= limit) {
    if (talk) {
      std::fprintf(con, "\nh-lim-p:%20.8e%20.8e%20.8e %12.6f\n", step, limit, VecNorm(p, n), *f);
    }
    return 0;
  }
  auto F = [&](double a) { return FAlongLine(a, fun, x0, p, trial, n); };

  double a1 = 0, f1 = f0, a2 = step, f2 = F(a2), a3 = 0, f3 = 0;
  if (f2 > f0) {
    do {
      step /= 2;
      if (step < kMinShrinkStep) return 0;
      a3 = a2, f3 = f2;
      a2 = step, f2 = F(a2);
    } while (f2 > f0);
  } else {
    for (;;) {
      step = std::min(2 * step, limit);
      a3 = step, f3 = F(a3);
      if (f3 >= f2) break;
      a1 = a2, f1 = f2;
      a2 = a3, f2 = f3;
      if (step >= limit) {
        if (talk) std::fprintf(con, "%14.6f%3c%7.4f%6d", f3, 'm', a3, state.LikelihoodCalls);
        *f = f3;
        return a3;
      }
    }
  }

  // Midpoint probe of the upper half of the bracket.
  double a4 = (a2 + a3) / 2, f4 = F(a4);
  if (f4 < f2) {
    a1 = a2, f1 = f2;
    a2 = a4, f2 = f4;
  } else {
    a3 = a4, f3 = f4;
  }

  int round = 0;
  for (; round < kInterpolationRounds; round++) {
    if (!(a1 <= a2 && a2 <= a3 && f2 <= f1 && f2 <= f3)) {
      std::fprintf(con, "\n? in ls2!\n");
      break;
    }
    const double D = 2 * ((a2 - a3) * f1 + (a3 - a1) * f2 + (a1 - a2) * f3);
    if (std::fabs(D) > 1e-12) {
      a4 = ((a2 * a2 - a3 * a3) * f1 + (a3 * a3 - a1 * a1) * f2 + (a1 * a1 - a2 * a2) * f3) / D;
    }
    if (std::fabs(D) <= 1e-12 || !(a4 >= a1 && a4 <= a3)) a4 = (a1 + 2 * a2 + a3) / 4;

    f4 = F(a4);
    const double change = std::fabs(f2 - f4);
    if (std::fabs(f2) >= 1e-5 ? change <= tol * std::fabs(f2) : change <= tol) break;

    if (a1 <= a4 && a4 <= a2) {  // probe left of the middle point
      if (std::fabs(a2 - a4) > 0.2 * std::fabs(a1 - a2)) {
        if (f4 <= f1 && f4 <= f2) {
          a3 = a2, f3 = f2;
          a2 = a4, f2 = f4;
        } else {
          a1 = a4, f1 = f4;
        }
      } else if (f4 > f2) {
        const double a5 = (a2 + a3) / 2, f5 = F(a5);
        if (f5 > f2) {
          a1 = a4, f1 = f4;
          a3 = a5, f3 = f5;
        } else {
          a1 = a2, f1 = f2;
          a2 = a5, f2 = f5;
        }
      } else {
        const double a5 = (a1 + a4) / 2, f5 = F(a5);
        if (f5 >= f4) {
          a3 = a2, f3 = f2;
          a2 = a4, f2 = f4;
          a1 = a5, f1 = f5;
        } else {
          const double a6 = (a1 + a5) / 2, f6 = F(a6);
          if (f6 > f5) {
            a1 = a6, f1 = f6;
            a2 = a5, f2 = f5;
            a3 = a4, f3 = f4;
          } else {
            a2 = a6, f2 = f6;
            a3 = a5, f3 = f5;
          }
        }
      }
    } else {  // probe right of the middle point
      if (std::fabs(a2 - a4) > 0.2 * std::fabs(a2 - a3)) {
        if (f4 <= f2 && f4 <= f3) {
          a1 = a2, f1 = f2;
          a2 = a4, f2 = f4;
        } else {
          a3 = a4, f3 = f4;
        }
      } else if (f4 > f2) {
        const double a5 = (a1 + a2) / 2, f5 = F(a5);
        if (f5 > f2) {
          a1 = a5, f1 = f5;
          a3 = a4, f3 = f4;
        } else {
          a3 = a2, f3 = f2;
          a2 = a5, f2 = f5;
        }
      } else {
        const double a5 = (a3 + a4) / 2, f5 = F(a5);
        if (f5 >= f4) {
          a1 = a2, f1 = f2;
          a2 = a4, f2 = f4;
          a3 = a5, f3 = f5;
        } else {
          const double a6 = (a3 + a5) / 2, f6 = F(a6);
          if (f6 > f5) {
            a1 = a4, f1 = f4;
            a2 = a5, f2 = f5;
            a3 = a6, f3 = f6;
          } else {
            a1 = a5, f1 = f5;
            a2 = a6, f2 = f6;
          }
        }
      }
    }
  }

  double a;
  if (f2 <= f4) {
    *f = f2, a = a2;
  } else {
    *f = f4, a = a4;
  }
  if (talk) std::fprintf(con, "%14.6f%3d%7.4f%6d", *f, round, a, state.LikelihoodCalls);
  return a;
}

int ming2(std::FILE* fout, double* f, Objective objective, double x[],
          const std::array<double, 2> xb[], Ming2Space& space, double e, int n,
          OptimizerState& state, const OptimizerSettings& settings) {
  if (n <= 0) return 0;
  // A point where the objective is not a number, or minus infinity (outside the model's domain:
  // no likelihood is infinite), counts as worse than any other, so that no line search moves
  // to it.
  auto guarded = [objective](const double* p, int m) {
    const double v = objective(p, m);
    return v > -HUGE_VAL ? v : HUGE_VAL;
  };
  const Objective fun(guarded);
  space.reserve(n);
  const bool talk = settings.noisy > 2;
  std::FILE* con = settings.console;

  double* g0 = space.real.data();
  double* g = g0 + n;
  double* p = g + n;
  double* x0 = p + n;
  double* y = x0 + n;
  double* s = y + n;
  double* z = s + n;
  double* H = z + n;
  double* C = H + n * n;
  double* scratch = C + n * n;
  int* xmark = space.index.data();
  int* ix = xmark + n;

  int nfree = 0;
  for (int i = 0; i < n; i++) {
    xmark[i] = 0;
    if (x[i] <= xb[i][0]) {
      x[i] = xb[i][0];
      xmark[i] = -1;
    } else if (x[i] >= xb[i][1]) {
      x[i] = xb[i][1];
      xmark[i] = 1;
    } else {
      ix[nfree++] = i;
    }
  }
  if (nfree < n && n < 50) {
    std::fprintf(con, "\n");
    for (int i = 0; i < n; i++) std::fprintf(con, " %9.6f", x[i]);
    std::fprintf(con, "\n");
    for (int i = 0; i < n; i++) std::fprintf(con, " %9.5f", xb[i][0]);
    std::fprintf(con, "\n");
    for (int i = 0; i < n; i++) std::fprintf(con, " %9.5f", xb[i][1]);
    std::fprintf(con, "\n");
    std::fprintf(con, "warning: ming2, %d para at boundary.", n - nfree);
  }

  double f0 = fun(x, n);
  *f = f0;
  // Nothing to descend from: a start outside the model's domain is reported, not optimised.
  if (!std::isfinite(f0)) return -1;
  VecCopy(x, x0, n);
  if (talk) {
    std::fprintf(con, "\n\nIterating by ming2\nInitial: fx= %12.6f\nx=", f0);
    for (int i = 0; i < n; i++) std::fprintf(con, "%9.5f", x[i]);
    std::fprintf(con, "\n");
  }
  FDGradient(n, x0, f0, g0, fun, scratch, xmark, state, settings.Small_Diff);
  // With every variable started on a bound there is no direction, and the call would stop before
  // any held variable could be released: those the gradient pulls into the box are released now
  // (and always when the caller asks for it). One pushed against its bound stays held.
  if (nfree == 0 || settings.release_pulled_at_start) {
    for (int i = 0; i < n; i++) {
      if (!xmark[i] || !((xmark[i] < 0 ? -g0[i] : g0[i]) > 0)) continue;
      xmark[i] = 0;
      ix[nfree++] = i;
    }
  }

  state.SIZEp = 0;
  set_identity(H, nfree);
  int fail = 0;
  const double direction_tol = e >= 1e-4 ? 0.2 : (e >= 1e-6 ? 0.01 : 0.001);

  for (state.Iround = 0; state.Iround < kMing2MaxRounds; state.Iround++) {
    VecZero(p, n);
    for (int i = 0; i < nfree; i++)
      for (int j = 0; j < nfree; j++) p[ix[i]] -= H[i * nfree + j] * g0[ix[j]];
    state.SIZEp = VecNorm(p, n);

    double am = kMaxStep;
    for (int i = 0; i < n; i++) {
      if (p[i] > 0) am = std::min(am, (xb[i][1] - x0[i]) / p[i]);
      if (p[i] < 0) am = std::min(am, (xb[i][0] - x0[i]) / p[i]);
    }

    double h = state.Iround == 0 ? std::fabs(0.02 * f0 / VecDot(g0, p, n))
                                 : VecNorm(s, nfree) / state.SIZEp;
    // Written so that 0/0 (a zero direction at f = 0, or a zero step and a zero direction) takes
    // the floor instead of handing NaN to the line search.
    if (!(h > kMinTrialStep)) h = kMinTrialStep;
    if (am / 8 <= h) h = am / 8;

    *f = f0;
    const double alpha = ls2(fun, f, x0, p, h, am, kLineSearchTol, scratch, n, state, settings);

    if (alpha > 0) {
      fail = 0;
      for (int i = 0; i < n; i++) x[i] = x0[i] + alpha * p[i];
      if (fout) {
        std::fprintf(fout, "\n%3d %7.4f%14.6f  x: ", state.Iround + 1, state.SIZEp, *f);
        for (int i = 0; i < n; i++) std::fprintf(fout, "%8.5f  ", x[i]);
        std::fflush(fout);
      }
      if (state.SIZEp < direction_tol && StopRule(x0, x, f0, *f, e, e, n)) break;
    } else if (!fail) {
      if (talk) std::fprintf(con, "\a.. ");
      set_identity(H, nfree);
      fail = 1;
    } else {
      if (state.SIZEp > 0.1 && talk) {
        std::fprintf(con, "\nSIZEp:%9.4f  Iround:%5d", state.SIZEp, state.Iround + 1);
      }
      if (state.CentralDiffOnly) {
        state.Iround = kMing2MaxRounds;
        break;
      }
      state.CentralDiffOnly = 1;
      set_identity(H, nfree);
    }

    FDGradient(n, x, *f, g, fun, scratch, xmark, state, settings.Small_Diff);

    // Hold variables that reached a bound and are pushed against it.
    for (int i = 0; i < n; i++) {
      if (xmark[i]) continue;
      if (std::fabs(x[i] - xb[i][0]) < kBoundTouch && -g[i] < 0) {
        xmark[i] = -1;
      } else if (std::fabs(x[i] - xb[i][1]) < kBoundTouch && -g[i] > 0) {
        xmark[i] = 1;
      } else {
        continue;
      }
      const int k = static_cast<int>(std::find(ix, ix + nfree, i) - ix);
      remove_row_column(H, C, nfree, k);
      std::copy(ix + k + 1, ix + nfree, ix + k);
      nfree--;
    }

    // Release the held variable pulled hardest back into the box, if the pull is strong enough.
    if (nfree > 0) {
      int best = -1;
      double pull = 0;
      for (int i = 0; i < n; i++) {
        if (!xmark[i]) continue;
        const double q = xmark[i] < 0 ? -g[i] : g[i];
        if (q > pull) pull = q, best = i;
      }
      if (best >= 0 && pull > 10 * state.SIZEp / nfree) {
        append_row_column(H, C, nfree);
        xmark[best] = 0;
        ix[nfree++] = best;
      }
    }
    if (talk) std::fprintf(con, " |%3d/%d", n - nfree, n);

    f0 = *f;
    for (int i = 0; i < nfree; i++) {
      y[i] = g[ix[i]] - g0[ix[i]];
      s[i] = x[ix[i]] - x0[ix[i]];
    }
    VecCopy(g, g0, n);
    VecCopy(x, x0, n);

    // BFGS update of the inverse Hessian over the free variables.
    for (int i = 0; i < nfree; i++) {
      z[i] = 0;
      for (int j = 0; j < nfree; j++) z[i] += H[i * nfree + j] * y[j];
    }
    const double w = VecDot(y, z, nfree), v = VecDot(y, s, nfree);
    if (std::fabs(v) < 1e-20) {
      set_identity(H, nfree);
      fail = 1;
    } else {
      for (int i = 0; i < nfree; i++)
        for (int j = 0; j < nfree; j++)
          H[i * nfree + j] += ((1 + w / v) * s[i] * s[j] - z[i] * s[j] - s[i] * z[j]) / v;
    }
  }

  if (talk) std::fprintf(con, "\n");
  if (state.Iround == kMing2MaxRounds) {
    if (fout) std::fprintf(fout, "\ncheck convergence!\n");
    return -1;
  }
  return 0;
}

}  // namespace tavlik
