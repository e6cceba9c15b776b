// MulDiv's halves-away-from-zero and Delphi's halves-to-even rounding.
#include "Platform/Gdip/Rounding.h"

#include <gtest/gtest.h>

#include <climits>

using namespace Platform;

TEST(MulDivTest, RoundsHalvesAwayFromZeroAndReportsFailureAsMinusOne) {
    struct Case {
        int number, numerator, denominator, expected;
    };
    const Case cases[] = {
        {10, 3, 2, 15},
        {5, 1, 2, 3},
        {-5, 1, 2, -3},
        {5, -1, 2, -3},
        {5, 1, -2, -3},
        {-5, 1, -2, 3},
        {7, 1, 3, 2},
        {8, 1, 3, 3},
        {3, 800, 4, 600},
        {-9, 72, 96, -7},
        {12, 72, 96, 9},
        {-12, 96, 72, -16},
        {1, 1, 0, -1},
        {INT_MAX, 2, 1, -1},
        {INT_MIN, 2, 1, -1},
        {INT_MAX, INT_MAX, INT_MAX, INT_MAX},
        {100000, 100000, 2, -1},
        {100000, 100000, 100000, 100000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MulDiv(c.number, c.numerator, c.denominator), c.expected)
            << c.number << " * " << c.numerator << " / " << c.denominator;
}

TEST(DelphiRoundTest, RoundsHalvesToEven) {
    struct Case {
        double value;
        int64_t expected;
    };
    const Case cases[] = {
        {2.5, 2},     {3.5, 4},
        {-2.5, -2},   {-3.5, -4},
        {0.5, 0},     {1.5, 2},
        {-0.5, 0},    {2.4999, 2},
        {2.5001, 3},  {-2.5001, -3},
        {0.0, 0},     {127.5, 128},
        {254.5, 254}, {1e10 + 0.5, 10000000000},
        {-7.49, -7},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DelphiRound(c.value), c.expected) << c.value;
}
