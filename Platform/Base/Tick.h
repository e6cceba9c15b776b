// The 32-bit millisecond tick count the system's timing rules are written
// against, over a clock that tests replace and advance (also across the
// 32-bit wrap, about every 49.7 days).
#pragma once

#include <atomic>
#include <cstdint>

namespace Platform {

class IClock {
public:
    virtual ~IClock() = default;
    // Milliseconds since an arbitrary fixed start; never goes backwards.
    virtual uint64_t NowMs() = 0;
};

// The monotonic system clock (CLOCK_MONOTONIC).
class TSystemClock final : public IClock {
public:
    uint64_t NowMs() override;
};

// A clock that moves only when told to. Thread-safe.
class TFakeClock final : public IClock {
public:
    explicit TFakeClock(uint64_t startMs = 0) : now_(startMs) {}
    uint64_t NowMs() override { return now_.load(); }
    void Set(uint64_t ms) { now_.store(ms); }
    void Advance(uint64_t ms) { now_.fetch_add(ms); }

private:
    std::atomic<uint64_t> now_;
};

// The clock behind GetTickCount; nullptr restores the system clock. The caller
// keeps the clock alive while it is installed.
void SetTickClock(IClock* clock);
IClock& TickClock();

// Low 32 bits of the tick clock, as Windows' GetTickCount.
uint32_t GetTickCount();
uint64_t GetTickCount64();

// Wrap-safe tick arithmetic: milliseconds from `since` to `now`, and whether
// `due` has been reached at `now` (both correct across the 32-bit wrap as long
// as the two lie less than 2^31 ms apart).
constexpr uint32_t TickElapsed(uint32_t since, uint32_t now) { return now - since; }
constexpr bool TickReached(uint32_t now, uint32_t due) { return static_cast<int32_t>(now - due) >= 0; }

// Scoped installation of a fake clock for tests.
class TScopedFakeClock {
public:
    explicit TScopedFakeClock(uint64_t startMs = 0) : clock(startMs) { SetTickClock(&clock); }
    ~TScopedFakeClock() { SetTickClock(nullptr); }
    TScopedFakeClock(const TScopedFakeClock&) = delete;
    TScopedFakeClock& operator=(const TScopedFakeClock&) = delete;
    TFakeClock clock;
};

} // namespace Platform
