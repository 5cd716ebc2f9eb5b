#include "numeric/special_functions.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/fatal_error.h"

namespace tavlik {

double lnGamma(double x) {
  if (x <= 0)
    FatalError("lnGamma not implemented for x<0",
               format_text("lnGamma(x) was asked for x = %g; it is defined here for x > 0", x));
  // Raise x to at least 7, where four Stirling terms are accurate to about 1e-11; the product
  // of the skipped factors x (x+1) ... is taken off again.
  double log_product = 0;
  if (x < 7) {
    double f = 1;
    while (x < 7) {
      f *= x;
      x += 1;
    }
    log_product = std::log(f);
  }
  const double z = 1 / (x * x);
  return (x - 0.5) * std::log(x) - x + 0.918938533204673 +
         (((-0.000595238095238 * z + 0.000793650793651) * z - 0.002777777777778) * z +
          0.083333333333333) /
             x -
         log_product;
}

double IncompleteGamma(double x, double p, double lnGammaP) {
  // Bhattacharjee's algorithm: series for x <= 1 or x < p, else Legendre's continued fraction
  // evaluated through its convergents, which are rescaled when they grow large. Either needs
  // about 7 sqrt(p) terms near x = p; beyond kMaxSpecialTerms the ratio counts as not computed.
  constexpr double kAccurate = 1e-10;
  constexpr double kOverflow = 1e60;
  if (x == 0) return 0;
  if (!(x > 0) || !(p > 0)) return -1;  // also NaN, which would never converge below
  if (std::isinf(x)) return 1;
  const double factor = std::exp(p * std::log(x) - x - lnGammaP);

  if (x <= 1 || x < p) {
    double gin = 1, term = 1, rn = p;
    int n = 0;
    do {
      if (++n > kMaxSpecialTerms) return -1;
      rn += 1;
      term *= x / rn;
      gin += term;
    } while (term > kAccurate);
    return gin * factor / p;
  }

  double a = 1 - p, b = a + x + 1, term = 0;
  double pn[6] = {1, x, x + 1, x * b, 0, 0};
  double gin = pn[2] / pn[3];
  for (int n = 0;; n++) {
    if (n >= kMaxSpecialTerms) return -1;
    a += 1;
    b += 2;
    term += 1;
    const double an = a * term;
    pn[4] = b * pn[2] - an * pn[0];
    pn[5] = b * pn[3] - an * pn[1];
    if (pn[5] != 0) {
      const double rn = pn[4] / pn[5];
      const double dif = std::fabs(gin - rn);
      if (dif <= kAccurate && dif <= kAccurate * rn) return 1 - factor * rn;
      gin = rn;
    }
    for (int i = 0; i < 4; i++) pn[i] = pn[i + 2];
    if (std::fabs(pn[4]) >= kOverflow) {
      for (int i = 0; i < 4; i++) pn[i] /= kOverflow;
    }
  }
}

double ChiSquareQuantile(double prob, double v) {
  // Best and Roberts' algorithm: a starting value from one of three approximations, then
  // seven-term Taylor steps on the incomplete gamma ratio until the relative change is small.
  constexpr double kTolerance = 0.5e-6;
  constexpr double kLn2 = 0.6931471805;
  constexpr double kSmall = 1e-6;
  if (prob < kSmall) return 0;
  if (prob > 1 - kSmall) return 9999;
  if (v <= 0) return -1;

  const double g = lnGamma(v / 2);
  const double xx = v / 2, c = xx - 1;
  double ch;
  if (v < -1.24 * std::log(prob)) {
    ch = std::pow(prob * xx * std::exp(g + xx * kLn2), 1 / xx);
    if (ch - kTolerance < 0) return ch;
  } else if (v <= 0.32) {
    ch = 0.4;
    const double a = std::log(1 - prob);
    double q;
    int n = 0;
    do {
      if (++n > kMaxQuantileSteps) break;  // only the start of the refinement below
      q = ch;
      const double p1 = 1 + ch * (4.67 + ch);
      const double p2 = ch * (6.73 + ch * (6.66 + ch));
      const double t = -0.5 + (4.67 + 2 * ch) / p1 - (6.73 + ch * (13.32 + 3 * ch)) / p2;
      ch -= (1 - std::exp(a + g + 0.5 * ch + c * kLn2) * p2 / p1) / t;
    } while (std::fabs(q / ch - 1) - 0.01 > 0);
  } else {
    const double x = NormalQuantile(prob);
    const double p1 = 0.222222 / v;
    ch = v * std::pow(x * std::sqrt(p1) + 1 - p1, 3.0);
    if (ch > 2.2 * v + 6) ch = -2 * (std::log(1 - prob) - c * std::log(0.5 * ch) + g);
  }

  double q;
  int n = 0;
  do {
    if (++n > kMaxQuantileSteps) {
      std::printf("\nerr ChiSquareQuantile: no convergence");
      return -1;
    }
    q = ch;
    const double p1 = 0.5 * ch;
    const double ratio = IncompleteGamma(p1, xx, g);
    if (ratio < 0) {
      std::printf("\nerr IncompleteGamma");
      return -1;
    }
    const double p2 = prob - ratio;
    const double t = p2 * std::exp(xx * kLn2 + g + p1 - c * std::log(ch));
    const double b = t / ch;
    const double a = 0.5 * t - b * c;
    const double s1 = (210 + a * (140 + a * (105 + a * (84 + a * (70 + 60 * a))))) / 420;
    const double s2 = (420 + a * (735 + a * (966 + a * (1141 + 1278 * a)))) / 2520;
    const double s3 = (210 + a * (462 + a * (707 + 932 * a))) / 2520;
    const double s4 = (252 + a * (672 + 1182 * a) + c * (294 + a * (889 + 1740 * a))) / 5040;
    const double s5 = (84 + 264 * a + c * (175 + 606 * a)) / 2520;
    const double s6 = (120 + c * (346 + 127 * c)) / 5040;
    ch +=
        t * (1 + 0.5 * t * s1 - b * c * (s1 - b * (s2 - b * (s3 - b * (s4 - b * (s5 - b * s6))))));
  } while (std::fabs(q / ch - 1) > kTolerance);
  return ch;
}

double GammaQuantile(double prob, double alpha, double beta) {
  return ChiSquareQuantile(prob, 2 * alpha) / (2 * beta);
}

double NormalQuantile(double prob) {
  // Odeh and Evans' rational approximation in y = sqrt(-2 ln p) for the smaller tail p.
  constexpr double a0 = -0.322232431088, a1 = -1.0, a2 = -0.342242088547, a3 = -0.0204231210245,
                   a4 = -0.453642210148e-4;
  constexpr double b0 = 0.099348462606, b1 = 0.588581570495, b2 = 0.531103462366,
                   b3 = 0.10353775285, b4 = 0.38560700634e-2;
  const double tail = std::min(prob, 1 - prob);
  if (tail < 1e-20) return prob < 0.5 ? -999 : 999;
  const double y = std::sqrt(std::log(1 / (tail * tail)));
  const double z = y + ((((y * a4 + a3) * y + a2) * y + a1) * y + a0) /
                           ((((y * b4 + b3) * y + b2) * y + b1) * y + b0);
  return prob < 0.5 ? -z : z;
}

double NormalCDF(double x) {
  // Hill's algorithm for the upper tail of |x|: a rational series near 0, a continued
  // fraction beyond 1.28.
  constexpr double p = 0.398942280444, q = 0.399903438504, r = 0.398942280385;
  constexpr double a1 = 5.75885480458, a2 = 2.62433121679, a3 = 5.92885724438;
  constexpr double b1 = -29.8213557807, b2 = 48.6959930692;
  constexpr double c1 = -3.8052e-8, c2 = 3.98064794e-4, c3 = -0.151679116635, c4 = 4.8385912808,
                   c5 = 0.742380924027, c6 = 3.99019417011;
  constexpr double d1 = 1.00000615302, d2 = 1.98615381364, d3 = 5.29330324926, d4 = -15.1508972451,
                   d5 = 30.789933034;
  if (x > 10) return 1;
  if (x < -10) return 0;
  const double z = std::fabs(x);
  const double y = 0.5 * z * z;
  double upper;
  if (z < 1.28) {
    upper = 0.5 - z * (p - q * y / (y + a1 + b1 / (y + a2 + b2 / (y + a3))));
  } else {
    upper =
        r * std::exp(-y) /
        (z + c1 + d1 / (z + c2 + d2 / (z + c3 + d3 / (z + c4 + d4 / (z + c5 + d5 / (z + c6))))));
  }
  return x > 0 ? 1 - upper : upper;
}

double BinormalUpper(double h, double k, double r) {
  // Drezner and Wesolowsky's method. Five-point Gauss-Legendre nodes on [0, 1]; the weights
  // carry the factor 1/(2 pi) of the bivariate density.
  constexpr double kNode[5] = {0.04691008, 0.23076534, 0.5, 0.76923466, 0.95308992};
  constexpr double kWeight[5] = {0.018854042, 0.038088059, 0.0452707394, 0.038088059, 0.018854042};
  constexpr double kInvTwoPi = 0.15915494309189535;     // 1/(2 pi)
  constexpr double kInvSqrtTwoPi = 0.3989422804014327;  // 1/sqrt(2 pi)
  constexpr double kThirdInvSqrtTwoPi = 0.13298076;     // 1/(3 sqrt(2 pi))
  constexpr double kInvSixPi = 0.053051647;             // 1/(6 pi)

  if (std::fabs(r) < 0.7) {
    // Integral of the density over the correlation from 0 to r, added to the value at r = 0.
    const double hk = h * k, hs = (h * h + k * k) / 2;
    double sum = 0;
    for (int i = 0; i < 5; i++) {
      const double s = r * kNode[i], one_minus = 1 - s * s;
      sum += kWeight[i] * std::exp((s * hk - hs) / one_minus) / std::sqrt(one_minus);
    }
    return r * sum + (1 - NormalCDF(h)) * (1 - NormalCDF(k));
  }

  // Near |r| = 1: with r < 0 use P(X > h, Y > k) = P(X > h) - P(X > h, -Y > -k). The remaining
  // integral from |r| to 1 is taken over t = sqrt(1 - s^2) in [0, a], a = sqrt(1 - r^2), where
  // the density becomes exp(-(h-k)^2/(2t^2)) exp(-hk/(1+s))/s. Its expansion
  // exp(-hk/2)(1 + c t^2), c = (4 - hk)/8, is integrated in closed form, the remainder by
  // quadrature. Every exponent is combined before exp() so that none can overflow.
  if (r < 0) k = -k;
  const double hk = h * k;
  double integral = 0;
  if (std::fabs(r) < 1) {
    const double a = std::sqrt((1 - r) * (1 + r));
    const double b2 = (h - k) * (h - k), b = std::sqrt(b2);
    const double c = (4 - hk) / 8;
    const double gauss = std::exp(-b2 / (2 * a * a) - hk / 2);
    const double tail = NormalCDF(-b / a);
    double closed = (a * kInvTwoPi + c * kInvSixPi * (a * a * a - a * b2)) * gauss;
    if (tail > 0) {
      closed += std::exp(-hk / 2) * tail * (c * kThirdInvSqrtTwoPi * b2 * b - kInvSqrtTwoPi * b);
    }
    double rest = 0;
    for (int i = 0; i < 5; i++) {
      const double t = a * kNode[i], t2 = t * t, s = std::sqrt(1 - t2);
      const double exact = std::exp(-b2 / (2 * t2) - hk / (1 + s)) / s;
      const double expansion = std::exp(-b2 / (2 * t2) - hk / 2) * (1 + c * t2);
      rest += kWeight[i] * (exact - expansion);
    }
    integral = closed + a * rest;
  }
  if (r > 0) return 1 - NormalCDF(std::max(h, k)) - integral;
  return (h < k ? NormalCDF(k) - NormalCDF(h) : 0) + integral;
}

double BinormalCDF(double h, double k, double r) {
  return BinormalUpper(h, k, r) + NormalCDF(h) + NormalCDF(k) - 1;
}

}  // namespace tavlik
