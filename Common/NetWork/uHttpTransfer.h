// One HTTP exchange on libcurl, shared by the two downloaders: a reusable
// client (one easy handle) that runs a GET or POST, follows redirects, asks
// for a range, hands the body of a 200 or 206 answer (and only of those) to a
// sink, limits the receive rate, and aborts when a cancel flag is set or its
// deadline has passed. Only http and https addresses are fetched, also at the
// end of a redirect: a server must not make the client read a local file or
// talk another protocol.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "Platform/Base/Classes.h"
#include "Platform/Base/Sync.h"

namespace HttpTransfer {

constexpr long HttpStatusOK = 200;
constexpr long HttpStatusPartialContent = 206;
constexpr long HttpStatusRangeNotSatisfiable = 416;

// Whether Url is one this client fetches: "http://" or "https://" (in any case).
bool IsFetchableUrl(const std::string& Url);

// libcurl's global set-up, once per process, before any thread uses it.
void Initialise();

// How one exchange ended.
struct TTransferOutcome {
    int Code = -1;              // libcurl's result (0: the exchange itself went through)
    long Status = -1;           // status of the final answer; -1 when none came
    bool Aborted = false;       // the cancel flag ended it
    bool TimedOut = false;      // the deadline ended it
    bool SinkRefused = false;   // the sink refused the header or a write
    int64_t ContentLength = -1; // announced by the final answer; -1 when not
    int64_t BodyBytes = 0;      // bytes handed to the sink
    int64_t RangeStart = -1;    // first byte of a 206 answer's Content-Range

    // Done: no error, status 200 (or 206 starting at RangeFrom), and the whole
    // announced length arrived.
    bool Complete(int64_t RangeFrom) const;
};

// Where a body goes.
class TBodySink {
public:
    virtual ~TBodySink() = default;
    // At the end of the final answer's header (not of a redirect that is
    // followed); false aborts the exchange.
    virtual bool HeaderEnd(long Status, int64_t ContentLength, int64_t RangeStart) = 0;
    // Body bytes of a 200 or 206 answer; false aborts the exchange.
    virtual bool Write(const void* Data, size_t Count) = 0;
    // After each write: bytes written in this answer, and its announced length.
    virtual void Progress(int64_t BodyBytes, int64_t ContentLength) = 0;
};

using TProgressFn = std::function<void(int64_t Received, int64_t Total)>;

// Writes into a memory stream at its position; without a stream the body is
// dropped. A body of more than MaxBytes (0: no cap) is refused, at its header
// when it announces its length, else at the write that would pass the cap.
class TStreamSink : public TBodySink {
public:
    TStreamSink(Platform::TMemoryStream* Stream, TProgressFn OnProgress, int64_t MaxBytes = 0)
        : FStream(Stream), FOnProgress(std::move(OnProgress)), FMaxBytes(MaxBytes) {}
    bool HeaderEnd(long Status, int64_t ContentLength, int64_t RangeStart) override;
    bool Write(const void* Data, size_t Count) override;
    void Progress(int64_t BodyBytes, int64_t ContentLength) override;

    bool TooLarge = false; // refused for the cap

private:
    Platform::TMemoryStream* FStream;
    TProgressFn FOnProgress;
    int64_t FMaxBytes;
    int64_t FWritten = 0;
};

// Writes into a file that a request asked to continue from byte From: a 200
// answer cuts the file and starts it again from zero; a 206 answer must start
// at From. Check (when given) runs first for every final answer.
class TFileSink : public TBodySink {
public:
    using TCheckFn = std::function<bool(long Status, int64_t ContentLength)>;
    TFileSink(Platform::TStream& File, int64_t From, TCheckFn Check, TProgressFn OnProgress)
        : FFile(File), FFrom(From), FCheck(std::move(Check)), FOnProgress(std::move(OnProgress)) {}
    bool HeaderEnd(long Status, int64_t ContentLength, int64_t RangeStart) override;
    bool Write(const void* Data, size_t Count) override;
    void Progress(int64_t BodyBytes, int64_t ContentLength) override;

    // The first byte and the whole size of the file as the answer describes them.
    int64_t Start() const { return FStart; }
    int64_t TotalSize() const { return FLength >= 0 ? FStart + FLength : 0; }
    bool FileError = false; // the check failed

private:
    Platform::TStream& FFile;
    int64_t FFrom;
    TCheckFn FCheck;
    TProgressFn FOnProgress;
    int64_t FStart = 0;
    int64_t FLength = -1;
};

struct TClientOptions {
    const char* UserAgent = nullptr;  // none: no User-Agent header
    bool UseEnvironmentProxy = false; // the proxy settings of the environment (http_proxy, ...)
    long ConnectTimeoutMs = 30000;
    // Aborts when less than one byte arrives for this long.
    long StallTimeoutSec = 60;
};

class THttpClient {
public:
    explicit THttpClient(TClientOptions Options = TClientOptions());
    ~THttpClient();
    THttpClient(const THttpClient&) = delete;
    THttpClient& operator=(const THttpClient&) = delete;

    // A GET (PostBody null) or a POST of *PostBody. RangeFrom > 0 asks for
    // the bytes from there on. Cancel aborts the exchange; CancelEvent (set
    // together with it) ends a pause of the rate limit at once. Limit, when
    // given, is read throughout: bytes per second, 0 for none. DeadlineMs
    // (0: none) bounds the whole exchange on the tick clock, however slowly
    // the bytes keep coming. A URL that is not fetchable fails at once.
    TTransferOutcome Run(const std::string& Url, const std::string* PostBody, int64_t RangeFrom,
                         TBodySink& Sink, const std::atomic<bool>& Cancel, Platform::TEvent* CancelEvent,
                         const std::atomic<int64_t>* Limit, uint64_t DeadlineMs = 0);

    // The address of the last answer, after redirects.
    std::string EffectiveUrl() const;

private:
    void* FCurl;
    TClientOptions FOptions;
};

} // namespace HttpTransfer
