#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>
#include <utility>

#include "base/fatal_error.h"

namespace tavlik {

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

/// v.resize(n), or the end of the run with `message` when the memory cannot be had.
template <class Vec>
void resize_or_stop(Vec& v, std::size_t n, const char* message) {
  memory_or_stop(message, [&] { v.resize(n); });
}

/// v.assign(n, value), or the end of the run with `message` when the memory cannot be had.
template <class Vec, class T>
void assign_or_stop(Vec& v, std::size_t n, const T& value, const char* message) {
  memory_or_stop(message, [&] { v.assign(n, value); });
}

}  // namespace tavlik
