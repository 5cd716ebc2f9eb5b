// Stage 3 of the multiscale chain: BP, PP, the MC group and the AU test from the replicates.
#include <cmath>
#include <vector>

#include "compare/au_test.h"
#include "compare/multiscale_chain.h"
#include "compare/replicate_statistics.h"
#include "compare/result_files.h"
#include "compare/support/binary_forms.h"
#include "compare/support/file_names.h"

namespace tavlik {
namespace {

constexpr const char* kRevision = "quibet 1.0 (tavlik): multiscale bootstrap tests";

// The replicate file as stage 2 writes it.
struct ReplicateFile {
  std::vector<double> observed;
  std::vector<double> scales;
  std::vector<int> counts;
  std::vector<ChainMatrix> replicates;
};

// Must follow the block order of run_replicate_stage. The number of scales is stored a second time
// after the counts, and a mismatch there stops the run before any matrix is read.
ReplicateFile read_replicate_file(ChainConsole& console, const std::string& base) {
  ReplicateFile r;
  std::string name;
  FileHandle f = open_with_extension(base, ".rmt", "rb", &name);
  console.print("\n# reading %s", name.c_str());
  int m = 0, nk = 0;
  r.observed = read_bvec(console, f.get(), m);
  r.scales = read_bvec(console, f.get(), nk);
  int ncounts = nk;
  r.counts = read_bivec(console, f.get(), ncounts);
  if (read_bint(f.get()) != nk) terminate_with_message("wrong size in rmt");
  for (int k = 0; k < nk; k++) {
    int rows = m, cols = r.counts[k];
    r.replicates.push_back(read_bmat(f.get(), rows, cols));
    r.counts[k] = cols;  // the replicates actually held (a count <= 0 accepts any)
    console.print(".");
  }
  return r;
}

// The scale closest to 1 (the first on ties).
int reference_scale(const std::vector<double>& scales) {
  int best = 0;
  for (int k = 1; k < static_cast<int>(scales.size()); k++)
    if (std::fabs(scales[k] - 1) < std::fabs(scales[best] - 1)) best = k;
  return best;
}

}  // namespace

// The order of the tests matters, because they share the replicate matrices and change them in
// place. mc_tests takes the reference scale as read, the bootstrap probabilities take the
// statistics that replace it, and au_test comes last because it sorts each item's row on its own,
// after which a column no longer belongs to one replicate.
void run_test_stage(ChainConsole& console, MultiscaleChainState& state, const std::string& base,
                    int threads) {
  console.print("\n# %s", kRevision);
  state.write_vt = false;
  console.print("\n# rmt mode");

  ReplicateFile rf = read_replicate_file(console, base);
  const int nk = static_cast<int>(rf.scales.size());
  const int m_all = static_cast<int>(rf.observed.size());
  console.print("\n# K:%d", nk);
  console.print("\n# R:");
  for (double r : rf.scales) console.print("%g ", r);
  console.print("\n# B:");
  for (int b : rf.counts) console.print("%d ", b);
  console.print("\n# M:%d", m_all);
  // With no scales there is no reference scale to index, so the stage ends without writing result
  // files.
  if (nk == 0) {
    console.print("\n# terminate quibet normally\n");
    console.flush();
    return;
  }

  const int k0 = reference_scale(rf.scales);
  // The counter lives in the shared state, so this line is printed for the first data set only.
  if (state.reference_choices++ == 0)
    console.print("\n# I0:%d R0:%g B0:%d", k0 + 1, rf.scales[k0], rf.counts[k0]);

  ChainResults res;
  // The multiscale model has two parameters and needs at least two scales; with one, the AU
  // columns and the .ci file are left out.
  res.has_au = nk >= 2;
  console.print("\n# generate the identity association");
  // Zero stands for all items. The number is kept in the state, so a later data set with more
  // items is cut to it: after a first set of 5, a set of 8 is tested on its first 5.
  if (state.items_tested == 0 || state.items_tested > m_all) state.items_tested = m_all;
  const int m = state.items_tested;
  console.print("\n# CM:%d", m_all);
  if (m_all > m) console.print(" -> %d", m);

  std::vector<double> observed(rf.observed.begin(), rf.observed.begin() + m);
  res.items.resize(static_cast<std::size_t>(m));
  for (int i = 0; i < m; i++) res.items[i] = i;
  res.stat = observed_statistics(observed);
  res.pp = posterior_probabilities(observed);
  // Has to run before the loop below, which overwrites these replicates with their statistics.
  res.mc = mc_tests(console, rf.replicates[k0], m, observed, threads);

  console.print("\n# calculate replicates of the statistics");
  for (int k = 0; k < nk; k++) {
    statistics_of_replicates(rf.replicates[k], m, threads);
    print_progress_dot(console);
  }

  console.print("\n# BP-TEST STARTS");
  console.print("\n# calculating the bootstrap p-values");
  res.bp = bootstrap_probabilities(rf.replicates[k0], m, res.bp_se);
  console.print("\n# BP-TEST DONE");

  if (res.has_au) res.au = au_test(console, rf.replicates, m, rf.scales, rf.counts, k0, threads);
  write_pv_file(console, base, res);
  if (res.has_au) write_ci_file(console, base, res);
  console.print("\n# terminate quibet normally\n");
  console.flush();
}

}  // namespace tavlik
