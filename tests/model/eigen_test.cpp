/*
 * Checks complex scalar helpers against std::complex, and a real and a complex matrix inverter
 * that work in place. The inversion tests pack A, followed by optional right-hand sides B, into
 * one row-major n x m array, run the inverter on it and split the result into an inverse and a
 * solution. Both parts are multiplied back by the untouched copy of A, so no second inverter
 * serves as reference. Singular input is judged by the status -1 and by the exact text sent to the
 * output stream.
 */
#include "model/eigen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "model/complex_number.h"
#include "support/test_support.h"

namespace tavlik {
namespace {

using cplx = std::complex<double>;
using tavlik::testing::capture_output;

cplx to_std(Complex a) { return {a.re, a.im}; }

// ---- complex scalars, checked against std::complex ----

struct ComplexPair {
  // a = ar + ai i and b = br + bi i; b must not be 0, because the test divides by it.
  double ar, ai, br, bi;
};

constexpr ComplexPair kPairs[] = {
    {1, 2, 3, 4},      {1, 2, 4, 3},         {-2.5, 0.5, 0, 7},  {3, -1, 5, 0},
    {0, 0, -1, 1e-3},  {1e150, 1e150, 1e300, 1e300}, {7, 0, -2, -2},   {1e-3, 5, 1e-170, 1e-170},
};

TEST(ComplexNumber, ArithmeticAgreesWithStdComplex) {
  for (const ComplexPair& c : kPairs) {
    SCOPED_TRACE(::testing::Message() << c.ar << "," << c.ai << " / " << c.br << "," << c.bi);
    const Complex a = cmake(c.ar, c.ai), b = cmake(c.br, c.bi);
    EXPECT_EQ(a.re, c.ar);
    EXPECT_EQ(a.im, c.ai);
    const cplx sa(c.ar, c.ai), sb(c.br, c.bi);
    // One subtraction per component rounds alike on both sides, so the difference must be exactly
    // 0, even at 1e300.
    const cplx d = to_std(csub(a, b)) - (sa - sb);
    EXPECT_EQ(std::abs(d), 0);
    // The pair of 1e150 and 1e300 is left out: its product overflows, and a bound on infinities or
    // NaN means nothing.
    if (std::abs(sa) < 1e100 && std::abs(sb) < 1e100) {
      EXPECT_LE(std::abs(to_std(cby(a, b)) - sa * sb), 1e-15 * std::abs(sa) * std::abs(sb));
    }
    // The quotient must satisfy q * b = a; Smith's method keeps it finite at huge and tiny
    // magnitudes where the textbook formula would overflow or underflow |b|^2.
    const Complex q = cdiv(a, b);
    ASSERT_TRUE(std::isfinite(q.re) && std::isfinite(q.im));
    const cplx want = sa / sb;
    // For a = 0 the relative bound is 0, so the 1e-300 keeps a little absolute room.
    EXPECT_LE(std::abs(to_std(q) - want), 1e-14 * std::abs(want) + 1e-300);
    const Complex s = cfactor(a, -0.75);
    EXPECT_EQ(s.re, -0.75 * c.ar);
    EXPECT_EQ(s.im, -0.75 * c.ai);
  }
}

TEST(ComplexNumber, ExponentialIsExactlyRealOnTheRealAxis) {
  for (double re : {-3.0, 0.0, 0.5, 2.0}) {
    const Complex e = cexp(cmake(re, 0));
    // cos 0 = 1 and sin 0 = 0 are exact, so no tolerance is given: a real argument must leave no
    // trace of an imaginary part.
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
  double worst = 0;
  for (int i = 0; i < n; i++)
    for (int j = 0; j < cols; j++) {
      T s = 0;
      for (int k = 0; k < n; k++) s += A[i * n + k] * X[k * cols + j];
      // std::abs is the modulus for complex T, which lets one template serve both inverters.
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
  if (seed % 2) std::shuffle(perm.begin(), perm.end(), rng);
  // Column i gets its large entry in row perm[i]. That entry is at least n in magnitude, while the
  // other n - 1 entries of its row or column add up to at most n - 1: for n = 3, at least 3
  // against at most 2.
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
      // 100 n is even, so the seed is odd exactly when extra is 1 or 3: the systems with
      // right-hand sides are the ones drawn with shuffled rows.
      const unsigned seed = 100u * n + extra;
      SCOPED_TRACE(::testing::Message() << "n=" << n << " m=" << n + extra << " seed=" << seed);
      const int m = n + extra;
      const std::vector<double> A = well_conditioned(n, seed);
      std::mt19937 rng(seed + 7);
      std::uniform_real_distribution<double> u(-5, 5);
      std::vector<double> B(n * extra);
      for (auto& v : B) v = u(rng);
      // Row i of x is row i of A followed by row i of B, with stride m. For n = 2 and extra = 1, A
      // sits at x[0], x[1], x[3], x[4] and B at x[2], x[5].
      std::vector<double> x(n * m);
      for (int i = 0; i < n; i++) {
        for (int j = 0; j < n; j++) x[i * m + j] = A[i * n + j];
        for (int j = 0; j < extra; j++) x[i * m + n + j] = B[i * extra + j];
      }
      std::vector<int> work(n);
      // A failed ASSERT inside the lambda leaves only the lambda, so the checks after it still
      // run.
      const std::string out = capture_output(
          [&](std::FILE* f) { ASSERT_EQ(MatInverse(x.data(), n, m, work.data(), f), 0); });
      EXPECT_EQ(out, "");
      // On success the first n columns of x have become the inverse of A, and the remaining ones
      // the solution of A X = B.
      std::vector<double> inv(n * n), sol(n * extra);
      for (int i = 0; i < n; i++) {
        for (int j = 0; j < n; j++) inv[i * n + j] = x[i * m + j];
        for (int j = 0; j < extra; j++) sol[i * extra + j] = x[i * m + n + j];
      }
      EXPECT_LE(residual(A, inv, identity(n), n, n), 1e-10);
      if (extra) {
        // Entries of B reach 5 in magnitude, so the allowed error grows by the same factor.
        EXPECT_LE(residual(A, sol, B, n, extra), 1e-10 * 5);
      }
    }
  }
}

TEST(MatInverse, SmallSystemSolvedExactly) {
  // Rows are {2, 0 | 4} and {0, 4 | 8}: the inverse is diag(1/2, 1/4) and the solution 4/2 = 2,
  // 8/4 = 2. Dividing by powers of two is exact, hence EXPECT_EQ.
  double x[] = {2, 0, 4, 0, 4, 8};
  int work[2];
  ASSERT_EQ(MatInverse(x, 2, 3, work), 0);
  const double want[] = {0.5, 0, 2, 0, 0.25, 2};
  for (int i = 0; i < 6; i++) EXPECT_EQ(x[i], want[i]) << i;
}

TEST(MatInverse, PermutationNeedsRowExchanges) {
  // Zero diagonal: every step must pivot; the inverse of a permutation is its transpose.
  const int n = 4;
  // to[i] is the column of the single 3 in row i. to[0] = 2 puts it at (0,2), so the inverse has
  // 1/3 at (2,0).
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
  // A zero first column fails at step 1; a row that is twice another leaves nothing for step 2.
  // The 1e-31 case shows that a tiny pivot counts as zero too.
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
    char want[64];
    std::snprintf(want, sizeof want, "\nDet becomes zero at %3d!\t\n", c.step);
    EXPECT_EQ(out, want);
  }
}

TEST(MatInverse, DefaultStreamIsStandardOutput) {
  double x[] = {1, 2, 2, 4};
  int work[2];
  ::testing::internal::CaptureStdout();
  const int status = MatInverse(x, 2, 2, work);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nDet becomes zero at   2!\t\n");
  EXPECT_EQ(status, -1);
  // The first column is 0, so the complex inverter stops at step 1; its message has its own
  // wording and a wider number field.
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
      // Seeds one apart differ in parity, so exactly one of the two parts is drawn with shuffled
      // rows: the real part for odd n, the imaginary part for even n.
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

// Should the second row be the pivot row, the factor is 1 / (1 + i) = 0.5 - 0.5i, and (0.5 -
// 0.5i)(-2 + 2i) = 2i cancels the first row's entry exactly as well.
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

}  // namespace
}  // namespace tavlik
