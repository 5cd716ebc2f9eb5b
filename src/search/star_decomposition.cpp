/*
 * Resolves a tree with many-son nodes stage by stage, joining two sons at a time and keeping the
 * join that scores best. Each stage freezes a copy of the best tree and rebuilds lk.tree from it
 * for each candidate. The scoring callback communicates through shared state: the tree, the
 * estimates in x and the counts in com. A better candidate is therefore copied out before the next
 * one overwrites them, and the best is put back at the end. Scores are minus log-likelihoods, so
 * lower is better and printing negates them.
 */
#include "search/star_decomposition.h"

#include <algorithm>
#include <initializer_list>

#include "base/fatal_error.h"
#include "base/file_handle.h"
#include "base/text_input.h"
#include "tree/tree_reader.h"
#include "tree/tree_writer.h"

namespace tavlik {
namespace {

void write_values(std::FILE* f, const std::vector<double>& x, int from, int to,
                  const char* format) {
  for (int i = from; i < to; i++) std::fprintf(f, format, x[static_cast<size_t>(i)]);
}

}  // namespace

void star_tree(TreeState& t) {
  const int ns = t.ns;
  if (ns < 2 || ns + 1 > t.capacity())
    FatalError(format_text("star tree: %d species in a tree of %d nodes", ns, t.capacity()));
  Tree& tr = t.tree;
  tr.root = ns;
  tr.nbranch = ns;
  for (int i = 0; i < ns; i++) tr.branch_nodes[static_cast<size_t>(i)] = {ns, i};
  // Covers every slot, not just the ns + 1 in use, so no length, age or mark of an earlier tree
  // remains.
  for (Node& node : t.nodes) {
    node.blength = 0;
    node.age = 0;
    node.mark = 0;
  }
  NodesFromBranches(t);
}

int multifurcating_node(const TreeState& t, int clock) {
  for (int v = t.tree.nnode - 1; v >= 0; v--) {
    const int m = t.nodes[static_cast<size_t>(v)].nchild;
    if (m > 3 || (m == 3 && (clock > 0 || v != t.tree.root))) return v;
  }
  return -1;
}

int stage_candidates(const TreeState& t, int v, int clock) {
  const int m = t.nodes[static_cast<size_t>(v)].nchild;
  // In an unrooted tree, joining sons 0 and 1 gives the same split as joining 2 and 3, so the six
  // pairs make three trees. The first three pairs in loop order, (0,1), (0,2) and (0,3), are one
  // of each.
  if (clock == 0 && v == t.tree.root && m == 4) return 3;
  return m * (m - 1) / 2;
}

void DecompTree(TreeState& t, const TreeState& stage, int v, int i1, int i2, int clock,
                const Console& console) {
  // The full copy wipes out the previous candidate's join, so `stage` must be a separate object
  // that stays unchanged through the stage.
  t = stage;
  Tree& tr = t.tree;
  double sum = 0;
  for (int j = 0; j < tr.nnode; j++)
    if (j != tr.root) sum += t.nodes[static_cast<size_t>(j)].blength;
  // Taken before the new node is added, so it averages the branches of `stage` alone; a star with
  // zero lengths gives 0.
  const double mean = tr.nbranch > 0 ? sum / tr.nbranch : 0;

  const int u = tr.nnode;
  if (u >= t.capacity()) FatalError("DecompTree: no room for another node");
  Node& vn = t.nodes[static_cast<size_t>(v)];
  if (i1 < 0 || i1 >= i2 || i2 >= vn.nchild)
    FatalError(format_text("DecompTree: sons %d and %d of node %d", i1 + 1, i2 + 1, v + 1));
  const int a = vn.child[static_cast<size_t>(i1)], b = vn.child[static_cast<size_t>(i2)];
  Node& un = t.nodes[static_cast<size_t>(u)];
  un.parent = v;
  un.nchild = 0;
  un.mark = 0;
  un.blength = 0;
  un.age = 0;
  t.add_child(u, a);
  t.add_child(u, b);
  t.nodes[static_cast<size_t>(a)].parent = u;
  t.nodes[static_cast<size_t>(b)].parent = u;
  // Example: sons 0, 1, 2, 3, 4 with i1 = 1, i2 = 3 and u = 9 become 0, 9, 2, 4. Node 9 replaces
  // son 1, and the shift closes the gap left by son 3.
  vn.child[static_cast<size_t>(i1)] = u;
  for (int k = i2; k + 1 < vn.nchild; k++)
    vn.child[static_cast<size_t>(k)] = vn.child[static_cast<size_t>(k + 1)];
  vn.nchild--;
  tr.nnode++;
  BranchesFromNodes(t, console);
  if (clock == 0)
    un.blength = 0.001 * mean;
  else
    un.age = 0.9999 * vn.age;
}

int star_decomposition_stages(LikelihoodContext& lk, std::FILE* fout, std::FILE* rst,
                              std::vector<double>& x, CandidateScore score) {
  RunOptions& com = lk.com;
  const SequenceData& data = lk.data;
  TreeState& t = lk.tree;
  std::FILE* con = com.noisy >= 1 ? lk.console.out : nullptr;
  TreeWriteOptions options;
  options.noisy = com.noisy;
  auto numbers = [&](std::FILE* f, const TreeState& tree) {
    WriteTree(f, tree, data.seq_names, false, false, options);
  };
  auto named = [&](std::FILE* f, const TreeState& tree) {
    WriteTree(f, tree, data.seq_names, true, true, options);
  };

  for (std::FILE* f : {con, rst, fout}) {
    if (!f) continue;
    std::fputs("\n\nstage 0: ", f);
    numbers(f, t);
  }
  // Must precede the output and copies below, which use x, com.ntime and com.np as this call
  // leaves them.
  double best = score({});
  t.tree.lnL = best;
  for (std::FILE* f : {con, rst})
    if (f) std::fprintf(f, "\nlnL:%14.6f%6d", -best, lk.opt.LikelihoodCalls);
  if (fout) {
    std::fprintf(fout, "\nlnL(ntime:%3d  np:%3d):%14.6f\n", com.ntime, com.np, -best);
    PrintBranches(fout, t.tree);
    std::fputc('\n', fout);
    write_values(fout, x, 0, com.np, "%9.5f");
    std::fputc('\n', fout);
  }

  // Sized once: every candidate is built and kept in this storage.
  TreeState best_tree = t, stage = t;
  // Copies the whole of x, not just com.np values, so there is room when later trees have more
  // parameters.
  std::vector<double> best_x(x);
  int best_ntime = com.ntime, best_np = com.np;
  int index = 0, tried = 0;
  bool improved = true;
  for (int s = 1; improved; s++) {
    const int v = multifurcating_node(best_tree, com.clock);
    if (v < 0) break;
    // best_tree can change in mid-stage, but the remaining candidates must still be joins of the
    // same starting tree, hence the separate copy.
    stage = best_tree;
    const int count = stage_candidates(stage, v, com.clock);
    // Gains are printed against this value, while acceptance compares with `best`. From 1000,
    // candidates scoring 990 and then 995 show +10 and +5, yet only the first is kept.
    const double stage_score = best;
    if (con) {
      std::fprintf(con, "\n\nstage %d:%6d trees, ntime:%3d  np:%3d\nstar tree: ", s, count,
                   best_ntime + 1, best_np + 1);
      numbers(con, stage);
      std::fprintf(con, "  lnL:%10.3f\n", -stage_score);
    }
    if (rst) {
      std::fprintf(rst, "\n\nstage %d:%6d trees, ntime:%3d  np:%3d\nstar tree: ", s, count,
                   best_ntime + 1, best_np + 1);
      numbers(rst, stage);
      std::fprintf(rst, "  lnL:%10.6f\n", -stage_score);
    }
    if (fout) {
      std::fprintf(fout, "\n\nstage %d:%6d trees\nstar tree: ", s, count);
      numbers(fout, stage);
      std::fprintf(fout, " lnL:%14.6f\n", -stage_score);
      named(fout, stage);
      std::fputc('\n', fout);
    }

    improved = false;
    const int m = stage.nodes[static_cast<size_t>(v)].nchild;
    int k = 0;
    for (int i1 = 0; i1 < m && k < count; i1++) {
      for (int i2 = i1 + 1; i2 < m && k < count; i2++) {
        k++;
        tried++;
        DecompTree(t, stage, v, i1, i2, com.clock, lk.console);
        for (std::FILE* f : {con, rst}) {
          if (!f) continue;
          std::fprintf(f, "\nS=%d:%3d/%d  T=%4d  ", s, k, count, tried);
          numbers(f, t);
        }
        if (fout) {
          std::fprintf(fout, "\nS=%d:%4d/%4d  T=%4d ", s, k, count, tried);
          numbers(fout, t);
        }
        // Passes only the values after the first best_ntime. As best_x is updated in mid-stage, an
        // improvement also changes the start of the candidates after it.
        const double sc =
            score(std::span<const double>(best_x.data() + best_ntime, best_np - best_ntime));
        t.tree.lnL = sc;
        // On a tie the earlier tree stays, and a NaN score is rejected because the comparison is
        // false.
        if (sc < best) {
          best = sc;
          best_tree = t;
          std::copy(x.begin(), x.begin() + com.np, best_x.begin());
          best_ntime = com.ntime;
          best_np = com.np;
          index = k;
          improved = true;
        }
        const double gain = stage_score - sc;
        if (con) std::fprintf(con, "%6d%2c %+8.2f", lk.opt.LikelihoodCalls, 'X', gain);
        if (rst) {
          std::fprintf(rst, "%6d%2c", lk.opt.LikelihoodCalls, 'X');
          write_values(rst, x, com.ntime, com.np, "%7.3f");
          std::fprintf(rst, " %+8.2f", gain);
          std::fflush(rst);
        }
        if (fout) {
          std::fprintf(fout, "\nlnL(ntime:%3d  np:%3d):%14.6f\n", com.ntime, com.np, -sc);
          PrintBranches(fout, t.tree);
          std::fputc('\n', fout);
          write_values(fout, x, 0, com.np, "%9.5f");
          std::fputc('\n', fout);
          std::fflush(fout);
        }
      }
    }
  }

  // The shared state still describes the last candidate tried, which need not be the best. Tree,
  // estimates and counts go back together, since the counts tell how x is divided.
  t = best_tree;
  std::copy(best_x.begin(), best_x.begin() + best_np, x.begin());
  com.ntime = best_ntime;
  com.np = best_np;
  for (std::FILE* f : {con, rst, fout}) {
    if (!f) continue;
    std::fputs("\n\nbest tree: ", f);
    numbers(f, t);
    std::fprintf(f, "   lnL:%14.6f\n", -best);
  }
  if (fout) {
    named(fout, t);
    std::fputc('\n', fout);
  }
  // index survives a final stage without improvement, so it can refer to an earlier stage.
  return data.ns <= 4 ? index : 0;
}

int StarDecomposition(LikelihoodContext& lk, SearchMemory& memory, std::FILE* fout, std::FILE* rst,
                      std::vector<double>& x) {
  RunOptions& com = lk.com;
  const SequenceData& data = lk.data;
  TreeState& t = lk.tree;
  if (data.ns < 2) FatalError("star decomposition needs 2 or more sequences");
  if (com.runmode == 1) {
    FileHandle ftree;
    if (!ftree.open(com.treefile, "r")) FatalError("no treefile");
    skip_byte_order_mark(ftree.get());
    // The header's two numbers are read past, not checked.
    int ns_in_file = 0, ntree = 0;
    if (scan_int(ftree.get(), ns_in_file) == NumberRead::kOk) scan_int(ftree.get(), ntree);
    int haslength = 0;
    if (ReadaTreeN(ftree.get(), t, data, haslength, false, lk.console) != 0)
      FatalError("err tree file");
  } else {
    // Set first because star_tree takes the number of species from t.ns.
    t.ns = data.ns;
    star_tree(t);
  }
  // The callback gets x.data() while the stages read the same vector, so both see one set of
  // estimates.
  return star_decomposition_stages(lk, fout, rst, x, [&](std::span<const double> start) {
    return fitted_score(lk, memory, x.data(), start);
  });
}

}  // namespace tavlik
