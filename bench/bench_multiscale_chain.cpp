// The whole multiscale chain (site matrix, 100000 replicates over ten scales, BP, PP, the MC
// group, the AU test with its confidence limits, the table) on a generated site log-likelihood
// file of 5 trees x 10000 sites (6000 distinct patterns), at one thread and at every hardware
// thread.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "compare/multiscale_chain.h"
#include "driver/lnf_file.h"

namespace {

using namespace tavlik;

constexpr int kTrees = 5, kSites = 10000, kPatterns = 6000;

// A folder holding the lnf file, made once and removed when the program ends.
struct ChainFolder {
  std::string path;
  ~ChainFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::string& chain_folder() {
  static const ChainFolder dir{[] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tavlik-bench-chain-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    std::mt19937 gen(1);
    std::vector<double> weight(kPatterns, 1.0);
    std::uniform_int_distribution<int> pick(0, kPatterns - 1);
    for (int k = kPatterns; k < kSites; k++) weight[pick(gen)] += 1;
    std::uniform_real_distribution<double> base(-14, -2);
    std::normal_distribution<double> diff(0, 0.3);
    std::vector<double> b(kPatterns);
    for (double& v : b) v = base(gen);
    std::FILE* f = std::fopen((pattern + "/lnf").c_str(), "w");
    write_lnf_header(f, kTrees, kSites, kPatterns);
    for (int t = 0; t < kTrees; t++) {
      write_lnf_tree(f, t);
      for (int p = 0; p < kPatterns; p++) {
        const double v = t == 0 ? b[p] : b[p] - 0.001 * t + diff(gen);
        std::fprintf(f, "\n%6d %6.0f %12.6f %9.2f  ACGTACGTACGTACGTACGT", p + 1, weight[p], v,
                     std::exp(v) * kSites);
      }
    }
    std::fclose(f);
    return pattern;
  }()};
  return dir.path;
}

void BM_MultiscaleChain(benchmark::State& state) {
  const std::string& dir = chain_folder();
  std::FILE* quiet = std::fopen("/dev/null", "w");
  std::FILE* pvalues = std::fopen("/dev/null", "w");
  ChainSetup setup;
  setup.console = quiet;
  setup.pvalues = pvalues;
  setup.nthreads = static_cast<int>(state.range(0));
  setup.base = dir + "/lnf";
  for (auto _ : state) {
    MultiscaleChainState chain;
    RunMultiscaleChain(chain, setup);
  }
  state.counters["threads"] = thread_count(setup.nthreads);
  std::fclose(quiet);
  std::fclose(pvalues);
}

BENCHMARK(BM_MultiscaleChain)->Arg(1)->Arg(0)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
