/*
 * Builds a rate matrix entry by entry from the model's definition, finds its stationary
 * frequencies when they are not given, and scales it to a mean rate of 1. reference_model runs
 * these steps in that order, since the scale depends on the frequencies.
 */
#include "support/reference_model.h"

#include <cmath>
#include <utility>

namespace tavlik::testing {

std::vector<double> defined_rate_matrix(int model, const std::vector<double>& rates,
                                        std::array<double, 4> pi) {
  std::vector<double> Q(16, 0.0);
  if (model == kJC69 || model == kK80) pi = {0.25, 0.25, 0.25, 0.25};
  if (model == kUNREST) {
    // Counts the rates used. The fixed entry in row 3, column 2 takes none, so row 3 reads rates 9
    // and 10. A list that is too short throws from at().
    int k = 0;
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++)
        if (i != j) Q[i * 4 + j] = (i == 3 && j == 2) ? 1.0 : rates.at(k++);
  } else {
    // Exchangeabilities s(i,j); Q(i,j) = s(i,j) pi(j).
    double s[4][4] = {{0, 1, 1, 1}, {1, 0, 1, 1}, {1, 1, 0, 1}, {1, 1, 1, 0}};
    const double piY = pi[0] + pi[1], piR = pi[2] + pi[3];
    double ktc = 1, kag = 1;
    if (model == kK80 || model == kHKY85) ktc = kag = rates.at(0);
    // With equal frequencies and a rate of 1, both factors are 1 + 1/0.5 = 3.
    if (model == kF84) ktc = 1 + rates.at(0) / piY, kag = 1 + rates.at(0) / piR;
    if (model == kTN93) ktc = rates.at(0), kag = rates.at(1);
    s[0][1] = s[1][0] = ktc;
    s[2][3] = s[3][2] = kag;
    if (model == kREV) {
      const int pairs[5][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}};
      for (int k = 0; k < 5; k++)
        s[pairs[k][0]][pairs[k][1]] = s[pairs[k][1]][pairs[k][0]] = rates.at(k);
      s[2][3] = s[3][2] = 1;
    }
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++)
        if (i != j) Q[i * 4 + j] = s[i][j] * pi[j];
  }
  for (int i = 0; i < 4; i++) {
    double row = 0;
    for (int j = 0; j < 4; j++)
      if (j != i) row += Q[i * 4 + j];
    Q[i * 4 + i] = -row;
  }
  return Q;
}

std::array<double, 4> stationary_frequencies(const std::vector<double>& Q) {
  long double M[4][5];
  // Equation eq says that column eq of pi Q is 0. The rows of Q sum to 0, which makes the fourth
  // such equation redundant, so the condition that pi sums to 1 takes its place.
  for (int eq = 0; eq < 4; eq++) {
    for (int i = 0; i < 4; i++) M[eq][i] = eq < 3 ? Q[i * 4 + eq] : 1.0L;
    M[eq][4] = eq < 3 ? 0 : 1;
  }
  for (int c = 0; c < 4; c++) {
    int best = c;
    for (int r = c + 1; r < 4; r++)
      if (std::fabs(M[r][c]) > std::fabs(M[best][c])) best = r;
    for (int k = 0; k < 5; k++) std::swap(M[c][k], M[best][k]);
    // Clears the column above the pivot as well as below, leaving a diagonal system that needs no
    // back substitution.
    for (int r = 0; r < 4; r++) {
      if (r == c) continue;
      const long double f = M[r][c] / M[c][c];
      for (int k = 0; k < 5; k++) M[r][k] -= f * M[c][k];
    }
  }
  std::array<double, 4> pi{};
  for (int i = 0; i < 4; i++) pi[i] = static_cast<double>(M[i][4] / M[i][i]);
  return pi;
}

RefModel reference_model(int model, const std::vector<double>& rates, std::array<double, 4> pi) {
  RefModel m;
  m.Q = defined_rate_matrix(model, rates, pi);
  // Repeated here because defined_rate_matrix changed only its own copy.
  if (model == kJC69 || model == kK80) pi = {0.25, 0.25, 0.25, 0.25};
  if (model == kUNREST) pi = stationary_frequencies(m.Q);
  double mr = 0;
  // Mean rate of leaving a base: for JC69 each diagonal is -0.75, so mr is 0.75 and the
  // off-diagonals become 1/3.
  for (int i = 0; i < 4; i++) mr -= pi[i] * m.Q[i * 4 + i];
  for (double& q : m.Q) q /= mr;
  m.pi = pi;
  return m;
}

}  // namespace tavlik::testing
