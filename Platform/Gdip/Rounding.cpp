#include "Platform/Gdip/Rounding.h"

#include <cmath>
#include <limits>

namespace Platform {

int MulDiv(int number, int numerator, int denominator) {
    if (denominator == 0) return -1;
    int64_t product = static_cast<int64_t>(number) * numerator;
    int64_t d = denominator;
    if (d < 0) {
        d = -d;
        product = -product;
    }
    // Round half away from zero: add half the divisor in the direction of the sign.
    const int64_t half = d / 2;
    const int64_t q = product >= 0 ? (product + half) / d : (product - half) / d;
    if (q > std::numeric_limits<int32_t>::max() || q < std::numeric_limits<int32_t>::min()) return -1;
    return static_cast<int>(q);
}

int64_t DelphiRound(double value) {
    const double floor = std::floor(value);
    const double diff = value - floor;
    double result;
    if (diff < 0.5) {
        result = floor;
    } else if (diff > 0.5) {
        result = floor + 1.0;
    } else {
        result = std::fmod(floor, 2.0) == 0.0 ? floor : floor + 1.0;
    }
    return static_cast<int64_t>(result);
}

} // namespace Platform
