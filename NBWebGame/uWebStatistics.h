// The player's statistics pings: a game page started (event 51) and a game
// page closed with its play time (event 52), each one GET to the statistics
// host's "/get/" that nobody waits for and whose answer nobody reads. A ping
// that fails is not noticed, retried or queued.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Platform {
class TThread;
}

namespace NBWebGame {

constexpr const char* StatPingUserAgent = "Lodra*ZAV*";
constexpr const char* StatPingPath = "/get/";
constexpr int32_t seWebGameStart = 51;
constexpr int32_t seWebGameClosed = 52;

// The address of event 51 on the statistics host ("http://host[:port]");
// empty without a host.
std::string GameStartUrl(const std::string& LogHost, const std::string& MachineID, int64_t GameID);
// The address of event 52 with the play time in seconds and the client's channel number.
std::string PlayTimeUrl(const std::string& LogHost, uint32_t Seconds, const std::string& MachineID,
                        int64_t GameID, int32_t Channel);
// Whole seconds from StartTick to Now (tick counts; right across the 32-bit wrap).
uint32_t PlaySeconds(uint32_t StartTick, uint32_t Now);

// What the system's asynchronous internet handle does for the pings: each
// GET runs on a worker thread of the object (libcurl's multi interface)
// with the agent "Lodra*ZAV*" and the environment's proxy, follows
// redirects and drops the answer. The worker starts with the first GET;
// when it cannot start nothing is sent and the next GET tries again. GETs
// still running when the object goes are abandoned (the worker is asked to
// end and joined with a time-out).
class TFireAndForget {
public:
    TFireAndForget();
    ~TFireAndForget();
    TFireAndForget(const TFireAndForget&) = delete;
    TFireAndForget& operator=(const TFireAndForget&) = delete;

    // False when nothing will be sent (no address, or no worker).
    bool Get(const std::string& Url);
    // GETs queued or running.
    int Pending() const;

    // How long the worker may take to end.
    static constexpr uint32_t StopWaitMs = 5000;

private:
    struct TShared;
    bool EnsureWorker();

    std::shared_ptr<TShared> FShared;
    std::unique_ptr<Platform::TThread> FWorker;
};

} // namespace NBWebGame
