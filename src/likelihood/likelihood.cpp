#include "likelihood/likelihood.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "base/allocation.h"
#include "base/fatal_error.h"
#include "base/parallel.h"
#include "data/nucleotide_code.h"
#include "kernel/partials_kernel.h"
#include "likelihood/parameters.h"
#include "likelihood/pattern_blocks.h"
#include "model/rate_matrix.h"
#include "numeric/matrix_print.h"

namespace tavlik {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

/// Keeping one copy of the partials per rate class lets an evaluation that moved only branches
/// recompute just their paths; above this size one copy is kept and classes are recomputed.
constexpr double kPerClassBudgetBytes = 2.0 * 1024 * 1024 * 1024;
/// A node with more tips below it than this is rescaled (nucleotide data).
constexpr int kScaleSize = 201;
/// Patterns per block: small enough that one block's partials of a whole tree stay in cache,
/// large enough that the loop over blocks costs little. Fixed, so that block sums do not depend
/// on the thread count.
constexpr int kPatternBlock = kRepeatBlock;
/// The checks an evaluation records per block (first failing pattern), reported after the loop.
constexpr int kChecks = 2;

size_t block_size(const LikelihoodContext& ctx) {
  return static_cast<size_t>(ctx.data.npatt) * 4;
}

int class_count(const LikelihoodContext& ctx) {
  return (ctx.com.alpha != 0 || ctx.com.nparK != 0) ? ctx.com.ncatG : 1;
}

double* scale_row(LikelihoodContext& ctx, int v, int copy) {
  auto& s = ctx.store;
  return s.scale.data() + (static_cast<size_t>(copy) * s.nscale + s.scale_row[v]) * ctx.data.npatt;
}

const PMatContext pmat_context(LikelihoodContext& ctx) {
  return PMatContext{ctx.model, ctx.com, ctx.data.pi.data(), ctx.console};
}

double* pmat_of(LikelihoodContext& ctx, int s, int k, int K) {
  return ctx.store.pmat.data() + (static_cast<size_t>(s) * K + k) * 16;
}

/// P of the branch above every child of `nodes` in each of K classes (rates[k] times the gene
/// rate times the branch length). Each P is worked out on its own, so the nodes are shared out
/// over the threads, except where P rebuilds the eigen system per branch (nhomo 2 and more), may
/// stop to ask (UNREST) or prints what it finds (noisy above 3): there one thread does them all.
void branch_matrices(LikelihoodContext& ctx, std::span<const int> nodes, int K,
                     const double rates[], double gene_rate) {
  auto& s = ctx.store;
  const size_t need = static_cast<size_t>(ctx.tree.capacity()) * K * 16;
  if (s.pmat.size() < need) resize_or_stop(s.pmat, need, "oom lkl1");
  const PMatContext pc = pmat_context(ctx);
  auto node_matrices = [&](int v) {
    const Node& node = ctx.tree.nodes[v];
    for (int i = 0; i < node.nchild; i++) {
      const Node& son = ctx.tree.nodes[node.child[i]];
      for (int k = 0; k < K; k++)
        BranchPMat(pmat_of(ctx, node.child[i], k, K), son.blength * gene_rate * rates[k],
                   BranchValues{son.node_kappa, son.node_pi}, pc);
    }
  };
  const RunOptions& com = ctx.com;
  const bool apart = com.nhomo < 2 && com.model != UNREST && com.noisy <= 3;
  // A matrix costs about as much as a node update of 64 patterns in one class.
  const long work = static_cast<long>(nodes.size()) * 2 * K * 64;
  const int threads =
      apart ? std::min(likelihood_threads(ctx, work), static_cast<int>(nodes.size())) : 1;
  if (threads <= 1) {
    for (int v : nodes) node_matrices(v);
    return;
  }
  const int count = static_cast<int>(nodes.size());
  s.pool.run(threads, count, std::max(1, count / (4 * threads)), [&](int, int lo, int hi) {
    for (int i = lo; i < hi; i++) node_matrices(nodes[i]);
  });
}

/// Where the partials of the nodes with children lie for one run of patterns: node u's, in class
/// copy c, at base + c * copy_stride + slot[u] * node_stride.
struct PartialsAt {
  double* base;
  size_t node_stride;
  size_t copy_stride;
  const int* slot;
  double* of(const LikelihoodStorage&, int u, int copy) const {
    return base + copy * copy_stride + static_cast<size_t>(slot[u]) * node_stride;
  }
};

/// The kept partials from pattern h0 on.
PartialsAt kept_at(LikelihoodContext& ctx, int h0) {
  auto& s = ctx.store;
  return {s.lkl1.data() + static_cast<size_t>(h0) * 4, block_size(ctx),
          static_cast<size_t>(s.nblocks) * block_size(ctx), s.block_of.data()};
}

/// Hands out the scratch slots of an evaluation of `nodes` (every node after its children): each
/// node takes a free slot, and its children's slots are free again once it has one. Returns the
/// slots used, or -1 when some node reads the partials of a node with children that is not
/// recomputed, or the root is not recomputed; the scratch then keeps one slot per node with
/// children, as the node blocks.
int assign_scratch_slots(LikelihoodContext& ctx, std::span<const int> nodes) {
  auto& s = ctx.store;
  s.scratch_slot.assign(s.block_of.size(), -1);
  s.scratch_free.clear();
  int used = 0;
  for (int v : nodes) {
    const Node& node = ctx.tree.nodes[v];
    for (int i = 0; i < node.nchild; i++) {
      const int c = node.child[i];
      if (ctx.tree.nodes[c].nchild > 0 && s.scratch_slot[c] < 0) return -1;
    }
    int slot = used;
    if (s.scratch_free.empty()) {
      used++;
    } else {
      slot = s.scratch_free.back();
      s.scratch_free.pop_back();
    }
    s.scratch_slot[v] = slot;
    for (int i = 0; i < node.nchild; i++) {
      const int c = node.child[i];
      if (ctx.tree.nodes[c].nchild > 0) s.scratch_free.push_back(s.scratch_slot[c]);
    }
  }
  // The root's partials are read after the nodes: without a slot of its own, the node blocks.
  const int root = ctx.tree.tree.root;
  if (root < 0 || root >= static_cast<int>(s.scratch_slot.size()) || s.scratch_slot[root] < 0)
    return -1;
  return used;
}

/// Thread t's scratch: one block of kPatternBlock patterns per slot in each of `copies` classes.
PartialsAt scratch_at(LikelihoodContext& ctx, int t, int copies) {
  auto& s = ctx.store;
  const size_t node = static_cast<size_t>(kPatternBlock) * 4;
  const bool slots = s.nscratch_slots >= 0;
  const size_t per_copy = static_cast<size_t>(slots ? s.nscratch_slots : s.nblocks) * node;
  return {s.scratch.data() + static_cast<size_t>(t) * per_copy * copies, node, per_copy,
          slots ? s.scratch_slot.data() : s.block_of.data()};
}

/// What one child gives its parent over a run of patterns: a clean tip's codes, or the base
/// vectors of a tip with ambiguities or the partials of a node with children; P of its branch.
struct ChildInput {
  const unsigned char* code = nullptr;
  const double* in = nullptr;
  const double* P = nullptr;
};

ChildInput child_input(LikelihoodContext& ctx, int s, int copy, int k, int K, int h0,
                       const PartialsAt& at) {
  ChildInput c;
  c.P = pmat_of(ctx, s, k, K);
  if (ctx.tree.nodes[s].nchild == 0 && ctx.com.cleandata)
    c.code = reinterpret_cast<const unsigned char*>(ctx.data.seqs[s].data()) + h0;
  else
    c.in = ctx.tree.nodes[s].nchild == 0 ? tip_vector(ctx, s) + static_cast<size_t>(h0) * 4
                                         : at.of(ctx.store, s, copy);
  return c;
}

/// out = the partials of a node with two children over n patterns, both children in one pass
/// (exactly as a set form for the first and a mul form for the second compute it).
void pair_partials(const PartialsKernel& kernel, const ChildInput c[2], double* out, int n) {
  if (c[0].code && c[1].code)
    kernel.pair_tips(out, c[0].code, c[0].P, c[1].code, c[1].P, n);
  else if (c[0].code)
    kernel.pair_tip_inner(out, c[0].code, c[0].P, c[1].in, c[1].P, n);
  else if (c[1].code)
    kernel.pair_tip_inner(out, c[1].code, c[1].P, c[0].in, c[0].P, n);
  else
    kernel.pair_inner(out, c[0].in, c[0].P, c[1].in, c[1].P, n);
}

/// Divides each pattern's four partials by their largest and keeps its log in row (-500 when
/// the largest is below 1e-300, the partials then left as they are).
void rescale_partials(double* out, double* row, int n) {
  for (int i = 0; i < n; i++) {
    double* p = out + static_cast<size_t>(i) * 4;
    const double m = std::max(std::max(p[0], p[1]), std::max(p[2], p[3]));
    if (m >= 1e-300) {
      for (int j = 0; j < 4; j++) p[j] /= m;
      row[i] = std::log(m);
    } else {
      row[i] = -500;
    }
  }
}

/// Rows 0, 1, ..., kPatternBlock - 1: the rows of a block read in order.
const std::uint8_t* identity_rows() {
  static const auto rows = [] {
    std::array<std::uint8_t, kPatternBlock> r{};
    for (int i = 0; i < kPatternBlock; i++) r[i] = static_cast<std::uint8_t>(i);
    return r;
  }();
  return rows.data();
}

/// Recomputes the partials of node v (which has children) for the patterns [h0, h0 + nh) into
/// `at` (class copy `copy`; scale factors into copy `scale_copy`), from the matrices of class k
/// of K.
///
/// In scratch (`buffer` given; one block, b) a node marked compact stores only its distinct
/// columns, in class order, and its parent reads row slot(h) of it for pattern h; a compact node
/// computes one output per class, at the class's first pattern. Each output goes through the
/// arithmetic of the pattern-by-pattern pass on the same inputs, so every pattern's value is the
/// same either way.
void node_update(LikelihoodContext& ctx, int v, int copy, int scale_copy, int k, int K, int h0,
                 int nh, const PartialsAt& at, int b, double* buffer) {
  const LikelihoodStorage& st = ctx.store;
  const PartialsKernel& kernel = *st.kernel;
  const SiteRepeats& R = st.repeats;
  const Node& node = ctx.tree.nodes[v];
  double* out = at.of(st, v, copy);
  double* row = st.nscale > 0 && st.scaled[v] ? scale_row(ctx, v, scale_copy) + h0 : nullptr;
  const bool repeats = buffer && R.compact_pass;
  // A node with wide values has them already; its parent reads them (or they are its parent's).
  if (repeats && R.wide_role[v] != 0) return;
  // (Flags of a node number that is now a tip may be left from a tree where it had children.)
  auto compact = [&](int c) {
    return repeats && ctx.tree.nodes[c].nchild > 0 && R.compact[c] != 0;
  };
  // A child whose wide values its parent reads: at the wide class of each row.
  auto wide = [&](int c) { return repeats && ctx.tree.nodes[c].nchild > 0 && R.wide_role[c] == 1; };
  auto wide_values = [&](int c) {
    return R.wide_values.data() + static_cast<size_t>(k) * R.wide_per_class + R.wide_offset[c];
  };
  bool gather = compact(v), any_wide = false;
  for (int i = 0; i < node.nchild; i++) {
    gather = gather || compact(node.child[i]);
    any_wide = any_wide || wide(node.child[i]);
  }
  if (gather && !any_wide && R.compact[v] && R.in_order[static_cast<size_t>(b) * R.nnode + v])
    gather = false;
  gather = gather || any_wide;

  if (gather && node.nchild == 2) {
    // A compact v computes output j at its class j's first row, reading each child at that row
    // (a tip's code there, or a compact child's class of it); otherwise output h at row h.
    const bool compact_out = compact(v);
    const int n = compact_out ? R.classes(v, b) : nh;
    const std::uint8_t* rows[2];
    ChildInput c[2] = {child_input(ctx, node.child[0], copy, k, K, h0, at),
                       child_input(ctx, node.child[1], copy, k, K, h0, at)};
    for (int i = 0; i < 2; i++) {
      const int s = node.child[i];
      if (compact_out && c[i].code) {
        // The codes at the classes' rows, gathered when the classes were built.
        c[i].code = R.rows(v, b, i);
        rows[i] = identity_rows();
      } else if (compact_out) {
        rows[i] = R.rows(v, b, i);
      } else if (compact(s)) {
        rows[i] = R.slot(s, b);  // the child's class of each row
      } else {
        rows[i] = identity_rows();
      }
    }
    if (any_wide) {
      // A wide child is read at the wide class of each output's row (its own rows of the block
      // when the outputs are the rows, or every column here is distinct), any other child at the
      // rows worked out above.
      const std::uint16_t* wide_rows[2] = {nullptr, nullptr};
      for (int i = 0; i < 2; i++) {
        const int s = node.child[i];
        if (c[i].code || !wide(s)) continue;
        const std::uint16_t* slot = R.wide_slot[s].data() + h0;
        c[i].in = wide_values(s);
        wide_rows[i] =
            !compact_out || n == nh
                ? slot
                : R.wide_rows[v].data() + (static_cast<size_t>(b) * 2 + i) * kPatternBlock;
      }
      const int w = wide_rows[0] ? 0 : 1, o = 1 - w;  // a wide child, and the other
      if (c[o].code)
        kernel.pair_tip_inner_at16(out, c[o].code, rows[o], c[o].P, c[w].in, wide_rows[w], c[w].P,
                                   n);
      else if (wide_rows[o])
        kernel.pair_inner_at16(out, c[0].in, wide_rows[0], c[0].P, c[1].in, wide_rows[1], c[1].P,
                               n);
      else
        kernel.pair_inner_at16_8(out, c[w].in, wide_rows[w], c[w].P, c[o].in, rows[o], c[o].P, n);
    } else if (c[0].code && c[1].code) {
      kernel.pair_tips_at(out, c[0].code, rows[0], c[0].P, c[1].code, rows[1], c[1].P, n);
    } else if (c[0].code) {
      kernel.pair_tip_inner_at(out, c[0].code, rows[0], c[0].P, c[1].in, rows[1], c[1].P, n);
    } else if (c[1].code) {
      kernel.pair_tip_inner_at(out, c[1].code, rows[1], c[1].P, c[0].in, rows[0], c[0].P, n);
    } else {
      kernel.pair_inner_at(out, c[0].in, rows[0], c[0].P, c[1].in, rows[1], c[1].P, n);
    }
    if (row && compact_out) {
      double* class_row = buffer + kPatternBlock * 4;
      rescale_partials(out, class_row, n);
      const std::uint8_t* slot = R.slot(v, b);
      for (int i = 0; i < nh; i++) row[i] = class_row[slot[i]];
    } else if (row) {
      rescale_partials(out, row, nh);
    }
    return;
  }
  if (node.nchild == 2) {
    const ChildInput c[2] = {child_input(ctx, node.child[0], copy, k, K, h0, at),
                             child_input(ctx, node.child[1], copy, k, K, h0, at)};
    // Kept partials: a child with a table of its contributions is read from it (the same values
    // through the same arithmetic, worked out once per distinct column of its clade).
    const double* T[2] = {nullptr, nullptr};
    const std::uint16_t* slot[2] = {nullptr, nullptr};
    if (!buffer && !st.child_table.empty())
      for (int i = 0; i < 2; i++) {
        const int s = node.child[i];
        if (!st.child_table[s]) continue;
        T[i] = st.child_table[s] + k * st.child_table_stride[s];
        slot[i] = st.child_slot[s] + h0;
      }
    if (T[0] && T[1]) {
      kernel.pair_tables(out, slot[0], T[0], slot[1], T[1], nh);
    } else if (T[0] || T[1]) {
      const int w = T[0] ? 0 : 1, o = 1 - w;
      if (c[o].code)
        kernel.pair_tip_table(out, c[o].code, c[o].P, slot[w], T[w], nh);
      else
        kernel.pair_table_inner(out, slot[w], T[w], c[o].in, c[o].P, nh);
    } else {
      pair_partials(kernel, c, out, nh);
    }
  } else {
    for (int i = 0; i < node.nchild; i++) {
      const int s = node.child[i];
      ChildInput c = child_input(ctx, s, copy, k, K, h0, at);
      if (wide(s)) {
        // A wide child spread out to every pattern.
        const std::uint16_t* slot = R.wide_slot[s].data() + h0;
        const double* values = wide_values(s);
        for (int h = 0; h < nh; h++)
          std::memcpy(buffer + h * 4, values + static_cast<size_t>(slot[h]) * 4,
                      4 * sizeof(double));
        c.in = buffer;
      } else if (compact(s)) {
        // A compact child spread out to every pattern (the root of an unrooted tree, and nodes
        // with more than two children, are never compact themselves).
        const std::uint8_t* slot = R.slot(s, b);
        for (int h = 0; h < nh; h++)
          std::memcpy(buffer + h * 4, c.in + slot[h] * 4, 4 * sizeof(double));
        c.in = buffer;
      }
      if (c.code)
        (i == 0 ? kernel.tip_set : kernel.tip_mul)(out, c.code, c.P, nh);
      else
        (i == 0 ? kernel.inner_set : kernel.inner_mul)(out, c.in, c.P, nh);
    }
  }
  if (row) rescale_partials(out, row, nh);
}

/// Whether node v's classes were built from its present children as they are now.
bool classes_current(const SiteRepeats& R, const TreeState& t, int v) {
  const Node& node = t.nodes[v];
  const auto& from = R.built_from[v];
  if (R.serial[v] < 0 || static_cast<int>(from.size()) != node.nchild) return false;
  for (int i = 0; i < node.nchild; i++)
    if (from[i].first != node.child[i] || from[i].second != R.serial[node.child[i]]) return false;
  return true;
}

/// Builds node v's classes in block b (its children's built before): a tip from its sequence, a
/// node with children from the tuples of its children's classes, pair by pair.
void build_classes(LikelihoodContext& ctx, int v, int b, std::int16_t* table) {
  SiteRepeats& R = ctx.store.repeats;
  const PatternBlock& B = ctx.store.blocks[b];
  std::uint8_t* slot = R.slot(v, b);
  std::uint8_t* first = slot + kPatternBlock;
  std::uint16_t& count = R.classes(v, b);
  const Node& node = ctx.tree.nodes[v];
  if (node.nchild == 0) {
    const auto* seq = reinterpret_cast<const unsigned char*>(ctx.data.seqs[v].data()) + B.h0;
    count = static_cast<std::uint16_t>(
        number_tip_columns(seq, B.nh, slot, first, table + kRepeatBlock * kRepeatBlock));
    return;
  }
  bool distinct = false;
  for (int i = 0; i < node.nchild; i++) distinct = distinct || R.classes(node.child[i], b) == B.nh;
  if (distinct) {
    // A child with every column distinct makes every column distinct here too.
    for (int i = 0; i < B.nh; i++) slot[i] = first[i] = static_cast<std::uint8_t>(i);
    count = static_cast<std::uint16_t>(B.nh);
  } else if (node.nchild == 1) {
    const int c = node.child[0];
    std::memcpy(slot, R.slot(c, b), 2 * kPatternBlock);
    count = R.classes(c, b);
  } else {
    std::uint8_t tmp_slot[2][kRepeatBlock], tmp_first[kRepeatBlock];
    const std::uint8_t* a = R.slot(node.child[0], b);
    int n = 0;
    for (int i = 1; i < node.nchild; i++) {
      const bool last = i == node.nchild - 1;
      std::uint8_t* dst = last ? slot : tmp_slot[i % 2];
      n = number_pair_columns(a, R.slot(node.child[i], b), B.nh, dst, last ? first : tmp_first,
                              table);
      a = dst;
    }
    count = static_cast<std::uint16_t>(n);
  }
  std::uint8_t& in_order = R.in_order[static_cast<size_t>(b) * R.nnode + v];
  in_order = 0;
  if (node.nchild != 2) return;
  // The rows the compact update reads its children at: a child with two children is stored
  // compact (read at its class), any other child whole (read at the row itself).
  bool same = count == B.nh;
  // A clean tip's codes are gathered here once: the update then reads them in order.
  for (int i = 0; i < 2; i++) {
    const int c = node.child[i];
    std::uint8_t* rows = slot + (2 + i) * kPatternBlock;
    if (ctx.tree.nodes[c].nchild == 2) {
      const std::uint8_t* cs = R.slot(c, b);
      for (int j = 0; j < count; j++) rows[j] = cs[first[j]];
      for (int j = 0; same && j < count; j++) same = rows[j] == j;
    } else if (ctx.tree.nodes[c].nchild == 0 && ctx.com.cleandata) {
      const auto* seq = reinterpret_cast<const unsigned char*>(ctx.data.seqs[c].data()) + B.h0;
      for (int j = 0; j < count; j++) rows[j] = seq[first[j]];
      same = false;
    } else {
      std::memcpy(rows, first, count);
      for (int j = 0; same && j < count; j++) same = rows[j] == j;
    }
  }
  in_order = same ? 1 : 0;
}

/// Builds node v's wide classes (its block classes just built) when it has two children, each a
/// tip or a node with wide classes, and the wide classes are at most half as many as its block
/// classes over all blocks (kWideShare); otherwise v has none.
void build_wide(LikelihoodContext& ctx, int v) {
  SiteRepeats& R = ctx.store.repeats;
  const TreeState& t = ctx.tree;
  const Node& node = t.nodes[v];
  R.wide[v] = 0;
  if (node.nchild != 2 || v == t.tree.root || R.serial[v] < 0) return;
  const int npatt = ctx.data.npatt;
  const std::uint16_t* key16[2] = {nullptr, nullptr};
  const unsigned char* key8[2] = {nullptr, nullptr};
  int n[2];
  for (int i = 0; i < 2; i++) {
    const int c = node.child[i];
    if (t.nodes[c].nchild == 0) {
      // A clean tip's codes, or the characters whose vectors a tip with ambiguities has.
      key8[i] = reinterpret_cast<const unsigned char*>(ctx.data.seqs[c].data());
      n[i] = ctx.com.cleandata ? 4 : 256;
    } else if (R.wide[c]) {
      key16[i] = R.wide_slot[c].data();
      n[i] = R.wide_count[c];
    } else {
      return;
    }
  }
  if (static_cast<long>(n[0]) * n[1] > kWideTable) return;
  long block_total = 0;
  for (int b = 0; b < R.nblocks; b++) block_total += R.classes(v, b);
  if (R.wide_table.size() < static_cast<size_t>(kWideTable)) R.wide_table.assign(kWideTable, -1);
  std::vector<std::uint16_t>& slot = R.wide_slot[v];
  std::vector<std::uint16_t>& from = R.wide_from[v];
  std::vector<std::int32_t>& first = R.wide_first[v];
  slot.resize(npatt);
  from.clear();
  first.clear();
  auto key = [&](int i, int h) { return key8[i] ? static_cast<int>(key8[i][h]) : key16[i][h]; };
  int count = 0;
  bool few = true;
  for (int h = 0; h < npatt && few; h++) {
    const int k0 = key(0, h), k1 = key(1, h);
    std::int32_t& c = R.wide_table[static_cast<size_t>(k0) * n[1] + k1];
    if (c < 0) {
      few = count < kWideMax && kWideShare * (count + 1) <= block_total;
      c = count++;
      from.push_back(static_cast<std::uint16_t>(k0));
      from.push_back(static_cast<std::uint16_t>(k1));
      first.push_back(h);
    }
    slot[h] = static_cast<std::uint16_t>(c);
  }
  for (int j = 0; j < count; j++)
    R.wide_table[static_cast<size_t>(from[2 * j]) * n[1] + from[2 * j + 1]] = -1;
  if (!few) return;
  R.wide_count[v] = count;
  R.wide_blocks[v] = block_total;
  R.wide[v] = 1;
}

/// For node v (two children, its classes just built) and each child with wide classes: in every
/// block, the child's wide class at the first row of each of v's classes.
void build_wide_rows(LikelihoodContext& ctx, int v) {
  SiteRepeats& R = ctx.store.repeats;
  const Node& node = ctx.tree.nodes[v];
  std::vector<std::uint16_t>& rows = R.wide_rows[v];
  auto wide = [&](int c) { return ctx.tree.nodes[c].nchild > 0 && R.wide[c] != 0; };
  if (!wide(node.child[0]) && !wide(node.child[1])) {
    rows.clear();
    return;
  }
  rows.resize(static_cast<size_t>(R.nblocks) * 2 * kPatternBlock);
  for (int b = 0; b < R.nblocks; b++) {
    const int h0 = ctx.store.blocks[b].h0;
    const std::uint8_t* first = R.first(v, b);
    for (int i = 0; i < 2; i++) {
      const int c = node.child[i];
      if (!wide(c)) continue;
      const std::uint16_t* slot = R.wide_slot[c].data() + h0;
      std::uint16_t* r = rows.data() + (static_cast<size_t>(b) * 2 + i) * kPatternBlock;
      for (int j = 0, n = R.classes(v, b); j < n; j++) r[j] = slot[first[j]];
    }
  }
}

/// What each node of the pass does with its wide classes. A node has wide values when it is
/// compact, not rescaled, and each child is a tip or has wide values (children first); it then
/// stores no rows in the blocks when its parent has wide values too (parents first). On several
/// threads only a node with far fewer wide classes than block classes has them: every thread
/// reads the wide values the others worked out, which costs more than recomputing a node whose
/// columns repeat little across blocks. Lists the nodes with wide values, children first, and
/// lays out their values.
void assign_wide_roles(LikelihoodContext& ctx, std::span<const int> nodes, int threads) {
  const long share = threads > 1 ? kWideShareThreads : kWideShare;
  auto& s = ctx.store;
  SiteRepeats& R = s.repeats;
  const TreeState& t = ctx.tree;
  R.wide_list.clear();
  for (int v : nodes) {
    const Node& node = t.nodes[v];
    bool ok = R.compact_pass && R.compact[v] && R.wide[v] && !(s.nscale > 0 && s.scaled[v]) &&
              share * R.wide_count[v] <= R.wide_blocks[v];
    for (int i = 0; ok && i < node.nchild; i++) {
      const int c = node.child[i];
      ok = t.nodes[c].nchild == 0 || (R.pass[c] == R.pass_id && R.wide_role[c] != 0);
    }
    R.wide_role[v] = ok ? 1 : 0;
  }
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    const int v = *it;
    const int p = t.nodes[v].parent;
    if (R.wide_role[v] != 0 && p >= 0 && R.pass[p] == R.pass_id && R.wide_role[p] != 0)
      R.wide_role[v] = 2;
  }
  size_t at = 0;
  for (int v : nodes) {
    if (R.wide_role[v] == 0) continue;
    R.wide_list.push_back(v);
    R.wide_offset[v] = at;
    at += static_cast<size_t>(R.wide_count[v]) * 4;
  }
  R.wide_per_class = at;
}

