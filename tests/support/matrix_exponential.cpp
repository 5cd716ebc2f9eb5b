/*
 * Computes exp(At) by shrinking the matrix until a Taylor series converges quickly, summing that
 * series, and squaring the sum back up. All the work is in long double, and the values are
 * narrowed to double only on return.
 */
#include "support/matrix_exponential.h"

#include <cmath>

namespace tavlik::testing {
namespace {

using Matrix = std::vector<long double>;

Matrix multiply(const Matrix& a, const Matrix& b, int n) {
  Matrix c(n * n, 0.0L);
  for (int i = 0; i < n; i++)
    for (int k = 0; k < n; k++)
      for (int j = 0; j < n; j++) c[i * n + j] += a[i * n + k] * b[k * n + j];
  return c;
}

long double max_row_sum(const Matrix& a, int n) {
  long double best = 0;
  for (int i = 0; i < n; i++) {
    long double s = 0;
    for (int j = 0; j < n; j++) s += std::fabs(a[i * n + j]);
    if (s > best) best = s;
  }
  return best;
}

}  // namespace

std::vector<double> matrix_exponential(const std::vector<double>& A, int n, double t) {
  Matrix B(n * n);
  for (int i = 0; i < n * n; i++) B[i] = static_cast<long double>(A[i]) * t;
  // Halve until the norm is at most 1/8, so the series converges within a few dozen terms.
  int squarings = 0;
  // A norm of 1 is halved three times, to 0.125, where the strict test stops; scale is then 1/8.
  for (long double norm = max_row_sum(B, n); norm > 0.125L; norm /= 2) squarings++;
  const long double scale = std::ldexp(1.0L, -squarings);
  for (long double& b : B) b *= scale;

  Matrix E(n * n, 0.0L), term(n * n, 0.0L);
  for (int i = 0; i < n; i++) E[i * n + i] = term[i * n + i] = 1;
  for (int k = 1; k <= 40; k++) {
    // Holds B^k / k!, built from the previous term, so no factorial is ever formed.
    term = multiply(term, B, n);
    for (long double& x : term) x /= k;
    for (int i = 0; i < n * n; i++) E[i] += term[i];
    if (max_row_sum(term, n) < 1e-30L) break;
  }
  // Each squaring doubles the exponent and so undoes one halving.
  for (int s = 0; s < squarings; s++) E = multiply(E, E, n);

  std::vector<double> result(n * n);
  for (int i = 0; i < n * n; i++) result[i] = static_cast<double>(E[i]);
  return result;
}

}  // namespace tavlik::testing
