#pragma once

#include <array>
#include <vector>

#include "numeric/uniform_random.h"

namespace tavlik {

/// Most numbers one UniformCursor::fill call delivers.
constexpr int kUniformBlock = 512;

/// The three streams of the program's uniform generator laid out along their cycles: each
/// multiplier is a primitive root of its prime modulus, so every nonzero state lies on one cycle
/// of length modulus - 1. With the states' contributions x / 30269.0, y / 30307.0 and
/// z / 30323.0 stored in cycle order, a run of consecutive draws reads three arrays in order and
/// needs no division. Built once, shared read-only by any number of cursors and threads.
class UniformCycles {
 public:
  UniformCycles();

 private:
  friend class UniformCursor;
  struct Stream {
    int modulus = 0;
    int period = 0;
    std::vector<int> position;  ///< cycle position of each state (indexed by the state)
    std::vector<int> state;     ///< the state at each position
    /// state / modulus at position i mod period, for i < period + kUniformBlock + 1
    std::vector<double> value;
  };
  std::array<Stream, 3> streams_;
};

/// A position in the program's uniform stream: draws exactly the numbers Uniform01 would give
/// from the same state, in blocks.
class UniformCursor {
 public:
  /// Starts at `s`, whose three states must be those of a generator (1 <= state < modulus).
  UniformCursor(const UniformCycles& cycles, const RandomState& s);
  /// The state Uniform01 would hold after the numbers drawn so far.
  RandomState state() const;
  /// The next number, as Uniform01.
  double next() {
    advance(1);
    return value_at(0);
  }
  /// u[0..n) = the next n numbers; 0 <= n <= kUniformBlock.
  void fill(double* u, int n) {
    // The tables never overlap `u` (restrict lets the loop vectorise).
    double* __restrict out = u;
    const double* __restrict vx = cycles_->streams_[0].value.data() + pos_[0] + 1;
    const double* __restrict vy = cycles_->streams_[1].value.data() + pos_[1] + 1;
    const double* __restrict vz = cycles_->streams_[2].value.data() + pos_[2] + 1;
    for (int i = 0; i < n; i++) out[i] = fraction(vx[i] + vy[i] + vz[i]);
    advance(n);
  }

 private:
  // As Uniform01: the sum of the three contributions less its integer part. The sum lies in
  // [0, 3), where truncation is the floor (and, unlike std::floor, vectorises).
  static double fraction(double s) { return s - static_cast<double>(static_cast<int>(s)); }
  void advance(int n) {
    for (int k = 0; k < 3; k++) {
      pos_[k] += n;
      if (pos_[k] >= cycles_->streams_[k].period) pos_[k] -= cycles_->streams_[k].period;
    }
  }
  double value_at(int offset) const {
    return fraction(cycles_->streams_[0].value[pos_[0] + offset] +
                    cycles_->streams_[1].value[pos_[1] + offset] +
                    cycles_->streams_[2].value[pos_[2] + offset]);
  }

  const UniformCycles* cycles_;
  std::array<int, 3> pos_{};  ///< cycle position of each stream's current state
};

}  // namespace tavlik
