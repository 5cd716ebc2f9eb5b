// Time of one node x pattern update of the pruning recursion, for each kernel, and of one pattern
// of a single-branch pass. Items processed are node-pattern pairs (patterns for the single-branch
// passes), so the reported time per item is the figure to compare across kernels and sizes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "base/parallel.h"
#include "kernel/branch_kernel.h"
#include "kernel/log_kernel.h"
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

// One Newton pass of the single-branch likelihood over npatt patterns in four rate classes (13
// terms a pattern), block by block as the likelihood runs it: the values and their logs
// (derivs 0), or the values with both derivatives and their weighted sums (derivs 1). A pass
// that fits the first-level cache (a few hundred patterns) runs at the arithmetic's speed; at the
// size of a real alignment it reads its terms from the second-level cache or beyond.
void BM_BranchPass(benchmark::State& state) {
  const int npatt = static_cast<int>(state.range(0));
  const bool derivs = state.range(1) != 0;
  const bool best = state.range(2) != 0;
  const tavlik::BranchKernel& k =
      best ? tavlik::best_branch_kernel() : tavlik::scalar_branch_kernel();
  const tavlik::LogKernel& lk = best ? tavlik::best_log_kernel() : tavlik::scalar_log_kernel();
  constexpr int kTerms = 13, kBlock = 128;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(0.01, 1.0);
  std::vector<double> A(static_cast<size_t>(npatt) * kTerms), f(npatt), w(npatt, 1.0);
  std::vector<double> E(3 * (kTerms - 1));
  for (auto* v : {&A, &E})
    for (auto& x : *v) x = u(rng);
  double d1[kBlock], d2[kBlock], lg[kBlock], sums[2];
  for (auto _ : state) {
    double total = 0;
    for (int h0 = 0; h0 < npatt; h0 += kBlock) {
      const int nh = std::min(kBlock, npatt - h0);
      const double* block = A.data() + static_cast<size_t>(h0) * kTerms;
      if (derivs) {
        k.derivatives(f.data() + h0, d1, d2, block, kTerms, E.data(), nh);
        k.derivative_sums(sums, f.data() + h0, d1, d2, w.data() + h0, nh);
        total += sums[0] + sums[1];
      } else {
        k.values(f.data() + h0, block, kTerms, E.data(), nh);
        lk.log_block(lg, f.data() + h0, nh);
        total += lk.weighted_sum(w.data() + h0, lg, nh);
      }
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * npatt);
  state.SetLabel(k.name);
}

// One loop of the thread pool as a single-branch pass shares it out: 58 blocks in chunks of 2 over
// `threads` threads, each block a few hundred nanoseconds of arithmetic (range(1) iterations of a
// dependent multiply-add), so that what is measured is mostly the posting, the claims and the
// waiting of a loop of a few microseconds.
void BM_PoolLoop(benchmark::State& state) {
  tavlik::ThreadPool pool;
  const int threads = static_cast<int>(state.range(0));
  const int spin = static_cast<int>(state.range(1));
  constexpr int kBlocks = 58;
  std::vector<double> sums(kBlocks);
  for (auto _ : state) {
    pool.run(threads, kBlocks, 2, [&](int, int lo, int hi) {
      for (int b = lo; b < hi; b++) {
        double x = b;
        for (int i = 0; i < spin; i++) x = x * 0.999999 + 1e-9;
        sums[b] = x;
      }
    });
    benchmark::DoNotOptimize(sums.data());
  }
}

BENCHMARK(BM_PoolLoop)->ArgsProduct({{1, 2, 4}, {0, 200}})->UseRealTime();
BENCHMARK(BM_PairInner)->ArgsProduct({{2000}, {0, 1, 2}});
BENCHMARK(BM_BranchPass)->ArgsProduct({{256, 7366}, {0, 1}, {0, 1}});
BENCHMARK(BM_PairTips)->ArgsProduct({{128, 2000}, {0, 1, 2}});
BENCHMARK(BM_PairTipInner)->ArgsProduct({{2000}, {0, 1, 2}});
BENCHMARK(BM_InnerNodeTwoInnerChildren<false>)->Arg(2000)->Arg(10000);
BENCHMARK(BM_InnerNodeTwoInnerChildren<true>)->Arg(2000)->Arg(10000);
BENCHMARK(BM_InnerNodeTwoCleanTips<false>)->Arg(2000)->Arg(10000);
BENCHMARK(BM_InnerNodeTwoCleanTips<true>)->Arg(2000)->Arg(10000);

}  // namespace
