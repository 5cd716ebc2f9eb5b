// One full likelihood evaluation and one finite-difference gradient over every parameter on
// generated HKY85 + gamma(4) alignments (60 x 10000 and 250 x 2000), with and without the
// incremental re-evaluation of changed branches.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "data/site_patterns.h"
#include "model/likelihood.h"
#include "model/parameters.h"
#include "model/rate_matrix.h"
#include "optim/ming2.h"
#include "tree/tree_reader.h"

namespace {

using namespace tavlik;

std::string random_tree_text(int ns, std::mt19937& rng) {
  std::vector<std::string> parts;
  for (int i = 0; i < ns; i++) parts.push_back("s" + std::to_string(i + 1));
  while (parts.size() > 3) {
    const size_t a = rng() % parts.size();
    std::string left = parts[a];
    parts.erase(parts.begin() + static_cast<long>(a));
    const size_t b = rng() % parts.size();
    parts[b] = "(" + left + "," + parts[b] + ")";
  }
  return "(" + parts[0] + "," + parts[1] + "," + parts[2] + ");";
}

/// A run of ns sequences x ls sites simulated on a random tree under HKY85 + gamma(4), with its
/// patterns compressed, ready to evaluate at the simulation's parameters.
struct BenchRun {
  RunOptions com;
  SequenceData data;
  TreeState tree;
  ModelState model;
  RateClasses classes;
  RandomState rng;
  OptimizerState opt;
  std::FILE* quiet = std::fopen("/dev/null", "w");
  std::unique_ptr<LikelihoodContext> ctx;
  std::vector<double> x = std::vector<double>(kMaxParams);

  BenchRun(int ns, int ls) : tree(ns) {
    std::mt19937 gen(20261222u + ns);
    com.model = HKY85;
    com.kappa = 4;
    com.alpha = 0.5;
    com.fix_alpha = 0;
    com.alpha_count = 1;
    com.cleandata = 1;
    com.gene_rate.fill(1.0);
    data.ns = ns;
    data.ls = ls;
    data.ngene = 1;
    data.lgene[0] = ls;
    data.site_pattern.assign(ls, 0);
    data.pattern_weight.assign(ls, 0);
    for (int i = 0; i < ns; i++) data.seq_names.push_back("s" + std::to_string(i + 1));
    std::FILE* f = std::tmpfile();
    const std::string text = random_tree_text(ns, gen);
    std::fputs(text.c_str(), f);
    std::rewind(f);
    int haslength = 0;
    const Console console{quiet, stdin};
    ReadaTreeN(f, tree, data, haslength, false, console);
    std::fclose(f);
    std::uniform_real_distribution<double> len(0.01, 0.15), u(0, 1);
    for (int v = 0; v < tree.tree.nnode; v++) tree.nodes[v].blength = len(gen);
    // Simulate: gamma(0.5) site rates, the root drawn from pi, HKY85 down the tree.
    const double pi[4] = {0.2, 0.3, 0.3, 0.2};
    data.pi = {0.2, 0.3, 0.3, 0.2};
    SpectrumTN93(model, HKY85, com.kappa, com.kappa, pi);
    const PMatContext pc{model, com, pi, console};
    std::gamma_distribution<double> gamma(0.5, 2.0);
    data.seqs.assign(ns, std::string(ls, 'T'));
    std::vector<int> state(tree.tree.nnode);
    double P[16];
    for (int s = 0; s < ls; s++) {
      const double r = gamma(gen);
      for (int v : tree.preorder) {
        const int parent = tree.nodes[v].parent;
        const double* row = pi;
        if (parent >= 0) {
          BranchPMat(P, tree.nodes[v].blength * r, BranchValues{}, pc);
          row = P + state[parent] * 4;
        }
        double c = 0, q = u(gen);
        int b = 0;
        while (b < 3 && q >= (c += row[b])) b++;
        state[v] = b;
        if (v < ns) data.seqs[v][s] = "TCAG"[b];
      }
    }
    Initialize(com, data, console, nullptr);
    data.pi = {0.2, 0.3, 0.3, 0.2};
    ctx = std::make_unique<LikelihoodContext>(
        LikelihoodContext{com, data, tree, model, classes, rng, console, nullptr, nullptr, opt, {}, {}});
    AssignPartials(*ctx);
    int from_file = 0;
    InitParams(*ctx, x.data(), &from_file);
    for (int b = 0; b < com.ntime; b++) x[b] = tree.nodes[tree.tree.branch_nodes[b][1]].blength;
    x[com.ntime] = 4;
    x[com.ntime + 1] = 0.5;
  }
  ~BenchRun() { std::fclose(quiet); }
};

BenchRun& run_of(int ns) {
  static BenchRun small(60, 10000), large(250, 2000);
  return ns == 60 ? small : large;
}

void BM_lfundG(benchmark::State& state) {
  BenchRun& r = run_of(static_cast<int>(state.range(0)));
  r.ctx->store.incremental = false;
  for (auto _ : state) benchmark::DoNotOptimize(lfundG(*r.ctx, r.x.data(), r.com.np));
  state.counters["patterns"] = r.data.npatt;
  state.counters["np"] = r.com.np;
}

void BM_FDGradient(benchmark::State& state) {
  BenchRun& r = run_of(static_cast<int>(state.range(0)));
  r.ctx->store.incremental = state.range(1) != 0;
  const int np = r.com.np;
  std::vector<double> g(np), space(2 * np);
  std::vector<int> xmark(np, 0);
  auto fun = [&](const double* x, int n) { return lfundG(*r.ctx, x, n); };
  const double f0 = fun(r.x.data(), np);
  r.opt.SIZEp = 10;  // forward differences, as in the optimiser's early rounds
  for (auto _ : state) {
    FDGradient(np, r.x.data(), f0, g.data(), fun, space.data(), xmark.data(), r.opt,
               r.com.Small_Diff);
    benchmark::DoNotOptimize(g.data());
  }
  state.SetLabel(state.range(1) ? "incremental" : "full evaluations");
  state.counters["np"] = np;
}

BENCHMARK(BM_lfundG)->Arg(60)->Arg(250)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FDGradient)
    ->Args({60, 0})
    ->Args({60, 1})
    ->Args({250, 0})
    ->Args({250, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
