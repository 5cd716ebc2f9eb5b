// A data set of the size users bring: a generated alignment of 2000 sequences x 3000 sites
// (HKY85, kappa 4, gamma shape 0.5 with 4 classes, on a random unrooted tree) written to a file.
//
// In the program's own process: reading the file, compressing it into patterns, the distance
// matrix and one full likelihood evaluation, at 1 and 4 threads.
//
// The whole program as users run it (runmode 0, the true topology): wall time and the peak
// resident memory of the run (counter peak_MB), at 1 and 4 threads (nthreads set in the control
// file):
//   - BM_FitBranchesKappaAlpha: branch lengths, kappa and alpha estimated with method = 1 (the
//     branch-by-branch optimiser); a run that stops is skipped with its last console line;
//   - BM_FitKappaAlphaOnTreeLengths: the tree's branch lengths kept, kappa and alpha estimated
//     with method = 0 (everything but the branch-length search).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/file_handle.h"
#include "base/run_options.h"
#include "data/sequence_data.h"
#include "data/sequence_reader.h"
#include "data/site_patterns.h"
#include "distance/distance_matrix.h"
#include "likelihood/likelihood.h"
#include "likelihood/parameters.h"
#include "model/rate_classes.h"
#include "model/rate_matrix.h"
#include "tree/tree_reader.h"
#include "tree/tree_writer.h"

namespace {

using namespace tavlik;

constexpr int kSequences = 2000, kSites = 3000;

std::string name_of(int i) {
  std::string name(1, 's');
  name += std::to_string(i + 1);
  return name;
}

/// A random unrooted tree of s1..sn in parenthesis form.
std::string random_tree_text(int ns, std::mt19937& rng) {
  std::vector<std::string> parts;
  for (int i = 0; i < ns; i++) parts.push_back(name_of(i));
  while (parts.size() > 3) {
    const size_t a = rng() % parts.size();
    std::string left = parts[a];
    parts.erase(parts.begin() + static_cast<long>(a));
    const size_t b = rng() % parts.size();
    std::string joined(1, '(');
    joined += left;
    joined += ',';
    joined += parts[b];
    joined += ')';
    parts[b] = std::move(joined);
  }
  std::string text = "(" + parts[0] + "," + parts[1] + "," + parts[2] + ");";
  return text;
}

/// The generated files in a folder of their own: "seq.nuc" (sequential layout) and "tree.trees"
/// (the true tree with its branch lengths).
struct ScaleFiles {
  std::string dir;
  std::FILE* quiet = std::fopen("/dev/null", "w");
  Console console{quiet, stdin};

