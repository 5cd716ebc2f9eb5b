// The likelihood functions against independent references: every site likelihood by a brute-force
// sum over the bases of the internal nodes, with P(t) from a series matrix exponential of a rate
// matrix built here from the model's definition; rate classes mixed or chained here.
#include "likelihood/likelihood.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <initializer_list>
#include <memory>
#include <random>
#include <sstream>

#include "base/fatal_error.h"
#include "likelihood/fit_tree.h"
#include "likelihood/parameters.h"
#include "likelihood/site_repeats.h"
#include "support/matrix_exponential.h"
#include "support/model_run.h"
#include "support/phylo_reference.h"
#include "support/reference_model.h"
#include "support/test_support.h"
#include "tree/reroot.h"
#include "tree/tree_reader.h"

namespace tavlik {
namespace {

using testing::BranchMatrix;
using testing::RefTree;
using testing::ref_tree;
using testing::TipVector;

// ---- Rate matrices from their definitions (bases T, C, A, G). ----

// ---- A small run built by hand. ----

/// A run with the tips' base vectors kept for the reference.
struct TestRun : testing::ModelRun {
  std::vector<std::vector<TipVector>> tips;  // [tip][pattern]
};

constexpr char kAmbiguous[] = "TCAGRYN-";

// Built by appending: GCC 12 warns falsely (-Wrestrict) about "t" + std::to_string(i).
std::string tip_name(int i) {
  std::string name = "t";
  name += std::to_string(i);
  return name;
}

/// `ns` tips, `npatt` random patterns split evenly over `ngene` genes, weights 1..3, sites in a
/// shuffled order; ambiguity characters at some tips when `clean` is false. With `consensus` > 0
/// each tip takes the pattern's first draw with that probability (columns that agree over many
/// tips, as closely related sequences give).
std::unique_ptr<TestRun> make_run(const std::string& tree_text, int ns, int npatt, int ngene,
                                  bool clean, unsigned seed, double consensus = 0) {
  auto r = std::make_unique<TestRun>();
  std::mt19937 rng(seed);
  SequenceData& d = r->data;
  d.ns = ns;
  d.ngene = ngene;
  d.npatt = npatt;
  d.seqs.assign(ns, std::string(npatt, 'T'));
  for (int i = 0; i < ns; i++) d.seq_names.push_back(tip_name(i + 1));
  r->tips.assign(ns, std::vector<TipVector>(npatt));
  std::uniform_real_distribution<double> u01(0, 1);
  for (int h = 0; h < npatt; h++) {
    int first = -1;
    for (int i = 0; i < ns; i++) {
      int c = clean ? static_cast<int>(rng() % 4) : static_cast<int>(rng() % 8);
      if (consensus > 0) {
        if (first < 0) first = c;
        if (u01(rng) < consensus) c = first;
      }
      const char ch = kAmbiguous[c];
      TipVector v{0, 0, 0, 0};
      const char* members[] = {"T", "C", "A", "G", "AG", "TC", "TCAG", "TCAG"};
      for (const char* m = members[c]; *m; m++) v[std::string("TCAG").find(*m)] = 1;
      r->tips[i][h] = v;
      d.seqs[i][h] = clean ? static_cast<char>(c) : ch;
    }
  }
  d.pattern_weight.resize(npatt);
  std::vector<int> sites;
  for (int h = 0; h < npatt; h++) {
    d.pattern_weight[h] = 1 + rng() % 3;
    for (int k = 0; k < d.pattern_weight[h]; k++) sites.push_back(h);
  }
  std::shuffle(sites.begin(), sites.end(), rng);
  d.site_pattern = sites;
  d.ls = static_cast<int>(sites.size());
  size_gene_tables(d);
  for (int g = 0; g <= ngene; g++) d.pattern_start[g] = g * npatt / ngene;
  d.pi = {0.1, 0.2, 0.3, 0.4};
  for (int g = 0; g < ngene; g++) d.gene_pi[g] = {0.15 + 0.1 * g, 0.35 - 0.1 * g, 0.2, 0.3};
  r->com.cleandata = clean ? 1 : 0;
  attach_tree(*r, tree_text);
  return r;
}

/// Lays out x for the run's options (alpha_count as the driver derives it).
void prepare(TestRun& r) {
  RunOptions& com = r.com;
  com.alpha_count = com.alpha == 0 ? 0 : (com.Malpha ? r.data.ngene : (com.fix_alpha ? 0 : 1));
  AssignPartials(*r.ctx);
  if (!com.cleandata) TipPartials(*r.ctx);
  int from_file = 0;
  InitParams(*r.ctx, r.x.data(), &from_file);
}

/// Per-pattern, per-gene, per-class site likelihoods by brute force. `q_of(v, g)` is the rate
/// matrix of the branch above node v in gene g; `root_pi(g)` the root frequencies.
struct Reference {
  std::function<std::vector<double>(int v, int g)> q_of;
  std::function<std::array<double, 4>(int g)> root_pi;
};

/// One rate matrix on every branch of every gene, and `pi` at the root.
Reference same_everywhere(std::vector<double> Q, std::array<double, 4> pi) {
  Reference ref;
  ref.q_of = [Q](int, int) { return Q; };
  ref.root_pi = [pi](int) { return pi; };
  return ref;
}

double site_reference(const TestRun& r, const Reference& ref, int h, int g, double class_rate) {
  const RefTree t = ref_tree(r);
  std::vector<TipVector> tips(r.data.ns);
  for (int i = 0; i < r.data.ns; i++) tips[i] = r.tips[i][h];
  const BranchMatrix pmat = [&](int v, double len, double P[16]) {
    const auto E = testing::matrix_exponential(ref.q_of(v, g), 4, len);
    std::copy(E.begin(), E.end(), P);
  };
  const auto pi = ref.root_pi(g);
  return testing::brute_force_site_likelihood(t, tips, pi.data(), pmat,
                                              r.com.gene_rate[g] * class_rate);
}

int gene_of(const TestRun& r, int h) {
  int g = 0;
  while (h >= r.data.pattern_start[g + 1]) g++;
  return g;
}

/// lnL of the run by the reference, mixing or chaining classes as the options say.
double reference_lnL(const TestRun& r, const Reference& ref) {
  const SequenceData& d = r.data;
  const RunOptions& com = r.com;
  const bool classes = com.alpha > 0 || com.nparK > 0;
  const int K = classes ? com.ncatG : 1;
  std::vector<std::vector<double>> fh(d.npatt, std::vector<double>(K));
  for (int h = 0; h < d.npatt; h++)
    for (int k = 0; k < K; k++)
      fh[h][k] = site_reference(r, ref, h, gene_of(r, h), classes ? r.classes.rK[k] : 1.0);
  const bool chain = (com.alpha > 0 && com.rho != 0 && com.nparK == 0) || com.nparK >= 3;
  if (chain) {
    std::vector<std::vector<double>> site(d.ls);
    for (int i = 0; i < d.ls; i++) site[i] = fh[d.site_pattern[i]];
    // The chain as the likelihood defines it: the first site's classes unweighted, each later
    // site's class k reached through row k of MK, the end weighted by freqK.
    std::vector<double> a(K), next(K);
    double total = 0;
    for (int i = 0; i < d.ls; i++) {
      for (int k = 0; k < K; k++) {
        if (i == 0) {
          next[k] = site[i][k];
        } else {
          double s = 0;
          for (int j = 0; j < K; j++) s += r.classes.MK[k * K + j] * a[j];
          next[k] = s * site[i][k];
        }
      }
      double s = 0;
      for (int k = 0; k < K; k++) s += next[k];
      for (int k = 0; k < K; k++) a[k] = next[k] / s;
      total += std::log(s);
    }
    double last = 0;
    for (int k = 0; k < K; k++) last += r.classes.freqK[k] * a[k];
    return total + std::log(last);
  }
  double lnL = 0;
  for (int h = 0; h < d.npatt; h++) {
    double f = 0;
    for (int k = 0; k < K; k++) f += (classes ? r.classes.freqK[k] : 1.0) * fh[h][k];
    lnL += d.pattern_weight[h] * std::log(f);
  }
  return lnL;
}

void expect_relative(double got, double want, double tol = 1e-10) {
  EXPECT_NEAR(got, want, tol * std::fabs(want)) << "got " << got << " want " << want;
}

constexpr char kUnrooted5[] = "((t1,t2),t3,(t4,t5));";
constexpr char kRooted4[] = "((t1,t2),(t3,t4));";

void random_branches(TestRun& r, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0.05, 0.6);
  for (int b = 0; b < r.com.ntime; b++) r.x[b] = u(rng);
}

// ---- Every model, with and without gamma, clean and ambiguous tips. ----

struct ModelCase {
  int model;
  double alpha;
  bool clean;
};

class EveryModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(EveryModel, MatchesTheBruteForceSum) {
  const ModelCase c = GetParam();
  auto r = make_run(kUnrooted5, 5, 24, 1, c.clean, 11 + c.model);
  r->com.model = c.model;
  r->com.kappa = 2.5;
  r->com.fix_kappa = (c.model == JC69 || c.model == F81) ? 1 : 0;
  r->com.alpha = c.alpha;
  r->com.fix_alpha = c.alpha > 0 ? 0 : 1;
  if (c.model == JC69 || c.model == K80) r->data.pi = {0.25, 0.25, 0.25, 0.25};
  prepare(*r);
  std::mt19937 rng(c.model);
  random_branches(*r, rng);
  const int ks = r->com.ntime;
  std::uniform_real_distribution<double> u(0.3, 2.0);
  for (int i = 0; i < r->com.nrate; i++) r->x[ks + i] = u(rng);
  if (c.alpha > 0) r->x[r->com.np - 1] = 0.7;
  const double got = -evaluate_likelihood(*r->ctx, r->x.data(), r->com.np);

