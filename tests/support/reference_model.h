#pragma once

// Rate matrices written straight from the models' definitions, for tests that check the
// program's own rate matrices, P(t) and likelihoods. Nothing here uses the program's model code.

#include <array>
#include <vector>

namespace tavlik::testing {

/// Model indices of the control file.
enum RefModelIndex { kJC69, kK80, kF81, kF84, kHKY85, kTN93, kREV, kUNREST };

/// A substitution model: Q (row-major, bases T, C, A, G) scaled to one expected substitution per
/// unit time under its stationary frequencies pi.
struct RefModel {
  std::vector<double> Q;
  std::array<double, 4> pi{};
};

/// The unscaled rate matrix of `model`, with its rate parameters as the program lays them out in
/// x (K80, F84, HKY85: kappa; TN93: kappa T<->C, kappa A<->G; REV: T<->C, T<->A, T<->G, C<->A,
/// C<->G with A<->G = 1; UNREST: the eleven off-diagonal rates in row order with G->A = 1).
/// `pi` is used by F81 to REV; JC69 and K80 use equal frequencies.
std::vector<double> defined_rate_matrix(int model, const std::vector<double>& rates,
                                        std::array<double, 4> pi);

/// The stationary distribution of a rate matrix (pi Q = 0, sum 1), by Gaussian elimination in
/// long double.
std::array<double, 4> stationary_frequencies(const std::vector<double>& Q);

/// defined_rate_matrix scaled to one expected substitution per unit time under its stationary
/// frequencies (for UNREST those of the matrix; for the others the model's pi).
RefModel reference_model(int model, const std::vector<double>& rates, std::array<double, 4> pi);

}  // namespace tavlik::testing
