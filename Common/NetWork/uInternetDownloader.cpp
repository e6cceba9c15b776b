#include "uInternetDownloader.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Sync.h"
#include "Platform/Base/Thread.h"
#include "Platform/Win/Messages.h"
#include "uGlobalFunc.h"
#include "uHttpTransfer.h"
#include "uQXCriticalSection.h"
#include "uQXExceptionLog.h"
#include "uQXFileUtils.h"
#include "uQXLog.h"

using namespace Platform;
using namespace HttpTransfer;

using TQXLockGuard = std::lock_guard<TQXCriticalSection>;

namespace {

// How long shut-down waits for a transfer thread to end after aborting it.
constexpr uint32_t ShutdownWaitMs = 10000;
// RemoveOwner logs when a handler of the owner keeps it waiting this long.
constexpr auto RemoveOwnerSlowLog = std::chrono::seconds(10);

// Ends a thread whose transfer was aborted: waits up to ShutdownWaitMs, then
// leaves a thread that still runs to free itself (it holds what it uses).
template <class T> void StopThread(std::unique_ptr<T> thread, const char* what) {
    if (!thread) return;
    thread->Terminate();
    if (!thread->Started() || thread->WaitFor(ShutdownWaitMs)) return;
    WriteLogFmt("TInternetDownloader: %s did not end within %u ms; left to end by itself", what,
                ShutdownWaitMs);
    thread->FreeOnTerminate.store(true);
    (void)thread.release();
}

} // namespace

// ------------------------------------------------------------------ requests

// The owner and handlers of one request. Every access goes through the
// core's handler lock, which is what lets RemoveOwner fence them.
struct THandlerSet {
    void* Owner = nullptr;
    TDownEvent OnDone, OnFail, OnProgress, OnFileError;
    TPostEvent OnPostDone, OnPostFail;
};

struct TGetRequest;
struct TPostRequest;

struct TInternetDownloader::TCore {
    // Declared first, destroyed last: requests unregister from it as they go.
    std::mutex HandlerLock;
    std::condition_variable HandlerIdle;
    std::set<THandlerSet*> Live;
    struct TRunning {
        const void* Owner;
        std::thread::id Thread;
    };
    std::vector<TRunning> Running;

    TInternetDownloader* Self = nullptr;
    HWND Window = 0;
    std::atomic<bool> Alive{true};

    mutable std::mutex LimitsLock;
    TInternetDownloaderLimits Limits;
    TInternetDownloaderLimits CurrentLimits() const {
        std::lock_guard<std::mutex> g(LimitsLock);
        return Limits;
    }

    TQXCriticalSection NormalLock{InternetDownloaderNormalLock};
    std::deque<std::shared_ptr<TGetRequest>> GetQueue;
    std::shared_ptr<TGetRequest> GetInFlight;

    TQXCriticalSection PostLock{InternetDownloaderPostLock};
    std::deque<std::shared_ptr<TPostRequest>> PostQueue;
    std::shared_ptr<TPostRequest> PostInFlight;

    // Requests between their start and the delivery of their end, by the id
    // their messages carry.
    std::mutex DeliveryLock;
    uint64_t NextId = 1;
    std::map<uint64_t, std::shared_ptr<TGetRequest>> GetDeliveries;
    std::map<uint64_t, std::shared_ptr<TPostRequest>> PostDeliveries;

    TQXCriticalSection ThreadLock{InternetDownloaderThreadLock};
    std::vector<std::unique_ptr<THttpDownThread>> Threads;

    std::unique_ptr<TThread> GetWorker;
    std::unique_ptr<TThread> PostWorker;
    TEvent GetWake{false, false};
    TEvent PostWake{false, false};

    void Register(THandlerSet* h) {
        std::lock_guard<std::mutex> g(HandlerLock);
        Live.insert(h);
    }
    void Unregister(THandlerSet* h) {
        std::lock_guard<std::mutex> g(HandlerLock);
        Live.erase(h);
    }

    // Calls a handler of the set while its owner is set, marked as running so
    // that RemoveOwner can wait for it.
    template <class TEv, class TNote>
    void Invoke(THandlerSet& h, TEv THandlerSet::*Which, const TNote& Note) {
        TEv handler;
        const void* owner;
        TInternetDownloader* sender;
        {
            std::lock_guard<std::mutex> g(HandlerLock);
            if (!h.Owner || !(h.*Which)) return;
            handler = h.*Which;
            owner = h.Owner;
            sender = Self;
            Running.push_back({owner, std::this_thread::get_id()});
        }
        try {
            handler(sender, Note);
        } catch (const std::exception& e) {
            ReportException(e);
        } catch (...) {
            WriteLog("TInternetDownloader: a handler raised an unknown exception");
        }
        {
            std::lock_guard<std::mutex> g(HandlerLock);
            auto me = std::this_thread::get_id();
            auto it = std::find_if(Running.begin(), Running.end(),
                                   [&](const TRunning& r) { return r.Owner == owner && r.Thread == me; });
            if (it != Running.end()) Running.erase(it);
        }
        HandlerIdle.notify_all();
    }