  ScaleFiles() {
    char tmpl[] = "/tmp/tavlik_bench_scale_XXXXXX";
    dir = mkdtemp(tmpl);
    std::mt19937 gen(20262000u);
    RunOptions com;
    com.model = HKY85;
    SequenceData names;
    names.ns = kSequences;
    for (int i = 0; i < kSequences; i++) names.seq_names.push_back(name_of(i));
    TreeState tree(kSequences);
    FileHandle text(std::tmpfile());
    std::fputs(random_tree_text(kSequences, gen).c_str(), text.get());
    std::rewind(text.get());
    int haslength = 0;
    ReadaTreeN(text.get(), tree, names, haslength, false, console);
    std::uniform_real_distribution<double> len(0.005, 0.05), u(0, 1);
    for (int v = 0; v < tree.tree.nnode; v++) tree.nodes[v].blength = len(gen);

    // P(t) of every branch at every rate class, then the sites from the root down.
    const double pi[4] = {0.22, 0.28, 0.3, 0.2};
    ModelState model;
    SpectrumTN93(model, HKY85, 4, 4, pi);
    const PMatContext pc{model, com, pi, console};
    RateClasses classes;
    GammaCategories(classes.freqK.data(), classes.rK.data(), 0.5, 0.5, 4);
    std::vector<std::array<double, 16>> P(static_cast<size_t>(tree.tree.nnode) * 4);
    for (int v = 0; v < tree.tree.nnode; v++)
      for (int k = 0; k < 4; k++)
        BranchPMat(P[static_cast<size_t>(v) * 4 + k].data(), tree.nodes[v].blength * classes.rK[k],
                   BranchValues{}, pc);
    std::vector<std::string> seqs(kSequences, std::string(kSites, 'T'));
    std::vector<int> state(static_cast<size_t>(tree.tree.nnode));
    for (int s = 0; s < kSites; s++) {
      const int k = static_cast<int>(gen() % 4);
      for (int v : tree.preorder) {
        const int parent = tree.nodes[v].parent;
        const double* row =
            parent < 0 ? pi : P[static_cast<size_t>(v) * 4 + k].data() + state[parent] * 4;
        double c = 0;
        const double q = u(gen);
        int b = 0;
        while (b < 3 && q >= (c += row[b])) b++;
        state[v] = b;
        if (v < kSequences) seqs[v][s] = "TCAG"[b];
      }
    }
    FileHandle seq_file;
    seq_file.open(dir + "/seq.nuc", "w");
    std::fprintf(seq_file.get(), "%d %d\n", kSequences, kSites);
    for (int i = 0; i < kSequences; i++)
      std::fprintf(seq_file.get(), "%s  %s\n", name_of(i).c_str(), seqs[i].c_str());
    FileHandle tree_file;
    tree_file.open(dir + "/tree.trees", "w");
    std::fprintf(tree_file.get(), "%d 1\n", kSequences);
    WriteTree(tree_file.get(), tree, names.seq_names, true, true, TreeWriteOptions{});
    std::fprintf(tree_file.get(), "\n");
  }
  ~ScaleFiles() {
    std::fclose(quiet);
    std::system(("rm -rf " + dir).c_str());
  }
  std::string file(const char* name) const { return dir + "/" + name; }
};

const ScaleFiles& files() {
  static const ScaleFiles f;
  return f;
}

/// The data set as read and compressed, with options of the fit.
struct ReadData {
  RunOptions com;
  SequenceData data;
  ReadData() {
    com.model = HKY85;
    com.kappa = 4;
    com.alpha = 0.5;
    com.ncatG = 4;
    com.fix_alpha = 0;
    com.alpha_count = 1;
    FileHandle f;
    f.open(files().file("seq.nuc"), "r");
    ReadSeq(com, data, files().console, nullptr, f.get());
    Initialize(com, data, files().console, nullptr);
  }
};

const ReadData& read_data() {
  static const ReadData d;
  return d;
}

double peak_mb_of_this_process() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024;
}

void BM_ReadSeq(benchmark::State& state) {
  const ScaleFiles& f = files();
  SequenceData data;
  for (auto _ : state) {
    RunOptions com;
    FileHandle in;
    in.open(f.file("seq.nuc"), "r");
    ReadSeq(com, data, f.console, nullptr, in.get());
  }
  state.counters["ns"] = data.ns;
  state.counters["ls"] = data.ls;
}

void BM_CompressPatterns(benchmark::State& state) {
  const ScaleFiles& f = files();
  RunOptions com;
  com.model = HKY85;
  FileHandle in;
  in.open(f.file("seq.nuc"), "r");
  SequenceData read;
  ReadSeq(com, read, f.console, nullptr, in.get());
  SequenceData data;
  for (auto _ : state) {
    state.PauseTiming();
    data = read;
    state.ResumeTiming();
    Initialize(com, data, f.console, nullptr);
  }
  state.counters["patterns"] = data.npatt;
}

void BM_DistanceMatrix(benchmark::State& state) {
  const ReadData& d = read_data();
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(compute_distance_matrix(d.data, 1, HKY85, 0, threads));
  state.counters["pairs"] = static_cast<double>(pair_index(d.data.ns, 0));
}

