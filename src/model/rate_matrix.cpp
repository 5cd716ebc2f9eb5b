#include "model/rate_matrix.h"

#include <algorithm>
#include <cmath>

#include "base/fatal_error.h"
#include "numeric/eigen.h"
#include "numeric/matrix_print.h"

namespace tavlik {
namespace {

constexpr int kStates = 4;

void set_identity(double P[]) {
  for (int i = 0; i < 16; i++) P[i] = 0;
  P[0] = P[5] = P[10] = P[15] = 1;
}

void check_tn93_model(int model) {
  if (model < JC69 || model > TN93) FatalError("err:model");
}

// Transitions over transversions from the share of transitions among all changes; without
// transversions (frequencies of one class only) the ratio is infinite and shown as 999.
double ts_tv_ratio(double ts_share) {
  const double r = ts_share / (1 - ts_share);
  return std::isfinite(r) && r >= 0 ? r : 999;
}

// Diagonal = minus the row's off-diagonal sum.
void fill_diagonal(double Q[]) {
  for (int i = 0; i < kStates; i++) {
    double sum = 0;
    for (int j = 0; j < kStates; j++)
      if (j != i) sum += Q[i * kStates + j];
    Q[i * kStates + i] = -sum;
  }
}

}  // namespace

double ScaleTN93(ModelState& state, int model, double kappa1, double kappa2, const double pi[]) {
  check_tn93_model(model);
  const double piY = pi[0] + pi[1], piR = pi[2] + pi[3];
  if (model == JC69 || model == F81) {
    kappa1 = kappa2 = 1;
  } else if (model < TN93) {
    kappa2 = kappa1;
  }
  state.Root[0] = 0;
  if (!(piY > 0 && piR > 0)) {
    // No pyrimidine or no purine in the frequencies (an alignment without them): F84's kappa
    // per class is taken without the division by the empty class, whose products all vanish.
    // When no base can change at all (one base only) the rate stays unscaled.
    double tc = pi[0] * pi[1] * kappa1, ag = pi[2] * pi[3] * kappa2;
    double y1 = piY * kappa1, r2 = piR * kappa2;
    if (model == F84) {
      tc = piY > 0 ? pi[0] * pi[1] * (1 + kappa1 / piY) : 0;
      ag = piR > 0 ? pi[2] * pi[3] * (1 + kappa1 / piR) : 0;
      y1 = piY + kappa1;
      r2 = piR + kappa1;
    }
    const double rate = 2 * (tc + ag + piY * piR);
    const double s = rate > 0 ? 1 / rate : 1;
    state.Root[1] = -s;
    state.Root[2] = -(piY + r2) * s;
    state.Root[3] = -(y1 + piR) * s;
    return s;
  }
  if (model == F84) {
    kappa2 = 1 + kappa1 / piR;
    kappa1 = 1 + kappa1 / piY;
  }
  const double s = 1 / (2 * (pi[0] * pi[1] * kappa1 + pi[2] * pi[3] * kappa2 + piY * piR));
  state.Root[1] = -s;
  state.Root[2] = -(piY + piR * kappa2) * s;
  state.Root[3] = -(piY * kappa1 + piR) * s;
  return s;
}

namespace {

// The products U(i, k) V(k, j) of SpectrumTN93's eigenvectors written with the frequencies of
// each base within its class (pyrimidines, purines), which stay defined when a class is empty:
// its two bases then count half each. The rows of P for bases of an empty class are then those
// of a class of two equal bases; no site starts there, so they only need to be finite.
void class_ratio_terms(const double pi[], double term[16][4]) {
  const double piY = pi[0] + pi[1], piR = pi[2] + pi[3];
  const double r[4] = {piY > 0 ? pi[0] / piY : 0.5, piY > 0 ? pi[1] / piY : 0.5,
                       piR > 0 ? pi[2] / piR : 0.5, piR > 0 ? pi[3] / piR : 0.5};
  for (int i = 0; i < kStates; i++) {
    for (int j = 0; j < kStates; j++) {
      double* t = term[i * kStates + j];
      const bool iY = i < 2, jY = j < 2;
      t[0] = pi[j];
      t[1] = iY == jY ? (iY ? piR : piY) * r[j] : -pi[j];
      // Within-class terms: purines (k = 2) and pyrimidines (k = 3).
      t[2] = t[3] = 0;
      if (!iY && !jY) t[2] = (i == j ? 1 : -1) * r[5 - i];
      if (iY && jY) t[3] = (i == j ? 1 : -1) * r[1 - i];
    }
  }
}

}  // namespace

int SpectrumTN93(ModelState& state, int model, double kappa1, double kappa2, const double pi[]) {
  ScaleTN93(state, model, kappa1, kappa2, pi);
  const double piY = pi[0] + pi[1], piR = pi[2] + pi[3];
  // Right eigenvectors as columns (U) and their inverse (V), rows T, C, A, G.
  // clang-format off
  const double U[16] = {1,  1 / piY, 0,            pi[1] / piY,
                        1,  1 / piY, 0,           -pi[0] / piY,
                        1, -1 / piR, pi[3] / piR,  0,
                        1, -1 / piR, -pi[2] / piR, 0};
  const double V[16] = {pi[0],       pi[1],        pi[2],        pi[3],
                        pi[0] * piR, pi[1] * piR, -pi[2] * piY, -pi[3] * piY,
                        0,           0,            1,           -1,
                        1,          -1,            0,            0};
  // clang-format on
  const int n = 2 + (model == K80 || model >= F84) + (model >= HKY85);
  state.n_terms = n;
  const bool degenerate = !(piY > 0 && piR > 0);
  double ratio_terms[16][4];
  if (degenerate) class_ratio_terms(pi, ratio_terms);
  std::copy(U, U + 16, state.U.begin());
  std::copy(V, V + 16, state.V.begin());
  for (int i = 0; i < kStates; i++) {
    for (int j = 0; j < kStates; j++) {
      double* c = &state.Cijk[i * kStates * n + j * n];
      double term[kStates];
      for (int k = 0; k < kStates; k++)
        term[k] =
            degenerate ? ratio_terms[i * kStates + j][k] : U[i * kStates + k] * V[k * kStates + j];
      c[0] = term[0];
      if (n == 2) {
        c[1] = term[1] + term[2] + term[3];
      } else if (n == 3) {
        c[1] = term[1];
        c[2] = term[2] + term[3];
      } else {
        c[1] = term[1];
        c[2] = term[2];
        c[3] = term[3];
      }
    }
  }
  return 0;
}

int EigenREV(std::FILE* fout, const double rates[], const double pi[], ModelState& state) {
  double Q[16] = {};
  // Exchangeabilities of the upper triangle, in the order TC, TA, TG, CA, CG; AG is 1.
  Q[0 * 4 + 1] = rates[0];
  Q[0 * 4 + 2] = rates[1];
  Q[0 * 4 + 3] = rates[2];
  Q[1 * 4 + 2] = rates[3];
  Q[1 * 4 + 3] = rates[4];
  Q[2 * 4 + 3] = 1;
  for (int i = 0; i < kStates; i++)
    for (int j = 0; j < i; j++) Q[i * kStates + j] = Q[j * kStates + i];
  for (int i = 0; i < kStates; i++)
    for (int j = 0; j < kStates; j++) Q[i * kStates + j] *= pi[j];
  fill_diagonal(Q);
  double mr = 0;
  for (int i = 0; i < kStates; i++) mr -= pi[i] * Q[i * kStates + i];
  if (!(mr > 0)) mr = 1;  // one base only: nothing changes, nothing to scale
  for (double& q : Q) q /= mr;

  if (fout) {
    const double mr2 = 2 * (pi[0] * Q[0 * 4 + 1] + pi[2] * Q[2 * 4 + 3]);  // share of transitions
    std::fprintf(fout, "\nRate matrix Q, Average Ts/Tv =%9.4f", ts_tv_ratio(mr2));
    PrintMatrix(fout, Q, kStates, kStates);
  }

  double A[16], rr[4], ri[4], U[16], vi[16], work[8];
  for (int i = 0; i < 16; i++) A[i] = Q[i];
  if (EigenGeneral(1, A, kStates, rr, ri, U, vi, work) != 0)
    FatalError(
        "\ncomplex roots in EigenREV?",
        format_text("the REV rate matrix of the rates %g %g %g %g %g (and 1 for A<->G) and "
                    "the base frequencies %g %g %g %g (T C A G) has no real eigen system; "
                    "rates and frequencies must be above 0",
                    rates[0], rates[1], rates[2], rates[3], rates[4], pi[0], pi[1], pi[2], pi[3]));
  double V[16];
  for (int i = 0; i < 16; i++) V[i] = U[i];
  int pivots[4];
  MatInverse(V, kStates, kStates, pivots);

  for (int k = 0; k < kStates; k++) state.Root[k] = rr[k];
  state.n_terms = kStates;
  std::copy(U, U + 16, state.U.begin());
  std::copy(V, V + 16, state.V.begin());
  for (int i = 0; i < kStates; i++)
    for (int j = 0; j < kStates; j++)
      for (int k = 0; k < kStates; k++)
        state.Cijk[i * 16 + j * 4 + k] = U[i * kStates + k] * V[k * kStates + j];
  return 0;
}

namespace {

// exp(Q t) of the n x n matrix Q by scaling and squaring of its Taylor series: Q t halved until
// its norm is at most 1/2, 18 terms, then squared back.
void exponential_of(const double Q[], double t, int n, double P[]) {
  double norm = 0;
  for (int i = 0; i < n; i++) {
    double row = 0;
    for (int j = 0; j < n; j++) row += std::fabs(Q[i * n + j] * t);
    norm = std::max(norm, row);
  }
  int s = 0;
  while (norm > 0.5 && s < 2000) norm /= 2, s++;
  const double h = std::ldexp(t, -s);
  const int nn = n * n;
  double A[kStates * kStates], term[kStates * kStates], next[kStates * kStates];
  for (int i = 0; i < nn; i++) {
    A[i] = Q[i] * h;
    P[i] = term[i] = (i % (n + 1) == 0) ? 1 : 0;
  }
  auto multiply = [n](const double X[], const double Y[], double Z[]) {
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) {
        double z = 0;
        for (int k = 0; k < n; k++) z += X[i * n + k] * Y[k * n + j];
        Z[i * n + j] = z;
      }
  };
  for (int k = 1; k <= 18; k++) {
    multiply(term, A, next);
    for (int i = 0; i < nn; i++) P[i] += term[i] = next[i] / k;
  }
  for (; s > 0; s--) {
    multiply(P, P, next);
    std::copy(next, next + nn, P);
  }
  for (int i = 0; i < nn; i++) P[i] = std::max(0.0, P[i]);  // rounding below 0
}

}  // namespace

