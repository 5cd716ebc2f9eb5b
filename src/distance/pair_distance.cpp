#include "distance/pair_distance.h"

#include <algorithm>
#include <cmath>

#include "base/fatal_error.h"

namespace tavlik {
namespace {

constexpr int T = 0, C = 1, A = 2, G = 3;

// The log transform of the distance formulas: -ln x, or its gamma form for shape alpha > 0.
// Adding 0 turns -ln 1 = -0 into +0, so a zero distance never prints as "-0.0000".
double log_transform(double x, double alpha) {
  if (alpha <= 0) return -std::log(x) + 0.0;
  return alpha * (std::pow(x, -1 / alpha) - 1);
}

}  // namespace

int CheckPairFreqs(const PairFreqs& F) {
  double sum = 0;
  for (const auto& row : F) {
    for (double f : row) {
      if (f < 0 || f > 1) return -1;
      sum += f;
    }
  }
  if (std::fabs(sum - 1) > 1e-4) return -1;
  return 0;
}

double PairDistance(const PairFreqs& F, int model, double alpha, double& kappa) {
  if (CheckPairFreqs(F) != 0) {
    double sum = 0, lowest = 1, highest = 0;
    for (const auto& row : F)
      for (double f : row) {
        sum += f;
        lowest = std::min(lowest, f);
        highest = std::max(highest, f);
      }
    FatalError("X err..", format_text("the 16 pair frequencies of two sequences must be "
                                      "proportions adding up to 1; they add up to %g and range "
                                      "from %g to %g",
                                      sum, lowest, highest));
  }
  if (model < 0 || model >= kDistanceModels)
    FatalError(format_text("PairDistance: model %d is not a distance model (0..4)", model));

  // Differences are summed from the off-diagonal cells rather than taken as 1 minus the
  // diagonal: the two agree when F sums to 1, but only this form is exactly 0 for identical
  // sequences (1 - sum can round to a tiny negative number and make a zero distance negative).
  const double P1 = F[T][C] + F[C][T];
  const double P2 = F[A][G] + F[G][A];
  const double Q = F[T][A] + F[T][G] + F[C][A] + F[C][G] + F[A][T] + F[A][C] + F[G][T] + F[G][C];
  const double p = P1 + P2 + Q;

  std::array<double, 4> pi{};
  for (int a = 0; a < 4; a++) {
    for (int b = 0; b < 4; b++) pi[a] += (F[a][b] + F[b][a]) / 2;
  }
  const double piY = pi[T] + pi[C], piR = pi[A] + pi[G];
  const double tc = pi[T] * pi[C], ag = pi[A] * pi[G];

  auto L = [alpha](double x) { return log_transform(x, alpha); };
  // The arguments are 1 less sums of frequencies, each a count over the sites: one that is 0
  // exactly (150 transversions in 300 sites) can come out a few units of rounding above it, and
  // its logarithm then gives an enormous distance where the formula does not apply.
  constexpr double kZero = 1e-14;

  switch (model) {
    case 0:    // JC69
    case 2: {  // F81
      double B = 0.75;
      if (model == 2) {
        B = 0;
        for (double f : pi) B += f * (1 - f);
      }
      const double t = 1 - p / B;
      if (t <= kZero) return p;
      return B * L(t);
    }
    case 1: {  // K80
      const double a = 1 - 2 * (P1 + P2) - Q, b = 1 - 2 * Q;
      if (a <= kZero || b <= kZero) return p;
      const double La = L(a), Lb = L(b);
      const double s = La / 2 - Lb / 4;
      kappa = (Lb / 4 > 1e-6) ? s / (Lb / 4) : kDistanceKappaCap;
      return s + Lb / 2;
    }
    case 3: {  // F84
      const double b = 1 - Q / (2 * piY * piR);
      const double a = (2 * (tc + ag + (tc * piR / piY + ag * piY / piR) * b) - P1 - P2) /
                       (2 * tc / piY + 2 * ag / piR);
      if (a <= kZero || b <= kZero) return p;
      const double La = L(a), Lb = L(b);
      kappa = La / Lb - 1;
      // A/B with B = 0 (no transversions) is undefined, whether it comes out NaN or infinite.
      if (!std::isfinite(kappa) || kappa < -0.5) kappa = -0.5;
      return 2 * Lb * (tc * (1 + kappa / piY) + ag * (1 + kappa / piR) + piY * piR);
    }
    default: {  // TN93
      const double a1 = 1 - piY * P1 / (2 * tc) - Q / (2 * piY);
      const double a2 = 1 - piR * P2 / (2 * ag) - Q / (2 * piR);
      const double b = 1 - Q / (2 * piY * piR);
      if (a1 <= kZero || a2 <= kZero || b <= kZero) return p;
      const double L1 = L(a1), L2 = L(a2), Lb = L(b);
      const double k1 = (L1 - piR * Lb) / (2 * piY), k2 = (L2 - piY * Lb) / (2 * piR);
      kappa = (Lb > 0) ? std::fmin((k1 + k2) / Lb, kDistanceKappaCap) : kDistanceKappaCap;
      return 4 * (tc * k1 + ag * k2 + piY * piR * Lb / 2);
    }
  }
}

}  // namespace tavlik
