#pragma once

#include "base/function_ref.h"

namespace tavlik {

/// Numerical Hessian H (np x np) and gradient g of f at x, where f(x) = fx; central differences
/// with steps 2 Small_Diff (|x_i| + 1).
void numerical_hessian(int np, const double x[], double fx, double g[], double H[],
                       FunctionRef<double(const double*, int)> f, double Small_Diff);

}  // namespace tavlik
