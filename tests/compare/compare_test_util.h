#pragma once

// Hand-built inputs of the tree comparisons: a data set of genes and pattern weights, and site
// log-likelihoods of every tree, kept both in the program's layout and tree by tree for the
// tests' own loops.

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/fatal_error.h"
#include "compare/lnf_reader.h"
#include "data/sequence_data.h"

namespace tavlik::testing {

struct CompareCase {
  SequenceData data;
  SiteLogLikelihoods lnl;                    ///< as the program holds them (pattern-major)
  std::vector<std::vector<double>> by_tree;  ///< by_tree[t][p]
};

/// Genes given by the weights of their patterns; `ntree` trees whose site log-likelihoods share
/// a pattern effect and differ by tree-specific noise of size `spread` (0: identical trees).
inline CompareCase make_case(int ntree, const std::vector<std::vector<int>>& gene_weights,
                             double spread, unsigned seed) {
  CompareCase c;
  SequenceData& d = c.data;
  d.ngene = static_cast<int>(gene_weights.size());
  size_gene_tables(d);
  int sites = 0;
  for (int g = 0; g < d.ngene; g++) {
    d.pattern_start[g] = static_cast<int>(d.pattern_weight.size());
    for (int w : gene_weights[g]) {
      d.pattern_weight.push_back(w);
      sites += w;
    }
    d.lgene[g] = sites;  // cumulative ends, as after pattern compression
  }
  d.npatt = static_cast<int>(d.pattern_weight.size());
  d.pattern_start[d.ngene] = d.npatt;
  d.ls = sites;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> pattern_effect(-9, -2), noise(-1, 1);
  std::vector<double> effect(d.npatt);
  for (double& e : effect) e = pattern_effect(rng);
  c.by_tree.assign(ntree, std::vector<double>(d.npatt));
  // Values with six decimals, as "lnf" holds them, so that they survive being written and read.
  for (int t = 0; t < ntree; t++)
    for (int p = 0; p < d.npatt; p++)
      c.by_tree[t][p] = std::stod(format_text("%.6f", effect[p] + spread * noise(rng)));
  c.lnl.ntree = ntree;
  c.lnl.npatt = d.npatt;
  for (int p = 0; p < d.npatt; p++)
    for (int t = 0; t < ntree; t++) c.lnl.values.push_back(c.by_tree[t][p]);
  return c;
}

/// Gives tree `to` the site log-likelihoods of tree `from`.
inline void copy_tree(CompareCase& c, int from, int to) {
  c.by_tree[to] = c.by_tree[from];
  for (int p = 0; p < c.lnl.npatt; p++) c.lnl.values[p * c.lnl.ntree + to] = c.by_tree[from][p];
}

/// The "lnf" file of a case: header, then per tree its number and one line per pattern.
inline std::string lnf_text(const CompareCase& c) {
  const SequenceData& d = c.data;
  std::string s = format_text("%6d %6d %6d\n", c.lnl.ntree, d.ls, d.npatt);
  for (int t = 0; t < c.lnl.ntree; t++) {
    s += format_text("\n\n%2d\n", t + 1);
    for (int p = 0; p < d.npatt; p++)
      s += format_text("\n%6d %6.0f %12.6f %9.2f  %s", p + 1, d.pattern_weight[p], c.by_tree[t][p],
                       std::exp(c.by_tree[t][p]) * d.ls, "TTCAG");
  }
  return s;
}

/// |v| is a whole number of thousandths (up to rounding of the repeated additions).
inline bool whole_thousandths(double v) {
  return std::fabs(v * 1000 - std::round(v * 1000)) < 1e-6;
}

}  // namespace tavlik::testing
