/*
 * Replaces the global operator new with one that counts its calls, so tests can compare counts
 * around an operation.
 */
#include "allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t n) {
  g_allocations++;
  // malloc(0) may return null without having failed.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace tavlik::testing {
long allocation_count() {
  return g_allocations.load();
}
}  // namespace tavlik::testing