    // Owner nullptr with All: every owner.
    void DropOwner(const void* Owner, bool All) {
        // The handlers are destroyed after the lock is left: what they
        // captured may call back into the downloader when it goes.
        std::vector<THandlerSet> dropped;
        std::unique_lock<std::mutex> lock(HandlerLock);
        for (THandlerSet* h : Live) {
            if (!h->Owner || (!All && h->Owner != Owner)) continue;
            dropped.push_back(std::move(*h));
            *h = THandlerSet();
        }
        auto me = std::this_thread::get_id();
        auto idle = [&] {
            return std::none_of(Running.begin(), Running.end(), [&](const TRunning& r) {
                return (All || r.Owner == Owner) && r.Thread != me;
            });
        };
        if (!HandlerIdle.wait_for(lock, RemoveOwnerSlowLog, idle)) {
            WriteLog("TInternetDownloader.RemoveOwner: still waiting for a running handler");
            HandlerIdle.wait(lock, idle);
        }
        lock.unlock();
    }

    bool Post(UINT Msg, WPARAM W) { return Alive.load() && PostMessage(Window, Msg, W, 0); }
};

using TCore = TInternetDownloader::TCore;

// A request's handlers, registered with the core for as long as the request lives.
class TRegisteredHandlers {
public:
    TRegisteredHandlers(TCore& Core, THandlerSet Set) : FCore(Core), FSet(std::move(Set)) {
        FCore.Register(&FSet);
    }
    ~TRegisteredHandlers() { FCore.Unregister(&FSet); }
    TRegisteredHandlers(const TRegisteredHandlers&) = delete;
    TRegisteredHandlers& operator=(const TRegisteredHandlers&) = delete;
    THandlerSet& Set() { return FSet; }

private:
    TCore& FCore;
    THandlerSet FSet;
};

namespace {

THandlerSet HandlersOf(const TDownRec& Rec) {
    THandlerSet h;
    h.Owner = Rec.Owner;
    h.OnDone = Rec.OnDone;
    h.OnFail = Rec.OnFail;
    h.OnProgress = Rec.OnProgress;
    h.OnFileError = Rec.OnFileError;
    return h;
}

THandlerSet HandlersOf(const TPostRec& Rec) {
    THandlerSet h;
    h.Owner = Rec.Owner;
    h.OnPostDone = Rec.OnDone;
    h.OnPostFail = Rec.OnFail;
    return h;
}

// The request without its owner and handlers, which only the handler set holds.
TDownRec Plain(TDownRec Rec) {
    Rec.Owner = nullptr;
    Rec.OnDone = Rec.OnFail = Rec.OnProgress = Rec.OnFileError = nullptr;
    return Rec;
}

TDownNotification NotificationOf(const TDownRec& Rec) {
    TDownNotification n;
    n.Tag1 = Rec.Tag1;
    n.Tag2 = Rec.Tag2;
    n.Url = Rec.Url;
    n.HashText = Rec.HashText;
    n.FileName = Rec.FileName;
    n.Folder = Rec.Folder;
    n.Stream = Rec.Stream;
    return n;
}

} // namespace

struct TGetRequest {
    TGetRequest(TCore& Core, const TDownRec& R) : Rec(Plain(R)), Handlers(Core, HandlersOf(R)) {}
    TDownRec Rec;
    TRegisteredHandlers Handlers;
    uint64_t Id = 0;
    bool Succeeded = false;
    int ErrorCode = -1;
    // Latest progress of a queued GET; a message is posted only when none is pending.
    std::atomic<int64_t> ProgressReceived{0};
    std::atomic<int64_t> ProgressTotal{0};
    std::atomic<bool> ProgressPending{false};
};

struct TPostRequest {
    TPostRequest(TCore& Core, const TPostRec& R) : Rec(R), Handlers(Core, HandlersOf(R)) {
        Rec.Owner = nullptr;
        Rec.OnDone = Rec.OnFail = nullptr;
    }
    TPostRec Rec;
    TRegisteredHandlers Handlers;
    uint64_t Id = 0;
    bool Succeeded = false;
    int ErrorCode = -1;
};

std::string FileNameFromUrl(const std::string& Url) {
    size_t pos = Url.find_last_of("\\/:*?\"<>|");
    std::string rest = pos == std::string::npos ? Url : Url.substr(pos + 1);
    return rest.size() >= 2 ? rest : std::string();
}

