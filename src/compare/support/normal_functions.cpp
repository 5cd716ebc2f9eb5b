/*
 * Evaluates the normal distribution, its density and its quantile, and the upper tail of
 * chi-square. The quantile searches on the distribution function, the tail version adds the
 * density for large arguments, and chi-square with odd degrees of freedom starts from a normal
 * tail.
 */
#include "compare/support/normal_functions.h"

#include <cmath>

namespace tavlik {
namespace {

// e^v, flushed to 0 below e^-20.
double ex(double v) {
  return v < -20 ? 0.0 : std::exp(v);
}

}  // namespace

double normal_cdf(double x) {
  double z = 0;
  if (x != 0) {
    // Works on half of |x|, so the branch points 1 and 3 lie at |x| = 2 and 6. z becomes the
    // probability between -|x| and |x|, which the return turns into a one-sided value by the sign
    // of x.
    double y = 0.5 * std::fabs(x);
    if (y >= 3) {
      z = 1;
    } else if (y < 1) {
      const double w = y * y;
      z = ((((((((0.000124818987 * w - 0.001075204047) * w + 0.005198775019) * w - 0.019198292004) *
                   w +
               0.059054035642) *
                  w -
              0.151968751364) *
                 w +
             0.319152932694) *
                w -
            0.531923007300) *
               w +
           0.797884560593) *
          y * 2.0;
    } else {
      y -= 2;
      z = (((((((((((((-0.000045255659 * y + 0.000152529290) * y - 0.000019538132) * y -
                     0.000676904986) *
                        y +
                    0.001390604284) *
                       y -
                   0.000794620820) *
                      y -
                  0.002034254874) *
                     y +
                 0.006549791214) *
                    y -
                0.010557625006) *
                   y +
               0.011630447319) *
                  y -
              0.009279453341) *
                 y +
             0.005353579108) *
                y -
            0.002141268741) *
               y +
           0.000535310849) *
              y +
          0.999936657524;
    }
  }
  return x > 0 ? 0.5 * (1 + z) : 0.5 * (1 - z);
}

double normal_cdf_tail(double x) {
  if (x >= 5.999999) return 1 - normal_density(x) / x;
  // x is negative here, so the result is positive, where normal_cdf gives exactly 0 from -6 down.
  if (x <= -5.999999) return -normal_density(x) / x;
  return normal_cdf(x);
}

double normal_density(double x) {
  return std::exp(-0.5 * x * x) * 0.3989422804014327;
}

double normal_quantile(double p) {
  if (p <= 0 || p >= 1) return 0;
  double lo = -6, hi = 6, mid = 0;
  // The bracket starts 12 wide and halves each time, so 24 steps are enough.
  while (hi - lo > 1e-6) {
    if (p < normal_cdf(mid))
      hi = mid;
    else
      lo = mid;
    mid = 0.5 * (lo + hi);
  }
  return mid;
}

double chisq_upper(double x, int df) {
  if (x <= 0 || df <= 0) return 1;
  const double a = 0.5 * x;
  const bool even = df % 2 == 0;
  const double y = df >= 2 ? ex(-a) : 0.0;
  // The value for 2 degrees of freedom when df is even, for 1 when odd; the loops below add one
  // term for each further 2. For df = 4 that gives e^-a + a e^-a.
  double s = even ? y : 2 * normal_cdf(-std::sqrt(x));
  if (df <= 2) return s;
  const double m = 0.5 * (df - 1);
  double z = even ? 1.0 : 0.5;
  // Here ex(-a) has been flushed to 0, so each term is formed from logarithms and exponentiated
  // whole; its power of a can still lift it above the cutoff.
  if (a > 20) {
    double e = even ? 0.0 : 0.5723649429247001;
    const double c = std::log(a);
    for (; z <= m; z += 1) {
      e += std::log(z);
      s += ex(c * z - a - e);
    }
    return s;
  }
  double e = even ? 1.0 : 0.5641895835477563 / std::sqrt(a);
  double c = 0;
  for (; z <= m; z += 1) {
    e = e * a / z;
    c += e;
  }
  return c * y + s;
}

}  // namespace tavlik
