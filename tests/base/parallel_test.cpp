/*
 * Exercises the two block loops, parallel_blocks and ThreadPool::run, with bodies that record what
 * they were handed. A call counter per block shows that each block ran exactly once. Partial sums
 * are kept per block and added in block order after the loop has returned, so they can be compared
 * exactly between thread counts. The later tests reuse one pool for many loops, let its workers go
 * idle, and hold one worker up.
 */
#include "base/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace tavlik {
namespace {

TEST(Parallel, EveryBlockRunsOnceAndBlockOrderSumsDoNotDependOnTheThreadCount) {
  constexpr int kBlocks = 37;
  double serial = 0;
  for (int threads : {1, 2, 7, 16}) {
    std::vector<int> calls(kBlocks, 0);
    std::vector<double> part(kBlocks, 0.0);
    parallel_blocks(threads, kBlocks, [&](int b) {
      calls[b]++;
      // The terms of a block are added in the same order whichever thread runs it, so the rounding
      // is the same too and the sums can be compared with EXPECT_EQ instead of a tolerance.
      for (int i = 0; i < 1000; i++) part[b] += std::sin(b * 1000.0 + i) / (i + 1);
    });
    for (int b = 0; b < kBlocks; b++) ASSERT_EQ(calls[b], 1) << threads << " threads, block " << b;
    double sum = 0;
    for (double p : part) sum += p;
    if (threads == 1) serial = sum;
    EXPECT_EQ(sum, serial) << threads << " threads";
  }
  int n = 0;
  parallel_blocks(4, 0, [&](int) { n++; });
  EXPECT_EQ(n, 0);
}

TEST(ThreadPool, EveryBlockOnceInChunksAndTheSameSumsForAnyThreadCount) {
  ThreadPool pool;
  constexpr int kBlocks = 53;
  double serial = 0;
  // One pool serves all these loops, so the thread count has to grow, shrink from 7 to 3 and grow
  // again between runs.
  for (int threads : {1, 2, 7, 3, 16}) {
    for (int chunk : {1, 4}) {
      std::vector<int> calls(kBlocks, 0);
      std::vector<double> part(kBlocks, 0.0);
      std::vector<int> bad;
      pool.run(threads, kBlocks, chunk, [&](int t, int first, int last) {
        // 53 is not a multiple of 4, so a chunk may be shorter than asked for; only empty or
        // oversized chunks count as bad.
        if (t < 0 || t >= threads || last - first > chunk || first >= last) bad.push_back(first);
        for (int b = first; b < last; b++) {
          calls[b]++;
          for (int i = 0; i < 2000; i++) part[b] += std::sin(b * 1000.0 + i) / (i + 1);
        }
      });
      ASSERT_TRUE(bad.empty()) << threads << " threads";
      for (int b = 0; b < kBlocks; b++)
        ASSERT_EQ(calls[b], 1) << threads << " threads, block " << b;
      double sum = 0;
      for (double p : part) sum += p;
      if (threads == 1 && chunk == 1) serial = sum;
      EXPECT_EQ(sum, serial) << threads << " threads, chunks of " << chunk;
    }
  }
}

TEST(ThreadPool, ManyShortLoopsInARowEachSeeAllTheirBlocks) {
  ThreadPool pool;
  std::vector<int> count(8, 0);
  for (int loop = 0; loop < 20000; loop++) {
    std::fill(count.begin(), count.end(), 0);
    // With chunks of one block, first names the whole chunk. A block left out, or run again by a
    // worker still busy with the previous loop, gives a count other than 1.
    pool.run(4, 8, 1, [&](int, int first, int) { count[first]++; });
    for (int b = 0; b < 8; b++) ASSERT_EQ(count[b], 1) << "loop " << loop;
  }
  int n = 0;
  pool.run(4, 0, 1, [&](int, int, int) { n++; });
  EXPECT_EQ(n, 0);
}

TEST(ThreadPool, LoopsAfterTheWorkersWentToSleepAndWithMoreThreadsSeeAllTheirBlocks) {
  ThreadPool pool;
  std::vector<int> count(40, 0);
  for (int threads : {3, 3, 6, 2, 6}) {
    // Long enough for idle workers to stop looking and sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::fill(count.begin(), count.end(), 0);
    std::atomic<int> outside{0};
    pool.run(threads, 40, 2, [&](int t, int first, int last) {
      if (t < 0 || t >= threads) outside++;
      for (int b = first; b < last; b++) count[b]++;
    });
    EXPECT_EQ(outside.load(), 0) << threads << " threads";
    for (int b = 0; b < 40; b++) ASSERT_EQ(count[b], 1) << threads << " threads, block " << b;
  }
}

TEST(ThreadPool, TheCallerTakesOverTheShareOfAWorkerHeldUpInAChunk) {
  ThreadPool pool;
  // 4 threads, 40 chunks of one block: worker 1's share is blocks 10 to 19. The worker that gets
  // block 10 waits there until blocks 11 to 19 are done: only the caller takes chunks of another's
  // share, so the loop ends only if it does them.
  constexpr int kBlocks = 40;
  std::vector<std::atomic<int>> by(kBlocks);
  // -1 marks a block that no thread has run, as thread indices start at 0.
  for (auto& b : by) b.store(-1);
  std::atomic<int> rest{0};
  std::atomic<bool> waited_out{false};
  pool.run(4, kBlocks, 1, [&](int t, int first, int last) {
    for (int b = first; b < last; b++) {
      if (b == 10 && t != 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Nine is the number of blocks from 11 to 19. The deadline turns a loop that would never
        // end into a failed check.
        while (rest.load() < 9 && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (rest.load() < 9) waited_out = true;
      }
      by[b].store(t);
      if (b > 10 && b < 20) rest++;
    }
  });
  EXPECT_FALSE(waited_out.load());
  for (int b = 0; b < kBlocks; b++) ASSERT_GE(by[b].load(), 0) << "block " << b;
  for (int b = 11; b < 20; b++) EXPECT_EQ(by[b].load(), 0) << "block " << b;
}

TEST(Parallel, ThreadCountOfTheOption) {
  EXPECT_EQ(thread_count(1), 1);
  EXPECT_EQ(thread_count(7), 7);
  EXPECT_GE(thread_count(0), 1);
  // Zero and negative values choose the same count, whose exact value is left open apart from
  // being at least 1.
  EXPECT_EQ(thread_count(0), thread_count(-3));
}

}  // namespace
}  // namespace tavlik
