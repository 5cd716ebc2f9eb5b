// The single-branch loops: every form against the definitions written out here, the vectorised
// forms against the scalar reference, the derivatives against finite differences, and the products
// in the eigen basis against the likelihood summed with P(t) itself.
#include "kernel/branch_kernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace tavlik {
namespace {

const BranchKernel* const kKernels[] = {&scalar_branch_kernel(), &avx2_branch_kernel(),
                                        &best_branch_kernel()};

struct Sides {
  std::vector<double> root, child, RU, V;
  std::vector<unsigned char> root_code, child_code;
};

Sides random_sides(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0), s(-1.0, 1.0);
  Sides c;
  c.root.resize(n * 4);
  c.child.resize(n * 4);
  c.RU.resize(16);
  c.V.resize(16);
  for (auto& v : c.root) v = u(rng);
  for (auto& v : c.child) v = u(rng);
  for (auto& v : c.RU) v = s(rng);
  for (auto& v : c.V) v = s(rng);
  for (int i = 0; i < n; i++) {
    c.root_code.push_back(static_cast<unsigned char>(rng() % 4));
    c.child_code.push_back(static_cast<unsigned char>(rng() % 4));
  }
  return c;
}

void expect_close(double got, double want, double tol = 1e-13) {
  ASSERT_NEAR(got, want, tol * (std::fabs(want) + 1e-300)) << "got " << got << " want " << want;
}

TEST(BranchKernel, ProductsOfEveryFormMatchTheDefinition) {
  for (const BranchKernel* k : kKernels) {
    SCOPED_TRACE(k->name);
    for (int n : {1, 3, 4, 7, 8, 17, 128}) {
      const Sides c = random_sides(n, 5u + n);
      std::vector<double> A(4 * n), B(4 * n), C(4 * n);
      k->products(A.data(), c.root.data(), c.child.data(), c.RU.data(), c.V.data(), n);
      k->products_root_tip(B.data(), c.root_code.data(), c.child.data(), c.RU.data(), c.V.data(),
                           n);
      k->products_child_tip(C.data(), c.root.data(), c.child_code.data(), c.RU.data(), c.V.data(),
                            n);
      for (int i = 0; i < n; i++) {
        for (int m = 0; m < 4; m++) {
          double u = 0, v = 0, v_tip = c.V[m * 4 + c.child_code[i]];
          for (int j = 0; j < 4; j++) u += c.root[i * 4 + j] * c.RU[j * 4 + m];
          for (int j = 0; j < 4; j++) v += c.V[m * 4 + j] * c.child[i * 4 + j];
          const double u_tip = c.RU[c.root_code[i] * 4 + m];
          expect_close(A[m * n + i], u * v);
          expect_close(B[m * n + i], u_tip * v);
          expect_close(C[m * n + i], u * v_tip);
        }
      }
    }
  }
}

TEST(BranchKernel, ProductsFromATableOfRootFactorsAreThoseOfTheRepeatedRows) {
  for (const BranchKernel* k : kKernels) {
    SCOPED_TRACE(k->name);
    for (int n : {1, 5, 8, 31, 128}) {
      Sides c = random_sides(n, 40u + n);
      // W distinct root rows spread over the patterns: row i repeats row first[slot[i]].
      std::mt19937 rng(7u + n);
      const int W = 1 + n / 3;
      std::vector<std::uint16_t> slot(n);
      std::vector<std::int32_t> first;
      for (int i = 0; i < n; i++) {
        const int w = i < W ? i : static_cast<int>(rng() % W);
        slot[i] = static_cast<std::uint16_t>(w);
        if (i < W) first.push_back(i);
        for (int j = 0; j < 4; j++) c.root[i * 4 + j] = c.root[first[w] * 4 + j];
      }
      std::vector<double> table(4 * W), A(4 * n), B(4 * n);
      k->root_table(table.data(), c.root.data(), first.data(), c.RU.data(), W);
      k->products_root_table(B.data(), slot.data(), table.data(), c.child.data(), c.V.data(), n);
      k->products(A.data(), c.root.data(), c.child.data(), c.RU.data(), c.V.data(), n);
      for (int i = 0; i < 4 * n; i++) ASSERT_EQ(B[i], A[i]) << "entry " << i;
    }
  }
}

/// T terms of n patterns, row after row (the constant one first), and the weighted exponentials
/// of the others for f, f' and f''.
struct Terms {
  std::vector<double> A, E, w;
  int T, n;
};