  const double* sub = r->x.data() + ks;
  std::array<double, 4> pi = r->data.pi;
  std::vector<double> Q;
  if (c.model <= TN93) {
    const double k1 = r->com.nrate ? sub[0] : 1, k2 = c.model == TN93 ? sub[1] : k1;
    Q = testing::reference_model(c.model, {k1, k2}, pi).Q;
  } else if (c.model == REV) {
    Q = testing::reference_model(REV, {sub, sub + 5}, pi).Q;
  } else {
    const testing::RefModel m = testing::reference_model(UNREST, {sub, sub + 11}, pi);
    Q = m.Q;
    pi = m.pi;
  }
  expect_relative(got, reference_lnL(*r, same_everywhere(Q, pi)));
}

INSTANTIATE_TEST_SUITE_P(Models, EveryModel,
                         ::testing::Values(ModelCase{JC69, 0, true}, ModelCase{K80, 0, true},
                                           ModelCase{F81, 0, true}, ModelCase{F84, 0, true},
                                           ModelCase{HKY85, 0, true}, ModelCase{TN93, 0, true},
                                           ModelCase{REV, 0, true}, ModelCase{UNREST, 0, true},
                                           ModelCase{JC69, 0.5, true}, ModelCase{K80, 0.5, true},
                                           ModelCase{F84, 0.5, true}, ModelCase{HKY85, 0.5, true},
                                           ModelCase{TN93, 0.5, true}, ModelCase{REV, 0.5, true},
                                           ModelCase{UNREST, 0.5, true}, ModelCase{HKY85, 0, false},
                                           ModelCase{HKY85, 0.5, false},
                                           ModelCase{REV, 0.5, false}));

// ---- Auto-discrete gamma and free rate classes: chains and mixtures of classes. ----

struct ClassCase {
  double rho;
  int nparK;
};

class RateClassModels : public ::testing::TestWithParam<ClassCase> {};

TEST_P(RateClassModels, MatchTheReferenceMixtureOrChain) {
  const ClassCase c = GetParam();
  auto r = make_run(kUnrooted5, 5, 16, 1, true, 40 + c.nparK);
  r->com.model = HKY85;
  r->com.kappa = 3;
  r->com.alpha = 0.6;
  r->com.fix_alpha = c.nparK ? 1 : 0;
  r->com.rho = c.rho;
  r->com.fix_rho = c.rho != 0 ? 0 : 1;
  r->com.nparK = c.nparK;
  if (c.nparK > 2) r->com.rho = 0.4;  // as the control file's repair leaves it
  r->com.ncatG = 3;
  prepare(*r);
  std::mt19937 rng(7);
  random_branches(*r, rng);
  // Free class parameters: perturb the probability variables so the classes are unequal.
  std::uniform_real_distribution<double> u(-0.8, 0.8);
  const int k0 = r->com.ntime + r->com.nrate + r->com.alpha_count + (r->com.fix_rho ? 0 : 1);
  for (int i = k0 + (c.nparK ? r->com.ncatG - 1 : 0); i < r->com.np; i++) r->x[i] = u(rng);
  if (c.nparK) r->x[k0] = 0.3, r->x[k0 + 1] = 1.1;  // two free rates of three classes
  const double got = -evaluate_likelihood(*r->ctx, r->x.data(), r->com.np);
  const auto Q = testing::reference_model(HKY85, {r->x[r->com.ntime], 0}, r->data.pi).Q;
  const Reference ref = same_everywhere(Q, r->data.pi);
  expect_relative(got, reference_lnL(*r, ref));
}

INSTANTIATE_TEST_SUITE_P(Classes, RateClassModels,
                         ::testing::Values(ClassCase{0.4, 0}, ClassCase{-0.1, 0}, ClassCase{0, 1},
                                           ClassCase{0, 2}, ClassCase{0, 3}, ClassCase{0, 4}));

// Free rates whose weighted sum exceeds 1 leave the last class a negative rate, under which P(t)
// grows without bound and the lnL can come out positive. Such a point is outside the model: every
// site counts at the floor, so that an optimiser steps back from it. Then, away from it, the
// likelihood is again the mixture or chain of the reference.
TEST(RateClassModels, ANegativeClassRateIsOutsideTheModel) {
  for (const int nparK : {2, 4}) {
    auto r = make_run(kUnrooted5, 5, 16, 1, true, 50 + nparK);
    r->com.model = HKY85;
    r->com.kappa = 3;
    r->com.alpha = 0.6;
    r->com.fix_alpha = 1;
    r->com.nparK = nparK;
    if (nparK > 2) r->com.rho = 0.4;
    r->com.ncatG = 3;
    prepare(*r);
    std::mt19937 rng(11);
    random_branches(*r, rng);
    const int k0 = r->com.ntime + r->com.nrate;
    r->x[k0] = 2.5, r->x[k0 + 1] = 1.5;  // with equal class frequencies the last rate is -2
    const double floor = -std::log(1e-70) * r->data.ls;
    EXPECT_EQ(evaluate_likelihood(*r->ctx, r->x.data(), r->com.np), floor) << "nparK " << nparK;
    EXPECT_LT(r->ctx->classes.rK[2], 0);
    if (nparK == 2) {
      std::vector<double> site(r->data.npatt, 0.0);
      EXPECT_EQ(pattern_log_likelihoods(*r->ctx, r->x.data(), r->com.np, site), floor);
      for (double v : site) EXPECT_EQ(v, std::log(1e-70));
    }
    r->x[k0] = 0.5;  // last rate 1: a proper point again
    const double got = -evaluate_likelihood(*r->ctx, r->x.data(), r->com.np);
    const auto Q = testing::reference_model(HKY85, {r->x[r->com.ntime], 0}, r->data.pi).Q;
    const Reference ref = same_everywhere(Q, r->data.pi);
    expect_relative(got, reference_lnL(*r, ref));
  }
}

// With every branch of length 0 a variable site is impossible under every class: the chain
// keeps the floor for it and starts again from the class frequencies, so that every other site
// still counts. With equal class frequencies and a symmetric transition matrix (auto-discrete
// gamma) each constant site then adds exactly the log frequency of its base.
TEST(RateClassModels, ChainSurvivesSitesImpossibleUnderEveryClass) {
  auto r = make_run(kUnrooted5, 5, 24, 1, true, 77);
  SequenceData& d = r->data;
  for (int h = 0; h < 6; h++)  // some constant patterns
    for (int i = 0; i < 5; i++) d.seqs[i][h] = static_cast<char>(h % 4);
  r->com.model = HKY85;
  r->com.kappa = 2;
  r->com.fix_kappa = 1;
  r->com.alpha = 0.5;
  r->com.rho = 0.3;
  r->com.ncatG = 3;
  prepare(*r);
  for (int b = 0; b < r->com.ntime; b++) r->x[b] = 0;
  const double lnL = -lfunAdG(*r->ctx, r->x.data(), r->com.np);
  double expected = 0;
  bool first_variable = false;
  for (int i = 0; i < d.ls; i++) {
    const int h = d.site_pattern[i];
    bool constant = true;
    for (int j = 1; j < 5; j++) constant = constant && d.seqs[j][h] == d.seqs[0][h];
    expected +=
        constant ? std::log(d.pi[static_cast<unsigned char>(d.seqs[0][h])]) : std::log(1e-70);
    if (i == 0) first_variable = !constant;
  }
  // The first site is not weighted by the class frequencies: its sum over the K classes counts.
  if (first_variable) expected -= std::log(3.0);
  ASSERT_TRUE(std::isfinite(lnL));
  EXPECT_NEAR(lnL, expected, 1e-9 * std::fabs(expected));
}

// ---- Several genes: rates, frequencies and kappas per gene. ----

class SeveralGenes : public ::testing::TestWithParam<int> {};

TEST_P(SeveralGenes, MatchTheReferenceWithGeneValues) {
  const int Mgene = GetParam();
  auto r = make_run(kUnrooted5, 5, 30, 3, true, 60 + Mgene);
  r->com.model = TN93;
  r->com.kappa = 2;
  r->com.Mgene = Mgene;
  if (Mgene == 3)
    std::fill(r->data.gene_pi.begin(), r->data.gene_pi.end(),
              r->data.pi);  // as the driver does for Mgene 3
  prepare(*r);
  std::mt19937 rng(8);
  random_branches(*r, rng);
  const int kg = r->com.ntime;
  r->x[kg] = 0.5, r->x[kg + 1] = 2.0;  // rates of genes 2 and 3
  const int ks = kg + 2;
  EXPECT_EQ(r->com.nrate, Mgene >= 3 ? 6 : 2);
  for (int i = 0; i < r->com.nrate; i++) r->x[ks + i] = 0.8 + 0.5 * i;
  const double got = -evaluate_likelihood(*r->ctx, r->x.data(), r->com.np);
  Reference ref;
  ref.q_of = [&](int, int g) {
    const int b = Mgene >= 3 ? 2 * g : 0;
    const auto pi = Mgene == 2 || Mgene == 4 ? r->data.gene_pi[g] : r->data.pi;
    return testing::reference_model(TN93, {r->x[ks + b], r->x[ks + b + 1]}, pi).Q;
  };
  const auto overall = r->data.pi;
  ref.root_pi = [&](int g) { return Mgene == 2 || Mgene == 4 ? r->data.gene_pi[g] : overall; };
  // The program installs the gene frequencies into pi while it evaluates; the reference needs
  // the overall ones for Mgene 0 and 3.
  r->data.pi = overall;
  expect_relative(got, reference_lnL(*r, ref));
}

INSTANTIATE_TEST_SUITE_P(Mgene, SeveralGenes, ::testing::Values(0, 2, 3, 4));

// One gamma shape per gene with everything else shared (Mgene 0): each gene's sites mix the
// classes of the gene's own shape, for the full evaluation, the site values and the evaluation
// of method 1's kept classes alike. (The shapes were once left at their start, with no effect.)
TEST(SeveralGenes, OneShapePerGeneWithEverythingElseShared) {
  for (const int method : {0, 1}) {
    auto r = make_run(kUnrooted5, 5, 30, 3, true, 64);
    r->com.model = HKY85;
    r->com.kappa = 2;
    r->com.Mgene = 0;
    r->com.alpha = 0.5;
    r->com.fix_alpha = 0;
    r->com.Malpha = 1;
    r->com.ncatG = 4;
    r->com.method = method;
    prepare(*r);
    ASSERT_EQ(r->com.alpha_count, 3);
    std::mt19937 rng(12);
    random_branches(*r, rng);
    const int kg = r->com.ntime;
    r->x[kg] = 0.5, r->x[kg + 1] = 2.0;  // rates of genes 2 and 3
    r->x[kg + 2] = 3.0;                  // kappa
    const double shapes[] = {0.3, 1.0, 4.0};
    for (int g = 0; g < 3; g++) r->x[kg + 2 + r->com.nrate + g] = shapes[g];
    std::vector<double> site(r->data.npatt, 0.0);
    const double got = -pattern_log_likelihoods(*r->ctx, r->x.data(), r->com.np, site);
    const auto Q = testing::reference_model(HKY85, {3.0}, r->data.pi).Q;
    const Reference ref = same_everywhere(Q, r->data.pi);
    double want = 0;
    for (int h = 0; h < r->data.npatt; h++) {
      const int g = gene_of(*r, h);
      RateClasses c;
      GammaCategories(c.freqK.data(), c.rK.data(), shapes[g], shapes[g], 4);
      double f = 0;
      for (int k = 0; k < 4; k++) f += 0.25 * site_reference(*r, ref, h, g, c.rK[k]);
      EXPECT_NEAR(site[h], std::log(f), 1e-9 * std::fabs(std::log(f))) << "pattern " << h;
      want += r->data.pattern_weight[h] * std::log(f);
    }
    expect_relative(got, want);
  }
}

// ---- Non-homogeneous models. ----

class NonHomogeneous : public ::testing::TestWithParam<int> {};

TEST_P(NonHomogeneous, MatchTheReferenceWithNodeValues) {
  const int nhomo = GetParam();
  auto r = make_run(kUnrooted5, 5, 20, 1, true, 80 + nhomo);
  r->com.model = HKY85;
  r->com.kappa = 2;
  r->com.nhomo = nhomo;
  prepare(*r);
  std::mt19937 rng(9);
  random_branches(*r, rng);
  const TreeState& t = *r->tree;
  const int ks = r->com.ntime, kf = ks + r->com.nrate;
  std::uniform_real_distribution<double> u(-0.7, 0.7), kap(0.5, 4);
  for (int i = 0; i < r->com.nrate; i++) r->x[ks + i] = kap(rng);
  for (int i = 0; i < 3 * r->ctx->layout.nfreq_sets; i++) r->x[kf + i] = u(rng);
  const int expected_sets[] = {0, 1, 0, 5 + 1 + 1, t.tree.nnode};
  EXPECT_EQ(r->ctx->layout.nfreq_sets, expected_sets[nhomo]);
  const double got = -evaluate_likelihood(*r->ctx, r->x.data(), r->com.np);

  auto freqs = [&](int set) {
    const double* f = r->x.data() + kf + 3 * set;
    const double s = 1 + std::exp(f[0]) + std::exp(f[1]) + std::exp(f[2]);
    return std::array<double, 4>{std::exp(f[0]) / s, std::exp(f[1]) / s, std::exp(f[2]) / s, 1 / s};
  };
  auto set_of = [&](int v) {
    if (nhomo == 4) return v;
    if (v < 5) return v;
    return v == t.tree.root ? 6 : 5;
  };
  Reference ref;
  ref.q_of = [&](int v, int) {
    const double kappa = nhomo >= 2 ? r->x[ks + t.nodes[v].branch_no] : r->x[ks];
    const auto pi = nhomo >= 3 ? freqs(set_of(v)) : nhomo == 1 ? freqs(0) : r->data.pi;
    return testing::reference_model(HKY85, {kappa, kappa}, pi).Q;
  };
  ref.root_pi = [&](int) {
    return nhomo >= 3 ? freqs(set_of(t.tree.root)) : nhomo == 1 ? freqs(0) : r->data.pi;
  };
  expect_relative(got, reference_lnL(*r, ref));
}

INSTANTIATE_TEST_SUITE_P(Nhomo, NonHomogeneous, ::testing::Values(1, 2, 3, 4));

// ---- Clocks: ages and rates turned into branch lengths. ----

TEST(Clocks, GlobalClockAgesGiveTheDesignedBranchLengths) {
  auto r = make_run(kRooted4, 4, 12, 1, true, 90);
  r->com.model = K80;
  r->com.kappa = 2;
  r->com.clock = 1;
  r->data.pi = {0.25, 0.25, 0.25, 0.25};
  prepare(*r);
  EXPECT_EQ(r->com.ntime, 3);  // internal nodes of a rooted 4-tip tree
  // Starting values: root age 1, proportions 0.8: the root's internal children are 0.8 old.
  const TreeState& t = *r->tree;
  TimesToBranches(*r->ctx, r->x.data());
  for (int i = 0; i < t.nodes[t.tree.root].nchild; i++)
    EXPECT_DOUBLE_EQ(t.nodes[t.nodes[t.tree.root].child[i]].age, 0.8);
  r->x[0] = 0.9, r->x[1] = 0.5, r->x[2] = 0.25;
  const double got = -evaluate_likelihood(*r->ctx, r->x.data(), r->com.np);
  // Tips t1,t2 join at 0.45, t3,t4 at 0.225 below a root of age 0.9.
  const double expected[] = {0.45, 0.45, 0.225, 0.225};
  for (int i = 0; i < 4; i++) EXPECT_NEAR(t.nodes[i].blength, expected[i], 1e-15);
  const auto Q = testing::reference_model(K80, {r->x[3], 0}, r->data.pi).Q;
  const Reference ref = same_everywhere(Q, std::array<double, 4>{0.25, 0.25, 0.25, 0.25});
  expect_relative(got, reference_lnL(*r, ref));
}

/// lnL of a JC69 run by brute force over the branch lengths the program installed.
double jc69_reference(const TestRun& r) {
  const auto Q = testing::reference_model(JC69, {1, 1}, r.data.pi).Q;
  const Reference ref = same_everywhere(Q, std::array<double, 4>{0.25, 0.25, 0.25, 0.25});
  return reference_lnL(r, ref);
}

std::unique_ptr<TestRun> jc69_clock_run(const std::string& text, int ns, int clock, unsigned seed) {
  auto r = make_run(text, ns, 12, 1, true, seed);
  r->com.model = JC69;
  r->com.fix_kappa = 1;
  r->com.kappa = 1;
  r->com.clock = clock;
  r->data.pi = {0.25, 0.25, 0.25, 0.25};
  return r;
}

TEST(Clocks, GlobalClockProportionsCompoundDownTheTree) {
  auto r = jc69_clock_run("(((t1,t2),t3),(t4,t5));", 5, 1, 93);
  prepare(*r);
  TimesToBranches(*r->ctx, r->x.data());
  const TreeState& t = *r->tree;
  const int t1_parent = t.nodes[0].parent;
  EXPECT_DOUBLE_EQ(t.nodes[t.nodes[t1_parent].parent].age, 0.8);
  EXPECT_DOUBLE_EQ(t.nodes[t1_parent].age, 0.8 * 0.8);
}

TEST(Clocks, LocalClockMultipliesMarkedBranches) {
  auto r = jc69_clock_run("((t1,t2) #1,(t3,t4));", 4, 2, 91);
  prepare(*r);
  EXPECT_EQ(r->ctx->layout.nbranch_classes, 2);
  EXPECT_EQ(r->com.ntime, 3 + 2 - 1);
  r->x[0] = 0.6, r->x[1] = 0.5, r->x[2] = 0.5, r->x[3] = 3.0;
  const double got = -evaluate_likelihood(*r->ctx, r->x.data(), r->com.np);
  const TreeState& t = *r->tree;
  const int marked = t.nodes[0].parent;  // the clade (t1,t2) carries mark 1
  EXPECT_NEAR(t.nodes[marked].blength, 3.0 * (0.6 - 0.3), 1e-15);
  EXPECT_NEAR(t.nodes[0].blength, 0.3, 1e-15);
  expect_relative(got, jc69_reference(*r));
}

TEST(Clocks, LocalClockAsksForTheClassOfEveryBranchWhenTheTreeHasNoMarks) {
  auto r = jc69_clock_run(kRooted4, 4, 2, 94);
  // Six branches in preorder: (t1,t2) clade, t1, t2, (t3,t4) clade, t3, t4.
  std::FILE* answers = testing::stream_with("0 0 0 1 1 1\n");
  std::FILE* shown = std::tmpfile();
  r->console = Console{shown, answers};
  prepare(*r);
  const std::string text = testing::slurp_stream(shown);
  std::fclose(answers);
  std::fclose(shown);
  EXPECT_NE(text.find("Branch  1:  5..6 ? "), std::string::npos) << text;
  EXPECT_NE(text.find("\n\n2 rates for branches. "), std::string::npos);
  EXPECT_EQ(r->ctx->layout.nbranch_classes, 2);
  const TreeState& t = *r->tree;
  EXPECT_EQ(r->ctx->layout.branch_class[t.nodes[2].parent], 1);
  EXPECT_EQ(r->ctx->layout.branch_class[t.nodes[0].parent], 0);
}

TEST(Clocks, DatedTipsSetAgesBoundsAndTheLikelihood) {
  auto r = jc69_clock_run(kRooted4, 4, 3, 92);
  r->data.seq_names = {"a_1990", "b_2000", "c_1980.5", "d_2000"};
  TipDates(*r->ctx);
  EXPECT_NEAR(r->tree->nodes[0].age, 0.10, 1e-12);
  EXPECT_NEAR(r->tree->nodes[2].age, 0.195, 1e-12);
  prepare(*r);
  EXPECT_EQ(r->com.ntime, 3 + 1);
  const TreeState& t = *r->tree;
  // The clade (a, b) cannot be younger than a.
  EXPECT_NEAR(r->ctx->layout.lower_age[t.nodes[0].parent], 0.10, 1e-12);
  // Nor can the root be younger than its oldest tip, c.
  std::vector<std::array<double, 2>> xb(r->com.np);
  ParamBounds(*r->ctx, r->com.np, xb);
  EXPECT_NEAR(xb[0][0], 0.195 + 5e-5, 1e-12);
  r->x[0] = 0.5, r->x[1] = 0.5, r->x[2] = 0.5, r->x[3] = 2.0;
  const double got = -evaluate_likelihood(*r->ctx, r->x.data(), r->com.np);
  const int ab = t.nodes[0].parent;
  EXPECT_NEAR(t.nodes[ab].age, 0.10 + 0.5 * (0.5 - 0.10), 1e-12);
  EXPECT_NEAR(t.nodes[0].blength, 2.0 * (t.nodes[ab].age - 0.10), 1e-12);
  expect_relative(got, jc69_reference(*r));
}

// ---- Parameter counts of the designed layouts. ----

TEST(ParameterCounts, DesignedLayouts) {
  {
    auto r = make_run(kUnrooted5, 5, 8, 1, true, 100);
    r->com.model = HKY85, r->com.alpha = 0.5, r->com.fix_alpha = 0;
    prepare(*r);
    EXPECT_EQ(r->com.np, r->tree->tree.nbranch + 2);
  }
  {
    auto r = make_run(kUnrooted5, 5, 9, 3, true, 101);
    r->com.model = TN93, r->com.Mgene = 3;
    prepare(*r);
    EXPECT_EQ(r->com.np, r->tree->tree.nbranch + 8);
  }
  {
    auto r = make_run(kUnrooted5, 5, 8, 1, true, 102);
    r->com.model = HKY85, r->com.nhomo = 4;
    prepare(*r);
    EXPECT_EQ(r->ctx->layout.nfreq_sets, r->tree->tree.nnode);
  }
  {
    auto r = make_run(kUnrooted5, 5, 8, 1, true, 103);
    r->com.model = HKY85, r->com.nparK = 4, r->com.ncatG = 3, r->com.alpha = 0.5;
    prepare(*r);
    const int np = r->com.np;
    EXPECT_EQ(np, r->tree->tree.nbranch + 1 + 2 + 6);
    std::vector<std::array<double, 2>> xb(np);
    ParamBounds(*r->ctx, np, xb);
    for (int i = np - 8; i < np; i++) {
      const bool rate = i < np - 6;
      EXPECT_EQ(xb[i][0], rate ? 1e-5 : -19);
      EXPECT_EQ(xb[i][1], rate ? 999 : 9);
    }
  }
}

std::string balanced_text(int lo, int hi);

// The parameter vector is sized by the data, so a layout of more than the 1109 values the
// quasi-Newton optimiser takes fits in it; the fit then refuses to hand them all to ming2 before
// it evaluates anything.
TEST(ParameterCounts, MoreThanTheQuasiNewtonTakesIsRefusedBeforeTheFit) {
  auto r = make_run(balanced_text(1, 300), 300, 4, 1, true, 105);
  r->com.model = K80;
  r->com.nhomo = 2;  // one kappa per branch: 598 + 598 parameters
  r->x.assign(static_cast<size_t>(max_param_count(r->data)), -7.0);
  prepare(*r);
  ASSERT_EQ(r->com.np, 2 * r->tree->tree.nbranch);
  FitSpace space;
  set_fit_bounds(*r->ctx, r->com.np, space);
  const int calls = r->opt.LikelihoodCalls;
  try {
    fit_tree(*r->ctx, r->x.data(), r->com.np, 1, FitRequest{}, space);
    ADD_FAILURE() << "np " << r->com.np << " handed to ming2";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.message(), "raise NP and recompile");
  }
  EXPECT_EQ(r->opt.LikelihoodCalls, calls);
}

