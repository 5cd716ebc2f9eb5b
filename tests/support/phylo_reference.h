#pragma once

#include <array>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace tavlik::testing {

// Independent references for likelihood tests, written without the program's own tree, model or
// likelihood code: a tree is a parent array, P(t) comes from a callback the test supplies.

/// A rooted tree: nodes 0..ntips-1 are tips; parent[root] = -1; blength[v] is the branch above v.
struct RefTree {
  int ntips = 0;
  int root = 0;
  std::vector<int> parent;
  std::vector<double> blength;
  int nnodes() const { return static_cast<int>(parent.size()); }
  std::vector<int> children(int v) const;
};

/// Fills P (row-major 4x4, row = parent base) for the branch above `node` of length t.
using BranchMatrix = std::function<void(int node, double t, double P[16])>;

/// One tip's vector over the four bases: 1 for every base its character allows.
using TipVector = std::array<double, 4>;

/// Site likelihood by brute force: the sum over every assignment of bases to the internal nodes
/// of root_freq[root base] * prod over branches P(parent base, child base), tips weighted by their
/// vectors. Branch lengths are multiplied by `rate`. Only for small trees (4^internal terms).
double brute_force_site_likelihood(const RefTree& tree, const std::vector<TipVector>& tips,
                                   const double root_freq[4], const BranchMatrix& pmat,
                                   double rate = 1.0);

/// One site's ancestral states by brute force: every assignment of bases to the internal nodes
/// enumerated, with the rate classes mixed by their weights.
struct AncestralReference {
  double likelihood = 0;                 ///< the site likelihood, mixed over the classes
  std::vector<double> class_likelihood;  ///< the site likelihood in each class
  /// Posterior distribution of the base of every node given the site (internal nodes only).
  std::vector<std::array<double, 4>> posterior;
  /// The assignment of largest probability (internal nodes only); among equal ones the first in
  /// the order that lists the nodes from the root down (pre-order) and bases T, C, A, G.
  std::vector<int> joint;
  double joint_probability = 0;  ///< its probability given the site
};

/// The brute-force reference of one site: P(t) from `pmat` at branch length x rate of each
/// class; `weights` are the class probabilities.
AncestralReference brute_force_ancestors(const RefTree& tree, const std::vector<TipVector>& tips,
                                         const double root_freq[4], const BranchMatrix& pmat,
                                         const std::vector<double>& rates = {1.0},
                                         const std::vector<double>& weights = {1.0});

/// Log of the site likelihood by pruning carried out entirely in log space (log-sum-exp), so it
/// needs no rescaling on trees of any size.
double log_space_site_likelihood(const RefTree& tree, const std::vector<TipVector>& tips,
                                 const double root_freq[4], const BranchMatrix& pmat,
                                 double rate = 1.0);

/// Simulates `nsites` sites on `tree`: the root base from root_freq, each branch by its P(t) at
/// the site's rate (drawn by `site_rate`). Returns bases 0..3 (T, C, A, G) per tip per site.
std::vector<std::vector<int>> simulate_alignment(
    const RefTree& tree, int nsites, const double root_freq[4], const BranchMatrix& pmat,
    const std::function<double(std::mt19937&)>& site_rate, std::mt19937& rng);

/// The shape of a random tree.
struct TreeShape {
  int root_children = 2;       ///< subtrees the root joins: 2 rooted, 3 unrooted
  double multifurcations = 0;  ///< chance that a join takes three subtrees instead of two
};

/// A random tree of `ntips` tips: random subtrees are joined (each join a new node, numbered
/// from ntips up) until `shape.root_children` remain, which the root (the last node) joins.
/// Branch lengths are uniform in [lo, hi], rounded to 6 decimals (exact in a tree text).
RefTree random_tree(int ntips, double lo, double hi, std::mt19937& rng, TreeShape shape = {});

/// Parenthesis text of `tree` ending with ";", tips by `names`, lengths as ":%.6f" when asked.
std::string tree_text(const RefTree& tree, const std::vector<std::string>& names, bool lengths);

/// Names s1, s2, ... sn.
std::vector<std::string> numbered_names(int n);

}  // namespace tavlik::testing
