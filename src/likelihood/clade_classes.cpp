#include "likelihood/clade_classes.h"

#include <algorithm>

namespace tavlik {
namespace {

/// Deepest clade looked into: deeper ones (long combs) count as having too many classes, which
/// keeps the recursion's stack small.
constexpr int kMaxDepth = 64;
/// Most pairs of classes two clades can be numbered over (entries of the table).
constexpr long kMaxPairs = 1L << 22;

long long key_of(int v, int excluded) {
  return static_cast<long long>(v) << 32 | static_cast<unsigned>(excluded + 1);
}

/// v's neighbours other than `excluded`, in increasing order (moves of the root reorder a node's
/// children, not the clade).
std::vector<int> neighbours(const LikelihoodContext& ctx, int v, int excluded) {
  const Node& node = ctx.tree.nodes[v];
  std::vector<int> n;
  for (int i = 0; i < node.nchild; i++)
    if (node.child[i] != excluded) n.push_back(node.child[i]);
  if (node.parent >= 0 && node.parent != excluded) n.push_back(node.parent);
  std::sort(n.begin(), n.end());
  return n;
}

int class_limit(int npatt) {
  return std::min(65535, npatt / 4);
}

}  // namespace

void CladeClassCache::clear() {
  clades_.clear();
  npatt_ = -1;
}

const CladeClasses* CladeClassCache::of(const LikelihoodContext& ctx, int v, int excluded) {
  if (npatt_ != ctx.data.npatt) {
    clades_.clear();
    npatt_ = ctx.data.npatt;
  }
  const CladeClasses* c = find(ctx, v, excluded, 0);
  return c && c->small ? c : nullptr;
}

const CladeClasses* CladeClassCache::find(const LikelihoodContext& ctx, int v, int excluded,
                                          int depth) {
  if (v < 0 || v >= ctx.tree.tree.nnode) return nullptr;
  const std::vector<int> from = neighbours(ctx, v, excluded);
  auto it = clades_.find(key_of(v, excluded));
  if (it != clades_.end() && it->second.from == from) {
    // A clade in use holds while each of its parts is the one it was built from.
    bool same = true;
    if (it->second.small)
      for (size_t i = 0; same && i < from.size(); i++) {
        const CladeClasses* part = find(ctx, from[i], v, depth + 1);
        same = part && part->small && part->serial == it->second.part_serials[i];
      }
    if (same) return &it->second;
  }
  CladeClasses& c = clades_[key_of(v, excluded)];
  c = CladeClasses{};
  c.from = from;
  c.serial = next_serial_++;
  if (depth <= kMaxDepth) build(ctx, v, c, depth);
  if (!c.small) {
    // Nothing of a clade of too many classes is read again: keep only what names it.
    c.slot = {};
    c.first = {};
    c.gene_first = {};
  }
  return &c;
}

void CladeClassCache::build(const LikelihoodContext& ctx, int v, CladeClasses& c, int depth) {
  const SequenceData& d = ctx.data;
  const int npatt = d.npatt, limit = class_limit(npatt);
  if (npatt <= 0) return;
  if (c.from.empty()) {
    // A tip: one class per character of each gene.
    if (v >= d.ns || static_cast<int>(d.seqs[v].size()) < npatt) return;
    c.slot.resize(npatt);
    for (int g = 0; g < d.ngene; g++) {
      int id[256];
      std::fill(id, id + 256, -1);
      for (int h = d.pattern_start[g]; h < d.pattern_start[g + 1]; h++) {
        const unsigned char x = static_cast<unsigned char>(d.seqs[v][h]);
        if (id[x] < 0) {
          if (c.count >= limit) return;
          id[x] = c.count++;
          c.first.push_back(h);
        }
        c.slot[h] = static_cast<std::uint16_t>(id[x]);
      }
    }
  } else {
    // The distinct tuples of the parts' classes, numbered in pattern order.
    for (size_t i = 0; i < c.from.size(); i++) {
      // (find may grow the map, but element references stay valid.)
      const CladeClasses* part = find(ctx, c.from[i], v, depth + 1);
      if (!part || !part->small) return;
      c.part_serials.push_back(part->serial);
      if (i == 0) {
        c.slot = part->slot;
        c.first = part->first;
        c.count = part->count;
      } else if (!combine(c, *part, limit)) {
        return;
      }
    }
  }
  c.gene_first.resize(d.ngene + 1);
  for (int g = 0; g < d.ngene; g++)
    c.gene_first[g] = static_cast<int>(
        std::lower_bound(c.first.begin(), c.first.end(), d.pattern_start[g]) - c.first.begin());
  c.gene_first[d.ngene] = c.count;
  c.small = true;
}

bool CladeClassCache::combine(CladeClasses& acc, const CladeClasses& other, int limit) {
  const long pairs = static_cast<long>(acc.count) * other.count;
  if (pairs > kMaxPairs) return false;
  if (static_cast<long>(table_.size()) < pairs) table_.resize(pairs, -1);
  const int npatt = static_cast<int>(acc.slot.size());
  std::vector<std::int32_t> first;
  std::vector<long> used;  // the table's entries numbered, set back to -1 at the end
  bool fits = true;
  for (int h = 0; h < npatt; h++) {
    const long key = static_cast<long>(acc.slot[h]) * other.count + other.slot[h];
    std::int32_t& id = table_[key];
    if (id < 0) {
      if (static_cast<int>(first.size()) >= limit) {
        fits = false;
        break;
      }
      id = static_cast<std::int32_t>(first.size());
      first.push_back(h);
      used.push_back(key);
    }
    acc.slot[h] = static_cast<std::uint16_t>(id);
  }
  for (long key : used) table_[key] = -1;
  if (!fits) return false;
  acc.count = static_cast<int>(first.size());
  acc.first = std::move(first);
  return true;
}

}  // namespace tavlik
