#include "NBWebGame/uWebStatistics.h"

#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Thread.h"
#include "uHttpTransfer.h"
#include "uQXLog.h"
#include "uStatManager.h"

namespace NBWebGame {

namespace {

// The event's fixed part and its version.
constexpr int32_t GameStartType = 2;
constexpr int32_t GameClosedType = 5;
constexpr int32_t StatPingVersion = 1;
constexpr uint32_t MillisecondsPerSecond = 1000;

// How long the worker waits in one poll before it looks at its queue and stop flag again.
constexpr int WorkerPollMs = 200;
// A ping that takes longer is given up.
constexpr long PingTimeoutMs = 60000;
constexpr long PingConnectTimeoutMs = 30000;
constexpr long MaxRedirects = 5;

size_t DropBody(char*, size_t Size, size_t Count, void*) {
    return Size * Count;
}

} // namespace

std::string GameStartUrl(const std::string& LogHost, const std::string& MachineID, int64_t GameID) {
    if (LogHost.empty()) return {};
    const std::string ex = StatUrlEncode("mid=" + MachineID + "&gameid=" + std::to_string(GameID));
    return LogHost + StatPingPath + "?t=" + std::to_string(GameStartType) +
           "&id=" + std::to_string(seWebGameStart) + "&sub=&v=" + std::to_string(StatPingVersion) +
           "&ex=" + ex + "&md5=";
}

std::string PlayTimeUrl(const std::string& LogHost, uint32_t Seconds, const std::string& MachineID,
                        int64_t GameID, int32_t Channel) {
    if (LogHost.empty()) return {};
    const std::string ex = StatUrlEncode("mid=" + MachineID + "&gameid=" + std::to_string(GameID) +
                                         "&chl=" + std::to_string(Channel));
    return LogHost + StatPingPath + "?t=" + std::to_string(GameClosedType) +
           "&id=" + std::to_string(seWebGameClosed) + "&sub=" + std::to_string(Seconds) +
           "&v=" + std::to_string(StatPingVersion) + "&ex=" + ex + "&md5=";
}

uint32_t PlaySeconds(uint32_t StartTick, uint32_t Now) {
    return (Now - StartTick) / MillisecondsPerSecond;
}

// --- The worker ----------------------------------------------------------------------

struct TFireAndForget::TShared {
    std::mutex Lock;
    std::deque<std::string> Queue;
    CURLM* Multi = nullptr; // the worker's; wakeups may come from any thread
    std::atomic<int> Pending{0};
    std::atomic<bool> Stop{false};

    ~TShared() {
        if (Multi) curl_multi_cleanup(Multi);
    }

    void Wake() {
        std::lock_guard<std::mutex> guard(Lock);
        if (Multi) curl_multi_wakeup(Multi);
    }

    CURL* NewRequest(const std::string& Url) {
        CURL* easy = curl_easy_init();
        if (!easy) return nullptr;
        curl_easy_setopt(easy, CURLOPT_URL, Url.c_str());
        curl_easy_setopt(easy, CURLOPT_USERAGENT, StatPingUserAgent);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, MaxRedirects);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, PingConnectTimeoutMs);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, PingTimeoutMs);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &DropBody);
        return easy;
    }

    // Runs the queued GETs until asked to stop; what still runs then is dropped.
    void Run(Platform::TThread& Self) {
        std::vector<CURL*> running;
        while (!Stop.load() && !Self.Terminated()) {
            std::deque<std::string> queued;
            {
                std::lock_guard<std::mutex> guard(Lock);
                queued.swap(Queue);
            }
            for (const std::string& url : queued) {
                CURL* easy = NewRequest(url);
                if (!easy || curl_multi_add_handle(Multi, easy) != CURLM_OK) {
                    if (easy) curl_easy_cleanup(easy);
                    --Pending;
                    continue;
                }
                running.push_back(easy);
            }
            int still = 0;
            curl_multi_perform(Multi, &still);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(Multi, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                CURL* easy = msg->easy_handle;
                curl_multi_remove_handle(Multi, easy);
                curl_easy_cleanup(easy);
                std::erase(running, easy);
                --Pending;
            }
            curl_multi_poll(Multi, nullptr, 0, WorkerPollMs, nullptr);
        }
        for (CURL* easy : running) {
            curl_multi_remove_handle(Multi, easy);
            curl_easy_cleanup(easy);
        }
    }
};

TFireAndForget::TFireAndForget() : FShared(std::make_shared<TShared>()) {}

TFireAndForget::~TFireAndForget() {
    if (!FWorker) return;
    FShared->Stop = true;
    FWorker->Terminate();
    FShared->Wake();
    if (!FWorker->WaitFor(StopWaitMs)) {
        // It keeps the shared part alive and frees itself once it ends.
        WriteLog("Statistics pings: the worker did not end in time; left to end on its own");
        FWorker->FreeOnTerminate = true;
        (void)FWorker.release();
    }
}

int TFireAndForget::Pending() const {
    return FShared->Pending.load();
}

bool TFireAndForget::EnsureWorker() {
    if (FWorker) return true;
    HttpTransfer::Initialise();
    {
        std::lock_guard<std::mutex> guard(FShared->Lock);
        if (!FShared->Multi) FShared->Multi = curl_multi_init();
        if (!FShared->Multi) return false;
    }
    try {
        std::shared_ptr<TShared> shared = FShared;
        auto worker = std::make_unique<Platform::TAnonymousThread>([shared](Platform::TThread& Self) {
            Platform::SetCurrentThreadName("StatPings");
            try {
                shared->Run(Self);
            } catch (const std::exception& e) {
                WriteLog(std::string("Statistics pings: ") + e.what());
            }
        });
        worker->Start();
        FWorker = std::move(worker);
    } catch (const std::exception& e) {
        WriteLog(std::string("Statistics pings: no worker: ") + e.what());
        return false;
    }
    return true;
}

bool TFireAndForget::Get(const std::string& Url) {
    if (Url.empty() || !EnsureWorker()) return false;
    {
        std::lock_guard<std::mutex> guard(FShared->Lock);
        FShared->Queue.push_back(Url);
        ++FShared->Pending;
        curl_multi_wakeup(FShared->Multi);
    }
    return true;
}

} // namespace NBWebGame
