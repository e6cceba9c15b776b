// A small fetcher with one worker thread: each request (http and https
// only) is fetched whole into memory and, when it names a file, saved there;
// failed requests with retries left come back after a growing pause. The
// handlers run on the thread that created the fetcher, through its hidden
// window. The client uses it to call the web logout page.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Win/WinTypes.h"

class TInternetDownloader_QX;

// Messages of the hidden window; wParam names the finished request (internal).
constexpr Platform::UINT WM_DOWNLOADERQX_DONE = Platform::WM_USER + 1;
constexpr Platform::UINT WM_DOWNLOADERQX_FAIL = Platform::WM_USER + 2;

// The user agent of its requests.
constexpr const char* InternetDownloaderQXUserAgent = "Varlu*ZAV*";
// How long opening a request and then its answer may each take.
constexpr uint32_t InternetDownloaderQXWaitMs = 10000;
// The pause before a retry is 2^(retries used) times this.
constexpr uint32_t InternetDownloaderQXRetryBaseMs = 60000;

// What bounds one request: it fails when its answer has not come whole
// within DeadlineMs (on the tick clock), or when it holds more than MaxBody bytes.
struct TInternetDownloaderQXLimits {
    uint64_t DeadlineMs = 60000;
    int64_t MaxBody = int64_t(64) << 20;
};

struct TDownRec_QX {
    std::string Url;
    // The file to save the answer in; a name ending in "/" is a folder, into
    // which the file goes under the last part of the URL. Empty: not saved.
    std::string FileName;
    // 0 lets a redirect replace Url with the address it led to.
    uint8_t NoRedirectUpdate = 1;
    std::function<void(TInternetDownloader_QX* Sender, const std::string& FileName)> OnDone;
    std::function<void(TInternetDownloader_QX* Sender, const TDownRec_QX& Rec)> OnFail;
    // The 64-bit tick count before which it is not run (0: at once); 64 bits so
    // that 0 and times set long ago never look ahead once the 32-bit count wraps.
    uint64_t NotBefore = 0;
    uint8_t RetriesLeft = 0;
    uint8_t RetriesTotal = 0;
};

class TInternetDownloader_QX {
public:
    // Creates the hidden window on the calling thread and starts the worker.
    explicit TInternetDownloader_QX(
        const TInternetDownloaderQXLimits& Limits = TInternetDownloaderQXLimits());
    // Stops the worker (aborting a running request); no handler runs afterwards.
    ~TInternetDownloader_QX();
    TInternetDownloader_QX(const TInternetDownloader_QX&) = delete;
    TInternetDownloader_QX& operator=(const TInternetDownloader_QX&) = delete;

    // A request without file, handlers or retries.
    void AddUrl(const std::string& Url);
    // A request as given; it runs once its NotBefore tick has come.
    void AddRecord(const TDownRec_QX& Rec);

    // Requests waiting, not counting the one running.
    int GetQueuedCount();

    Platform::HWND Handle() const;

    struct TCore;

private:
    Platform::LRESULT WndProc(Platform::UINT Msg, Platform::WPARAM WParam, Platform::LPARAM LParam);
    std::shared_ptr<TCore> FCore;
};
