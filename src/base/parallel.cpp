#include "base/parallel.h"

#include <thread>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tavlik {

int thread_count(int nthreads) {
  if (nthreads > 0) return nthreads;
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

void parallel_blocks(int threads, int nblocks, FunctionRef<void(int)> body) {
  if (threads <= 1 || nblocks <= 1) {
    for (int b = 0; b < nblocks; b++) body(b);
    return;
  }
  if (threads > nblocks) threads = nblocks;  // no idle members in the team
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(threads)
  for (int b = 0; b < nblocks; b++) body(b);
#else
  for (int b = 0; b < nblocks; b++) body(b);
#endif
}

void parallel_ranges(int threads, int nblocks, FunctionRef<void(int, int, int)> body) {
  if (nblocks <= 0) return;
  const int n = threads < 1 ? 1 : (threads > nblocks ? nblocks : threads);
  auto range = [&](int t) {
    body(t, static_cast<int>(static_cast<long>(t) * nblocks / n),
         static_cast<int>(static_cast<long>(t + 1) * nblocks / n));
  };
  if (n == 1) {
    range(0);
    return;
  }
#ifdef _OPENMP
#pragma omp parallel for schedule(static, 1) num_threads(n)
  for (int t = 0; t < n; t++) range(t);
#else
  for (int t = 0; t < n; t++) range(t);
#endif
}

}  // namespace tavlik
