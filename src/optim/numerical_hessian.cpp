/*
 * Estimates gradient and Hessian from 2 * np * np shifted evaluations of f, with the caller's fx
 * as the centre value of the diagonal terms.
 */
#include "optim/numerical_hessian.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tavlik {

void numerical_hessian(int np, const double x[], double fx, double g[], double H[],
                       FunctionRef<double(const double*, int)> f, double Small_Diff) {
  std::vector<double> h(np), y(x, x + np);
  for (int i = 0; i < np; i++) h[i] = 2 * Small_Diff * (std::fabs(x[i]) + 1);
  auto at = [&](int i, double di, int j, double dj) {
    // Starting afresh from x keeps rounding from earlier shifts out of y.
    std::copy(x, x + np, y.begin());
    y[i] += di;
    if (j >= 0) y[j] += dj;
    return f(y.data(), np);
  };
  for (int i = 0; i < np; i++) {
    const double plus = at(i, h[i], -1, 0), minus = at(i, -h[i], -1, 0);
    H[i * np + i] = (plus + minus - 2 * fx) / (h[i] * h[i]);
    g[i] = (plus - minus) / (2 * h[i]);
    for (int j = 0; j < i; j++) {
      // Half steps put the corners h[i] and h[j] apart, so the divisor is h[i] * h[j] without a
      // factor 4.
      const double pp = at(i, h[i] / 2, j, h[j] / 2), mm = at(i, -h[i] / 2, j, -h[j] / 2);
      const double pm = at(i, h[i] / 2, j, -h[j] / 2), mp = at(i, -h[i] / 2, j, h[j] / 2);
      H[i * np + j] = H[j * np + i] = (pp + mm - pm - mp) / (h[i] * h[j]);
    }
  }
}

}  // namespace tavlik
