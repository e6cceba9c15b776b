#include "Platform/Base/Sync.h"

#include <chrono>
#include <sched.h>

namespace Platform {

void YieldProcessor() {
    sched_yield();
}

TEvent::TEvent(bool manualReset, bool initialState) : manualReset_(manualReset), signaled_(initialState) {}

void TEvent::SetEvent() {
    // Notified under the lock: a waiter that owns the event may destroy it as
    // soon as it sees the signal.
    std::lock_guard<std::mutex> lock(mutex_);
    signaled_ = true;
    if (manualReset_)
        cond_.notify_all();
    else
        cond_.notify_one();
}

void TEvent::ResetEvent() {
    std::lock_guard<std::mutex> lock(mutex_);
    signaled_ = false;
}

TWaitResult TEvent::WaitFor(uint32_t timeoutMs) {
    auto signaled = [this] { return signaled_.load(std::memory_order_acquire); };
    if (timeoutMs == 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!signaled_) return TWaitResult::wrTimeout;
        if (!manualReset_) signaled_ = false;
        return TWaitResult::wrSignaled;
    }
    const auto start = std::chrono::steady_clock::now();
    const int64_t startNs = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
    int64_t spinNs = spin_.LimitNs();
    if (timeoutMs != INFINITE) spinNs = std::min<int64_t>(spinNs, int64_t{timeoutMs} * 1'000'000);
    TSpinPolicy::Spin(spinNs, signaled);
    std::unique_lock<std::mutex> lock(mutex_);
    bool got = true;
    if (timeoutMs == INFINITE)
        cond_.wait(lock, signaled);
    else
        got = cond_.wait_until(lock, start + std::chrono::milliseconds(timeoutMs), signaled);
    if (got && !manualReset_) signaled_ = false;
    lock.unlock();
    spin_.Learn(startNs, SpinClockNs(), got);
    return got ? TWaitResult::wrSignaled : TWaitResult::wrTimeout;
}

bool TEvent::IsSet() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return signaled_;
}

} // namespace Platform
