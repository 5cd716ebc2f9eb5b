/*
 * Builds small runs in memory and computes independent reference values for them. make_run fills
 * data, options and tree from pattern columns; the caller may then change options, and prepare
 * turns them into storage and a parameter layout, after which x can be filled. gene_model reads
 * that x and the run's rate classes, and reference_of combines the result with the stored tip
 * vectors of one pattern for the brute-force sum.
 */
#include "ancestral/ancestral_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "likelihood/likelihood.h"
#include "likelihood/parameters.h"
#include "model/rate_classes.h"
#include "support/matrix_exponential.h"
#include "support/reference_model.h"

namespace tavlik::testing {
namespace {

// The four plain bases come first, so drawing from the first four gives clean data.
constexpr char kCharacters[] = "TCAGRYN-";

// The entries stand for T, C, A and G, with 1 for each base the character allows: R allows A and
// G. N, the gap and anything else allow all four and so carry no information.
TipVector tip_vector(char c) {
  switch (c) {
    case 'T':
      return {1, 0, 0, 0};
    case 'C':
      return {0, 1, 0, 0};
    case 'A':
      return {0, 0, 1, 0};
    case 'G':
      return {0, 0, 0, 1};
    case 'R':
      return {0, 0, 1, 1};
    case 'Y':
      return {1, 1, 0, 0};
    default:
      return {1, 1, 1, 1};
  }
}

// Valid only for T, C, A and G, which is why make_run uses it for clean data alone.
int code_of(char c) {
  return static_cast<int>(std::string("TCAG").find(c));
}

}  // namespace

std::string tip_name(int i) {
  std::string name = "t";
  name += std::to_string(i);
  return name;
}

Columns random_columns(int ns, int npatt, int ngene, bool clean, unsigned seed) {
  std::mt19937 rng(seed);
  Columns c;
  for (int h = 0; h < npatt; h++) {
    std::string col;
    for (int i = 0; i < ns; i++) col += kCharacters[rng() % (clean ? 4 : 8)];
    c.patterns.push_back(col);
    c.weights.push_back(1 + rng() % 3);
    for (int k = 0; k < c.weights.back(); k++) c.sites.push_back(h);
  }
  std::shuffle(c.sites.begin(), c.sites.end(), rng);
  // Integer division spreads the patterns and ends exactly at npatt: 10 patterns in 3 genes start
  // at 0, 3, 6, with 10 as the end.
  for (int g = 0; g <= ngene; g++) c.gene_start.push_back(g * npatt / ngene);
  return c;
}

std::unique_ptr<AncestralRun> make_run(const std::string& tree_text, int ns, const Columns& c,
                                       bool clean, int model) {
  auto r = std::make_unique<AncestralRun>();
  SequenceData& d = r->data;
  const int npatt = static_cast<int>(c.patterns.size());
  d.ns = ns;
  d.npatt = npatt;
  d.ngene = static_cast<int>(c.gene_start.size()) - 1;
  // The gene tables need their size before pattern_start and gene_pi are written below.
  size_gene_tables(d);
  for (int g = 0; g <= d.ngene; g++) d.pattern_start[g] = c.gene_start[g];
  d.seqs.assign(ns, std::string(npatt, 'T'));
  for (int i = 0; i < ns; i++) d.seq_names.push_back(tip_name(i + 1));
  r->tips.assign(ns, std::vector<TipVector>(npatt));
  for (int h = 0; h < npatt; h++)
    for (int i = 0; i < ns; i++) {
      const char ch = c.patterns[h][i];
      r->tips[i][h] = tip_vector(ch);
      d.seqs[i][h] = clean ? static_cast<char>(code_of(ch)) : ch;
    }
  d.pattern_weight = c.weights;
  if (c.sites.empty()) {
    for (int h = 0; h < npatt; h++)
      for (int k = 0; k < c.weights[h]; k++) d.site_pattern.push_back(h);
  } else {
    d.site_pattern = c.sites;
  }
  d.ls = static_cast<int>(d.site_pattern.size());
  const bool equal = model == JC69 || model == K80;
  d.pi = equal ? std::array<double, 4>{0.25, 0.25, 0.25, 0.25}
               : std::array<double, 4>{0.1, 0.2, 0.3, 0.4};
  // What T gains C loses, so each gene's frequencies still sum to 1: gene 0 has 0.15 and 0.35,
  // gene 1 has 0.25 and 0.25.
  for (int g = 0; g < d.ngene; g++)
    d.gene_pi[g] = equal ? d.pi : std::array<double, 4>{0.15 + 0.1 * g, 0.35 - 0.1 * g, 0.2, 0.3};
  r->overall_pi = d.pi;
  r->com.cleandata = clean ? 1 : 0;
  r->com.model = model;
  r->com.fix_kappa = (model == JC69 || model == F81) ? 1 : 0;
  r->com.kappa = model == JC69 ? 1 : 2;
  attach_tree(*r, tree_text);
  return r;
}

void prepare(AncestralRun& r) {
  RunOptions& com = r.com;
  // No alpha without rate classes, one per gene with Malpha, otherwise one if it is free and none
  // if it is fixed.
  com.alpha_count = com.alpha == 0 ? 0 : (com.Malpha ? r.data.ngene : (com.fix_alpha ? 0 : 1));
  AssignPartials(*r.ctx);
  if (!com.cleandata) TipPartials(*r.ctx);
  int from_file = 0;
  InitParams(*r.ctx, r.x.data(), &from_file);
}

GeneModel gene_model(const AncestralRun& r, const double x[]) {
  const RunOptions& com = r.com;
  // Index of the first kappa, after the branch lengths and the free gene rates. With five branches
  // and two genes it is 6.
  const int ks = com.ntime + (com.fix_rgene ? 0 : r.data.ngene - 1);
  const int per = com.model == TN93 ? 2 : (com.model == JC69 || com.model == F81) ? 0 : 1;
  const int Mgene = com.Mgene;
  GeneModel m;
  m.pi = [&r, Mgene](int g) { return Mgene == 2 || Mgene == 4 ? r.data.gene_pi[g] : r.overall_pi; };
  // The functions keep the pointer x and a reference to the run, so both must outlive the model.
  m.Q = [&r, x, ks, per, Mgene, model = com.model, pi = m.pi](int g) {
    const int b = Mgene >= 3 ? per * g : 0;
    const double k1 = per > 0 ? x[ks + b] : 1, k2 = per > 1 ? x[ks + b + 1] : k1;
    return reference_model(model, {k1, k2}, pi(g)).Q;
  };
  const double* gene_rates = x + com.ntime;
  const int ngene = r.data.ngene;
  const bool classes = com.alpha > 0;
  const int K = classes ? com.ncatG : 1;
  std::vector<std::vector<double>> rK(ngene), freqK(ngene);
  for (int g = 0; g < ngene; g++) {
    if (!classes) {
      rK[g] = {1.0};
      freqK[g] = {1.0};
      continue;
    }
    // Works on a copy, so recomputing the categories for one gene leaves the run's own classes
    // untouched.
    RateClasses rc = r.classes;
    if (com.alpha_count > 1) {
      const double alpha = x[ks + com.nrate + g];
      GammaCategories(rc.freqK.data(), rc.rK.data(), alpha, alpha, K);
    }
    rK[g].assign(rc.rK.begin(), rc.rK.begin() + K);
    freqK[g].assign(rc.freqK.begin(), rc.freqK.begin() + K);
  }
  m.rates = [rK, gene_rates, fix = com.fix_rgene](int g) {
    // Gene 0 is the standard with rate 1, so the rate of gene g sits at position g - 1.
    const double gr = g == 0 || fix ? 1.0 : gene_rates[g - 1];
    std::vector<double> out = rK[g];
    for (double& v : out) v *= gr;
    return out;
  };
  m.weights = [freqK](int g) { return freqK[g]; };
  return m;
}

int gene_of(const AncestralRun& r, int h) {
  // pattern_start ends with npatt, which stops the search for any valid h.
  int g = 0;
  while (h >= r.data.pattern_start[g + 1]) g++;
  return g;
}

AncestralReference reference_of(const AncestralRun& r, const GeneModel& m, int h) {
  const int g = gene_of(r, h);
  std::vector<TipVector> tips(r.data.ns);
  for (int i = 0; i < r.data.ns; i++) tips[i] = r.tips[i][h];
  const auto Q = m.Q(g);
  const BranchMatrix pmat = [&](int, double len, double P[16]) {
    const auto E = matrix_exponential(Q, 4, len);
    std::copy(E.begin(), E.end(), P);
  };
  const auto pi = m.pi(g);
  return brute_force_ancestors(ref_tree(r), tips, pi.data(), pmat, m.rates(g), m.weights(g));
}

}  // namespace tavlik::testing
