/*
 * Checks complex scalar arithmetic, in-place real and complex matrix inversion, and the eigen
 * decomposition of general real matrices. Scalars are compared with std::complex, inverses are
 * multiplied back against their input, and decompositions are judged by residuals, ordering,
 * conjugate pairs, traces or spectra known beforehand. Eigen runs that want vectors go through one
 * helper that copies the matrix and sizes the arrays, and its result feeds the shared property
 * checks. Later tests build on earlier routines: known spectra need MatInverse to form S^-1, and
 * transition probabilities need ComplexMatInverse, so a fault in inversion shows up there too.
 * Random inputs come from seeds fixed in the code, so a run can be repeated.
 */
#include "numeric/eigen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "numeric/complex_number.h"
#include "support/test_support.h"

namespace tavlik {
namespace {

using cplx = std::complex<double>;
using tavlik::testing::capture_output;

cplx to_std(Complex a) {
  return {a.re, a.im};
}

// ---- complex scalars, checked against std::complex ----

struct ComplexPair {
  double ar, ai, br, bi;
};

// Each row is a = ar + i ai and b = br + i bi, and b must stay nonzero because every pair is also
// divided. In the 1e300 row |b|^2 would be about 2e600, beyond the double range, and in the 1e-170
// row about 2e-340, which rounds to zero.
constexpr ComplexPair kPairs[] = {
    {1, 2, 3, 4},      {1, 2, 4, 3},
    {-2.5, 0.5, 0, 7}, {3, -1, 5, 0},
    {0, 0, -1, 1e-3},  {1e150, 1e150, 1e300, 1e300},
    {7, 0, -2, -2},    {1e-3, 5, 1e-170, 1e-170},
};

TEST(ComplexNumber, ArithmeticAgreesWithStdComplex) {
  for (const ComplexPair& c : kPairs) {
    SCOPED_TRACE(::testing::Message() << c.ar << "," << c.ai << " / " << c.br << "," << c.bi);
    const Complex a = cmake(c.ar, c.ai), b = cmake(c.br, c.bi);
    EXPECT_EQ(a.re, c.ar);
    EXPECT_EQ(a.im, c.ai);
    const cplx sa(c.ar, c.ai), sb(c.br, c.bi);
    // Subtraction rounds once per component in both versions, so the results must be equal, not
    // just close.
    const cplx d = to_std(csub(a, b)) - (sa - sb);
    EXPECT_EQ(std::abs(d), 0);
    // The row with 1e150 and 1e300 is left out of the product check, since its product near 1e450
    // overflows to infinity and the difference would mean nothing.
    if (std::abs(sa) < 1e100 && std::abs(sb) < 1e100) {
      EXPECT_LE(std::abs(to_std(cby(a, b)) - sa * sb), 1e-15 * std::abs(sa) * std::abs(sb));
    }
    // The quotient must satisfy q * b = a; Smith's method keeps it finite at huge and tiny
    // magnitudes where the textbook formula would overflow or underflow |b|^2.
    const Complex q = cdiv(a, b);
    ASSERT_TRUE(std::isfinite(q.re) && std::isfinite(q.im));
    const cplx want = sa / sb;
    // The relative term vanishes when a is 0, so the 1e-300 keeps the bound above zero for that
    // row.
    EXPECT_LE(std::abs(to_std(q) - want), 1e-14 * std::abs(want) + 1e-300);
    const Complex s = cfactor(a, -0.75);
    EXPECT_EQ(s.re, -0.75 * c.ar);
    EXPECT_EQ(s.im, -0.75 * c.ai);
  }
}

// With a zero imaginary part the result must equal std::exp to the last bit and have no imaginary
// part. Off the axis a relative error of 1e-15 is allowed, including at 1e-9, where the sine is
// tiny, and at M_PI, where it nearly cancels.
TEST(ComplexNumber, ExponentialIsExactlyRealOnTheRealAxis) {
  for (double re : {-3.0, 0.0, 0.5, 2.0}) {
    const Complex e = cexp(cmake(re, 0));
    EXPECT_EQ(e.re, std::exp(re));
    EXPECT_EQ(e.im, 0.0);
    for (double im : {-2.0, 1e-9, 1.0, M_PI}) {
      const cplx want = std::exp(cplx(re, im));
      EXPECT_LE(std::abs(to_std(cexp(cmake(re, im))) - want), 1e-15 * std::abs(want));
    }
  }
}

// ---- real and complex inversion ----

// max |(A X)(i,j) - target(i,j)| over the n x cols product of n x n A and n x cols X.
template <class T>
double residual(const std::vector<T>& A, const std::vector<T>& X, const std::vector<T>& target,
                int n, int cols) {
  // A has stride n but X and target have stride cols, so the same code serves a full inverse (cols
  // = n) and a handful of solution columns. For T = cplx, std::abs is the modulus.
  double worst = 0;
  for (int i = 0; i < n; i++)
    for (int j = 0; j < cols; j++) {
      T s = 0;
      for (int k = 0; k < n; k++) s += A[i * n + k] * X[k * cols + j];
      worst = std::max(worst, std::abs(s - target[i * cols + j]));
    }
  return worst;
}

// Random entries plus a dominant diagonal: well conditioned. Diagonal entries are shuffled to
// other rows for some seeds so the elimination has to exchange rows.
std::vector<double> well_conditioned(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> a(n * n);
  for (auto& v : a) v = u(rng);
  std::vector<int> perm(n);
  for (int i = 0; i < n; i++) perm[i] = i;
  // Odd seeds move the large entries off the diagonal; even seeds leave perm as the identity.
  // Callers choose between the two through the parity of the seed.
  if (seed % 2) std::shuffle(perm.begin(), perm.end(), rng);
  // Column i gets its large entry in row perm[i]. The random part is below 1 in size, so the entry
  // stays at least n in magnitude, while the other n - 1 entries of the column add up to at most n
  // - 1. For n = 3 that is at least 3 against at most 2, which rules out a singular matrix.
  for (int i = 0; i < n; i++) a[perm[i] * n + i] += (u(rng) > 0 ? 1 : -1) * (n + 1.0);
  return a;
}

std::vector<double> identity(int n) {
  std::vector<double> I(n * n, 0.0);
  for (int i = 0; i < n; i++) I[i * n + i] = 1;
  return I;
}

TEST(MatInverse, InverseAndSolveColumnsOfWellConditionedMatrices) {
  for (int n = 1; n <= 20; n++) {
    for (int extra : {0, 1, 3}) {
      // 100 * n is even, so extra alone decides the parity: extra 0 keeps the large entries on the
      // diagonal, while 1 and 3 shuffle them and force row exchanges.
      const unsigned seed = 100u * n + extra;
      SCOPED_TRACE(::testing::Message() << "n=" << n << " m=" << n + extra << " seed=" << seed);
      const int m = n + extra;
      const std::vector<double> A = well_conditioned(n, seed);
      std::mt19937 rng(seed + 7);
      std::uniform_real_distribution<double> u(-5, 5);
      std::vector<double> B(n * extra);
      for (auto& v : B) v = u(rng);
      // x is the augmented matrix [A | B], row-major with stride m = n + extra. MatInverse works
      // in place: afterwards the first n columns hold the inverse and the other columns hold the
      // solution X of A X = B, which is how the copy-out below splits it.
      std::vector<double> x(n * m);
      for (int i = 0; i < n; i++) {
        for (int j = 0; j < n; j++) x[i * m + j] = A[i * n + j];
        for (int j = 0; j < extra; j++) x[i * m + n + j] = B[i * extra + j];
      }
      std::vector<int> work(n);
      const std::string out = capture_output(
          [&](std::FILE* f) { ASSERT_EQ(MatInverse(x.data(), n, m, work.data(), f), 0); });
      EXPECT_EQ(out, "");
      std::vector<double> inv(n * n), sol(n * extra);
      for (int i = 0; i < n; i++) {
        for (int j = 0; j < n; j++) inv[i * n + j] = x[i * m + j];
        for (int j = 0; j < extra; j++) sol[i * extra + j] = x[i * m + n + j];
      }
      EXPECT_LE(residual(A, inv, identity(n), n, n), 1e-10);
      if (extra) {
        EXPECT_LE(residual(A, sol, B, n, extra), 1e-10 * 5);
      }
    }
  }
}

// The rows are [2 0 | 4] and [0 4 | 8], so the inverse has 0.5 and 0.25 on its diagonal and the
// solution is (4/2, 8/4) = (2, 2). The divisors are powers of two, so exact comparison is fair.
TEST(MatInverse, SmallSystemSolvedExactly) {
  double x[] = {2, 0, 4, 0, 4, 8};
  int work[2];
  ASSERT_EQ(MatInverse(x, 2, 3, work), 0);
  const double want[] = {0.5, 0, 2, 0, 0.25, 2};
  for (int i = 0; i < 6; i++) EXPECT_EQ(x[i], want[i]) << i;
}

TEST(MatInverse, PermutationNeedsRowExchanges) {
  // Zero diagonal: every step must pivot; the inverse of a permutation is its transpose.
  const int n = 4;
  // Row i has its 3 in column to[i], and no to[i] equals i, which leaves the diagonal zero. Row 0
  // has it in column 2, so the inverse must hold 1/3 at row 2, column 0.
  const int to[n] = {2, 0, 3, 1};
  std::vector<double> x(n * n, 0.0);
  for (int i = 0; i < n; i++) x[i * n + to[i]] = 3;
  std::vector<int> work(n);
  ASSERT_EQ(MatInverse(x.data(), n, n, work.data()), 0);
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) EXPECT_EQ(x[i * n + j], to[j] == i ? 1.0 / 3 : 0.0) << i << j;
}

struct SingularCase {
  int n;
  std::vector<double> a;
  int step;  // counted from 1
};

TEST(MatInverse, SingularMatricesReportTheFailingStep) {
  // A zero first column fails at step 1, and proportional rows leave a zero pivot at step 2. In
  // the last case the third pivot is tiny but not zero, so the routine has to compare against a
  // threshold; an exact test for zero would let this matrix through.
  const SingularCase cases[] = {
      {1, {0}, 1},
      {2, {0, 1, 0, 2}, 1},
      {2, {1, 2, 2, 4}, 2},
      {3, {1, 2, 0, 2, 4, 0, 0, 0, 1}, 2},
      {3, {1, 0, 0, 0, 2, 0, 5, 6, 1e-31}, 3},
  };
  for (const SingularCase& c : cases) {
    std::vector<double> x = c.a;
    std::vector<int> work(c.n);
    int status = 0;
    const std::string out = capture_output(
        [&](std::FILE* f) { status = MatInverse(x.data(), c.n, c.n, work.data(), f); });
    EXPECT_EQ(status, -1);
    // The expected text pins the message exactly, with the step padded to three characters and a
    // tab before the newline, so rewording or reformatting it in the library breaks this test.
    char want[64];
    std::snprintf(want, sizeof want, "\nDet becomes zero at %3d!\t\n", c.step);
    EXPECT_EQ(out, want);
  }
}

// Leaving out the stream argument must send the message to stdout. The real and complex routines
// word and pad their messages differently, so both texts are pinned. The real matrix has
// proportional rows and fails at step 2; the complex one has a zero first column and fails at step
// 1.
TEST(MatInverse, DefaultStreamIsStandardOutput) {
  double x[] = {1, 2, 2, 4};
  int work[2];
  ::testing::internal::CaptureStdout();
  const int status = MatInverse(x, 2, 2, work);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nDet becomes zero at   2!\t\n");
  EXPECT_EQ(status, -1);
  Complex z[] = {cmake(0, 0), cmake(1, 1), cmake(0, 0), cmake(2, 0)};
  ::testing::internal::CaptureStdout();
  const int cstatus = ComplexMatInverse(z, 2, 2, work);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nDet goes to zero at        1!\t\n");
  EXPECT_EQ(cstatus, -1);
}

TEST(ComplexMatInverse, InverseAndSolveColumnsOfWellConditionedMatrices) {
  for (int n = 1; n <= 12; n++) {
    for (int extra : {0, 2}) {
      const unsigned seed = 31u * n + extra;
      SCOPED_TRACE(::testing::Message() << "n=" << n << " extra=" << extra);
      const int m = n + extra;
      // Consecutive seeds differ in parity, so exactly one of the two parts has its large entries
      // shuffled: the real part for odd n, the imaginary part for even n.
      const std::vector<double> re = well_conditioned(n, seed), im = well_conditioned(n, seed + 1);
      std::vector<cplx> A(n * n), B(n * extra);
      std::mt19937 rng(seed);
      std::uniform_real_distribution<double> u(-2, 2);
      // A rotated diagonal keeps the matrix dominant while mixing real and imaginary parts.
      for (int k = 0; k < n * n; k++) A[k] = cplx(re[k], 0.3 * im[k]) * cplx(0.6, 0.8);
      for (auto& v : B) v = cplx(u(rng), u(rng));
      std::vector<Complex> x(n * m);
      for (int i = 0; i < n; i++) {
        for (int j = 0; j < n; j++) x[i * m + j] = cmake(A[i * n + j].real(), A[i * n + j].imag());
        for (int j = 0; j < extra; j++)
          x[i * m + n + j] = cmake(B[i * extra + j].real(), B[i * extra + j].imag());
      }
      std::vector<int> work(n);
      ASSERT_EQ(ComplexMatInverse(x.data(), n, m, work.data()), 0);
      std::vector<cplx> inv(n * n), sol(n * extra), I(n * n, 0.0);
      for (int i = 0; i < n; i++) {
        I[i * n + i] = 1;
        for (int j = 0; j < n; j++) inv[i * n + j] = to_std(x[i * m + j]);
        for (int j = 0; j < extra; j++) sol[i * extra + j] = to_std(x[i * m + n + j]);
      }
      EXPECT_LE(residual(A, inv, I, n, n), 1e-10);
      if (extra) {
        EXPECT_LE(residual(A, sol, B, n, extra), 1e-10 * 2);
      }
    }
  }
}

TEST(ComplexMatInverse, SingularMatricesReportTheFailingStep) {
  // Second row is (1 + i) times the first, exactly representable: the second pivot is 0.
  Complex x[] = {cmake(1, 0), cmake(0, 2), cmake(1, 1), cmake(-2, 2)};
  int work[2];
  int status = 0;
  const std::string out =
      capture_output([&](std::FILE* f) { status = ComplexMatInverse(x, 2, 2, work, f); });
  EXPECT_EQ(status, -1);
  EXPECT_EQ(out, "\nDet goes to zero at        2!\t\n");
}

// ---- eigen decomposition ----

const double kComplexFloor = std::sqrt(std::ldexp(1.0, -39));

// Holds one result of EigenGeneral: status is 0 for a real spectrum, 1 for a complex one and -1
// for failure. Eigenvalue k is rr[k] + i ri[k], and its eigenvector is column k of the row-major
// arrays vr and vi.
struct Eigen {
  int status = 0;
  std::vector<double> rr, ri, vr, vi;
  cplx value(int k) const { return {rr[k], ri[k]}; }
  cplx vec(int i, int k, int n) const { return {vr[i * n + k], vi[i * n + k]}; }
};

// Exactly sized arrays, so the sanitizer build catches any access beyond the documented sizes.
Eigen eigen_of(const std::vector<double>& A, int n) {
  Eigen e;
  // EigenGeneral gets a writable copy, so callers can still form residuals and norms from the
  // unchanged A. The work array needs 2n entries.
  std::vector<double> a = A, work(2 * n);
  e.rr.resize(n);
  e.ri.resize(n);
  e.vr.resize(n * n);
  e.vi.resize(n * n);
  e.status =
      EigenGeneral(1, a.data(), n, e.rr.data(), e.ri.data(), e.vr.data(), e.vi.data(), work.data());
  return e;
}

double frobenius(const std::vector<double>& A) {
  double s = 0;
  for (double v : A) s += v * v;
  return std::sqrt(s);
}

// The properties every result must have: nonzero eigenvectors with ||A v - l v|| <= tol ||A||
// ||v||, real parts in decreasing order, complex values in exact conjugate pairs, and the
// result code that the imaginary parts call for.
void expect_valid_decomposition(const std::vector<double>& A, int n, const Eigen& e,
                                double tol = 1e-9) {
  ASSERT_NE(e.status, -1);
  const double anorm = frobenius(A);
  for (int k = 0; k < n; k++) {
    double vnorm = 0, res = 0;
    // std::norm is the squared modulus, so vnorm and res are sums of squares and the square root
    // is taken in the comparison below.
    for (int i = 0; i < n; i++) vnorm += std::norm(e.vec(i, k, n));
    for (int i = 0; i < n; i++) {
      cplx s = 0;
      for (int j = 0; j < n; j++) s += A[i * n + j] * e.vec(j, k, n);
      res += std::norm(s - e.value(k) * e.vec(i, k, n));
    }
    ASSERT_GT(vnorm, 0) << "eigenvector " << k << " is zero";
    EXPECT_LE(std::sqrt(res), tol * anorm * std::sqrt(vnorm)) << "eigenpair " << k;
  }
  bool any_complex = false;
  for (int k = 0; k < n; k++) {
    if (k > 0) {
      EXPECT_GE(e.rr[k - 1], e.rr[k]) << "order at " << k;
    }
    if (std::fabs(e.ri[k]) > kComplexFloor) any_complex = true;
    if (e.ri[k] != 0) {
      bool partner = false;
      // The match is exact, not within a tolerance, and looks at all positions, since sorting by
      // real part does not promise that the members of a pair keep their order.
      for (int j = 0; j < n; j++) partner |= e.rr[j] == e.rr[k] && e.ri[j] == -e.ri[k];
      EXPECT_TRUE(partner) << "no conjugate for eigenvalue " << k;
    }
  }
  EXPECT_EQ(e.status, any_complex ? 1 : 0);
}

// sum of l^p against trace(A^p), p = 1..3: every eigenvalue found once, none invented.
void expect_power_sums(const std::vector<double>& A, int n, const Eigen& e) {
  // P holds A^p at the start of pass p. For [[0, -1], [1, 0]] with eigenvalues +-i, the sums for p
  // = 1, 2, 3 are 0, -2 and 0, the same as the traces. The tolerance grows with (anorm + 1)^p
  // because the terms themselves do.
  std::vector<double> P = A, next(n * n);
  const double anorm = frobenius(A);
  for (int p = 1; p <= 3; p++) {
    double trace = 0;
    cplx sum = 0;
    for (int i = 0; i < n; i++) trace += P[i * n + i];
    for (int k = 0; k < n; k++) sum += std::pow(e.value(k), p);
    EXPECT_NEAR(sum.real(), trace, 1e-10 * n * std::pow(anorm + 1, p)) << "power " << p;
    EXPECT_NEAR(sum.imag(), 0, 1e-10 * n * std::pow(anorm + 1, p)) << "power " << p;
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) {
        double s = 0;
        for (int k = 0; k < n; k++) s += P[i * n + k] * A[k * n + j];
        next[i * n + j] = s;
      }
    P.swap(next);
  }
}

