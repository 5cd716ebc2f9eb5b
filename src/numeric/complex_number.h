#pragma once

namespace tavlik {

/// A complex number as a pair of doubles, passed and returned by value.
struct Complex {
  double re = 0;
  double im = 0;
};

/// (re, im).
Complex cmake(double re, double im);
/// a - b.
Complex csub(Complex a, Complex b);
/// a * b.
Complex cby(Complex a, Complex b);
/// a / b by Smith's method.
Complex cdiv(Complex a, Complex b);
/// e^a; exactly (e^re, 0) when im = 0.
Complex cexp(Complex a);
/// a * d for a real d.
Complex cfactor(Complex a, double d);

}  // namespace tavlik