namespace {

// Moves the finished temporary file over the target; when a rename cannot,
// copies it over and deletes the temporary file.
bool PlaceFile(const std::string& Temp, const std::string& Target) {
    std::error_code ec;
    std::filesystem::rename(Temp, Target, ec);
    if (!ec) return true;
    std::error_code copyError;
    std::filesystem::copy_file(Temp, Target, std::filesystem::copy_options::overwrite_existing, copyError);
    if (copyError) return false;
    std::filesystem::remove(Temp, ec);
    return true;
}

void RemoveFile(const std::string& Path) {
    std::error_code ec;
    std::filesystem::remove(Path, ec);
}

// Refuses, before anything is asked or written, an address of another scheme.
bool Fetchable(const std::string& Url) {
    if (IsFetchableUrl(Url)) return true;
    WriteLogFmt("TInternetDownloader: %s is no http or https address and is not fetched", Url.c_str());
    return false;
}

// Says in the log why a transfer ended before its answer was whole, when it
// was one of the downloader's own bounds.
void LogBound(const std::string& Url, const TTransferOutcome& Outcome, bool TooLarge,
              const TInternetDownloaderLimits& Limits, uint64_t DeadlineMs) {
    if (Outcome.TimedOut)
        WriteLogFmt("TInternetDownloader: %s did not end within %llu ms", Url.c_str(),
                    static_cast<unsigned long long>(DeadlineMs));
    if (TooLarge)
        WriteLogFmt("TInternetDownloader: the answer of %s is larger than %lld bytes", Url.c_str(),
                    static_cast<long long>(Limits.MaxMemoryBody));
}

// A serial queue's thread: one reused HTTP client, one request at a time.
class TQueueWorker : public TThread {
public:
    TQueueWorker(std::shared_ptr<TCore> Core, bool Posts) : FCore(std::move(Core)), FPosts(Posts) {}
    ~TQueueWorker() override { TerminateAndWait(); }

protected:
    void Execute() override {
        THttpClient client;
        TEvent& wake = FPosts ? FCore->PostWake : FCore->GetWake;
        while (!Terminated()) {
            try {
                bool worked = FPosts ? RunNextPost(client) : RunNextGet(client);
                if (!worked) wake.WaitFor(INFINITE);
            } catch (const std::exception& e) {
                ReportException(e);
            }
        }
    }
    void TerminatedSet() override {
        FCancel.store(true);
        FCancelEvent.SetEvent();
        (FPosts ? FCore->PostWake : FCore->GetWake).SetEvent();
    }

private:
    // Takes the oldest acceptable request of a serial queue, marks it in flight
    // and registers it for delivery on the window's thread.
    template <class TRequest, class TAccept>
    std::shared_ptr<TRequest> TakeNext(TQXCriticalSection& Lock, std::deque<std::shared_ptr<TRequest>>& Queue,
                                       std::shared_ptr<TRequest>& InFlight,
                                       std::map<uint64_t, std::shared_ptr<TRequest>>& Deliveries,
                                       TAccept Accept) {
        TQXLockGuard g(Lock);
        while (!Queue.empty()) {
            auto req = std::move(Queue.front());
            Queue.pop_front();
            if (!Accept(*req)) continue;
            InFlight = req;
            std::lock_guard<std::mutex> d(FCore->DeliveryLock);
            req->Id = FCore->NextId++;
            Deliveries[req->Id] = req;
            return req;
        }
        return nullptr;
    }

    // Runs one request taken from a serial queue and hands its end to the
    // window's thread; a request whose end cannot be posted is dropped.
    template <class TRequest, class TRun>
    void RunAndDeliver(TQXCriticalSection& Lock, std::shared_ptr<TRequest>& InFlight,
                       std::map<uint64_t, std::shared_ptr<TRequest>>& Deliveries, UINT DoneMessage,
                       const std::shared_ptr<TRequest>& Req, TRun Run) {
        try {
            Run(*Req);
        } catch (const std::exception& e) {
            ReportException(e);
            Req->Succeeded = false;
        }
        {
            TQXLockGuard g(Lock);
            InFlight.reset();
        }
        if (!FCore->Post(DoneMessage, Req->Id)) {
            std::lock_guard<std::mutex> d(FCore->DeliveryLock);
            Deliveries.erase(Req->Id);
        }
    }

