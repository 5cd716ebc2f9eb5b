#include "model/rate_classes.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/fatal_error.h"
#include "numeric/eigen.h"
#include "numeric/special_functions.h"

namespace tavlik {

namespace {

void check_class_count(int K, int lowest) {
  if (K < lowest || K > kMaxRateClasses) {
    FatalError(format_text("%d rate classes, %d to %d allowed", K, lowest, kMaxRateClasses));
  }
}

// K probabilities f from K - 1 variables v: copied (natural form) or transformed; the last is
// 1 minus the others, and 0 when given values that sum a hair above 1 (as their check allows)
// would leave it negative.
void probabilities_from(const double v[], double f[], int K, bool natural_params) {
  if (natural_params) {
    std::copy(v, v + K - 1, f);
  } else {
    FreqTransform(v, f, K, false);
  }
  double sum = 0;
  for (int i = 0; i < K - 1; i++) sum += f[i];
  f[K - 1] = std::max(0.0, 1 - sum);
}

}  // namespace

int GammaCategories(double freqK[], double rK[], double alpha, double beta, int K) {
  check_class_count(K, 1);
  for (int i = 0; i < K; i++) freqK[i] = 1.0 / K;
  // Outside the gamma's domain (a trial point of the optimiser's derivatives), or where the
  // special functions do not converge, there are no classes: rates that are not numbers make
  // the likelihood there not a number, which the optimiser treats as worse than anything.
  auto none = [&] {
    std::fill(rK, rK + K, std::numeric_limits<double>::quiet_NaN());
    return -1;
  };
  if (!(alpha > 0 && beta > 0) || !std::isfinite(alpha) || !std::isfinite(beta)) return none();
  // Class i spans the quantiles i/K .. (i+1)/K; its mean is (K alpha/beta) times the share of
  // the mean lying in it, the difference of two incomplete gamma ratios at shape alpha + 1.
  const double factor = alpha / beta * K;
  const double lngamma_next = lnGamma(alpha + 1);
  double below = 0;
  for (int i = 0; i < K; i++) {
    double upto = 1;
    if (i < K - 1) {
      const double cut = GammaQuantile((i + 1.0) / K, alpha, beta);
      if (!(cut >= 0)) return none();
      upto = IncompleteGamma(cut * beta, alpha + 1, lngamma_next);
      if (!(upto >= 0)) return none();
    }
    rK[i] = (upto - below) * factor;
    below = upto;
  }
  return 0;
}

int AutoGammaCategories(double MK[], double freqK[], double rK[], double alpha, double rho, int K,
                        std::FILE* out) {
  check_class_count(K, 1);
  if (!(std::fabs(rho) <= 1)) {  // no correlation matrix: the likelihood is not a number there
    std::fill(MK, MK + K * K, std::numeric_limits<double>::quiet_NaN());
    GammaCategories(freqK, rK, alpha, alpha, K);
    return -1;
  }
  // Classes are equal-probability slices of a standard normal; neighbours' normals have
  // correlation rho. The last cut stands in for infinity.
  std::array<double, kMaxRateClasses> cut{};
  for (int i = 0; i < K - 1; i++) cut[i] = NormalQuantile((i + 1.0) / K);
  cut[K - 1] = 20;
  for (int i = 0; i < K; i++) {
    for (int j = 0; j < K; j++) MK[i * K + j] = BinormalCDF(cut[i], cut[j], rho);
  }
  // Difference the cumulative grid into cell masses, from the far corner inwards along
  // anti-diagonals so that the neighbours used are still cumulative; times K (each class has
  // probability 1/K) gives the conditional probabilities.
  auto at = [&](int i, int j) { return i < 0 || j < 0 ? 0.0 : MK[i * K + j]; };
  for (int d = 2 * K - 2; d >= 0; d--) {
    for (int i = std::max(0, d - K + 1); i <= std::min(d, K - 1); i++) {
      const int j = d - i;
      const double cell = K * (at(i, j) - at(i - 1, j) - at(i, j - 1) + at(i - 1, j - 1));
      MK[i * K + j] = cell;
      if (cell < 0) std::fprintf(out, "M(%d,%d) =%12.8f<0\n", i + 1, j + 1, cell);
    }
  }
  return GammaCategories(freqK, rK, alpha, alpha, K);
}

int FreqTransform(const double x[], double f[], int n, bool last_item) {
  // Shifting every exponent by the largest (at least 0) leaves the ratios unchanged and keeps
  // exp() finite.
  double top = 0;
  for (int i = 0; i < n - 1; i++) top = std::max(top, x[i]);
  double sum = std::exp(-top);
  for (int i = 0; i < n - 1; i++) sum += std::exp(x[i] - top);
  const double last = std::exp(-top) / sum;
  for (int i = 0; i < n - 1; i++) f[i] = std::exp(x[i] - top) / sum;
  if (last_item) f[n - 1] = last;
  return 0;
}

int StationaryFreqs(const double MK[], double freqK[], int K, double work[]) {
  check_class_count(K, 1);
  // pi (I - M) = 0 transposed, one equation replaced by sum(pi) = 1.
  const int m = K + 1;
  for (int i = 0; i < K; i++) {
    for (int j = 0; j < K; j++) work[i * m + j] = (i == j ? 1.0 : 0.0) - MK[j * K + i];
    work[i * m + K] = 0;
  }
  for (int j = 0; j < m; j++) work[j] = 1;
  std::array<int, kMaxRateClasses> pivots{};
  if (MatInverse(work, K, m, pivots.data()) != 0) return -1;
  for (int i = 0; i < K; i++) freqK[i] = work[i * m + K];
  return 0;
}

int rate_class_param_count(int K, int nparK) {
  switch (nparK) {
    case 1:
      return K - 1;
    case 2:
      return 2 * (K - 1);
    case 3:
      return (K - 1) + (K - 1) * (K - 1);
    case 4:
      return (K - 1) + K * (K - 1);
    default:
      return 0;
  }
}

int install_rate_classes(std::span<const double> x, int K, int nparK, bool natural_params,
                         RateClasses& classes, std::FILE* out) {
  check_class_count(K, 2);
  if (nparK < 1 || nparK > 4) FatalError(format_text("nparK = %d, 1 to 4 expected", nparK));
  const int count = rate_class_param_count(K, nparK);
  if (static_cast<int>(x.size()) < count) {
    FatalError(format_text("%d rate-class parameters given, %d needed", static_cast<int>(x.size()),
                           count));
  }
  double* freqK = classes.freqK.data();
  double* rK = classes.rK.data();
  double* MK = classes.MK.data();
  const double* vars = x.data() + (K - 1);
  int status = 0;
  switch (nparK) {
    case 1:
      std::fill(freqK, freqK + K, 1.0 / K);
      break;
    case 2:
      probabilities_from(vars, freqK, K, natural_params);
      break;
    case 3:
      for (int i = 0; i < K - 1; i++) {
        probabilities_from(vars + i * (K - 1), MK + i * K, K, natural_params);
      }
      // The last row makes every column sum to 1, so 1/K is stationary.
      for (int j = 0; j < K; j++) {
        double sum = 0;
        for (int i = 0; i < K - 1; i++) sum += MK[i * K + j];
        MK[(K - 1) * K + j] = 1 - sum;
        if (1 - sum < 0 && out) std::fprintf(out, "SetPar: MK[K-1][j]=%.5f<0\n", 1 - sum);
      }
      std::fill(freqK, freqK + K, 1.0 / K);
      break;
    case 4: {
      for (int i = 0; i < K; i++) {
        probabilities_from(vars + i * (K - 1), MK + i * K, K, natural_params);
      }
      std::array<double, kMaxRateClasses*(kMaxRateClasses + 1)> work;
      status = StationaryFreqs(MK, freqK, K, work.data());
      break;
    }
  }
  // The last rate keeps the mean rate at 1.
  double mean = 0;
  for (int i = 0; i < K - 1; i++) {
    rK[i] = x[i];
    mean += freqK[i] * rK[i];
  }
  rK[K - 1] = (1 - mean) / freqK[K - 1];
  return status;
}

bool has_impossible_rate(const RateClasses& classes, int K) {
  for (int k = 0; k < K; k++)
    if (!(classes.rK[k] >= 0) || !std::isfinite(classes.rK[k])) return true;
  return false;
}

}  // namespace tavlik