/// The wide values of the pass's nodes in class k of K (their children's matrices built): each
/// wide class through the arithmetic of the block-by-block update on the same inputs.
void compute_wide(LikelihoodContext& ctx, int k, int K) {
  const auto& st = ctx.store;
  SiteRepeats& R = ctx.store.repeats;
  const PartialsKernel& kernel = *st.kernel;
  double* values = R.wide_values.data() + static_cast<size_t>(k) * R.wide_per_class;
  alignas(32) double rows[2][kPatternBlock * 4];
  unsigned char codes[2][kPatternBlock];
  for (int v : R.wide_list) {
    const Node& node = ctx.tree.nodes[v];
    const std::uint16_t* from = R.wide_from[v].data();
    double* out = values + R.wide_offset[v];
    const int n = R.wide_count[v];
    for (int j0 = 0; j0 < n; j0 += kPatternBlock) {
      const int m = std::min(kPatternBlock, n - j0);
      ChildInput c[2];
      for (int i = 0; i < 2; i++) {
        const int child = node.child[i];
        c[i].P = pmat_of(ctx, child, k, K);
        if (ctx.tree.nodes[child].nchild == 0 && ctx.com.cleandata) {
          for (int j = 0; j < m; j++)
            codes[i][j] = static_cast<unsigned char>(from[2 * (j0 + j) + i]);
          c[i].code = codes[i];
        } else if (ctx.tree.nodes[child].nchild == 0) {
          const double* in = tip_vector(ctx, child);
          const std::int32_t* first = R.wide_first[v].data() + j0;
          for (int j = 0; j < m; j++)
            std::memcpy(rows[i] + j * 4, in + static_cast<size_t>(first[j]) * 4,
                        4 * sizeof(double));
          c[i].in = rows[i];
        } else {
          const double* in = values + R.wide_offset[child];
          for (int j = 0; j < m; j++)
            std::memcpy(rows[i] + j * 4, in + static_cast<size_t>(from[2 * (j0 + j) + i]) * 4,
                        4 * sizeof(double));
          c[i].in = rows[i];
        }
      }
      pair_partials(kernel, c, out + static_cast<size_t>(j0) * 4, m);
    }
  }
}

