#pragma once

#include "base/function_ref.h"

namespace tavlik {

/// The threads a run uses for `nthreads` (the control option): the value itself when positive,
/// otherwise every hardware thread.
int thread_count(int nthreads);

/// Calls body(b) for every block b in [0, nblocks), the blocks shared out over `threads`
/// threads in a static schedule. The blocks must be independent; a caller that adds up
/// per-block results does so afterwards in block order, so that no number depends on the
/// thread count. One thread (or one block) runs everything on the calling thread.
void parallel_blocks(int threads, int nblocks, FunctionRef<void(int)> body);

/// The blocks [0, nblocks) in min(threads, nblocks) contiguous ranges, range t being
/// [t * nblocks / n, (t + 1) * nblocks / n) of n ranges: calls body(t, first, last) for each range,
/// each on its own thread, so that t can index per-thread scratch. As for parallel_blocks, the
/// caller adds per-block results afterwards in block order.
void parallel_ranges(int threads, int nblocks, FunctionRef<void(int, int, int)> body);

}  // namespace tavlik