// In.tavlik: every value must be a number, and fixed values values the model can take.
TEST(InitialValues, ValuesAreCheckedBeforeUse) {
  struct Case {
    const char* text;
    int model, nhomo;
    const char* message;  // "" when accepted
  };
  const Case cases[] = {
      {"0.1 0.2 0.3 0.4 0.5 0.6 0.7 nan\n", HKY85, 0, "in.tavlik: value #8 (nan) is not a number"},
      {"-1 0.1 0.2 0.3 0.4 0.5 0.6 inf 4\n", HKY85, 0, "in.tavlik: value #8 (inf) is not a number"},
      {"-1 0.1 0.2 0.3 -0.4 0.5 0.6 0.7 4\n", HKY85, 0,
       "in.tavlik: value #5 (-0.4) is a branch length or time out of range: 0 to 1e6 accepted"},
      {"-1 0.1 0.2 0.3 0.4 0.5 0.6 0.7 0\n", HKY85, 0,
       "in.tavlik: value #9 (0) is a substitution rate out of range: above 0, up to 1e6 accepted"},
      {"-1 0.1 0.2 0.3 0.4 0.5 0.6 0.7 2e6\n", HKY85, 0,
       "in.tavlik: value #9 (2e+06) is a substitution rate out of range: up to 1e6 accepted"},
      {"-1 0.1 0.2 0.3 0.4 0.5 0.6 0.7 4 0.5 0.6 0.1\n", HKY85, 1,
       "in.tavlik: value #10 (0.5) is a base frequency out of range: 0 or above, three summing "
       "to 1 or less accepted"},
      {"-1 0.1 0.2 0.3 0.4 0.5 0.6 0.7 4 0.2 0.3 0.1\n", HKY85, 1, ""},
      {"-1 0.1 0.2 0.3 0.4 0.5 0.6 0.7 -5\n", F84, 0,
       "kappa = -5 for F84 in the initial-values file out of range: with these base "
       "frequencies, -0.300000 or above accepted"},
      {"-1 0.1 0.2 0.3 0.4 0.5 0.6 0.7 -0.2\n", F84, 0, ""},
      // Starting values are clamped later; only numbers are asked of them.
      {"0.1 0.2 0.3 -0.4 0.5 0.6 0.7 -3\n", HKY85, 0, ""},
  };
  // A tree search reads the substitution values once and keeps them fixed for the search: they
  // must be values the model can take, marker or not.
  for (const char* text : {"-0.1\n", "-1 -0.1\n"}) {
    auto r = make_run(kUnrooted5, 5, 8, 1, true, 107);
    r->com.model = HKY85;
    r->com.runmode = 3;
    testing::TempDir dir;
    testing::write_file(dir.file("in.tavlik"), text);
    std::FILE* f = std::fopen(dir.file("in.tavlik").c_str(), "r");
    r->ctx->initials = f;
    std::string message;
    try {
      prepare(*r);
    } catch (const ProgramExit& e) {
      message = e.message();
    }
    std::fclose(f);
    EXPECT_EQ(message.rfind("in.tavlik: value #", 0), 0u) << text << message;
    EXPECT_NE(message.find("(-0.1) is a substitution rate out of range"), std::string::npos)
        << message;
  }
  for (const Case& c : cases) {
    auto r = make_run(kUnrooted5, 5, 8, 1, true, 106);
    r->com.model = c.model;
    r->com.nhomo = c.nhomo;
    testing::TempDir dir;
    testing::write_file(dir.file("in.tavlik"), c.text);
    std::FILE* f = std::fopen(dir.file("in.tavlik").c_str(), "r");
    r->ctx->initials = f;
    std::string message;
    try {
      prepare(*r);
    } catch (const ProgramExit& e) {
      message = e.message();
    }
    std::fclose(f);
    EXPECT_EQ(message, c.message) << c.text;
  }
}

