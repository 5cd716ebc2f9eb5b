/*
 * Fits branch lengths to pairwise distances by least squares, with each branch length an unknown
 * and each pair of tips an equation. LSDistance first records where the two paths of each pair
 * meet, then hands nls2 a callback that writes the trial lengths into the shared tree and adds
 * them up along both paths. The ancestor table must therefore match the tree's parent links for
 * the whole fit.
 */
#include "distance/least_squares_lengths.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>

#include "base/fatal_error.h"
#include "distance/distance_matrix.h"
#include "numeric/matrix_print.h"
#include "optim/nls2.h"

namespace tavlik {

namespace {

constexpr double kNegativeBranch = -1e-6;  // a branch below this is reported as negative
constexpr double kLSDistanceTol = 1e-6;    // tolerance of the branch-length fit

}  // namespace

void find_pair_ancestors(const TreeState& tree, int ns, std::vector<int>& PairAncestor) {
  const int nodes = tree.capacity();
  if (ns < 0 || ns > nodes)
    FatalError(format_text("find_pair_ancestors: %d tips in a tree of %d nodes", ns, nodes));
  PairAncestor.assign(static_cast<std::size_t>(ns) * (ns > 0 ? ns - 1 : 0) / 2, -1);
  // on_path[v] == j + 1 when v lies on the walk from tip j to the root.
  std::vector<int> on_path(static_cast<std::size_t>(nodes), 0);
  // Stamping with j + 1 lets one array serve every tip without being cleared: marks of 3 left by
  // tip 2 are ignored when the walks for tip 3 look for 4.
  for (int j = 0; j < ns; j++) {
    // Each walk is at most `nodes` steps long, so parent links that loop cannot hang it.
    for (int v = j, steps = 0; v >= 0 && v < nodes && steps < nodes;
         v = tree.nodes[v].parent, steps++)
      on_path[v] = j + 1;
    for (int i = j + 1; i < ns; i++) {
      int a = -1;
      for (int v = i, steps = 0; v >= 0 && v < nodes && steps < nodes;
           v = tree.nodes[v].parent, steps++) {
        if (on_path[v] == j + 1) {
          a = v;
          break;
        }
      }
      if (a < 0) FatalError("no ancestor");
      PairAncestor[pair_index(i, j)] = a;
    }
  }
}

int LSDistanceResiduals(DistanceFit& fit, const double x[], double r[], int n, int m) {
  TreeState& t = fit.tree;
  const int ns = fit.ns;
  const int root = t.tree.root;
  const int nnode = std::min(t.tree.nnode, t.capacity());
  bool negative = false;
  for (int v = 0; v < nnode; v++) {
    // The root has no branch above it, so its length is left alone and its branch_no is not
    // checked.
    if (v == root) continue;
    const int b = t.nodes[v].branch_no;
    if (b < 0 || b >= n)
      FatalError(format_text("LSDistance: node %d has branch %d, outside 1..%d", v + 1, b + 1, n));
    t.nodes[v].blength = x[b];
    if (x[b] < kNegativeBranch) negative = true;
  }
  if (negative && fit.settings.noisy > 2) std::fprintf(fit.settings.console, "branch len.");
  if (m != ns * (ns - 1) / 2) FatalError("# seq pairs err.");
  const std::size_t pairs = static_cast<std::size_t>(m);
  if (fit.SeqDist.size() < pairs || fit.PairAncestor.size() < pairs)
    FatalError(format_text("LSDistance: %zu distances and %zu ancestors for %d pairs",
                           fit.SeqDist.size(), fit.PairAncestor.size(), m));
  const int nodes = t.capacity();
  // Length of the path from v up to its ancestor a (a on v's walk to the root).
  auto climb = [&](int v, int a) {
    double len = 0;
    for (int steps = 0; v != a; v = t.nodes[v].parent, steps++) {
      if (v < 0 || v >= nodes || steps >= nodes) FatalError("no ancestor");
      len += t.nodes[v].blength;
    }
    return len;
  };
  // k has to advance in the order of pair_index, (1,0), (2,0), (2,1), (3,0) and so on, because
  // SeqDist and PairAncestor are read by k alone.
  for (int i = 1, k = 0; i < ns; i++) {
    for (int j = 0; j < i; j++, k++) {
      const int a = fit.PairAncestor[k];
      // With an observed distance of 0.5 and climbs of 0.2 and 0.25 the residual is 0.05; a
      // positive value means the path in the tree is too short.
      r[k] = fit.SeqDist[k] - (climb(i, a) + climb(j, a));
    }
  }
  return 0;
}

int LSDistance(DistanceFit& fit, double* ss, double x[], ValidityTest testx) {
  const int n = fit.tree.tree.nbranch;
  const int m = fit.ns * (fit.ns - 1) / 2;
  std::FILE* con = fit.settings.console;
  if (testx(x, n) != 0) {
    PrintMatrix(con, x, 1, n);
    std::fprintf(con, "initial err in LSDistance()");
  }
  // Ancestors depend on the parent links and not on the lengths, so one pass before the fit serves
  // every trial point.
  find_pair_ancestors(fit.tree, fit.ns, fit.PairAncestor);
  auto residuals = [&fit](const double* xv, double* r, int nv, int mv) {
    return LSDistanceResiduals(fit, xv, r, nv, mv);
  };
  std::FILE* trace = (n > 20 && fit.settings.noisy >= 3) ? con : nullptr;
  return nls2(trace, ss, x, n, residuals, NumericJacobian, testx, m, kLSDistanceTol, fit.settings);
}

}  // namespace tavlik
