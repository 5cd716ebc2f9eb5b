// Time of the parsimony length of a 100-tip tree over 2000 patterns (Fitch sets and state
// lists; items are node x pattern updates) and of a whole parsimony stepwise addition on those
// data (items are candidate insertions).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "search/parsimony.h"

namespace {

constexpr int kSpecies = 100;
constexpr int kPatterns = 2000;

// Related clean sequences: each copies an earlier one with 5% of its sites changed.
tavlik::SequenceData related_data() {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> base(0, 3);
  std::uniform_real_distribution<double> u(0, 1);
  tavlik::SequenceData d;
  d.ns = kSpecies;
  d.npatt = d.ls = kPatterns;
  d.pattern_weight.assign(kPatterns, 1.0);
  d.seqs.assign(kSpecies, std::string(kPatterns, '\0'));
  for (char& c : d.seqs[0]) c = static_cast<char>(base(rng));
  for (int i = 1; i < kSpecies; i++) {
    d.seqs[i] = d.seqs[std::uniform_int_distribution<int>(0, i - 1)(rng)];
    for (char& c : d.seqs[i])
      if (u(rng) < 0.05) c = static_cast<char>(base(rng));
  }
  d.seq_names.assign(kSpecies, "s");
  return d;
}

tavlik::TreeState stepwise_tree(const tavlik::SequenceData& d) {
  tavlik::TreeState t(d.ns);
  tavlik::RunOptions com;
  tavlik::RandomState rng;
  tavlik::StepwiseAdditionMP(t, d, com, rng, tavlik::Console{});
  return t;
}

void length(benchmark::State& state, tavlik::ParsimonyMode mode) {
  const tavlik::SequenceData d = related_data();
  const tavlik::TreeState t = stepwise_tree(d);
  tavlik::ParsimonyScratch scratch;
  for (auto _ : state) benchmark::DoNotOptimize(tavlik::TreeLengthMP(t, d, scratch, mode));
  state.SetItemsProcessed(state.iterations() * t.tree.nnode * d.npatt);
}

void BM_TreeLengthSets(benchmark::State& state) {
  length(state, tavlik::ParsimonyMode::kSets);
}
void BM_TreeLengthLists(benchmark::State& state) {
  length(state, tavlik::ParsimonyMode::kLists);
}

void BM_StepwiseAdditionMP(benchmark::State& state) {
  const tavlik::SequenceData d = related_data();
  for (auto _ : state) benchmark::DoNotOptimize(stepwise_tree(d).tree.lnL);
  // Stage of species is tries 2 * is - 3 branches.
  long candidates = 0;
  for (int is = 3; is < kSpecies; is++) candidates += 2 * is - 3;
  state.SetItemsProcessed(state.iterations() * candidates);
}

BENCHMARK(BM_TreeLengthSets)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TreeLengthLists)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StepwiseAdditionMP)->Unit(benchmark::kMillisecond);

}  // namespace
