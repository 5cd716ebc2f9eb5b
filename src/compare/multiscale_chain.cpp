/*
 * Runs the chain's four stages strictly in order on one base file name; only the replicate and
 * test stages receive the carried state and the thread count.
 */
#include "compare/multiscale_chain.h"

#include "base/parallel.h"

namespace tavlik {

int RunMultiscaleChain(MultiscaleChainState& state, const ChainSetup& setup) {
  ChainConsole console(setup.console);
  const int threads = thread_count(setup.nthreads);
  run_site_matrix_stage(console, setup.base);
  run_replicate_stage(console, state, setup.base, threads);
  run_test_stage(console, state, setup.base, threads);
  run_pvalue_table_stage(console, setup.base, setup.pvalues);
  return 0;
}

}  // namespace tavlik
