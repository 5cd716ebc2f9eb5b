#pragma once

#include <cstdio>
#include <string>

#include "base/console.h"
#include "base/run_options.h"
#include "data/sequence_data.h"

namespace tavlik {

/// Reads the next data set of the open sequence file `fseq` into `data` and leaves the file after
/// it; lists the alignment in `fout` when it is not null. Sets `com.cleandata`, `gene_rate` and
/// `coding` as the alignment says. Returns 0; every error ends the run (ProgramExit).
///
/// Layouts: a header of two numbers (sequences, sites) with optional letters, then sequential or
/// interleaved sites (a header without I or S whose sites do not read sequentially but do read
/// as interleaved is read as interleaved, with a console line saying so); a file starting with
/// ">" as FASTA (one data set up to the end of the file, one gene); otherwise a NEXUS data
/// block.
int ReadSeq(RunOptions& com, SequenceData& data, const Console& console, std::FILE* fout,
            std::FILE* fseq);

/// Reads a NEXUS data block's header from `fseq` up to its "matrix" line and gives the number of
/// sequences and sites; the sequences that follow are in the sequential layout. `file_name`
/// names the file in the line that tells what a failure needs.
int ReadNexusHeader(std::FILE* fseq, const Console& console, int& ns, int& ls,
                    const std::string& file_name = "");

/// Removes every site at which some sequence holds anything but T, C, A, G, keeping the gene of
/// each remaining site in `site_pattern`; reports the counts and the removed sites.
int RemoveIndel(const RunOptions& com, SequenceData& data, const Console& console);

/// True when `line` holds no letter or digit.
bool is_blank_line(const std::string& line);
/// True when `line` holds a letter, ".", "-" or "?".
bool has_site_chars(const std::string& line);

}  // namespace tavlik
