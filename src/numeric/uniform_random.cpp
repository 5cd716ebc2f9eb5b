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

}  // namespace tavlik
