// The two rounding rules the drawing and layout code depends on: Win32's
// MulDiv (halves away from zero) and Delphi's Round (halves to even).
#pragma once

#include <cstdint>

namespace Platform {

// number * numerator / denominator through a 64-bit product, rounded to the
// nearest integer with halves away from zero; -1 when denominator is 0 or
// the result does not fit in 32 bits.
int MulDiv(int number, int numerator, int denominator);

// The nearest integer, halves to the even neighbour (2.5 -> 2, 3.5 -> 4,
// -2.5 -> -2), independent of the floating-point rounding mode.
int64_t DelphiRound(double value);

} // namespace Platform
