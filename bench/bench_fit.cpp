// A whole fixed-tree fit as runmode 0 does it: branch lengths, kappa and alpha estimated by the
// one fit of a tree on the discrete-gamma likelihood, from the usual starting values, on a
// generated 60 x 10000 HKY85 + gamma(4) alignment and its true tree. Arguments: method (0 all
// parameters together by ming2, 1 branch by branch) and threads (0: every hardware thread).
// Reports the full likelihood evaluations and, for method 1, the single-branch evaluations
// (values and derivatives) and branch optimisations per fit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "likelihood/fit_tree.h"
#include "likelihood/likelihood.h"
#include "likelihood/parameters.h"
#include "simulated_run.h"

namespace {

using namespace tavlik;

void BM_FixedTreeFit(benchmark::State& state) {
  static bench::SimulatedRun run(60, 10000);
  LikelihoodContext& ctx = *run.ctx;
  run.com.method = static_cast<int>(state.range(0));
  run.com.nthreads = static_cast<int>(state.range(1));
  FitSpace space;
  FitResult result;
  int calls = 0;
  for (auto _ : state) {
    state.PauseTiming();
    run.com.kappa = 2;
    run.com.alpha = 0.3;
    run.rng = RandomState{};  // the same random starting branch lengths for every variant
    space.branch = BranchSpace{};
    AssignPartials(ctx);
    std::vector<double> x(kMaxParams);
    int from_file = 0;
    InitParams(ctx, x.data(), &from_file);
    clamp_starting_values(ctx, x.data());
    const int np = run.com.np;
    set_fit_bounds(ctx, np, space);
    run.opt.LikelihoodCalls = 0;
    const double f = evaluate_likelihood(ctx, x.data(), np);
    FitRequest request;
    request.tolerance = 1e-7;
    state.ResumeTiming();
    result = fit_tree(ctx, x.data(), np, f, request, space);
    calls = run.opt.LikelihoodCalls;
  }
  run.com.method = 0;
  run.com.nthreads = 1;
  state.counters["full_evaluations"] = calls;
  state.counters["branch_values"] = static_cast<double>(space.branch.value_calls);
  state.counters["branch_derivatives"] = static_cast<double>(space.branch.derivative_calls);
  state.counters["branches_optimised"] = static_cast<double>(space.branch.branch_optimisations);
  state.counters["lnL"] = -result.f;
  state.counters["np"] = run.com.np;
  state.counters["patterns"] = run.data.npatt;
  char label[64];
  std::snprintf(label, sizeof label, "method %d, lnL %.6f", static_cast<int>(state.range(0)),
                -result.f);
  state.SetLabel(label);
}

BENCHMARK(BM_FixedTreeFit)
    ->Args({1, 1})
    ->Args({1, 4})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
