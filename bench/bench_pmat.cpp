// Time of one BranchPMat call (one branch, one rate class) for each model, and under the
// non-homogeneous options, which rebuild the eigen system per branch.
#include <benchmark/benchmark.h>

#include <array>

#include "model/rate_matrix.h"

namespace {

using namespace tavlik;

void BM_BranchPMat(benchmark::State& bench) {
  const int model = static_cast<int>(bench.range(0));
  const int nhomo = static_cast<int>(bench.range(1));
  ModelState state;
  RunOptions options;
  options.model = model;
  options.nhomo = nhomo;
  options.kappa = 3.5;
  std::array<double, 4> pi{0.22, 0.28, 0.31, 0.19};
  if (model == JC69 || model == K80) pi = {0.25, 0.25, 0.25, 0.25};
  const double rev[5] = {1.3, 0.4, 0.6, 0.5, 0.9};
  const double unrest[11] = {1.2, 0.3, 0.5, 1.1, 0.4, 0.6, 0.2, 0.3, 2.4, 0.5, 0.7};
  if (model <= TN93)
    SpectrumTN93(state, model, 3.5, 2.1, pi.data());
  else if (model == REV)
    EigenREV(nullptr, rev, pi.data(), state);
  else
    SpectrumUNREST(nullptr, unrest, pi.data(), state);
  const Console console;
  const PMatContext context{state, options, pi.data(), console};
  BranchValues branch;
  branch.node_kappa = 2.7;
  branch.node_pi = {0.3, 0.2, 0.2, 0.3};
  // Branch lengths vary so that no call can be folded away.
  const double lengths[8] = {0.013, 0.12, 0.047, 0.33, 0.0021, 0.71, 0.09, 1.6};
  double P[16];
  int i = 0;
  for (auto _ : bench) {
    BranchPMat(P, lengths[i++ & 7], branch, context);
    benchmark::DoNotOptimize(P);
    benchmark::ClobberMemory();
  }
  static const char* const names[] = {"JC69",  "K80",  "F81", "F84",
                                      "HKY85", "TN93", "REV", "UNREST"};
  bench.SetLabel(names[model]);
}

BENCHMARK(BM_BranchPMat)
    ->ArgNames({"model", "nhomo"})
    ->Args({JC69, 0})
    ->Args({K80, 0})
    ->Args({F81, 0})
    ->Args({F84, 0})
    ->Args({HKY85, 0})
    ->Args({TN93, 0})
    ->Args({REV, 0})
    ->Args({UNREST, 0})
    ->Args({K80, 2})
    ->Args({HKY85, 2})
    ->Args({F84, 3})
    ->Args({HKY85, 4});

}  // namespace