    // A transfer into the caller's memory stream; on failure the stream is put
    // back as it was.
    template <class TRequest, class TProgress>
    void RunIntoStream(THttpClient& Client, TRequest& Req, const std::string& Url, const std::string* Body,
                       TMemoryStream* Stream, TProgress Progress) {
        if (!Fetchable(Url)) return;
        const TInternetDownloaderLimits limits = FCore->CurrentLimits();
        const int64_t size = Stream ? Stream->Size() : 0;
        const int64_t position = Stream ? Stream->Position() : 0;
        TStreamSink sink(Stream, Progress, limits.MaxMemoryBody);
        TTransferOutcome outcome =
            Client.Run(Url, Body, 0, sink, FCancel, &FCancelEvent, nullptr, limits.RequestDeadlineMs);
        LogBound(Url, outcome, sink.TooLarge, limits, limits.RequestDeadlineMs);
        Req.ErrorCode = outcome.Code;
        Req.Succeeded = outcome.Complete(0);
        if (!Req.Succeeded && Stream) {
            Stream->SetSize(size);
            Stream->Seek(position, soBeginning);
        }
    }

    bool RunNextGet(THttpClient& Client) {
        auto req = TakeNext(FCore->NormalLock, FCore->GetQueue, FCore->GetInFlight, FCore->GetDeliveries,
                            [](const TGetRequest& R) { return !R.Rec.Url.empty(); });
        if (!req) return false;
        RunAndDeliver(FCore->NormalLock, FCore->GetInFlight, FCore->GetDeliveries, WM_DOWNLOADER_GETDONE, req,
                      [&](TGetRequest& R) { RunGet(Client, R); });
        return true;
    }

    void Progress(TGetRequest& Req, int64_t Received, int64_t Total) {
        Req.ProgressReceived.store(Received);
        Req.ProgressTotal.store(Total);
        if (!Req.ProgressPending.exchange(true) && !FCore->Post(WM_DOWNLOADER_GETPROGRESS, Req.Id))
            Req.ProgressPending.store(false);
    }

    void RunGet(THttpClient& Client, TGetRequest& Req) {
        TDownRec& r = Req.Rec;
        auto progress = [&](int64_t received, int64_t total) { Progress(Req, received, total); };
        if (r.Folder.empty()) {
            // A stream request: on failure the stream is put back as it was.
            RunIntoStream(Client, Req, r.Url, nullptr, r.Stream.get(), progress);
            return;
        }
        if (!Fetchable(r.Url)) return;
        try {
            if (!WideDirectoryExists(r.Folder)) WideForceDirectories(r.Folder);
        } catch (const std::exception&) {
        }
        if (r.FileName.empty()) r.FileName = FileNameFromUrl(r.Url);
        if (r.FileName.empty()) {
            // Nothing to name the file after: refused without asking.
            WriteLogFmt("TInternetDownloader: no file name for %s", r.Url.c_str());
            return;
        }
        const std::string target = r.Folder + r.FileName;
        const std::string temp = target + DownloadTempSuffix;
        std::unique_ptr<TFileStreamW> file;
        try {
            file = std::make_unique<TFileStreamW>(temp, fmCreate);
        } catch (const std::exception& e) {
            WriteLogFmt("TInternetDownloader: cannot create %s: %s", temp.c_str(), e.what());
            return;
        }
        TFileSink sink(*file, 0, nullptr, progress);
        const TInternetDownloaderLimits limits = FCore->CurrentLimits();
        TTransferOutcome outcome =
            Client.Run(r.Url, nullptr, 0, sink, FCancel, &FCancelEvent, nullptr, limits.RequestDeadlineMs);
        LogBound(r.Url, outcome, false, limits, limits.RequestDeadlineMs);
        file.reset();
        Req.ErrorCode = outcome.Code;
        Req.Succeeded = outcome.Complete(0) && PlaceFile(temp, target);
        if (!Req.Succeeded) RemoveFile(temp);
    }

    bool RunNextPost(THttpClient& Client) {
        auto req = TakeNext(FCore->PostLock, FCore->PostQueue, FCore->PostInFlight, FCore->PostDeliveries,
                            [](const TPostRequest& R) { return !R.Rec.Url.empty() && R.Rec.SendStream; });
        if (!req) return false;
        RunAndDeliver(FCore->PostLock, FCore->PostInFlight, FCore->PostDeliveries, WM_DOWNLOADER_POSTDONE,
                      req, [&](TPostRequest& R) {
                          TPostRec& r = R.Rec;
                          const std::string body(reinterpret_cast<const char*>(r.SendStream->Memory()),
                                                 static_cast<size_t>(r.SendStream->Size()));
                          RunIntoStream(Client, R, r.Url, &body, r.ReplyStream.get(), nullptr);
                      });
        return true;
    }

    std::shared_ptr<TCore> FCore;
    const bool FPosts;
    std::atomic<bool> FCancel{false};
    TEvent FCancelEvent{true, false};
};

} // namespace

