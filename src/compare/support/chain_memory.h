#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "compare/support/chain_messages.h"

namespace tavlik {

/// Runs `body`; when the memory it asks for cannot be had, ends the run with `message` (a format
/// with one %zu: the bytes asked for).
template <class Body>
void memory_or_terminate(const char* message, std::size_t bytes, Body&& body) {
  try {
    body();
  } catch (const std::bad_alloc&) {
    terminate_with_message(message, bytes);
  } catch (const std::length_error&) {
    terminate_with_message(message, bytes);
  }
}

/// A zero-filled vector of `n` values. Asking for none prints the warning "zero size in malloc"
/// first; memory that cannot be had ends the run with "cant allocate memory size=...".
template <class T>
std::vector<T> alloc_zeroed(ChainConsole& console, std::size_t n) {
  if (n == 0) console.print_warning("zero size in malloc");
  std::vector<T> v;
  memory_or_terminate("cant allocate memory size=%zu", n * sizeof(T), [&] { v.assign(n, T()); });
  return v;
}

/// Resizes `v` to `n` values keeping its contents; memory that cannot be had ends the run with
/// "cant reallocate memory size=...".
template <class T>
void resize_block(std::vector<T>& v, std::size_t n) {
  memory_or_terminate("cant reallocate memory size=%zu", n * sizeof(T), [&] { v.resize(n); });
}

/// A matrix of R rows of C doubles in one block, row r at [r * C]. A matrix with R x C = 0 holds
/// no values (the null matrix) but keeps its R and C.
class ChainMatrix {
 public:
  ChainMatrix() = default;
  /// A zero-filled R x C matrix; memory that cannot be had ends the run.
  ChainMatrix(int rows, int cols) { resize(rows, cols); }
  /// A matrix over `values` (R x C of them, row after row).
  ChainMatrix(int rows, int cols, std::vector<double>&& values)
      : rows_(rows), cols_(cols), data_(std::move(values)) {}

  /// Regrows to R rows of C zero-filled values (the old values are not kept).
  void resize(int rows, int cols) {
    rows_ = rows < 0 ? 0 : rows;
    cols_ = cols < 0 ? 0 : cols;
    const std::size_t n = static_cast<std::size_t>(rows_) * static_cast<std::size_t>(cols_);
    data_.clear();
    memory_or_terminate("cant allocate memory size=%zu", n * sizeof(double),
                        [&] { data_.assign(n, 0.0); });
  }
  int rows() const { return rows_; }
  int cols() const { return cols_; }
  /// True when the matrix holds no values (R x C = 0).
  bool null() const { return data_.empty(); }
  double* operator[](int r) { return data_.data() + static_cast<std::size_t>(r) * cols_; }
  const double* operator[](int r) const {
    return data_.data() + static_cast<std::size_t>(r) * cols_;
  }
  double* data() { return data_.data(); }
  const double* data() const { return data_.data(); }

 private:
  int rows_ = 0;
  int cols_ = 0;
  std::vector<double> data_;
};

}  // namespace tavlik
