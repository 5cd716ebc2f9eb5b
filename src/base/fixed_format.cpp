/*
 * Formats a double in fixed notation with integer arithmetic. The bit pattern is split into
 * mantissa and exponent, scaled by a power of ten and shifted down with rounding, and the digits
 * are then produced in reverse. Inputs outside the range this handles go to snprintf instead.
 */
#include "base/fixed_format.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tavlik {
namespace {

constexpr std::uint64_t kPow10[] = {1,         10,         100,         1000,
                                    10000,     100000,     1000000,     10000000,
                                    100000000, 1000000000};

void append_by_printf(std::string& out, double x, int width, int precision) {
  // The first call only measures; the string then gets one extra byte for the terminator, which
  // the last resize drops.
  const int n = std::snprintf(nullptr, 0, "%*.*f", width, precision, x);
  if (n <= 0) return;
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(n) + 1);
  std::snprintf(out.data() + at, static_cast<size_t>(n) + 1, "%*.*f", width, precision, x);
  out.resize(at + static_cast<size_t>(n));
}

}  // namespace

void append_fixed(std::string& out, double x, int width, int precision) {
  if (!std::isfinite(x) || std::fabs(x) >= 1e15 || precision < 0 || precision > 9) {
    append_by_printf(out, x, width, precision);
    return;
  }
  // x = m * 2^e exactly; x * 10^precision = m * 10^precision * 2^e, below 2^53 * 10^9 < 2^83.
  std::uint64_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  const bool negative = (bits >> 63) != 0;
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
  int e = -1074;
  // A normal number has a leading 1 bit that is not stored; a subnormal has none and keeps
  // exponent -1074.
  if (biased != 0) {
    m |= std::uint64_t{1} << 52;
    e = biased - 1075;
  }
  const unsigned __int128 scaled = static_cast<unsigned __int128>(m) * kPow10[precision];
  unsigned __int128 q = 0;
  if (e >= 0) {
    q = scaled << e;  // not reached below 1e15, kept for completeness
  } else if (-e <= 100) {
    // With precision 2, 0.125 scales to 12.5, a tie with q even at 12, giving 0.12; 0.375 scales
    // to 37.5, so q goes from 37 to 38.
    const int s = -e;
    q = scaled >> s;
    const unsigned __int128 rest = scaled - (q << s);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (s - 1);
    if (rest > half || (rest == half && (q & 1) != 0)) q++;
  }  // else x * 10^precision < 2^-17: rounds to 0
  std::uint64_t whole = 0, fraction = 0;
  if (q >> 64 == 0) {
    const auto small = static_cast<std::uint64_t>(q);
    whole = small / kPow10[precision];
    fraction = small % kPow10[precision];
  } else {
    whole = static_cast<std::uint64_t>(q / kPow10[precision]);
    fraction = static_cast<std::uint64_t>(q % kPow10[precision]);
  }
  char digits[48];
  int n = 0;
  for (int i = 0; i < precision; i++) {
    digits[n++] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  if (precision > 0) digits[n++] = '.';
  do {
    digits[n++] = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole != 0);
  // The sign bit decides, so -0.0 and negatives that round to zero keep their minus, as in printf.
  if (negative) digits[n++] = '-';
  for (int i = n; i < width; i++) out.push_back(' ');
  while (n > 0) out.push_back(digits[--n]);
}

}  // namespace tavlik
