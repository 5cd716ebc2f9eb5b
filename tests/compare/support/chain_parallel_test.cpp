/*
 * Checks that a failing block stops no other block and that the failure with the lowest index is
 * rethrown after all have run.
 */
#include "compare/support/chain_parallel.h"

#include <gtest/gtest.h>

#include <vector>

#include "compare/chain_test_util.h"

namespace tavlik {
namespace {

TEST(ChainParallelBlocks, EveryBlockRunsAndTheFirstFailureComesBackAfterwards) {
  for (int threads : {1, 4}) {
    std::vector<int> done(20, 0);
    const std::string message = testing::termination_of([&] {
      chain_parallel_blocks(threads, 20, [&](int b) {
        // Marked before the throw, so blocks 7 and 12 count as run; each block writes only its own
        // element.
        done[b] = 1;
        if (b == 7) terminate_with_message("cant read bmat");
        if (b == 12) terminate_with_message("later block");
      });
    });
    EXPECT_EQ(message, "cant read bmat") << threads;
    for (int b = 0; b < 20; b++) EXPECT_EQ(done[b], 1) << b;
  }
  int sum = 0;
  chain_parallel_blocks(1, 5, [&](int b) { sum += b; });
  EXPECT_EQ(sum, 10);
}

}  // namespace
}  // namespace tavlik
