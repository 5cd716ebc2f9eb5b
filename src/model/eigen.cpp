/*
 * Inverts real and complex matrices in place by Gauss-Jordan elimination, taking the largest
 * remaining entry of each column as pivot. Rows are m entries apart, and columns from n to m - 1
 * go through the same row operations, so right-hand sides placed there come out as solutions. On a
 * return of -1 the matrix is left partly reduced.
 */
#include "model/eigen.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "optim/fatal_error.h"

namespace tavlik {

namespace {

// Pivot limits are absolute, so a matrix of very small entries also counts as singular.
constexpr double kRealPivotFloor = 1e-30;
constexpr double kComplexPivotFloor = 1e-20;

// Size of a pivot candidate without a square root: 3 - 4i gives 7, where the modulus is 5.
double cabs1(Complex a) { return std::fabs(a.re) + std::fabs(a.im); }

}  // namespace

// Gauss-Jordan elimination in place. Row exchanges are recorded in work and undone at the end
// as column exchanges of the inverse.
int MatInverse(double x[], int n, int m, int work[], std::FILE* out) {
  for (int c = 0; c < n; c++) {
    int pivot = c;
    double xmax = 0;
    for (int i = c; i < n; i++) {
      if (std::fabs(x[i * m + c]) > xmax) {
        xmax = std::fabs(x[i * m + c]);
        pivot = i;
      }
    }
    work[c] = pivot;
    if (xmax < kRealPivotFloor) {
      std::fprintf(out, "\nDet becomes zero at %3d!\t\n", c + 1);
      return -1;
    }
    if (pivot != c)
      for (int j = 0; j < m; j++) std::swap(x[c * m + j], x[pivot * m + j]);
    const double p = 1 / x[c * m + c];
    for (int i = 0; i < n; i++) {
      if (i == c) continue;
      const double f = p * x[i * m + c];
      for (int j = 0; j < m; j++) x[i * m + j] -= f * x[c * m + j];
      // The loop has just zeroed this entry, so its place is reused for the inverse's column.
      x[i * m + c] = -f;
    }
    for (int j = 0; j < m; j++) x[c * m + j] *= p;
    x[c * m + c] = p;
  }
  // Exchanges must be undone last first. For rows (0, 2), (4, 0), work is 1, 1 and elimination
  // leaves (0.25, 0), (0, 0.5); swapping columns 0 and 1 gives the inverse (0, 0.25), (0.5, 0).
  for (int c = n - 1; c >= 0; c--) {
    const int k = work[c];
    if (k != c)
      for (int i = 0; i < n; i++) std::swap(x[i * m + c], x[i * m + k]);
  }
  return 0;
}

int MatInverse(double x[], int n, int m, int work[]) { return MatInverse(x, n, m, work, stdout); }

int ComplexMatInverse(Complex x[], int n, int m, int work[], std::FILE* out) {
  for (int c = 0; c < n; c++) {
    int pivot = c;
    double xmax = 0;
    for (int i = c; i < n; i++) {
      if (cabs1(x[i * m + c]) > xmax) {
        xmax = cabs1(x[i * m + c]);
        pivot = i;
      }
    }
    work[c] = pivot;
    if (xmax < kComplexPivotFloor) {
      std::fprintf(out, "\nDet goes to zero at %8d!\t\n", c + 1);
      return -1;
    }
    if (pivot != c)
      for (int j = 0; j < m; j++) std::swap(x[c * m + j], x[pivot * m + j]);
    // Taken before the elimination, which overwrites column c in the other rows but needs row c
    // still unscaled.
    const Complex p = cdiv(cmake(1, 0), x[c * m + c]);
    for (int i = 0; i < n; i++) {
      if (i == c) continue;
      const Complex f = cby(p, x[i * m + c]);
      for (int j = 0; j < m; j++) x[i * m + j] = csub(x[i * m + j], cby(f, x[c * m + j]));
      x[i * m + c] = cfactor(f, -1);
    }
    for (int j = 0; j < m; j++) x[c * m + j] = cby(x[c * m + j], p);
    x[c * m + c] = p;
  }
  // Right-hand side columns are not exchanged here, as their rows are already in the order of the
  // unknowns.
  for (int c = n - 1; c >= 0; c--) {
    const int k = work[c];
    if (k != c)
      for (int i = 0; i < n; i++) std::swap(x[i * m + c], x[i * m + k]);
  }
  return 0;
}

int ComplexMatInverse(Complex x[], int n, int m, int work[]) {
  return ComplexMatInverse(x, n, m, work, stdout);
}

int EigenGeneral(int, double[], int, double[], double[], double[], double[], double[]) {
  FatalError("EigenGeneral is not built yet");
}

}  // namespace tavlik
