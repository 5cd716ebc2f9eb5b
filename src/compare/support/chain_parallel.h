#pragma once

#include <algorithm>
#include <exception>
#include <vector>

#include "base/parallel.h"

namespace tavlik {

/// parallel_blocks for bodies that may end the run (the chain's termination, memory that cannot
/// be had): an exception must not leave a worker thread, so each block keeps its own and the
/// first one in block order is thrown again once all blocks are done. Uses at most one thread
/// per block.
template <class Body>
void chain_parallel_blocks(int threads, int nblocks, Body&& body) {
  if (nblocks <= 0) return;
  std::vector<std::exception_ptr> failed(static_cast<std::size_t>(nblocks));
  // No more threads than blocks: idle threads of a team only wait.
  parallel_blocks(std::min(threads, nblocks), nblocks, [&](int b) {
    try {
      body(b);
    } catch (...) {
      failed[b] = std::current_exception();
    }
  });
  for (const std::exception_ptr& e : failed)
    if (e) std::rethrow_exception(e);
}

}  // namespace tavlik
