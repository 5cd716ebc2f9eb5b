// The likelihood references check each other before they are trusted to check the program.
#include "support/phylo_reference.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tavlik::testing {
namespace {

// Ignores the node, as all branches share one process. At t = 0 this is the identity, and each row
// sums to 1 because the three off-diagonal losses of 0.25e balance the 0.75e.
void jc69(int, double t, double P[16]) {
  const double e = std::exp(-4.0 * t / 3.0);
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) P[i * 4 + j] = i == j ? 0.25 + 0.75 * e : 0.25 - 0.25 * e;
}

// Each tip gets one random base, and every fifth pattern makes the first tip ambiguous. The rate
// of 1.3 checks that both methods scale the branch lengths alike.
TEST(PhyloReference, BruteForceAndLogSpacePruningAgree) {
  std::mt19937 rng(3);
  const double pi[4] = {0.25, 0.25, 0.25, 0.25};
  for (int ntips : {2, 3, 4, 5}) {
    const RefTree tree = random_tree(ntips, 0.01, 0.8, rng);
    for (int pattern = 0; pattern < 20; pattern++) {
      std::vector<TipVector> tips(ntips, TipVector{0, 0, 0, 0});
      for (auto& t : tips) t[rng() % 4] = 1;
      if (pattern % 5 == 0) tips[0] = {0, 0, 1, 1};  // an ambiguous tip (A or G)
      const double brute = brute_force_site_likelihood(tree, tips, pi, jc69, 1.3);
      EXPECT_NEAR(std::log(brute), log_space_site_likelihood(tree, tips, pi, jc69, 1.3), 1e-12);
    }
  }
}

TEST(PhyloReference, TwoTipsHaveTheClosedForm) {
  RefTree tree;
  tree.ntips = 2;
  tree.root = 2;
  tree.parent = {2, 2, -1};
  tree.blength = {0.1, 0.3, 0};
  const double pi[4] = {0.25, 0.25, 0.25, 0.25};
  const double same = brute_force_site_likelihood(tree, {{1, 0, 0, 0}, {1, 0, 0, 0}}, pi, jc69);
  // With uniform root frequencies and a symmetric P, the two branches act as one of length 0.1 +
  // 0.3 = 0.4 between the tips.
  EXPECT_NEAR(same, 0.25 * (0.25 + 0.75 * std::exp(-4.0 * 0.4 / 3)), 1e-15);
}

TEST(PhyloReference, SimulationReproducesTheStationaryFrequencies) {
  std::mt19937 rng(5);
  const RefTree tree = random_tree(4, 0.2, 0.5, rng);
  const double pi[4] = {0.1, 0.2, 0.3, 0.4};
  // F81 P(t) with these frequencies keeps pi stationary.
  auto f81 = [&](int, double t, double P[16]) {
    // The squared frequencies sum to 0.30, so beta is 1/0.7, which gives one expected substitution
    // per unit time.
    const double beta = 1.0 / (1.0 - (0.01 + 0.04 + 0.09 + 0.16));
    const double e = std::exp(-beta * t);
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++) P[i * 4 + j] = (i == j ? e : 0.0) + (1 - e) * pi[j];
  };
  const auto seqs = simulate_alignment(
      tree, 40000, pi, f81, [](std::mt19937&) { return 1.0; }, rng);
  for (int b = 0; b < 4; b++) {
    double count = 0;
    for (int s : seqs[2]) count += (s == b);
    // The largest standard error, at frequency 0.4, is about 0.0025 for 40000 sites, so the
    // tolerance is some four of them.
    EXPECT_NEAR(count / 40000, pi[b], 0.01);
  }
}

}  // namespace
}  // namespace tavlik::testing
