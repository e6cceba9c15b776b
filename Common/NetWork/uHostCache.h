// Host lookups that never hold their caller longer than it allows: a lookup
// runs on a thread of its own, and its answer (a failure too, until a retry
// time) is kept for the callers after it. Callers that hold a lock ask
// without waiting and find the address on a later call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// How long a failed lookup is answered from the cache before it is tried again.
constexpr uint32_t HostCacheRetryMs = 30000;
// How long a found address is used before it is looked up again.
constexpr uint32_t HostCacheKeepMs = 600000;

class THostCache {
public:
    // Gives the address text of a host name (empty when it does not resolve);
    // ResolveHost unless a test says otherwise.
    using TResolver = std::function<std::string(const std::string& Host)>;

    explicit THostCache(TResolver Resolver = {});
    ~THostCache();
    THostCache(const THostCache&) = delete;
    THostCache& operator=(const THostCache&) = delete;

    // The host's IPv4 (network order), or 0 while it is not known. A dotted
    // address and "localhost" are answered at once. Otherwise, unless a lookup
    // runs or a failure's retry time has not come, a lookup starts; the call
    // waits for its answer at most WaitMs (0: not at all).
    uint32_t Lookup(const std::string& Host, uint32_t WaitMs = 0);
    // Whether a lookup of Host is running now.
    bool Running(const std::string& Host);

    // The process's cache (never freed, so lookup threads may outlive every caller).
    static THostCache& Shared();

    struct TState;

private:
    std::shared_ptr<TState> FState;
};
