#include "base/allocation.h"

#include <gtest/gtest.h>

#include <limits>
#include <new>
#include <string>
#include <vector>

namespace tavlik {
namespace {

std::string stop_message(auto&& body) {
  try {
    body();
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.kind(), ExitKind::kFatal);
    EXPECT_EQ(e.status(), -1);
    return e.message();
  }
  return "(no stop)";
}

TEST(Allocation, AnAreaThatCannotBeHadEndsTheRunWithItsName) {
  EXPECT_EQ(stop_message([] { memory_or_stop("oom lkl1", [] { throw std::bad_alloc(); }); }),
            "oom lkl1");
  std::vector<double> v;
  EXPECT_EQ(stop_message(
                [&] { resize_or_stop(v, std::numeric_limits<std::size_t>::max(), "oom space"); }),
            "oom space");
  EXPECT_EQ(stop_message([&] { assign_or_stop(v, v.max_size() + 1, 1.0, "oom lkl0"); }),
            "oom lkl0");
  EXPECT_TRUE(v.empty());
  // What fits is sized, and a body's value comes back.
  resize_or_stop(v, 5, "oom");
  EXPECT_EQ(v.size(), 5u);
  EXPECT_EQ(memory_or_stop("oom", [] { return 7; }), 7);
}

}  // namespace
}  // namespace tavlik
