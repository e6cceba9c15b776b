// Events and critical sections with the semantics the system relies on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "Platform/Base/Spin.h"

namespace Platform {

constexpr uint32_t INFINITE = 0xFFFFFFFFu;

enum class TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };

// A manual-reset event stays set until ResetEvent; an auto-reset event lets
// exactly one waiter through and resets itself. Waits use the real monotonic
// clock; INFINITE waits forever.
class TEvent {
public:
    TEvent(bool manualReset, bool initialState);
    TEvent(const TEvent&) = delete;
    TEvent& operator=(const TEvent&) = delete;

    void SetEvent();
    void ResetEvent();
    TWaitResult WaitFor(uint32_t timeoutMs);
    bool IsSet() const; // without consuming an auto-reset signal

private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    bool manualReset_;
    // Written under mutex_; read without it while a waiter polls.
    std::atomic<bool> signaled_;
    TSpinPolicy spin_;
};

// A recursive lock, as a Windows critical section: the owning thread may enter again.
class TCriticalSection {
public:
    TCriticalSection() = default;
    TCriticalSection(const TCriticalSection&) = delete;
    TCriticalSection& operator=(const TCriticalSection&) = delete;

    void Enter() { mutex_.lock(); }
    void Leave() { mutex_.unlock(); }
    bool TryEnter() { return mutex_.try_lock(); }

    // For std::lock_guard / std::unique_lock.
    void lock() { Enter(); }
    void unlock() { Leave(); }
    bool try_lock() { return TryEnter(); }

private:
    std::recursive_mutex mutex_;
};

using TLockGuard = std::lock_guard<TCriticalSection>;

} // namespace Platform
