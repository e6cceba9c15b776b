#include "uHostCache.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "Platform/Base/Text.h"
#include "Platform/Base/Tick.h"
#include "uNetPacket.h"
#include "uQXExceptionLog.h"

struct THostCache::TState {
    struct TEntry {
        uint32_t IP = 0;
        bool Running = false;
        uint64_t ValidUntil = 0; // 64-bit tick count up to which IP (or its absence) is the answer
    };

    TResolver Resolver;
    std::mutex Lock;
    std::condition_variable Changed;
    std::map<std::string, TEntry> Entries; // by upper-case host name
};

THostCache::THostCache(TResolver Resolver) : FState(std::make_shared<TState>()) {
    FState->Resolver =
        Resolver ? std::move(Resolver) : TResolver([](const std::string& Host) { return ResolveHost(Host); });
}

THostCache::~THostCache() = default;

THostCache& THostCache::Shared() {
    static THostCache* const Cache = new THostCache();
    return *Cache;
}

uint32_t THostCache::Lookup(const std::string& Host, uint32_t WaitMs) {
    if (Host.empty()) return 0;
    uint32_t IP = 0;
    if (StrToIP(Host, IP)) return IP;
    const std::string Key = Platform::UpperCase(Host);
    if (Key == "LOCALHOST") return LoopbackIP;

    std::unique_lock<std::mutex> L(FState->Lock);
    TState::TEntry& E = FState->Entries[Key];
    const uint64_t Now = Platform::GetTickCount64();
    if (!E.Running && (E.ValidUntil == 0 || Now >= E.ValidUntil)) {
        E.Running = true;
        // The thread keeps the state alive; it never touches the cache object.
        std::thread([State = FState, Key, Host] {
            uint32_t Found = 0;
            try {
                const std::string Text = State->Resolver(Host);
                if (!StrToIP(Text, Found)) Found = 0;
            } catch (const std::exception& Ex) {
                ReportException(Ex);
                Found = 0;
            }
            std::lock_guard<std::mutex> G(State->Lock);
            TState::TEntry& Done = State->Entries[Key];
            Done.Running = false;
            Done.IP = Found;
            Done.ValidUntil = Platform::GetTickCount64() + (Found != 0 ? HostCacheKeepMs : HostCacheRetryMs);
            State->Changed.notify_all();
        }).detach();
    }
    if (E.Running && WaitMs > 0)
        FState->Changed.wait_for(L, std::chrono::milliseconds(WaitMs),
                                 [&] { return !FState->Entries[Key].Running; });
    const TState::TEntry& Current = FState->Entries[Key];
    // An address that has run out of time still serves while its new lookup runs.
    return Current.IP;
}

bool THostCache::Running(const std::string& Host) {
    std::lock_guard<std::mutex> G(FState->Lock);
    const auto It = FState->Entries.find(Platform::UpperCase(Host));
    return It != FState->Entries.end() && It->second.Running;
}