enum class Kind { kDense, kSparseIntegers, kBadlyScaled };

std::vector<double> random_matrix(int n, Kind kind, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> a(n * n);
  for (auto& v : a) v = u(rng);
  // About half the entries become 0 and the rest integers from -4 to 4; 0.6, for example, becomes
  // round(2.4) = 2.
  if (kind == Kind::kSparseIntegers) {
    // Exact zeros make rows and columns that balancing isolates and subdiagonals that vanish.
    for (auto& v : a) v = u(rng) < 0 ? 0 : std::round(4 * v);
  } else if (kind == Kind::kBadlyScaled) {
    std::uniform_int_distribution<int> e(-12, 12);
    std::vector<double> d(n);
    for (auto& v : d) v = std::ldexp(1.0, e(rng));
    // This forms D A D^-1, which has the same eigenvalues as A. The factors are powers of two from
    // 2^-24 to 2^24, so the scaling adds no rounding error.
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) a[i * n + j] *= d[i] / d[j];
  }
  return a;
}

TEST(EigenGeneral, RandomRealMatrices) {
  int count = 0, complex_count = 0;
  for (Kind kind : {Kind::kDense, Kind::kSparseIntegers, Kind::kBadlyScaled}) {
    for (int n = 2; n <= 20; n++) {
      for (unsigned rep = 0; rep < 6; rep++) {
        std::mt19937 rng(1000u * n + 10u * rep + static_cast<unsigned>(kind));
        const std::vector<double> A = random_matrix(n, kind, rng);
        SCOPED_TRACE(::testing::Message() << "kind " << int(kind) << " n=" << n << " rep=" << rep);
        const Eigen e = eigen_of(A, n);
        expect_valid_decomposition(A, n, e);
        // Scaled entries can grow by up to 2^24, and the tolerance of the power sums grows with
        // the matrix norm, so for this kind the check would prove little.
        if (kind != Kind::kBadlyScaled) expect_power_sums(A, n, e);
        count++;
        complex_count += e.status == 1;
      }
    }
  }
  // 3 kinds times 19 sizes times 6 repetitions; change this number together with the loops.
  EXPECT_EQ(count, 342);
  EXPECT_GT(complex_count, 100);  // random real matrices mostly have complex pairs
}

