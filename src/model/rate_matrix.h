#pragma once

#include <array>
#include <cstdio>

#include "base/console.h"
#include "base/run_options.h"
#include "model/model_state.h"
#include "numeric/complex_number.h"
#include "tree/tree_state.h"

namespace tavlik {

// Nucleotide rate matrices and transition probabilities P(t). Bases are ordered T, C, A, G;
// matrices are row-major 4x4 (entry (i, j) at i*4 + j, row i the starting base); t is in
// expected substitutions per site. Every routine returns 0; failures end the run.

/// Scale factor s of the TN93 family (models JC69..TN93), 1 / (expected rate of the unscaled
/// matrix), and the eigenvalues of the scaled matrix into `state.Root`. JC69 and F81 use
/// kappa1 = kappa2 = 1; K80, F84 and HKY85 use kappa1 for both; F84 turns its kappa into
/// 1 + kappa/piY and 1 + kappa/piR. Another model index ends the run with "err:model".
double ScaleTN93(ModelState& state, int model, double kappa1, double kappa2, const double pi[]);

/// The closed-form eigen system of the TN93 family: `state.Root`, `state.Cijk` and
/// `state.n_terms` (2 for JC69/F81, 3 for K80/F84, 4 for HKY85/TN93). Ends the run with
/// "err:model" for a model index outside JC69..TN93. Callers that keep a run-wide kappa force
/// it to 1 for JC69 and F81 themselves.
int SpectrumTN93(ModelState& state, int model, double kappa1, double kappa2, const double pi[]);

/// The eigen system of the general reversible model from its five exchangeabilities (T<->C,
/// T<->A, T<->G, C<->A, C<->G; A<->G is 1) and the frequencies pi: Root, Cijk, n_terms = 4.
/// When `fout` is given, writes the Ts/Tv line and the scaled rate matrix to it. Complex
/// eigenvalues end the run with "\ncomplex roots in EigenREV?".
int EigenREV(std::FILE* fout, const double rates[], const double pi[], ModelState& state);

/// The complex eigen system of the unrestricted model from its eleven rates (off-diagonal
/// entries in row order, G->A fixed to 1): Root_c (divided by the mean rate), U_c, V_c and
/// n_terms = 4. Writes the stationary frequencies into `pi`. When `fout` is given, writes the
/// Ts/Tv line, pi and the scaled rate matrix to it.
int SpectrumUNREST(std::FILE* fout, const double rates[], double pi[], ModelState& state);

/// Closed-form P(t) of JC69 (|kappa - 1| < 1e-5) and K80; the identity for t < 1e-200.
int PMatK80(double P[], double t, double kappa);

/// P(t) from `state.Cijk`, `state.Root` and `state.n_terms`; the identity for t < 1e-200.
/// When `diagnostics` is given, a branch length below -0.001 is reported to it.
int PMatCijk(double P[], double t, const ModelState& state, std::FILE* diagnostics = nullptr);

/// P(t) of the n x n complex eigen system (U: eigenvectors as columns, V = U^-1, Root:
/// eigenvalues, Root[0] the zero one); n is at most 4. The identity for t < 1e-200, and for
/// t < 1e-6 the matrix exponential of `Q` (the scaled n x n rate matrix), or of U diag(Root) V
/// when none is given. Otherwise a result with a non-positive entry, an imaginary part above
/// 1e-4 or a row sum off 1 by more than 1e-4 is shown on `console.out` with "\nerr cPMat.." and
/// waits for one character; the computed P is kept.
int cPMat(double P[], double t, int n, const Complex U[], const Complex V[], const Complex Root[],
          const Console& console, const double* Q = nullptr);

/// The values of one branch that the non-homogeneous options read (the Node record's fields of
/// the branch's far node).
struct BranchValues {
  double node_kappa = 1;            ///< kappa of the branch, nhomo 2..4
  std::array<double, 4> node_pi{};  ///< base frequencies at the node, nhomo 3 and 4
};

/// What BranchPMat reads besides the branch itself.
struct PMatContext {
  ModelState& state;          ///< eigen system; rebuilt per branch under nhomo 2..4
  const RunOptions& options;  ///< model, nhomo, kappa, noisy
  const double* pi;           ///< current frequencies (the sequence data's pi)
  const Console& console;     ///< diagnostics and the pause of cPMat
};

/// P(t) of the branch leading to `node`, by model and non-homogeneous option: nhomo 2 rebuilds
/// the system with the node's kappa, 3 and 4 with its kappa and frequencies; JC69 and K80 use
/// the closed form (JC69 always with kappa 1), UNREST the complex system, the others Cijk.
int BranchPMat(double P[], double t, const Node& node, const PMatContext& context);

/// The same for a branch given by its values alone.
int BranchPMat(double P[], double t, const BranchValues& branch, const PMatContext& context);

}  // namespace tavlik