TEST(InitialValues, MinusOneFixesEveryValueAsNatural) {
  auto r = make_run(kUnrooted5, 5, 8, 1, true, 104);
  r->com.model = HKY85;
  testing::TempDir dir;
  testing::write_file(dir.file("in.tavlik"), "-1 0.1 0.2 0.3 0.4 0.5 0.6 0.7 4.5\n");
  std::FILE* f = std::fopen(dir.file("in.tavlik").c_str(), "r");
  r->ctx->initials = f;
  prepare(*r);
  std::fclose(f);
  EXPECT_EQ(r->ctx->layout.natural_params, 1);
  EXPECT_EQ(r->com.np, 8);
  for (int i = 0; i < 7; i++) EXPECT_DOUBLE_EQ(r->x[i], 0.1 * (i + 1));
  EXPECT_DOUBLE_EQ(r->x[7], 4.5);
}

// ---- Large trees, incremental evaluation, kernels. ----

std::string balanced_text(int lo, int hi) {
  if (lo == hi) return tip_name(lo);
  const int mid = (lo + hi) / 2;
  std::string text = "(";
  text += balanced_text(lo, mid);
  text += ',';
  text += balanced_text(mid + 1, hi);
  text += ')';
  return text;
}

/// A tree whose root joins balanced clades of the tips up to each of `ends` in turn (the last
/// end is the number of tips): clades of more than 201 tips are rescaled.
std::string clades_text(std::initializer_list<int> ends) {
  std::string text = "(";
  int first = 1;
  for (int end : ends) {
    if (first > 1) text += ',';
    text += balanced_text(first, end);
    first = end + 1;
  }
  return text + ");";
}

