#include "Platform/Base/Tick.h"

#include <gtest/gtest.h>

using namespace Platform;

namespace {

TEST(Tick, FakeClockDrivesTheTickCountAcrossTheWrap) {
    const uint64_t start = (uint64_t{1} << 32) - 10;
    {
        TScopedFakeClock fake(start);
        const uint32_t before = GetTickCount();
        EXPECT_EQ(before, 0xFFFFFFF6u);
        const uint32_t due = before + 15; // lies beyond the wrap
        EXPECT_FALSE(TickReached(before, due));

        fake.clock.Advance(14);
        EXPECT_FALSE(TickReached(GetTickCount(), due));
        fake.clock.Advance(1);
        EXPECT_EQ(GetTickCount(), 5u);
        EXPECT_TRUE(TickReached(GetTickCount(), due));
        EXPECT_EQ(TickElapsed(before, GetTickCount()), 15u);
        EXPECT_EQ(GetTickCount64(), start + 15);

        fake.clock.Set(start + (uint64_t{1} << 31) - 1);
        EXPECT_TRUE(TickReached(GetTickCount(), due)) << "up to 2^31 ms late still counts as reached";
    }
    // Back on the system clock: the tick count lies between two readings of
    // the monotonic clock taken around it, however long the thread waits in
    // between.
    const uint64_t before = TSystemClock().NowMs();
    const uint64_t a = GetTickCount64();
    const uint64_t b = GetTickCount64();
    const uint64_t after = TSystemClock().NowMs();
    EXPECT_LE(before, a);
    EXPECT_LE(a, b);
    EXPECT_LE(b, after);
}

} // namespace
