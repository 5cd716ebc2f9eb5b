#pragma once

#include <cstdio>

namespace tavlik {

/// The optimiser's state that outlives one call of ming2. One record per run; the run context
/// owns it and passes it to the optimiser and to the objective functions (which count their
/// evaluations in it).
struct OptimizerState {
  /// Euclidean norm of the latest search direction; kept between calls, reset to 0 by ming2
  /// only after its initial gradient (so that gradient is central when the last call ended
  /// with a short direction).
  double SIZEp = 0;
  /// Iteration counter of the current (or latest) ming2 call.
  int Iround = 0;
  /// Once set (after a line search failed twice in a row) every later gradient of a free
  /// variable uses central differences, for the rest of the run.
  int CentralDiffOnly = 0;
  /// Evaluations of the objective: incremented by the objective functions, reset by their
  /// callers before optimising a tree; the optimiser only prints it.
  int LikelihoodCalls = 0;
};

/// What the optimiser takes from the run's options and streams.
struct OptimizerSettings {
  /// The run's `noisy` level: above 2 the optimiser writes its progress to `console`.
  int noisy = 0;
  /// Relative finite-difference step of the gradient.
  double Small_Diff = 5e-6;
  /// Standard output of the run: warnings and noisy progress go here (never the trace file).
  std::FILE* console = stdout;
  /// Variables started on a bound that the first gradient pulls into the box start free, instead
  /// of waiting for a release after a step. For a caller that calls ming2 again and again, with
  /// a loose tolerance, from where its last call ended (branch-by-branch optimisation): a
  /// variable left on its bound would otherwise be held anew by every call, and each call may
  /// stop before its release.
  bool release_pulled_at_start = false;
};

}  // namespace tavlik
