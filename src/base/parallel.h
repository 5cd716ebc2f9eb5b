#pragma once

#include <atomic>
#include <condition_variable>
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
/// next finds there; a thread that has done its share takes chunks from the end of another's, so
/// a worker slow to wake (on a busy machine) only does less instead of holding the others back.
/// Idle workers wait briefly, then sleep. Which thread does which chunk varies, so the blocks must
/// be independent and per-block results added afterwards in block order: then nothing depends on
/// the thread count. A body must not throw.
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
  void work(int t);
  /// Runs chunks of the current loop for thread t until none is left (`lock` held on entry and
  /// on return).
  void claim(int t, std::unique_lock<std::mutex>& lock);

  std::vector<std::thread> workers_;
  std::mutex mutex_;  ///< guards everything below but the atomics
  std::condition_variable wake_;
  int sleeping_ = 0;
  bool stop_ = false;
  long generation_ = 0;                    ///< number of the current loop
  std::atomic<long> posted_{0};            ///< generation_, for workers looking without the lock
  FunctionRef<void(int, int, int)> body_;  ///< the current loop
  int nblocks_ = 0;
  int chunk_ = 1;
  int active_ = 0;                 ///< workers taking part (ids 1 .. active_)
  std::vector<int> first_, last_;  ///< per thread: the chunks of its share not yet claimed
  std::atomic<int> remaining_{0};  ///< blocks not yet done
};

}  // namespace tavlik