// A = S D S^-1 with D block diagonal holding real values and [[a, b], [-b, a]] blocks: the
// spectrum is known in advance.
TEST(EigenGeneral, KnownSpectraBySimilarity) {
  for (int n = 2; n <= 16; n++) {
    for (unsigned rep = 0; rep < 4; rep++) {
      std::mt19937 rng(77u * n + rep);
      std::uniform_real_distribution<double> u(-3, 3);
      std::vector<double> D(n * n, 0.0);
      std::vector<cplx> want;
      for (int i = 0; i < n;) {
        // Takes a 2 x 2 block when two rows remain and (rep + i) % 3 is not 0. With n = 5 and rep
        // = 0 the layout is a real value at 0, a block at 1 and 2, then real values at 3 and 4.
        if (i + 1 < n && (rep + i) % 3 != 0) {
          // b is at least 0.2, far above kComplexFloor, so these pairs must be reported as
          // complex.
          const double a = u(rng), b = 0.2 + std::fabs(u(rng));
          D[i * n + i] = D[(i + 1) * n + i + 1] = a;
          D[i * n + i + 1] = b;
          D[(i + 1) * n + i] = -b;
          want.push_back({a, b});
          want.push_back({a, -b});
          i += 2;
        } else {
          D[i * n + i] = u(rng);
          want.push_back(D[i * n + i]);
          i++;
        }
      }
      const std::vector<double> S = well_conditioned(n, 5u * n + rep);
      std::vector<double> Sinv = S;
      std::vector<int> iw(n);
      ASSERT_EQ(MatInverse(Sinv.data(), n, n, iw.data()), 0);
      std::vector<double> A(n * n, 0.0);
      for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
          for (int k = 0; k < n; k++)
            for (int l = 0; l < n; l++)
              A[i * n + j] += S[i * n + k] * D[k * n + l] * Sinv[l * n + j];
      SCOPED_TRACE(::testing::Message() << "n=" << n << " rep=" << rep);
      const Eigen e = eigen_of(A, n);
      expect_valid_decomposition(A, n, e);
      // Each expected value claims the nearest result not yet taken, so a result cannot stand in
      // for two expected values. want has n entries, so a free one always remains.
      std::vector<bool> used(n, false);
      for (const cplx& w : want) {
        int best = -1;
        for (int k = 0; k < n; k++)
          if (!used[k] && (best < 0 || std::abs(e.value(k) - w) < std::abs(e.value(best) - w)))
            best = k;
        used[best] = true;
        EXPECT_LE(std::abs(e.value(best) - w), 1e-9) << "eigenvalue " << w;
      }
    }
  }
}

