#include "likelihood/fit_tree.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/fatal_error.h"
#include "likelihood/branch_optimizer.h"
#include "likelihood/likelihood.h"
#include "likelihood/parameters.h"
#include "model/rate_classes.h"

namespace tavlik {
namespace {

/// Where a frequency or class-probability variable may start: inside its bounds (-19, 9).
constexpr double kFreqVariableStart[2] = {-18.9, 8.9};

double clamp_value(double v, double lo, double hi) {
  if (!(v >= lo)) return lo;  // also a value that is not a number
  return v > hi ? hi : v;
}

}  // namespace

void clamp_starting_values(const LikelihoodContext& lk, double x[]) {
  const RunOptions& com = lk.com;
  int k = 0;
  for (int i = 0; i < com.ntime; i++, k++) x[k] = clamp_value(x[k], 0.00006, 5);
  // Under the dated clock the root cannot be younger than its oldest tip.
  if (com.clock == 3 && com.ntime > 0 && x[0] < root_age_floor(lk))
    x[0] = lk.layout.lower_age[lk.tree.tree.root] + 1;
  for (int i = 0; i < lk.layout.ngene_rates; i++, k++) x[k] = clamp_value(x[k], 0.001, 9);
  for (int i = 0; i < com.nrate; i++, k++) x[k] = clamp_value(x[k], 0.05, 50);
  // Frequency variables are left alone within their bounds (-19, 9) but kept off them: a start
  // on the bound is held there by the optimiser, and with every frequency of a set there nothing
  // else moves the likelihood either (the fit stopped at its start).
  for (int i = 0; i < 3 * lk.layout.nfreq_sets; i++, k++)
    x[k] = clamp_value(x[k], kFreqVariableStart[0], kFreqVariableStart[1]);
  for (int i = 0; i < com.alpha_count; i++, k++) x[k] = clamp_value(x[k], 0.08, 99);
  if (!com.fix_rho && (com.alpha > 0 || com.nparK > 0)) {
    x[k] = clamp_value(x[k], -0.1, 0.9);
    k++;
  }
  if (com.nparK) {
    for (int i = 0; i < com.ncatG - 1; i++, k++) x[k] = clamp_value(x[k], 0.05, 50);
    const int nprob = rate_class_param_count(com.ncatG, com.nparK) - (com.ncatG - 1);
    for (int i = 0; i < nprob; i++, k++)
      x[k] = clamp_value(x[k], kFreqVariableStart[0], kFreqVariableStart[1]);
  }
}

void to_natural_form(const LikelihoodContext& lk, double x[]) {
  const RunOptions& com = lk.com;
  // Each group leaves out its last category, whose variable counts as 0 and adds the 1 that s
  // starts from. Three zeros give s = 4 and 0.25 each, leaving 0.25 for the fourth. The sum is
  // finished before y is overwritten.
  auto convert = [](double* y, int n) {
    double s = 1;
    for (int i = 0; i < n; i++) s += std::exp(y[i]);
    for (int i = 0; i < n; i++) y[i] = std::exp(y[i]) / s;
  };
  int k = com.ntime + lk.layout.ngene_rates + com.nrate;
  for (int set = 0; set < lk.layout.nfreq_sets; set++, k += 3) convert(x + k, 3);
  if (com.nparK >= 2) {
    const int K = com.ncatG;
    // Skips alpha, rho and the K - 1 values ahead of the probabilities. With K = 4, nparK 3 then
    // converts three sets of three variables.
    k += com.alpha_count + (com.fix_rho ? 0 : 1) + K - 1;
    const int sets = com.nparK == 2 ? 1 : com.nparK == 3 ? K - 1 : K;
    for (int s = 0; s < sets; s++, k += K - 1) convert(x + k, K - 1);
  }
}

std::span<const std::array<double, 2>> set_fit_bounds(LikelihoodContext& lk, int np,
                                                      FitSpace& space) {
  // The returned span points into this vector, so a later resize can invalidate it.
  space.bounds.resize(static_cast<size_t>(std::max(np, 0)));
  ParamBounds(lk, np, space.bounds);
  return space.bounds;
}

void check_quasi_newton_size(int n) {
  if (n > kMaxParams)
    FatalError("raise NP and recompile",
               format_text("this tree and model have %d parameters to estimate together, and the "
                           "quasi-Newton optimiser takes at most %d: use method = 1 (branch "
                           "lengths one at a time), fewer rate classes or a model with fewer "
                           "parameters",
                           n, kMaxParams));
}

bool fits_branch_by_branch(const LikelihoodContext& lk) {
  const RunOptions& com = lk.com;
  // Data without purines or without pyrimidines have no finite eigen basis of the TN93 family
  // (its vectors divide by the missing class's frequency): P(t) comes from its own terms then,
  // and ming2 fits.
  const auto finite = [](const auto& m) {
    return std::all_of(m.begin(), m.end(), [](double v) { return std::isfinite(v); });
  };
  // The model holds one gene's basis at a time, and under Mgene 2 and 4 every gene has its own
  // frequencies: a gene of a few sites may lack a class of bases when the whole alignment does not.
  const auto both_classes = [](const auto& pi) { return pi[0] + pi[1] > 0 && pi[2] + pi[3] > 0; };
  const bool genes_have_basis =
      com.Mgene <= 1 || com.model > TN93 ||
      std::all_of(lk.data.gene_pi.begin(), lk.data.gene_pi.end(), both_classes);
  return com.method != 0 && com.ntime > 0 && com.clock == 0 && com.model != UNREST &&
         lk.layout.function != LikelihoodFunction::kLfunAdG && finite(lk.model.U) &&
         finite(lk.model.V) && genes_have_basis;
}

FitResult fit_tree(LikelihoodContext& lk, double x[], int np, double f, const FitRequest& request,
                   FitSpace& space) {
  const RunOptions& com = lk.com;
  if (fits_branch_by_branch(lk) && np >= com.ntime) {
    check_quasi_newton_size(np - com.ntime);
    FitResult result;
    result.f = f;
    const int full = com.np;
    lk.com.np = np;
    const size_t nb = std::min(space.bounds.size(), static_cast<size_t>(np));
    // Rounds that run out leave a parameter short of its optimum (a gamma shape started at its
    // bound moves a little per round, the branch lengths following it): the fit then starts
    // again with every parameter at once from the same start, as method 0 fits, when the
    // quasi-Newton optimiser can take them all.
    const bool can_restart = np <= kMaxParams;
    std::vector<double> start;
    if (can_restart) start.assign(x, x + np);
    const int rounds_ran_out = minB(lk, request.trace, &result.f, x,
                                    std::span(space.bounds).first(nb), space.ming2, space.branch);
    lk.com.np = full;
    if (rounds_ran_out == 0) return result;
    if (!can_restart) {
      result.status = -1;
      return result;
    }
    std::fprintf(lk.console.out,
                 "\nThe branch-by-branch rounds did not converge: the fit starts again with all "
                 "parameters at once.\n");
    std::copy(start.begin(), start.end(), x);
  }
  check_quasi_newton_size(np);
  // A caller that counted on the branch-by-branch fit may have set no bounds (a search with fixed
  // values under method 1, whose model turned out to have no eigen basis for it).
  if (space.bounds.size() < static_cast<size_t>(np)) set_fit_bounds(lk, np, space);
  OptimizerSettings settings;
  settings.noisy = com.noisy;
  settings.Small_Diff = com.Small_Diff;
  settings.console = lk.console.out;
  settings.release_pulled_at_start = request.carried_start;
  // The optimiser's points hold the np estimated values; the fixed ones after them come from x.
  std::vector<double> point;
  if (request.values > np) point.assign(x, x + request.values);
  auto objective = [&](const double* p, int n) {
    if (point.empty()) return evaluate_likelihood(lk, p, n);
    std::copy(p, p + n, point.begin());
    return evaluate_likelihood(lk, point.data(), n);
  };
  FitResult result;
  result.f = f;
  result.status = ming2(request.trace, &result.f, objective, x, space.bounds.data(), space.ming2,
                        request.tolerance, np, lk.opt, settings);
  return result;
}

}  // namespace tavlik
