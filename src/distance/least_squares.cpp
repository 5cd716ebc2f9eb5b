#include "distance/least_squares.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>

#include "distance/distance_matrix.h"
#include "model/eigen.h"
#include "optim/fatal_error.h"
#include "optim/matrix_print.h"
#include "optim/ming2.h"
#include "optim/vector_ops.h"

namespace tavlik {

namespace {

constexpr double kJacobianStep = 1e-4;     // relative step of the numerical Jacobian
constexpr double kFreezeProbe = 1e-8;      // move that tells whether a variable can move at all
constexpr double kFirstFactor = 20;        // first step factor BoundStep tries
constexpr double kFactorShrink = 0.75;     // ratio between successive factors
constexpr double kDampingGrowth = 2.5;     // damping after every solve
constexpr double kDampingRelief = 0.75;    // damping after an accepted step, times the old one
constexpr double kNegativeBranch = -1e-6;  // a branch below this is reported as negative
constexpr double kLSDistanceTol = 1e-6;    // tolerance of the branch-length fit

double sum_of_squares(const double r[], int m) {
  return VecDot(r, r, m);
}

}  // namespace

int NumericJacobian(const double* x, double* J, ResidualFunction fun, double* space, int n, int m) {
  double* xs = space;
  double* r_minus = space + n;
  double* r_plus = space + n + m;
  VecCopy(x, xs, n);
  for (int i = 0; i < n; i++) {
    const double h = x[i] == 0 ? kJacobianStep : kJacobianStep * std::fabs(x[i]);
    xs[i] = x[i] - h;
    fun(xs, r_minus, n, m);
    xs[i] = x[i] + h;
    fun(xs, r_plus, n, m);
    xs[i] = x[i];
    for (int k = 0; k < m; k++) J[k * n + i] = (r_plus[k] - r_minus[k]) / (2 * h);
  }
  return 0;
}

double BoundStep(int n, const double x[], double p[], double space[], ValidityTest testx, int noisy,
                 std::FILE* console) {
  int frozen = 0;
  VecCopy(x, space, n);
  for (int i = 0; i < n; i++) {
    space[i] = x[i] + kFreezeProbe * p[i];
    if (testx(space, n) != 0) {
      p[i] = 0;
      frozen++;
    }
    space[i] = x[i];
  }
  if (frozen == n) {
    if (noisy >= 1) std::fprintf(console, "bound:no move..");
    return 0;
  }
  // The factors shrink geometrically; once a factor no longer moves x at all and the point still
  // fails, no factor can pass: there is no move (instead of an endless loop).
  for (double f = kFirstFactor;; f *= kFactorShrink) {
    bool moved = false;
    for (int i = 0; i < n; i++) {
      space[i] = x[i] + f * p[i];
      moved = moved || space[i] != x[i];
    }
    if (testx(space, n) == 0) return f;
    if (!moved) return 0;
  }
}

int nls2(std::FILE* fout, double* sx, double x[], int n, ResidualFunction fun,
         JacobianFunction jacobi, ValidityTest testx, int m, double e,
         const OptimizerSettings& settings) {
  const std::size_t nn = static_cast<std::size_t>(std::max(n, 0));
  const std::size_t mm = static_cast<std::size_t>(std::max(m, 0));
  const std::size_t cols = nn + 1;  // the normal equations augmented by the right-hand side
  std::vector<double> block;
  std::vector<int> pivots;
  try {
    // Trial point, gradient, step, scratch of BoundStep, augmented normal equations, Jacobian,
    // residuals at x and at the trial point, and the Jacobian's scratch (a point and two
    // residual vectors).
    block.assign(4 * nn + nn * cols + mm * nn + 2 * mm + (nn + 2 * mm), 0.0);
    pivots.assign(nn, 0);
  } catch (const std::bad_alloc&) {
    FatalError("oom in nls2");
  }
  double* x1 = block.data();
  double* g = x1 + nn;
  double* p = g + nn;
  double* bound_space = p + nn;
  double* C = bound_space + nn;
  double* J = C + nn * cols;
  double* r = J + mm * nn;
  double* r1 = r + mm;
  double* jacobian_space = r1 + mm;

  fun(x, r, n, m);
  double s0 = sum_of_squares(r, m), s = s0;
  VecCopy(x, x1, n);
  double lambda = 0;
  int status = 0;
  bool ran_out = true;
  for (int t = 1; t <= kNls2MaxRounds; t++) {
    if (jacobi)
      jacobi(x, J, fun, jacobian_space, n, m);
    else
      NumericJacobian(x, J, fun, jacobian_space, n, m);
    if (t == 1) lambda = std::sqrt(sum_of_squares(J, n * m)) / (static_cast<double>(n) * m);

    // C = J'J (lower triangle first, summed over the rows of J in order) and g = J'r.
    VecZero(C, n * (n + 1));
    VecZero(g, n);
    for (int k = 0; k < m; k++) {
      const double* Jk = J + static_cast<std::size_t>(k) * nn;
      for (int i = 0; i < n; i++) {
        double* Ci = C + i * cols;
        for (int j = 0; j <= i; j++) Ci[j] += Jk[i] * Jk[j];
        g[i] += Jk[i] * r[k];
      }
    }
    for (int i = 0; i < n; i++) {
      for (int j = 0; j < i; j++) C[j * cols + i] = C[i * cols + j];
      C[i * cols + nn] = -g[i];
      C[i * cols + i] += lambda * lambda;
    }
    const double lambda_used = lambda;
    const bool singular = MatInverse(C, n, n + 1, pivots.data(), settings.console) != 0;
    lambda *= kDampingGrowth;
    if (singular) continue;
    for (int i = 0; i < n; i++) p[i] = C[i * cols + nn];

    const double f = BoundStep(n, x, p, bound_space, testx, settings.noisy, settings.console);
    const double step = std::min(f, 1.0);
    for (int i = 0; i < n; i++) x1[i] = x[i] + step * p[i];
    fun(x1, r1, n, m);
    s = sum_of_squares(r1, m);
    if (fout) std::fprintf(fout, "\n%4d%10.6f", t, s);

    if (StopRule(x, x1, s0, s, e, e, n)) {
      ran_out = false;
      break;
    }
    if (s <= s0) {
      VecCopy(x1, x, n);
      VecCopy(r1, r, m);
      s0 = s;
      lambda = kDampingRelief * lambda_used;
    } else if (lambda > 1 / e) {
      status = 1;
      ran_out = false;
      break;
    }
  }
  // The last trial replaces x unless it was worse (an undefined sum of squares counts as worse).
  if (s <= s0) {
    VecCopy(x1, x, n);
    *sx = s;
  } else {
    *sx = s0;
  }
  return ran_out ? -1 : status;
}

void FindPairAncestors(const TreeState& tree, int ns, std::vector<int>& PairAncestor) {
  const int nodes = tree.capacity();
  if (ns < 0 || ns > nodes)
    FatalError(format_text("FindPairAncestors: %d tips in a tree of %d nodes", ns, nodes));
  PairAncestor.assign(static_cast<std::size_t>(ns) * (ns > 0 ? ns - 1 : 0) / 2, -1);
  // on_path[v] == j + 1 when v lies on the walk from tip j to the root.
  std::vector<int> on_path(static_cast<std::size_t>(nodes), 0);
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
  for (int i = 1, k = 0; i < ns; i++) {
    for (int j = 0; j < i; j++, k++) {
      const int a = fit.PairAncestor[k];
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
  FindPairAncestors(fit.tree, fit.ns, fit.PairAncestor);
  auto residuals = [&fit](const double* xv, double* r, int nv, int mv) {
    return LSDistanceResiduals(fit, xv, r, nv, mv);
  };
  std::FILE* trace = (n > 20 && fit.settings.noisy >= 3) ? con : nullptr;
  return nls2(trace, ss, x, n, residuals, NumericJacobian, testx, m, kLSDistanceTol, fit.settings);
}

}  // namespace tavlik
