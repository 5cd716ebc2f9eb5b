// One full likelihood evaluation and one finite-difference gradient over every parameter on
// generated HKY85 + gamma(4) alignments (60 x 10000 and 250 x 2000), with and without the
// incremental re-evaluation of changed branches.
#include <benchmark/benchmark.h>

#include <vector>

#include "likelihood/likelihood.h"
#include "likelihood/parameters.h"
#include "optim/ming2.h"
#include "simulated_run.h"

namespace {

using namespace tavlik;

/// A simulated run evaluated at the simulation's own parameters.
struct Evaluation {
  bench::SimulatedRun run;
  std::vector<double> x = std::vector<double>(kMaxParams);

  Evaluation(int ns, int ls) : run(ns, ls) {
    LikelihoodContext& ctx = *run.ctx;
    AssignPartials(ctx);
    int from_file = 0;
    InitParams(ctx, x.data(), &from_file);
    const TreeState& t = run.tree;
    for (int b = 0; b < run.com.ntime; b++) x[b] = t.nodes[t.tree.branch_nodes[b][1]].blength;
    x[run.com.ntime] = 4;
    x[run.com.ntime + 1] = 0.5;
  }
};

Evaluation& run_of(int ns) {
  static Evaluation small(60, 10000), large(250, 2000);
  return ns == 60 ? small : large;
}

// Arguments: sequences, threads, partials kept (1) or worked out block by block in scratch (0).
void BM_lfundG(benchmark::State& state) {
  Evaluation& e = run_of(static_cast<int>(state.range(0)));
  bench::SimulatedRun& r = e.run;
  r.ctx->store.incremental = false;
  r.com.nthreads = static_cast<int>(state.range(1));
  r.ctx->store.keep_partials = state.range(2) != 0;
  for (auto _ : state) benchmark::DoNotOptimize(lfundG(*r.ctx, e.x.data(), r.com.np));
  r.ctx->store.keep_partials = true;
  r.com.nthreads = 1;
  state.counters["patterns"] = r.data.npatt;
  state.counters["np"] = r.com.np;
  state.counters["threads"] = static_cast<double>(state.range(1));
  state.SetLabel(state.range(2) ? "partials kept" : "scratch");
}

// One evaluation after one branch length changed (a gradient's step): only the branch's path
// to the root is recomputed. Arguments: sequences, threads (0: every hardware thread).
void BM_OneBranchChanged(benchmark::State& state) {
  Evaluation& e = run_of(static_cast<int>(state.range(0)));
  bench::SimulatedRun& r = e.run;
  r.ctx->store.incremental = true;
  r.com.nthreads = static_cast<int>(state.range(1));
  std::vector<double> x = e.x;
  lfundG(*r.ctx, x.data(), r.com.np);
  int b = 0;
  for (auto _ : state) {
    const double keep = x[b];
    x[b] *= 1.0001;
    benchmark::DoNotOptimize(lfundG(*r.ctx, x.data(), r.com.np));
    x[b] = keep;
    b = (b + 7) % r.com.ntime;
  }
  r.com.nthreads = 1;
  state.counters["threads"] = static_cast<double>(state.range(1));
}

void BM_FDGradient(benchmark::State& state) {
  Evaluation& e = run_of(static_cast<int>(state.range(0)));
  bench::SimulatedRun& r = e.run;
  r.ctx->store.incremental = state.range(1) != 0;
  const int np = r.com.np;
  std::vector<double> g(np), space(2 * np);
  std::vector<int> xmark(np, 0);
  auto fun = [&](const double* x, int n) { return lfundG(*r.ctx, x, n); };
  const double f0 = fun(e.x.data(), np);
  r.opt.SIZEp = 10;  // forward differences, as in the optimiser's early rounds
  for (auto _ : state) {
    FDGradient(np, e.x.data(), f0, g.data(), fun, space.data(), xmark.data(), r.opt,
               r.com.Small_Diff);
    benchmark::DoNotOptimize(g.data());
  }
  state.SetLabel(state.range(1) ? "incremental" : "full evaluations");
  state.counters["np"] = np;
}

BENCHMARK(BM_lfundG)
    ->ArgsProduct({{60, 250}, {1, 4}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_OneBranchChanged)
    ->ArgsProduct({{60}, {1, 4, 8, 12, 0}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_FDGradient)
    ->Args({60, 0})
    ->Args({60, 1})
    ->Args({250, 0})
    ->Args({250, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
