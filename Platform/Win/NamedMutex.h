// A named mutex shared by the processes of one user, as the system uses it
// to keep a program to a single instance. It is released when its owner
// process ends, however it ends, and a thread that owns it may take it again
// (each WaitFor needs its Release).
//
// Built on a lock file in the user's object root named after the mutex
// ("mutex-" and the sanitised name, ".lock"), locked with flock; a timed wait
// tries the lock without blocking every kPollIntervalMs until its deadline
// (real time).
// All TNamedMutex objects of one name in a process share one ownership, like
// handles of one kernel object. A previous owner that died holding the mutex
// is not reported as wrAbandoned: the lock file outlives every process, so a
// crash while others waited could not be told from one long ago, and the
// system treats any result but wrSignaled as failure. A thread that ends
// while it owns the mutex leaves it owned until the last object of that name
// in the process goes or the process ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Platform/Base/Sync.h"

namespace Platform {

class TNamedMutex {
public:
    // Opens (creating when needed) the lock file; raises EOSError when it cannot.
    explicit TNamedMutex(const std::string& name);
    // Releases what the calling thread still owns through this object.
    ~TNamedMutex();
    TNamedMutex(const TNamedMutex&) = delete;
    TNamedMutex& operator=(const TNamedMutex&) = delete;

    // wrSignaled once the calling thread owns it (at once when it owns it
    // already), wrTimeout when timeoutMs passed first, wrError when the lock
    // file failed. INFINITE waits for good.
    TWaitResult WaitFor(uint32_t timeoutMs);
    // False when the calling thread does not own it.
    bool Release();

    const std::string& Name() const { return name_; }
    // The lock file that stands for the mutex.
    std::string LockFilePath() const;

    static constexpr uint32_t kPollIntervalMs = 10;

    struct TState;

private:
    std::string name_;
    std::shared_ptr<TState> state_;
    uint32_t heldHere_ = 0; // how often the owning thread took it through this object
};

} // namespace Platform
