#include "likelihood/branch_optimizer.h"

#include <algorithm>
#include <cmath>

#include "base/fatal_error.h"
#include "likelihood/likelihood.h"
#include "numeric/matrix_print.h"
#include "tree/reroot.h"

namespace tavlik {
namespace {

constexpr double kShortest = 1e-8;  ///< phase II's bounds on a branch length
constexpr double kLongest = 50;
constexpr int kMaxCycles = 1000;
constexpr int kMaxSteps = 10;  ///< accepted Newton steps per branch and cycle
constexpr double kTiny = 1e-15;

}  // namespace

double optimise_branch_length(double t0, double& F, bool first_cycle, double e, BranchValue value,
                              BranchDerivatives derivatives,
                              FunctionRef<void(int, double, double)> check) {
  double t = t0;
  for (int step = 0;; step++) {
    double g = 0, H = 0;
    const double f = derivatives(t, &g, &H);
    if (check) check(step, F, f);
    const double d = -g / std::fabs(H);
    double lambda = 0;
    if (std::isfinite(d) && std::fabs(d) >= kTiny)
      lambda = std::min(1.0, ((d >= 0 ? kLongest : kShortest) - t) / d);
    if (first_cycle && lambda > 0 && lambda < 1) lambda *= 0.99;
    if (!(lambda > kTiny)) return t;
    auto trial = [&] { return std::clamp(t + lambda * d, kShortest, kLongest); };
    double t1 = trial();
    double F1 = value(t1);
    while (!(F1 < F)) {  // a value that is not a number never counts as better
      // A step that rounds to t itself: every smaller one does too and gives the same value.
      if (t1 == t) return t;
      lambda /= 4;
      if (lambda <= kTiny) return t;
      t1 = trial();
      F1 = value(t1);
    }
    const bool done = (std::fabs(t1 - t) < e * std::fabs(t1 + 1) && std::fabs(F1 - F) < e) ||
                      step == kMaxSteps - 1;
    t = t1;
    F = F1;
    if (done) return t;
  }
}

int BranchRounds(LikelihoodContext& ctx, double* objective, double x[], double e,
                 BranchSpace& space) {
  RunOptions& com = ctx.com;
  TreeState& t = ctx.tree;
  std::FILE* con = ctx.console.out;
  const int nbranch = t.tree.nbranch;
  const double* xsub = x + nbranch;
  auto& valid = ctx.store.still_valid;
  // Every node's partials at the current values, kept for the moves of the root.
  const bool keep = ctx.store.keep_partials;
  ctx.store.keep_partials = true;
  invalidate_partials(ctx);
  *objective = evaluate_likelihood(ctx, xsub, com.np);
  space.ready = false;
  if (com.noisy > 2) std::fprintf(con, "lnL0 =    %14.6f\n", -*objective);
  const int root0 = t.tree.root;
  const bool move_kappa = com.nhomo == 2;
  // The moves below touch only the records of their paths when the node view follows the branch
  // list (it does after every reader and rebuild); nothing reads the traversal orders until the
  // rebuild at the end.
  const RerootUpdate update =
      nodes_follow_branches(t) ? RerootUpdate::kPathOnly : RerootUpdate::kRebuild;
  const bool classes = ctx.layout.function == LikelihoodFunction::kLfundG;
  // The value at a Newton step's length is read only by the rounding check, which prints only
  // when noisy: otherwise the derivative passes leave out the logs.
  const bool checked = com.noisy > 2;
  space.derivative_values = checked;
  for (int cycle = 1; cycle <= kMaxCycles; cycle++) {
    if (com.noisy > 2) std::fprintf(con, "Cycle %2d: ", cycle);
    double h = 0;
    const double start = *objective;
    for (int b = 0; b < nbranch; b++) {
      const int a = t.tree.branch_nodes[b][0], s = t.tree.branch_nodes[b][1];
      const double t0 = t.nodes[s].blength;
      std::fill(valid.begin(), valid.end(), 1);
      MoveRootTo(
          t, s, move_kappa,
          [&](int p) {
            if (t.nodes[p].nchild > 0) valid[p] = 0;
          },
          update);
      PathPartials(ctx, xsub, a, &space, &t0);
      // Branch b now joins the root s to its child a; its length is the blength of a.
      double F = *objective;
      auto value = [&](double len) {
        return classes ? lfunt_SiteClass(ctx, len, a, s, xsub, space)
                       : lfunt(ctx, len, a, s, xsub, space);
      };
      auto derivatives = [&](double len, double* g, double* H) {
        return classes ? lfuntdd_SiteClass(ctx, len, a, s, xsub, g, H, space)
                       : lfuntdd(ctx, len, a, s, xsub, g, H, space);
      };
      auto check = [&](int step, double reference, double f) {
        const double diff = std::fabs(f - reference);
        if ((diff > 1e-4 && com.noisy > 2) || (diff > 1e-5 && com.noisy > 8))
          std::fprintf(con, "\nwarning rounding error? b=%d cycle=%d lnL=%12.7f != %12.7f\n", b,
                       step, reference, f);
      };
      const double length =
          optimise_branch_length(t0, F, cycle == 1, e, value, derivatives,
                                 checked ? FunctionRef<void(int, double, double)>(check)
                                         : FunctionRef<void(int, double, double)>());
      x[b] = length;
      t.nodes[a].blength = length;
      *objective = F;
      h = std::max(h, std::fabs(length - t0));
      space.branch_optimisations++;
    }
    if (com.noisy > 2) std::fprintf(con, "%14.6f\n", -*objective);
    if (std::fabs(*objective - start) < e && h < 0.1 * e) break;
  }
  MoveRootTo(t, root0, move_kappa);
  if (update == RerootUpdate::kPathOnly) NodesFromBranches(t);  // also when root0 was reached
  std::fill(valid.begin(), valid.end(), 0);
  invalidate_partials(ctx);
  space.ready = false;
  space.derivative_values = true;
  ctx.store.keep_partials = keep;
  return 0;
}

int minB(LikelihoodContext& ctx, std::FILE* out, double* objective, double x[],
         std::span<const std::array<double, 2>> bounds, Ming2Space& ming2_space,
         BranchSpace& space) {
  RunOptions& com = ctx.com;
  if (com.ntime == 0) FatalError("minB: should not come here");
  std::FILE* con = ctx.console.out;
  const int ntime = com.ntime, np = com.np, blength_mode = com.blength_mode;
  const int npar = np - ntime;
  if (npar > 0 && static_cast<int>(bounds.size()) < np) FatalError("minB: no bounds for phase I");
  double e = npar == 0 ? 0.0005 : 0.1;
  if (!(*objective > 0)) *objective = evaluate_likelihood(ctx, x, np);

  // Branch lengths stay in the nodes; SetPar reads the other parameters from x + ntime.
  com.ntime = 0;
  com.blength_mode = 2;
  com.np = npar;
  size_branch_space(ctx, space);
  double* xsub = x + ntime;
  OptimizerSettings settings;
  settings.noisy = com.noisy;
  settings.Small_Diff = com.Small_Diff;
  settings.console = con;
  // Each round starts where the last one ended: a parameter it left on a bound is not held there.
  settings.release_pulled_at_start = true;
  auto fun = [&](const double* p, int n) { return evaluate_likelihood(ctx, p, n); };
  const int nbranch = ctx.tree.tree.nbranch;
  const int rounds = npar == 0 ? 1 : 500;
  int status = npar == 0 ? 0 : 1;  // rounds of both phases that run out have not converged
  for (int r = 1; r <= rounds; r++) {
    const double previous = *objective;
    if (npar > 0) {
      if (com.noisy > 2) std::fprintf(con, "\n\nRound %d phase I: Paras (%d) (e=%.2e)", r, npar, e);
      // No evaluation of phase I is followed by one that could reuse its partials.
      const bool keep = ctx.store.keep_partials;
      ctx.store.keep_partials = false;
      ming2(nullptr, objective, fun, xsub, bounds.data() + ntime, ming2_space, e, npar, ctx.opt,
            settings);
      ctx.store.keep_partials = keep;
      if (com.noisy >= 3) {
        PrintMatrix(con, xsub, 1, npar);
        std::fprintf(con, "\nRound %d phase II: Blengths (%d, e=%.3e)\n", r, nbranch, e);
      }
    } else if (com.noisy > 2) {
      std::fprintf(con, "\nRound %d phase II: Blengths (%d, e=%.3e)\n", r, nbranch, e);
    }
    BranchRounds(ctx, objective, x, e, space);
    const double d = previous - *objective;
    if (d < 4e-7) {
      status = 0;
      break;
    }
    if (d < 0.5) e = 0.05;
    if (out) {
      std::fprintf(out, "%4d %12.5f x ", r, *objective);
      for (int i = 0; i < np; i++) std::fprintf(out, "%9.5f", x[i]);
      std::fputc('\n', out);
      std::fflush(out);
    }
  }

  const TreeState& t = ctx.tree;
  for (int v = 0; v < t.tree.nnode; v++)
    if (v != t.tree.root) x[t.nodes[v].branch_no] = t.nodes[v].blength;
  com.ntime = ntime;
  com.blength_mode = blength_mode;
  com.np = np;
  if (com.noisy > 2) std::fprintf(con, "\nlnL  = %12.6f\n", -*objective);
  return status;
}

}  // namespace tavlik