int SpectrumUNREST(std::FILE* fout, const double rates[], double pi[], ModelState& state) {
  double Q[16] = {};
  // Off-diagonal rates in row order, G->A (row 3, column 2) fixed to 1.
  for (int i = 0, r = 0; i < kStates; i++)
    for (int j = 0; j < kStates; j++) {
      if (j == i) continue;
      Q[i * kStates + j] = (i == 3 && j == 2) ? 1 : rates[r++];
    }
  fill_diagonal(Q);

  double A[16], rr[4], ri[4], vr[16], vi[16], work[8];
  for (int i = 0; i < 16; i++) A[i] = Q[i];
  // Complex eigenvalues are expected here; only a failed QR iteration leaves no system to use.
  if (EigenGeneral(1, A, kStates, rr, ri, vr, vi, work) < 0)
    FatalError("eigen decomposition failed in SpectrumUNREST",
               format_text("the UNREST rate matrix of the rates %g %g %g %g %g %g %g %g %g %g %g "
                           "(and 1 for G->A) has no eigen system; the rates must be above 0",
                           rates[0], rates[1], rates[2], rates[3], rates[4], rates[5], rates[6],
                           rates[7], rates[8], rates[9], rates[10]));
  for (int k = 0; k < kStates; k++) state.Root_c[k] = Complex{rr[k], ri[k]};
  for (int i = 0; i < 16; i++) state.U_c[i] = state.V_c[i] = Complex{vr[i], vi[i]};
  int pivots[4];
  ComplexMatInverse(state.V_c.data(), kStates, kStates, pivots);
  state.n_terms = kStates;

  // Stationary frequencies: the left eigenvector of the zero eigenvalue (row 0 of V).
  double sum = 0;
  for (int i = 0; i < kStates; i++) sum += state.V_c[i].re;
  for (int i = 0; i < kStates; i++) pi[i] = state.V_c[i].re / sum;

  double mr = 0;
  for (int i = 0; i < kStates; i++) mr -= pi[i] * Q[i * kStates + i];
  for (Complex& r : state.Root_c) {
    r.re /= mr;
    r.im /= mr;
  }
  for (int i = 0; i < 16; i++) state.Q_c[i] = Q[i] / mr;

  if (fout) {
    for (double& q : Q) q /= mr;
    const double b =
        pi[0] * Q[0 * 4 + 1] + pi[1] * Q[1 * 4 + 0] + pi[2] * Q[2 * 4 + 3] + pi[3] * Q[3 * 4 + 2];
    std::fprintf(fout, "\npi and rate matrix Q, Average Ts/Tv =%9.4f", ts_tv_ratio(b));
    PrintMatrix(fout, pi, 1, kStates);
    PrintMatrix(fout, Q, kStates, kStates);
  }
  return 0;
}

