#pragma once

namespace tavlik {

/// ln Gamma(x) for x > 0 by the Stirling series (arguments below 7 are first raised by the
/// recurrence). A non-positive argument ends the run.
double lnGamma(double x);

/// Most terms of the incomplete gamma ratio's series or continued fraction (enough for p up to
/// about 2e10).
constexpr int kMaxSpecialTerms = 1000000;
/// Most refinement steps of the chi-square quantile.
constexpr int kMaxQuantileSteps = 1000;

/// The incomplete gamma ratio I(x, p) = (1/Gamma(p)) * integral_0^x t^(p-1) e^-t dt, with
/// lnGammaP = lnGamma(p) supplied by the caller. Returns 0 for x = 0 and -1 for x < 0 or p <= 0,
/// and -1 when it does not converge within kMaxSpecialTerms terms.
double IncompleteGamma(double x, double p, double lnGammaP);

/// The prob quantile of the chi-square distribution with v degrees of freedom. Returns 0 for
/// prob < 1e-6, 9999 for prob > 0.999999 and -1 for v <= 0 (or after "\nerr IncompleteGamma"),
/// and -1 when the refinement does not converge within kMaxQuantileSteps steps.
double ChiSquareQuantile(double prob, double v);

/// The prob quantile of the gamma distribution with shape alpha and rate beta (mean alpha/beta).
double GammaQuantile(double prob, double alpha, double beta);

/// The prob quantile of the standard normal distribution; -999 or 999 when min(prob, 1 - prob)
/// is below 1e-20. About 7 significant digits.
double NormalQuantile(double prob);

/// The standard normal distribution function Phi(x) (lower tail).
double NormalCDF(double x);

/// P(X > h, Y > k) for a standard bivariate normal (X, Y) with correlation r in [-1, 1].
double BinormalUpper(double h, double k, double r);

/// P(X < h, Y < k) for a standard bivariate normal (X, Y) with correlation r in [-1, 1].
double BinormalCDF(double h, double k, double r);

}  // namespace tavlik