/// Before `nodes` are recomputed: decides for each whether its classes are usable (known for its
/// children as they are now), and builds, over every block, the classes of the nodes whose
/// children changed since theirs were built (tips the first time). A node below an unknown one
/// is computed pattern by pattern, and so are its ancestors in this pass.
void prepare_repeats(LikelihoodContext& ctx, std::span<const int> nodes, int threads) {
  auto& s = ctx.store;
  SiteRepeats& R = s.repeats;
  if (!R.enabled) return;
  const TreeState& t = ctx.tree;
  const int npatt = ctx.data.npatt;
  const int nblocks = static_cast<int>(s.blocks.size());
  const int cap = std::max(t.capacity(), t.tree.nnode);
  if (R.npatt != npatt || R.nblocks != nblocks || R.nnode < cap) {
    resize_or_stop(R.records, static_cast<size_t>(cap) * nblocks * SiteRepeats::kRecord,
                   "oom lkl1");
    resize_or_stop(R.count, static_cast<size_t>(cap) * nblocks, "oom lkl1");
    resize_or_stop(R.in_order, static_cast<size_t>(cap) * nblocks, "oom lkl1");
    R.serial.resize(cap);
    R.built_from.resize(cap);
    R.pass.resize(cap, 0);
    R.compact.resize(cap, 0);
    R.wide.resize(cap, 0);
    R.wide_count.resize(cap, 0);
    R.wide_blocks.resize(cap, 0);
    R.wide_slot.resize(cap);
    R.wide_from.resize(cap);
    R.wide_first.resize(cap);
    R.wide_rows.resize(cap);
    R.wide_role.resize(cap, 0);
    R.wide_offset.resize(cap, 0);
    R.npatt = npatt;
    R.nblocks = nblocks;
    R.nnode = cap;
    R.reset();
  }
  R.build_list.clear();
  const long pass = ++R.pass_id;
  for (int v : nodes) {
    const Node& node = t.nodes[v];
    bool ok = true;
    for (int i = 0; i < node.nchild; i++) {
      const int c = node.child[i];
      if (t.nodes[c].nchild == 0) {
        if (!classes_current(R, t, c)) {
          R.serial[c] = R.next_serial++;
          R.built_from[c].clear();
          R.build_list.push_back(c);
        }
      } else if (R.pass[c] == pass) {
        ok = ok && R.serial[c] >= 0;
      } else if (!classes_current(R, t, c)) {
        // A child outside this pass keeps its partials; its classes are known only if they were
        // built from its present children.
        R.serial[c] = -1;
        ok = false;
      }
    }
    R.pass[v] = pass;
    if (!ok) {
      R.serial[v] = -1;
      R.built_from[v].clear();
    } else if (!classes_current(R, t, v)) {
      R.serial[v] = R.next_serial++;
      auto& from = R.built_from[v];
      from.clear();
      for (int i = 0; i < node.nchild; i++)
        from.emplace_back(node.child[i], R.serial[node.child[i]]);
      R.build_list.push_back(v);
    }
  }
  // Compact storage needs every node with children below the pass's nodes recomputed in it (the
  // scratch holds nothing else), and the root stored whole (its partials are read by pattern).
  bool whole = true;
  for (int v : nodes)
    for (int i = 0; i < t.nodes[v].nchild; i++) {
      const int c = t.nodes[v].child[i];
      whole = whole && (t.nodes[c].nchild == 0 || R.pass[c] == pass);
    }
  R.compact_pass = whole;
  for (int v : nodes)
    R.compact[v] = whole && t.nodes[v].nchild == 2 && v != t.tree.root && R.serial[v] >= 0;
  if (!R.build_list.empty()) {
    const long work = static_cast<long>(npatt) * static_cast<long>(R.build_list.size());
    const int build_threads = std::min(std::min(likelihood_threads(ctx, work), threads), nblocks);
    const size_t need = static_cast<size_t>(std::max(build_threads, 1)) * kRepeatTableSize;
    if (R.tables.size() < need) R.tables.resize(need, -1);
    s.pool.run(build_threads, nblocks, 1, [&](int th, int lo, int hi) {
      std::int16_t* table = R.tables.data() + static_cast<size_t>(th) * kRepeatTableSize;
      for (int b = lo; b < hi; b++)
        for (int v : R.build_list) build_classes(ctx, v, b, table);
    });
    for (int v : R.build_list)
      if (t.nodes[v].nchild > 0) build_wide(ctx, v);
    for (int v : R.build_list)
      if (t.nodes[v].nchild == 2) build_wide_rows(ctx, v);
  }
  assign_wide_roles(ctx, nodes, threads);
}

