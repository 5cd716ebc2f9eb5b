#include "base/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

TEST(Parallel, RangesCoverEveryBlockOnceInContiguousPieces) {
  for (int nblocks : {1, 5, 37}) {
    for (int threads : {1, 2, 7, 64}) {
      std::vector<int> owner(nblocks, -1);
      parallel_ranges(threads, nblocks, [&](int t, int first, int last) {
        for (int b = first; b < last; b++) owner[b] = t;
      });
      for (int b = 0; b < nblocks; b++) {
        ASSERT_GE(owner[b], 0) << nblocks << " blocks, " << threads << " threads";
        if (b > 0) EXPECT_GE(owner[b], owner[b - 1]);  // ranges in thread order
      }
      EXPECT_EQ(owner[nblocks - 1], std::min(threads, nblocks) - 1);
    }
  }
}

TEST(Parallel, ThreadCountOfTheOption) {
  EXPECT_EQ(thread_count(1), 1);
  EXPECT_EQ(thread_count(7), 7);
  EXPECT_GE(thread_count(0), 1);
  EXPECT_EQ(thread_count(0), thread_count(-3));
}

}  // namespace
}  // namespace tavlik