// ------------------------------------------------------------------ own-thread downloads

// One resumable download on a thread of its own, straight into its target file.
class THttpDownThread : public TThread {
public:
    THttpDownThread(std::shared_ptr<TCore> Core, const TDownRec& Rec)
        : Req(std::make_shared<TGetRequest>(*Core, Rec)), Digest(MD5StrToDigest(Rec.HashText)),
          FCore(std::move(Core)) {}
    ~THttpDownThread() override { TerminateAndWait(); }

    std::shared_ptr<TGetRequest> Req;
    const TMD5Digest Digest;
    std::atomic<int64_t> Limit{0}; // bytes per second, 0: none
    std::atomic<bool> DeleteFileOnFree{false};
    std::atomic<bool> Cancel{false};

    // Written by the thread before it posts its end, read on the window's thread after.
    bool FileError = false;
    bool Aborted = false;
    int64_t TotalSize = 0;

    std::string Path() const { return Req->Rec.Folder + Req->Rec.FileName; }

protected:
    void Execute() override {
        WriteLog("**** internetdownloader.execute");
        try {
            Run();
        } catch (const std::exception& e) {
            ReportException(e);
            Req->Succeeded = false;
        }
        if (FCore->Alive.load()) {
            WriteLog("**** internetdownloader.Postmessage ");
            FCore->Post(WM_DOWNLOADER_THREADDONE, reinterpret_cast<WPARAM>(this));
        }
    }
    void TerminatedSet() override {
        Cancel.store(true);
        FCancelEvent.SetEvent();
    }

private:
    void ReportProgress(int64_t Received, int64_t Total) {
        TDownNotification n = NotificationOf(Req->Rec);
        n.BytesReceived = Received;
        n.TotalSize = Total;
        FCore->Invoke(Req->Handlers.Set(), &THandlerSet::OnProgress, n);
    }

    void Run() {
        TDownRec& r = Req->Rec;
        THttpClient client;
        auto progress = [this](int64_t received, int64_t total) { ReportProgress(received, total); };
        // Nothing is asked, made or written for an address of another scheme.
        if (!Fetchable(r.Url)) return;
        const TInternetDownloaderLimits limits = FCore->CurrentLimits();
        if (r.Folder.empty() && r.FileName.empty()) {
            // A stream request on a thread of its own: no file, no resume.
            TStreamSink sink(r.Stream.get(), progress, limits.MaxMemoryBody);
            TTransferOutcome outcome =
                client.Run(r.Url, nullptr, 0, sink, Cancel, &FCancelEvent, &Limit, limits.RequestDeadlineMs);
            LogBound(r.Url, outcome, sink.TooLarge, limits, limits.RequestDeadlineMs);
            Aborted = Cancel.load();
            Req->ErrorCode = outcome.Code;
            Req->Succeeded = !Aborted && outcome.Complete(0);
            return;
        }
        const std::string path = Path();
        try {
            if (!r.Folder.empty() && !WideDirectoryExists(r.Folder)) WideForceDirectories(r.Folder);
        } catch (const std::exception&) {
        }
        bool resume = r.Resume;
        bool restarted = false; // a 416 to a ranged request starts the file again once
        TTransferOutcome outcome;
        int64_t from = 0;
        // An exchange that reached its deadline at a fair rate is continued
        // with a ranged request; each such step must make the file longer.
        const int64_t fairBytes = std::max<int64_t>(static_cast<int64_t>(limits.DownloadDeadlineMs) *
                                                        std::max<int64_t>(limits.MinDownloadRate, 0) / 1000,
                                                    1);
        for (;;) {
            std::unique_ptr<TFileStreamW> file;
            try {
                // Opened without cutting it: only a 200 answer starts the file again.
                if (!WideFileExists(path)) TFileStreamW created(path, fmCreate);
                file = std::make_unique<TFileStreamW>(path, fmOpenReadWrite | fmShareDenyNone);
            } catch (const std::exception& e) {
                WriteLogFmt("TInternetDownloader: cannot open %s: %s", path.c_str(), e.what());
                FileError = true;
                break;
            }
            from = resume ? file->Size() : 0;
            if (Terminated()) {
                Aborted = true;
                break;
            }
            auto check = [&](long, int64_t contentLength) {
                if (CheckDiskSpace(path, contentLength > 0 ? contentLength : 0)) return true;
                WriteLog("Abort...");
                return false;
            };
            TFileSink sink(*file, from, check, progress);
            outcome = client.Run(r.Url, nullptr, from, sink, Cancel, &FCancelEvent, &Limit,
                                 limits.DownloadDeadlineMs);
            file.reset();
            TotalSize = sink.TotalSize();
            if (Cancel.load()) {
                Aborted = true;
                break;
            }
            if (sink.FileError) {
                FileError = true;
                Terminate();
                break;
            }
            if (outcome.Status == HttpStatusRangeNotSatisfiable && resume && !restarted) {
                WriteLog("**** InternetDownloader 416 Error");
                resume = false;
                restarted = true;
                continue;
            }
            if (outcome.TimedOut && outcome.BodyBytes >= fairBytes &&
                sink.Start() + outcome.BodyBytes > from) {
                WriteLogFmt("TInternetDownloader: %s goes on from byte %lld after %llu ms", r.Url.c_str(),
                            static_cast<long long>(sink.Start() + outcome.BodyBytes),
                            static_cast<unsigned long long>(limits.DownloadDeadlineMs));
                resume = true;
                continue;
            }
            LogBound(r.Url, outcome, false, limits, limits.DownloadDeadlineMs);
            break;
        }
        if (!Aborted && !FileError && !WideFileExists(path)) FileError = true;
        Req->ErrorCode = outcome.Code;
        Req->Succeeded = !Aborted && !FileError && outcome.Complete(from);
    }

