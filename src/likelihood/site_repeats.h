#pragma once

// Repeated columns below a node. Within a block of patterns, two patterns whose columns agree on
// every tip below a node have the same partials at that node (the same inputs through the same
// arithmetic), so the node's partials need computing once per distinct column and copying to the
// rest. On large trees most nodes have few tips below them and few distinct columns per block.
//
// A node's columns are numbered by classes within each block: class(h) of pattern h and, per
// class, the block position of its first pattern. A tip's classes come from its sequence; a node
// with children numbers the distinct tuples of its children's classes. The classes depend on the
// data and the node's subtree only, so they are kept across evaluations and rebuilt when a node's
// children change (a new tree, a move of the root).

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/allocation.h"

namespace tavlik {

struct SiteRepeats {
  /// Off: every node computes every pattern (tests compare the two).
  bool enabled = true;
  int npatt = -1;    ///< patterns the tables are sized for
  int nblocks = -1;  ///< pattern blocks the tables are sized for
  int nnode = 0;     ///< nodes the tables are sized for (the tree's capacity)
  /// Per block and node, one record of kRecord bytes (a block's records lie together, as an
  /// evaluation in scratch goes through the tree block by block): the class of each pattern of
  /// the block; the block row of each class's first pattern, in class order; for a node with two
  /// children, what each child gives each class: its class there (a child with two children),
  /// the code there (a tip of clean data), or the row itself (any other child).
  std::vector<std::uint8_t> records;
  /// Per block and node (b * nnode + v): the number of classes.
  std::vector<std::uint16_t> count;
  /// Per block and node: every column distinct below the node and the rows its children are read
  /// at are the rows themselves (the update is the pattern-by-pattern one).
  std::vector<std::uint8_t> in_order;
  /// Per node: the serial number of its classes, or -1 when they are not known. A new serial is
  /// taken each time a node's classes are built.
  std::vector<long> serial;
  /// Per node: its children and their serials when its classes were built.
  std::vector<std::vector<std::pair<int, long>>> built_from;
  long next_serial = 1;
  /// Per node: the last pass of recomputed nodes it was in (a pass decides the nodes' classes in
  /// order, children first).
  std::vector<long> pass;
  long pass_id = 0;
  std::vector<int> build_list;  ///< nodes whose classes are built before the current pass
  /// Per node, in the current pass in scratch: its partials are stored compact (distinct
  /// columns only, in class order).
  std::vector<std::uint8_t> compact;
  /// The current pass stores nodes compact (an evaluation in scratch of every node).
  bool compact_pass = false;
  /// Per thread: the tables of the build (pair keys and tip codes), and the buffers of an
  /// update.
  std::vector<std::int16_t> tables;
  CacheAlignedVector<double> buffers;

  // Wide classes: the distinct columns below a node over the whole alignment. A node with few of
  // them (a small clade has a few dozen or hundred, against a dozen per block in every block) has
  // its partials worked out once per wide class before the blocks, and nothing in the blocks: a
  // parent without wide classes reads them at the wide class of each row. Built with the node's
  // block classes, and kept as long as they are.
  /// Per node: it has wide classes.
  std::vector<std::uint8_t> wide;
  /// Per node with wide classes: their number, the wide class of every pattern, per class what
  /// each child gives it (the child's wide class, or a tip's character), child 0's first, and
  /// per class its first pattern (where a tip with ambiguities is read).
  std::vector<int> wide_count;
  std::vector<long> wide_blocks;  ///< its block classes over all blocks
  std::vector<std::vector<std::uint16_t>> wide_slot;
  std::vector<std::vector<std::uint16_t>> wide_from;
  std::vector<std::vector<std::int32_t>> wide_first;
  /// Per node with two children, one of them with wide classes: per block and child, that child's
  /// wide class at the first row of each of the node's classes (where the node reads it).
  std::vector<std::vector<std::uint16_t>> wide_rows;
  /// Per node in the current pass: 0 computed block by block, 1 its wide values read by its
  /// parent, 2 its wide values read by its parent's wide values.
  std::vector<std::uint8_t> wide_role;
  /// The nodes of the current pass with wide values (every node after its children), where each
  /// one's values lie in a class's share of wide_values, and the size of a class's share.
  std::vector<int> wide_list;
  std::vector<std::size_t> wide_offset;
  std::size_t wide_per_class = 0;
  CacheAlignedVector<double> wide_values;
  /// The numbering table of the build (kWideTable entries of -1, left so).
  std::vector<std::int32_t> wide_table;

  /// Forgets every node's classes (new data or new pattern blocks).
  void reset();

  std::uint8_t* slot(int v, int b) {
    return records.data() + (static_cast<std::size_t>(b) * nnode + v) * kRecord;
  }
  const std::uint8_t* slot(int v, int b) const {
    return records.data() + (static_cast<std::size_t>(b) * nnode + v) * kRecord;
  }
  const std::uint8_t* first(int v, int b) const { return slot(v, b) + kBlock; }
  const std::uint8_t* rows(int v, int b, int i) const { return slot(v, b) + (2 + i) * kBlock; }
  std::uint16_t& classes(int v, int b) { return count[static_cast<std::size_t>(b) * nnode + v]; }
  std::uint16_t classes(int v, int b) const { return count[static_cast<std::size_t>(b) * nnode + v]; }

  static constexpr int kBlock = 128;
  static constexpr int kRecord = 4 * kBlock;
};

/// Patterns per block of the likelihood's loops; classes never cross a block.
inline constexpr int kRepeatBlock = SiteRepeats::kBlock;
/// Entries of one thread's build tables: every pair of classes, then every tip code.
inline constexpr int kRepeatTableSize = kRepeatBlock * kRepeatBlock + 256;
/// Doubles of one thread's buffers: a block of partials and a block's scale row.
inline constexpr int kRepeatBufferSize = kRepeatBlock * 5;
/// Pairs of child classes the numbering of wide classes can key (a node whose children have more
/// pairs between them has too many columns for wide classes to pay).
inline constexpr int kWideTable = 1 << 20;
/// Most wide classes of a node.
inline constexpr int kWideMax = 65535;
/// A node has wide classes when its block classes over all blocks are at least this many times
/// as many; on several threads it uses them only at kWideShareThreads times.
inline constexpr long kWideShare = 2;
inline constexpr long kWideShareThreads = 16;

/// Numbers the distinct codes of seq[h0 .. h0 + nh) (a tip's sequence): slot[i] the class of
/// pattern h0 + i, first[c] the position of class c's first pattern. table holds 256 entries of
/// -1 and is left so. Returns the number of classes.
int number_tip_columns(const unsigned char* seq, int nh, std::uint8_t slot[], std::uint8_t first[],
                       std::int16_t table[]);

/// Numbers the distinct pairs (a[i], b[i]) for i < nh (classes of two children, each below
/// kRepeatBlock): slot, first and the return value as above. table holds kRepeatBlock^2 entries
/// of -1 and is left so.
int number_pair_columns(const std::uint8_t a[], const std::uint8_t b[], int nh, std::uint8_t slot[],
                        std::uint8_t first[], std::int16_t table[]);

}  // namespace tavlik