struct SpectrumCase {
  const char* name;
  int n;
  std::vector<double> a;
  // Expected in the returned order. Selection by largest real part exchanges entries, so moving
  // a real root forward can put the second member of a conjugate pair first.
  std::vector<cplx> sorted;
  int status;
};

TEST(EigenGeneral, SmallMatricesWithExactSpectra) {
  const cplx i1(0, 1);
  // In the case of a rotation beside a real root, taking the values as 1+2i, 1-2i, 5 and
  // exchanging the 5 with the first entry gives 5, 1-2i, 1+2i, which is the order expected here.
  const SpectrumCase cases[] = {
      {"one by one", 1, {-7}, {-7}, 0},
      {"quarter turn", 2, {0, -1, 1, 0}, {i1, -i1}, 1},
      {"diagonal", 3, {2, 0, 0, 0, -1, 0, 0, 0, 3}, {3, 2, -1}, 0},
      {"upper triangular", 4, {1, 2, 3, 4, 0, 5, 6, 7, 0, 0, -2, 8, 0, 0, 0, 3}, {5, 3, 1, -2}, 0},
      {"lower triangular", 3, {4, 0, 0, 1, -1, 0, 2, 3, 9}, {9, 4, -1}, 0},
      {"permuted triangular", 3, {2, 0, 0, 7, 1, 5, 3, 0, 6}, {6, 2, 1}, 0},
      {"zero", 3, {0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0}, 0},
      {"Jordan block", 2, {2, 1, 0, 2}, {2, 2}, 0},
      {"rotation beside a real root",
       3,
       {1, 2, 0, -2, 1, 0, 0, 0, 5},
       {5, 1. - 2. * i1, 1. + 2. * i1},
       1},
      {"companion of (x-1)(x-2)(x-3)", 3, {6, -11, 6, 1, 0, 0, 0, 1, 0}, {3, 2, 1}, 0},
      {"companion of (x^2+1)(x-2)", 3, {2, -1, 2, 1, 0, 0, 0, 1, 0}, {2, i1, -i1}, 1},
  };
  for (const SpectrumCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Eigen e = eigen_of(c.a, c.n);
    EXPECT_EQ(e.status, c.status);
    for (int k = 0; k < c.n; k++) EXPECT_LE(std::abs(e.value(k) - c.sorted[k]), 1e-12) << k;
    // A Jordan block has only one independent eigenvector, so just its eigenvalues and status are
    // checked.
    if (std::string(c.name) != "Jordan block") expect_valid_decomposition(c.a, c.n, e);
  }
}

