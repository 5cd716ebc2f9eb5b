#include "compare/support/linear_algebra.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "compare/chain_test_util.h"

namespace tavlik {
namespace {

using testing::CapturedChainConsole;

ChainMatrix matrix(int rows, int cols, std::initializer_list<double> values) {
  ChainMatrix m(rows, cols);
  int k = 0;
  for (double v : values) m.data()[k++] = v;
  return m;
}

TEST(LuInverse, InvertsRandomMatricesIncludingThoseThatNeedPivoting) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(-3, 3);
  for (int n : {1, 2, 3, 5, 8}) {
    ChainMatrix a(n, n), copy(n, n), b(n, n);
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) copy[i][j] = a[i][j] = u(gen);
    if (n > 1) copy[0][0] = a[0][0] = 0;  // a zero leading element forces a row exchange
    luinverse(a, b, n);
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) {
        double s = 0;
        for (int k = 0; k < n; k++) s += copy[i][k] * b[k][j];
        EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-10) << n << " " << i << " " << j;
      }
  }
}

TEST(LuInverse, AZeroRowEndsTheRun) {
  ChainMatrix a = matrix(2, 2, {1, 2, 0, 0}), b(2, 2);
  EXPECT_EQ(testing::termination_of([&] { luinverse(a, b, 2); }), "luinverse: singular matrix");
}

TEST(LuInverse, ASingularMatrixWithoutAZeroRowUsesTheTinyPivot) {
  // Rows (1, 2) and (2, 4): the equal pivot merits take the later row, the second pivot is 0 and
  // becomes 1e-20, so the inverse is that of L U = ((2, 4), (1, 2 + 1e-20)) with the rows back
  // in place: ((-2e20, 1e20 + 0.5), (1e20, -5e19)).
  ChainMatrix a = matrix(2, 2, {1, 2, 2, 4}), b(2, 2);
  luinverse(a, b, 2);
  EXPECT_NEAR(b[0][0], -2e20, 1e8);
  EXPECT_NEAR(b[0][1], 1e20, 1e8);
  EXPECT_NEAR(b[1][0], 1e20, 1e8);
  EXPECT_NEAR(b[1][1], -5e19, 1e8);
}

TEST(Symmetrize, MeansOfThePairsAndTheirDifference) {
  ChainMatrix a = matrix(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_DOUBLE_EQ(symmetrize(a, 3), 2 + 4 + 2);
  EXPECT_EQ(a[1][0], 3);
  EXPECT_EQ(a[0][1], 3);
  EXPECT_EQ(a[2][0], 5);
  EXPECT_EQ(a[2][1], 7);
  EXPECT_EQ(a[1][1], 5);
}

TEST(Lsfit, WeightedStraightLineAgainstTheClosedForm) {
  const int m = 6;
  ChainMatrix x(2, m);
  double y[m], w[m];
  for (int k = 0; k < m; k++) {
    x[0][k] = 1;
    x[1][k] = k + 0.5;
    y[k] = 2 - 0.7 * x[1][k] + 0.1 * std::sin(3.0 * k);
    w[k] = 1 + k % 3;
  }
  // Closed form of weighted simple regression.
  double sw = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (int k = 0; k < m; k++) {
    sw += w[k];
    sx += w[k] * x[1][k];
    sy += w[k] * y[k];
    sxx += w[k] * x[1][k] * x[1][k];
    sxy += w[k] * x[1][k] * y[k];
  }
  const double det = sw * sxx - sx * sx;
  const double slope = (sw * sxy - sx * sy) / det;
  const double icept = (sy - slope * sx) / sw;
  double rss = 0;
  for (int k = 0; k < m; k++) rss += w[k] * std::pow(y[k] - icept - slope * x[1][k], 2);

  CapturedChainConsole c;
  const LeastSquaresFit fit = lsfit(c.console, x, y, w, 2, m);
  EXPECT_NEAR(fit.beta[0], icept, 1e-12);
  EXPECT_NEAR(fit.beta[1], slope, 1e-12);
  EXPECT_NEAR(fit.rss, rss, 1e-12);
  EXPECT_NEAR(fit.covariance[0][0], sxx / det, 1e-12);
  EXPECT_NEAR(fit.covariance[0][1], -sx / det, 1e-12);
  EXPECT_NEAR(fit.covariance[1][1], sw / det, 1e-12);
  EXPECT_EQ(c.text(), "");
}

TEST(Lsfit, ASingularNormalMatrixWarnsAndGoesOn) {
  // The third regressor is the sum of the other two: the normal matrix is singular, its inverse
  // (through the tiny pivot) far from symmetric.
  ChainMatrix x(3, 4);
  double y[4] = {1, 2, 3, 4}, w[4] = {1, 1, 1, 1};
  for (int k = 0; k < 4; k++) {
    x[0][k] = 1;
    x[1][k] = 3.0 * k + 0.1;
    x[2][k] = x[0][k] + x[1][k];
  }
  CapturedChainConsole c;
  const LeastSquaresFit fit = lsfit(c.console, x, y, w, 3, 4);
  EXPECT_EQ(fit.beta.size(), 3u);
  const std::string shown = c.text();
  EXPECT_EQ(shown.rfind("\n#! Warning: lsfit: covmat singularity ", 0), 0u) << shown;
  EXPECT_NE(shown.find(". \n#! Warning: lsfit: COVARIANCE MATRIX IS SINGULAR. "), std::string::npos)
      << shown;
}

}  // namespace
}  // namespace tavlik
