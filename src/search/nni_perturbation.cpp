/*
 * Climbs to a tree of higher likelihood by nearest-neighbour interchange, the exchange of two
 * subtrees across an internal branch. The starting tree comes from parsimony or from the tree file
 * and is put in lk.tree, where each neighbour is then built, scored through a callback, and either
 * copied aside as the new best or dropped. A neighbour is known by its index alone, so counting
 * and building must walk the branches in the same order. Tree, x, ntime and np describe one fit
 * between them and are therefore saved and restored together.
 */
#include "search/nni_perturbation.h"

#include <algorithm>
#include <initializer_list>

#include "base/fatal_error.h"
#include "base/file_handle.h"
#include "base/text_input.h"
#include "search/parsimony.h"
#include "tree/tree_reader.h"
#include "tree/tree_writer.h"

namespace tavlik {
namespace {

// "\tparameters:" and the substitution and rate parameters, when there are any.
void write_parameters(std::FILE* f, const RunOptions& com, const std::vector<double>& x) {
  if (com.ntime >= com.np) return;
  std::fprintf(f, "\tparameters:");
  for (int i = com.ntime; i < com.np; i++) std::fprintf(f, "%9.5f", x[static_cast<size_t>(i)]);
  std::fputc('\n', f);
}

bool has_sons(const TreeState& t, int v) {
  return t.nodes[static_cast<size_t>(v)].nchild > 0;
}

}  // namespace

// Each branch whose far node has sons gives two neighbours, one for each son of that node in a
// binary tree. With 5 tips and three sons at the root there are 7 branches, 2 of them internal,
// hence 4 neighbours.
int nni_neighbour_count(const TreeState& t) {
  int internal = 0;
  for (int b = 0; b < t.tree.nbranch; b++)
    internal += has_sons(t, t.tree.branch_nodes[static_cast<size_t>(b)][1]) ? 1 : 0;
  return 2 * internal;
}

// The quotient i / 2 picks the internal branch u-v and the remainder picks the son of v that
// changes places with a son of u: i = 3 takes the second internal branch and son 1 of its v. The
// node view must agree with the branch list on entry.
void NeighborNNI(TreeState& t, int i) {
  Tree& tr = t.tree;
  // A binary tree has 2ns - 2 branches with two sons at the root and 2ns - 3 with three; for 5
  // tips the test reads 10 = 8 + 2 or 9 = 7 + 2.
  const int root_sons = t.nodes[static_cast<size_t>(tr.root)].nchild;
  if (2 * t.ns - (root_sons == 3 ? 1 : 0) != tr.nbranch + 2)
    FatalError("err NeighborNNI: multificating tree.");
  int branch = -1;
  for (int b = 0, seen = 0; b < tr.nbranch; b++) {
    if (!has_sons(t, tr.branch_nodes[static_cast<size_t>(b)][1])) continue;
    if (seen++ == i / 2) {
      branch = b;
      break;
    }
  }
  // The sign needs its own test: i = -1 gives i / 2 = 0, which can find a branch.
  if (i < 0 || branch < 0)
    FatalError(format_text("NeighborNNI: the tree has no neighbour %d", i + 1));
  const int u = tr.branch_nodes[static_cast<size_t>(branch)][0];
  const int v = tr.branch_nodes[static_cast<size_t>(branch)][1];
  const Node& un = t.nodes[static_cast<size_t>(u)];
  const Node& vn = t.nodes[static_cast<size_t>(v)];
  const int c = un.child[0] == v ? un.child[1] : un.child[0];
  const int d = vn.child[static_cast<size_t>(i % 2)];
  const int to_c = t.nodes[static_cast<size_t>(c)].branch_no;
  const int to_d = t.nodes[static_cast<size_t>(d)].branch_no;
  // Exchanging the far ends moves both subtrees whole, as the branches below c and d are
  // untouched; the node view is stale until rebuilt.
  tr.branch_nodes[static_cast<size_t>(to_c)][1] = d;
  tr.branch_nodes[static_cast<size_t>(to_d)][1] = c;
  NodesFromBranches(t);
}

// The smallest gain in lnL that makes a neighbour a better tree: the last digit of the lnL
// the search prints.
constexpr double kLeastGain = 1e-4;

// Takes the first neighbour that gains enough, not the best of a sweep, and ends after a sweep
// without a move. x is never resized here, so it must already hold the largest np a score can set.
int nni_hill_climb(LikelihoodContext& lk, std::FILE* fout, std::vector<double>& x,
                   CandidateScore score) {
  RunOptions& com = lk.com;
  const SequenceData& data = lk.data;
  TreeState& t = lk.tree;
  std::FILE* con = com.noisy >= 1 ? lk.console.out : nullptr;
  TreeWriteOptions options;
  options.noisy = com.noisy;
  auto numbers = [&](std::FILE* f) { WriteTree(f, t, data.seq_names, false, false, options); };
  auto named = [&](std::FILE* f) { WriteTree(f, t, data.seq_names, true, true, options); };

  if (con) {
    std::fputc('\n', con);
    numbers(con);
    std::fputc('\n', con);
  }
  double best = score({});
  // Scores are minimised, so this field holds -lnL and the sign is turned for printing.
  t.tree.lnL = best;
  if (con) {
    WriteTree(con, t, data.seq_names, false, true, options);
    std::fprintf(con, "\n lnL = %.4f\n", -best);
  }
  if (fout) {
    named(fout);
    std::fprintf(fout, "\n lnL = %.4f\n", -best);
    write_parameters(fout, com, x);
    std::fflush(fout);
  }

  // Sized once: every neighbour is built in lk.tree and kept in this storage.
  TreeState best_tree = t;
  std::vector<double> best_x(x);
  int best_ntime = com.ntime, best_np = com.np;
  int tried = 0, moves = 0;
  bool moved = true;
  while (moved) {
    moved = false;
    // After a move the sweep goes on with the next index, now on the new tree: a move at i = 2 is
    // followed by its neighbour 3. The lower indices get their turn in the next sweep, which the
    // move makes certain.
    for (int i = 0; i < nni_neighbour_count(best_tree); i++) {
      t = best_tree;
      NeighborNNI(t, i);
      tried++;
      if (con) {
        std::fprintf(con, "\nTrying tree # %d (%d move[s]) \n", tried, moves);
        numbers(con);
        std::fputc('\n', con);
      }
      // The start values come from the copy, so the score may overwrite x while reading them. With
      // ntime 7 and np 9 they are entries 7 and 8.
      const double s =
          score(std::span<const double>(best_x.data() + best_ntime, best_np - best_ntime));
      t.tree.lnL = s;
      if (con) {
        named(con);
        std::fprintf(con, "\n lnL = %.4f\n", -s);
        write_parameters(con, com, x);
      }
      // A move must gain more than the optimiser's own noise: refits of trees that are the same
      // but for identical sequences, each from the last best parameters, otherwise creep up by
      // gains below the printed precision and the search never ends.
      if (s < best - kLeastGain) {
        // From a best of 1000, a score of 999.99995 does not get here, nor does a NaN, which fails
        // the comparison.
        best = s;
        best_tree = t;
        std::copy(x.begin(), x.begin() + com.np, best_x.begin());
        best_ntime = com.ntime;
        best_np = com.np;
        moves++;
        moved = true;
        if (con) std::fputs(" moving to this tree\n", con);
        if (fout) {
          std::fputs("\nA better tree:\n", fout);
          numbers(fout);
          std::fputc('\n', fout);
          named(fout);
          std::fputc('\n', fout);
          std::fprintf(fout, "\nlnL = %.4f\n", -s);
          write_parameters(fout, com, x);
          std::fflush(fout);
        }
      }
    }
  }

  // The last trial was a rejected neighbour, or there was none, so the best fit is put back before
  // the closing report, which prints from t.
  t = best_tree;
  std::copy(best_x.begin(), best_x.begin() + best_np, x.begin());
  com.ntime = best_ntime;
  com.np = best_np;
  for (std::FILE* f : {con, fout}) {
    if (!f) continue;
    std::fputs("\n\nBest tree found:\n", f);
    numbers(f);
    std::fputc('\n', f);
    named(f);
    std::fputc('\n', f);
    std::fprintf(f, "\nlnL = %.4f\n", -best);
  }
  return moves;
}

int PerturbationNNI(LikelihoodContext& lk, SearchMemory& memory, std::FILE* fout,
                    bool from_parsimony, std::vector<double>& x) {
  RunOptions& com = lk.com;
  const SequenceData& data = lk.data;
  TreeState& t = lk.tree;
  std::FILE* con = com.noisy >= 1 ? lk.console.out : nullptr;
  if (com.clock) FatalError("\n\aerr: pertubation does not work with a clock yet.\n");
  if (from_parsimony && com.cleandata == 0)
    FatalError("\ncannot get initial parsimony tree for gapped data yet.");
  if (fout) std::fputs("\n\nHeuristic tree search by NNI perturbation\n", fout);

  if (from_parsimony) {
    const char* title = "\nInitial tree from stepwise addition with MP:\n";
    if (con) std::fputs(title, con);
    if (fout) std::fputs(title, fout);
    StepwiseAdditionMP(t, data, com, lk.rng, lk.console);
  } else {
    if (con) std::fprintf(con, "\nInitial tree read from file %s:\n", com.treefile.c_str());
    if (fout) std::fputs("\nInitial tree read from file.\n", fout);
    FileHandle ftree;
    if (!ftree.open(com.treefile, "r")) FatalError("treefile not exist?");
    skip_byte_order_mark(ftree.get());
    // Two numbers, the sequences and the trees; a header without them gives no count to match.
    int ns_in_file = -1, ntree = 0;
    // An unreadable header leaves -1, which matches no real number of sequences and so ends in the
    // fatal error below.
    if (scan_int(ftree.get(), ns_in_file) != NumberRead::kOk) ns_in_file = -1;
    if (ns_in_file == data.ns) scan_int(ftree.get(), ntree);
    if (ns_in_file != data.ns) FatalError("ns in the tree file");
    int haslength = 0;
    if (ReadaTreeN(ftree.get(), t, data, haslength, false, lk.console) != 0)
      FatalError("err tree..");
  }
  nni_hill_climb(lk, fout, x, [&](std::span<const double> start) {
    return fitted_score(lk, memory, x.data(), start);
  });
  return 0;
}

}  // namespace tavlik