// The cyclic shift is a case where the ordinary shifts make no progress and the exceptional
// shifts are needed; its eigenvalues are the n-th roots of unity.
TEST(EigenGeneral, CyclicShiftsGiveRootsOfUnity) {
  for (int n = 2; n <= 9; n++) {
    SCOPED_TRACE(::testing::Message() << "n=" << n);
    std::vector<double> A(n * n, 0.0);
    for (int i = 0; i < n; i++) A[i * n + (i + n - 1) % n] = 1;
    const Eigen e = eigen_of(A, n);
    expect_valid_decomposition(A, n, e);
    // For n = 2 the roots are 1 and -1, both real; from n = 3 on there is at least one complex
    // pair.
    EXPECT_EQ(e.status, n > 2 ? 1 : 0);
    std::vector<bool> used(n, false);
    for (int k = 0; k < n; k++) {
      // Neighbouring roots are at least 0.68 apart, reached at n = 9, so the 1e-10 window cannot
      // catch the wrong one.
      const cplx w = std::polar(1.0, 2 * M_PI * k / n);
      int hit = -1;
      for (int j = 0; j < n; j++)
        if (!used[j] && std::abs(e.value(j) - w) < 1e-10) hit = j;
      ASSERT_GE(hit, 0) << "root " << w << " not found";
      used[hit] = true;
    }
  }
}