namespace {

/// Below this |t x eigenvalue| the matrices are worked out from e^x - 1; above it the sums of the
/// eigen terms lose at most about 1e-7 of an off-diagonal entry, and keep the bits they always
/// had.
constexpr double kShortExponent = 1e-7;

}  // namespace

int PMatK80(double P[], double t, double kappa) {
  if (t < 1e-200) {
    set_identity(P);
    return 0;
  }
  if (4 * t * std::max(1.0, std::fabs(kappa)) / std::fabs(kappa + 2) < kShortExponent) {
    // The same closed forms with e^x - 1 in place of e^x: 1 - e^x on a short branch is all
    // rounding otherwise (see PMatCijk).
    const double m1 = std::expm1(-4 * t / (kappa + 2));
    const double m2 = std::expm1(-2 * t * (kappa + 1) / (kappa + 2));
    const bool jc = std::fabs(kappa - 1) < 1e-5;
    const double transversion = -m1 / 4;
    for (int i = 0; i < 16; i++) P[i] = transversion;
    P[0] = P[5] = P[10] = P[15] = jc ? 1 + 3 * m1 / 4 : 1 + (m1 + 2 * m2) / 4;
    if (!jc) P[1] = P[4] = P[11] = P[14] = (m1 - 2 * m2) / 4;
    return 0;
  }
  const double e1 = std::exp(-4 * t / (kappa + 2));
  if (std::fabs(kappa - 1) < 1e-5) {
    const double same = (1 + 3 * e1) / 4, other = (1 - e1) / 4;
    for (int i = 0; i < 16; i++) P[i] = other;
    P[0] = P[5] = P[10] = P[15] = same;
    return 0;
  }
  const double e2 = std::exp(-2 * t * (kappa + 1) / (kappa + 2));
  const double transversion = (1 - e1) / 4;
  for (int i = 0; i < 16; i++) P[i] = transversion;
  P[0] = P[5] = P[10] = P[15] = (1 + e1 + 2 * e2) / 4;
  P[1] = P[4] = P[11] = P[14] = (1 + e1 - 2 * e2) / 4;
  return 0;
}

