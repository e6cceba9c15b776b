// The client's general HTTP downloader: a serial queue of GET requests into
// files or memory streams, a serial queue of POST requests, and resumable
// downloads that each run on a thread of their own (the transfer engine's
// HTTP fallback). Results reach the handlers on the thread that created the
// downloader, through its hidden message window.
//
// A handler runs only while its request still has its owner: RemoveOwner
// takes the owner away from every request that names it and waits for any of
// its handlers that is running on another thread, so that no handler of the
// owner runs once RemoveOwner has returned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Base/Classes.h"
#include "Platform/Win/WinTypes.h"
#include "QXMD5.h"

class TInternetDownloader;

// Where a GET runs.
constexpr uint8_t DownModeQueue = 0;  // the serial queue
constexpr uint8_t DownModeThread = 1; // a thread of its own (resumable, limits, cancel)

// Messages of the downloader's hidden window.
// wParam: a TDownRec allocated with new by another thread; the window adds it
// with AddTask and frees it. Lets threads start downloads on the owning thread.
constexpr Platform::UINT WM_DOWNLOADER_ADDTASK = Platform::WM_USER + 1;
// wParam: a finished own-thread download (internal).
constexpr Platform::UINT WM_DOWNLOADER_THREADDONE = Platform::WM_USER + 2;
// Internal: a queued GET ended, a queued GET made progress, a POST ended.
constexpr Platform::UINT WM_DOWNLOADER_GETDONE = Platform::WM_USER + 3;
constexpr Platform::UINT WM_DOWNLOADER_GETPROGRESS = Platform::WM_USER + 4;
constexpr Platform::UINT WM_DOWNLOADER_POSTDONE = Platform::WM_USER + 5;

// Limits at or above this many KiB/s mean "no limit".
constexpr int DownloadLimitNoneKBps = 2097152;

// What bounds the downloader's requests, so that a slow or endless answer
// neither holds a queue nor fills the memory. Deadlines count on the tick clock.
struct TInternetDownloaderLimits {
    // Queued GETs, POSTs and own-thread stream requests: the whole request.
    uint64_t RequestDeadlineMs = 5 * 60 * 1000;
    // One exchange of an own-thread file download. An exchange that brought
    // at least MinDownloadRate bytes a second over that time is followed by a
    // ranged one from where the file ends (a large file may take hours);
    // one that did not fails the download.
    uint64_t DownloadDeadlineMs = 30 * 60 * 1000;
    int64_t MinDownloadRate = 512;
    // The most a body kept in memory (a stream request, a POST's reply) may hold.
    int64_t MaxMemoryBody = int64_t(64) << 20;
};

// The names of the downloader's locks.
constexpr const char* InternetDownloaderNormalLock = "InternetDownloader_Normal";
constexpr const char* InternetDownloaderPostLock = "InternetDownloader_Post";
constexpr const char* InternetDownloaderThreadLock = "InternetDownloader";

// The suffix of the file a queued GET writes before it is renamed into place.
constexpr const char* DownloadTempSuffix = ".qx!";

// What every GET handler gets. The sizes are filled for progress and
// file-error notifications.
struct TDownNotification {
    int64_t Tag1 = 0;
    int64_t Tag2 = 0;
    std::string Url;
    std::string HashText;
    std::string FileName;
    std::string Folder;
    std::shared_ptr<Platform::TMemoryStream> Stream;
    int64_t BytesReceived = 0;
    int64_t TotalSize = 0;
};

using TDownEvent = std::function<void(TInternetDownloader* Sender, const TDownNotification& Notification)>;

// One GET request.
struct TDownRec {
    int64_t Tag1 = 0; // returned in the notifications
    int64_t Tag2 = 0;
    uint8_t Mode = DownModeQueue;
    std::string Url;
    std::string Folder;   // with a trailing "/"; empty for a stream request
    std::string FileName; // empty: taken from the URL (queued GETs)
    // The memory stream of a stream request; shared with the caller, who
    // reads it once OnDone has come.
    std::shared_ptr<Platform::TMemoryStream> Stream;
    // The handlers are called only while the owner is set.
    void* Owner = nullptr;
    TDownEvent OnDone;
    TDownEvent OnFail;
    TDownEvent OnProgress; // own-thread downloads call it on their thread
    std::string HashText;  // the transfer engine's digest of the file, in hex
    bool Resume = false;   // own-thread downloads: continue from the file's size
    TDownEvent OnFileError;
};

