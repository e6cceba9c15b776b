#include "uInternetDownloader_QX.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "Platform/Base/Classes.h"
#include "Platform/Base/Sync.h"
#include "Platform/Base/Thread.h"
#include "Platform/Base/Tick.h"
#include "Platform/Win/Messages.h"
#include "uHttpTransfer.h"
#include "uQXExceptionLog.h"
#include "uQXFileUtils.h"
#include "uQXLog.h"

using namespace Platform;
using namespace HttpTransfer;

namespace {

constexpr uint32_t WorkerShutdownWaitMs = 10000;
// Retry pauses stop growing at 2^MaxRetryShift times the base.
constexpr int MaxRetryShift = 16;

} // namespace

struct TInternetDownloader_QX::TCore {
    std::mutex Lock;
    std::deque<std::unique_ptr<TDownRec_QX>> Queue;
    TEvent NewJob{false, false};

    // Finished requests until the window has handled their message.
    std::mutex DoneLock;
    uint64_t NextId = 1;
    std::map<uint64_t, std::unique_ptr<TDownRec_QX>> Finished;

    HWND Window = 0;
    std::atomic<bool> Alive{true};
    std::unique_ptr<TThread> Worker;
    TInternetDownloaderQXLimits Limits; // set before the worker starts

    void Deliver(UINT Msg, std::unique_ptr<TDownRec_QX> Rec) {
        uint64_t id;
        {
            std::lock_guard<std::mutex> g(DoneLock);
            id = NextId++;
            Finished[id] = std::move(Rec);
        }
        if (!Alive.load() || !PostMessage(Window, Msg, static_cast<WPARAM>(id), 0)) {
            std::lock_guard<std::mutex> g(DoneLock);
            Finished.erase(id);
        }
    }
};

using TQXCore = TInternetDownloader_QX::TCore;

namespace {

class TQXWorker : public TThread {
public:
    explicit TQXWorker(std::shared_ptr<TQXCore> Core) : FCore(std::move(Core)) {}
    ~TQXWorker() override { TerminateAndWait(); }

protected:
    void Execute() override {
        TClientOptions options;
        options.UserAgent = InternetDownloaderQXUserAgent;
        options.UseEnvironmentProxy = true;
        options.ConnectTimeoutMs = InternetDownloaderQXWaitMs;
        options.StallTimeoutSec = InternetDownloaderQXWaitMs / 1000;
        THttpClient client(options);
        while (!Terminated()) {
            try {
                std::unique_ptr<TDownRec_QX> rec;
                uint32_t wait = INFINITE;
                TakeDue(rec, wait);
                if (!rec) {
                    TWaitResult r = FCore->NewJob.WaitFor(wait);
                    if (r != TWaitResult::wrSignaled && r != TWaitResult::wrTimeout) break;
                    continue;
                }
                bool ok = RunRecord(client, *rec);
                if (Terminated()) break;
                if (ok) {
                    FCore->Deliver(WM_DOWNLOADERQX_DONE, std::move(rec));
                } else if (rec->RetriesLeft > 0) {
                    rec->RetriesLeft--;
                    int shift = std::clamp(int(rec->RetriesTotal) - int(rec->RetriesLeft), 0, MaxRetryShift);
                    rec->NotBefore =
                        GetTickCount64() + (uint64_t(1) << shift) * InternetDownloaderQXRetryBaseMs;
                    std::lock_guard<std::mutex> g(FCore->Lock);
                    FCore->Queue.push_back(std::move(rec));
                } else {
                    FCore->Deliver(WM_DOWNLOADERQX_FAIL, std::move(rec));
                }
            } catch (const std::exception& e) {
                ReportException(e);
            }
        }
    }
    void TerminatedSet() override {
        FCancel.store(true);
        FCancelEvent.SetEvent();
        FCore->NewJob.SetEvent();
    }

private:
    // The first request that is due, and the wait until the earliest of the others.
    void TakeDue(std::unique_ptr<TDownRec_QX>& Rec, uint32_t& Wait) {
        std::lock_guard<std::mutex> g(FCore->Lock);
        const uint64_t now = GetTickCount64();
        for (auto it = FCore->Queue.begin(); it != FCore->Queue.end(); ++it) {
            if (now >= (*it)->NotBefore) {
                Rec = std::move(*it);
                FCore->Queue.erase(it);
                break;
            }
        }
        for (auto& r : FCore->Queue) {
            const uint64_t w = now >= r->NotBefore ? 0 : r->NotBefore - now;
            Wait = static_cast<uint32_t>(std::min<uint64_t>(Wait, w));
        }
    }