TEST(LargeTree, RescaledLikelihoodEqualsLogSpacePruning) {
  const int ns = 300;
  // The clade of 250 tips is rescaled; the tree has 300.
  const std::string text = clades_text({250, ns});
  auto r = make_run(text, ns, 40, 1, true, 120);
  r->com.model = HKY85;
  r->com.kappa = 2;
  prepare(*r);
  EXPECT_GT(r->ctx->store.nscale, 0);
  std::mt19937 rng(5);
  random_branches(*r, rng);
  r->x[r->com.ntime] = 2.0;
  const double got = -evaluate_likelihood(*r->ctx, r->x.data(), r->com.np);
  const RefTree t = ref_tree(*r);
  const auto Q = testing::reference_model(HKY85, {2.0, 0}, r->data.pi).Q;
  std::vector<std::vector<double>> P(t.nnodes());
  for (int v = 0; v < t.nnodes(); v++)
    if (v != t.root) P[v] = testing::matrix_exponential(Q, 4, t.blength[v]);
  const BranchMatrix pmat = [&](int v, double, double out[16]) {
    std::copy(P[v].begin(), P[v].end(), out);
  };
  double want = 0;
  for (int h = 0; h < r->data.npatt; h++) {
    std::vector<TipVector> tips(ns);
    for (int i = 0; i < ns; i++) tips[i] = r->tips[i][h];
    want += r->data.pattern_weight[h] *
            testing::log_space_site_likelihood(t, tips, r->data.pi.data(), pmat);
  }
  expect_relative(got, want, 1e-9);
}

