#pragma once

#include <cstdio>

#include "numeric/complex_number.h"

namespace tavlik {

/// Eigenvalues (rr + i ri) and, when job = 1, right eigenvectors (vr + i vi, eigenvector k in
/// column k) of the n x n row-major real matrix A, which is destroyed; work holds 2n doubles.
/// Eigenvalues come sorted by decreasing real part. Returns 0 when all are real, 1 when some
/// eigenvalue is complex, -1 when the QR iteration fails or ends in values that are not finite.
int EigenGeneral(int job, double A[], int n, double rr[], double ri[], double vr[], double vi[],
                 double work[]);

/// Gauss-Jordan inversion with partial pivoting of the leading n x n block of the n x m real
/// matrix x (m >= n), in place; the trailing m - n columns become the solutions of the systems
/// whose right-hand sides they held. work holds n ints. Returns 0, or -1 for a singular matrix.
int MatInverse(double x[], int n, int m, int work[]);

/// The same on an n x m complex matrix. Returns 0, or -1 for a singular matrix.
int ComplexMatInverse(Complex x[], int n, int m, int work[]);

/// MatInverse writing its singular-matrix message to `out` instead of standard output.
int MatInverse(double x[], int n, int m, int work[], std::FILE* out);

/// ComplexMatInverse writing its singular-matrix message to `out` instead of standard output.
int ComplexMatInverse(Complex x[], int n, int m, int work[], std::FILE* out);

}  // namespace tavlik