int PMatCijk(double P[], double t, const ModelState& state, std::FILE* diagnostics) {
  if (t < -0.001 && diagnostics) std::fprintf(diagnostics, "\nt = %.5f in PMatCijk", t);
  if (t < 1e-200) {
    set_identity(P);
    return 0;
  }
  const double* C = state.Cijk.data();
  // On a branch this short (or at a rate this small) the terms of an off-diagonal entry, each of
  // the size of the coefficients, cancel down to one of the size of t: summed as they are the
  // rounding of the coefficients is all that is left. As P(0) = I (the coefficients of each entry
  // add up to its identity entry), P_ij = [i = j] + sum over k >= 1 of C_ijk (e^(t Root_k) - 1),
  // with each e^x - 1 worked out to its own precision.
  double largest = 0;
  for (int k = 1; k < state.n_terms; k++) largest = std::max(largest, std::fabs(state.Root[k]));
  if (t * largest < kShortExponent) {
    const int n = state.n_terms;
    if (n < 2 || n > 4)
      FatalError(format_text("PMatCijk: no eigen system (%d terms)", state.n_terms));
    double m[4] = {0, 0, 0, 0};
    for (int k = 1; k < n; k++) m[k] = std::expm1(t * state.Root[k]);
    for (int ij = 0; ij < 16; ij++) {
      double change = 0;
      for (int k = 1; k < n; k++) change += C[ij * n + k] * m[k];
      P[ij] = (ij % 5 == 0 ? 1.0 : 0.0) + change;
    }
    return 0;
  }
  switch (state.n_terms) {
    case 2: {
      const double e1 = std::exp(t * state.Root[1]);
      for (int ij = 0; ij < 16; ij++) P[ij] = C[ij * 2] + C[ij * 2 + 1] * e1;
      break;
    }
    case 3: {
      const double e1 = std::exp(t * state.Root[1]), e2 = std::exp(t * state.Root[2]);
      for (int ij = 0; ij < 16; ij++) P[ij] = C[ij * 3] + C[ij * 3 + 1] * e1 + C[ij * 3 + 2] * e2;
      break;
    }
    case 4: {
      const double e1 = std::exp(t * state.Root[1]), e2 = std::exp(t * state.Root[2]),
                   e3 = std::exp(t * state.Root[3]);
      for (int ij = 0; ij < 16; ij++)
        P[ij] = C[ij * 4] + C[ij * 4 + 1] * e1 + C[ij * 4 + 2] * e2 + C[ij * 4 + 3] * e3;
      break;
    }
    default:
      FatalError(format_text("PMatCijk: no eigen system (%d terms)", state.n_terms));
  }
  return 0;
}

