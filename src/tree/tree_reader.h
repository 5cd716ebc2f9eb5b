#pragma once

#include <cstdio>

#include "base/console.h"
#include "data/sequence_data.h"
#include "tree/tree_state.h"

namespace tavlik {

/// Longest species text of a tree; the rest of a longer text is read as the next item.
constexpr int kMaxSpeciesText = 255;
/// Longest NEXUS header line looked at in one piece.
constexpr int kMaxTreeHeaderLine = 9999;

/// Reads the header of an open tree file for `ns` sequences: sets `ntree` (-1 when unknown) and
/// `nexus` (the file holds a NEXUS trees block). Unless `stop_at_begin_tree`, a NEXUS translate
/// table is skipped. Returns 0; an unexpected end of a NEXUS header, or a tree count larger than
/// the rest of the file can hold, ends the run.
int ReadTreeFileHeader(std::FILE* ftree, int ns, int& ntree, bool& nexus, bool stop_at_begin_tree,
                       const Console& console);

/// True when nothing but white space is left in the tree file (in the NEXUS form: when the next
/// word is not a "tree" line), that is, when the trees have ended rather than failed to read.
/// The position in the file is kept; false when the file cannot be repositioned.
bool no_more_trees(std::FILE* ftree, bool nexus);

/// Skips "tree <name> = [...]" before a NEXUS tree. Returns 0 when a tree follows, -1 when the
/// trees have ended (or the file ends); a "(" before the "]" ends the run.
int SkipNexusTreeLabel(std::FILE* ftree, const Console& console);

/// Reads one tree for the species of `data` into `t` (parenthesis form, or branch form when it
/// starts with a digit). `haslength` gets 1 for branch lengths + 2 for marks. With `popline` the
/// rest of the line is discarded. Returns 0, or -1 at end of file, for an unknown species name
/// (or one that several sequences share, each after a console line naming it) or when a species
/// is missing or repeated. The traversal orders are refreshed. `unlengthed`, when given, gets
/// the number of branches written without a length (0 for a tree without any lengths).
int ReadaTreeN(std::FILE* ftree, TreeState& t, const SequenceData& data, int& haslength,
               bool popline, const Console& console, int* unlengthed = nullptr);

/// Reads a tree in branch form (number of branches, then 1-based node pairs) for `ns` species.
/// Returns 0, or -1 when a number cannot be read; out-of-range numbers, and branches that do
/// not form one tree on nodes 1..nbranch+1, end the run.
int ReadaTreeB(std::FILE* ftree, TreeState& t, int ns, bool popline, const Console& console);

}  // namespace tavlik
