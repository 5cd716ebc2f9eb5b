// Ancestral reconstruction of every interior node of a generated 60 x 10000 alignment, against
// one full likelihood evaluation of the same data: with discrete gamma (4 classes) and with one
// rate for all sites (where the joint reconstruction runs too), and the site rates.
#include <benchmark/benchmark.h>

#include <vector>

#include "ancestral/ancestral_joint.h"
#include "ancestral/ancestral_marginal.h"
#include "ancestral/site_rates.h"
#include "likelihood/likelihood.h"
#include "likelihood/parameters.h"
#include "simulated_run.h"

namespace {

using namespace tavlik;

/// The simulated run at its true parameters, with gamma or one rate for all sites.
struct Reconstruction {
  bench::SimulatedRun run;
  std::vector<double> x = std::vector<double>(kMaxParams);
  std::vector<double> fh;

  Reconstruction(int ns, int ls, bool gamma) : run(ns, ls) {
    LikelihoodContext& ctx = *run.ctx;
    if (!gamma) {
      run.com.alpha = 0;
      run.com.fix_alpha = 1;
      run.com.alpha_count = 0;
    }
    run.com.nthreads = 1;
    AssignPartials(ctx);
    int from_file = 0;
    InitParams(ctx, x.data(), &from_file);
    const TreeState& t = run.tree;
    for (int b = 0; b < run.com.ntime; b++) x[b] = t.nodes[t.tree.branch_nodes[b][1]].blength;
    x[run.com.ntime] = 4;
    if (gamma) x[run.com.ntime + 1] = 0.5;
    fh.resize(run.data.npatt);
    double lnL = 0;
    SiteLikelihoods(ctx, x.data(), &lnL, fh.data());
  }
  int interior() const { return run.tree.tree.nnode - run.data.ns; }
};

Reconstruction& run_of(bool gamma) {
  static Reconstruction with_gamma(60, 10000, true), one_rate(60, 10000, false);
  return gamma ? with_gamma : one_rate;
}

void BM_FullEvaluation(benchmark::State& state) {
  Reconstruction& r = run_of(state.range(0) != 0);
  r.run.ctx->store.incremental = false;
  for (auto _ : state)
    benchmark::DoNotOptimize(evaluate_likelihood(*r.run.ctx, r.x.data(), r.run.com.np));
  state.SetLabel(state.range(0) ? "gamma 4" : "one rate");
  state.counters["patterns"] = r.run.data.npatt;
}

void BM_MarginalAllNodes(benchmark::State& state) {
  Reconstruction& r = run_of(state.range(0) != 0);
  MarginalReconstruction m;
  for (auto _ : state) {
    reconstruct_marginal(*r.run.ctx, r.x.data(), r.fh.data(), m);
    benchmark::DoNotOptimize(m.BestState.data());
  }
  state.SetLabel(state.range(0) ? "gamma 4" : "one rate");
  state.counters["nodes"] = r.interior();
}

void BM_JointAllNodes(benchmark::State& state) {
  Reconstruction& r = run_of(false);
  JointReconstruction joint;
  for (auto _ : state) {
    reconstruct_joint(*r.run.ctx, r.x.data(), r.fh.data(), joint);
    benchmark::DoNotOptimize(joint.JointState.data());
  }
  state.counters["nodes"] = r.interior();
}

void BM_SiteRates(benchmark::State& state) {
  Reconstruction& r = run_of(true);
  for (auto _ : state)
    benchmark::DoNotOptimize(estimate_site_rates(*r.run.ctx, r.x.data(), r.run.com.np));
}

BENCHMARK(BM_FullEvaluation)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarginalAllNodes)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JointAllNodes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SiteRates)->Unit(benchmark::kMillisecond);

}  // namespace