// A first argument of 0 asks for eigenvalues alone, and the vector arrays may then be null. Values
// are compared with ==, so skipping the vectors must not change the arithmetic or the order of the
// eigenvalues.
TEST(EigenGeneral, EigenvaluesOnlyAgreeWithFullRun) {
  std::mt19937 rng(5);
  for (int n : {1, 3, 7, 12}) {
    const std::vector<double> A = random_matrix(n, Kind::kDense, rng);
    const Eigen full = eigen_of(A, n);
    std::vector<double> a = A, rr(n), ri(n), work(2 * n);
    const int status =
        EigenGeneral(0, a.data(), n, rr.data(), ri.data(), nullptr, nullptr, work.data());
    EXPECT_EQ(status, full.status);
    EXPECT_EQ(rr, full.rr);
    EXPECT_EQ(ri, full.ri);
  }
}

TEST(EigenGeneral, NonFiniteEntriesFail) {
  const double inf = std::numeric_limits<double>::infinity();
  for (double bad : {std::nan(""), inf, -inf}) {
    std::vector<double> A = {1, 2, 3, 4, bad, 6, 7, 8, 9};
    EXPECT_EQ(eigen_of(A, 3).status, -1) << bad;
  }
}

TEST(EigenGeneral, ExtremeScalingFailsOrSucceedsHonestly) {
  // Eigenvalues +-1e-10 and 1 from entries at both ends of the double range: balancing cannot
  // scale them within range, so the result must be a failure or the right values.
  const std::vector<double> A = {0, 1e-320, 0, 1e300, 0, 0, 0, 0, 1};
  const Eigen e = eigen_of(A, 3);
  if (e.status != -1) {
    EXPECT_NEAR(e.rr[0], 1, 1e-12);
    EXPECT_NEAR(e.rr[1], 1e-10, 1e-14);
    EXPECT_NEAR(e.rr[2], -1e-10, 1e-14);
  }
}