TEST(LargeTree, RescaledGammaClassesOfNoLikelihoodAddNothing) {
  // 450 tips in clades of 250 (rescaled) and 200 (not). With alpha 0.2 the lowest class's rate
  // is so small that the random columns have no likelihood in it: its partials are 0 in both
  // clades, and in most columns every class's log-likelihood is below -661. That class must add
  // nothing, whatever the scale factors of its partials are (at the floor of 1e-70 with the
  // clade's factor of e^-500 it would be e^-661 and outweigh the others): in the mixture of
  // independent sites, and in the chain of classes along the sites (rho 0.5), whose ratios to
  // the first class would overflow.
  const int ns = 450;
  const std::string text = clades_text({250, ns});
  for (const double rho : {0.0, 0.5}) {
    auto r = make_run(text, ns, 30, 1, true, 121);
    r->com.model = HKY85;
    r->com.kappa = 2;
    r->com.alpha = 0.2;
    r->com.fix_alpha = 1;
    r->com.ncatG = 4;
    r->com.rho = rho;
    r->com.fix_rho = 1;
    r->x.assign(static_cast<size_t>(max_param_count(r->data)), 0.0);
    prepare(*r);
    ASSERT_GT(r->ctx->store.nscale, 0);
    std::mt19937 rng(6);
    random_branches(*r, rng);
    r->x[r->com.ntime] = 2.0;
    const double got = -evaluate_likelihood(*r->ctx, r->x.data(), r->com.np);
    const RefTree t = ref_tree(*r);
    const auto Q = testing::reference_model(HKY85, {2.0, 0}, r->data.pi).Q;
    // The reference asks for P at the branch's length times the class rate.
    const BranchMatrix pmat = [&](int, double length, double out[16]) {
      const auto P = testing::matrix_exponential(Q, 4, length);
      std::copy(P.begin(), P.end(), out);
    };
    const auto& classes = r->ctx->classes;
    const SequenceData& d = r->data;
    // Per pattern, each class's log-likelihood by log-space pruning.
    std::vector<std::array<double, 4>> L(d.npatt);
    int deep = 0;
    for (int h = 0; h < d.npatt; h++) {
      std::vector<TipVector> tips(ns);
      for (int i = 0; i < ns; i++) tips[i] = r->tips[i][h];
      for (int k = 0; k < 4; k++)
        L[h][k] = testing::log_space_site_likelihood(t, tips, d.pi.data(), pmat, classes.rK[k]);
      deep += std::log(0.25) + *std::max_element(L[h].begin(), L[h].end()) < -661;
    }
    EXPECT_GE(deep, 10) << "patterns whose every class lies below e^-661";
    double want = 0;
    if (rho == 0) {
      for (int h = 0; h < d.npatt; h++) {
        const double top = *std::max_element(L[h].begin(), L[h].end());
        double sum = 0;
        for (int k = 0; k < 4; k++) sum += classes.freqK[k] * std::exp(L[h][k] - top);
        want += d.pattern_weight[h] * (top + std::log(sum));
      }
    } else {
      // The chain from the first site, each site's classes relative to its largest.
      std::array<double, 4> a{}, next{};
      for (int i = 0; i < d.ls; i++) {
        const auto& l = L[d.site_pattern[i]];
        const double top = *std::max_element(l.begin(), l.end());
        want += top;
        for (int k = 0; k < 4; k++) {
          double into = i == 0 ? 1 : 0;
          for (int j = 0; i > 0 && j < 4; j++) into += classes.MK[k * 4 + j] * a[j];
          next[k] = std::exp(l[k] - top) * into;
        }
        double sum = 0;
        for (double v : next) sum += v;
        for (int k = 0; k < 4; k++) a[k] = next[k] / sum;
        want += std::log(sum);
      }
      double last = 0;
      for (int k = 0; k < 4; k++) last += classes.freqK[k] * a[k];
      want += std::log(last);
    }
    expect_relative(got, want, 1e-9);
  }
}

TEST(LargeTree, ParameterVectorHoldsTheLargestLayoutOf700Sequences) {
  // Beyond the 1109 values a vector used to hold: a kappa and a frequency set per node.
  const int ns = 700;
  const std::string text = clades_text({300, 600, ns});
  auto r = make_run(text, ns, 30, 1, true, 700);
  r->com.model = HKY85;
  r->com.kappa = 2;
  r->com.nhomo = 4;
  r->x.assign(static_cast<size_t>(max_param_count(r->data)), 0.0);
  prepare(*r);
  const int nbranch = r->tree->tree.nbranch, nnode = r->tree->tree.nnode;
  EXPECT_EQ(r->com.np, nbranch + nbranch + 3 * nnode);
  EXPECT_GT(r->com.np, kMaxParams);
  EXPECT_LE(r->com.np, static_cast<int>(r->x.size()));
  std::mt19937 rng(7);
  random_branches(*r, rng);
  for (int i = 0; i < r->com.nrate; i++) r->x[r->com.ntime + i] = 2;
  const double lnL = -evaluate_likelihood(*r->ctx, r->x.data(), r->com.np);
  EXPECT_TRUE(std::isfinite(lnL));
  EXPECT_LT(lnL, 0);
}

