// Marginal and joint reconstruction against a brute-force sum over every assignment of bases to
// the interior nodes, on small trees with and without gamma rates, with several genes and with
// ambiguous tips; ties; the consistency checks; the tree left as it was found.
#include "ancestral/ancestral_marginal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ancestral/ancestral_joint.h"
#include "ancestral/ancestral_test_util.h"
#include "base/fatal_error.h"
#include "likelihood/likelihood.h"
#include "likelihood/parameters.h"
#include "support/test_support.h"

namespace tavlik {
namespace {

using testing::AncestralReference;
using testing::AncestralRun;
using testing::Columns;

struct ReconstructionCase {
  const char* label;
  const char* tree;
  int ns;
  int npatt;
  int ngene;
  int Mgene;
  int model;
  double alpha;  // 0: one rate for all sites
  bool clean;
};

void PrintTo(const ReconstructionCase& c, std::ostream* os) {
  *os << c.label;
}

/// A run of the case at random branch lengths, gene rates and kappas, with its x.
std::unique_ptr<AncestralRun> case_run(const ReconstructionCase& c, unsigned seed) {
  const Columns cols = testing::random_columns(c.ns, c.npatt, c.ngene, c.clean, seed);
  auto r = testing::make_run(c.tree, c.ns, cols, c.clean, c.model);
  r->com.Mgene = c.Mgene;
  r->com.alpha = c.alpha;
  r->com.fix_alpha = c.alpha > 0 ? 0 : 1;
  r->com.ncatG = 4;
  if (c.Mgene == 3) std::fill(r->data.gene_pi.begin(), r->data.gene_pi.end(), r->data.pi);  // as the driver does for Mgene 3
  testing::prepare(*r);
  std::mt19937 rng(seed + 1);
  std::uniform_real_distribution<double> len(0.05, 0.6), rate(0.5, 2.0), kappa(0.8, 4.0);
  for (int b = 0; b < r->com.ntime; b++) r->x[b] = len(rng);
  const int ngr = r->ctx->layout.ngene_rates;
  for (int g = 0; g < ngr; g++) r->x[r->com.ntime + g] = rate(rng);
  for (int i = 0; i < r->com.nrate; i++) r->x[r->com.ntime + ngr + i] = kappa(rng);
  if (c.alpha > 0) r->x[r->com.np - 1] = 0.6;
  return r;
}

class Reconstruction : public ::testing::TestWithParam<ReconstructionCase> {};

TEST_P(Reconstruction, MarginalPosteriorsOfEveryInteriorNodeMatchTheBruteForceSum) {
  const ReconstructionCase c = GetParam();
  auto r = case_run(c, 7 + c.ns * 10 + c.ngene);
  const int ns = c.ns, npatt = c.npatt, nn = r->tree->tree.nnode;
  const double* x = r->x.data();
  std::vector<double> fh(npatt);
  double minus_lnL = 0;
  SiteLikelihoods(*r->ctx, x, &minus_lnL, fh.data());
  const TreeState before = *r->tree;

  MarginalReconstruction m;
  std::vector<std::vector<double>> node_prob(nn);
  ASSERT_EQ(
      reconstruct_marginal(*r->ctx, x, fh.data(), m,
                           [&](int k, const double* p) { node_prob[k].assign(p, p + 4 * npatt); }),
      0);
  EXPECT_NEAR(m.lnL, -minus_lnL, 1e-10 * minus_lnL);

  // The tree is back as it was: root, branch list and every node's values.
  const TreeState& after = *r->tree;
  ASSERT_EQ(after.tree.root, before.tree.root);
  for (int b = 0; b < before.tree.nbranch; b++)
    EXPECT_EQ(after.tree.branch_nodes[b], before.tree.branch_nodes[b]) << b;
  for (int v = 0; v < nn; v++) {
    EXPECT_EQ(after.nodes[v].blength, before.nodes[v].blength) << v;
    EXPECT_EQ(after.nodes[v].mark, before.nodes[v].mark) << v;
    EXPECT_EQ(after.nodes[v].parent, before.nodes[v].parent) << v;
  }

  const testing::GeneModel model = testing::gene_model(*r, x);
  for (int h = 0; h < npatt; h++) {
    const AncestralReference ref = testing::reference_of(*r, model, h);
    EXPECT_NEAR(fh[h], ref.likelihood, 1e-10 * ref.likelihood) << "pattern " << h;
    for (int k = ns; k < nn; k++) {
      ASSERT_EQ(node_prob[k].size(), 4u * npatt) << "node " << k + 1;
      int best = 0;
      for (int j = 0; j < 4; j++) {
        EXPECT_NEAR(node_prob[k][h * 4 + j], ref.posterior[k][j], 1e-10)
            << "node " << k + 1 << " pattern " << h << " base " << j;
        if (ref.posterior[k][j] > ref.posterior[k][best]) best = j;
      }
      // States tied up to rounding (symmetric models) are left to the tie tests below.
      bool tied = false;
      for (int j = 0; j < 4; j++)
        tied = tied || (j != best && ref.posterior[k][best] - ref.posterior[k][j] < 1e-9);
      const size_t at = static_cast<size_t>(k - ns) * npatt + h;
      if (!tied) {
        EXPECT_EQ(m.BestState[at], best) << "node " << k + 1 << " pattern " << h;
      }
      EXPECT_NEAR(m.BestProb[at], ref.posterior[k][best], 1e-10);
    }
  }

  // Accuracies from the best probabilities.
  for (int k = 0; k < nn - ns; k++) {
    double site = 0, seq = 1;
    for (int h = 0; h < npatt; h++) {
      const double p = m.BestProb[static_cast<size_t>(k) * npatt + h];
      site += r->data.pattern_weight[h] * p / r->data.ls;
      seq *= std::pow(p, r->data.pattern_weight[h]);
    }
    EXPECT_NEAR(m.site_accuracy[k], site, 1e-12);
    EXPECT_NEAR(m.sequence_accuracy[k], seq, 1e-12 * seq);
  }

  // The likelihood at the original root is unchanged by the visit of every root.
  const double again = evaluate_likelihood(*r->ctx, x, r->com.np);
  const double first = -minus_lnL;
  EXPECT_NEAR(-again, first, 1e-10 * std::fabs(first));
}

class JointReconstructionCases : public ::testing::TestWithParam<ReconstructionCase> {};

TEST_P(JointReconstructionCases, JointReconstructionIsTheBestAssignmentByBruteForce) {
  const ReconstructionCase c = GetParam();
  auto r = case_run(c, 7 + c.ns * 10 + c.ngene);
  const int ns = c.ns, npatt = c.npatt, nn = r->tree->tree.nnode;
  const double* x = r->x.data();
  std::vector<double> fh(npatt);
  double minus_lnL = 0;
  SiteLikelihoods(*r->ctx, x, &minus_lnL, fh.data());
  JointReconstruction joint;
  ASSERT_EQ(reconstruct_joint(*r->ctx, x, fh.data(), joint), 0);
  const testing::GeneModel model = testing::gene_model(*r, x);
  for (int h = 0; h < npatt; h++) {
    const AncestralReference ref = testing::reference_of(*r, model, h);
    for (int k = ns; k < nn; k++)
      EXPECT_EQ(joint.JointState[static_cast<size_t>(k - ns) * npatt + h], ref.joint[k])
          << "node " << k + 1 << " pattern " << h;
    EXPECT_NEAR(joint.JointProb[h], ref.joint_probability, 1e-10 * ref.joint_probability)
        << "pattern " << h;
  }
  // The partials it overwrote are recomputed by the next evaluation.
  EXPECT_NEAR(evaluate_likelihood(*r->ctx, x, r->com.np), minus_lnL, 1e-10 * minus_lnL);
}

const ReconstructionCase kUnrooted5{
    "unrooted5_HKY", "((t1,t2),t3,(t4,t5));", 5, 20, 1, 0, HKY85, 0, true};
const ReconstructionCase kRooted6{
    "rooted6_HKY", "(((t1,t2),t3),((t4,t5),t6));", 6, 16, 1, 0, HKY85, 0, true};
const ReconstructionCase kGenes3{
    "genes3_TN93_Mgene4", "((t1,t2),t3,(t4,t5));", 5, 24, 3, 4, TN93, 0, true};
const ReconstructionCase kGeneRates{
    "genes2_K80_rates_only", "((t1,t2),(t3,t4));", 4, 12, 2, 0, K80, 0, true};
const ReconstructionCase kThreeTips{"three_tips_HKY", "(t1,t2,t3);", 3, 10, 1, 0, HKY85, 0, true};

INSTANTIATE_TEST_SUITE_P(
    SmallTrees, Reconstruction,
    ::testing::Values(kUnrooted5, kRooted6, kGenes3, kGeneRates, kThreeTips,
                      ReconstructionCase{"rooted6_HKY_gamma", "(((t1,t2),t3),((t4,t5),t6));", 6, 16,
                                         1, 0, HKY85, 0.5, true},
                      ReconstructionCase{"genes2_HKY_gamma_Mgene2_ambiguous",
                                         "(t1,(t2,t3),((t4,t5),t6));", 6, 16, 2, 2, HKY85, 0.5,
                                         false},
                      ReconstructionCase{"genes3_HKY_gamma_Mgene3", "((t1,t2),t3,(t4,t5));", 5, 18,
                                         3, 3, HKY85, 0.4, true},
                      ReconstructionCase{"multifurcation_JC69_ambiguous", "(t1,t2,t3,(t4,t5,t6));",
                                         6, 14, 1, 0, JC69, 0, false}));

// The joint reconstruction needs one rate for all sites and clean data.
INSTANTIATE_TEST_SUITE_P(SmallTrees, JointReconstructionCases,
                         ::testing::Values(kUnrooted5, kRooted6, kGenes3, kGeneRates));

// ---- Ties resolve to the earlier state in T, C, A, G order. ----

/// Every branch of the run's tree gets length t.
void equal_branches(AncestralRun& r, double t) {
  for (int b = 0; b < r.com.ntime; b++) r.x[b] = t;
}

TEST(Ties, MarginalTieBetweenTAndCGivesT) {
  // Two tips T and C on equal branches: the node is T or C with exactly equal probability.
  auto r = testing::make_run("(t1,t2);", 2, Columns{{"TC"}, {1}, {0, 1}, {}}, true, JC69);
  testing::prepare(*r);
  equal_branches(*r, 0.2);
  std::vector<double> fh(1);
  double lnL = 0;
  SiteLikelihoods(*r->ctx, r->x.data(), &lnL, fh.data());
  MarginalReconstruction m;
  std::vector<double> p;
  reconstruct_marginal(*r->ctx, r->x.data(), fh.data(), m,
                       [&](int, const double* q) { p.assign(q, q + 4); });
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0], p[1]);
  EXPECT_GT(p[0], p[2]);
  EXPECT_EQ(m.BestState[0], 0);
}

