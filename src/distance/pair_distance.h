#pragma once

#include <array>

namespace tavlik {

/// Pair frequency matrix: F[a][b] is the share of compared sites where the later sequence of the
/// pair has base a and the earlier one base b (bases T, C, A, G = 0..3); the entries sum to 1.
using PairFreqs = std::array<std::array<double, 4>, 4>;

/// Distance models by index: 0 JC69, 1 K80, 2 F81, 3 F84, 4 TN93 (also used for HKY85, REV,
/// UNREST).
constexpr int kDistanceModels = 5;
/// The value a pair's transition/transversion parameter is capped at.
constexpr double kDistanceKappaCap = 999;

/// Returns -1 when an entry of F lies outside [0, 1] or the entries' sum differs from 1 by more
/// than 1e-4, else 0. Undefined (NaN) entries pass: they make the distance undefined instead.
int CheckPairFreqs(const PairFreqs& F);

/// Distance of one pair from its normalised F under distance model `model` (0..4), with the gamma
/// correction of shape `alpha` when alpha > 0. Writes the pair's transition/transversion
/// parameter into `kappa` for K80, F84 and TN93. When a logarithm's argument is not positive the
/// formula is inapplicable: returns the proportion of differences p and leaves kappa untouched.
/// The result may be negative or NaN for degenerate F; the caller decides what that means.
/// Ends the run with "X err.." when CheckPairFreqs fails.
double PairDistance(const PairFreqs& F, int model, double alpha, double& kappa);

}  // namespace tavlik