TEST(Incremental, EqualsFullEvaluationBitForBitOverARandomWalk) {
  for (const double alpha : {0.0, 0.5}) {
    auto inc = make_run(balanced_text(1, 24) + ";", 24, 60, 2, false, 130);
    auto full = make_run(balanced_text(1, 24) + ";", 24, 60, 2, false, 130);
    for (TestRun* r : {inc.get(), full.get()}) {
      r->com.model = HKY85;
      r->com.alpha = alpha;
      r->com.fix_alpha = alpha > 0 ? 0 : 1;
      prepare(*r);
    }
    full->ctx->store.incremental = false;
    std::mt19937 rng(3);
    std::vector<double> x(inc->com.np, 0.1);
    x[inc->com.ntime] = 1.2;      // gene rate
    x[inc->com.ntime + 1] = 3.0;  // kappa
    if (alpha > 0) x.back() = 0.5;
    std::uniform_int_distribution<int> which(0, inc->com.np - 1);
    std::uniform_real_distribution<double> step(0.8, 1.25);
    for (int i = 0; i < 200; i++) {
      // Mostly one branch at a time, as a gradient does; now and then another parameter.
      const int k = i % 10 == 9 ? which(rng) : which(rng) % inc->com.ntime;
      x[k] *= step(rng);
      const double a = evaluate_likelihood(*inc->ctx, x.data(), inc->com.np);
      const double b = evaluate_likelihood(*full->ctx, x.data(), full->com.np);
      ASSERT_EQ(a, b) << "step " << i << " alpha " << alpha;
    }
  }
}

/// Tips t1..t40 joined one by one to a growing subtree: the deepest nesting.
std::string caterpillar_40_text() {
  std::string text = "(t1,t2)";
  for (int i = 3; i <= 40; i++) {
    text.insert(text.begin(), '(');
    text += ",t";
    text += std::to_string(i);
    text += ')';
  }
  return text + ';';
}

/// 300 tips in two balanced subtrees of 250 and 50, the larger rescaled.
std::string rescaled_300_text() {
  return clades_text({250, 300});
}

// An evaluation that keeps no partials works in a few scratch slots, each taken again once the
// node that used it has been read by its parent: the same numbers as keeping every node's
// partials, on a rescaled balanced tree, a caterpillar (the deepest nesting a slot survives)
// and a tree with a node of four children, over more than one pattern block.
TEST(Scratch, FewSlotsGiveTheNumbersOfKeptPartials) {
  struct Shape {
    std::string text;
    int ns;
    bool clean;
    int max_slots;
  };
  const std::vector<Shape> shapes = {
      {rescaled_300_text(), 300, true, 12},
      {caterpillar_40_text(), 40, false, 3},
      {"((t1,t2,t3,t4),(t5,(t6,t7)),t8,(t9,t10));", 10, true, 4},
  };
  for (const Shape& shape : shapes) {
    auto kept = make_run(shape.text, shape.ns, 300, 1, shape.clean, 150);
    auto scratch = make_run(shape.text, shape.ns, 300, 1, shape.clean, 150);
    for (TestRun* r : {kept.get(), scratch.get()}) {
      r->com.model = HKY85;
      r->com.alpha = 0.5;
      r->com.fix_alpha = 0;
      prepare(*r);
      r->ctx->store.incremental = false;
    }
    scratch->ctx->store.keep_partials = false;
    std::mt19937 rng(8);
    random_branches(*kept, rng);
    std::vector<double> x(kept->x.begin(), kept->x.begin() + kept->com.np);
    x[kept->com.ntime] = 3.0;
    x[kept->com.ntime + 1] = 0.5;
    std::vector<double> a(kept->data.npatt), b(kept->data.npatt);
    const double fa = pattern_log_likelihoods(*kept->ctx, x.data(), kept->com.np, a);
    const double fb = pattern_log_likelihoods(*scratch->ctx, x.data(), scratch->com.np, b);
    EXPECT_EQ(fa, fb) << shape.text;
    EXPECT_EQ(a, b) << shape.text;
    const LikelihoodStorage& st = scratch->ctx->store;
    EXPECT_GT(st.nscratch_slots, 0) << shape.text;
    EXPECT_LE(st.nscratch_slots, shape.max_slots) << shape.text;
    EXPECT_LT(st.nscratch_slots, st.nblocks) << shape.text;
    if (shape.ns == 300) {
      EXPECT_GT(st.nscale, 0);
    }
  }
}

// Columns repeated below a node are computed once in an evaluation in scratch: every pattern's
// log-likelihood is bit for bit that of computing every pattern at every node (repeats off) and
// that of the kept partials, on data whose columns agree over many tips, for a rescaled tree of
// 300 tips, a caterpillar with ambiguities over two genes on three threads, and a node of four
// children; then again after the root is moved (the path's nodes get new children) and after two
// tips change places (the same node numbers, another tree). The small clades' partials come from
// their columns over the whole alignment (wide classes), read by row by a parent without them and
// by column class by a parent with them; the rescaled tree has both with clean tips, a balanced
// tree of 64 tips with ambiguities over two genes on three threads (where only clades of far
// fewer wide than block classes take them) has the first with tips read as vectors and a gene's
// matrices applied to the other gene's columns too.
TEST(SiteRepeats, CompactEvaluationsGiveEveryPatternsNumbers) {
  struct Shape {
    std::string text;
    int ns, npatt, ngene;
    bool clean;
    double consensus;
    int threads;
    double most_columns;  // of the patterns, at the compact nodes
  };
  const std::vector<Shape> shapes = {
      {rescaled_300_text(), 300, 700, 1, true, 0.9, 1, 0.5},
      {caterpillar_40_text(), 40, 400, 2, false, 0.85, 3, 0.9},
      {"((t1,t2,t3,t4),(t5,(t6,t7)),t8,(t9,t10));", 10, 300, 1, true, 0.7, 1, 0.5},
      {balanced_text(1, 64) + ";", 64, 4000, 2, false, 0.85, 3, 0.5},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.ns);
    std::vector<std::unique_ptr<TestRun>> runs;
    for (int i = 0; i < 3; i++) {
      runs.push_back(make_run(shape.text, shape.ns, shape.npatt, shape.ngene, shape.clean, 150,
                              shape.consensus));
      TestRun& r = *runs.back();
      r.com.model = HKY85;
      r.com.alpha = 0.5;
      r.com.fix_alpha = 0;
      r.com.nthreads = shape.threads;
      prepare(r);
      r.ctx->store.incremental = false;
      r.ctx->store.min_parallel_work = 0;
    }
    // 0: kept partials; 1: scratch, repeated columns once; 2: scratch, every pattern.
    runs[1]->ctx->store.keep_partials = false;
    runs[2]->ctx->store.keep_partials = false;
    runs[2]->ctx->store.repeats.enabled = false;
    std::mt19937 rng(8);
    random_branches(*runs[0], rng);
    std::vector<double> x(runs[0]->x.begin(), runs[0]->x.begin() + runs[0]->com.np);
    x[runs[0]->com.ntime] = 3.0;
    x[runs[0]->com.ntime + 1] = 0.5;
    auto compare = [&](const char* when) {
      std::vector<std::vector<double>> site(3, std::vector<double>(shape.npatt));
      std::vector<double> lnL(3);
      for (int i = 0; i < 3; i++)
        lnL[i] = pattern_log_likelihoods(*runs[i]->ctx, x.data(), runs[i]->com.np, site[i]);
      EXPECT_EQ(lnL[1], lnL[0]) << when;
      EXPECT_EQ(lnL[2], lnL[0]) << when;
      EXPECT_EQ(site[1], site[0]) << when;
      EXPECT_EQ(site[2], site[0]) << when;
      // The repeats were used: nodes stored compact, with far fewer columns than patterns.
      const SiteRepeats& R = runs[1]->ctx->store.repeats;
      const TreeState& t = *runs[1]->tree;
      long columns = 0, patterns = 0;
      for (int v = 0; v < t.tree.nnode; v++) {
        if (t.nodes[v].nchild == 0 || !R.compact[v]) continue;
        for (int b = 0; b < R.nblocks; b++) columns += R.classes(v, b);
        patterns += shape.npatt;
      }
      EXPECT_TRUE(R.compact_pass) << when;
      EXPECT_GT(patterns, 0) << when;
      EXPECT_LT(static_cast<double>(columns), shape.most_columns * patterns) << when;
      int by_row = 0, by_class = 0;
      for (int v : R.wide_list) (R.wide_role[v] == 1 ? by_row : by_class)++;
      if (shape.ns >= 64) {
        EXPECT_GT(by_row, 0) << when;
      }
      if (shape.ns == 300) {
        EXPECT_GT(by_class, 0) << when;
      }
    };
    compare("first tree");
    for (auto& r : runs) MoveRootTo(*r->tree, shape.ns + 3, false);
    compare("root moved");
    for (auto& r : runs) {
      TreeState& t = *r->tree;
      std::swap(t.tree.branch_nodes[t.nodes[0].branch_no][1],
                t.tree.branch_nodes[t.nodes[shape.ns - 1].branch_no][1]);
      NodesFromBranches(t);
    }
    compare("two tips swapped");
    // A species added to a tree takes the number of a node that had children (the numbers above
    // it move up): what was recorded for that number must not count for the tip.
    for (auto& r : runs) {
      SiteRepeats& R = r->ctx->store.repeats;
      for (int v = 0; v < shape.ns && v < static_cast<int>(R.compact.size()); v++) {
        R.compact[v] = 1;
        R.wide[v] = 1;
        R.wide_role[v] = 1;
      }
    }
    compare("flags left on the tips");
  }
}

