// Stage 2 of the multiscale chain: the bootstrap replicates of every scale.
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "compare/multiscale_chain.h"
#include "compare/support/binary_forms.h"
#include "compare/support/file_names.h"
#include "compare/support/replicate_draw.h"
#include "compare/support/text_forms.h"

namespace tavlik {
namespace {

constexpr const char* kRevision = "repgen 1.0 (tavlik): multiscale bootstrap replicates";

}  // namespace

// Computes floor(n_sites x scale) in integers, because a floating-point product can round up to
// the next whole number. For 10 sites and scale 0.7, whose stored value lies just below 0.7, a
// double product gives 7 while this gives 6.
int sample_size(int n_sites, double scale) {
  // Written as a negation so that a NaN scale also gives 0.
  if (n_sites <= 0 || !(scale > 0)) return 0;
  if (!std::isfinite(scale)) return INT_MAX;
  // scale = mantissa x 2^(exponent - 53) exactly, with a 53-bit integer mantissa.
  int exponent = 0;
  const double fraction = std::frexp(scale, &exponent);
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  const unsigned __int128 product = static_cast<unsigned __int128>(mantissa) * n_sites;
  const int shift = 53 - exponent;
  unsigned __int128 whole;
  // Shifting a 128-bit value by 128 or more is undefined, so tiny scales are handled apart.
  if (shift >= 128) {
    whole = 0;
  } else if (shift >= 0) {
    whole = product >> shift;
  } else {
    // The product stays below 2^84, so a left shift of up to 39 still fits in 128 bits; at 40 or
    // more the result exceeds an int by far.
    if (-shift >= 40) return INT_MAX;  // far beyond any int
    whole = product << -shift;
  }
  return whole > INT_MAX ? INT_MAX : static_cast<int>(whole);
}

void run_replicate_stage(ChainConsole& console, MultiscaleChainState& state,
                         const std::string& base, int threads) {
  console.print("\n# %s", kRevision);
  // Seeding at the start keeps the draws independent of earlier use of the shared generator.
  state.rng.seed_random(kChainSeed);
  std::vector<double> scales(kChainScaleValues.begin(), kChainScaleValues.end());
  std::vector<int> counts(kChainScales, kChainReplicates);
  console.print("\n# seed:%d", kChainSeed);
  console.print("\n# K:%d", kChainScales);
  console.print("\n# R:");
  for (double r : scales) console.print("%g ", r);
  console.print("\n# B:");
  for (int b : counts) console.print("%d ", b);

  std::string name;
  FileHandle in = open_with_extension(base, ".mt", "r", &name);
  console.print("\n# reading %s", name.c_str());
  int m = 0, n = 0;
  const ChainMatrix x = read_mat(in.get(), m, n);
  in.close();
  console.print("\n# M:%d N:%d", m, n);

  std::vector<double> observed(static_cast<std::size_t>(m), 0.0);
  // An empty matrix has no rows to sum, and the observed values stay 0.
  if (!x.null())
    for (int i = 0; i < m; i++) {
      double sum = 0;
      for (int s = 0; s < n; s++) sum += x[i][s];
      observed[i] = sum;
    }

  long long total = 0;
  for (int b : counts) total += b;
  console.print("\n# start generating total %lld replicates for %d items", total, m);
  console.flush();
  const double t0 = cpu_seconds();
  SiteColumns columns;
  if (x.null()) {
    columns.items = m;
    columns.sites = n;
  } else {
    columns = merge_equal_columns(x);
  }
  std::vector<ChainMatrix> replicates;
  for (int k = 0; k < kChainScales; k++) {
    const int nk = sample_size(n, scales[k]);
    // Replaces the nominal scale by the one really drawn, which is what the file stores and the
    // fits use: 101 sites at 0.5 give 50 sites and a scale of about 0.495.
    scales[k] = static_cast<double>(nk) / n;
    // The scales draw in turn from one generator, so changing their order changes the replicates.
    replicates.push_back(generate_replicates(console, state.rng, columns, nk, counts[k], threads));
    console.print(".");
    console.flush();
  }
  console.print("\n# time elapsed for bootstrap t=%g sec", cpu_seconds() - t0);

  // run_test_stage clears this flag, so a later pass with the same state skips the file.
  if (state.write_vt) {
    FileHandle vt = open_with_extension(base, ".vt", "w", &name);
    console.print("\n# writing %s", name.c_str());
    write_vec(vt.get(), observed.data(), m);
  }
  FileHandle rmt = open_with_extension(base, ".rmt", "wb", &name);
  console.print("\n# writing %s", name.c_str());
  // read_replicate_file takes the blocks in exactly this order: observed values, scales, counts,
  // the number of scales, then the matrices. A change here needs the same change there.
  write_bvec(rmt.get(), observed.data(), m);
  write_bvec(rmt.get(), scales.data(), kChainScales);
  write_bivec(rmt.get(), counts.data(), kChainScales);
  write_bint(rmt.get(), kChainScales);
  for (const ChainMatrix& r : replicates) {
    write_bmat(rmt.get(), r);
    console.print(".");
  }
  rmt.close();
  console.print("\n# end repgen normally\n");
  console.flush();
}

}  // namespace tavlik
