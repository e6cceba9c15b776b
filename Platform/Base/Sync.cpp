#include "Platform/Base/Sync.h"

#include <chrono>

namespace Platform {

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
    std::unique_lock<std::mutex> lock(mutex_);
    auto signaled = [this] { return signaled_; };
    if (timeoutMs == INFINITE) {
        cond_.wait(lock, signaled);
    } else if (!cond_.wait_until(
                   lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs), signaled)) {
        return TWaitResult::wrTimeout;
    }
    if (!manualReset_) signaled_ = false;
    return TWaitResult::wrSignaled;
}

bool TEvent::IsSet() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return signaled_;
}

} // namespace Platform
