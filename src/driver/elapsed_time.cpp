/*
 * Splits a span of seconds by letting gmtime_r read it as a date after 1 January 1970, then prints
 * from the largest nonzero unit down.
 */
#include "driver/elapsed_time.h"

#include <ctime>

#include "base/fatal_error.h"

namespace tavlik {

std::string elapsed_time_text(long long seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds < 0 ? 0 : seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // A day of month of 1 means no whole day has passed.
  if (tm.tm_mon != 0)
    return format_text("\n\nTime used: %02dmth %02dd %02dh %02dm %02ds.\n", tm.tm_mon,
                       tm.tm_mday - 1, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // 90000 seconds fall on 2 January at 01:00:00, so the line reads 01d 01h 00m 00s.
  if (tm.tm_mday > 1)
    return format_text("\n\nTime used: %02dd %02dh %02dm %02ds.\n", tm.tm_mday - 1, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
  if (tm.tm_hour != 0)
    return format_text("\n\nTime used: %02dh %02dm %02ds.\n", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return format_text("\n\nTime used: %02dm %02ds.\n", tm.tm_min, tm.tm_sec);
}

}  // namespace tavlik
