#pragma once

#include <limits>
#include <string>

#include "base/function_ref.h"
#include "base/run_options.h"
#include "data/sequence_data.h"
#include "driver/run_context.h"

namespace tavlik {

/// Longest control-file line read; the rest of a longer line is ignored.
constexpr int kMaxControlLine = 254;
/// Largest relative step accepted for the numerical derivatives (Small_Diff).
constexpr double kMaxSmallDiff = 0.01;
/// The smallest Small_Diff accepted: a relative step of a few units in the last place of a double.
constexpr double kMinSmallDiff = 1e-15;
/// The smallest positive gamma shape accepted: the smallest normal double.
constexpr double kMinShape = std::numeric_limits<double>::min();

/// Reads the control file `ctlf` over the current options of `ctx.com` (keywords absent keep
/// their values), then checks, repairs and derives options, and opens "in.tavlik" into
/// `ctx.files.in_values` unless runmode is -2. Returns 0; every failure ends the run.
int ReadControlFile(RunContext& ctx, const std::string& ctlf);

/// The checks that need the alignment, made for each data set after ReadSeq: coding length,
/// gene options, Malpha, `alpha_count`, model against Mgene. `split_genes` is called when several
/// genes are to be analysed as separate data (Mgene 1). Returns 0; a failure ends the run.
int check_options_with_data(RunOptions& com, const SequenceData& data,
                            FunctionRef<void()> split_genes);

}  // namespace tavlik