Terms random_terms(int T, int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0), s(-1.0, 1.0);
  Terms t;
  t.T = T, t.n = n;
  t.A.resize(static_cast<std::size_t>(T) * n);
  for (auto& a : t.A) a = s(rng);
  for (int i = 0; i < n; i++) t.A[i] = 2 + u(rng);  // the constant term dominates
  t.E.resize(3 * static_cast<std::size_t>(T - 1));
  for (auto& e : t.E) e = u(rng);
  t.w.resize(n);
  for (auto& w : t.w) w = 1 + static_cast<int>(rng() % 5);
  return t;
}

/// The constant term (or none) plus the others with the exponentials E.
double sum_terms(const Terms& t, const double* E, bool constant, int i) {
  double s = constant ? t.A[i] : 0;
  for (int r = 1; r < t.T; r++) s += t.A[static_cast<std::size_t>(r) * t.n + i] * E[r - 1];
  return s;
}

/// The same sum of absolute values: the scale of the rounding errors of a sum whose terms may
/// cancel.
double sum_magnitudes(const Terms& t, const double* E, bool constant, int i) {
  double s = constant ? std::fabs(t.A[i]) : 0;
  for (int r = 1; r < t.T; r++)
    s += std::fabs(t.A[static_cast<std::size_t>(r) * t.n + i] * E[r - 1]);
  return s;
}

void expect_close_at_scale(double got, double want, double scale, double tol) {
  ASSERT_NEAR(got, want, tol * scale) << "got " << got << " want " << want;
}

TEST(BranchKernel, ValuesAndDerivativesMatchTheDefinitionAndTheReference) {
  for (int K : {1, 4, 5}) {
    const int T = 1 + 3 * K;
    for (int n : {1, 5, 8, 13, 16, 37, 128}) {
      const Terms t = random_terms(T, n, 100u * K + n);
      std::vector<double> f(n), d1(n), d2(n), fs(n), d1s(n), d2s(n), v(n);
      const BranchKernel& ref = scalar_branch_kernel();
      const BranchKernel& best = best_branch_kernel();
      const double* E1 = t.E.data() + (T - 1);
      const double* E2 = E1 + (T - 1);
      ref.derivatives(fs.data(), d1s.data(), d2s.data(), t.A.data(), T, t.E.data(), n);
      best.derivatives(f.data(), d1.data(), d2.data(), t.A.data(), T, t.E.data(), n);
      best.values(v.data(), t.A.data(), T, t.E.data(), n);
      for (int i = 0; i < n; i++) {
        const double s1 = sum_magnitudes(t, E1, false, i), s2 = sum_magnitudes(t, E2, false, i);
        expect_close(fs[i], sum_terms(t, t.E.data(), true, i));
        expect_close_at_scale(d1s[i], sum_terms(t, E1, false, i), s1, 1e-13);
        expect_close_at_scale(d2s[i], sum_terms(t, E2, false, i), s2, 1e-13);
        expect_close(f[i], fs[i], 1e-12);
        expect_close_at_scale(d1[i], d1s[i], s1, 1e-12);
        expect_close_at_scale(d2[i], d2s[i], s2, 1e-12);
        // The value pass gives the bits of the derivative pass's f.
        EXPECT_EQ(v[i], f[i]) << "pattern " << i;
      }
      double s[2], sr[2];
      ref.derivative_sums(sr, fs.data(), d1s.data(), d2s.data(), t.w.data(), n);
      best.derivative_sums(s, fs.data(), d1s.data(), d2s.data(), t.w.data(), n);
      double g = 0, h = 0;
      for (int i = 0; i < n; i++) {
        g += t.w[i] * d1s[i] / fs[i];
        h += t.w[i] * (fs[i] * d2s[i] - d1s[i] * d1s[i]) / (fs[i] * fs[i]);
      }
      expect_close(sr[0], g, 1e-12);
      expect_close(sr[1], h, 1e-12);
      expect_close(s[0], sr[0], 1e-12);
      expect_close(s[1], sr[1], 1e-12);
    }
  }
}

TEST(BranchKernel, TheChosenPassesGiveTheBitsOfTheFourWidePasses) {
  // A run's lnL and Newton steps must not change between processors with and without wider
  // vectors: every length through one and several wide vectors and the tails after them.
  const BranchKernel& best = best_branch_kernel();
  const BranchKernel& avx2 = avx2_branch_kernel();
  for (int K : {1, 4, 5}) {
    const int T = 1 + 3 * K;
    for (int n : {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 100, 128}) {
      const Terms t = random_terms(T, n, 300u * K + n);
      std::vector<double> f(n), d1(n), d2(n), f4(n), d14(n), d24(n), v(n), v4(n);
      best.derivatives(f.data(), d1.data(), d2.data(), t.A.data(), T, t.E.data(), n);
      avx2.derivatives(f4.data(), d14.data(), d24.data(), t.A.data(), T, t.E.data(), n);
      best.values(v.data(), t.A.data(), T, t.E.data(), n);
      avx2.values(v4.data(), t.A.data(), T, t.E.data(), n);
      EXPECT_EQ(f, f4) << "K " << K << " n " << n;
      EXPECT_EQ(d1, d14) << "K " << K << " n " << n;
      EXPECT_EQ(d2, d24) << "K " << K << " n " << n;
      EXPECT_EQ(v, v4) << "K " << K << " n " << n;
    }
  }
}

