#pragma once

// Counts the heap allocations of the whole test program (operator new is replaced in
// allocation_count.cpp, linked into the program), so that a test can check that a piece of code
// allocates nothing.

#include <atomic>

namespace tavlik::testing {
/// Calls of operator new so far.
extern std::atomic<long> g_allocations;
}  // namespace tavlik::testing
