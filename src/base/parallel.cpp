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
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(threads)
  for (int b = 0; b < nblocks; b++) body(b);
#else
  for (int b = 0; b < nblocks; b++) body(b);
#endif
}

}  // namespace tavlik
