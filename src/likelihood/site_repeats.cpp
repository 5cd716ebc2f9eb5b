/*
 * Numbers repeated columns in order of first appearance, through a lookup table whose -1 entries
 * mean not seen yet. Both numbering functions clear just the entries they set, so one table serves
 * call after call without a full refill.
 */
#include "likelihood/site_repeats.h"

#include <algorithm>

namespace tavlik {

void SiteRepeats::reset() {
  // next_serial is left counting, so serials handed out before the reset do not come back.
  std::fill(serial.begin(), serial.end(), -1L);
  for (auto& from : built_from) from.clear();
  std::fill(wide.begin(), wide.end(), 0);
}

int number_tip_columns(const unsigned char* seq, int nh, std::uint8_t slot[], std::uint8_t first[],
                       std::int16_t table[]) {
  int n = 0;
  for (int i = 0; i < nh; i++) {
    std::int16_t& c = table[seq[i]];
    // Codes 7, 2, 7 give slot 0, 1, 0, first 0, 1 and return 2.
    if (c < 0) {
      c = static_cast<std::int16_t>(n);
      first[n++] = static_cast<std::uint8_t>(i);
    }
    slot[i] = static_cast<std::uint8_t>(c);
  }
  for (int c = 0; c < n; c++) table[seq[first[c]]] = -1;
  return n;
}

int number_pair_columns(const std::uint8_t a[], const std::uint8_t b[], int nh,
                        std::uint8_t slot[], std::uint8_t first[], std::int16_t table[]) {
  int n = 0;
  for (int i = 0; i < nh; i++) {
    // With b below 128 the key is unique to the pair: (1, 3) gives 131.
    std::int16_t& c = table[a[i] * kRepeatBlock + b[i]];
    if (c < 0) {
      c = static_cast<std::int16_t>(n);
      first[n++] = static_cast<std::uint8_t>(i);
    }
    slot[i] = static_cast<std::uint8_t>(c);
  }
  for (int c = 0; c < n; c++) {
    const int i = first[c];
    table[a[i] * kRepeatBlock + b[i]] = -1;
  }
  return n;
}

}  // namespace tavlik
