// Time of one node x pattern update of the pruning recursion, for each kernel. Items processed are
// node-pattern pairs, so the reported time per item is the figure to compare across kernels.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "kernel/partials_kernel.h"

namespace {

template <bool kBest>
void BM_InnerNodeTwoInnerChildren(benchmark::State& state) {
  const tavlik::PartialsKernel& k = kBest ? tavlik::best_kernel() : tavlik::scalar_kernel();
  const int npatt = static_cast<int>(state.range(0));
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> u(0.1, 1.0);
  std::vector<double> a(npatt * 4), b(npatt * 4), out(npatt * 4), P1(16), P2(16);
  for (auto* v : {&a, &b, &P1, &P2})
    for (auto& x : *v) x = u(rng);
  for (auto _ : state) {
    k.inner_set(out.data(), a.data(), P1.data(), npatt);
    k.inner_mul(out.data(), b.data(), P2.data(), npatt);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * npatt);
  state.SetLabel(k.name);
}

template <bool kBest>
void BM_InnerNodeTwoCleanTips(benchmark::State& state) {
  const tavlik::PartialsKernel& k = kBest ? tavlik::best_kernel() : tavlik::scalar_kernel();
  const int npatt = static_cast<int>(state.range(0));
  std::mt19937 rng(2);
  std::vector<unsigned char> c1(npatt), c2(npatt);
  std::vector<double> out(npatt * 4), P1(16, 0.25), P2(16, 0.2);
  for (int h = 0; h < npatt; h++) c1[h] = rng() % 4, c2[h] = rng() % 4;
  for (auto _ : state) {
    k.tip_set(out.data(), c1.data(), P1.data(), npatt);
    k.tip_mul(out.data(), c2.data(), P2.data(), npatt);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * npatt);
  state.SetLabel(k.name);
}

// The two-child forms, one pass per node: 0 scalar, 1 AVX2, 2 the chosen kernel.
const tavlik::PartialsKernel& kernel_of(int which) {
  return which == 0   ? tavlik::scalar_kernel()
         : which == 1 ? tavlik::avx2_kernel()
                      : tavlik::best_kernel();
}

void BM_PairInner(benchmark::State& state) {
  const tavlik::PartialsKernel& k = kernel_of(static_cast<int>(state.range(1)));
  const int npatt = static_cast<int>(state.range(0));
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0.1, 1.0);
  std::vector<double> a(npatt * 4), b(npatt * 4), out(npatt * 4), P1(16), P2(16);
  for (auto* v : {&a, &b, &P1, &P2})
    for (auto& x : *v) x = u(rng);
  for (auto _ : state) {
    k.pair_inner(out.data(), a.data(), P1.data(), b.data(), P2.data(), npatt);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * npatt);
  state.SetLabel(k.name);
}

void BM_PairTipInner(benchmark::State& state) {
  const tavlik::PartialsKernel& k = kernel_of(static_cast<int>(state.range(1)));
  const int npatt = static_cast<int>(state.range(0));
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> u(0.1, 1.0);
  std::vector<unsigned char> code(npatt);
  std::vector<double> b(npatt * 4), out(npatt * 4), P1(16), P2(16);
  for (auto* v : {&b, &P1, &P2})
    for (auto& x : *v) x = u(rng);
  for (auto& c : code) c = static_cast<unsigned char>(rng() % 4);
  for (auto _ : state) {
    k.pair_tip_inner(out.data(), code.data(), P1.data(), b.data(), P2.data(), npatt);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * npatt);
  state.SetLabel(k.name);
}

void BM_PairTips(benchmark::State& state) {
  const tavlik::PartialsKernel& k = kernel_of(static_cast<int>(state.range(1)));
  const int npatt = static_cast<int>(state.range(0));
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(0.1, 1.0);
  std::vector<unsigned char> c1(npatt), c2(npatt);
  std::vector<double> out(npatt * 4), P1(16), P2(16);
  for (auto* v : {&P1, &P2})
    for (auto& x : *v) x = u(rng);
  for (int h = 0; h < npatt; h++) c1[h] = rng() % 4, c2[h] = rng() % 4;
  for (auto _ : state) {
    k.pair_tips(out.data(), c1.data(), P1.data(), c2.data(), P2.data(), npatt);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * npatt);
  state.SetLabel(k.name);
}

BENCHMARK(BM_PairInner)->ArgsProduct({{2000}, {0, 1, 2}});
BENCHMARK(BM_PairTips)->ArgsProduct({{128, 2000}, {0, 1, 2}});
BENCHMARK(BM_PairTipInner)->ArgsProduct({{2000}, {0, 1, 2}});
BENCHMARK(BM_InnerNodeTwoInnerChildren<false>)->Arg(2000)->Arg(10000);
BENCHMARK(BM_InnerNodeTwoInnerChildren<true>)->Arg(2000)->Arg(10000);
BENCHMARK(BM_InnerNodeTwoCleanTips<false>)->Arg(2000)->Arg(10000);
BENCHMARK(BM_InnerNodeTwoCleanTips<true>)->Arg(2000)->Arg(10000);

}  // namespace
