#pragma once

// The chain's generator written plainly from its definition, as an independent reference: 64-bit
// arithmetic reduced to signed 32 bits by hand, a table of 55 values, positions i = 0 and j = 31,
// seeded by repeated multiplication by 123413 modulo 2^31 - 1.

namespace tavlik::testing {

struct PlainGenerator {
  long long t[55] = {};
  int i = 0, j = 31;
  bool seeded = false;
  static long long wrap(long long v) {  // to a signed 32-bit value
    v &= 0xffffffffLL;
    return v >= 0x80000000LL ? v - 0x100000000LL : v;
  }
  void seed(int s) {
    long long v = s;
    for (int k = 0; k < 55; k++) {
      v = wrap(v * 123413);
      v = v % 2147483647LL;  // the remainder takes the sign of the dividend
      t[k] = v;
    }
    seeded = true;
    for (int k = 0; k < 3025; k++) draw();
  }
  double draw() {
    if (!seeded) seed(3127);
    i = (i + 1) % 55;
    j = (j + 1) % 55;
    long long a = wrap(t[i] - t[j]);
    if (a < 0) a = wrap(a + 2147483647LL);
    t[i] = a;
    return a * 4.656612875245797e-10;
  }
};

}  // namespace tavlik::testing
