#pragma once

#include <cstdio>

#include "base/function_ref.h"
#include "optim/optimizer_state.h"

namespace tavlik {

/// Residuals of a least-squares problem: fills r[0..m-1] at x[0..n-1]; returns 0.
using ResidualFunction = FunctionRef<int(const double* x, double* r, int n, int m)>;

/// Validity test of a point: -1 when x[0..n-1] is not acceptable, else 0.
using ValidityTest = FunctionRef<int(const double* x, int n)>;

/// Jacobian of `fun` at x into J (m rows of n), with `space` as scratch (NumericJacobian's
/// signature, so that it can be passed as is).
using JacobianFunction =
    FunctionRef<int(const double* x, double* J, ResidualFunction fun, double* space, int n, int m)>;

/// Most iterations of one nls2 call.
constexpr int kNls2MaxRounds = 500;

/// Minimises the sum of squared residuals of `fun` over the points that pass `testx`, by a
/// Levenberg-Marquardt iteration whose steps are shortened to stay valid (BoundStep). On entry x
/// is the start; on return x is the best point found and *sx the sum of squares there. `jacobi`
/// may be empty: the numerical Jacobian is then used. e is the relative tolerance of the
/// stopping rule and 1/e the largest damping. fout, when not null, receives a trace line
/// "\n%4d%10.6f" (iteration, trial sum of squares) per iteration. Returns 0 when converged, 1
/// when the damping grew past 1/e, -1 after 500 iterations. Messages of the step control and of
/// a singular system go to settings.console.
int nls2(std::FILE* fout, double* sx, double x[], int n, ResidualFunction fun,
         JacobianFunction jacobi, ValidityTest testx, int m, double e,
         const OptimizerSettings& settings = OptimizerSettings{});

/// Central-difference Jacobian of `fun` at x: J[k*n + i] = (r_k(x + h e_i) - r_k(x - h e_i))/2h
/// with h = 1e-4*|x_i| (1e-4 when x_i = 0). space holds n + 2m doubles. Returns 0.
int NumericJacobian(const double* x, double* J, ResidualFunction fun, double* space, int n, int m);

/// Largest step factor f = 20 * 0.75^k for which x + f*p passes `testx`. First freezes (sets p_i
/// to 0) every variable that cannot move at all: x with only x_i moved by 1e-8*p_i fails the
/// test. When every variable is frozen, writes "bound:no move.." to `console` if noisy >= 1 and
/// returns 0; also 0 when the factors shrink until x no longer moves and still none passes.
/// space holds n doubles.
double BoundStep(int n, const double x[], double p[], double space[], ValidityTest testx,
                 int noisy = 0, std::FILE* console = stdout);

}  // namespace tavlik
