#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/fatal_error.h"

namespace tavlik {

/// Areas at least this large start on a large page and, where the system lets a process ask,
/// are backed by large pages: the partials loops stream tens of megabytes, and with small pages
/// every few kilobytes of a stream is another address translation to look up.
inline constexpr std::size_t kLargeBytes = std::size_t{4} << 20;
inline constexpr std::align_val_t kLargePageAlignment{std::size_t{2} << 20};

/// `bytes` (at least kLargeBytes) on a large-page boundary, the system asked to back them with
/// large pages; throws std::bad_alloc as operator new does.
void* allocate_large(std::size_t bytes);

/// Allocates on 64-byte boundaries, those of the cache lines: the partials loops read and write
/// whole vectors of a pattern or two, and a vector that straddles two lines costs two accesses.
template <class T>
struct CacheAlignedAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlignment{64};
  CacheAlignedAllocator() = default;
  template <class U>
  CacheAlignedAllocator(const CacheAlignedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kLargeBytes) return static_cast<T*>(allocate_large(bytes));
    return static_cast<T*>(::operator new(bytes, kAlignment));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) >= kLargeBytes)
      ::operator delete(p, kLargePageAlignment);
    else
      ::operator delete(p, kAlignment);
  }
  template <class U>
  bool operator==(const CacheAlignedAllocator<U>&) const noexcept {
    return true;
  }
};

/// A vector whose elements start on a cache line.
template <class T>
using CacheAlignedVector = std::vector<T, CacheAlignedAllocator<T>>;

/// Bytes of memory a run can have: the machine's physical memory, or the limit of the control
/// group the process runs in when that is lower. 0 when neither can be found out.
double usable_memory_bytes();

/// A size in bytes as people read it: "812 bytes", "3.4 MB", "1.21 GB" (powers of 1024).
std::string memory_text(double bytes);

/// Ends the run with FatalError(`message`) and a line saying that `what` needs `bytes`, more than
/// the machine has, when `bytes` exceed usable_memory_bytes(). Nothing happens when the memory
/// of the machine is unknown.
void check_memory(double bytes, const char* message, const std::string& what);

/// Runs `body` and returns what it returns; when it cannot get the memory it asks for
/// (std::bad_alloc, or a size beyond what a container can hold), ends the run with
/// FatalError(`message`), the area's name ("oom lkl1", ...).
template <class Body>
decltype(auto) memory_or_stop(const char* message, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    FatalError(message);
  } catch (const std::length_error&) {
    FatalError(message);
  }
}

/// The area's name in an "oom ..." message ("lkl1" for "oom lkl1"), for the line check_memory
/// adds.
std::string area_of(const char* message);

/// v.resize(n), or the end of the run with `message` when the memory cannot be had (more than
/// the machine has, or refused by the allocator).
template <class Vec>
void resize_or_stop(Vec& v, std::size_t n, const char* message) {
  check_memory(static_cast<double>(n) * sizeof(typename Vec::value_type), message,
               area_of(message));
  memory_or_stop(message, [&] { v.resize(n); });
}

/// v.assign(n, value), or the end of the run with `message` when the memory cannot be had.
template <class Vec, class T>
void assign_or_stop(Vec& v, std::size_t n, const T& value, const char* message) {
  check_memory(static_cast<double>(n) * sizeof(typename Vec::value_type), message,
               area_of(message));
  memory_or_stop(message, [&] { v.assign(n, value); });
}

}  // namespace tavlik