    std::shared_ptr<TCore> FCore;
    TEvent FCancelEvent{true, false};
};

// ------------------------------------------------------------------ the downloader

TInternetDownloader::TInternetDownloader(const TInternetDownloaderLimits& Limits)
    : FCore(std::make_shared<TCore>()) {
    HttpTransfer::Initialise();
    FCore->Limits = Limits;
    FCore->Self = this;
    FCore->Window = AllocateHWnd([this](UINT msg, WPARAM w, LPARAM l) { return WndProc(msg, w, l); });
    FCore->GetWorker = std::make_unique<TQueueWorker>(FCore, false);
    FCore->PostWorker = std::make_unique<TQueueWorker>(FCore, true);
    FCore->GetWorker->Start();
    FCore->PostWorker->Start();
}

TInternetDownloader::~TInternetDownloader() {
    FCore->Alive.store(false);
    FCore->DropOwner(nullptr, true);
    std::vector<std::unique_ptr<THttpDownThread>> threads;
    {
        TQXLockGuard g(FCore->ThreadLock);
        threads.swap(FCore->Threads);
    }
    // Abort everything first, then wait: the transfers end side by side.
    for (auto& t : threads)
        t->Terminate();
    FCore->GetWorker->Terminate();
    FCore->PostWorker->Terminate();
    StopThread(std::move(FCore->GetWorker), "the GET queue");
    StopThread(std::move(FCore->PostWorker), "the POST queue");
    for (auto& t : threads)
        StopThread(std::move(t), "a download thread");
    DeallocateHWnd(FCore->Window);
    {
        TQXLockGuard g(FCore->NormalLock);
        FCore->GetQueue.clear();
    }
    {
        TQXLockGuard g(FCore->PostLock);
        FCore->PostQueue.clear();
    }
    std::lock_guard<std::mutex> d(FCore->DeliveryLock);
    FCore->GetDeliveries.clear();
    FCore->PostDeliveries.clear();
}

HWND TInternetDownloader::Handle() const {
    return FCore->Window;
}

void TInternetDownloader::SetLimits(const TInternetDownloaderLimits& Limits) {
    std::lock_guard<std::mutex> g(FCore->LimitsLock);
    FCore->Limits = Limits;
}

void TInternetDownloader::AddTask(const TDownRec& Rec) {
    if (Rec.Url.empty()) return;
    if (Rec.Mode == DownModeThread) {
        WriteLog("**** internetdownloader.addtask");
        StartThread(Rec);
        return;
    }
    auto req = std::make_shared<TGetRequest>(*FCore, Rec);
    {
        TQXLockGuard g(FCore->NormalLock);
        FCore->GetQueue.push_back(std::move(req));
    }
    FCore->GetWake.SetEvent();
}

void TInternetDownloader::StartThread(const TDownRec& Rec) {
    auto thread = std::make_unique<THttpDownThread>(FCore, Rec);
    THttpDownThread* raw = thread.get();
    {
        TQXLockGuard g(FCore->ThreadLock);
        FCore->Threads.push_back(std::move(thread));
    }
    raw->Start();
}

