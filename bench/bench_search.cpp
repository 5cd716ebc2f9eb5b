// The NNI search of runmode 4 as a run does it: the parsimony stepwise-addition tree, then passes
// over its nearest-neighbour interchanges, every tree fitted by likelihood (HKY85 + discrete
// gamma with 4 classes, kappa and alpha estimated), on a generated 30 x 3000 alignment. Reports
// the trees scored, the moves made and the likelihood calls of the whole search.
#include <benchmark/benchmark.h>

#include <span>
#include <vector>

#include "distance/distance_matrix.h"
#include "likelihood/parameters.h"
#include "search/nni_perturbation.h"
#include "search/parsimony.h"
#include "search/tree_score.h"
#include "simulated_run.h"

namespace {

using namespace tavlik;

void BM_NniSearchFromParsimony(benchmark::State& state) {
  static bench::SimulatedRun run(30, 3000);
  static std::vector<double> distances;
  static std::vector<int> ancestors;
  if (distances.empty())
    DistanceMatNuc(run.com, run.data, nullptr, run.com.model, 0, distances, run.console,
                   "/dev/null");
  LikelihoodContext& lk = *run.ctx;
  lk.SeqDist = &distances;
  lk.PairAncestor = &ancestors;
  run.com.nthreads = static_cast<int>(state.range(0));
  int trees = 0, moves = 0;
  long calls = 0, first_calls = 0;
  double lnL = 0;
  for (auto _ : state) {
    state.PauseTiming();
    run.com.kappa = 2;
    run.com.alpha = 0.3;
    run.rng = RandomState{};
    SearchMemory memory;
    std::vector<double> x(kMaxParams, 0.0);
    trees = 0;
    calls = 0;
    state.ResumeTiming();
    StepwiseAdditionMP(run.tree, run.data, run.com, run.rng, run.console);
    moves = nni_hill_climb(lk, nullptr, x, [&](std::span<const double> start) {
      const double s = fitted_score(lk, memory, x.data(), start);
      if (trees++ == 0) first_calls = run.opt.LikelihoodCalls;
      calls += run.opt.LikelihoodCalls;
      return s;
    });
    lnL = -run.tree.tree.lnL;
  }
  state.counters["trees_scored"] = trees;
  state.counters["moves"] = moves;
  state.counters["likelihood_calls"] = static_cast<double>(calls);
  // The start tree is fitted from the usual starting values, every neighbour from the best tree's.
  state.counters["start_tree_calls"] = static_cast<double>(first_calls);
  state.counters["calls_per_neighbour"] =
      trees > 1 ? static_cast<double>(calls - first_calls) / (trees - 1) : 0;
  state.counters["lnL"] = lnL;
  state.counters["patterns"] = run.data.npatt;
}

BENCHMARK(BM_NniSearchFromParsimony)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
