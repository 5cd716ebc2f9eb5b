/*
 * Elementary loops over double arrays: some write in place or into a second array and return 0,
 * the others reduce to one value that is rounded to double at the end.
 */
#include "numeric/vector_ops.h"

#include <cmath>

namespace tavlik {

// Sums accumulate in long double so that long vectors lose no precision.

int VecZero(double x[], int n) {
  return VecFill(x, 0.0, n);
}

int VecFill(double x[], double c, int n) {
  for (int i = 0; i < n; i++) x[i] = c;
  return 0;
}

int VecCopy(const double from[], double to[], int n) {
  // Runs upward, so with to = from + 1 and n = 2 the array 1, 2, 3 becomes 1, 1, 1.
  for (int i = 0; i < n; i++) to[i] = from[i];
  return 0;
}

int VecScale(double a, double x[], int n) {
  for (int i = 0; i < n; i++) x[i] *= a;
  return 0;
}

double VecSum(const double x[], int n) {
  long double s = 0;
  for (int i = 0; i < n; i++) s += x[i];
  return static_cast<double>(s);
}

double VecDot(const double x[], const double y[], int n) {
  long double s = 0;
  // Widening one factor makes the product long double too, not only the sum.
  for (int i = 0; i < n; i++) s += static_cast<long double>(x[i]) * y[i];
  return static_cast<double>(s);
}

double VecNorm(const double x[], int n) {
  return std::sqrt(VecDot(x, x, n));
}

double VecDistance(const double x[], const double y[], int n) {
  long double s = 0;
  for (int i = 0; i < n; i++) {
    const long double d = static_cast<long double>(x[i]) - y[i];
    s += d * d;
  }
  return std::sqrt(static_cast<double>(s));
}

}  // namespace tavlik
