#pragma once

#include <cstdio>

#include "base/console.h"
#include "base/function_ref.h"
#include "base/run_options.h"
#include "data/sequence_data.h"
#include "driver/run_context.h"

namespace tavlik {

/// Runs the whole program for the command line (argv[1], when given, names the control file);
/// returns the exit status of a normal run. Failures end the run by throwing ProgramExit.
int run_command_line(int argc, char* argv[]);

/// The whole run over the caller's context: start-up, the data sets, each handed to `analysis`
/// after its distances, and the ending. run_command_line passes dispatch_analysis.
int run_program(RunContext& ctx, int argc, char* argv[], FunctionRef<void(RunContext&)> analysis);

/// Hands a data set to its analysis: the gene-by-gene run when Mgene is 1, otherwise by runmode
/// (0 tree evaluation, 3 stepwise addition, 4 and above NNI, any other star decomposition).
void dispatch_analysis(RunContext& ctx);

/// Writes the report's header line of a data set (program, sequence file, model, clock, rate
/// classes, genes, nonhomogeneous and nonparametric settings); the rate-category warning of
/// nparK goes to the console.
void write_report_header(std::FILE* fout, const Console& console, const RunOptions& com,
                         const SequenceData& data);

/// Sizes the areas that depend only on ns and ls (work space, distance and ancestor matrices); a
/// failure ends the run ("oom ...").
void size_data_areas(WorkingAreas& work, const SequenceData& data);

/// Sizes the likelihood's areas from the site patterns (tip vectors when cleandata is 0,
/// partials, per-class site likelihoods with rate classes) and records the sizes in `work`; a
/// failure ends the run ("oom ...").
void size_likelihood_areas(WorkingAreas& work, LikelihoodStorage& store, const RunOptions& com,
                           const SequenceData& data);

/// Shows the sizes of the working areas on `out`, in bytes.
void write_area_sizes(std::FILE* out, const WorkingAreas& work, const LikelihoodStorage& store,
                      const SequenceData& data);

/// The end of a run: closes the sequence file (several data sets), "rst" and "pvalues.out", rings
/// the bell when noisy, writes the time line for `elapsed_seconds` to the console and the report
/// and closes the report.
void finish_run(RunContext& ctx, long long elapsed_seconds);

}  // namespace tavlik