/// Solves U V = I for a 4 x 4 matrix by Gauss-Jordan elimination with partial pivoting.
std::vector<double> inverse4(std::vector<double> U) {
  std::vector<double> V(16, 0.0);
  for (int i = 0; i < 4; i++) V[i * 5] = 1;
  for (int c = 0; c < 4; c++) {
    int p = c;
    for (int r = c + 1; r < 4; r++)
      if (std::fabs(U[r * 4 + c]) > std::fabs(U[p * 4 + c])) p = r;
    for (int j = 0; j < 4; j++)
      std::swap(U[c * 4 + j], U[p * 4 + j]), std::swap(V[c * 4 + j], V[p * 4 + j]);
    const double d = U[c * 4 + c];
    for (int j = 0; j < 4; j++) U[c * 4 + j] /= d, V[c * 4 + j] /= d;
    for (int r = 0; r < 4; r++) {
      if (r == c) continue;
      const double m = U[r * 4 + c];
      for (int j = 0; j < 4; j++)
        U[r * 4 + j] -= m * U[c * 4 + j], V[r * 4 + j] -= m * V[c * 4 + j];
    }
  }
  return V;
}

// With Q = U diag(lambda) V, the likelihood sum_j pi_j R_j sum_k P_jk(t) S_k, P = U e^(lambda t) V,
// must equal sum_m A_m e^(lambda_m t); its first and second derivatives in t must match central
// differences of it.
TEST(BranchKernel, EigenProductsGiveTheLikelihoodAndItsDerivatives) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> U(16);
  for (int i = 0; i < 16; i++) U[i] = (i % 5 == 0 ? 2.0 : 0.0) + u(rng) - 0.5;
  const std::vector<double> V = inverse4(U);
  const double lambda[4] = {0, -0.7, -1.3, -2.1}, pi[4] = {0.1, 0.2, 0.3, 0.4};
  std::vector<double> RU(16);
  for (int j = 0; j < 4; j++)
    for (int m = 0; m < 4; m++) RU[j * 4 + m] = pi[j] * U[j * 4 + m];
  const int n = 21;
  const Sides c = random_sides(n, 23);
  for (const BranchKernel* k : kKernels) {
    SCOPED_TRACE(k->name);
    // One class: the product of the zero eigenvalue is the constant term, the others follow.
    std::vector<double> A(4 * n);
    k->products(A.data(), c.root.data(), c.child.data(), RU.data(), V.data(), n);
    auto terms = [&](double t, double E[9]) {
      for (int m = 1; m < 4; m++) {
        const double e = std::exp(lambda[m] * t);
        E[m - 1] = e, E[3 + m - 1] = lambda[m] * e, E[6 + m - 1] = lambda[m] * lambda[m] * e;
      }
    };
    const double t = 0.37, step = 1e-4;
    double E[9], Ep[9], Em[9];
    terms(t, E), terms(t + step, Ep), terms(t - step, Em);
    std::vector<double> f(n), d1(n), d2(n), fp(n), fm(n);
    k->derivatives(f.data(), d1.data(), d2.data(), A.data(), 4, E, n);
    k->values(fp.data(), A.data(), 4, Ep, n);
    k->values(fm.data(), A.data(), 4, Em, n);
    for (int i = 0; i < n; i++) {
      double direct = 0;
      for (int j = 0; j < 4; j++)
        for (int l = 0; l < 4; l++) {
          double P = 0;
          for (int m = 0; m < 4; m++) P += U[j * 4 + m] * std::exp(lambda[m] * t) * V[m * 4 + l];
          direct += pi[j] * c.root[i * 4 + j] * P * c.child[i * 4 + l];
        }
      expect_close(f[i], direct, 1e-12);
      EXPECT_NEAR(d1[i], (fp[i] - fm[i]) / (2 * step), 1e-7 * std::fabs(d1[i]) + 1e-9);
      EXPECT_NEAR(d2[i], (fp[i] - 2 * f[i] + fm[i]) / (step * step),
                  1e-4 * std::fabs(d2[i]) + 1e-6);
    }
  }
}

}  // namespace
}  // namespace tavlik
