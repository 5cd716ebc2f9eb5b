#pragma once

namespace tavlik {

// Vectors are plain double arrays with an explicit count; a count of zero or less does nothing.

/// x[i] = 0 for i < n.
int VecZero(double x[], int n);
/// x[i] = c for i < n.
int VecFill(double x[], double c, int n);
/// to[i] = from[i] for i < n; the first argument is the source.
int VecCopy(const double from[], double to[], int n);
/// x[i] = a * x[i] for i < n.
int VecScale(double a, double x[], int n);
/// Sum of x[0..n-1] (0 for n <= 0).
double VecSum(const double x[], int n);
/// Dot product of x and y.
double VecDot(const double x[], const double y[], int n);
/// Euclidean norm of x.
double VecNorm(const double x[], int n);
/// Euclidean distance between x and y.
double VecDistance(const double x[], const double y[], int n);

}  // namespace tavlik