/// Blocks per chunk of a loop over `count` blocks on `threads` threads: about eight chunks per
/// thread, so that a thread done early takes over a small part of another's share. Every loop of
/// the same size has the same chunks, so a thread's share is the same blocks in each.
int block_chunk(int count, int threads) {
  return std::max(1, (count + 8 * threads - 1) / (8 * threads));
}

/// Called with a block, a class and the block's partials at the root in that class.
using ClassStep = FunctionRef<void(int b, int k, const double* root)>;

/// Over gene g's pattern blocks, shared out over the threads in chunks: recomputes
/// `nodes` for each class k (into copies[k], matrices of class k) and calls per_class(block, k,
/// root partials of the block) after class k; after the classes, per_block(block). The matrices
/// must be built (branch_matrices) beforehand. Kept partials are updated node by node over a
/// whole chunk (long streams); otherwise each block goes through the tree in scratch.
void run_blocks(LikelihoodContext& ctx, int g, std::span<const int> nodes, int K,
                const int copies[], ClassStep per_class, FunctionRef<void(int)> per_block) {
  auto& s = ctx.store;
  const int first = s.gene_blocks[g];
  const int count = s.gene_blocks[g + 1] - first;
  if (count <= 0) return;
  const int root = ctx.tree.tree.root;
  const long patterns =
      s.blocks[first + count - 1].h0 + s.blocks[first + count - 1].nh - s.blocks[first].h0;
  const long work = patterns * K * static_cast<long>(std::max<size_t>(nodes.size(), 1));
  const int threads = std::min(likelihood_threads(ctx, work), count);
  const bool keep = s.keep_partials;
  if (s.nscale > 0 &&
      std::any_of(nodes.begin(), nodes.end(), [&](int v) { return s.scaled[v] != 0; }))
    s.scale_version++;
  s.repeats.compact_pass = false;
  double* buffers = nullptr;
  if (!keep && s.repeats.enabled) {
    prepare_repeats(ctx, nodes, threads);
    const size_t need = static_cast<size_t>(threads) * kRepeatBufferSize;
    if (s.repeats.buffers.size() < need) resize_or_stop(s.repeats.buffers, need, "oom lkl1");
    buffers = s.repeats.buffers.data();
  }
  // In scratch the classes of a node are done one after the other when the scale factors of the
  // classes go to copies of their own (or there are none): then each class's partials need a
  // scratch copy of their own too.
  bool by_node = !keep && K > 1;
  if (by_node && s.nscale > 0)
    for (int k = 1; k < K; k++)
      for (int j = 0; j < k; j++) by_node = by_node && copies[k] != copies[j];
  if (!keep) {
    s.nscratch_slots = assign_scratch_slots(ctx, nodes);
    const int slots = s.nscratch_slots >= 0 ? s.nscratch_slots : s.nblocks;
    const size_t need =
        static_cast<size_t>(threads) * slots * (by_node ? K : 1) * kPatternBlock * 4;
    if (s.scratch.size() < need) resize_or_stop(s.scratch, need, "oom lkl1");
  }
  if (s.repeats.compact_pass && !s.repeats.wide_list.empty()) {
    SiteRepeats& R = s.repeats;
    const size_t need = R.wide_per_class * K;
    if (R.wide_values.size() < need) resize_or_stop(R.wide_values, need, "oom lkl1");
    s.pool.run(std::min(threads, K), K, 1, [&](int, int lo, int hi) {
      for (int k = lo; k < hi; k++) compute_wide(ctx, k, K);
    });
  }
  // Kept partials: node by node over chunks of blocks (long streams on one thread; on several,
  // the chunks of every other loop over the blocks, so that each thread finds in its cache what it
  // wrote); scratch: block by block.
  const int chunk = keep ? (threads <= 1 ? count : block_chunk(count, threads)) : 1;
  s.pool.run(threads, count, chunk, [&](int t, int lo, int hi) {
    if (keep) {
      const int h0 = s.blocks[first + lo].h0;
      const int nh = s.blocks[first + hi - 1].h0 + s.blocks[first + hi - 1].nh - h0;
      const PartialsAt at = kept_at(ctx, h0);
      for (int k = 0; k < K; k++) {
        for (int v : nodes)
          node_update(ctx, v, copies[k], copies[k], k, K, h0, nh, at, first + lo, nullptr);
        if (per_class)
          for (int b = first + lo; b < first + hi; b++)
            per_class(b, k,
                      at.of(s, root, copies[k]) + static_cast<size_t>(s.blocks[b].h0 - h0) * 4);
      }
      if (per_block)
        for (int b = first + lo; b < first + hi; b++) per_block(b);
    } else {
      const PartialsAt at = scratch_at(ctx, t, by_node ? K : 1);
      double* buffer = buffers ? buffers + static_cast<size_t>(t) * kRepeatBufferSize : nullptr;
      for (int b = first + lo; b < first + hi; b++) {
        const PatternBlock& B = s.blocks[b];
        if (by_node) {
          // Every class of a node before the next node: what a node reads (its children's
          // codes, matrices and classes) is fetched once for all classes.
          for (int v : nodes)
            for (int k = 0; k < K; k++)
              node_update(ctx, v, k, copies[k], k, K, B.h0, B.nh, at, b, buffer);
          if (per_class)
            for (int k = 0; k < K; k++) per_class(b, k, at.of(s, root, k));
        } else {
          for (int k = 0; k < K; k++) {
            for (int v : nodes)
              node_update(ctx, v, 0, copies[k], k, K, B.h0, B.nh, at, b, buffer);
            if (per_class) per_class(b, k, at.of(s, root, 0));
          }
        }
        if (per_block) per_block(b);
      }
    }
  });
  if (!keep) s.cache_valid = false;
  s.partials_version++;
}

