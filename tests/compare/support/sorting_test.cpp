/*
 * Pins the ordering rules of the sorting helpers: which index wins a tie, where a NaN ends up, and
 * what the index arrays mean. The sorts work in place and can report where each value came from;
 * inverse_permutation turns such an index array round.
 */
#include "compare/support/sorting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "compare/chain_test_util.h"

namespace tavlik {
namespace {

TEST(Sorting, IndexOfMinTakesTheFirstOnTies) {
  const double v[3] = {3, 1, 1};
  EXPECT_EQ(index_of_min(v, 3), 1);
  const double w[4] = {-1, 5, -2, -2};
  EXPECT_EQ(index_of_min(w, 4), 2);
}

TEST(Sorting, EnsureSortedLeavesSortedValuesAlone) {
  std::vector<double> v{1, 2, 2, 5};
  // The return value tells whether the input was already in order: 1 if so, 0 if the values had to
  // be rearranged.
  EXPECT_EQ(ensure_sorted(v.data(), 4), 1);
  EXPECT_EQ(v, (std::vector<double>{1, 2, 2, 5}));
  std::vector<double> w{3, -1, 2, 2, 0.5};
  EXPECT_EQ(ensure_sorted(w.data(), 5), 0);
  EXPECT_EQ(w, (std::vector<double>{-1, 0.5, 2, 2, 3}));
}

TEST(Sorting, ValuesWithTheirIndex) {
  std::mt19937 gen(2);
  std::vector<double> v(300);
  // Only 51 different values for 300 entries force many ties, so the index is checked through the
  // original values and not against one fixed order.
  for (double& x : v) x = std::uniform_int_distribution<int>(0, 50)(gen);
  const std::vector<double> orig = v;
  std::vector<int> index(v.size());
  sort_doubles(v.data(), index.data(), static_cast<int>(v.size()));
  for (std::size_t k = 0; k < v.size(); k++) {
    if (k > 0) {
      EXPECT_LE(v[k - 1], v[k]);
    }
    EXPECT_EQ(orig[index[k]], v[k]);
  }
  std::vector<int> iv{5, 3, 9, 1};
  std::vector<int> ii(4);
  sort_ints(iv.data(), ii.data(), 4);
  EXPECT_EQ(iv, (std::vector<int>{1, 3, 5, 9}));
  // The index holds original positions: the smallest value, 1, stood at position 3.
  EXPECT_EQ(ii, (std::vector<int>{3, 1, 0, 2}));
  std::vector<double> plain{2, 1};
  sort_doubles(plain.data(), nullptr, 2);
  EXPECT_EQ(plain, (std::vector<double>{1, 2}));
}

TEST(Sorting, ANotANumberGoesLast) {
  std::vector<double> v{3, std::nan(""), 1, 2};
  EXPECT_EQ(ensure_sorted(v.data(), 4), 0);
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(v[1], 2);
  EXPECT_EQ(v[2], 3);
  EXPECT_TRUE(std::isnan(v[3]));
}

TEST(InversePermutation, PositionsOfEveryEntry) {
  testing::CapturedChainConsole c;
  const int perm[5] = {2, 0, 4, 1, 3};
  int inv[5];
  inverse_permutation(c.console, perm, inv, 5);
  for (int k = 0; k < 5; k++) EXPECT_EQ(inv[perm[k]], k);
  EXPECT_EQ(perm[0], 2);  // left unchanged
  EXPECT_EQ(c.text(), "");
  // Repeats 0 and holds 5, which is outside 0..2; the warning is expected twice and the call still
  // returns.
  const int bad[3] = {0, 0, 5};
  inverse_permutation(c.console, bad, inv, 3);
  EXPECT_EQ(c.text(), "\n#! Warning: invalid perm vector. \n#! Warning: invalid perm vector. ");
}

}  // namespace
}  // namespace tavlik