/// One full evaluation at state.range(0) threads; with state.range(1) = 1 in scratch (as the
/// evaluations of kappa and alpha run), 2 in scratch with every pattern computed at every node
/// (no use of repeated columns), 0 with every node's partials kept.
void BM_FullLikelihood(benchmark::State& state) {
  const ScaleFiles& f = files();
  ReadData d = read_data();
  d.com.nthreads = static_cast<int>(state.range(0));
  TreeState tree(d.data.ns);
  FileHandle in;
  in.open(f.file("tree.trees"), "r");
  int ntree = 0, haslength = 0;
  bool nexus = false;
  ReadTreeFileHeader(in.get(), d.data.ns, ntree, nexus, false, f.console);
  ReadaTreeN(in.get(), tree, d.data, haslength, true, f.console);
  ModelState model;
  RateClasses classes;
  RandomState rng;
  OptimizerState opt;
  LikelihoodContext ctx(d.com, d.data, tree, model, classes, rng, f.console, opt);
  ctx.store.incremental = false;
  ctx.store.keep_partials = state.range(1) == 0;
  ctx.store.repeats.enabled = state.range(1) != 2;
  AssignPartials(ctx);
  std::vector<double> x(max_param_count(d.data));
  int from_file = 0;
  InitParams(ctx, x.data(), &from_file);
  for (int v = 0; v < tree.tree.nnode; v++)
    if (v != tree.tree.root) x[tree.nodes[v].branch_no] = tree.nodes[v].blength;
  x[d.com.ntime] = 4;
  x[d.com.ntime + 1] = 0.5;
  double lnL = 0;
  for (auto _ : state) benchmark::DoNotOptimize(lnL = -lfundG(ctx, x.data(), d.com.np));
  state.counters["lnL"] = lnL;
  state.counters["np"] = d.com.np;
  state.counters["peak_MB"] = peak_mb_of_this_process();
}

/// Runs the program in the files' folder on a control file with `options`, feeding `answer` to
/// its question; sets the manual time and the peak memory of the run, or skips with the last
/// line it printed when it fails.
void run_program(benchmark::State& state, const std::string& options, const std::string& answer) {
  const ScaleFiles& f = files();
  const std::string ctl = f.file("bench.ctl");
  {
    FileHandle c;
    c.open(ctl, "w");
    std::fprintf(c.get(),
                 "seqfile = seq.nuc\noutfile = out.txt\ntreefile = tree.trees\nnoisy = 0\n"
                 "verbose = 0\nrunmode = 0\nmodel = 4\nkappa = 2\nfix_alpha = 0\nalpha = 0.3\n"
                 "ncatG = 4\nnthreads = %d\n%s",
                 static_cast<int>(state.range(0)), options.c_str());
    FileHandle a;
    a.open(f.file("answer.txt"), "w");
    std::fputs(answer.c_str(), a.get());
  }
  double peak_mb = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(f.dir.c_str()) != 0) _exit(127);
      if (!std::freopen("answer.txt", "r", stdin) || !std::freopen("console.txt", "w", stdout))
        _exit(127);
      execl(TAVLIK_BINARY, TAVLIK_BINARY, "bench.ctl", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    peak_mb = static_cast<double>(usage.ru_maxrss) / 1024;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::string last, line;
      FileHandle out;
      if (out.open(f.file("console.txt"), "r")) {
        for (int c; (c = std::fgetc(out.get())) != EOF;) {
          if (c == '\n') {
            if (!line.empty()) last = line;
            line.clear();
          } else {
            line.push_back(static_cast<char>(c));
          }
        }
        if (!line.empty()) last = line;
      }
      state.SkipWithError(("the run stopped: " + last).c_str());
      break;
    }
  }
  state.counters["peak_MB"] = peak_mb;
}

void BM_FitBranchesKappaAlpha(benchmark::State& state) {
  run_program(state, "method = 1\n", "0\n");  // the tree's lengths ignored: all estimated
}

void BM_FitKappaAlphaOnTreeLengths(benchmark::State& state) {
  run_program(state, "method = 0\n", "2\n");  // the tree's lengths kept
}

BENCHMARK(BM_ReadSeq)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressPatterns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DistanceMatrix)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullLikelihood)
    ->ArgsProduct({{1, 4}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FitBranchesKappaAlpha)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_FitKappaAlphaOnTreeLengths)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