struct TPostNotification {
    int64_t Tag1 = 0;
    int64_t Tag2 = 0;
    std::string Url;
    std::shared_ptr<Platform::TMemoryStream> SendStream;
    std::shared_ptr<Platform::TMemoryStream> ReplyStream;
};

using TPostEvent = std::function<void(TInternetDownloader* Sender, const TPostNotification& Notification)>;

// One POST request: the whole of SendStream is the body; the answer goes
// into ReplyStream (discarded when there is none).
struct TPostRec {
    int64_t Tag1 = 0;
    int64_t Tag2 = 0;
    std::string Url;
    std::shared_ptr<Platform::TMemoryStream> SendStream;
    std::shared_ptr<Platform::TMemoryStream> ReplyStream;
    void* Owner = nullptr;
    TPostEvent OnDone;
    TPostEvent OnFail;
};

// The file name a queued GET takes from its URL when it is given none: the
// text after the URL's last character among \ / : * ? " < > |, when at least
// two characters follow it; else empty.
std::string FileNameFromUrl(const std::string& Url);

class THttpDownThread;

class TInternetDownloader {
public:
    // Creates the hidden window on the calling thread, which then receives
    // every result; that thread must run its message loop.
    explicit TInternetDownloader(const TInternetDownloaderLimits& Limits = TInternetDownloaderLimits());
    // Every running transfer is aborted (own-thread downloads keep their
    // files); no handler runs after this returns.
    ~TInternetDownloader();
    TInternetDownloader(const TInternetDownloader&) = delete;
    TInternetDownloader& operator=(const TInternetDownloader&) = delete;

    // The URL must not be empty. Mode 0 queues a copy; mode 1 starts a
    // download thread. Any thread may call it.
    void AddTask(const TDownRec& Rec);
    // Nothing for an empty URL; the folder gets a trailing "/".
    void DownloadToFile(const std::string& Url, const std::string& Folder, const std::string& FileName,
                        int64_t Tag1, int64_t Tag2, void* Owner, TDownEvent OnDone, TDownEvent OnFail,
                        TDownEvent OnProgress, TDownEvent OnFileError, uint8_t Mode = DownModeQueue,
                        const std::string& HashText = "", bool Resume = false);
    void DownloadToStream(const std::string& Url, std::shared_ptr<Platform::TMemoryStream> Stream,
                          int64_t Tag1, int64_t Tag2, void* Owner, TDownEvent OnDone, TDownEvent OnFail,
                          TDownEvent OnProgress, uint8_t Mode = DownModeQueue,
                          const std::string& HashText = "", bool Resume = false);
    // URL and send stream must be set; nothing happens otherwise.
    void PostRequest(const std::string& Url, std::shared_ptr<Platform::TMemoryStream> SendStream,
                     std::shared_ptr<Platform::TMemoryStream> ReplyStream, void* Owner, TPostEvent OnDone,
                     TPostEvent OnFail, int64_t Tag1 = 0, int64_t Tag2 = 0);

    // Every request that names the owner loses it and its handlers; returns
    // once no handler of the owner runs on another thread. A handler may call
    // it for its own owner.
    void RemoveOwner(const void* Owner);

    // Queued GETs (not counting the one in flight) and running own-thread downloads.
    int GetQueuedCount();
    int GetThreadCount();

    // The first own-thread download whose hash text, read as a digest, equals
    // Digest is aborted; its file is deleted when DeleteFile is set. It calls
    // no handler. False when there is none.
    bool CancelByHash(const TMD5Digest& Digest, bool DeleteFile);
    // The first own-thread download with that digest gets the limit: KBps x
    // 1024 bytes per second, no limit at DownloadLimitNoneKBps or above, or at
    // 0 and below. Takes effect at once, also on a running transfer.
    bool LimitByHash(const TMD5Digest& Digest, int KBps);

    Platform::HWND Handle() const;

    // Requests that start after the call take the new limits.
    void SetLimits(const TInternetDownloaderLimits& Limits);

    struct TCore;

private:
    Platform::LRESULT WndProc(Platform::UINT Msg, Platform::WPARAM WParam, Platform::LPARAM LParam);
    void StartThread(const TDownRec& Rec);
    void HandleThreadDone(THttpDownThread* Thread);
    void HandleGetDone(uint64_t Id);
    void HandleGetProgress(uint64_t Id);
    void HandlePostDone(uint64_t Id);

    std::shared_ptr<TCore> FCore;
};
