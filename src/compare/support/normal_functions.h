#pragma once

namespace tavlik {

/// The standard normal distribution function (ACM Algorithm 209): 1 exactly from x = 6 on.
double normal_cdf(double x);
/// normal_cdf with asymptotic tails for |x| >= 5.999999: 1 - phi(x)/x above, -phi(x)/x below.
double normal_cdf_tail(double x);
/// The standard normal density exp(-x^2/2) / sqrt(2 pi).
double normal_density(double x);
/// The inverse of normal_cdf by bisection on [-6, 6] to a width of 1e-6; 0 when p <= 0 or p >= 1.
double normal_quantile(double p);
/// P(chi-square with df degrees of freedom > x) (the series of ACM Algorithm 299); 1 when
/// x <= 0 or df <= 0.
double chisq_upper(double x, int df);

}  // namespace tavlik
