// A whole fixed-tree fit as runmode 0 does it: branch lengths, kappa and alpha estimated together
// by ming2 on the discrete-gamma likelihood, from the usual starting values, on a generated
// 60 x 10000 HKY85 + gamma(4) alignment and its true tree. Reports the likelihood calls per fit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "likelihood/likelihood.h"
#include "likelihood/parameters.h"
#include "optim/ming2.h"
#include "simulated_run.h"

namespace {

using namespace tavlik;

void BM_FixedTreeFit(benchmark::State& state) {
  static bench::SimulatedRun run(60, 10000);
  LikelihoodContext& ctx = *run.ctx;
  Ming2Space space;
  OptimizerSettings settings;
  settings.console = run.quiet;
  double f = 0;
  int calls = 0;
  for (auto _ : state) {
    state.PauseTiming();
    run.com.kappa = 2;
    run.com.alpha = 0.3;
    AssignPartials(ctx);
    std::vector<double> x(kMaxParams);
    int from_file = 0;
    InitParams(ctx, x.data(), &from_file);
    const int np = run.com.np;
    std::vector<std::array<double, 2>> xb(np);
    ParamBounds(ctx, np, xb);
    for (int i = 0; i < np; i++) x[i] = std::clamp(x[i], xb[i][0], xb[i][1]);
    auto fun = [&](const double* p, int n) { return evaluate_likelihood(ctx, p, n); };
    run.opt.LikelihoodCalls = 0;
    f = fun(x.data(), np);
    state.ResumeTiming();
    ming2(nullptr, &f, fun, x.data(), xb.data(), space, 1e-7, np, run.opt, settings);
    calls = run.opt.LikelihoodCalls;
  }
  state.counters["likelihood_calls"] = calls;
  state.counters["lnL"] = -f;
  state.counters["np"] = run.com.np;
  state.counters["patterns"] = run.data.npatt;
}

BENCHMARK(BM_FixedTreeFit)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