TEST(Ties, MarginalTieBetweenAAndGWithAnAmbiguousTipGivesA) {
  auto r = testing::make_run("(t1,t2,t3);", 3, Columns{{"AGN"}, {1}, {0, 1}, {}}, false, JC69);
  testing::prepare(*r);
  equal_branches(*r, 0.3);
  std::vector<double> fh(1);
  double lnL = 0;
  SiteLikelihoods(*r->ctx, r->x.data(), &lnL, fh.data());
  MarginalReconstruction m;
  std::vector<double> p;
  reconstruct_marginal(*r->ctx, r->x.data(), fh.data(), m,
                       [&](int, const double* q) { p.assign(q, q + 4); });
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[2], p[3]);
  EXPECT_GT(p[2], p[0]);
  EXPECT_EQ(m.BestState[0], 2);
}

TEST(Ties, JointTieAtEveryLevelKeepsTheEarlierState) {
  // ((T,C),(T,C)) on equal branches: all-T and all-C at the three interior nodes are equally
  // probable, and at each clade T and C tie given the parent's state.
  auto r =
      testing::make_run("((t1,t2),(t3,t4));", 4, Columns{{"TCTC"}, {1}, {0, 1}, {}}, true, JC69);
  testing::prepare(*r);
  equal_branches(*r, 0.2);
  std::vector<double> fh(1);
  double lnL = 0;
  SiteLikelihoods(*r->ctx, r->x.data(), &lnL, fh.data());
  JointReconstruction joint;
  reconstruct_joint(*r->ctx, r->x.data(), fh.data(), joint);
  ASSERT_EQ(joint.JointState.size(), 3u);
  for (int k = 0; k < 3; k++) EXPECT_EQ(joint.JointState[k], 0) << "node " << k + 5;
  const testing::GeneModel model = testing::gene_model(*r, r->x.data());
  const AncestralReference ref = testing::reference_of(*r, model, 0);
  EXPECT_NEAR(joint.JointProb[0], ref.joint_probability, 1e-10);
}