/// The nodes an evaluation recomputes, every node after its children.
std::span<const int> dirty_nodes(LikelihoodContext& ctx, std::vector<int>& list) {
  list.clear();
  const auto& s = ctx.store;
  for (int v : ctx.tree.postorder)
    if (ctx.tree.nodes[v].nchild > 0 && s.dirty[v] && !s.still_valid[v]) list.push_back(v);
  return list;
}

/// Decides which nodes this evaluation recomputes. Called after SetPar: when the previous
/// evaluation had the same parameters apart from branch lengths, only the nodes above a changed
/// branch are dirty; otherwise (and whenever partials are not kept) all are.
void mark_dirty(LikelihoodContext& ctx, const double x[], int np) {
  auto& s = ctx.store;
  const TreeState& t = ctx.tree;
  const int nn = t.tree.nnode;
  const int ntime = ctx.com.ntime;
  const int tail = np - ntime;
  bool same = s.incremental && s.keep_partials && s.cache_valid &&
              static_cast<int>(s.last_x_tail.size()) == tail &&
              static_cast<int>(s.last_blength.size()) == nn &&
              (s.nclass_copies == class_count(ctx) || class_count(ctx) == 1) &&
              s.last_natural_params == ctx.layout.natural_params;
  for (int i = 0; same && i < tail; i++) same = s.last_x_tail[i] == x[ntime + i];
  s.dirty.assign(nn, same ? 0 : 1);
  if (same) {
    for (int v = 0; v < nn; v++) {
      if (v == t.tree.root || t.nodes[v].blength == s.last_blength[v]) continue;
      for (int u = t.nodes[v].parent; u >= 0 && !s.dirty[u]; u = t.nodes[u].parent) s.dirty[u] = 1;
    }
  }
  s.last_x_tail.assign(x + ntime, x + np);
  s.last_natural_params = ctx.layout.natural_params;
  s.last_blength.resize(nn);
  for (int v = 0; v < nn; v++) s.last_blength[v] = t.nodes[v].blength;
  s.cache_valid = true;
}

/// a * b + c in one rounding where the processor fuses them (as the compiler fuses a serial
/// `sum += a * b`). Written out wherever a loop may be vectorised, where the compiler would not
/// fuse: the per-pattern values then stay those of a pattern-by-pattern evaluation.
inline double multiply_add(double a, double b, double c) {
#ifdef __FMA__
  return std::fma(a, b, c);
#else
  return a * b + c;
#endif
}

/// f[i] = sum_j pi_j p[i*4 + j] for the n patterns of one block, the products added in the
/// order a pattern-by-pattern sum has them.
void root_sums(double* f, const double* p, const std::array<double, 4>& pi, int n) {
  const double p0 = pi[0], p1 = pi[1], p2 = pi[2], p3 = pi[3];
  for (int i = 0; i < n; i++) {
    const double* q = p + static_cast<size_t>(i) * 4;
    f[i] = multiply_add(p3, q[3], multiply_add(p2, q[2], multiply_add(p0, q[0], p1 * q[1])));
  }
}

// The one-time diagnostic of a site likelihood that is not positive: x as one row, the message
// and the pattern's data.
void report_site(const LikelihoodContext& ctx, const double x[], int np, const std::string& message,
                 int h) {
  PrintMatrix(ctx.console.out, x, 1, np);
  std::fputs(message.c_str(), ctx.console.out);
  PrintSiteData(ctx, ctx.console.out, h);
  std::fputc('\n', ctx.console.out);
}

bool several_genes_switch(const LikelihoodContext& ctx) {
  return ctx.com.Mgene > 1;
}

/// Clears the per-block record of failed checks.
void clear_checks(LikelihoodContext& ctx) {
  auto& s = ctx.store;
  std::fill(s.block_bad.begin(), s.block_bad.end(), -1);
}

/// Records pattern h failing check `check` in block b, unless an earlier one did.
void record_check(LikelihoodContext& ctx, int b, int check, int h, double value) {
  auto& s = ctx.store;
  const size_t at = static_cast<size_t>(b) * kChecks + check;
  if (s.block_bad[at] < 0) {
    s.block_bad[at] = h;
    s.block_bad_value[at] = value;
  }
}

/// The first pattern (in pattern order) that failed check `check`, or -1; its value in *value.
int first_failure(const LikelihoodContext& ctx, int check, double* value) {
  const auto& s = ctx.store;
  for (size_t b = 0; b < s.blocks.size(); b++) {
    const size_t at = b * kChecks + check;
    if (s.block_bad[at] >= 0) {
      *value = s.block_bad_value[at];
      return s.block_bad[at];
    }
  }
  return -1;
}

