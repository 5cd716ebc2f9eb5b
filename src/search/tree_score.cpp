#include "search/tree_score.h"

#include <algorithm>
#include <cmath>

#include "base/fatal_error.h"
#include "likelihood/fit_tree.h"
#include "likelihood/likelihood.h"
#include "likelihood/parameters.h"
#include "search/add_species.h"
#include "tree/tree_writer.h"

namespace tavlik {

double TreeScore(LikelihoodContext& lk, SearchMemory& memory, double x[],
                 std::span<const double> start, bool lengths_from_tree) {
  RunOptions& com = lk.com;
  if (com.clock == 2) FatalError("local clock in TreeScore");
  AssignPartials(lk);
  if (!com.cleandata) TipPartials(lk);
  int from_file = 0;
  if (lengths_from_tree && com.clock == 0 && com.blength_mode == 0) {
    // The tree's lengths, within the optimiser's bounds, are the starting values of its branches.
    const TreeState& t = lk.tree;
    for (int v = 0; v < t.tree.nnode; v++)
      if (v != t.tree.root) x[t.nodes[v].branch_no] = std::clamp(t.nodes[v].blength, 4e-6, 99.0);
    com.blength_mode = 1;
    InitParams(lk, x, &from_file);
    com.blength_mode = 0;
  } else {
    InitParams(lk, x, &from_file);
  }
  if (from_file) memory.fixed_params = true;
  int np = com.np;
  const std::vector<double>& saved = lk.layout.saved_initials;
  if (memory.fixed_params && static_cast<int>(saved.size()) == np - com.ntime) {
    // The file is read by the first tree only: later trees take its values from the copy.
    std::copy(saved.begin(), saved.end(), x + com.ntime);
  } else if (!memory.fixed_params && static_cast<int>(start.size()) == np - com.ntime &&
             !start.empty()) {
    std::copy(start.begin(), start.end(), x + com.ntime);
  }
  if (!(com.method == 1 && memory.fixed_params)) set_fit_bounds(lk, np, memory.fit);
  double f = 0;
  FitRequest request;
  request.tolerance = 1e-6;
  request.carried_start = lengths_from_tree;
  if (memory.fixed_params) {
    // The file's values are installed by one full evaluation; then only branches move, and the
    // likelihood still reads the fixed values (gene-wise rates, a clock's rates) after them.
    f = evaluate_likelihood(lk, x, np);
    request.values = np;
    np = com.np = com.ntime;
  }
  lk.opt.LikelihoodCalls = 0;
  const double score = fit_tree(lk, x, np, f, request, memory.fit).f;
  // The optimiser keeps only points where the likelihood is a number; a score that is not one
  // would rank the trees by nothing.
  if (!std::isfinite(score))
    FatalError(
        "tree search: the likelihood of a tree is not a number (check the values of "
        "in.tavlik)");
  return score;
}

double fitted_score(LikelihoodContext& lk, SearchMemory& memory, double x[],
                    std::span<const double> start) {
  const double s = TreeScore(lk, memory, x, start, !start.empty());
  // The optimiser's last evaluation may have been at a trial point.
  TimesToBranches(lk, x);
  return s;
}

int StepwiseAdditionML(LikelihoodContext& lk, SearchMemory& memory, std::FILE* fout,
                       std::vector<double>& x) {
  RunOptions& com = lk.com;
  SequenceData& data = lk.data;
  TreeState& t = lk.tree;
  std::FILE* con = lk.console.out;
  const int ns = data.ns;
  const char* title = "\n\nHeuristic tree search by stepwise addition\n";
  if (com.noisy >= 1) std::fputs(title, con);
  if (fout) std::fputs(title, fout);

  // The start: three species on a star, or two under the root with a clock.
  const int start = com.clock ? 2 : 3;
  if (ns <= start) {
    // The start is the only tree there is (or there is none): no tree is searched or reported.
    std::fprintf(con,
                 "\nStepwise addition needs more than %d sequences (%d here): no tree searched.\n",
                 start, ns);
    return -1;
  }
  t.tree.nbranch = start;
  t.tree.root = start;
  for (int i = 0; i < start; i++) t.tree.branch_nodes[i] = {start, i};
  t.ns = start;
  NodesFromBranches(t);

  TreeState saved = t, best_tree = t;
  std::vector<double> best_x(x.size());
  double best = 0;
  TreeWriteOptions numbers;
  numbers.noisy = com.noisy;
  for (int is = start; is < ns; is++) {
    data.ns = is + 1;
    auto score = [&](TreeState& candidate, int) {
      const double s = TreeScore(lk, memory, x.data());
      if (com.noisy > 1) {
        std::fprintf(con, "\n ");
        WriteTree(con, candidate, data.seq_names, false, false, numbers);
        std::fprintf(con, "%12.3f", -s);
      }
      return s;
    };
    auto keep = [&](const TreeState& candidate, int, double s) {
      best = s;
      best_tree = candidate;
      std::copy(x.begin(), x.begin() + com.np, best_x.begin());
    };
    insert_at_best_place(t, saved, is, com.clock, 0.2, lk.rng, score, keep);
    // Every candidate of a stage has the same parameter counts; the kept one's estimates go
    // back into its branches.
    t = best_tree;
    std::copy(best_x.begin(), best_x.end(), x.begin());
    TimesToBranches(lk, x.data());

    for (std::FILE* f : {com.noisy >= 1 ? con : nullptr, fout}) {
      if (!f) continue;
      std::fprintf(f, "\n\nAdded sp. %d, %s [%.3f]\n", is + 1, data.seq_names[is].c_str(), -best);
      WriteTree(f, t, data.seq_names, false, false, numbers);
      std::fputc('\n', f);
      WriteTree(f, t, data.seq_names, true, f == fout, numbers);
      std::fputc('\n', f);
      if (com.ntime < com.np) {
        std::fprintf(f, "\tparameters:");
        for (int i = com.ntime; i < com.np; i++) std::fprintf(f, "%9.5f", x[i]);
        std::fputc('\n', f);
      }
    }
    if (fout) std::fflush(fout);
  }
  data.ns = ns;
  t.ns = ns;
  t.tree.lnL = best;
  return 0;
}

}  // namespace tavlik
