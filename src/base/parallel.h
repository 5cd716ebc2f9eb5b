#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

/// Worker threads for loops over fixed blocks, owned by whoever runs such loops (the likelihood's
/// storage). The chunks of consecutive blocks are dealt out in contiguous shares, thread t's share
/// the same in every loop of the same size, so that what one loop leaves in a core's cache the
/// next finds there; the caller, once done with its share, takes chunks from the end of the
/// workers', so a worker slow to wake (on a busy machine) only does less instead of holding the
/// loop back. Chunks are claimed without a lock (loops of a few microseconds are common). Idle
/// workers wait briefly, then sleep. Which thread does which chunk varies, so the blocks must be
/// independent and per-block results added afterwards in block order: then nothing depends on the
/// thread count. A body must not throw.
class ThreadPool {
 public:
  ThreadPool() = default;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

  /// Calls body(t, first, last) for chunks [first, last) of at most `chunk` blocks covering
  /// [0, nblocks), t in [0, threads) naming the thread (0 the caller), and returns when all
  /// chunks are done. One thread (or one chunk) runs everything on the calling thread.
  void run(int threads, int nblocks, int chunk, FunctionRef<void(int, int, int)> body);

 private:
  /// One thread's line: its share of a loop's chunks, the loop's number (low 32 bits) and the
  /// chunks [front, back) not yet claimed (16 bits each), in one word, so that a claim is one
  /// compare-exchange that fails when the share is of another loop; and its report of the loop
  /// it last took part in (the loop's low 32 bits, then the blocks it did).
  struct alignas(64) Share {
    std::atomic<unsigned long long> word{0};
    std::atomic<unsigned long long> report{0};
  };

  /// Stops the workers, then starts n - 1 of them with n shares.
  void restart(int n);
  void work(int t, unsigned long long seen);
  /// Runs chunks of loop `loop` for thread t, its own share first, then (the caller only) from
  /// the back of others'; returns the blocks it did.
  int claim(int t, unsigned long long loop);

  std::vector<std::thread> workers_;
  std::unique_ptr<Share[]> shares_;  ///< workers + 1 of them, the caller's first
  std::mutex mutex_;                 ///< with wake_: lets idle workers sleep
  std::condition_variable wake_;
  // What the workers read of the current loop, on a line of its own: the caller writes it once a
  // loop, the workers only read it, so their waiting costs nothing to the others. A worker reads
  // the loop's body and sizes only after it claimed one of its chunks: the loop is not over then,
  // and the caller writes them again only for the next one. The blocks done are reported on the
  // workers' own lines, once per loop each, so that no line goes back and forth between the
  // threads chunk by chunk (on some machines one such trip costs a few hundred nanoseconds).
  struct alignas(64) Posted {
    std::atomic<unsigned long long> loop{0};  ///< number of the current loop
    std::atomic<bool> stop{false};
    std::atomic<int> active{0};  ///< workers taking part (ids 1 .. active)
    std::atomic<int> sleeping{0};
    FunctionRef<void(int, int, int)> body;
    int nblocks = 0;
    int chunk = 1;
  } posted_;
};

}  // namespace tavlik