// Cyclic Jacobi rotations: an independent method for symmetric matrices.
std::vector<double> jacobi_eigenvalues(std::vector<double> a, int n) {
  for (int sweep = 0; sweep < 100; sweep++) {
    double off = 0;
    for (int p = 0; p < n; p++)
      for (int q = p + 1; q < n; q++) off += a[p * n + q] * a[p * n + q];
    if (off < 1e-40) break;
    for (int p = 0; p < n; p++)
      for (int q = p + 1; q < n; q++) {
        // An entry that is already zero needs no rotation, and theta below would divide by it.
        if (a[p * n + q] == 0) continue;
        const double theta = (a[q * n + q] - a[p * n + p]) / (2 * a[p * n + q]);
        // t is the smaller root of t^2 + 2 theta t - 1 = 0, so the angle is at most 45 degrees.
        // For [[2, 1], [1, 2]], theta = 0 and t = 1, which turns the diagonal into 1 and 3 and the
        // off-diagonal entry into 0.
        const double t = (theta >= 0 ? 1 : -1) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), s = t * c;
        for (int k = 0; k < n; k++) {
          const double kp = a[k * n + p], kq = a[k * n + q];
          a[k * n + p] = c * kp - s * kq;
          a[k * n + q] = s * kp + c * kq;
        }
        // The rows must be rotated after the columns, on the values already updated, to complete
        // J^T A J; this keeps the matrix symmetric and its eigenvalues unchanged.
        for (int k = 0; k < n; k++) {
          const double pk = a[p * n + k], qk = a[q * n + k];
          a[p * n + k] = c * pk - s * qk;
          a[q * n + k] = s * pk + c * qk;
        }
      }
  }
  std::vector<double> d(n);
  for (int i = 0; i < n; i++) d[i] = a[i * n + i];
  // Sorting through reverse iterators gives decreasing order, matching the order of rr.
  std::sort(d.rbegin(), d.rend());
  return d;
}

TEST(EigenGeneral, SymmetricPositiveMatricesHaveRealSortedSpectra) {
  for (int n = 2; n <= 20; n += 3) {
    std::mt19937 rng(300u + n);
    const std::vector<double> B = random_matrix(n, Kind::kDense, rng);
    std::vector<double> A(n * n, 0.0);
    for (int i = 0; i < n; i++) {
      for (int j = 0; j < n; j++)
        for (int k = 0; k < n; k++) A[i * n + j] += B[i * n + k] * B[j * n + k];
      A[i * n + i] += 0.1;
    }
    SCOPED_TRACE(::testing::Message() << "n=" << n);
    const Eigen e = eigen_of(A, n);
    expect_valid_decomposition(A, n, e);
    EXPECT_EQ(e.status, 0);
    const std::vector<double> want = jacobi_eigenvalues(A, n);
    for (int k = 0; k < n; k++) {
      EXPECT_GT(e.rr[k], 0);
      EXPECT_NEAR(e.rr[k], want[k], 1e-11 * frobenius(A)) << k;
    }
  }
}

// ---- rate matrices: P(t) from the decomposition against an independent exponential ----

