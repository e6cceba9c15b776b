#include "Platform/Base/Tick.h"

#include <time.h>

namespace Platform {

namespace {

TSystemClock& SystemClock() {
    static TSystemClock clock;
    return clock;
}

std::atomic<IClock*> g_tickClock{nullptr};

} // namespace

uint64_t TSystemClock::NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void SetTickClock(IClock* clock) {
    g_tickClock.store(clock);
}

IClock& TickClock() {
    IClock* clock = g_tickClock.load();
    return clock ? *clock : SystemClock();
}

uint32_t GetTickCount() {
    return static_cast<uint32_t>(TickClock().NowMs());
}

uint64_t GetTickCount64() {
    return TickClock().NowMs();
}

} // namespace Platform
