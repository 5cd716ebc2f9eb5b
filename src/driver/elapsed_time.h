#pragma once

#include <string>

namespace tavlik {

/// The "Time used" line for a run of `seconds` wall-clock seconds: the span is broken down as a
/// UTC calendar date counted from the epoch, and the line shows months, days and hours only when
/// they are not zero (e.g. "\n\nTime used: 02h 05m 07s.\n"). Negative spans count as 0.
std::string elapsed_time_text(long long seconds);

}  // namespace tavlik
