#pragma once

#include <array>

#include "base/run_options.h"

namespace tavlik {

/// Printed names of the substitution models, by `ModelIndex`.
constexpr std::array<const char*, 8> kModelNames = {"JC69",  "K80",  "F81", "F84",
                                                    "HKY85", "TN93", "REV", "UNREST"};
/// Printed names of the clocks, by `clock` (none, global, local, dated sequences).
constexpr std::array<const char*, 4> kClockNames = {"", "global clock", "local clock",
                                                    "clock with dated seqs"};
/// Printed names of what several genes share, by `Mgene`.
constexpr std::array<const char*, 5> kGeneSharingNames = {"diff. rate", "separate data",
                                                          "diff. rate & pi", "diff. rate & kappa",
                                                          "diff. rate & pi & kappa"};
/// Substitution-rate parameters of one gene's block, by `ModelIndex`.
constexpr std::array<int, 8> kParamsPerModel = {0, 1, 0, 1, 1, 2, 5, 11};

/// The printed name of `model`, "?" for an index outside the table.
constexpr const char* model_name(int model) {
  return model >= JC69 && model <= UNREST ? kModelNames[model] : "?";
}

}  // namespace tavlik
