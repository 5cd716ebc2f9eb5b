#pragma once

#include <array>
#include <cstdio>
#include <vector>

#include "base/function_ref.h"
#include "optim/optimizer_state.h"

namespace tavlik {

/// The function to minimise: takes the point x[0..n-1] and n, returns the value (for the
/// likelihood, -lnL). Called very often: the reference costs one indirect call.
using Objective = FunctionRef<double(const double* x, int n)>;

/// Most iterations of one ming2 call.
constexpr int kMing2MaxRounds = 1000;

/// Work space of ming2, owned by the caller and reused between calls: n*(2n + 9) doubles
/// (g0, g, p, x0, y, s, z, H, C, and a 2n scratch) and 2n ints (xmark, ix).
struct Ming2Space {
  std::vector<double> real;  ///< vectors and matrices, in the order above
  std::vector<int> index;    ///< xmark[n] (0 free, -1 held low, +1 held high), then ix[n]
  /// Grows the blocks to fit n variables (never shrinks, so a sized space allocates no more).
  void reserve(int n);
};

/// Minimises fun over the box xb[i][0] <= x[i] <= xb[i][1] (xb[i] = {lower, upper}) by a BFGS
/// quasi-Newton method with an active set of variables held at bounds, finite-difference gradients
/// and the line search ls2. On entry x is the start (clamped into the box); on return x is the best
/// point found and *f the objective there. e is the relative tolerance of the stopping rule. fout,
/// when not null, receives one trace line per successful iteration. A point where fun is not a
/// number or minus infinity counts as worse than any other (it is never accepted). Returns 0 when
/// the stopping rule was met (or n <= 0, without evaluating), -1 after 1000 iterations, after a
/// line search that failed twice in a row with central differences in force, or at once when
/// fun at the start is not a finite number (*f is then +infinity).
int ming2(std::FILE* fout, double* f, Objective fun, double x[], const std::array<double, 2> xb[],
          Ming2Space& space, double e, int n, OptimizerState& state,
          const OptimizerSettings& settings);

/// Line search from x0 along p: brackets a minimum starting with `step`, never beyond `limit`,
/// and refines it by three-point parabolic interpolation. Returns the step length a >= 0; when
/// a > 0, *f is the objective at x0 + a*p, when a = 0 *f is unchanged. space holds >= n doubles
/// (the trial point).
double ls2(Objective fun, double* f, const double x0[], const double p[], double step, double limit,
           double e, double space[], int n, const OptimizerState& state,
           const OptimizerSettings& settings);

/// Finite-difference gradient g of fun at x (where fun is f0). A free variable (xmark 0) gets a
/// central difference when central differences are in force or the latest direction was short
/// (state.SIZEp < 1); otherwise, and always for variables held at a bound (xmark -1 lower, +1
/// upper), a one-sided difference stepping into the box. A step to a point where fun is not
/// finite is replaced by the step to the other side (slope 0 when neither side is finite).
/// space holds >= n doubles.
int FDGradient(int n, const double x[], double f0, double g[], Objective fun, double space[],
               const int xmark[], const OptimizerState& state, double Small_Diff);

/// Stopping rule: 1 when |x1 - x0| < e1*|x0| and |f1 - f0| < e1*|f0| (each scale taken as 1
/// when below e2), else 0.
int StopRule(const double x0[], const double x1[], double f0, double f1, double e1, double e2,
             int n);

/// Sets trial = x0 + t*p and returns fun at trial.
double FAlongLine(double t, Objective fun, const double x0[], const double p[], double trial[],
                  int n);

}  // namespace tavlik