/// log over the n values of a block, each by the standard library: the per-pattern values of a
/// full evaluation are those every earlier version of the program computed.
void block_logs(double* y, const double* x, int n) {
  for (int i = 0; i < n; i++) y[i] = std::log(x[i]);
}

/// -lnL from the patterns' log-likelihoods (site_log) and, when rescaled, the terms kept aside
/// (site_top): added pattern after pattern in pattern order, one serial pass, so that the sum is
/// the same for any thread count and the same as a pattern-by-pattern evaluation.
double pattern_total(const LikelihoodContext& ctx, bool with_top) {
  const auto& s = ctx.store;
  const double* w = ctx.data.pattern_weight.data();
  const double* lg = s.site_log.data();
  const double* top = s.site_top.data();
  double lnL = 0;
  for (int h = 0; h < ctx.data.npatt; h++) {
    if (w[h] == 0) continue;
    if (with_top) lnL = multiply_add(top[h], w[h], lnL);
    lnL = multiply_add(lg[h], w[h], lnL);
  }
  return -lnL;
}

/// Whether the rate classes SetPar just installed are outside the model: free rate classes
/// whose last rate came out negative or undefined, or a correlation of classes beyond +-1.
bool impossible_classes(const LikelihoodContext& ctx) {
  // A correlation beyond +-1 between neighbouring sites' classes (a finite-difference step past
  // rho's bound of 0.99 lands a rounding above 1) has no classes at all. At +-1 itself the
  // classes follow each other along the sites (or alternate), and the likelihood is the limit's.
  if (ctx.layout.function == LikelihoodFunction::kLfunAdG && !(std::fabs(ctx.com.rho) <= 1))
    return true;
  return ctx.com.nparK > 0 && has_impossible_rate(ctx.classes, ctx.com.ncatG);
}

/// -lnL of a parameter point outside the model, with every site at the likelihood's floor (as a
/// site no class makes possible counts), so that an optimiser steps back from it; the per-class
/// and per-site values hold the same floor. The partials are left as they were: the next
/// evaluation starts afresh.
double impossible_point(LikelihoodContext& ctx, std::span<double> site_lnL) {
  const SequenceData& d = ctx.data;
  auto& s = ctx.store;
  const double floor_log = std::log(kZeroLikelihood);
  const size_t n = static_cast<size_t>(ctx.com.ncatG) * d.npatt;
  if (s.fhK.size() >= n)
    std::fill(s.fhK.begin(), s.fhK.begin() + n, s.nscale > 0 ? floor_log : kZeroLikelihood);
  for (double& v : site_lnL) v = floor_log;
  s.cache_valid = false;
  double weight = 0;
  for (int h = 0; h < d.npatt; h++) weight += d.pattern_weight[h];
  return -floor_log * weight;
}

/// fx_r, and with `mix` the mixture of lfundG over the classes: returns -lnL with `mix`.
double class_likelihoods(LikelihoodContext& ctx, const double x[], int np, bool mix,
                         std::span<double> site_lnL) {
  SetPar(ctx, x);
  if (impossible_classes(ctx)) {
    const double value = impossible_point(ctx, site_lnL);
    return mix ? value : 0;
  }
  prepare_pattern_blocks(ctx);
  mark_dirty(ctx, x, np);
  const SequenceData& d = ctx.data;
  const int K = ctx.com.ncatG;
  auto& s = ctx.store;
  if (s.nclass_copies != K) std::fill(s.dirty.begin(), s.dirty.end(), 1);
  const std::span<const int> nodes = dirty_nodes(ctx, s.node_list);
  clear_checks(ctx);
  const bool rescaled = s.nscale > 0;
  int copies[kMaxRateClasses];
  for (int k = 0; k < K; k++) copies[k] = s.nclass_copies == K ? k : 0;
  for (int g = 0; g < d.ngene; g++) {
    select_gene_values(ctx, g, true, x + ctx.com.ntime);
    const std::array<double, 4> pi = d.pi;
    double freq[kMaxRateClasses];
    std::copy(ctx.classes.freqK.begin(), ctx.classes.freqK.begin() + K, freq);
    branch_matrices(ctx, nodes, K, ctx.classes.rK.data(), ctx.com.gene_rate[g]);
    auto per_class = [&](int b, int k, const double* root_partials) {
      const PatternBlock& B = s.blocks[b];
      const double* w = d.pattern_weight.data() + B.h0;
      double* fk = s.fhK.data() + static_cast<size_t>(k) * d.npatt + B.h0;
      root_sums(fk, root_partials, pi, B.nh);
      for (int i = 0; i < B.nh; i++) {
        if (fk[i] >= 0) continue;
        if (w[i] != 0 && fk[i] < -1e-10) record_check(ctx, b, 0, B.h0 + i, fk[i]);
        fk[i] = kZeroLikelihood;
      }
      if (rescaled) {
        // A class of no likelihood keeps the log of 0: it adds nothing to the mixture. (At the
        // floor, plus its scale factors, it could outweigh the classes that have a likelihood.)
        double* sc = s.site_scale.data() + B.h0;
        block_logs(fk, fk, B.nh);
        scale_sums(ctx, copies[k], B.h0, B.nh, sc);
        for (int i = 0; i < B.nh; i++) fk[i] += sc[i];
      }
    };
    auto per_block = [&](int b) {
      const PatternBlock& B = s.blocks[b];
      const int h0 = B.h0, nh = B.nh;
      const double* w = d.pattern_weight.data() + h0;
      double* f = s.site_f.data() + h0;
      double* top = s.site_top.data() + h0;
      double* lg = s.site_log.data() + h0;
      double* fhK = s.fhK.data();
      const size_t npatt = d.npatt;
      for (int i = 0; i < nh; i++) top[i] = 0;
      if (rescaled) {
        for (int i = 0; i < nh; i++) {
          if (w[i] == 0) continue;
          const size_t h = h0 + i;
          int c = 0;
          for (int k = 1; k < K; k++)
            if (fhK[k * npatt + h] > fhK[c * npatt + h]) c = k;
          top[i] = fhK[c * npatt + h];
          if (!(top[i] > -kInfinity)) {
            // No class has a likelihood: the mixture is 0, and the site gets the floor below.
            top[i] = 0;
            for (int k = 0; k < K; k++) fhK[k * npatt + h] = 0;
            continue;
          }
          for (int k = 0; k < K; k++)
            fhK[k * npatt + h] = k == c ? 1 : std::exp(fhK[k * npatt + h] - top[i]);
        }
      }
      // The mixture in the form of a pattern-by-pattern evaluation, which the compiler turns into
      // the same operations (it pairs the classes), so every pattern keeps its earlier value.
      for (int i = 0; i < nh; i++) {
        const double* column = fhK + h0 + i;
        double fh = 0;
        for (int k = 0; k < K; k++) fh += freq[k] * column[k * npatt];
        f[i] = fh;
      }
      for (int i = 0; i < nh; i++) {
        if (w[i] == 0) {
          f[i] = 1;
        } else if (f[i] <= 0) {
          record_check(ctx, b, 1, h0 + i, f[i]);
          f[i] = kZeroLikelihood;
        }
      }
      block_logs(lg, f, nh);
      if (!site_lnL.empty())
        for (int i = 0; i < nh; i++)
          if (w[i] != 0) site_lnL[h0 + i] = lg[i] + top[i];
    };
    run_blocks(ctx, g, nodes, K, copies, per_class,
               mix ? FunctionRef<void(int)>(per_block) : FunctionRef<void(int)>());
  }
  // With one copy the partials now hold the last class only: the next call starts afresh.
  if (s.nclass_copies != K) s.cache_valid = false;
  double value = 0;
  int h = first_failure(ctx, 0, &value);
  if (h >= 0)
    report_site(ctx, x, np, format_text("\nfx_r: h=%3d  fhK=%9.6e\nData: ", h + 1, value), h);
  if (!mix) return 0;
  h = first_failure(ctx, 1, &value);
  if (h >= 0)
    report_site(ctx, x, np, format_text("\nlfundG: h=%4d  fhK=%9.6e\ndata: ", h, value), h);
  return pattern_total(ctx, rescaled);
}

/// The nodes NodePartials(v) recomputes: the children that have children and are not still
/// valid, recursively, then v.
void subtree_nodes(const LikelihoodContext& ctx, int v, std::vector<int>& list) {
  const Node& node = ctx.tree.nodes[v];
  for (int i = 0; i < node.nchild; i++) {
    const int c = node.child[i];
    if (ctx.tree.nodes[c].nchild > 0 && !ctx.store.still_valid[c]) subtree_nodes(ctx, c, list);
  }
  if (node.nchild > 0) list.push_back(v);
}

}  // namespace

