#pragma once

#include <cstddef>
#include <cstdint>

namespace tavlik {

/// The loops of the single-branch likelihood. For the branch joining the root r to its child s,
/// with rate matrix Q = U diag(lambda) V (V = U^-1) and length t, the likelihood of a pattern in
/// one rate class is f(t) = sum_m A_m e^(lambda_m t), where
///   A_m = (sum_j pi_j R_j U_jm) (sum_k V_mk S_k)
/// is the product of the two sides' partials (R at r, S at s) in the eigen basis. The products are
/// computed once per branch; f and its derivatives then cost one pass over the terms. The term of
/// the zero eigenvalue does not depend on t: summed over the classes it becomes one constant term,
/// so that a pattern has T = 1 + 3K terms in K classes. A block of n patterns holds its products
/// (and then its terms) row after row: A[m*n + i], the constant term first. Partials are
/// pattern-major and base-minor (entry i*4 + j).
struct BranchKernel {
  /// A[m*n + i] = (sum_j root[i*4+j] RU[j*4+m]) * (sum_k V[m*4+k] child[i*4+k]), where
  /// RU[j*4+m] = pi_j U_jm.
  void (*products)(double* A, const double* root, const double* child, const double* RU,
                   const double* V, int n);
  /// The same with a clean tip at the root (base code[i]): the first factor is RU[code[i]*4+m].
  void (*products_root_tip)(double* A, const unsigned char* code, const double* child,
                            const double* RU, const double* V, int n);
  /// The same with a clean tip as the child: the second factor is V[m*4 + code[i]].
  void (*products_child_tip)(double* A, const double* root, const unsigned char* code,
                             const double* RU, const double* V, int n);
  /// The root factors of W rows of the root's partials: T[w*4+m] = sum_j root[first[w]*4+j]
  /// RU[j*4+m], with the arithmetic of `products` (where rows repeat, their factors are worked
  /// out once and read back with `products_root_table`).
  void (*root_table)(double* T, const double* root, const std::int32_t* first, const double* RU,
                     int W);
  /// `products` with the root factor of pattern i read from a table: T[slot[i]*4 + m].
  void (*products_root_table)(double* A, const std::uint16_t* slot, const double* T,
                              const double* child, const double* V, int n);
  /// f[i] = A[i] + sum_{1<=r<T} A[r*n + i] * E[r-1] for i < n: the constant term, then the T - 1
  /// others with their weighted exponentials E, added in row order (the vectorised forms fuse
  /// each product with its addition).
  void (*values)(double* f, const double* A, int T, const double* E, int n);
  /// f as `values` with E[0, T-1), d1 and d2 without the constant term, with E[T-1, 2T-2) and
  /// E[2T-2, 3T-3) (the terms of the first and second derivatives).
  void (*derivatives)(double* f, double* d1, double* d2, const double* A, int T, const double* E,
                      int n);
  /// s[0] = sum_i w_i d1_i / f_i and s[1] = sum_i w_i (f_i d2_i - d1_i^2) / f_i^2, i < n.
  void (*derivative_sums)(double s[2], const double* f, const double* d1, const double* d2,
                          const double* w, int n);
  const char* name;
};

/// The plain scalar kernel: the reference every other form is checked against.
const BranchKernel& scalar_branch_kernel();
/// The fastest form this processor runs, chosen once at start-up: the AVX2 + FMA form with its
/// value and derivative passes eight patterns wide where AVX-512 is available (unless the
/// environment sets TAVLIK_NO_AVX512, for timing the two against each other), the AVX2 + FMA form
/// where only that is, otherwise the scalar one. The wide passes give the four-wide passes' bits.
const BranchKernel& best_branch_kernel();
/// The AVX2 + FMA form, or the scalar one on a processor without AVX2 and FMA.
const BranchKernel& avx2_branch_kernel();

}  // namespace tavlik
