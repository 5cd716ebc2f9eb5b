#pragma once

#include <string>

namespace tavlik {

/// Appends x as printf("%*.*f", width, precision, x) writes it, character for character, without
/// going through printf (large reports print millions of numbers). The digits are those of the
/// exact binary value rounded to nearest, ties to even, as the C library rounds; values printf
/// alone knows how to write (not finite, or of 1e15 and more, or precision above 9) go through it.
void append_fixed(std::string& out, double x, int width, int precision);

}  // namespace tavlik