// exp(Q t) by Taylor series on Q t / 2^s and s squarings.
std::vector<double> series_exponential(const std::vector<double>& Q, int n, double t) {
  double norm = 0;
  for (double v : Q) norm = std::max(norm, std::fabs(v * t));
  int s = 0;
  // norm * n bounds the row sums of |Q t|. With a largest entry of 3 and n = 4, 12 is halved six
  // times to 0.1875, so s = 6 and h = t / 64. A zero matrix or t = 0 leaves s = 0 and gives the
  // identity.
  while (norm * n > 0.25) {
    norm /= 2;
    s++;
  }
  const double h = std::ldexp(t, -s);
  std::vector<double> P(n * n, 0.0), term(n * n, 0.0), next(n * n);
  for (int i = 0; i < n; i++) P[i * n + i] = term[i * n + i] = 1;
  // term goes from (Q h)^(k-1) / (k-1)! to (Q h)^k / k!. With row sums at most 0.25, the terms
  // beyond 30 are far below double precision.
  for (int k = 1; k <= 30; k++) {
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) {
        double sum = 0;
        for (int l = 0; l < n; l++) sum += term[i * n + l] * Q[l * n + j];
        next[i * n + j] = sum * h / k;
      }
    term.swap(next);
    for (int i = 0; i < n * n; i++) P[i] += term[i];
  }
  // Squaring s times undoes the scaling, since exp(Q t) = exp(Q h)^(2^s).
  for (; s > 0; s--) {
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) {
        double sum = 0;
        for (int l = 0; l < n; l++) sum += P[i * n + l] * P[l * n + j];
        next[i * n + j] = sum;
      }
    P.swap(next);
  }
  return P;
}

// Off-diagonal rates in (0.05, 2), each row summing to zero. Reversible ones are s_ij pi_j with
// symmetric s, similar to a symmetric matrix and so with a real spectrum.
std::vector<double> random_rate_matrix(int n, bool reversible, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0.05, 2);
  std::vector<double> S(n * n), Q(n * n), pi(n);
  for (auto& v : S) v = u(rng);
  for (auto& v : pi) v = u(rng);
  for (int i = 0; i < n; i++) {
    double row = 0;
    for (int j = 0; j < n; j++) {
      if (j == i) continue;
      // Both (i, j) and (j, i) read the upper triangle of S, so pi_i Q_ij = pi_j Q_ji holds up to
      // rounding. A reversible rate is a product of two draws and so lies between 0.0025 and 4.
      Q[i * n + j] = reversible ? S[std::min(i, j) * n + std::max(i, j)] * pi[j] : S[i * n + j];
      row += Q[i * n + j];
    }
    Q[i * n + i] = -row;
  }
  return Q;
}

TEST(EigenGeneral, RateMatricesGiveTransitionProbabilities) {
  int complex_count = 0;
  for (bool reversible : {false, true}) {
    for (int n : {2, 3, 4, 4, 4, 4, 4, 4, 5, 8, 12, 20}) {
      for (unsigned rep = 0; rep < 5; rep++) {
        // The largest seed without the offset is 900 * 20 + 4 = 18004, so the reversible and
        // general cases do not share seeds.
        std::mt19937 rng(900u * n + rep + (reversible ? 50000u : 0u));
        const std::vector<double> Q = random_rate_matrix(n, reversible, rng);
        SCOPED_TRACE(::testing::Message()
                     << "reversible=" << reversible << " n=" << n << " rep=" << rep);
        const Eigen e = eigen_of(Q, n);
        expect_valid_decomposition(Q, n, e);
        const double qnorm = frobenius(Q);
        // Rows summing to zero make the constant vector an eigenvector for 0. All off-diagonal
        // rates are positive, so the other eigenvalues have negative real parts and the zero one
        // must come first.
        EXPECT_NEAR(e.rr[0], 0, 1e-12 * qnorm);
        EXPECT_EQ(e.ri[0], 0);
        for (int k = 1; k < n; k++) EXPECT_LT(e.rr[k], -1e-6 * qnorm) << k;
        if (reversible) {
          EXPECT_EQ(e.status, 0);
        }
        complex_count += e.status == 1;
        // P(t) = V exp(L t) V^-1.
        std::vector<Complex> V(n * n);
        for (int i = 0; i < n; i++)
          for (int k = 0; k < n; k++) V[i * n + k] = cmake(e.vr[i * n + k], e.vi[i * n + k]);
        std::vector<int> iw(n);
        ASSERT_EQ(ComplexMatInverse(V.data(), n, n, iw.data()), 0);
        for (double t : {0.05, 0.7, 3.0}) {
          const std::vector<double> want = series_exponential(Q, n, t);
          for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++) {
              // Entry (i, j) sums v_ik exp(l_k t) (V^-1)_kj over k. Conjugate pairs contribute
              // conjugate terms, so the imaginary parts cancel and p must be real up to rounding.
              cplx p = 0;
              for (int k = 0; k < n; k++)
                p += e.vec(i, k, n) * std::exp(e.value(k) * t) * to_std(V[k * n + j]);
              EXPECT_NEAR(p.real(), want[i * n + j], 1e-10) << "t=" << t << " " << i << "," << j;
              EXPECT_NEAR(p.imag(), 0, 1e-10);
            }
        }
      }
    }
  }
  EXPECT_GT(complex_count, 10);  // general rate matrices do have complex spectra
}

}  // namespace
}  // namespace tavlik