int cPMat(double P[], double t, int n, const Complex U[], const Complex V[], const Complex Root[],
          const Console& console, const double* Q) {
  if (n < 1 || n > kStates) FatalError(format_text("cPMat: size %d not in 1..4", n));
  if (t < 1e-200) {
    for (int i = 0; i < n * n; i++) P[i] = 0;
    for (int i = 0; i < n; i++) P[i * n + i] = 1;
    return 0;
  }
  // Below 1e-6 the complex products lose the off-diagonal entries (of the size of t) to
  // rounding, and the identity in their place moves the lnL by 1e-4 on a long alignment. There
  // P is the matrix exponential of Q (the given one, or U diag(Root) V). A second-order series
  // is not enough: Q scaled by a tiny mean rate can have entries of 1e7, and it gave entries
  // above 1.
  if (t < 1e-6) {
    double built[kStates * kStates];
    if (!Q) {
      for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
          double q = 0;
          for (int k = 0; k < n; k++) {
            const Complex u = U[i * n + k], r = Root[k], v = V[k * n + j];
            const double ur_re = u.re * r.re - u.im * r.im, ur_im = u.re * r.im + u.im * r.re;
            q += ur_re * v.re - ur_im * v.im;
          }
          built[i * n + j] = q;
        }
    }
    exponential_of(Q ? Q : built, t, n, P);
    return 0;
  }
  // exp(t Root[k]) for k >= 1; column 0 belongs to the zero eigenvalue and is kept as it is.
  Complex e[kStates] = {{1, 0}};
  for (int k = 1; k < n; k++) {
    const double mag = std::exp(t * Root[k].re), arg = t * Root[k].im;
    e[k] = arg == 0 ? Complex{mag, 0} : Complex{mag * std::cos(arg), mag * std::sin(arg)};
  }
  bool bad = false;
  for (int i = 0; i < n; i++) {
    double row_sum = 0;
    for (int j = 0; j < n; j++) {
      double re = 0, im = 0;
      for (int k = 0; k < n; k++) {
        const Complex u = U[i * n + k], v = V[k * n + j];
        // (u e_k) v
        const double ure = u.re * e[k].re - u.im * e[k].im, uim = u.re * e[k].im + u.im * e[k].re;
        re += ure * v.re - uim * v.im;
        im += ure * v.im + uim * v.re;
      }
      P[i * n + j] = re;
      row_sum += re;
      if (re <= 0 || std::fabs(im) > 1e-4) bad = true;
    }
    if (std::fabs(row_sum - 1) > 1e-4) bad = true;
  }
  if (bad) {
    std::fprintf(console.out, "\nerr cPMat..");
    PrintMatrix(console.out, P, n, n);
    prompt_char(console);
  }
  return 0;
}

namespace {

int branch_pmat(double P[], double t, double node_kappa, const double node_pi[],
                const PMatContext& context) {
  const RunOptions& options = context.options;
  const int model = options.model;
  if (options.nhomo == 2)
    SpectrumTN93(context.state, model, node_kappa, 1, context.pi);
  else if (options.nhomo >= 3)
    SpectrumTN93(context.state, model, node_kappa, 1, node_pi);

  if (model == JC69) return PMatK80(P, t, 1);
  if (model == K80) return PMatK80(P, t, options.nhomo == 2 ? node_kappa : options.kappa);
  if (model == UNREST)
    return cPMat(P, t, kStates, context.state.U_c.data(), context.state.V_c.data(),
                 context.state.Root_c.data(), context.console, context.state.Q_c.data());
  return PMatCijk(P, t, context.state, options.noisy > 3 ? context.console.out : nullptr);
}

}  // namespace

int BranchPMat(double P[], double t, const Node& node, const PMatContext& context) {
  return branch_pmat(P, t, node.node_kappa, node.node_pi.data(), context);
}

int BranchPMat(double P[], double t, const BranchValues& branch, const PMatContext& context) {
  return branch_pmat(P, t, branch.node_kappa, branch.node_pi.data(), context);
}

}  // namespace tavlik
