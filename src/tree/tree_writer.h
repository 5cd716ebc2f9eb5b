#pragma once

#include <cstdio>
#include <span>
#include <string>

#include "tree/tree_state.h"

namespace tavlik {

/// Switches of the tree writer that are not per call.
struct TreeWriteOptions {
  bool node_label =
      false;      ///< label tips "<number>_<name>" and follow internal nodes by their number
  int noisy = 0;  ///< the run's noisy level; >= 9 adds " #<node> " after clades
};

/// Writes " %3d..%-3d" (1-based node numbers) for every branch of `tree`; no newline.
void PrintBranches(std::FILE* f, const Tree& tree);

/// Writes `t` in parenthesis form from the root, ending with ";" and no newline. Tips are
/// written by name (`names[tip]`) when `with_names`, else by 1-based number; `with_lengths`
/// adds ":%.6f" branch lengths. Ends the run if the child lists do not form a tree.
void WriteTree(std::FILE* f, const TreeState& t, std::span<const std::string> names,
               bool with_names, bool with_lengths, const TreeWriteOptions& options = {});

}  // namespace tavlik
