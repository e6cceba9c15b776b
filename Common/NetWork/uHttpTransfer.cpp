#include "uHttpTransfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <strings.h>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Thread.h"
#include "Platform/Base/Tick.h"
#include "uLinkKind.h"

using namespace Platform;

namespace HttpTransfer {

namespace {

constexpr long MaxRedirects = 10;
// The protocols a request and its redirects may use.
constexpr const char* FetchProtocols = "http,https";
// The longest single pause of the rate limit, so that a changed or removed
// limit takes effect soon.
constexpr int64_t LimitPauseSliceMs = 100;

bool IsRedirect(long Status) {
    return Status == 301 || Status == 302 || Status == 303 || Status == 307 || Status == 308;
}

bool StartsWithNoCase(std::string_view Text, std::string_view Prefix) {
    return Text.size() >= Prefix.size() && strncasecmp(Text.data(), Prefix.data(), Prefix.size()) == 0;
}

// A number at the start of Text (after blanks); -1 when there is none.
int64_t LeadingNumber(std::string_view Text) {
    size_t i = 0;
    while (i < Text.size() && (Text[i] == ' ' || Text[i] == '\t'))
        ++i;
    if (i == Text.size() || Text[i] < '0' || Text[i] > '9') return -1;
    int64_t v = 0;
    for (; i < Text.size() && Text[i] >= '0' && Text[i] <= '9'; ++i) {
        if (v > (INT64_MAX - 9) / 10) return -1;
        v = v * 10 + (Text[i] - '0');
    }
    return v;
}

// The state of one Run, handed to the callbacks.
struct TRunState {
    CURL* Curl = nullptr;
    TBodySink* Sink = nullptr;
    const std::atomic<bool>* Cancel = nullptr;
    TEvent* CancelEvent = nullptr;
    const std::atomic<int64_t>* Limit = nullptr;
    uint64_t Deadline = 0; // tick; 0: none
    bool TimedOut = false;

    // Of the answer being received (redirects and interim answers come first).
    long Status = -1;
    bool Final = false;
    bool Writing = false;
    bool HasLocation = false;
    int64_t ContentLength = -1;
    int64_t RangeStart = -1;
    int64_t BodyBytes = 0;
    bool SinkRefused = false;
    bool Failed = false; // an exception in a callback

    // The rate limit: bytes counted since the limit last changed, on the
    // tick clock (so that tests can hold it and move it on).
    int64_t LimitApplied = 0;
    uint64_t LimitSince = 0;
    int64_t LimitBytes = 0;

    // Whether the exchange is to end now: cancelled or past its deadline.
    bool MustEnd() {
        if (Cancel->load()) return true;
        if (Deadline != 0 && !TimedOut && Platform::GetTickCount64() >= Deadline) TimedOut = true;
        return TimedOut;
    }

    void NewAnswer() {
        Status = -1;
        Final = false;
        Writing = false;
        HasLocation = false;
        ContentLength = -1;
        RangeStart = -1;
        BodyBytes = 0;
    }