    bool RunRecord(THttpClient& Client, TDownRec_QX& Rec) {
        if (!IsFetchableUrl(Rec.Url)) {
            WriteLogFmt("TInternetDownloader_QX: %s is no http or https address", Rec.Url.c_str());
            return false;
        }
        TMemoryStream body;
        TStreamSink sink(&body, nullptr, FCore->Limits.MaxBody);
        TTransferOutcome outcome =
            Client.Run(Rec.Url, nullptr, 0, sink, FCancel, &FCancelEvent, nullptr, FCore->Limits.DeadlineMs);
        if (outcome.TimedOut || sink.TooLarge)
            WriteLogFmt("TInternetDownloader_QX: %s %s", Rec.Url.c_str(),
                        outcome.TimedOut ? "took too long" : "answered more than it may");
        if (Rec.NoRedirectUpdate == 0) {
            std::string effective = Client.EffectiveUrl();
            if (!effective.empty()) Rec.Url = effective;
        }
        if (outcome.Status != HttpStatusOK || !outcome.Complete(0)) return false;
        if (body.Size() == 0 || Rec.FileName.empty()) return true;
        std::string name = Rec.FileName;
        if (name.back() == '/') {
            size_t slash = Rec.Url.find_last_of('/');
            name += slash == std::string::npos ? Rec.Url : Rec.Url.substr(slash + 1);
        }
        try {
            // An existing file is made writable so that it can be replaced.
            if (WideFileExists(name)) chmod(name.c_str(), S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
            std::string folder = WideExtractFilePath(name);
            if (!folder.empty()) WideForceDirectories(folder);
            TFileStreamW file(name, fmCreate);
            file.WriteBuffer(body.Memory(), body.Size());
        } catch (const std::exception& e) {
            // The answer came but could not be kept: that is no success.
            WriteLogFmt("TInternetDownloader_QX: cannot save %s: %s", name.c_str(), e.what());
            return false;
        }
        Rec.FileName = name;
        return true;
    }

    std::shared_ptr<TQXCore> FCore;
    std::atomic<bool> FCancel{false};
    TEvent FCancelEvent{true, false};
};

} // namespace

TInternetDownloader_QX::TInternetDownloader_QX(const TInternetDownloaderQXLimits& Limits)
    : FCore(std::make_shared<TCore>()) {
    HttpTransfer::Initialise();
    FCore->Limits = Limits;
    FCore->Window = AllocateHWnd([this](UINT msg, WPARAM w, LPARAM l) { return WndProc(msg, w, l); });
    FCore->Worker = std::make_unique<TQXWorker>(FCore);
    FCore->Worker->Start();
}

TInternetDownloader_QX::~TInternetDownloader_QX() {
    FCore->Alive.store(false);
    std::unique_ptr<TThread> worker = std::move(FCore->Worker);
    worker->Terminate();
    if (!worker->WaitFor(WorkerShutdownWaitMs)) {
        WriteLogFmt("TInternetDownloader_QX: the worker did not end within %u ms; left to end by itself",
                    WorkerShutdownWaitMs);
        worker->FreeOnTerminate.store(true);
        (void)worker.release();
    }
    worker.reset();
    DeallocateHWnd(FCore->Window);
    {
        std::lock_guard<std::mutex> g(FCore->Lock);
        FCore->Queue.clear();
    }
    std::lock_guard<std::mutex> g(FCore->DoneLock);
    FCore->Finished.clear();
}

HWND TInternetDownloader_QX::Handle() const {
    return FCore->Window;
}

void TInternetDownloader_QX::AddUrl(const std::string& Url) {
    WriteLogFmt("TInternetDownloader.AddTask(%s)", Url.c_str());
    TDownRec_QX rec;
    rec.Url = Url;
    AddRecord(rec);
}

void TInternetDownloader_QX::AddRecord(const TDownRec_QX& Rec) {
    {
        std::lock_guard<std::mutex> g(FCore->Lock);
        FCore->Queue.push_back(std::make_unique<TDownRec_QX>(Rec));
    }
    FCore->NewJob.SetEvent();
}

int TInternetDownloader_QX::GetQueuedCount() {
    std::lock_guard<std::mutex> g(FCore->Lock);
    return static_cast<int>(FCore->Queue.size());
}

LRESULT TInternetDownloader_QX::WndProc(UINT Msg, WPARAM WParam, LPARAM /*LParam*/) {
    if (Msg != WM_DOWNLOADERQX_DONE && Msg != WM_DOWNLOADERQX_FAIL) return 0;
    std::unique_ptr<TDownRec_QX> rec;
    {
        std::lock_guard<std::mutex> g(FCore->DoneLock);
        auto it = FCore->Finished.find(static_cast<uint64_t>(WParam));
        if (it == FCore->Finished.end()) return 0;
        rec = std::move(it->second);
        FCore->Finished.erase(it);
    }
    try {
        if (Msg == WM_DOWNLOADERQX_DONE) {
            if (rec->OnDone) rec->OnDone(this, rec->FileName);
        } else if (rec->OnFail) {
            rec->OnFail(this, *rec);
        }
    } catch (const std::exception& e) {
        ReportException(e);
    }
    return 0;
}
