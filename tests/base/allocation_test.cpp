#include "base/allocation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace tavlik {
namespace {

// Runs the body and gives back the message of the exit it ends with; a body that returns normally
// yields a marker text, so the caller's comparison fails visibly.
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
  // One element more than a vector can ever hold: std::vector itself reports this as
  // std::length_error, not std::bad_alloc, yet the stop must look the same.
  EXPECT_EQ(stop_message([&] { assign_or_stop(v, v.max_size() + 1, 1.0, "oom lkl0"); }),
            "oom lkl0");
  EXPECT_TRUE(v.empty());
  // What fits is sized, and a body's value comes back.
  resize_or_stop(v, 5, "oom");
  EXPECT_EQ(v.size(), 5u);
  EXPECT_EQ(memory_or_stop("oom", [] { return 7; }), 7);
}

TEST(Allocation, AnAreaBeyondTheMachinesMemoryIsRefusedWithBothSizes) {
  const double have = usable_memory_bytes();
  ASSERT_GT(have, 1e6) << "the memory of this machine cannot be found out";
  std::vector<double> v;
  try {
    // Twice the machine's memory: refused before the allocator is asked.
    resize_or_stop(v, static_cast<std::size_t>(2 * have / sizeof(double)), "oom lkl1");
    FAIL() << "no stop";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.message(), "oom lkl1");
    ASSERT_EQ(e.details().size(), 1u);
    EXPECT_EQ(e.details()[0], "lkl1 needs " + memory_text(2 * have) +
                                  " of memory, more than the " + memory_text(have) +
                                  " this machine has");
  }
  EXPECT_TRUE(v.empty());
  // A size within reach passes the check.
  check_memory(have / 4, "oom", "a quarter");
}

TEST(Allocation, SizesAreWrittenAsPeopleReadThem) {
  // Units step by 1024, and scaled values keep three significant digits: 2048 gives 2.00 KB.
  EXPECT_EQ(memory_text(812), "812 bytes");
  EXPECT_EQ(memory_text(2048), "2.00 KB");
  EXPECT_EQ(memory_text(3.5 * 1024 * 1024), "3.50 MB");
  EXPECT_EQ(memory_text(42.0 * 1024 * 1024 * 1024), "42.0 GB");
  EXPECT_EQ(memory_text(300.0 * 1024 * 1024 * 1024 * 1024), "300 TB");
  EXPECT_EQ(area_of("oom lkl0"), "lkl0");
  EXPECT_EQ(area_of("oom"), "this area");
}

TEST(Allocation, CacheAlignedVectorsStartOnACacheLineAndLargeOnesOnALargePage) {
  // Large areas come from the system's page allocator, whose blocks start 16 bytes past a page:
  // sizes on both sides of that, of the large-page threshold (300000 doubles grow past it), and
  // the areas a vector moves to as it grows and shrinks.
  auto at = [](const CacheAlignedVector<double>& v) {
    return reinterpret_cast<std::uintptr_t>(v.data());
  };
  auto check = [&](const CacheAlignedVector<double>& v, const std::string& what) {
    EXPECT_EQ(at(v) % 64, 0u) << what;
    if (v.capacity() * sizeof(double) >= kLargeBytes) {
      EXPECT_EQ(at(v) % static_cast<std::size_t>(kLargePageAlignment), 0u) << what;
    }
  };
  for (std::size_t n : {1u, 3u, 100u, 5000u, 300000u, 1u << 20}) {
    CacheAlignedVector<double> v(n, 1.0);
    check(v, std::to_string(n));
    for (int grow = 0; grow < 3; grow++) {
      v.resize(v.size() * 2 + 1, 2.0);
      check(v, std::to_string(n) + " grown " + std::to_string(grow));
    }
    EXPECT_EQ(v[0], 1.0);
    EXPECT_EQ(v.back(), 2.0);
    v.resize(n);
    v.shrink_to_fit();  // back below the threshold for the smaller sizes
    check(v, std::to_string(n) + " shrunk");
    EXPECT_EQ(v[n - 1], 1.0);
  }
}

}  // namespace
}  // namespace tavlik
