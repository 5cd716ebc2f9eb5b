#pragma once

#include <cstdio>

#include "data/sequence_data.h"
#include "driver/run_options.h"
#include "optim/console.h"

namespace tavlik {

/// Compresses the sites of `data` into patterns per gene, estimates and reports base
/// frequencies, constant sites and the unconstrained lnL in `fout`; encodes clean data.
int Initialize(const RunOptions& com, SequenceData& data, const Console& console, std::FILE* fout);

/// Merges the patterns of clean, encoded data that are equal under JC69; reports to `fout` when
/// it is not null.
int PatternJC69like(const RunOptions& com, SequenceData& data, const Console& console,
                    std::FILE* fout);

}  // namespace tavlik
