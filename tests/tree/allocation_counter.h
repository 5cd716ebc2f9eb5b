#pragma once

namespace tavlik::testing {

/// Number of operator new calls so far in this program (the counting operator new is defined in
/// allocation_counter.cpp, linked only into the tests that use it).
long allocation_count();

}  // namespace tavlik::testing
