#pragma once

namespace tavlik {

/// Logarithms and weighted sums over contiguous blocks of doubles: the per-pattern logs of the
/// single-branch likelihoods. Every form computes the same reduction (x = 2^k m, m near 1, log m by
/// the series of 2 atanh((m - 1) / (m + 1))), so the forms agree to rounding; each form on its own
/// gives the same result for the same block wherever it runs.
struct LogKernel {
  /// y[i] = log(x[i]) for i < n; 0 gives -inf, a negative value or NaN gives NaN.
  void (*log_block)(double* y, const double* x, int n);
  /// The sum over i < n of w[i] * y[i].
  double (*weighted_sum)(const double* w, const double* y, int n);
  const char* name;
};

/// The plain scalar form: the reference the others are checked against.
const LogKernel& scalar_log_kernel();
/// The fastest form this processor runs, chosen once: the AVX2 + FMA form with its logs eight
/// lanes wide where AVX-512 is available (unless the environment sets TAVLIK_NO_AVX512), the
/// AVX2 + FMA form where only that is, otherwise the scalar one. The wide logs give the four-wide
/// logs' bits.
const LogKernel& best_log_kernel();
/// The AVX2 + FMA form, or the scalar one on a processor without AVX2 and FMA.
const LogKernel& avx2_log_kernel();

}  // namespace tavlik
