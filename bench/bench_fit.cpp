// A whole fixed-tree fit as runmode 0 does it: branch lengths, kappa and alpha estimated together
// by ming2 on the discrete-gamma likelihood, from the usual starting values, on a generated
// 60 x 10000 HKY85 + gamma(4) alignment and its true tree. Reports the likelihood calls per fit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "data/site_patterns.h"
#include "model/likelihood.h"
#include "model/parameters.h"
#include "model/rate_classes.h"
#include "model/rate_matrix.h"
#include "optim/ming2.h"
#include "tree/tree_reader.h"

namespace {

using namespace tavlik;

std::string name_of(int i) {
  std::string name(1, 's');
  name += std::to_string(i + 1);
  return name;
}

/// A random unrooted tree of s1..sn in parenthesis form (strings built by appending).
std::string random_tree_text(int ns, std::mt19937& rng) {
  std::vector<std::string> parts;
  for (int i = 0; i < ns; i++) parts.push_back(name_of(i));
  auto joined = [](const std::vector<std::string>& v) {
    std::string s(1, '(');
    for (size_t i = 0; i < v.size(); i++) {
      if (i) s.push_back(',');
      s += v[i];
    }
    s.push_back(')');
    return s;
  };
  while (parts.size() > 3) {
    const size_t a = rng() % parts.size();
    std::string left = parts[a];
    parts.erase(parts.begin() + static_cast<long>(a));
    const size_t b = rng() % parts.size();
    parts[b] = joined({left, parts[b]});
  }
  std::string text = joined(parts);
  text.push_back(';');
  return text;
}

/// ns sequences x ls sites simulated under HKY85 (kappa 4) with discrete gamma(0.5, 4) rates on a
/// random unrooted tree, compressed into patterns.
struct FitRun {
  RunOptions com;
  SequenceData data;
  TreeState tree;
  ModelState model;
  RateClasses classes;
  RandomState rng;
  OptimizerState opt;
  std::FILE* quiet = std::fopen("/dev/null", "w");
  std::unique_ptr<LikelihoodContext> ctx;

  FitRun(int ns, int ls) : tree(ns) {
    std::mt19937 gen(20261222u);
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
    for (int i = 0; i < ns; i++) data.seq_names.push_back(name_of(i));
    const Console console{quiet, stdin};
    std::FILE* f = std::tmpfile();
    const std::string text = random_tree_text(ns, gen);
    std::fputs(text.c_str(), f);
    std::rewind(f);
    int haslength = 0;
    ReadaTreeN(f, tree, data, haslength, false, console);
    std::fclose(f);
    std::uniform_real_distribution<double> len(0.01, 0.15), u(0, 1);
    for (int v = 0; v < tree.tree.nnode; v++) tree.nodes[v].blength = len(gen);

    const double pi[4] = {0.2, 0.3, 0.3, 0.2};
    SpectrumTN93(model, HKY85, com.kappa, com.kappa, pi);
    const PMatContext pc{model, com, pi, console};
    RateClasses truth;
    GammaCategories(truth.freqK.data(), truth.rK.data(), com.alpha, com.alpha, 4);
    data.seqs.assign(ns, std::string(ls, 'T'));
    std::vector<int> state(tree.tree.nnode);
    double P[16];
    for (int s = 0; s < ls; s++) {
      const double r = truth.rK[gen() % 4];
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
    // The control file's starting values.
    com.kappa = 2;
    com.alpha = 0.3;
    ctx = std::make_unique<LikelihoodContext>(LikelihoodContext{
        com, data, tree, model, classes, rng, console, nullptr, nullptr, opt, {}, {}});
  }
  ~FitRun() { std::fclose(quiet); }
};

void BM_FixedTreeFit(benchmark::State& state) {
  static FitRun run(60, 10000);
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
    ParamBounds(ctx, np, reinterpret_cast<double(*)[2]>(xb.data()));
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
