/*
 * Writes row-major matrices as fixed-point text, the default layout delegating to the general one.
 */
#include "numeric/matrix_print.h"

namespace tavlik {

int PrintMatrix(std::FILE* fout, const double x[], int n, int m) {
  return PrintMatrixWD(fout, x, n, m, 11, 6);
}

int PrintMatrixWD(std::FILE* fout, const double x[], int n, int m, int width, int decimals) {
  for (int i = 0; i < n; i++) {
    std::fputc('\n', fout);
    // The width is a minimum, so wider values shift later columns.
    for (int j = 0; j < m; j++) std::fprintf(fout, " %*.*f", width, decimals, x[i * m + j]);
  }
  std::fputc('\n', fout);
  return 0;
}

}  // namespace tavlik
