// Waiting without sleeping for a little while.
//
// A thread that sleeps in the kernel takes tens of microseconds to run again
// once it is woken, and far more on a virtual machine, where the wake-up
// crosses the hypervisor. When work is handed from thread to thread every few
// microseconds, those wake-ups are most of the time the work takes. A waiter
// whose signal tends to come soon after it starts waiting therefore polls for
// a while first; one whose signal comes late, or never, learns to sleep at
// once and costs nothing.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace Platform {

// Lets the other hyper-thread of the core run while this one polls.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// Gives the processor to another runnable thread, if one waits for it.
void YieldProcessor();

inline int64_t SpinClockNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How long one waiter polls before it sleeps, learnt from its past waits:
// a wait that ended within the longest poll lengthens the poll to twice that
// wait, one that lasted longer halves it, and below the shortest poll it stops.
class TSpinPolicy {
public:
    static constexpr int64_t MinNs = 10'000;
    static constexpr int64_t MaxNs = 200'000;

    int64_t LimitNs() const { return FLimitNs.load(std::memory_order_relaxed); }

    // A wait that began at Start ended at End; Signaled when it ended with the
    // signal rather than by timing out.
    void Learn(int64_t StartNs, int64_t EndNs, bool Signaled) {
        const int64_t Waited = EndNs - StartNs;
        const int64_t Limit = LimitNs();
        int64_t Next = Limit;
        if (Signaled && Waited <= MaxNs) {
            if (Waited > Limit) Next = std::min(MaxNs, std::max(MinNs, Waited * 2));
        } else {
            Next = Limit / 2 < MinNs ? 0 : Limit / 2;
        }
        if (Next != Limit) FLimitNs.store(Next, std::memory_order_relaxed);
    }

    // Polls Ready until it holds (true) or LimitNs have passed (false).
    template <class TReady>
    static bool Spin(int64_t LimitNs, TReady&& Ready) {
        if (LimitNs <= 0) return false;
        const int64_t Until = SpinClockNs() + LimitNs;
        for (;;) {
            for (int I = 0; I < 16; ++I) {
                if (Ready()) return true;
                CpuRelax();
            }
            if (SpinClockNs() >= Until) return Ready();
            // Polling threads may outnumber the processors; one that has work
            // must not wait for a poller's time slice to end.
            YieldProcessor();
        }
    }

private:
    std::atomic<int64_t> FLimitNs{0};
};

} // namespace Platform
