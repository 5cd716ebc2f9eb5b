/*
 * Inverts small dense matrices and fits weighted least squares with them. The fit builds the
 * normal matrix and right-hand side, inverts the matrix, averages the inverse with its transpose,
 * and multiplies it by the right-hand side to get the coefficients. How far the inverse was from
 * symmetric serves as the sign of a near-singular system.
 */
#include "compare/support/linear_algebra.h"

#include <cmath>

#include "compare/support/chain_messages.h"

namespace tavlik {

void luinverse(ChainMatrix& a, ChainMatrix& b, int n) {
  std::vector<double> scale(static_cast<std::size_t>(n));
  std::vector<int> pivot(static_cast<std::size_t>(n));
  for (int i = 0; i < n; i++) {
    double big = 0;
    for (int j = 0; j < n; j++) big = std::fmax(big, std::fabs(a[i][j]));
    if (big == 0) terminate_with_message("luinverse: singular matrix");
    // Pivots are compared relative to the largest entry of their row, so a row multiplied by a
    // constant gains no advantage.
    scale[i] = 1.0 / big;
  }
  for (int j = 0; j < n; j++) {
    for (int i = 0; i < j; i++) {
      double sum = a[i][j];
      // Uses only factors already stored in place: multipliers to the left in row i and finished
      // entries above in column j. This is why i must ascend.
      for (int k = 0; k < i; k++) sum -= a[i][k] * a[k][j];
      a[i][j] = sum;
    }
    double big = 0;
    int imax = j;
    for (int i = j; i < n; i++) {
      double sum = a[i][j];
      for (int k = 0; k < j; k++) sum -= a[i][k] * a[k][j];
      a[i][j] = sum;
      const double merit = scale[i] * std::fabs(sum);
      if (merit >= big) {  // on equal merit the later row
        big = merit;
        imax = i;
      }
    }
    if (imax != j) {
      // Whole rows are swapped, multipliers included, so the stored factors stay those of the
      // reordered matrix.
      for (int k = 0; k < n; k++) std::swap(a[imax][k], a[j][k]);
      // Row j's old scale follows it to imax; scale[j] itself is not read again, since later
      // columns search only below row j.
      scale[imax] = scale[j];
    }
    pivot[j] = imax;
    if (a[j][j] == 0) a[j][j] = 1e-20;
    if (j != n - 1) {
      const double r = 1.0 / a[j][j];
      for (int i = j + 1; i < n; i++) a[i][j] *= r;
    }
  }
  std::vector<double> col(static_cast<std::size_t>(n));
  for (int c = 0; c < n; c++) {
    // Column c of the inverse is the solution for the c-th unit vector.
    for (int i = 0; i < n; i++) col[i] = i == c ? 1.0 : 0.0;
    int first = -1;  // first non-zero of the right-hand side
    for (int i = 0; i < n; i++) {
      const int ip = pivot[i];
      // Replays the row swaps in the order they were made, while substituting forward. Entries
      // before `first` are zero, so the inner loop can skip them.
      double sum = col[ip];
      col[ip] = col[i];
      if (first >= 0) {
        for (int k = first; k < i; k++) sum -= a[i][k] * col[k];
      } else if (sum != 0) {
        first = i;
      }
      col[i] = sum;
    }
    for (int i = n - 1; i >= 0; i--) {
      double sum = col[i];
      for (int k = i + 1; k < n; k++) sum -= a[i][k] * col[k];
      col[i] = sum / a[i][i];
    }
    for (int i = 0; i < n; i++) b[i][c] = col[i];
  }
}

double symmetrize(ChainMatrix& a, int n) {
  double asym = 0;
  for (int i = 0; i < n; i++)
    for (int j = 0; j < i; j++) {
      // The pair 3 and 1 adds 2 to the sum and becomes 2 and 2.
      asym += std::fabs(a[i][j] - a[j][i]);
      const double mean = 0.5 * (a[i][j] + a[j][i]);
      a[i][j] = a[j][i] = mean;
    }
  return asym;
}

LeastSquaresFit lsfit(ChainConsole& console, const ChainMatrix& x, const double* y, const double* w,
                      int p, int m) {
  ChainMatrix normal(p, p);
  std::vector<double> rhs(static_cast<std::size_t>(p));
  for (int r = 0; r < p; r++) {
    for (int s = 0; s < p; s++) {
      double sum = 0;
      for (int k = 0; k < m; k++) sum += x[r][k] * w[k] * x[s][k];
      normal[r][s] = sum;
    }
    double sum = 0;
    for (int k = 0; k < m; k++) sum += y[k] * w[k] * x[r][k];
    rhs[r] = sum;
  }
  LeastSquaresFit fit;
  fit.covariance.resize(p, p);
  luinverse(normal, fit.covariance, p);
  const double asym = symmetrize(fit.covariance, p);
  if (asym > 1e-5) {
    console.print_warning("lsfit: covmat singularity %g", asym);
    if (asym > 0.001) console.print_warning("lsfit: COVARIANCE MATRIX IS SINGULAR");
  }
  fit.beta.assign(static_cast<std::size_t>(p), 0.0);
  for (int r = 0; r < p; r++) {
    double sum = 0;
    // Uses the covariance after averaging, so beta and the returned matrix agree.
    for (int s = 0; s < p; s++) sum += fit.covariance[r][s] * rhs[s];
    fit.beta[r] = sum;
  }
  double rss = 0;
  for (int k = 0; k < m; k++) {
    double fitted = 0;
    for (int r = 0; r < p; r++) fitted += x[r][k] * fit.beta[r];
    const double e = y[k] - fitted;
    rss += w[k] * e * e;
  }
  fit.rss = rss;
  return fit;
}

}  // namespace tavlik
