/*
 * Computes site likelihoods in two unrelated ways, by enumerating internal bases and by pruning in
 * log space, so that each can check the other. It also makes random trees, simulates alignments on
 * them and writes them as text. All of it works on the parent array, finding children by scanning
 * it and taking branch probabilities from the caller's callback. Nodes from ntips up are taken to
 * be internal, and bases are indices 0 to 3.
 */
#include "support/phylo_reference.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <stdexcept>

namespace tavlik::testing {

// Scans all nodes, so children come out in ascending number, which fixes their order in the tree
// text and in the traversals.
std::vector<int> RefTree::children(int v) const {
  std::vector<int> c;
  for (int u = 0; u < nnodes(); u++)
    if (parent[u] == v) c.push_back(u);
  return c;
}

double brute_force_site_likelihood(const RefTree& tree, const std::vector<TipVector>& tips,
                                   const double root_freq[4], const BranchMatrix& pmat,
                                   double rate) {
  const int n = tree.nnodes();
  std::vector<int> internal;
  for (int v = tree.ntips; v < n; v++) internal.push_back(v);
  // Eight internal nodes already mean 4^8 = 65536 assignments.
  if (internal.size() > 8) throw std::invalid_argument("brute force: tree too large");
  std::vector<std::array<double, 16>> P(n);
  for (int v = 0; v < n; v++)
    if (v != tree.root) pmat(v, tree.blength[v] * rate, P[v].data());

  std::vector<int> state(n, 0);
  long total = 1;
  for (size_t i = 0; i < internal.size(); i++) total *= 4;
  double sum = 0;
  for (long code = 0; code < total; code++) {
    long c = code;
    // Reads the counter as base-4 digits, first internal node lowest: with two internal nodes,
    // code 6 gives the first base 2 and the second base 1.
    for (int v : internal) state[v] = static_cast<int>(c % 4), c /= 4;
    double term = root_freq[state[tree.root]];
    // Internal branches: P(parent base -> child base).
    for (int v : internal)
      if (v != tree.root) term *= P[v][state[tree.parent[v]] * 4 + state[v]];
    // Tips: sum over the bases each tip allows.
    for (int v = 0; v < tree.ntips; v++) {
      // An ambiguous tip {0, 0, 1, 1} adds the probabilities of bases 2 and 3, given its parent's
      // base.
      double tip = 0;
      for (int b = 0; b < 4; b++) tip += P[v][state[tree.parent[v]] * 4 + b] * tips[v][b];
      term *= tip;
    }
    sum += term;
  }
  return sum;
}

AncestralReference brute_force_ancestors(const RefTree& tree, const std::vector<TipVector>& tips,
                                         const double root_freq[4], const BranchMatrix& pmat,
                                         const std::vector<double>& rates,
                                         const std::vector<double>& weights) {
  const int n = tree.nnodes();
  // Internal nodes from the root down: the first is the most significant digit of the count.
  std::vector<int> order{tree.root};
  // The list grows while it is walked, so it is indexed afresh each time; push_back may move its
  // storage.
  for (size_t i = 0; i < order.size(); i++)
    for (int c : tree.children(order[i]))
      if (c >= tree.ntips) order.push_back(c);
  if (order.size() > 8) throw std::invalid_argument("brute force: tree too large");
  const int K = static_cast<int>(rates.size());
  std::vector<std::vector<std::array<double, 16>>> P(K, std::vector<std::array<double, 16>>(n));
  for (int k = 0; k < K; k++)
    for (int v = 0; v < n; v++)
      if (v != tree.root) pmat(v, tree.blength[v] * rates[k], P[k][v].data());

  AncestralReference ref;
  ref.class_likelihood.assign(K, 0.0);
  ref.posterior.assign(n, {0, 0, 0, 0});
  // Only internal entries are ever set, so the tips stay 0 here and in the joint assignment copied
  // from it.
  std::vector<int> state(n, 0);
  long total = 1;
  for (size_t i = 0; i < order.size(); i++) total *= 4;
  double best = -1;
  for (long code = 0; code < total; code++) {
    long c = code;
    // Filled from the back, so that the root changes slowest: with two nodes, code 6 gives the
    // root base 1 and the other node base 2.
    for (size_t i = order.size(); i-- > 0;) state[order[i]] = static_cast<int>(c % 4), c /= 4;
    double mixed = 0;
    for (int k = 0; k < K; k++) {
      double term = root_freq[state[tree.root]];
      for (int v : order)
        if (v != tree.root) term *= P[k][v][state[tree.parent[v]] * 4 + state[v]];
      for (int v = 0; v < tree.ntips; v++) {
        double tip = 0;
        for (int b = 0; b < 4; b++) tip += P[k][v][state[tree.parent[v]] * 4 + b] * tips[v][b];
        term *= tip;
      }
      ref.class_likelihood[k] += term;
      // Classes are mixed within each assignment, so the best assignment below is that of the
      // mixture and not of a single class.
      mixed += weights[k] * term;
    }
    ref.likelihood += mixed;
    for (int v : order) ref.posterior[v][state[v]] += mixed;
    // The strict comparison keeps the first of equal assignments. Starting from -1 lets even an
    // assignment of probability 0 be stored.
    if (mixed > best) {
      best = mixed;
      ref.joint = state;
    }
  }
  // Each assignment added its probability to one base of every internal node, so each node's four
  // sums total the likelihood and become a distribution.
  for (int v : order)
    for (double& p : ref.posterior[v]) p /= ref.likelihood;
  ref.joint_probability = best / ref.likelihood;
  return ref;
}

namespace {

// Taking out the maximum makes the largest exponential exactly 1, so very negative logs do not all
// underflow: {-1000, -1000} gives -1000 + log 2. When every entry is -infinity it returns early,
// since subtracting the infinite maximum would give NaN.
double log_sum_exp(const double* a, int n) {
  double m = -std::numeric_limits<double>::infinity();
  for (int i = 0; i < n; i++) m = std::max(m, a[i]);
  if (!std::isfinite(m)) return m;
  double s = 0;
  for (int i = 0; i < n; i++) s += std::exp(a[i] - m);
  return m + std::log(s);
}

// Nodes ordered so that every child comes before its parent.
std::vector<int> children_first(const RefTree& tree) {
  // The stack visits a parent before its children; reversing the list puts every child first.
  std::vector<int> order, stack{tree.root};
  while (!stack.empty()) {
    const int v = stack.back();
    stack.pop_back();
    order.push_back(v);
    for (int c : tree.children(v)) stack.push_back(c);
  }
  std::reverse(order.begin(), order.end());
  return order;
}

}  // namespace

double log_space_site_likelihood(const RefTree& tree, const std::vector<TipVector>& tips,
                                 const double root_freq[4], const BranchMatrix& pmat, double rate) {
  const int n = tree.nnodes();
  std::vector<std::array<double, 4>> logp(n);
  // A base the tip does not allow gets -infinity, which adds nothing to a sum in log_sum_exp.
  for (int v = 0; v < tree.ntips; v++)
    for (int b = 0; b < 4; b++)
      logp[v][b] = tips[v][b] > 0 ? std::log(tips[v][b]) : -std::numeric_limits<double>::infinity();
  double P[16];
  for (int v : children_first(tree)) {
    if (v < tree.ntips) continue;
    // Log of 1, the start of the product over children that the loop below builds as a sum of
    // logs.
    logp[v] = {0, 0, 0, 0};
    for (int c : tree.children(v)) {
      pmat(c, tree.blength[c] * rate, P);
      for (int j = 0; j < 4; j++) {
        double terms[4];
        // Row j is the parent's base and k the child's, whose entry is complete because children
        // come first.
        for (int k = 0; k < 4; k++) terms[k] = std::log(P[j * 4 + k]) + logp[c][k];
        logp[v][j] += log_sum_exp(terms, 4);
      }
    }
  }
  double terms[4];
  for (int j = 0; j < 4; j++) terms[j] = std::log(root_freq[j]) + logp[tree.root][j];
  return log_sum_exp(terms, 4);
}

std::vector<std::vector<int>> simulate_alignment(
    const RefTree& tree, int nsites, const double root_freq[4], const BranchMatrix& pmat,
    const std::function<double(std::mt19937&)>& site_rate, std::mt19937& rng) {
  const int n = tree.nnodes();
  std::vector<int> order = children_first(tree);
  std::reverse(order.begin(), order.end());  // parents before children
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // Walks the cumulative probabilities: for {0.1, 0.2, 0.3, 0.4}, r = 0.25 passes 0.1, falls below
  // 0.3 and gives base 1. Base 3 is the fallback, so a sum rounded slightly below 1 still yields a
  // valid base.
  auto draw = [&](const double* probs) {
    double r = u(rng), c = 0;
    for (int b = 0; b < 3; b++) {
      c += probs[b];
      if (r < c) return b;
    }
    return 3;
  };
  std::vector<std::vector<int>> seqs(tree.ntips, std::vector<int>(nsites));
  std::vector<int> state(n);
  double P[16];
  for (int s = 0; s < nsites; s++) {
    // Drawn once per site, so all branches of a site share the rate.
    const double rate = site_rate(rng);
    for (int v : order) {
      if (v == tree.root) {
        state[v] = draw(root_freq);
      } else {
        pmat(v, tree.blength[v] * rate, P);
        // Points at the row of the parent's base, already drawn for this site because parents come
        // first.
        state[v] = draw(P + state[tree.parent[v]] * 4);
      }
    }
    for (int t = 0; t < tree.ntips; t++) seqs[t][s] = state[t];
  }
  return seqs;
}

RefTree random_tree(int ntips, double lo, double hi, std::mt19937& rng, TreeShape shape) {
  RefTree tree;
  tree.ntips = ntips;
  tree.parent.assign(ntips, -1);
  tree.blength.assign(ntips, 0.0);
  std::uniform_real_distribution<double> len(lo, hi);
  // Adds the node as a subtree root with parent -1; a later join overwrites this, and the node
  // made last keeps it as the root.
  auto join = [&](const std::vector<int>& parts) {
    const int v = tree.nnodes();
    tree.parent.push_back(-1);
    tree.blength.push_back(0.0);
    for (int c : parts) {
      tree.parent[c] = v;
      // Rounded to what tree_text prints, so the text and the array describe the same tree.
      tree.blength[c] = std::round(len(rng) * 1e6) / 1e6;
    }
    return v;
  };
  std::vector<int> roots(ntips);
  for (int i = 0; i < ntips; i++) roots[i] = i;
  const size_t at_root = static_cast<size_t>(std::max(shape.root_children, 2));
  std::uniform_real_distribution<double> u(0, 1);
  while (roots.size() > at_root) {
    // A join of three removes two subtrees net, so it needs at least two to spare: with at_root 2,
    // four subtrees may drop to two, but three must join as a pair. When multifurcations is 0 the
    // test stops before u(rng), and no random number is used up.
    const size_t take =
        roots.size() > at_root + 1 && shape.multifurcations > 0 && u(rng) < shape.multifurcations
            ? 3
            : 2;
    std::vector<int> parts;
    for (size_t k = 0; k < take; k++) {
      std::uniform_int_distribution<size_t> pick(0, roots.size() - 1);
      const size_t i = pick(rng);
      parts.push_back(roots[i]);
      roots.erase(roots.begin() + static_cast<long>(i));
    }
    roots.push_back(join(parts));
  }
  // One subtree is left only when ntips is 1; that tip is then the root.
  tree.root = roots.size() == 1 ? roots[0] : join(roots);
  return tree;
}

std::string tree_text(const RefTree& tree, const std::vector<std::string>& names, bool lengths) {
  // A std::function rather than a plain lambda, because it calls itself by name.
  std::function<std::string(int)> write = [&](int v) {
    std::string s;
    if (v < tree.ntips) {
      s = names[v];
    } else {
      s.push_back('(');
      const auto c = tree.children(v);
      for (size_t i = 0; i < c.size(); i++) {
        if (i) s += ',';
        s += write(c[i]);
      }
      s.push_back(')');
    }
    // The root has no branch above it, so no length is written for it.
    if (lengths && v != tree.root) {
      char buf[32];
      std::snprintf(buf, sizeof buf, ":%.6f", tree.blength[v]);
      s += buf;
    }
    return s;
  };
  std::string text = write(tree.root);
  text += ';';
  return text;
}

std::vector<std::string> numbered_names(int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; i++) names.push_back(std::string("s").append(std::to_string(i + 1)));
  return names;
}

}  // namespace tavlik::testing
