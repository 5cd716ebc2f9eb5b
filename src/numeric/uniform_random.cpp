#include "numeric/uniform_random.h"

#include <cmath>

namespace tavlik {

double Uniform01(RandomState& s) {
  // States stay below 30323, so the signed arithmetic cannot overflow.
  int x = static_cast<int>(s.x), y = static_cast<int>(s.y), z = static_cast<int>(s.z);
  x = 171 * (x % 177) - 2 * (x / 177);
  if (x < 0) x += 30269;
  y = 172 * (y % 176) - 35 * (y / 176);
  if (y < 0) y += 30307;
  z = 170 * (z % 178) - 63 * (z / 178);
  if (z < 0) z += 30323;
  s.x = static_cast<uint32_t>(x);
  s.y = static_cast<uint32_t>(y);
  s.z = static_cast<uint32_t>(z);
  const double u = x / 30269.0 + y / 30307.0 + z / 30323.0;
  return u - std::floor(u);
}

namespace {

// multiplier^n mod modulus; the moduli are below 2^15, so every product fits in 32 bits.
uint32_t power_mod(uint32_t multiplier, uint64_t n, uint32_t modulus) {
  uint32_t result = 1 % modulus, base = multiplier % modulus;
  for (; n > 0; n >>= 1) {
    if (n & 1) result = result * base % modulus;
    base = base * base % modulus;
  }
  return result;
}

}  // namespace

RandomState uniform_skip_ahead(const RandomState& s, uint64_t n) {
  // The steps of Uniform01 are Schrage's way of computing multiplier * state mod modulus
  // without overflow (171 * 177 + 2 = 30269, and so on), so n steps multiply by the power.
  RandomState r;
  r.x = power_mod(171, n, 30269) * s.x % 30269;
  r.y = power_mod(172, n, 30307) * s.y % 30307;
  r.z = power_mod(170, n, 30323) * s.z % 30323;
  return r;
}

}  // namespace tavlik
