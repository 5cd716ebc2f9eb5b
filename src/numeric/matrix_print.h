#pragma once

#include <cstdio>

namespace tavlik {

/// Writes the n x m row-major matrix x: a newline before each row, " %11.6f" per entry, and one
/// more newline after the last row.
int PrintMatrix(std::FILE* fout, const double x[], int n, int m);
/// As PrintMatrix, each entry written with " %*.*f" of the given width and decimals.
int PrintMatrixWD(std::FILE* fout, const double x[], int n, int m, int width, int decimals);

}  // namespace tavlik
