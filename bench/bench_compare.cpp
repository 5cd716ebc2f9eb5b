// The p-value adjustments of the tree comparisons for 5 trees x 2000 sites (one pattern per
// site): one iteration on one thread, and all 1000 iterations on 1, 4 and 8 threads and on every
// hardware thread. Counters: uniform draws per second, in all and per thread (each draw picks a
// site and adds its five log-likelihoods).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "base/parallel.h"
#include "compare/pvalue_adjustments.h"

namespace {

using namespace tavlik;

constexpr int kTrees = 5;
constexpr int kSites = 2000;

struct Case {
  SequenceData data;
  SiteLogLikelihoods lnl;
  GeneSites sites;
  TreeStatistics stats;
  Case() {
    data.ls = data.npatt = kSites;
    data.pattern_weight.assign(kSites, 1.0);
    data.pattern_start[1] = kSites;
    data.lgene[0] = kSites;
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> site(-12, -2), tree(-0.5, 0.5);
    lnl.ntree = kTrees;
    lnl.npatt = kSites;
    for (int p = 0; p < kSites; p++) {
      const double s = site(rng);
      for (int t = 0; t < kTrees; t++) lnl.values.push_back(s + tree(rng));
    }
    sites = build_gene_sites(data, kTrees);
    stats = tree_statistics(lnl, data.pattern_weight, data.ls);
  }
};

const Case& the_case() {
  static const Case c;
  return c;
}

void set_rates(benchmark::State& state, double draws, int threads) {
  state.counters["draws/s"] = benchmark::Counter(draws, benchmark::Counter::kIsRate);
  state.counters["draws/s/thread"] =
      benchmark::Counter(draws / threads, benchmark::Counter::kIsRate);
}

void BM_AdjustmentIteration(benchmark::State& state) {
  const Case& c = the_case();
  const UniformCycles cycles;
  const ReplicateSampler sampler(c.lnl, c.sites);
  IterationWork work(kTrees);
  double m = 0;
  for (double L : c.stats.lnL) m += L / kTrees;
  UniformCursor cursor(cycles, RandomState{});
  for (auto _ : state) {
    const AdjustmentMinima mins = adjustment_iteration(sampler, cursor, c.stats, m, work);
    benchmark::DoNotOptimize(mins);
  }
  set_rates(state, static_cast<double>(state.iterations()) * kSites * kRellReplicates, 1);
}

// state.range(0): threads; 0 for every hardware thread.
void BM_PvalueAdjustments(benchmark::State& state) {
  const Case& c = the_case();
  const UniformCycles cycles;
  const ReplicateSampler sampler(c.lnl, c.sites);
  const int threads = thread_count(static_cast<int>(state.range(0)));
  std::FILE* sink = std::tmpfile();
  RandomState rng;
  for (auto _ : state) {
    std::rewind(sink);
    const AdjustedPvalues p =
        pvalue_adjustments(sampler, cycles, c.stats, rng, threads, sink, sink);
    benchmark::DoNotOptimize(p.pAB1.data());
  }
  std::fclose(sink);
  state.counters["threads"] = threads;
  set_rates(
      state,
      static_cast<double>(state.iterations()) * kAdjustmentIterations * kRellReplicates * kSites,
      threads);
}

}  // namespace

BENCHMARK(BM_AdjustmentIteration)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PvalueAdjustments)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Arg(0)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
