#include "NamedMutex.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ObjectNames.h"
#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Thread.h"

namespace Platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr mode_t kLockFileMode = 0600;

std::string LockFileFor(const std::string& name) {
    return ObjectFilePath("mutex-", name, ".lock");
}

} // namespace

// The ownership of one named mutex within this process: the lock file is
// locked while some thread of the process owns the mutex.
struct TNamedMutex::TState {
    explicit TState(std::string lockPath) : path(std::move(lockPath)) {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kLockFileMode);
        if (fd < 0)
            throw EOSError("Cannot open the lock file " + path + ": " + SysErrorMessage(errno), errno);
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
            close(fd);
            throw EOSError("The lock file " + path + " is not a file of this user", EACCES);
        }
    }
    ~TState() { close(fd); } // also gives up the file lock
    TState(const TState&) = delete;
    TState& operator=(const TState&) = delete;

    const std::string path;
    int fd = -1;
    std::mutex lock;
    std::condition_variable cond;
    uint32_t owner = 0;
    uint32_t count = 0;
    bool acquiring = false; // a thread of ours is trying the file lock
};

namespace {

std::mutex gStatesLock;
std::map<std::string, std::weak_ptr<TNamedMutex::TState>>& States() {
    static auto* states = new std::map<std::string, std::weak_ptr<TNamedMutex::TState>>;
    return *states;
}

TWaitResult PollFileLock(int fd, Clock::time_point deadline, bool forever) {
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return TWaitResult::wrSignaled;
        if (errno != EWOULDBLOCK && errno != EINTR) return TWaitResult::wrError;
        int64_t waitMs = TNamedMutex::kPollIntervalMs;
        if (!forever) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return TWaitResult::wrTimeout;
            waitMs = std::min<int64_t>(waitMs, left);
        }
        poll(nullptr, 0, static_cast<int>(waitMs));
    }
}

} // namespace

TNamedMutex::TNamedMutex(const std::string& name) : name_(name) {
    std::string path = LockFileFor(name);
    std::lock_guard<std::mutex> g(gStatesLock);
    auto& states = States();
    state_ = states[path].lock();
    if (!state_) {
        state_ = std::make_shared<TState>(path);
        states[path] = state_;
    }
}

TNamedMutex::~TNamedMutex() {
    uint32_t me = GetCurrentThreadId();
    {
        std::unique_lock<std::mutex> g(state_->lock);
        if (state_->owner != me) heldHere_ = 0;
    }
    while (heldHere_ > 0 && Release()) {
    }
    std::lock_guard<std::mutex> g(gStatesLock);
    std::string path = state_->path;
    state_.reset();
    auto& states = States();
    auto it = states.find(path);
    if (it != states.end() && it->second.expired()) states.erase(it);
}

std::string TNamedMutex::LockFilePath() const {
    return state_->path;
}

TWaitResult TNamedMutex::WaitFor(uint32_t timeoutMs) {
    uint32_t me = GetCurrentThreadId();
    bool forever = timeoutMs == INFINITE;
    Clock::time_point deadline =
        forever ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
    TState& s = *state_;
    std::unique_lock<std::mutex> g(s.lock);
    if (s.owner == me) {
        ++s.count;
        ++heldHere_;
        return TWaitResult::wrSignaled;
    }
    // Other threads of this process first: only one of them tries the file at a time.
    auto free = [&] { return s.owner == 0 && !s.acquiring; };
    if (forever)
        s.cond.wait(g, free);
    else if (!s.cond.wait_until(g, deadline, free))
        return TWaitResult::wrTimeout;
    s.acquiring = true;
    g.unlock();
    TWaitResult r = PollFileLock(s.fd, deadline, forever);
    g.lock();
    s.acquiring = false;
    if (r == TWaitResult::wrSignaled) {
        s.owner = me;
        s.count = 1;
        ++heldHere_;
    }
    s.cond.notify_all();
    return r;
}

bool TNamedMutex::Release() {
    TState& s = *state_;
    std::lock_guard<std::mutex> g(s.lock);
    if (s.owner != GetCurrentThreadId() || s.count == 0) return false;
    if (heldHere_ > 0) --heldHere_;
    if (--s.count == 0) {
        s.owner = 0;
        flock(s.fd, LOCK_UN);
        s.cond.notify_all();
    }
    return true;
}

} // namespace Platform
