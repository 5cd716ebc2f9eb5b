#pragma once

#include <array>

#include "numeric/complex_number.h"

namespace tavlik {

/// The eigen system of the current rate matrix Q, scaled to one expected substitution per unit
/// time; overwritten in place whenever the substitution parameters change. Matrices are
/// row-major 4x4 with bases in the order T, C, A, G.
struct ModelState {
  /// Eigenvalues of the scaled Q; Root[0] = 0.
  std::array<double, 4> Root{};
  /// Coefficient (i, j, k) of P_ij(t) = sum_k Cijk(i, j, k) e^(t Root[k]), at i*4*n + j*n + k
  /// where n = n_terms.
  std::array<double, 64> Cijk{};
  /// Number of eigen terms PMatCijk uses (2, 3 or 4): coinciding eigenvalues are merged.
  int n_terms = 0;
  /// Real eigen system unmerged (TN93 family and REV): right eigenvectors of the scaled Q as
  /// columns (U) and U^-1 (V), so that P(t) = U diag(e^(t Root)) V with Root in the same order.
  std::array<double, 16> U{};
  std::array<double, 16> V{};
  /// Complex eigenvalues of the unrestricted model, divided by its mean rate.
  std::array<Complex, 4> Root_c{};
  /// Complex right eigenvectors as columns of the unscaled unrestricted Q (row-major 4x4).
  std::array<Complex, 16> U_c{};
  /// The inverse of U_c.
  std::array<Complex, 16> V_c{};
  /// The unrestricted Q scaled to one expected substitution per unit time (row-major 4x4): P(t)
  /// of short branches is its matrix exponential.
  std::array<double, 16> Q_c{};
};

}  // namespace tavlik