TEST(ImpossibleData, APatternOfNoLikelihoodHasAJointProbabilityOfZeroNotANumber) {
  // Branch lengths of zero (as fixed from a tree file) make any change impossible: the pattern
  // TCTC has no likelihood at all, TTTT has all of it in the all-T assignment.
  auto r = testing::make_run("((t1,t2),(t3,t4));", 4, Columns{{"TCTC", "TTTT"}, {1, 1}, {0, 2}, {}},
                             true, JC69);
  testing::prepare(*r);
  equal_branches(*r, 0);
  std::vector<double> fh(2);
  double lnL = 0;
  SiteLikelihoods(*r->ctx, r->x.data(), &lnL, fh.data());
  ASSERT_EQ(fh[0], 0);
  JointReconstruction joint;
  reconstruct_joint(*r->ctx, r->x.data(), fh.data(), joint);
  EXPECT_EQ(joint.JointProb[0], 0);
  EXPECT_DOUBLE_EQ(joint.JointProb[1], 1);
  for (int k = 0; k < 3; k++) EXPECT_EQ(joint.JointState[static_cast<size_t>(k) * 2 + 1], 0);
}

TEST(ImpossibleData, APatternOfNoLikelihoodCountsAtTheFloorInEveryNodesLnL) {
  // As above: TCTC has no likelihood at branch lengths of zero. Each node's lnL counts it at the
  // likelihood's floor, as the fit does, with one rate and with rate classes.
  for (const double alpha : {0.0, 0.5}) {
    auto r = testing::make_run("((t1,t2),(t3,t4));", 4,
                               Columns{{"TCTC", "TTTT"}, {1, 1}, {0, 2}, {}}, true, JC69);
    r->com.alpha = alpha;
    r->com.ncatG = 4;
    testing::prepare(*r);
    equal_branches(*r, 0);
    std::vector<double> fh(2);
    double minus_lnL = 0;
    SiteLikelihoods(*r->ctx, r->x.data(), &minus_lnL, fh.data());
    const double expected = std::log(kZeroLikelihood) + std::log(0.25);
    EXPECT_NEAR(-minus_lnL, expected, 1e-9) << alpha;
    MarginalReconstruction m;
    int nodes = 0;
    ASSERT_EQ(reconstruct_marginal(*r->ctx, r->x.data(), fh.data(), m,
                                   [&](int, const double*) {
                                     EXPECT_NEAR(m.lnL, expected, 1e-9) << alpha;
                                     nodes++;
                                   }),
              0);
    EXPECT_EQ(nodes, 3);
  }
}

