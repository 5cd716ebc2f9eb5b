#include "numeric/complex_number.h"

#include <cmath>

namespace tavlik {

Complex cmake(double re, double im) {
  return Complex{re, im};
}

Complex csub(Complex a, Complex b) {
  return Complex{a.re - b.re, a.im - b.im};
}

Complex cby(Complex a, Complex b) {
  return Complex{a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

// Smith's method: divides through by the larger component of b, so b.re^2 + b.im^2 is never
// formed and cannot overflow or underflow on its own.
Complex cdiv(Complex a, Complex b) {
  if (std::fabs(b.re) > std::fabs(b.im)) {
    const double o = b.im / b.re;
    const double r = b.re + b.im * o;
    return Complex{(a.re + a.im * o) / r, (a.im - a.re * o) / r};
  }
  const double l = b.re / b.im;
  const double m = b.im + b.re * l;
  return Complex{(a.re * l + a.im) / m, (a.im * l - a.re) / m};
}

Complex cexp(Complex a) {
  const double e = std::exp(a.re);
  if (a.im == 0) return Complex{e, 0};
  return Complex{e * std::cos(a.im), e * std::sin(a.im)};
}

Complex cfactor(Complex a, double d) {
  return Complex{a.re * d, a.im * d};
}

}  // namespace tavlik