void TInternetDownloader::DownloadToFile(const std::string& Url, const std::string& Folder,
                                         const std::string& FileName, int64_t Tag1, int64_t Tag2, void* Owner,
                                         TDownEvent OnDone, TDownEvent OnFail, TDownEvent OnProgress,
                                         TDownEvent OnFileError, uint8_t Mode, const std::string& HashText,
                                         bool Resume) {
    if (Url.empty()) return;
    TDownRec r;
    r.Tag1 = Tag1;
    r.Tag2 = Tag2;
    r.Mode = Mode;
    r.Url = Url;
    r.Folder = WideIncludeTrailingBackslash(Folder);
    r.FileName = FileName;
    r.Owner = Owner;
    r.OnDone = std::move(OnDone);
    r.OnFail = std::move(OnFail);
    r.OnProgress = std::move(OnProgress);
    r.OnFileError = std::move(OnFileError);
    r.HashText = HashText;
    r.Resume = Resume;
    AddTask(r);
}

void TInternetDownloader::DownloadToStream(const std::string& Url, std::shared_ptr<TMemoryStream> Stream,
                                           int64_t Tag1, int64_t Tag2, void* Owner, TDownEvent OnDone,
                                           TDownEvent OnFail, TDownEvent OnProgress, uint8_t Mode,
                                           const std::string& HashText, bool Resume) {
    if (Url.empty()) return;
    TDownRec r;
    r.Tag1 = Tag1;
    r.Tag2 = Tag2;
    r.Mode = Mode;
    r.Url = Url;
    r.Stream = std::move(Stream);
    r.Owner = Owner;
    r.OnDone = std::move(OnDone);
    r.OnFail = std::move(OnFail);
    r.OnProgress = std::move(OnProgress);
    r.HashText = HashText;
    r.Resume = Resume;
    AddTask(r);
}

void TInternetDownloader::PostRequest(const std::string& Url, std::shared_ptr<TMemoryStream> SendStream,
                                      std::shared_ptr<TMemoryStream> ReplyStream, void* Owner,
                                      TPostEvent OnDone, TPostEvent OnFail, int64_t Tag1, int64_t Tag2) {
    if (Url.empty() || !SendStream) return;
    TPostRec r;
    r.Tag1 = Tag1;
    r.Tag2 = Tag2;
    r.Url = Url;
    r.SendStream = std::move(SendStream);
    r.ReplyStream = std::move(ReplyStream);
    r.Owner = Owner;
    r.OnDone = std::move(OnDone);
    r.OnFail = std::move(OnFail);
    auto req = std::make_shared<TPostRequest>(*FCore, r);
    {
        TQXLockGuard g(FCore->PostLock);
        FCore->PostQueue.push_back(std::move(req));
    }
    FCore->PostWake.SetEvent();
}

void TInternetDownloader::RemoveOwner(const void* Owner) {
    if (Owner) FCore->DropOwner(Owner, false);
}

int TInternetDownloader::GetQueuedCount() {
    TQXLockGuard g(FCore->NormalLock);
    return static_cast<int>(FCore->GetQueue.size());
}

int TInternetDownloader::GetThreadCount() {
    TQXLockGuard g(FCore->ThreadLock);
    return static_cast<int>(FCore->Threads.size());
}

bool TInternetDownloader::CancelByHash(const TMD5Digest& Digest, bool DeleteFile) {
    if (MD5DigestIsEmpty(Digest)) return false;
    TQXLockGuard g(FCore->ThreadLock);
    for (auto& t : FCore->Threads) {
        if (t->Terminated() || t->Digest != Digest) continue;
        t->DeleteFileOnFree.store(DeleteFile);
        t->Terminate();
        return true;
    }
    return false;
}

bool TInternetDownloader::LimitByHash(const TMD5Digest& Digest, int KBps) {
    if (MD5DigestIsEmpty(Digest)) return false;
    int64_t bytes = KBps > 0 && KBps < DownloadLimitNoneKBps ? int64_t(KBps) * 1024 : 0;
    TQXLockGuard g(FCore->ThreadLock);
    for (auto& t : FCore->Threads) {
        if (t->Terminated() || t->Digest != Digest) continue;
        t->Limit.store(bytes);
        return true;
    }
    return false;
}

LRESULT TInternetDownloader::WndProc(UINT Msg, WPARAM WParam, LPARAM /*LParam*/) {
    try {
        switch (Msg) {
        case WM_DOWNLOADER_ADDTASK: {
            std::unique_ptr<TDownRec> rec(reinterpret_cast<TDownRec*>(WParam));
            if (rec) AddTask(*rec);
            return 0;
        }
        case WM_DOWNLOADER_THREADDONE:
            HandleThreadDone(reinterpret_cast<THttpDownThread*>(WParam));
            return 0;
        case WM_DOWNLOADER_GETDONE:
            HandleGetDone(WParam);
            return 0;
        case WM_DOWNLOADER_GETPROGRESS:
            HandleGetProgress(WParam);
            return 0;
        case WM_DOWNLOADER_POSTDONE:
            HandlePostDone(WParam);
            return 0;
        default:
            return 0;
        }
    } catch (const std::exception& e) {
        ReportException(e);
    }
    return 0;
}

