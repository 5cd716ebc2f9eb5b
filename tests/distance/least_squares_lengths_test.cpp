/*
 * Checks the fitting of branch lengths to pairwise distances by least squares, together with its
 * two building blocks: finding the common ancestor of each tip pair, and computing the residuals
 * from it. Random trees are fitted and compared with an independent solution, got from a path
 * indicator matrix, its normal equations and a Cholesky solve. Small hand-numbered trees then
 * cover a closed-form star, solutions outside the box, ancestor lookup, broken input and console
 * output. Distances, residuals, ancestors and matrix rows share the order of pair_index, while
 * lengths and matrix columns go by branch number. The residual function reads an ancestor table
 * that must already be filled, whereas LSDistance fills it itself.
 */
#include "distance/least_squares_lengths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/fatal_error.h"
#include "distance/distance_matrix.h"
#include "support/test_support.h"
#include "support/tree_builders.h"

namespace tavlik {
namespace {

using testing::capture_output;
using testing::trace_lines;

constexpr double kLower = 4e-7;  // the branch-length box of the run's validity test
constexpr double kUpper = 20;

// Validity test handed to the fit: 0 accepts the point, -1 rejects it. Both bounds count as
// inside, so a length of exactly 4e-7 is valid and a length of 0 is not.
int branch_box(const double* x, int n) {
  for (int i = 0; i < n; i++)
    if (x[i] < kLower || x[i] > kUpper) return -1;
  return 0;
}

// A random tree of ns tips: the root has two children when rooted, three otherwise.
TreeState random_tree(int ns, bool rooted, std::mt19937& rng) {
  return testing::tree_state_of(testing::random_tree(ns, 0.01, 0.5, rng, {rooted ? 2 : 3}));
}

// Path indicator matrix (pairs x branches), built from the splits: the branch above node v lies
// on the path of (i, j) when exactly one of the two tips is below v.
std::vector<std::vector<double>> path_matrix(const TreeState& t, int ns) {
  // below[v][s] is 1 when tip s is v itself or a descendant of v. The flags are char because the
  // elements of vector<bool> have no |= operator.
  std::vector<std::vector<char>> below(t.tree.nnode, std::vector<char>(ns, 0));
  // Post-order walk: a child's row has to be complete before it is merged into its parent's. Tips
  // are the nodes numbered below ns, and each starts with itself as its only member. The lambda is
  // held in a std::function so that it can call itself by name.
  std::function<void(int)> fill = [&](int v) {
    if (v < ns) below[v][v] = 1;
    for (int c = 0; c < t.nodes[v].nchild; c++) {
      const int u = t.nodes[v].child[c];
      fill(u);
      for (int s = 0; s < ns; s++) below[v][s] |= below[u][s];
    }
  };
  fill(t.tree.root);
  std::vector<std::vector<double>> A(ns * (ns - 1) / 2, std::vector<double>(t.tree.nbranch, 0));
  for (int v = 0; v < t.tree.nnode; v++) {
    // The root has no branch above it, so it has no column to fill.
    if (v == t.tree.root) continue;
    for (int i = 1; i < ns; i++)
      for (int j = 0; j < i; j++)
        A[pair_index(i, j)][t.nodes[v].branch_no] = below[v][i] != below[v][j];
  }
  return A;
}

// Solves the symmetric positive definite system S y = b by Cholesky factorisation.
std::vector<double> cholesky_solve(std::vector<std::vector<double>> S, std::vector<double> b) {
  // S and b are taken by value and overwritten. The factor L replaces the lower triangle of S, and
  // the entries above the diagonal are neither updated nor read. The pivot must be positive before
  // the square root: dependent columns in the least-squares problem would make it zero, and the
  // divisions by it would fail.
  const int n = static_cast<int>(b.size());
  for (int j = 0; j < n; j++) {
    for (int k = 0; k < j; k++) S[j][j] -= S[j][k] * S[j][k];
    S[j][j] = std::sqrt(S[j][j]);
    for (int i = j + 1; i < n; i++) {
      for (int k = 0; k < j; k++) S[i][j] -= S[i][k] * S[j][k];
      S[i][j] /= S[j][j];
    }
  }
  // Forward substitution with L, leaving the intermediate vector in b.
  for (int i = 0; i < n; i++) {
    for (int k = 0; k < i; k++) b[i] -= S[i][k] * b[k];
    b[i] /= S[i][i];
  }
  // Back substitution with the transpose of L, which is why the indices are swapped to S[k][i]. It
  // runs from the last unknown down, since each one needs those after it.
  for (int i = n - 1; i >= 0; i--) {
    for (int k = i + 1; k < n; k++) b[i] -= S[k][i] * b[k];
    b[i] /= S[i][i];
  }
  return b;
}

// Least-squares solution of A y = d over the columns `cols` of A (the others held at 0), from
// the normal equations.
std::vector<double> normal_equations(const std::vector<std::vector<double>>& A,
                                     const std::vector<double>& d, const std::vector<int>& cols) {
  // Builds S = A'A and rhs = A'd over the chosen columns only. Entry a of the result belongs to
  // branch cols[a], so callers must scatter it back to branch numbers.
  const int n = static_cast<int>(cols.size());
  std::vector<std::vector<double>> S(n, std::vector<double>(n, 0));
  std::vector<double> rhs(n, 0);
  for (size_t k = 0; k < A.size(); k++)
    for (int a = 0; a < n; a++) {
      rhs[a] += A[k][cols[a]] * d[k];
      for (int b = 0; b < n; b++) S[a][b] += A[k][cols[a]] * A[k][cols[b]];
    }
  return cholesky_solve(S, rhs);
}

// Path length of every pair under the branch lengths x, in the row order of A.
std::vector<double> times(const std::vector<std::vector<double>>& A, const std::vector<double>& x) {
  std::vector<double> y(A.size(), 0);
  for (size_t k = 0; k < A.size(); k++)
    for (size_t b = 0; b < x.size(); b++) y[k] += A[k][b] * x[b];
  return y;
}

// Used both for the sum of squares of a fit and for the reference value; b must be at least as
// long as a.
double squared_distance(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0;
  for (size_t k = 0; k < a.size(); k++) s += (a[k] - b[k]) * (a[k] - b[k]);
  return s;
}

struct FitCase {
  int ns;
  bool rooted;
  double noise;  // half-width of the uniform error added to every path length
};

class LSDistanceFit : public ::testing::TestWithParam<FitCase> {};

// The fit against the normal-equation solution. A rooted tree's two root branches have the
// same column (they split the tips alike): only their sum is determined, so the reference solves
// for the sum and the fit must leave their difference where it started.
TEST_P(LSDistanceFit, MatchesNormalEquationSolution) {
  const FitCase c = GetParam();
  // The seed is built from the parameters so that each listed case has its own repeatable tree: 4
  // unrooted tips give 4000 without noise and 4001 with it, 4 rooted tips give 4010.
  std::mt19937 rng(1000 * c.ns + 10 * c.rooted + (c.noise > 0));
  std::uniform_real_distribution<double> u(0, 1);
  TreeState t = random_tree(c.ns, c.rooted, rng);
  const int n = t.tree.nbranch;
  std::vector<double> truth(n);
  // Noisy cases draw true lengths from 0.05 to 0.4 rather than from 0.01 up, because the noise
  // shifts the least-squares solution and the reference must stay positive for the comparison to
  // hold.
  for (double& b : truth) b = c.noise > 0 ? 0.05 + 0.35 * u(rng) : 0.01 + 0.5 * u(rng);
  const auto A = path_matrix(t, c.ns);
  std::vector<double> d = times(A, truth);
  for (double& v : d) v += c.noise * (2 * u(rng) - 1);

  std::vector<int> cols;
  // Leaves the second of the two root branches out of the columns. Both root branches have
  // identical columns, so keeping them together would make the normal equations singular.
  int second_root_branch = -1;
  const int root = t.tree.root;
  for (int b = 0; b < n; b++) {
    const int far = t.tree.branch_nodes[b][1];
    if (c.rooted && t.nodes[far].parent == root && far == t.nodes[root].child[1])
      second_root_branch = b;
    else
      cols.push_back(b);
  }
  const int first_root_branch = c.rooted ? t.nodes[t.nodes[root].child[0]].branch_no : -1;
  const std::vector<double> reduced = normal_equations(A, d, cols);
  // The omitted root branch stays at 0 and the first one carries the whole sum. As their columns
  // are equal, this gives the same path lengths as any other split of that sum.
  std::vector<double> ref(n, 0);
  for (size_t a = 0; a < cols.size(); a++) ref[cols[a]] = reduced[a];
  for (int b : cols) ASSERT_GT(ref[b], 1e-3) << "the reference must lie inside the box; " << b;
  const double ref_ss = squared_distance(times(A, ref), d);

  // Starting lengths lie between 0.001 and 0.021, inside the box. The two root branches generally
  // start unequal, so the later check on their difference is not trivially about zero.
  std::vector<double> x(n);
  for (double& v : x) v = 1e-3 + 0.02 * u(rng);
  const std::vector<double> start = x;
  std::vector<int> ancestors;
  DistanceFit fit{t, c.ns, d, ancestors};
  double ss = -1;
  const int status = LSDistance(fit, &ss, x.data(), branch_box);

  EXPECT_EQ(status, 0);
  EXPECT_NEAR(ss, ref_ss, 1e-10 + 1e-6 * ref_ss);
  // The returned sum of squares must belong to the returned lengths, not to an earlier iterate.
  EXPECT_NEAR(ss, squared_distance(times(A, x), d), 1e-12 + 1e-9 * ss);
  for (int b = 0; b < n; b++) {
    if (b == second_root_branch) continue;
    const double got = b == first_root_branch ? x[b] + x[second_root_branch] : x[b];
    EXPECT_NEAR(got, ref[b], 1e-6) << "branch " << b;
    // Without noise the distances are exactly additive and the true lengths come back. The first
    // root branch is excluded because only its sum with the second is determined.
    if (c.noise == 0 && b != first_root_branch) {
      EXPECT_NEAR(x[b], truth[b], 1e-6) << b;
    }
  }
  if (c.rooted) {
    EXPECT_NEAR(x[first_root_branch] - x[second_root_branch],
                start[first_root_branch] - start[second_root_branch], 1e-6);
    if (c.noise == 0) {
      EXPECT_NEAR(x[first_root_branch] + x[second_root_branch],
                  truth[first_root_branch] + truth[second_root_branch], 1e-6);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, LSDistanceFit,
                         ::testing::Values(FitCase{4, false, 0}, FitCase{5, false, 0},
                                           FitCase{9, false, 0}, FitCase{17, false, 0},
                                           FitCase{30, false, 0}, FitCase{4, true, 0},
                                           FitCase{6, true, 0}, FitCase{13, true, 0},
                                           FitCase{30, true, 0}, FitCase{4, false, 0.01},
                                           FitCase{8, false, 0.01}, FitCase{21, false, 0.005},
                                           FitCase{5, true, 0.01}, FitCase{16, true, 0.005}),
                         [](const ::testing::TestParamInfo<FitCase>& info) {
                           // Test names must be unique and may hold only letters and digits here,
                           // so the noise size is reduced to a word: 16 rooted tips with 0.005
                           // become 16TipsRootedNoisy. Two noisy cases with the same tip count and
                           // rooting would clash.
                           const FitCase& c = info.param;
                           return std::to_string(c.ns) +
                                  (c.rooted ? "TipsRooted" : "TipsUnrooted") +
                                  (c.noise > 0 ? "Noisy" : "Exact");
                         });

// Three tips on a star: three residuals, three lengths, solved exactly in closed form; a pair
// distance of 5 (an inapplicable pair) is fitted like any other.
TEST(LSDistance, StarOfThreeInClosedForm) {
  const std::vector<std::array<double, 3>> cases = {
      {0.3, 0.5, 0.4}, {5, 5, 0.2}, {5, 5, 5}, {0.02, 0.03, 0.04}};
  for (const auto& dc : cases) {
    TreeState t(3);
    t.tree.root = 3;
    t.tree.nbranch = 3;
    t.tree.branch_nodes[0] = {3, 2};  // branch numbers deliberately not the tip numbers
    t.tree.branch_nodes[1] = {3, 0};
    t.tree.branch_nodes[2] = {3, 1};
    NodesFromBranches(t);
    const std::vector<double> d(dc.begin(), dc.end());  // pairs (1,0), (2,0), (2,1)
    const double d10 = d[0], d20 = d[1], d21 = d[2];
    // Each pair distance is the sum of two tip lengths, so adding the two distances that involve a
    // tip and subtracting the third leaves twice its length. For 5, 5, 0.2 this gives 4.9, 0.1 and
    // 0.1, all inside the box.
    const double want[3] = {(d10 + d20 - d21) / 2, (d10 + d21 - d20) / 2, (d20 + d21 - d10) / 2};
    std::vector<double> x = {0.01, 0.01, 0.01};
    std::vector<int> ancestors;
    DistanceFit fit{t, 3, d, ancestors};
    double ss = -1;
    EXPECT_EQ(LSDistance(fit, &ss, x.data(), branch_box), 0);
    EXPECT_LT(ss, 1e-12);
    // The table was passed in empty, so this also shows that LSDistance fills it. All three pairs
    // meet at the centre, node 3.
    EXPECT_EQ(ancestors, (std::vector<int>{3, 3, 3}));
    for (int tip = 0; tip < 3; tip++)
      EXPECT_NEAR(x[t.nodes[tip].branch_no], want[tip], 1e-6 * (1 + want[tip]))
          << d10 << " " << tip;
  }
}

// Distances of a four-tip tree with one negative branch (inner or pendant): the fit ends with
// that branch on the lower bound, inside the box, never below the best sum of squares the box
// allows (the least-squares fit with that branch at the bound).
TEST(LSDistance, NegativeSolutionEndsOnTheBound) {
  struct Case {
    std::vector<double> truth;
    int negative;
  };
  // Branch 2 joins the two inner nodes and branch 1 leads to tip 1. The distances themselves
  // remain positive: in the second case tips 0 and 1 are 0.1 - 0.03 = 0.07 apart.
  const std::vector<Case> cases = {{{0.1, 0.15, -0.05, 0.2, 0.25}, 2},
                                   {{0.1, -0.03, 0.2, 0.2, 0.25}, 1}};
  for (const Case& c : cases) {
    TreeState t(4);
    t.tree.root = 4;
    t.tree.nbranch = 5;
    const int branches[5][2] = {{4, 0}, {4, 1}, {4, 5}, {5, 2}, {5, 3}};
    for (int b = 0; b < 5; b++) t.tree.branch_nodes[b] = {branches[b][0], branches[b][1]};
    NodesFromBranches(t);
    const auto A = path_matrix(t, 4);
    const std::vector<double> d = times(A, c.truth);
    std::vector<int> others;
    for (int b = 0; b < 5; b++)
      if (b != c.negative) others.push_back(b);
    // The other lengths are solved with the negative branch at 0, then evaluated with it at
    // kLower. That branch lies on at most 4 pair paths, so best_ss exceeds the minimum for a
    // branch at kLower by at most 4 * (4e-7)^2 = 6.4e-13, which the 1e-12 slack below covers.
    const std::vector<double> rest = normal_equations(A, d, others);
    std::vector<double> best(5, kLower);
    for (size_t a = 0; a < others.size(); a++) best[others[a]] = rest[a];
    const double best_ss = squared_distance(times(A, best), d);

    std::vector<double> x = {0.05, 0.05, 0.05, 0.05, 0.05};
    const double start_ss = squared_distance(times(A, x), d);
    std::vector<int> ancestors;
    DistanceFit fit{t, 4, d, ancestors};
    double ss = -1;
    EXPECT_EQ(LSDistance(fit, &ss, x.data(), branch_box), 0);
    EXPECT_EQ(branch_box(x.data(), 5), 0);
    EXPECT_GE(x[c.negative], kLower);
    // The limit lies a little above kLower, so the branch may stop near the bound without reaching
    // it exactly.
    EXPECT_LT(x[c.negative], 1e-6);
    EXPECT_NEAR(ss, squared_distance(times(A, x), d), 1e-12);
    EXPECT_GE(ss, best_ss - 1e-12);
    EXPECT_LT(ss, start_ss);
  }
}

TEST(LSDistance, PairAncestorsOfARootedTree) {
  // ((0,1)5,(2,(3,4)7)6)8 numbered by hand.
  TreeState t(5);
  t.tree.root = 8;
  t.tree.nbranch = 8;
  const int branches[8][2] = {{8, 5}, {5, 0}, {5, 1}, {8, 6}, {6, 2}, {6, 7}, {7, 3}, {7, 4}};
  for (int b = 0; b < 8; b++) t.tree.branch_nodes[b] = {branches[b][0], branches[b][1]};
  NodesFromBranches(t);
  std::vector<int> anc;
  // Entries follow the pair order listed below. For example, (4,2) is entry 8: tip 2 hangs from
  // node 6, and tip 4 reaches it through node 7, so the answer is 6 and not the root.
  find_pair_ancestors(t, 5, anc);
  // pairs (1,0) (2,0) (2,1) (3,0) (3,1) (3,2) (4,0) (4,1) (4,2) (4,3)
  EXPECT_EQ(anc, (std::vector<int>{5, 8, 8, 8, 8, 6, 8, 8, 6, 7}));
}

ProgramExit exit_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const ProgramExit& e) {
    return e;
  }
  return ProgramExit(ExitKind::kFatal, "no exit", 0);
}

TEST(LSDistance, RefusesBrokenInput) {
  TreeState t(3);
  t.tree.root = 3;
  t.tree.nbranch = 3;
  for (int b = 0; b < 3; b++) t.tree.branch_nodes[b] = {3, b};
  NodesFromBranches(t);
  const std::vector<double> d = {0.1, 0.2, 0.3};
  std::vector<int> anc;
  std::vector<double> x = {0.1, 0.1, 0.1}, r(3);
  DistanceFit fit{t, 3, d, anc};

  // The ancestors are filled first so that the wrong pair count is the only fault: three tips make
  // 3 pairs, but the last argument says 2.
  EXPECT_EQ(exit_of([&] {
              find_pair_ancestors(t, 3, anc);
              LSDistanceResiduals(fit, x.data(), r.data(), 3, 2);
            }).message(),
            "# seq pairs err.");
  // The damage is done to a copy and its result goes to anc2, so t and the filled anc remain
  // usable for the last check.
  TreeState cut = t;
  cut.nodes[1].parent = -1;  // the second tip hangs nowhere
  std::vector<int> anc2;
  const ProgramExit e = exit_of([&] { find_pair_ancestors(cut, 3, anc2); });
  EXPECT_EQ(e.message(), "no ancestor");
  EXPECT_EQ(e.status(), -1);
  // One distance against three valid ancestors, so the message must report both counts.
  const std::vector<double> short_d = {0.1};
  DistanceFit short_fit{t, 3, short_d, anc};
  EXPECT_EQ(exit_of([&] { LSDistanceResiduals(short_fit, x.data(), r.data(), 3, 3); }).message(),
            "LSDistance: 1 distances and 3 ancestors for 3 pairs");
}

TEST(LSDistance, ResidualsInstallLengthsAndReportNegativeOnes) {
  TreeState t(3);
  t.tree.root = 3;
  t.tree.nbranch = 3;
  for (int b = 0; b < 3; b++) t.tree.branch_nodes[b] = {3, b};
  NodesFromBranches(t);
  const std::vector<double> d = {0.1, 0.2, 0.3};
  std::vector<int> anc;
  // LSDistanceResiduals uses this table without building it, so it has to be filled before the
  // call.
  find_pair_ancestors(t, 3, anc);
  const std::vector<double> x = {0.05, -0.01, 0.2};
  // A negative length is only announced, and only above noisy 2; the call still returns 0 and
  // computes with it. Residuals are the given distance minus the path length: 0.1 - 0.04 = 0.06,
  // 0.2 - 0.25 = -0.05 and 0.3 - 0.19 = 0.11.
  for (int noisy : {2, 3}) {
    std::vector<double> r(3);
    const std::string said = capture_output([&](std::FILE* f) {
      DistanceFit fit{t, 3, d, anc, OptimizerSettings{noisy, 5e-6, f}};
      EXPECT_EQ(LSDistanceResiduals(fit, x.data(), r.data(), 3, 3), 0);
    });
    EXPECT_EQ(said, noisy > 2 ? "branch len." : "");
    EXPECT_DOUBLE_EQ(r[0], 0.1 - (0.05 - 0.01));
    EXPECT_DOUBLE_EQ(r[1], 0.2 - (0.05 + 0.2));
    EXPECT_DOUBLE_EQ(r[2], 0.3 - (-0.01 + 0.2));
    EXPECT_EQ(t.nodes[1].blength, -0.01);
  }
}

TEST(LSDistance, InvalidStartIsReportedAndLeftInPlace) {
  // Every branch but one at zero: moving any single length leaves the point invalid, so all are
  // frozen and the start is returned.
  TreeState t(3);
  t.tree.root = 3;
  t.tree.nbranch = 3;
  for (int b = 0; b < 3; b++) t.tree.branch_nodes[b] = {3, b};
  NodesFromBranches(t);
  const std::vector<double> d = {0.1, 0.2, 0.3};
  std::vector<int> anc;
  // The two zeros lie below kLower, so the start is outside the box. The odd initial values of ss
  // and status show that the call really sets them.
  std::vector<double> x = {0, 0, 0.1};
  double ss = -1;
  int status = 9;
  const std::string said = capture_output([&](std::FILE* f) {
    DistanceFit fit{t, 3, d, anc, OptimizerSettings{1, 5e-6, f}};
    status = LSDistance(fit, &ss, x.data(), branch_box);
  });
  EXPECT_EQ(said,
            "\n    0.000000    0.000000    0.100000\ninitial err in LSDistance()bound:no move..");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(x, (std::vector<double>{0, 0, 0.1}));
  // The sum of squares is still evaluated at the unchanged start: 0.01 + 0.01 + 0.04 = 0.06.
  EXPECT_NEAR(ss, (0.1 - 0) * (0.1 - 0) + (0.2 - 0.1) * (0.2 - 0.1) + (0.3 - 0.1) * (0.3 - 0.1),
              1e-15);
}

// The fit writes its iteration trace to the console only for more than 20 branches and noisy >= 3.
TEST(LSDistance, TraceOnlyForLargeTreesWhenNoisy) {
  struct Case {
    int ns, noisy;
    bool traced;
  };
  // Each untraced case differs from the traced one in a single condition. The generator is seeded
  // with the tip count, so both 12-tip cases fit the same tree.
  for (const Case c : {Case{12, 3, true}, Case{11, 3, false}, Case{12, 2, false}}) {
    std::mt19937 rng(c.ns);
    TreeState t = random_tree(c.ns, false, rng);  // 2 ns - 3 branches: 21 or 19
    const auto A = path_matrix(t, c.ns);
    const std::vector<double> d = times(A, std::vector<double>(t.tree.nbranch, 0.1));
    std::vector<double> x(t.tree.nbranch, 0.02);
    std::vector<int> anc;
    double ss = -1;
    const std::string said = capture_output([&](std::FILE* f) {
      DistanceFit fit{t, c.ns, d, anc, OptimizerSettings{c.noisy, 5e-6, f}};
      EXPECT_EQ(LSDistance(fit, &ss, x.data(), branch_box), 0);
    });
    const auto lines = trace_lines(said);
    if (!c.traced) {
      EXPECT_EQ(said, "") << c.ns << " " << c.noisy;
      continue;
    }
    ASSERT_GE(lines.size(), 2u);
    // A trace line is a 4-character counter starting at 1 followed by a 10-character sum of
    // squares, 14 characters in all.
    for (size_t k = 0; k < lines.size(); k++) {
      char want[16];
      std::snprintf(want, sizeof want, "%4d", static_cast<int>(k + 1));
      EXPECT_EQ(lines[k].substr(0, 4), want);
      EXPECT_EQ(lines[k].size(), 14u);
    }
    // The last line must show the same sum of squares that the caller receives, to six decimals.
    char last[16];
    std::snprintf(last, sizeof last, "%10.6f", ss);
    EXPECT_EQ(lines.back().substr(4), last);
  }
}

}  // namespace
}  // namespace tavlik