    // Waits as long as the bytes so far run ahead of the limit.
    void Throttle(size_t Count) {
        int64_t limit = Limit ? Limit->load() : 0;
        if (limit <= 0) {
            LimitApplied = 0;
            return;
        }
        if (limit != LimitApplied) {
            LimitApplied = limit;
            LimitSince = Platform::GetTickCount64();
            LimitBytes = 0;
        }
        LimitBytes += static_cast<int64_t>(Count);
        for (;;) {
            if (MustEnd()) return;
            int64_t current = Limit->load();
            if (current != LimitApplied) return; // the next write starts afresh
            const uint64_t due = LimitSince + static_cast<uint64_t>(LimitBytes * 1000 / LimitApplied);
            const uint64_t now = Platform::GetTickCount64();
            if (due <= now) return;
            const int64_t wait = static_cast<int64_t>(due - now) + 1;
            uint32_t slice = static_cast<uint32_t>(std::min(wait, LimitPauseSliceMs));
            if (CancelEvent)
                CancelEvent->WaitFor(slice);
            else
                Platform::Sleep(slice);
        }
    }
};

size_t HeaderCallback(char* Buffer, size_t Size, size_t Count, void* User) {
    auto& s = *static_cast<TRunState*>(User);
    size_t length = Size * Count;
    try {
        std::string_view line(Buffer, length);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.remove_suffix(1);
        if (StartsWithNoCase(line, "HTTP/")) {
            s.NewAnswer();
        } else if (line.empty()) {
            long code = 0;
            curl_easy_getinfo(s.Curl, CURLINFO_RESPONSE_CODE, &code);
            s.Status = code;
            // Interim answers and redirects that libcurl follows carry no body of ours.
            if (code < 200 || (IsRedirect(code) && s.HasLocation)) return length;
            s.Final = true;
            s.Writing = code == HttpStatusOK || code == HttpStatusPartialContent;
            if (!s.Sink->HeaderEnd(code, s.ContentLength, s.RangeStart)) {
                s.SinkRefused = true;
                return 0;
            }
        } else if (StartsWithNoCase(line, "Content-Length:")) {
            s.ContentLength = LeadingNumber(line.substr(15));
        } else if (StartsWithNoCase(line, "Content-Range:")) {
            std::string_view v = line.substr(14);
            while (!v.empty() && v.front() == ' ')
                v.remove_prefix(1);
            if (StartsWithNoCase(v, "bytes")) s.RangeStart = LeadingNumber(v.substr(5));
        } else if (StartsWithNoCase(line, "Location:")) {
            s.HasLocation = true;
        }
        return length;
    } catch (...) {
        s.Failed = true;
        return 0;
    }
}

size_t WriteCallback(char* Buffer, size_t Size, size_t Count, void* User) {
    auto& s = *static_cast<TRunState*>(User);
    size_t length = Size * Count;
    try {
        if (s.MustEnd()) return 0;
        // The body of any other answer (an error page) is read and dropped.
        if (!s.Final || !s.Writing) return length;
        if (!s.Sink->Write(Buffer, length)) {
            s.SinkRefused = true;
            return 0;
        }
        s.BodyBytes += static_cast<int64_t>(length);
        s.Sink->Progress(s.BodyBytes, s.ContentLength);
        s.Throttle(length);
        return length;
    } catch (...) {
        s.Failed = true;
        return 0;
    }
}

int TransferInfoCallback(void* User, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& s = *static_cast<TRunState*>(User);
    return s.MustEnd() ? 1 : 0;
}

} // namespace

void Initialise() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw Exception("libcurl could not be initialised");
    });
}

bool IsFetchableUrl(const std::string& Url) {
    return ClassifyLink(Url) == TLinkKind::lkWeb;
}

bool TTransferOutcome::Complete(int64_t RangeFrom) const {
    if (Code != CURLE_OK || Aborted || TimedOut || SinkRefused) return false;
    if (Status == HttpStatusPartialContent) {
        if (RangeStart != RangeFrom) return false;
    } else if (Status != HttpStatusOK) {
        return false;
    }
    return ContentLength < 0 || BodyBytes == ContentLength;
}

bool TStreamSink::HeaderEnd(long Status, int64_t ContentLength, int64_t) {
    FWritten = 0;
    const bool body = Status == HttpStatusOK || Status == HttpStatusPartialContent;
    if (body && FStream && FMaxBytes > 0 && ContentLength > FMaxBytes) TooLarge = true;
    return !TooLarge;
}

bool TStreamSink::Write(const void* Data, size_t Count) {
    if (!FStream) return true;
    const auto count = static_cast<int64_t>(Count);
    if (FMaxBytes > 0 && FWritten + count > FMaxBytes) {
        TooLarge = true;
        return false;
    }
    FWritten += count;
    return FStream->Write(Data, count) == count;
}

void TStreamSink::Progress(int64_t BodyBytes, int64_t ContentLength) {
    if (FOnProgress) FOnProgress(BodyBytes, ContentLength >= 0 ? ContentLength : 0);
}

