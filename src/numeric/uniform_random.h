#pragma once

#include <cstdint>

namespace tavlik {

/// The three states of the program's uniform generator. A run starts from these fixed values and
/// never reseeds, so users can reproduce a run's random choices exactly.
struct RandomState {
  uint32_t x = 11;
  uint32_t y = 23;
  uint32_t z = 137;
  friend bool operator==(const RandomState&, const RandomState&) = default;
};

/// Next number in [0, 1) of the Wichmann-Hill combined generator (AS 183); advances `s`.
double Uniform01(RandomState& s);

/// The state that `n` calls of Uniform01 leave after `s`. Each stream is multiplicative
/// congruential (state <- multiplier * state mod modulus), so the jump is the state times the
/// multiplier to the n-th power, in O(log n) multiplications.
RandomState uniform_skip_ahead(const RandomState& s, uint64_t n);

}  // namespace tavlik