TEST(SiteRepeats, ClassesNumberTheDistinctColumnsInOrderOfFirstSight) {
  std::mt19937 rng(3);
  struct Case {
    int nh, alphabet;
  };
  for (const Case c : {Case{1, 4}, Case{17, 2}, Case{128, 3}, Case{128, 128}, Case{100, 1}}) {
    std::vector<std::uint8_t> a(c.nh), b(c.nh);
    std::vector<unsigned char> seq(c.nh);
    for (int i = 0; i < c.nh; i++) {
      a[i] = static_cast<std::uint8_t>(c.alphabet == 128 ? i : rng() % c.alphabet);
      b[i] = static_cast<std::uint8_t>(rng() % std::min(c.alphabet, 4));
      seq[i] = static_cast<unsigned char>("TCAGRY-?"[rng() % std::min(c.alphabet * 2, 8)]);
    }
    std::vector<std::int16_t> table(kRepeatTableSize, -1);
    std::vector<std::uint8_t> slot(c.nh), first(c.nh);
    // Brute force: a column's class is the number of distinct columns seen before its first.
    auto check = [&](int n, auto same) {
      int classes = 0;
      for (int i = 0; i < c.nh; i++) {
        int j = 0;
        while (!same(i, j)) j++;
        if (j == i) {
          ASSERT_EQ(slot[i], classes);
          ASSERT_EQ(first[classes], i);
          classes++;
        } else {
          ASSERT_EQ(slot[i], slot[j]);
        }
      }
      EXPECT_EQ(n, classes);
      for (std::int16_t e : table) ASSERT_EQ(e, -1);
    };
    const int pairs =
        number_pair_columns(a.data(), b.data(), c.nh, slot.data(), first.data(), table.data());
    check(pairs, [&](int i, int j) { return a[i] == a[j] && b[i] == b[j]; });
    const int tips = number_tip_columns(seq.data(), c.nh, slot.data(), first.data(),
                                        table.data() + kRepeatBlock * kRepeatBlock);
    check(tips, [&](int i, int j) { return seq[i] == seq[j]; });
  }
}

TEST(Kernels, ScalarAndVectorisedAgree) {
  auto a = make_run(balanced_text(1, 16) + ";", 16, 80, 1, true, 140);
  auto b = make_run(balanced_text(1, 16) + ";", 16, 80, 1, true, 140);
  for (TestRun* r : {a.get(), b.get()}) {
    r->com.model = TN93;
    r->com.alpha = 0.4;
    r->com.fix_alpha = 0;
    prepare(*r);
  }
  b->ctx->store.kernel = &scalar_kernel();
  std::vector<double> x(a->com.np, 0.2);
  x[a->com.ntime] = 2, x[a->com.ntime + 1] = 0.7;
  const double fa = evaluate_likelihood(*a->ctx, x.data(), a->com.np);
  const double fb = evaluate_likelihood(*b->ctx, x.data(), b->com.np);
  EXPECT_NEAR(fa, fb, 1e-12 * std::fabs(fb));
}

TEST(Rerooting, EveryInteriorRootGivesTheSameLikelihood) {
  for (const bool clean : {true, false}) {
    auto r = make_run(balanced_text(1, 8) + ";", 8, 30, 2, clean, 160);
    r->com.model = HKY85;
    r->com.Mgene = 2;
    r->com.alpha = 0.6;
    r->com.fix_alpha = 0;
    prepare(*r);
    std::mt19937 rng(161);
    random_branches(*r, rng);
    r->x[r->com.ntime + 1] = 3;  // kappa, after the gene rate
    const double want = evaluate_likelihood(*r->ctx, r->x.data(), r->com.np);
    const int old_root = r->tree->tree.root;
    for (int k = r->data.ns; k < r->tree->tree.nnode; k++) {
      MoveRootTo(*r->tree, k, false);
      AssignPartials(*r->ctx);
      const double got = evaluate_likelihood(*r->ctx, r->x.data(), r->com.np);
      EXPECT_NEAR(got, want, 1e-10 * want) << "root " << k + 1 << (clean ? " clean" : " ambiguous");
      MoveRootTo(*r->tree, old_root, false);
    }
  }
}

TEST(PatternLogLikelihoods, WeightedSumIsTheLikelihood) {
  auto r = make_run(kUnrooted5, 5, 12, 1, true, 150);
  r->com.model = K80;
  r->data.pattern_weight[3] = 0;  // a pattern of weight 0 gets no value
  prepare(*r);
  std::vector<double> x(r->com.np, 0.15);
  x[r->com.ntime] = 2;
  constexpr double kUntouched = 12345;
  std::vector<double> site(r->data.npatt, kUntouched);
  ASSERT_TRUE(has_pattern_log_likelihoods(*r->ctx));
  const double lnL = -pattern_log_likelihoods(*r->ctx, x.data(), r->com.np, site);
  EXPECT_EQ(lnL, -evaluate_likelihood(*r->ctx, x.data(), r->com.np));
  double sum = 0;
  int count = 0;
  for (int h = 0; h < r->data.npatt; h++) {
    if (h == 3) {
      EXPECT_EQ(site[h], kUntouched);
      continue;
    }
    EXPECT_LT(site[h], 0);
    sum += r->data.pattern_weight[h] * site[h];
    count++;
  }
  EXPECT_EQ(count, 11);
  EXPECT_NEAR(sum, lnL, 1e-9);
}

}  // namespace
}  // namespace tavlik
