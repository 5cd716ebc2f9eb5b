/*
 * Builds a reproducible benchmark data set: a random tree is written as text and read back by the
 * tree reader, sequences are evolved down it, and the sites are compressed and wrapped in a
 * likelihood context. One generator with a fixed seed feeds the tree, the branch lengths and the
 * sites in turn, so adding or reordering a draw changes what is drawn after it.
 */
#include "simulated_run.h"

#include <random>
#include <string>
#include <vector>

#include "data/site_patterns.h"
#include "model/rate_matrix.h"
#include "tree/tree_reader.h"

namespace tavlik::bench {
namespace {

std::string name_of(int i) {
  std::string name(1, 's');
  name += std::to_string(i + 1);
  return name;
}

/// A random unrooted tree of s1..sn in parenthesis form (strings built by appending).
std::string random_tree_text(int ns, std::mt19937& rng) {
  std::vector<std::string> parts;
  for (int i = 0; i < ns; i++) parts.push_back(name_of(i));
  auto joined = [](const std::vector<std::string>& v) {
    std::string s(1, '(');
    for (size_t i = 0; i < v.size(); i++) {
      if (i) s.push_back(',');
      s += v[i];
    }
    s.push_back(')');
    return s;
  };
  // Each join turns two parts into one, so ns = 5 takes two rounds; the three parts left hang from
  // the root, as in an unrooted tree. Erasing the first before drawing the second keeps a part
  // from joining itself.
  while (parts.size() > 3) {
    const size_t a = rng() % parts.size();
    std::string left = parts[a];
    parts.erase(parts.begin() + static_cast<long>(a));
    const size_t b = rng() % parts.size();
    parts[b] = joined({left, parts[b]});
  }
  std::string text = joined(parts);
  text.push_back(';');
  return text;
}

}  // namespace

SimulatedRun::SimulatedRun(int ns, int ls) : tree(ns) {
  std::mt19937 gen(20261222u);
  com.model = HKY85;
  com.kappa = 4;
  com.alpha = 0.5;
  com.fix_alpha = 0;
  com.alpha_count = 1;
  com.cleandata = 1;
  com.nthreads = 1;  // each benchmark sets its own thread count
  com.gene_rate.assign(1, 1.0);
  data.ns = ns;
  data.ls = ls;
  data.ngene = 1;
  data.lgene[0] = ls;
  data.site_pattern.assign(ls, 0);
  data.pattern_weight.assign(ls, 0);
  for (int i = 0; i < ns; i++) data.seq_names.push_back(name_of(i));

  std::FILE* f = std::tmpfile();
  const std::string text = random_tree_text(ns, gen);
  std::fputs(text.c_str(), f);
  std::rewind(f);
  int haslength = 0;
  ReadaTreeN(f, tree, data, haslength, false, console);
  std::fclose(f);
  std::uniform_real_distribution<double> len(0.01, 0.15), u(0, 1);
  for (int v = 0; v < tree.tree.nnode; v++) tree.nodes[v].blength = len(gen);

  const double pi[4] = {0.2, 0.3, 0.3, 0.2};
  SpectrumTN93(model, HKY85, com.kappa, com.kappa, pi);
  const PMatContext pc{model, com, pi, console};
  RateClasses truth;
  GammaCategories(truth.freqK.data(), truth.rK.data(), com.alpha, com.alpha, 4);
  data.seqs.assign(ns, std::string(ls, 'T'));
  std::vector<int> state(tree.tree.nnode);
  double P[16];
  for (int s = 0; s < ls; s++) {
    const double r = truth.rK[gen() % 4];
    // Pre-order, so that a parent's state is drawn before its children read it.
    for (int v : tree.preorder) {
      const int parent = tree.nodes[v].parent;
      const double* row = pi;
      if (parent >= 0) {
        BranchPMat(P, tree.nodes[v].blength * r, BranchValues{}, pc);
        row = P + state[parent] * 4;
      }
      // Inverts the cumulative row: with pi and q = 0.6 the sum passes 0.2 and 0.5 and stops at
      // 0.8, so b = 2, an A. The bound b < 3 keeps b in range even if rounding leaves the row's
      // sum below q.
      double c = 0, q = u(gen);
      int b = 0;
      while (b < 3 && q >= (c += row[b])) b++;
      state[v] = b;
      if (v < ns) data.seqs[v][s] = "TCAG"[b];
    }
  }
  Initialize(com, data, console, nullptr);
  // The control file's starting values.
  com.kappa = 2;
  // Changed only now: the sites above had to be drawn at 4 and 0.5.
  com.alpha = 0.3;
  ctx = std::make_unique<LikelihoodContext>(com, data, tree, model, classes, rng, console, opt);
}

}  // namespace tavlik::bench
