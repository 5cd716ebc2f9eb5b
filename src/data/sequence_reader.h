#pragma once

#include <cstdio>

#include "data/sequence_data.h"
#include "driver/run_options.h"
#include "optim/console.h"

namespace tavlik {

/// Reads the next data set of the open sequence file `fseq` into `data` and leaves the file after
/// it; lists the alignment in `fout` when it is not null. Sets `com.cleandata`, `gene_rate` and
/// `coding` as the alignment says. Returns 0; every error ends the run (ProgramExit).
int ReadSeq(RunOptions& com, SequenceData& data, const Console& console, std::FILE* fout,
            std::FILE* fseq);

}  // namespace tavlik
