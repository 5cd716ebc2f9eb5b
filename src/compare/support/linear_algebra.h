#pragma once

#include <vector>

#include "compare/support/chain_memory.h"

namespace tavlik {

/// Writes the inverse of the n x n matrix `a` into `b` (Crout LU decomposition with implicit
/// partial pivoting); `a` is overwritten by its LU factors. A row of zeros ends the run with
/// "luinverse: singular matrix"; a zero pivot is replaced by 1e-20.
void luinverse(ChainMatrix& a, ChainMatrix& b, int n);

/// Replaces every pair a[i][j], a[j][i] by their mean; returns the sum of the absolute
/// differences of the pairs.
double symmetrize(ChainMatrix& a, int n);

/// A weighted least-squares fit: the coefficients, the weighted residual sum of squares and
/// the covariance (the inverse of the normal matrix).
struct LeastSquaresFit {
  std::vector<double> beta;
  double rss = 0;
  ChainMatrix covariance;
};

/// Fits y ~ X'beta with weights w: `x` holds p rows of m values (row r = regressor r at every
/// observation). A covariance far from symmetric prints the warnings "lsfit: covmat
/// singularity %g" (above 1e-5) and "lsfit: COVARIANCE MATRIX IS SINGULAR" (above 0.001).
LeastSquaresFit lsfit(ChainConsole& console, const ChainMatrix& x, const double* y, const double* w,
                      int p, int m);

}  // namespace tavlik
