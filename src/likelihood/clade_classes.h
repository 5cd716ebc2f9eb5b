#pragma once

// Distinct columns of a clade over the whole alignment. Two patterns whose columns agree on every
// tip of a clade have the same partials for that clade (the same inputs through the same
// arithmetic), so what is worked out from those partials alone is needed once per distinct
// column. A small clade of a large alignment has a few hundred distinct columns against thousands
// of patterns.
//
// A clade is named by a node and the neighbour it is seen from: the node and everything reached
// from it without passing that neighbour. That set does not depend on where the root is, so the
// classes found for it hold across moves of the root for as long as the tree and the data stay.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "likelihood/likelihood_context.h"

namespace tavlik {

struct CladeClasses {
  bool small = false;                ///< few enough classes to be worth using (else only `from`)
  int count = 0;                     ///< number of classes
  std::vector<std::uint16_t> slot;   ///< the class of every pattern
  std::vector<std::int32_t> first;   ///< per class, its first pattern (in pattern order)
  std::vector<int> gene_first;       ///< per gene, its first class, then `count`
  std::vector<int> from;             ///< the neighbours the clade was built from, in order
  long serial = 0;                   ///< taken anew each time the clade is built
  std::vector<long> part_serials;    ///< the serials of the parts (the clades of `from`) used
};

/// The classes of the clades met so far. Classes never join patterns of two genes, so each gene's
/// classes are a run of their own. A clade of few classes holds two bytes per pattern, and a node
/// is seen from at most as many sides as it has neighbours.
class CladeClassCache {
 public:
  /// Forgets every clade (new data, or a tree that may have changed).
  void clear();
  /// The classes of the clade of v seen from its neighbour `excluded` (-1: v's whole tree), or
  /// nullptr when it has more than a quarter as many distinct columns as there are patterns.
  /// A clade found before is checked against the tree as it is now and built again if it changed.
  const CladeClasses* of(const LikelihoodContext& ctx, int v, int excluded);

 private:
  const CladeClasses* find(const LikelihoodContext& ctx, int v, int excluded, int depth);
  void build(const LikelihoodContext& ctx, int v, CladeClasses& c, int depth);
  bool combine(CladeClasses& acc, const CladeClasses& other, int limit);

  std::unordered_map<long long, CladeClasses> clades_;
  std::vector<std::int32_t> table_;  ///< numbering of pairs of classes, every entry -1 between uses
  int npatt_ = -1;
  long next_serial_ = 1;
};

}  // namespace tavlik