void TInternetDownloader::HandleGetProgress(uint64_t Id) {
    std::shared_ptr<TGetRequest> req;
    {
        std::lock_guard<std::mutex> d(FCore->DeliveryLock);
        auto it = FCore->GetDeliveries.find(Id);
        if (it == FCore->GetDeliveries.end()) return;
        req = it->second;
    }
    req->ProgressPending.store(false);
    TDownNotification n = NotificationOf(req->Rec);
    n.BytesReceived = req->ProgressReceived.load();
    n.TotalSize = req->ProgressTotal.load();
    FCore->Invoke(req->Handlers.Set(), &THandlerSet::OnProgress, n);
}

void TInternetDownloader::HandleGetDone(uint64_t Id) {
    std::shared_ptr<TGetRequest> req;
    {
        std::lock_guard<std::mutex> d(FCore->DeliveryLock);
        auto it = FCore->GetDeliveries.find(Id);
        if (it == FCore->GetDeliveries.end()) return;
        req = std::move(it->second);
        FCore->GetDeliveries.erase(it);
    }
    TDownNotification n = NotificationOf(req->Rec);
    if (req->Succeeded) {
        WriteLogFmt("DownloadRequestDone:Finish ErrorCode = %d", req->ErrorCode);
        FCore->Invoke(req->Handlers.Set(), &THandlerSet::OnDone, n);
    } else {
        WriteLogFmt("DownloadRequestDone:Faild ErrorCode = %d", req->ErrorCode);
        FCore->Invoke(req->Handlers.Set(), &THandlerSet::OnFail, n);
    }
}

void TInternetDownloader::HandlePostDone(uint64_t Id) {
    std::shared_ptr<TPostRequest> req;
    {
        std::lock_guard<std::mutex> d(FCore->DeliveryLock);
        auto it = FCore->PostDeliveries.find(Id);
        if (it == FCore->PostDeliveries.end()) return;
        req = std::move(it->second);
        FCore->PostDeliveries.erase(it);
    }
    TPostNotification n;
    n.Tag1 = req->Rec.Tag1;
    n.Tag2 = req->Rec.Tag2;
    n.Url = req->Rec.Url;
    n.SendStream = req->Rec.SendStream;
    n.ReplyStream = req->Rec.ReplyStream;
    if (req->Succeeded) {
        WriteLogFmt("PostRequestDone:Finish ErrorCode = %d", req->ErrorCode);
        FCore->Invoke(req->Handlers.Set(), &THandlerSet::OnPostDone, n);
    } else {
        WriteLogFmt("PostRequestDone:Faild ErrorCode = %d", req->ErrorCode);
        FCore->Invoke(req->Handlers.Set(), &THandlerSet::OnPostFail, n);
    }
}

void TInternetDownloader::HandleThreadDone(THttpDownThread* Thread) {
    {
        TQXLockGuard g(FCore->ThreadLock);
        auto it = std::find_if(FCore->Threads.begin(), FCore->Threads.end(),
                               [&](const std::unique_ptr<THttpDownThread>& t) { return t.get() == Thread; });
        if (it == FCore->Threads.end()) return;
    }
    TGetRequest& req = *Thread->Req;
    TDownNotification n = NotificationOf(req.Rec);
    if (Thread->FileError) {
        n.TotalSize = Thread->TotalSize;
        FCore->Invoke(req.Handlers.Set(), &THandlerSet::OnFileError, n);
    } else if (!Thread->Aborted) {
        if (req.Succeeded) {
            WriteLogFmt("DownloadRequestDone:Finish ErrorCode = %d", req.ErrorCode);
            FCore->Invoke(req.Handlers.Set(), &THandlerSet::OnDone, n);
        } else {
            WriteLogFmt("DownloadRequestDone:Faild ErrorCode = %d", req.ErrorCode);
            FCore->Invoke(req.Handlers.Set(), &THandlerSet::OnFail, n);
        }
    }
    std::unique_ptr<THttpDownThread> owned;
    {
        TQXLockGuard g(FCore->ThreadLock);
        auto it = std::find_if(FCore->Threads.begin(), FCore->Threads.end(),
                               [&](const std::unique_ptr<THttpDownThread>& t) { return t.get() == Thread; });
        if (it == FCore->Threads.end()) return;
        owned = std::move(*it);
        FCore->Threads.erase(it);
    }
    const std::string path = owned->Path();
    const bool deleteFile = owned->DeleteFileOnFree.load() && !owned->Req->Rec.FileName.empty();
    owned.reset();
    WriteLog("****HttpDownThread Destroy");
    if (deleteFile) RemoveFile(path);
}