bool TFileSink::HeaderEnd(long Status, int64_t ContentLength, int64_t RangeStart) {
    if (FCheck && !FCheck(Status, ContentLength)) {
        FileError = true;
        return false;
    }
    FLength = ContentLength;
    if (Status == HttpStatusOK) {
        // A ranged request answered with the whole content: start again from zero.
        FFile.SetSize(0);
        FStart = 0;
        return FFile.Seek(0, soBeginning) == 0;
    }
    if (Status == HttpStatusPartialContent) {
        // Bytes from anywhere else would land at the wrong place.
        if (RangeStart != FFrom) return false;
        FStart = FFrom;
        return FFile.Seek(FFrom, soBeginning) == FFrom;
    }
    return true;
}

bool TFileSink::Write(const void* Data, size_t Count) {
    return FFile.Write(Data, static_cast<int64_t>(Count)) == static_cast<int64_t>(Count);
}

void TFileSink::Progress(int64_t BodyBytes, int64_t ContentLength) {
    if (FOnProgress) FOnProgress(FStart + BodyBytes, ContentLength >= 0 ? FStart + ContentLength : 0);
}

THttpClient::THttpClient(TClientOptions Options) : FCurl(nullptr), FOptions(Options) {
    Initialise();
    FCurl = curl_easy_init();
    if (!FCurl) throw Exception("libcurl: no easy handle");
}

THttpClient::~THttpClient() {
    curl_easy_cleanup(static_cast<CURL*>(FCurl));
}

std::string THttpClient::EffectiveUrl() const {
    char* url = nullptr;
    curl_easy_getinfo(static_cast<CURL*>(FCurl), CURLINFO_EFFECTIVE_URL, &url);
    return url ? url : "";
}

TTransferOutcome THttpClient::Run(const std::string& Url, const std::string* PostBody, int64_t RangeFrom,
                                  TBodySink& Sink, const std::atomic<bool>& Cancel, TEvent* CancelEvent,
                                  const std::atomic<int64_t>* Limit, uint64_t DeadlineMs) {
    if (!IsFetchableUrl(Url)) {
        TTransferOutcome refused;
        refused.Code = CURLE_UNSUPPORTED_PROTOCOL;
        return refused;
    }
    CURL* curl = static_cast<CURL*>(FCurl);
    // The handle keeps its connections across requests; the options start afresh.
    curl_easy_reset(curl);
    TRunState s;
    s.Curl = curl;
    s.Sink = &Sink;
    s.Cancel = &Cancel;
    s.CancelEvent = CancelEvent;
    s.Limit = Limit;
    if (DeadlineMs > 0) s.Deadline = Platform::GetTickCount64() + DeadlineMs;

    curl_easy_setopt(curl, CURLOPT_URL, Url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, FetchProtocols);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, FetchProtocols);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, MaxRedirects);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, FOptions.ConnectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, FOptions.StallTimeoutSec);
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &HeaderCallback);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &s);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &s);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &TransferInfoCallback);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &s);
    if (!FOptions.UseEnvironmentProxy) curl_easy_setopt(curl, CURLOPT_PROXY, "");
    if (FOptions.UserAgent) curl_easy_setopt(curl, CURLOPT_USERAGENT, FOptions.UserAgent);
    std::string range;
    if (RangeFrom > 0) {
        // CURLOPT_RANGE rather than a resume offset: libcurl would refuse a
        // 200 answer, which here means "start again from zero".
        range = Format("%lld-", static_cast<long long>(RangeFrom));
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    }
    curl_slist* headers = nullptr;
    if (PostBody) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(PostBody->size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, PostBody->data());
        // No "Expect: 100-continue" round trip before the body.
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    }

    CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    if (s.Failed && code == CURLE_OK) code = CURLE_WRITE_ERROR;

    TTransferOutcome out;
    out.Code = code;
    out.Status = s.Status;
    out.Aborted = Cancel.load();
    out.TimedOut = s.TimedOut;
    out.SinkRefused = s.SinkRefused || s.Failed;
    out.ContentLength = s.Final ? s.ContentLength : -1;
    out.BodyBytes = s.BodyBytes;
    out.RangeStart = s.RangeStart;
    return out;
}

} // namespace HttpTransfer
