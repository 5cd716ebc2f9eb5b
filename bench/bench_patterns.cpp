// Time of compressing an alignment of 500 sequences x 100000 sites into site patterns: a
// realistic case (related sequences, so many sites repeat a column) and the worst case (every
// column distinct); and of reading that alignment from a file. Items processed are sites.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "data/sequence_reader.h"
#include "data/site_patterns.h"

namespace {

constexpr int kSequences = 500;
constexpr int kSites = 100000;
constexpr char kBases[] = "TCAG";

// Related sequences: each column copies one of a few hundred ancestral columns, with a rare
// change, so most sites repeat an earlier column.
tavlik::SequenceData related_alignment() {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> base(0, 3), row(0, kSequences - 1), pool_pick(0, 299);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<std::string> pool(300, std::string(kSequences, 'T'));
  for (auto& col : pool)
    for (char& c : col) c = kBases[base(rng)];
  tavlik::SequenceData d;
  d.ns = kSequences;
  d.ls = kSites;
  d.seqs.assign(kSequences, std::string(kSites, 'T'));
  for (int h = 0; h < kSites; h++) {
    const std::string& col = pool[pool_pick(rng)];
    for (int j = 0; j < kSequences; j++) d.seqs[j][h] = col[j];
    if (u(rng) < 0.2) d.seqs[row(rng)][h] = kBases[base(rng)];
  }
  return d;
}

// Independent random characters: every column is new.
tavlik::SequenceData distinct_alignment() {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> base(0, 3);
  tavlik::SequenceData d;
  d.ns = kSequences;
  d.ls = kSites;
  d.seqs.assign(kSequences, std::string(kSites, 'T'));
  for (auto& s : d.seqs)
    for (char& c : s) c = kBases[base(rng)];
  return d;
}

void finish(tavlik::SequenceData& d) {
  d.ngene = 1;
  d.site_pattern.assign(d.ls, 0);
  d.pattern_weight.assign(d.ls, 0);
  d.seq_names.assign(d.ns, "s");
}

void run(benchmark::State& state, const tavlik::SequenceData& input) {
  const tavlik::RunOptions com;
  std::FILE* sink = std::tmpfile();
  const tavlik::Console console{sink, nullptr};
  for (auto _ : state) {
    state.PauseTiming();
    tavlik::SequenceData d = input;
    state.ResumeTiming();
    tavlik::CompressPatterns(com, d, console, nullptr);
    benchmark::DoNotOptimize(d.npatt);
    state.counters["patterns"] = d.npatt;
  }
  state.SetItemsProcessed(state.iterations() * input.ls);
  std::fclose(sink);
}

void BM_CompressRelated(benchmark::State& state) {
  static tavlik::SequenceData input = [] {
    auto d = related_alignment();
    finish(d);
    return d;
  }();
  run(state, input);
}

void BM_CompressAllDistinct(benchmark::State& state) {
  static tavlik::SequenceData input = [] {
    auto d = distinct_alignment();
    finish(d);
    return d;
  }();
  run(state, input);
}

// ReadSeq on the related alignment written in the sequential layout, one line per sequence.
void BM_ReadSeq(benchmark::State& state) {
  const tavlik::SequenceData input = related_alignment();
  std::FILE* f = std::tmpfile();
  std::fprintf(f, "%d %d\n", input.ns, input.ls);
  for (int j = 0; j < input.ns; j++) std::fprintf(f, "seq%d  %s\n", j + 1, input.seqs[j].c_str());
  std::FILE* sink = std::tmpfile();
  const tavlik::Console console{sink, nullptr};
  for (auto _ : state) {
    std::rewind(f);
    tavlik::RunOptions com;
    tavlik::SequenceData d;
    tavlik::ReadSeq(com, d, console, nullptr, f);
    benchmark::DoNotOptimize(d.ls);
  }
  state.SetItemsProcessed(state.iterations() * input.ls);
  std::fclose(f);
  std::fclose(sink);
}

}  // namespace

BENCHMARK(BM_ReadSeq)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressRelated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressAllDistinct)->Unit(benchmark::kMillisecond);