int likelihood_threads(LikelihoodContext& ctx, long work) {
  auto& s = ctx.store;
  if (s.threads_for != ctx.com.nthreads) {
    s.threads = thread_count(ctx.com.nthreads);
    s.threads_for = ctx.com.nthreads;
  }
  if (s.min_parallel_work <= 0) return s.threads;
  const long useful = std::max(work / s.min_parallel_work, 1L);
  return static_cast<int>(std::min<long>(s.threads, useful));
}

void for_blocks(LikelihoodContext& ctx, long work, int count, FunctionRef<void(int)> body) {
  const int threads = std::min(likelihood_threads(ctx, work), std::max(count, 1));
  ctx.store.pool.run(threads, count, block_chunk(count, threads), [&](int, int lo, int hi) {
    for (int i = lo; i < hi; i++) body(i);
  });
}

void prepare_pattern_blocks(LikelihoodContext& ctx) {
  auto& s = ctx.store;
  const SequenceData& d = ctx.data;
  if (s.blocks_npatt == d.npatt && static_cast<int>(s.gene_blocks.size()) == d.ngene + 1) return;
  s.blocks.clear();
  s.gene_blocks.assign(d.ngene + 1, 0);
  for (int g = 0; g < d.ngene; g++) {
    s.gene_blocks[g] = static_cast<int>(s.blocks.size());
    for (int h = d.pattern_start[g]; h < d.pattern_start[g + 1]; h += kPatternBlock)
      s.blocks.push_back(PatternBlock{g, h, std::min(kPatternBlock, d.pattern_start[g + 1] - h)});
  }
  s.gene_blocks[d.ngene] = static_cast<int>(s.blocks.size());
  s.repeats.reset();
  const size_t npatt = static_cast<size_t>(std::max(d.npatt, 0));
  for (auto* v : {&s.site_f, &s.site_log, &s.site_scale, &s.site_top})
    resize_or_stop(*v, npatt, "oom lkl1");
  resize_or_stop(s.block_bad, s.blocks.size() * kChecks, "oom lkl1");
  resize_or_stop(s.block_bad_value, s.blocks.size() * kChecks, "oom lkl1");
  s.blocks_npatt = d.npatt;
}

double* node_partials(LikelihoodContext& ctx, int v, int copy) {
  auto& s = ctx.store;
  return s.lkl1.data() + (static_cast<size_t>(copy) * s.nblocks + s.block_of[v]) * block_size(ctx);
}

const double* tip_vector(const LikelihoodContext& ctx, int v) {
  return ctx.store.lkl0.data() + static_cast<size_t>(v) * ctx.data.npatt * 4;
}

void scale_sums(const LikelihoodContext& ctx, int copy, int h0, int nh, double out[]) {
  const auto& s = ctx.store;
  for (int i = 0; i < nh; i++) out[i] = 0;
  for (int r = 0; r < s.nscale; r++) {
    const double* row =
        s.scale.data() + (static_cast<size_t>(copy) * s.nscale + r) * ctx.data.npatt + h0;
    for (int i = 0; i < nh; i++) out[i] += row[i];
  }
}

void branch_matrices_for(LikelihoodContext& ctx, int g, std::span<const int> nodes, int K,
                         const double rates[]) {
  prepare_pattern_blocks(ctx);
  branch_matrices(ctx, nodes, K, rates, ctx.com.gene_rate[g]);
}

void kept_partials_pass(LikelihoodContext& ctx, int g, std::span<const int> nodes, int K,
                        const int copies[], FunctionRef<void(int)> after) {
  const bool keep = ctx.store.keep_partials;
  ctx.store.keep_partials = true;
  run_blocks(ctx, g, nodes, K, copies, {}, after);
  ctx.store.keep_partials = keep;
}

void update_partials(LikelihoodContext& ctx, int g, std::span<const int> nodes, int K,
                     const int copies[], const double rates[]) {
  branch_matrices_for(ctx, g, nodes, K, rates);
  kept_partials_pass(ctx, g, nodes, K, copies);
}

void AssignPartials(LikelihoodContext& ctx) {
  auto& s = ctx.store;
  const int nn = ctx.tree.tree.nnode;
  s.block_of.assign(std::max(nn, ctx.tree.capacity()), -1);
  s.nblocks = 0;
  for (int v = 0; v < nn; v++)
    if (ctx.tree.nodes[v].nchild > 0) s.block_of[v] = s.nblocks++;
  const int K = class_count(ctx);
  const double per_class = static_cast<double>(s.nblocks) * block_size(ctx) * K * sizeof(double);
  s.nclass_copies =
      (K > 1 && (per_class <= kPerClassBudgetBytes || ctx.layout.per_class_partials)) ? K : 1;
  const size_t partials = static_cast<size_t>(s.nclass_copies) * s.nblocks * block_size(ctx);
  // The partials are recomputed before use: a larger area is taken fresh, not copied from the old.
  if (partials > s.lkl1.capacity()) {
    s.lkl1.clear();
    s.lkl1.shrink_to_fit();
  }
  resize_or_stop(s.lkl1, partials, "oom lkl1");
  resize_or_stop(s.fhK, static_cast<size_t>(K) * ctx.data.npatt, "oom lkl1");
  resize_or_stop(s.pmat, static_cast<size_t>(ctx.tree.capacity()) * K * 16, "oom lkl1");
  s.still_valid.assign(nn, 0);
  s.scaled.assign(nn, 0);
  s.scale_row.assign(nn, -1);
  s.nscale = 0;
  s.scale_version++;
  s.blocks_npatt = -1;
  prepare_pattern_blocks(ctx);
  s.repeats.reset();
  invalidate_partials(ctx);
}

void TipPartials(LikelihoodContext& ctx) {
  const int ns = ctx.data.ns, npatt = ctx.data.npatt;
  assign_or_stop(ctx.store.lkl0, static_cast<size_t>(ns) * npatt * 4, 0.0, "oom lkl0");
  for (int i = 0; i < ns; i++) {
    double* tip = ctx.store.lkl0.data() + static_cast<size_t>(i) * npatt * 4;
    for (int h = 0; h < npatt; h++) {
      const char c = ctx.data.seqs[i][h];
      const int index = nuc_alphabet_index(c);
      if (index < 0) {
        std::fprintf(ctx.console.out, "Character %d\n", static_cast<unsigned char>(c));
        exit_after_message(-1);
      }
      for (int k = 0; k < kNucSetSize[index]; k++) tip[h * 4 + kNucSet[index][k]] = 1;
    }
  }
  ctx.store.repeats.reset();
  invalidate_partials(ctx);
}

void MarkScaledNodes(LikelihoodContext& ctx) {
  auto& s = ctx.store;
  const TreeState& t = ctx.tree;
  const int nn = t.tree.nnode;
  s.scaled.assign(nn, 0);
  s.scale_row.assign(nn, -1);
  s.nscale = 0;
  s.scale_version++;
  std::vector<int> size(nn, 0);
  for (int v : t.postorder) {
    const Node& node = t.nodes[v];
    if (node.nchild == 0) continue;
    for (int i = 0; i < node.nchild; i++) {
      const int c = node.child[i];
      size[v] += (t.nodes[c].nchild == 0 || s.scaled[c]) ? 1 : size[c];
    }
    if (v != t.tree.root && size[v] > kScaleSize) s.scaled[v] = 1;
  }
  for (int v = 0; v < nn; v++)
    if (s.scaled[v]) s.scale_row[v] = s.nscale++;
  if (s.nscale > 0) {
    assign_or_stop(s.scale, static_cast<size_t>(s.nscale) * ctx.data.npatt * s.nclass_copies, 0.0,
                   "oom nscale");
    if (ctx.com.noisy) {
      std::fprintf(ctx.console.out, "\n%d nodes used for scaling: ", s.nscale);
      for (int v = 0; v < nn; v++)
        if (s.scaled[v]) std::fprintf(ctx.console.out, " %2d", v + 1);
    }
  }
  invalidate_partials(ctx);
}

void SelectRateClass(LikelihoodContext& ctx, int k) {
  ctx.classes.current_rate = ctx.classes.rK[k];
}

void NodePartials(LikelihoodContext& ctx, int v, int g) {
  std::vector<int>& list = ctx.store.node_list;
  list.clear();
  subtree_nodes(ctx, v, list);
  if (list.empty() || ctx.data.pattern_start[g + 1] <= ctx.data.pattern_start[g]) return;
  const int copy = 0;
  const double rate = ctx.classes.current_rate;
  update_partials(ctx, g, list, 1, &copy, &rate);
}

double* node_partials(LikelihoodContext& ctx, int v) {
  return node_partials(ctx, v, 0);
}

void invalidate_partials(LikelihoodContext& ctx) {
  ctx.store.cache_valid = false;
  ctx.store.partials_version++;
}

