#pragma once

#include <cstdio>

#include "base/console.h"
#include "data/sequence_data.h"
#include "driver/run_context.h"

namespace tavlik {

/// Writes the sites of every gene, in site order, to a sequence file of its own, "Gene%d.seq"
/// with the gene's number: "%8d%8d\n" with ns and the gene's sites, then one line per sequence,
/// the name with "%-20s  " and the characters. Needs the sequences as read, with the gene of
/// every site in `site_pattern` (before pattern compression). Ends the run with "file creation
/// err." when a file cannot be created.
void SplitGenesToFiles(const SequenceData& data, const Console& console);

/// The one-gene view of gene g of compressed data `whole` into `view`: the gene's sites, pattern
/// columns, weights and sites' patterns (numbered from 0), one gene, the gene's frequencies as
/// `pi`. What a data set of the gene's sites alone holds after pattern compression.
void narrow_to_gene(const SequenceData& whole, int g, SequenceData& view);

/// Analyses every gene as a data set of its own (Mgene = 1), from the gene the console answer
/// names (1 .. ngene; an answer below 1, or none, starts from the first, one above ngene analyses
/// none): the tree evaluation for runmode 0, stepwise addition by likelihood otherwise, each on
/// the gene's view of the data. The data set is whole again afterwards. Returns 0.
int GeneByGene(RunContext& ctx, std::FILE* fout);

}  // namespace tavlik
