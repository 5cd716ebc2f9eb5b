#include "base/fixed_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tavlik {
namespace {

std::string by_printf(double x, int width, int precision) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%*.*f", width, precision, x);
  return buf;
}

// Against the C library's own formatting: values over every magnitude the fast path takes, the
// exact ties of binary fractions (ties to even), the last digits' carries, signed zeros and
// small negatives, and the values it hands to printf.
TEST(FixedFormat, WritesWhatPrintfWrites) {
  std::vector<double> values = {0.0,     -0.0,    1.0,     -1.0,    0.5,    0.00005, 0.00015,
                                0.03125, 0.09375, 2.5,     3.5,     -2.5,   9.99995, 0.99995,
                                -1e-9,   1e-300,  5e-324,  1e15,    -1e15,  9.999999999e14,
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN()};
  std::mt19937_64 rng(2027);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int i = 0; i < 200000; i++) {
    const double scale = std::pow(10.0, static_cast<int>(rng() % 28) - 13);
    double x = unit(rng) * scale;
    if (rng() % 3 == 0) x = -x;
    values.push_back(x);
  }
  for (int i = 0; i < 20000; i++) {
    // k / 2^n: exact binary fractions, many of them exact ties at some precision.
    const int n = static_cast<int>(rng() % 20);
    values.push_back(std::ldexp(static_cast<double>(rng() % 100000), -n));
  }
  for (int i = 0; i < 20000; i++) {
    // Next to a carry: d.dddd5 and its neighbours.
    const double base = static_cast<double>(rng() % 1000000) / 10000 + 0.00005;
    values.push_back(std::nextafter(base, 0.0));
    values.push_back(base);
    values.push_back(std::nextafter(base, 1e9));
  }
  for (double x : values)
    for (int precision : {0, 2, 4, 6, 9})
      for (int width : {0, 7, 8, 20}) {
        std::string got;
        append_fixed(got, x, width, precision);
        ASSERT_EQ(got, by_printf(x, width, precision)) << x << " %" << width << "." << precision;
      }
}

TEST(FixedFormat, Appends) {
  std::string s = "d:";
  append_fixed(s, 0.12345, 8, 4);
  append_fixed(s, 12.0, 0, 1);
  EXPECT_EQ(s, "d:  0.123512.0");
}

}  // namespace
}  // namespace tavlik
