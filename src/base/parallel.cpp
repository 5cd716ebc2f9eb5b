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

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    generation_++;
    posted_.store(generation_, std::memory_order_release);
  }
  wake_.notify_all();
  for (std::thread& w : workers_) w.join();
}

void ThreadPool::claim(int t, std::unique_lock<std::mutex>& lock) {
  const int n = active_ + 1;
  for (;;) {
    int c = -1;
    if (first_[t] < last_[t]) {
      c = first_[t]++;  // its own share, from the front
    } else {
      int victim = -1;
      for (int i = 0; i < n; i++)
        if (first_[i] < last_[i] &&
            (victim < 0 || last_[i] - first_[i] > last_[victim] - first_[victim]))
          victim = i;
      if (victim < 0) return;
      c = --last_[victim];  // another's, from the back
    }
    const int first = c * chunk_;
    const int last = first + chunk_ < nblocks_ ? first + chunk_ : nblocks_;
    const FunctionRef<void(int, int, int)> body = body_;
    lock.unlock();
    body(t, first, last);
    remaining_.fetch_sub(last - first, std::memory_order_release);
    lock.lock();
  }
}

void ThreadPool::work(int t) {
  long seen = 0;
  for (;;) {
    for (int i = 0; posted_.load(std::memory_order_acquire) == seen && i < kSpins; i++) pause();
    std::unique_lock<std::mutex> lock(mutex_);
    if (generation_ == seen && !stop_) {
      sleeping_++;
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      sleeping_--;
    }
    if (stop_) return;
    seen = generation_;
    if (t <= active_) claim(t, lock);
  }
}

void ThreadPool::run(int threads, int nblocks, int chunk, FunctionRef<void(int, int, int)> body) {
  if (nblocks <= 0) return;
  if (chunk < 1) chunk = 1;
  const int chunks = (nblocks + chunk - 1) / chunk;
  const int n = threads < 1 ? 1 : (threads > chunks ? chunks : threads);
  if (n == 1) {
    for (int first = 0; first < nblocks; first += chunk)
      body(0, first, first + chunk < nblocks ? first + chunk : nblocks);
    return;
  }
  while (static_cast<int>(workers_.size()) < n - 1) {
    const int id = static_cast<int>(workers_.size()) + 1;
    workers_.emplace_back([this, id] { work(id); });
  }
  std::unique_lock<std::mutex> lock(mutex_);
  body_ = body;
  nblocks_ = nblocks;
  chunk_ = chunk;
  active_ = n - 1;
  first_.resize(n);
  last_.resize(n);
  for (int i = 0; i < n; i++) {
    first_[i] = static_cast<int>(static_cast<long>(i) * chunks / n);
    last_[i] = static_cast<int>(static_cast<long>(i + 1) * chunks / n);
  }
  remaining_.store(nblocks, std::memory_order_relaxed);
  generation_++;
  posted_.store(generation_, std::memory_order_release);
  if (sleeping_ > 0) wake_.notify_all();
  claim(0, lock);
  lock.unlock();
  // Chunks still running on workers: they are short.
  for (int i = 0; remaining_.load(std::memory_order_acquire) > 0; i++) {
    if (i < kSpins)
      pause();
    else
      std::this_thread::yield();
  }
}

}  // namespace tavlik
