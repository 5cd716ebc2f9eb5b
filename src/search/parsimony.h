#pragma once

#include <vector>

#include "base/console.h"
#include "base/run_options.h"
#include "data/sequence_data.h"
#include "numeric/uniform_random.h"
#include "tree/tree_state.h"

namespace tavlik {

/// How TreeLengthMP counts the steps at a node.
enum class ParsimonyMode {
  kChoose,  ///< Fitch sets when the tree is bifurcating, state lists otherwise
  kSets,    ///< Fitch sets from each node's two sons (bifurcating trees only)
  kLists,   ///< for any node: the states held by most sons, and m - (that count) steps
};

/// Working storage of TreeLengthMP, owned by the caller and grown only when a tree needs more.
struct ParsimonyScratch {
  std::vector<int> order;     ///< nodes reached from the root, each after its sons
  std::vector<int> stack;     ///< walk stack
  std::vector<int> steps;     ///< steps below each node, for the current pattern
  std::vector<unsigned> set;  ///< state set (bit per state code) of each node
};

/// True when every node with sons has exactly two, except the root, which may have three.
bool is_bifurcating(const TreeState& t);

/// Weighted parsimony length of `t` over the patterns of `data`, which must be clean (state
/// codes 0..3 in data.seqs, one column per pattern). Tips are the nodes without sons. Ends the
/// run for a character that is not a state code, for `ParsimonyMode::kSets` on a tree that is
/// not bifurcating, or when the child lists do not form a tree.
double TreeLengthMP(const TreeState& t, const SequenceData& data, ParsimonyScratch& scratch,
                    ParsimonyMode mode = ParsimonyMode::kChoose);

/// The tables of a parsimony stepwise addition: for every node j (of the full tree, 2 * ns - 1)
/// and pattern h the Fitch set and the steps below j in the current partial tree. Node-major,
/// so that the update of one node runs over contiguous patterns.
struct ParsimonyTables {
  int nnode = 0;               ///< node rows
  int npatt = 0;               ///< entries per row
  std::vector<int> sets;       ///< [j * npatt + h]: one bit per state code
  std::vector<int> steps;      ///< [j * npatt + h]
  std::vector<int> path;       ///< scratch: nodes from the new tip's parent up to the root
  std::vector<int> sibling;    ///< scratch: the other son of each path node
  std::vector<int> cur_set;    ///< scratch: sets of the node being climbed, per pattern
  std::vector<int> cur_steps;  ///< scratch: its steps, per pattern
};

/// Tables for `data` (clean, ns >= 3) with tips 0, 1 and 2 holding the set of their state and 0
/// steps. Ends the run with "oom U0&step0" when they cannot be allocated.
ParsimonyTables make_parsimony_tables(const SequenceData& data);

/// Weighted Fitch length of `t` just after AddSpecies(is, ...), from `tables` describing the
/// tree before the insertion: only the path from tip `is` to the root is recomputed. With
/// `store` the tables are updated to describe `t`. Nodes on the path must have two sons and the
/// root three (0 steps when all three share a state, 1 when two do, else 2).
double MPScore(const TreeState& t, int is, const SequenceData& data, ParsimonyTables& tables,
               bool store);

/// Builds a tree for clean `data` by parsimony stepwise addition: start from tips 0, 1, 2 at
/// root 3, add each further species on the branch of least length (ties kept unless
/// Uniform01(rng) < 0.1). `t` must hold 2 * data.ns - 1 nodes. Writes "\r  Added %d [%5.0f
/// steps]" per species when noisy >= 1; with noisy > 2 the table size before and
/// "  %d stages with ties, " after. Leaves the tree, t.ns = data.ns and the length in
/// t.tree.lnL. Returns 0.
int StepwiseAdditionMP(TreeState& t, const SequenceData& data, const RunOptions& com,
                       RandomState& rng, const Console& console);

}  // namespace tavlik
