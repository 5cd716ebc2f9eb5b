/*
 * Tabulates each stream's full cycle once, so that cursors draw by moving along arrays instead of
 * multiplying and dividing. A cursor turns a state into three cycle positions, and state() turns
 * them back. Cursors keep a pointer to the tables, which must outlive them.
 */
#include "numeric/uniform_blocks.h"

#include <cstddef>

namespace tavlik {

namespace {

struct StreamConstants {
  int multiplier, modulus;
};
constexpr std::array<StreamConstants, 3> kStreams{{{171, 30269}, {172, 30307}, {170, 30323}}};

}  // namespace

UniformCycles::UniformCycles() {
  for (int k = 0; k < 3; k++) {
    Stream& s = streams_[k];
    const int a = kStreams[k].multiplier, m = kStreams[k].modulus;
    s.modulus = m;
    // State 0 lies on no cycle and keeps -1.
    s.position.assign(m, -1);
    s.state.clear();
    s.state.reserve(m - 1);
    int x = 1;
    do {
      s.position[x] = static_cast<int>(s.state.size());
      s.state.push_back(x);
      x = a * x % m;
    } while (x != 1);
    s.period = static_cast<int>(s.state.size());
    // The tail repeats the cycle's start: a 512-number fill from position period - 1 reads up to
    // index period + 511 without wrapping.
    s.value.resize(static_cast<std::size_t>(s.period) + kUniformBlock + 1);
    for (std::size_t i = 0; i < s.value.size(); i++) s.value[i] = s.state[i % s.period] / double(m);
  }
}

UniformCursor::UniformCursor(const UniformCycles& cycles, const RandomState& s) : cycles_(&cycles) {
  const std::array<uint32_t, 3> state{s.x, s.y, s.z};
  for (int k = 0; k < 3; k++) pos_[k] = cycles.streams_[k].position[state[k]];
}

RandomState UniformCursor::state() const {
  RandomState s;
  s.x = static_cast<uint32_t>(cycles_->streams_[0].state[pos_[0]]);
  s.y = static_cast<uint32_t>(cycles_->streams_[1].state[pos_[1]]);
  s.z = static_cast<uint32_t>(cycles_->streams_[2].state[pos_[2]]);
  return s;
}

}  // namespace tavlik
