/*
 * Global operator new and delete over malloc and free, counting a request before trying it.
 */
#include "allocation_count.h"

#include <cstdlib>
#include <new>

namespace tavlik::testing {
std::atomic<long> g_allocations{0};
}  // namespace tavlik::testing

void* operator new(std::size_t n) {
  tavlik::testing::g_allocations++;
  // malloc(0) may return null, which would pass for exhausted memory.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
