#pragma once

#include <vector>

#include "optim/nls2.h"
#include "optim/optimizer_state.h"
#include "tree/tree_state.h"

namespace tavlik {

/// What the least-squares fit of branch lengths reads and writes. x[b] is the length of the
/// branch with branch_no b, so x holds tree.tree.nbranch values (no clock).
struct DistanceFit {
  TreeState& tree;                     ///< branch lengths of the trial points are installed here
  int ns;                              ///< the tips are nodes 0..ns-1
  const std::vector<double>& SeqDist;  ///< observed distances, pair_index(i, j) for j < i
  std::vector<int>& PairAncestor;      ///< per pair: most recent common ancestor (LSDistance)
  OptimizerSettings settings{};        ///< noisy level and console of the run
};

/// Fills PairAncestor (resized to ns(ns-1)/2) with the most recent common ancestor of every pair
/// of tips j < i: the first node on the walk from i to the root that also lies on the walk from
/// j. Ends the run with "no ancestor" when the walks never meet.
void find_pair_ancestors(const TreeState& tree, int ns, std::vector<int>& PairAncestor);

/// Residuals of the fit: installs x as branch lengths (writing "branch len." to the console when
/// one is below -1e-6 and noisy > 2), then r[k] = SeqDist[k] - path length between the tips of
/// pair k, in pair order. Needs PairAncestor filled. Ends the run with "# seq pairs err." when m
/// is not ns(ns-1)/2. Returns 0.
int LSDistanceResiduals(DistanceFit& fit, const double x[], double r[], int n, int m);

/// Least-squares branch lengths: fits x (tree.tree.nbranch lengths) to the distances by nls2
/// with the numerical Jacobian and e = 1e-6, `testx` deciding validity; an invalid start is
/// reported ("initial err in LSDistance()") and the fit goes on. *ss receives the sum of
/// squares. Returns the status of nls2.
int LSDistance(DistanceFit& fit, double* ss, double x[], ValidityTest testx);

}  // namespace tavlik
