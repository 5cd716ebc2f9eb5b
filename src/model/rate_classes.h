#pragma once

#include <array>
#include <cstdio>
#include <span>

namespace tavlik {

/// Most rate classes (`ncatG`) a run may use.
constexpr int kMaxRateClasses = 40;

/// The rate classes of the model: K classes with probabilities and rates, and for the
/// correlated models the K x K matrix of class-to-class transitions between neighbouring sites.
struct RateClasses {
  /// Probability of each class; the first K sum to 1.
  std::array<double, kMaxRateClasses> freqK{};
  /// Rate of each class; sum of freqK[k] * rK[k] over the K classes is 1.
  std::array<double, kMaxRateClasses> rK{};
  /// Row-major K x K with stride K: entry i*K + j is the probability that the neighbouring site
  /// is in class j given class i; each row sums to 1.
  std::array<double, kMaxRateClasses * kMaxRateClasses> MK{};
  /// Rate of the class the likelihood is currently summing over; multiplies every branch length.
  double current_rate = 1;
};

/// Discrete gamma with K equal-probability classes (shape alpha, rate beta), each class
/// represented by its mean rate times beta/alpha (so the mean of rK is 1 when beta = alpha).
/// Returns 0, or -1 with every rK not a number when alpha or beta is not positive or the
/// quantiles do not converge.
int GammaCategories(double freqK[], double rK[], double alpha, double beta, int K);

/// Auto-discrete gamma: the classes of GammaCategories(alpha, alpha, K) and in MK the transition
/// matrix between neighbouring sites' classes from a bivariate normal with correlation rho.
/// A negative cell is reported on `out` as "M(%d,%d) =%12.8f<0\n" and kept. Returns 0, or -1
/// with MK not a number when |rho| > 1 (or GammaCategories fails).
int AutoGammaCategories(double MK[], double freqK[], double rK[], double alpha, double rho, int K,
                        std::FILE* out = stdout);

/// Maps the n - 1 free variables x to frequencies f[i] = e^x[i] / (1 + sum_j e^x[j]),
/// i < n - 1; with last_item set also writes f[n-1] = 1 / (1 + sum_j e^x[j]). Returns 0.
int FreqTransform(const double x[], double f[], int n, bool last_item);

/// Stationary distribution freqK of the K x K row-stochastic matrix MK (freqK MK = freqK,
/// sum 1). work holds K*(K+1) doubles. Returns 0, or -1 when the system is singular.
int StationaryFreqs(const double MK[], double freqK[], int K, double work[]);

/// Number of free rate-class parameters of the nparK model with K classes: K - 1 rates, then
/// K - 1 (nparK 2), (K - 1)^2 (nparK 3) or K (K - 1) (nparK 4) probability variables.
int rate_class_param_count(int K, int nparK);

/// Whether one of the K classes has a rate no substitution process has: free rates whose mean
/// without the last class already exceeds 1 leave the last class a rate below 0, and a last class
/// of probability 0 leaves it no rate at all (infinite or not a number).
bool has_impossible_rate(const RateClasses& classes, int K);

/// Installs the free rate-class parameters x (the rate-class block of the parameter vector,
/// rate_class_param_count(K, nparK) values) into `classes`. With natural_params the probability
/// variables hold the first K - 1 probabilities of each set themselves; otherwise they are
/// transformed by FreqTransform. A negative entry of the last row of a doubly stochastic MK
/// (nparK 3) is reported on `out` (when given) as "SetPar: MK[K-1][j]=%.5f<0\n" and kept.
/// Returns 0, or -1 when the stationary distribution of MK (nparK 4) cannot be solved.
int install_rate_classes(std::span<const double> x, int K, int nparK, bool natural_params,
                         RateClasses& classes, std::FILE* out = stdout);

}  // namespace tavlik
