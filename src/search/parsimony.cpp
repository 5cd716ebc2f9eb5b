/*
 * Counts the state changes a tree needs to explain clean four-state sequences, and builds a tree
 * by adding species one at a time at the cheapest place. A full count visits sons before parents
 * for each pattern. The stepwise search instead keeps state sets and step counts per node in
 * tables, and recomputes just the path from the new tip to the root. Trial insertions read the
 * tables without changing them, then one storing call moves them on to the chosen tree. Skipping
 * or repeating it would put rows out of step with node numbers.
 */
#include "search/parsimony.h"

#include <algorithm>
#include <cstdio>

#include "base/allocation.h"
#include "base/fatal_error.h"
#include "search/add_species.h"

namespace tavlik {
namespace {

// Bit of the state code of `tip` at pattern h; anything but a code 0..3 ends the run.
unsigned state_bit(const SequenceData& data, int tip, int h) {
  // The cast turns a negative char into a value above 127, so the single test against 3 catches it
  // too.
  const auto c =
      static_cast<unsigned char>(data.seqs[static_cast<size_t>(tip)][static_cast<size_t>(h)]);
  if (c > 3)
    FatalError(format_text(
        "parsimony needs clean data: sequence %d has no state code at pattern %d", tip + 1, h + 1));
  return 1u << c;
}

// Refuses data whose columns or weights are fewer than npatt for the first `ntips` sequences.
void check_patterns(const SequenceData& data, int ntips) {
  // Clamped before the cast, because a negative npatt would turn into a huge size_t.
  const auto npatt = static_cast<size_t>(std::max(data.npatt, 0));
  if (data.pattern_weight.size() < npatt || data.seqs.size() < static_cast<size_t>(ntips))
    FatalError("parsimony: the sequence data hold fewer patterns or sequences than they claim");
  for (int i = 0; i < ntips; i++)
    if (data.seqs[static_cast<size_t>(i)].size() < npatt)
      FatalError(
          format_text("parsimony: sequence %d is shorter than %d patterns", i + 1, data.npatt));
}

// States held by the most sons, and m - (that count) extra steps, by the counts of each state.
unsigned most_held_states(const unsigned* sets, int m, int& extra) {
  // Example: sons with sets 1, 3 and 4 give counts 2, 1, 1, 0. The highest is 2, so the result is
  // set 1 with 3 - 2 = 1 extra step. When no two sons share a state, the result is the union of
  // their sets.
  int count[4] = {0, 0, 0, 0};
  for (int k = 0; k < m; k++)
    for (int s = 0; s < 4; s++) count[s] += static_cast<int>((sets[k] >> s) & 1u);
  const int c = *std::max_element(count, count + 4);
  unsigned held = 0;
  for (int s = 0; s < 4; s++)
    if (count[s] == c) held |= 1u << s;
  extra = m - c;
  return held;
}

// Fills scratch.order with the nodes reached from the root, every node after its sons; checks
// that they form a tree whose leaves have sequences. Returns whether the tree is bifurcating.
bool walk_tree(const TreeState& t, int nseqs, ParsimonyScratch& s) {
  const int n = t.capacity();
  const int root = t.tree.root;
  if (root < 0 || root >= n) FatalError("parsimony: the tree has no root");
  s.order.clear();
  s.stack.clear();
  // TreeLengthMP can reuse this array for step counts because it rewrites each node's entry before
  // the parent reads it.
  s.steps.assign(static_cast<size_t>(n), 0);  // marks of nodes met, for now
  s.set.resize(static_cast<size_t>(n));
  bool bifurcating = true;
  s.stack.push_back(root);
  while (!s.stack.empty()) {
    const int v = s.stack.back();
    s.stack.pop_back();
    // A node met twice means a cycle or two parents. As no node gets past this test twice, the
    // walk ends even on broken links.
    if (v < 0 || v >= n || s.steps[static_cast<size_t>(v)])
      FatalError("parsimony: the child lists do not form a tree");
    s.steps[static_cast<size_t>(v)] = 1;
    s.order.push_back(v);
    const Node& node = t.nodes[static_cast<size_t>(v)];
    if (node.nchild == 0 && v >= nseqs)
      FatalError(format_text("parsimony: node %d has no sons and no sequence", v + 1));
    // A node with a single son also counts as not bifurcating, so the set formula in TreeLengthMP,
    // which reads two sons, is not used on it.
    if (node.nchild > 0 && node.nchild != 2 && !(v == root && node.nchild == 3))
      bifurcating = false;
    for (int k = 0; k < node.nchild; k++) s.stack.push_back(node.child[static_cast<size_t>(k)]);
  }
  // The stack yields parents before sons, so the reverse has sons first: root 3 over tips 0, 1, 2
  // is met as 3, 2, 1, 0 and kept as 0, 1, 2, 3.
  std::reverse(s.order.begin(), s.order.end());
  return bifurcating;
}

}  // namespace

bool is_bifurcating(const TreeState& t) {
  ParsimonyScratch s;
  return walk_tree(t, t.capacity(), s);
}

double TreeLengthMP(const TreeState& t, const SequenceData& data, ParsimonyScratch& scratch,
                    ParsimonyMode mode) {
  const bool bifurcating = walk_tree(t, data.ns, scratch);
  if (mode == ParsimonyMode::kSets && !bifurcating)
    FatalError("TreeLengthMP: Fitch sets need a bifurcating tree");
  const bool sets = mode == ParsimonyMode::kSets || (mode == ParsimonyMode::kChoose && bifurcating);
  // walk_tree has already established that each leaf number is below both limits, so this covers
  // every sequence read below.
  check_patterns(data, std::min(data.ns, t.capacity()));

  const int root = t.tree.root;
  unsigned* set = scratch.set.data();
  int* steps = scratch.steps.data();
  std::vector<unsigned> sons;  // state sets of a node's sons (lists only), grown to the largest
  double total = 0;
  for (int h = 0; h < data.npatt; h++) {
    for (const int v : scratch.order) {
      const Node& node = t.nodes[static_cast<size_t>(v)];
      const int m = node.nchild;
      if (m == 0) {
        set[v] = state_bit(data, v, h);
        steps[v] = 0;
        continue;
      }
      int below = 0;
      for (int k = 0; k < m; k++) below += steps[node.child[static_cast<size_t>(k)]];
      int extra = 0;
      if (sets) {
        const unsigned a = set[node.child[0]], b = set[node.child[1]];
        unsigned x = a & b;
        if (!x) x = a | b, extra = 1;
        if (m == 3) {  // the root of an unrooted tree: all three sons at once
          const unsigned c = set[node.child[2]];
          // Replaces the two-son count: sets 1, 1, 2 gave 0 above and give 1 here, while 1, 2, 4
          // give 2.
          extra = (a & b & c) ? 0 : ((a & b) || (a & c) || (b & c)) ? 1 : 2;
        }
        // At a three-son root this set reflects the first two sons only. Nothing reads it, since
        // the total uses just steps[root].
        set[v] = x;
      } else {
        if (sons.size() < static_cast<size_t>(m)) sons.resize(static_cast<size_t>(m));
        for (int k = 0; k < m; k++) sons[k] = set[node.child[static_cast<size_t>(k)]];
        set[v] = most_held_states(sons.data(), m, extra);
      }
      steps[v] = below + extra;
    }
    total += data.pattern_weight[static_cast<size_t>(h)] * steps[root];
  }
  return total;
}

ParsimonyTables make_parsimony_tables(const SequenceData& data) {
  if (data.ns < 3) FatalError("parsimony stepwise addition needs 3 or more sequences");
  check_patterns(data, data.ns);
  ParsimonyTables tb;
  tb.nnode = 2 * data.ns - 1;
  tb.npatt = std::max(data.npatt, 0);
  const size_t np = static_cast<size_t>(tb.npatt);
  memory_or_stop("oom U0&step0", [&] {
    tb.sets.assign(np * static_cast<size_t>(tb.nnode), 0);
    tb.steps.assign(np * static_cast<size_t>(tb.nnode), 0);
    // MPScore keeps its path within the number of nodes, so with this reserve its push_back calls
    // do not allocate during the search.
    tb.path.reserve(static_cast<size_t>(tb.nnode));
    tb.sibling.reserve(static_cast<size_t>(tb.nnode));
    tb.cur_set.resize(np);
    tb.cur_steps.resize(np);
  });
  // Later tips get their rows when MPScore stores their insertion. Until then those rows hold 0,
  // which is not a valid state set.
  for (int i = 0; i < 3; i++)
    for (size_t h = 0; h < np; h++)
      tb.sets[static_cast<size_t>(i) * np + h] =
          static_cast<int>(state_bit(data, i, static_cast<int>(h)));
  return tb;
}

// The length returned is the same with or without `store`, but a store shifts the rows, so it must
// run once per insertion, after the trials. `data` must be what the tables were built from: only
// its pattern count is compared here.
double MPScore(const TreeState& t, int is, const SequenceData& data, ParsimonyTables& tb,
               bool store) {
  const int nn = t.tree.nnode;
  const int root = t.tree.root;
  if (is < 2 || is >= nn || nn > tb.nnode || nn > t.capacity() || root < 0 || root >= nn ||
      tb.npatt != data.npatt)
    FatalError(format_text("MPScore: species %d does not fit a tree of %d nodes", is + 1, nn));

  // The path from the new tip up to the root, with the other son at every step.
  tb.path.clear();
  tb.sibling.clear();
  int v = is;
  for (;;) {
    const int f = t.nodes[static_cast<size_t>(v)].parent;
    // The test on the path length ends the climb if the parent links form a loop.
    if (f < 0 || f >= nn || static_cast<int>(tb.path.size()) >= nn)
      FatalError(format_text("MPScore: species %d is not below the root", is + 1));
    // The root is not pushed, as its three sons are handled separately at the end. A tip joined
    // directly to the root leaves the path empty and becomes `top` itself, as in the initial star.
    if (f == root) break;
    const Node& fn = t.nodes[static_cast<size_t>(f)];
    if (fn.nchild != 2) FatalError(format_text("MPScore: node %d has %d sons", f + 1, fn.nchild));
    tb.path.push_back(f);
    tb.sibling.push_back(fn.child[0] == v ? fn.child[1] : fn.child[0]);
    v = f;
  }
  const int top = v;  // the root's son on the path
  const Node& rn = t.nodes[static_cast<size_t>(root)];
  if (rn.nchild != 3) FatalError(format_text("MPScore: the root has %d sons, not 3", rn.nchild));

  const size_t np = static_cast<size_t>(tb.npatt);
  int* sets = tb.sets.data();
  int* steps = tb.steps.data();
  // Node j of the new tree was node j - 2 before the insertion (for j >= is); a store moves the
  // rows first, so that every row is then read at its new number.
  if (store) {
    const size_t from = static_cast<size_t>(is) * np, count = static_cast<size_t>(nn - 2 - is) * np;
    // Source and target can overlap, so the copy runs from the end; a forward copy would overwrite
    // rows not yet moved. With is = 3 and nn = 6, one row moves from 3 to 5, which frees rows 3
    // and 4.
    std::copy_backward(sets + from, sets + from + count, sets + from + count + 2 * np);
    std::copy_backward(steps + from, steps + from + count, steps + from + count + 2 * np);
  }
  // A trial leaves the tables in the old numbering: with is = 3, node 5 is read from row 3. After
  // a store the rows already sit at their new numbers.
  auto row = [&](int j) {
    return (!store && j >= is ? static_cast<size_t>(j - 2) : static_cast<size_t>(j)) * np;
  };

  int* cs = tb.cur_set.data();
  int* cn = tb.cur_steps.data();
  const auto* tip =
      reinterpret_cast<const unsigned char*>(data.seqs[static_cast<size_t>(is)].data());
  unsigned char worst = 0;
  for (size_t h = 0; h < np; h++) {
    worst = std::max(worst, tip[h]);
    // The mask keeps the shift in range for a bad code; the loop just records the largest code,
    // and the test after it ends the run.
    cs[h] = 1 << (tip[h] & 3);
    cn[h] = 0;
  }
  if (worst > 3)
    for (size_t h = 0; h < np; h++) state_bit(data, is, static_cast<int>(h));  // names the site
  if (store) {
    std::copy_n(cs, np, sets + static_cast<size_t>(is) * np);
    std::fill_n(steps + static_cast<size_t>(is) * np, np, 0);
  }

  // Each round takes cs and cn from a son on the path to its parent. Set 1 against sibling set 3
  // gives 1 and no step; against set 2 the intersection is empty, so the set becomes 3 and one
  // step is added.
  for (size_t k = 0; k < tb.path.size(); k++) {
    const int* ss = sets + row(tb.sibling[k]);
    const int* sn = steps + row(tb.sibling[k]);
    for (size_t h = 0; h < np; h++) {
      const int x = cs[h] & ss[h];
      cn[h] += sn[h] + (x == 0);
      cs[h] = x ? x : cs[h] | ss[h];
    }
    if (store) {
      std::copy_n(cs, np, sets + static_cast<size_t>(tb.path[k]) * np);
      std::copy_n(cn, np, steps + static_cast<size_t>(tb.path[k]) * np);
    }
  }

  // The root's three sons: 0 steps when all share a state, 1 when two do, else 2.
  const double* w = data.pattern_weight.data();
  int* rs = store ? sets + static_cast<size_t>(root) * np : nullptr;
  int* rsteps = store ? steps + static_cast<size_t>(root) * np : nullptr;
  double total = 0;
  const int* other[2];
  const int* other_n[2];
  // Collects the two root sons off the path. Were `top` not among the three, a third entry would
  // overrun the arrays, hence the stop.
  for (int k = 0, o = 0; k < 3; k++) {
    const int c = rn.child[static_cast<size_t>(k)];
    if (c == top) continue;
    if (o == 2) FatalError("MPScore: the path misses the root's sons");
    other[o] = sets + row(c);
    other_n[o++] = steps + row(c);
  }
  for (size_t h = 0; h < np; h++) {
    const int a = cs[h], b = other[0][h], c = other[1][h];
    const int ab = a & b, ac = a & c, bc = b & c, abc = ab & c;
    const int extra = abc ? 0 : (ab | ac | bc) ? 1 : 2;
    const int n = cn[h] + other_n[0][h] + other_n[1][h] + extra;
    if (store) {
      rs[h] = abc ? abc : (ab | ac | bc) ? (ab | ac | bc) : (a | b | c);
      rsteps[h] = n;
    }
    total += w[h] * n;
  }
  return total;
}

int StepwiseAdditionMP(TreeState& t, const SequenceData& data, const RunOptions& com,
                       RandomState& rng, const Console& console) {
  const int ns = data.ns;
  if (ns < 3) FatalError("parsimony stepwise addition needs 3 or more sequences");
  const int nnode = 2 * ns - 1;
  if (t.capacity() < nnode)
    FatalError(
        format_text("StepwiseAdditionMP: the tree holds %d nodes, not %d", t.capacity(), nnode));
  if (com.noisy > 2)
    std::fprintf(console.out, "\n%9ld bytes for MP (U0 & N0)\n",
                 8L * static_cast<long>(data.npatt) * static_cast<long>(nnode));
  ParsimonyTables tables = make_parsimony_tables(data);

  Tree& tr = t.tree;
  t.ns = 3;
  tr.nbranch = 3;
  tr.root = 3;
  for (int i = 0; i < 3; i++) tr.branch_nodes[static_cast<size_t>(i)] = {3, i};
  NodesFromBranches(t);
  // The star alone: tip 2 beside the pair 0, 1 at the root.
  double length = MPScore(t, 2, data, tables, false);

  TreeState saved(t);
  int stages_with_ties = 0;
  for (int is = 3; is < ns; is++) {
    // Trials run with store off, so all places for this species are compared against the same
    // tables, those of the tree before it.
    const InsertionResult best = insert_at_best_place(
        t, saved, is, 0, 0.1, rng,
        [&](TreeState& candidate, int) { return MPScore(candidate, is, data, tables, false); });
    // Moves the tables on to the chosen tree, which the trials of the next species start from.
    length = MPScore(t, is, data, tables, true);
    if (com.noisy >= 1) {
      std::fprintf(console.out, "\r  Added %d [%5.0f steps]", is + 1, length);
      std::fflush(console.out);
    }
    stages_with_ties += best.tie ? 1 : 0;
  }
  if (com.noisy > 2) std::fprintf(console.out, "  %d stages with ties, ", stages_with_ties);
  tr.lnL = length;
  return 0;
}

}  // namespace tavlik