void PrintSiteData(const LikelihoodContext& ctx, std::FILE* fout, int h) {
  for (int i = 0; i < ctx.data.ns; i++) {
    const int c = static_cast<unsigned char>(ctx.data.seqs[i][h]);
    if (ctx.com.cleandata)
      std::fputc(c < static_cast<int>(kNucAlphabet.size()) ? kNucAlphabet[c] : '?', fout);
    else
      std::fputc(c, fout);
  }
}

double lfun(LikelihoodContext& ctx, const double x[], int np, std::span<double> site_lnL) {
  SetPar(ctx, x);
  ctx.opt.LikelihoodCalls++;
  prepare_pattern_blocks(ctx);
  mark_dirty(ctx, x, np);
  const SequenceData& d = ctx.data;
  auto& s = ctx.store;
  const std::span<const int> nodes = dirty_nodes(ctx, s.node_list);
  clear_checks(ctx);

  const int copy = 0;
  const double rate = 1.0;
  for (int g = 0; g < d.ngene; g++) {
    if (several_genes_switch(ctx)) SelectGene(ctx, g, true, true, false, x + ctx.com.ntime);
    const std::array<double, 4> pi = d.pi;
    branch_matrices(ctx, nodes, 1, &rate, ctx.com.gene_rate[g]);
    auto per_class = [&](int b, int, const double* root_partials) {
      const PatternBlock& B = s.blocks[b];
      const int h0 = B.h0, nh = B.nh;
      const double* w = d.pattern_weight.data() + h0;
      double* f = s.site_f.data() + h0;
      double* lg = s.site_log.data() + h0;
      root_sums(f, root_partials, pi, nh);
      for (int i = 0; i < nh; i++) {
        if (w[i] == 0) {
          f[i] = 1;
        } else if (f[i] <= 0) {
          record_check(ctx, b, 0, h0 + i, f[i]);
          f[i] = kZeroLikelihood;
        }
      }
      block_logs(lg, f, nh);
      if (s.nscale > 0) {
        double* sc = s.site_scale.data() + h0;
        scale_sums(ctx, 0, h0, nh, sc);
        for (int i = 0; i < nh; i++) lg[i] += sc[i];
      }
      if (!site_lnL.empty())
        for (int i = 0; i < nh; i++)
          if (w[i] != 0) site_lnL[h0 + i] = lg[i];
    };
    run_blocks(ctx, g, nodes, 1, &copy, per_class, {});
  }
  double value = 0;
  const int h = first_failure(ctx, 0, &value);
  if (h >= 0)
    report_site(ctx, x, np, format_text("\alfun: h=%4d  fh=%9.6e\nData: ", h + 1, value), h);
  return pattern_total(ctx, false);
}

int fx_r(LikelihoodContext& ctx, const double x[], int np) {
  class_likelihoods(ctx, x, np, false, {});
  return 0;
}

double lfundG(LikelihoodContext& ctx, const double x[], int np, std::span<double> site_lnL) {
  ctx.opt.LikelihoodCalls++;
  return class_likelihoods(ctx, x, np, true, site_lnL);
}

double lfunAdG(LikelihoodContext& ctx, const double x[], int np) {
  fx_r(ctx, x, np);
  ctx.opt.LikelihoodCalls++;
  if (impossible_classes(ctx)) return impossible_point(ctx, {});
  const SequenceData& d = ctx.data;
  const int K = ctx.com.ncatG;
  auto& fhK = ctx.store.fhK;
  double lnL = 0;
  if (ctx.store.nscale > 0) {
    // Each pattern's class likelihoods relative to its largest: the first class may have none
    // (the log of 0) or far less than the others, and the ratios to it overflow.
    for (int h = 0; h < d.npatt; h++) {
      double top = fhK[h];
      for (int k = 1; k < K; k++) top = std::max(top, fhK[k * d.npatt + h]);
      if (!(top > -kInfinity)) {
        // No class has a likelihood: the site gets the floor in the chain below.
        for (int k = 0; k < K; k++) fhK[k * d.npatt + h] = 0;
        continue;
      }
      lnL += top * d.pattern_weight[h];
      for (int k = 0; k < K; k++) fhK[k * d.npatt + h] = std::exp(fhK[k * d.npatt + h] - top);
    }
  }
  double a[kMaxRateClasses], next[kMaxRateClasses];
  bool reported = false;
  for (int i = 0; i < d.ls; i++) {
    const int h = d.site_pattern[i];
    if (i == 0) {
      for (int k = 0; k < K; k++) a[k] = fhK[k * d.npatt + h];
    } else {
      for (int k = 0; k < K; k++) {
        double t = 0;
        for (int j = 0; j < K; j++) t += ctx.classes.MK[k * K + j] * a[j];
        next[k] = fhK[k * d.npatt + h] * t;
      }
      std::copy(next, next + K, a);
    }
    double sum = 0;
    for (int k = 0; k < K; k++) sum += a[k];
    const bool nothing_left = !(sum > 0);  // every class impossible at this site
    if (sum < 1e-40 || nothing_left) {
      if (!reported) {
        std::fprintf(ctx.console.out, "h,fh%6d %12.4e\n", i + 1, sum);
        PrintSiteData(ctx, ctx.console.out, h);
        reported = true;
      }
      sum = kZeroLikelihood;
    }
    if (nothing_left) {
      // Dividing by the floor would leave the chain at zero (or not a number) for every later
      // site: the site keeps its floor, and the chain restarts from the class frequencies.
      for (int k = 0; k < K; k++) a[k] = ctx.classes.freqK[k];
    } else {
      for (int k = 0; k < K; k++) a[k] /= sum;
    }
    lnL += std::log(sum);
  }
  double last = 0;
  for (int k = 0; k < K; k++) last += ctx.classes.freqK[k] * a[k];
  lnL += std::log(last);
  return -lnL;
}

double evaluate_likelihood(LikelihoodContext& ctx, const double x[], int np) {
  switch (ctx.layout.function) {
    case LikelihoodFunction::kLfun:
      return lfun(ctx, x, np);
    case LikelihoodFunction::kLfundG:
      return lfundG(ctx, x, np);
    case LikelihoodFunction::kLfunAdG:
      return lfunAdG(ctx, x, np);
  }
  return 0;
}

double pattern_log_likelihoods(LikelihoodContext& ctx, const double x[], int np,
                               std::span<double> site_lnL) {
  switch (ctx.layout.function) {
    case LikelihoodFunction::kLfun:
      return lfun(ctx, x, np, site_lnL);
    case LikelihoodFunction::kLfundG:
      return lfundG(ctx, x, np, site_lnL);
    case LikelihoodFunction::kLfunAdG:
      break;
  }
  return lfunAdG(ctx, x, np);
}

bool has_pattern_log_likelihoods(const LikelihoodContext& ctx) {
  return ctx.layout.function != LikelihoodFunction::kLfunAdG;
}

void SiteLikelihoods(LikelihoodContext& ctx, const double x[], double* lnL, double fh[]) {
  SetPar(ctx, x);
  invalidate_partials(ctx);
  prepare_pattern_blocks(ctx);
  const SequenceData& d = ctx.data;
  std::fill(fh, fh + d.npatt, 0.0);
  ctx.store.dirty.assign(ctx.tree.tree.nnode, 1);
  const std::span<const int> nodes = dirty_nodes(ctx, ctx.store.node_list);
  const int K = ctx.com.alpha > 0 ? ctx.com.ncatG : 1;
  int copies[kMaxRateClasses] = {};
  double rates[kMaxRateClasses], weights[kMaxRateClasses];
  for (int g = 0; g < d.ngene; g++) {
    select_gene_values(ctx, g, true, x + ctx.com.ntime);
    for (int k = 0; k < K; k++) {
      rates[k] = ctx.com.alpha > 0 ? ctx.classes.rK[k] : 1;
      weights[k] = ctx.com.alpha > 0 ? ctx.classes.freqK[k] : 1;
    }
    if (ctx.com.alpha > 0) SelectRateClass(ctx, K - 1);
    const std::array<double, 4> pi = d.pi;
    branch_matrices(ctx, nodes, K, rates, ctx.com.gene_rate[g]);
    auto per_class = [&](int b, int k, const double* root_partials) {
      const PatternBlock& B = ctx.store.blocks[b];
      double* f = ctx.store.site_f.data() + B.h0;
      root_sums(f, root_partials, pi, B.nh);
      for (int i = 0; i < B.nh; i++) fh[B.h0 + i] = multiply_add(weights[k], f[i], fh[B.h0 + i]);
    };
    run_blocks(ctx, g, nodes, K, copies, per_class, {});
  }
  double sum = 0;
  // A pattern of no likelihood counts at the floor, as in the fit; fh keeps its value.
  for (int h = 0; h < d.npatt; h++)
    sum += std::log(fh[h] > 0 ? fh[h] : kZeroLikelihood) * d.pattern_weight[h];
  *lnL = -sum;
}

}  // namespace tavlik