// ---- The consistency checks against the site likelihoods. ----

std::string failure_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const ProgramExit& e) {
    return e.message();
  }
  return "";
}

TEST(ConsistencyChecks, SiteLikelihoodsThatDisagreeEndTheRun) {
  for (const double alpha : {0.0, 0.5}) {
    const ReconstructionCase c{"", "((t1,t2),t3,(t4,t5));", 5, 8, 1, 0, HKY85, alpha, true};
    auto r = case_run(c, 3);
    std::vector<double> fh(c.npatt);
    double lnL = 0;
    SiteLikelihoods(*r->ctx, r->x.data(), &lnL, fh.data());
    for (double& f : fh) f *= 1.01;
    MarginalReconstruction m;
    EXPECT_EQ(failure_of([&] { reconstruct_marginal(*r->ctx, r->x.data(), fh.data(), m); }),
              alpha == 0 ? "err: fh 1?" : "Err: sum!=1");
  }
}

TEST(Rescaling, NodesWithRescaledPartialsAreNotReconstructed) {
  // A clade of 205 tips is rescaled.
  std::string text = "((";
  for (int i = 1; i <= 205; i++) text += testing::tip_name(i) + (i < 205 ? "," : "");
  text += "),t206,t207);";
  const Columns cols = testing::random_columns(207, 4, 1, true, 5);
  auto r = testing::make_run(text, 207, cols, true, K80);
  testing::prepare(*r);
  ASSERT_GT(r->ctx->store.nscale, 0);
  std::FILE* shown = std::tmpfile();
  r->console.out = shown;
  std::FILE* rst = std::tmpfile();
  EXPECT_EQ(AncestralSeq(*r->ctx, AncestralFiles{rst, nullptr}, r->x.data()), -1);
  EXPECT_EQ(testing::slurp_stream(shown), "\nAncestralSeq with scaling, not done yet.");
  EXPECT_EQ(testing::slurp_stream(rst), "");
  MarginalReconstruction m;
  std::vector<double> fh(4, 1.0);
  EXPECT_EQ(reconstruct_marginal(*r->ctx, r->x.data(), fh.data(), m), -1);
  r->console.out = r->quiet;
  std::fclose(shown);
  std::fclose(rst);
}

}  // namespace
}  // namespace tavlik
