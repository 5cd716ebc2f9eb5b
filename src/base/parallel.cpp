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

namespace {

/// How long an idle worker keeps looking for the next loop before it sleeps: long enough to
/// catch the back-to-back loops of one evaluation, short enough not to hold a busy machine's cores.
constexpr int kSpins = 20000;

// A share's word: the loop's number in the low 32 bits, then the first and the end of the chunks
// not yet claimed, 16 bits each. A report: the loop's number in the high 32 bits, the blocks done
// in the low ones.
constexpr int kLoopBits = 32;
constexpr int kIndexBits = 16;
constexpr unsigned long long kLoopMask = (1ULL << kLoopBits) - 1;
constexpr unsigned long long kIndexMask = (1ULL << kIndexBits) - 1;
constexpr int kMaxChunks = static_cast<int>(kIndexMask);

unsigned long long pack(unsigned long long loop, int front, int back) {
  return (loop & kLoopMask) | static_cast<unsigned long long>(front) << kLoopBits |
         static_cast<unsigned long long>(back) << (kLoopBits + kIndexBits);
}
unsigned long long loop_of(unsigned long long w) {
  return w & kLoopMask;
}
int front_of(unsigned long long w) {
  return static_cast<int>((w >> kLoopBits) & kIndexMask);
}
int back_of(unsigned long long w) {
  return static_cast<int>(w >> (kLoopBits + kIndexBits));
}
unsigned long long report_of(unsigned long long loop, int done) {
  return (loop & kLoopMask) << kLoopBits | static_cast<unsigned long long>(done);
}

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

ThreadPool::~ThreadPool() {
  restart(0);
}

void ThreadPool::restart(int n) {
  posted_.stop.store(true);
  { std::lock_guard<std::mutex> lock(mutex_); }
  wake_.notify_all();
  for (std::thread& w : workers_) w.join();
  workers_.clear();
  posted_.stop.store(false);
  if (n <= 0) return;
  shares_ = std::make_unique<Share[]>(static_cast<std::size_t>(n));
  const unsigned long long seen = posted_.loop.load();
  for (int id = 1; id < n; id++) workers_.emplace_back([this, id, seen] { work(id, seen); });
}

int ThreadPool::claim(int t, unsigned long long loop) {
  const unsigned long long key = loop & kLoopMask;
  const int n = posted_.active.load(std::memory_order_relaxed) + 1;
  int done = 0;
  for (;;) {
    int c = -1;
    unsigned long long w = shares_[t].word.load(std::memory_order_acquire);
    while (loop_of(w) == key && front_of(w) < back_of(w)) {  // its own share, from the front
      if (shares_[t].word.compare_exchange_weak(w, pack(loop, front_of(w) + 1, back_of(w)))) {
        c = front_of(w);
        break;
      }
    }
    // Only the caller takes chunks of others' shares: it is the one thread that waits for the
    // loop's end anyway, and a worker scanning the others' shares at the end of every loop would
    // pull their lines to itself, loop after loop.
    if (c < 0 && t != 0) return done;
    while (c < 0) {  // another's, from the back: the one with the most chunks left
      int victim = -1, most = 0;
      for (int i = 0; i < n; i++) {
        const unsigned long long v = shares_[i].word.load(std::memory_order_acquire);
        if (loop_of(v) == key && back_of(v) - front_of(v) > most)
          most = back_of(v) - front_of(v), victim = i;
      }
      if (victim < 0) return done;
      unsigned long long v = shares_[victim].word.load(std::memory_order_acquire);
      if (loop_of(v) == key && front_of(v) < back_of(v) &&
          shares_[victim].word.compare_exchange_strong(v, pack(loop, front_of(v), back_of(v) - 1)))
        c = back_of(v) - 1;
    }
    const int first = c * posted_.chunk;
    const int last =
        first + posted_.chunk < posted_.nblocks ? first + posted_.chunk : posted_.nblocks;
    posted_.body(t, first, last);
    done += last - first;
  }
}

void ThreadPool::work(int t, unsigned long long seen) {
  for (;;) {
    for (int i = 0; i < kSpins && posted_.loop.load(std::memory_order_acquire) == seen &&
                    !posted_.stop.load(std::memory_order_relaxed);
         i++)
      pause();
    if (posted_.loop.load() == seen && !posted_.stop.load()) {
      std::unique_lock<std::mutex> lock(mutex_);
      posted_.sleeping.fetch_add(1);
      wake_.wait(lock, [&] { return posted_.stop.load() || posted_.loop.load() != seen; });
      posted_.sleeping.fetch_sub(1);
    }
    if (posted_.stop.load()) return;
    const unsigned long long loop = posted_.loop.load(std::memory_order_acquire);
    if (t <= posted_.active.load(std::memory_order_relaxed)) {
      // Only a worker that did blocks reports: the caller adds up the reports of this loop.
      const int done = claim(t, loop);
      if (done > 0) shares_[t].report.store(report_of(loop, done), std::memory_order_release);
    }
    seen = loop;
  }
}

void ThreadPool::run(int threads, int nblocks, int chunk, FunctionRef<void(int, int, int)> body) {
  if (nblocks <= 0) return;
  if (chunk < 1) chunk = 1;
  if ((nblocks - 1) / chunk + 1 > kMaxChunks) chunk = (nblocks - 1) / kMaxChunks + 1;
  const int chunks = (nblocks - 1) / chunk + 1;
  const int n = threads < 1 ? 1 : (threads > chunks ? chunks : threads);
  if (n == 1) {
    for (int first = 0; first < nblocks; first += chunk)
      body(0, first, first + chunk < nblocks ? first + chunk : nblocks);
    return;
  }
  if (static_cast<int>(workers_.size()) < n - 1) restart(n);
  posted_.body = body;
  posted_.nblocks = nblocks;
  posted_.chunk = chunk;
  posted_.active.store(n - 1, std::memory_order_relaxed);
  const unsigned long long loop = posted_.loop.load(std::memory_order_relaxed) + 1;
  for (int i = 0; i < n; i++)
    shares_[i].word.store(pack(loop, static_cast<int>(static_cast<long>(i) * chunks / n),
                               static_cast<int>(static_cast<long>(i + 1) * chunks / n)),
                          std::memory_order_relaxed);
  posted_.loop.store(loop, std::memory_order_release);
  if (posted_.sleeping.load() > 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_.notify_all();
  }
  const int own = claim(0, loop);
  // Every chunk is claimed now; wait for the workers' reports of the ones they did (short). A
  // worker that claimed nothing reports nothing, and one that looks at this loop's shares late
  // finds them empty, or of a later loop.
  const unsigned long long key = loop & kLoopMask;
  for (int i = 0;; i++) {
    int total = own;
    for (int w = 1; w < n; w++) {
      const unsigned long long r = shares_[w].report.load(std::memory_order_acquire);
      if (r >> kLoopBits == key) total += static_cast<int>(r & kLoopMask);
    }
    if (total >= nblocks) break;
    if (i < kSpins)
      pause();
    else
      std::this_thread::yield();
  }
}

}  // namespace tavlik
