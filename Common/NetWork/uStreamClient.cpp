#include "uStreamClient.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Text.h"
#include "Platform/Base/Tick.h"
#include "QXEncrypt.h"
#include "uFairPlaces.h"
#include "uGlobalFunc.h"
#include "uQXExceptionLog.h"
#include "uQXLog.h"

using uStreamClient::TBuffer;

namespace {

constexpr uint8_t BlockInnerData = '2';
constexpr uint8_t BlockInnerAck = '3';
constexpr uint16_t LastPort = 65535;

std::atomic<TBindFunction> gBindFunction{nullptr};

// The transport whose worker runs on this thread, if any.
thread_local const void* tWorkerOf = nullptr;

uint32_t GetWire32(const uint8_t* P) {
    uint32_t V;
    std::memcpy(&V, P, sizeof V);
    return V;
}
void PutWire32(uint8_t* P, uint32_t V) {
    std::memcpy(P, &V, sizeof V);
}
void PutWire16(uint8_t* P, uint16_t V) {
    std::memcpy(P, &V, sizeof V);
}

void CloseSocket(int& S) {
    if (S >= 0) ::close(S);
    S = -1;
}

void SignalEventFd(int Fd) {
    if (Fd < 0) return;
    const uint64_t One = 1;
    [[maybe_unused]] const ssize_t N = ::write(Fd, &One, sizeof One);
}

void DrainEventFd(int Fd) {
    uint64_t V;
    [[maybe_unused]] const ssize_t N = ::read(Fd, &V, sizeof V);
}

// Whether a connection last active at Last has been idle for longer than
// StreamIdleMs at Now. Senders on other threads refresh Last as they write,
// so it may lie after a Now read before: that is activity, not the wrap of
// a tick count that lies some 49 days back.
bool IdleAt(uint32_t Last, uint32_t Now) {
    return static_cast<int32_t>(Now - Last) > static_cast<int32_t>(StreamIdleMs);
}

std::string HostText(uint32_t IP, uint16_t Port) {
    return IPToStr(IP) + ":" + std::to_string(Port);
}

// A head and its frame, built in a buffer that each sending thread keeps:
// scrambling a block takes longer than copying it, so it is done before the
// connection's send lock is taken (the worker flushes under that lock).
// The frame's length was checked by the caller.
uStreamClient::TBuffer& SendScratch(const std::string& Head, uint8_t Frame, const void* Data, int32_t Len) {
    thread_local uStreamClient::TBuffer Scratch;
    Scratch.Clear();
    Scratch.Append(Head.data(), Head.size());
    BuildTcpFrame(Frame, Data, Len, Scratch);
    return Scratch;
}

// The same with a request head of the two parts around its Content-Length
// value (BuildRequestHeadParts), the value being the frame's length.
uStreamClient::TBuffer& SendScratch(const std::string& Before, const std::string& After, uint8_t Frame,
                                    const void* Data, int32_t Len) {
    thread_local uStreamClient::TBuffer Scratch;
    Scratch.Clear();
    Scratch.Append(Before.data(), Before.size());
    char Digits[16];
    const auto [End, Error] = std::to_chars(Digits, Digits + sizeof Digits, TcpFrameLength(Frame, Len));
    Scratch.Append(Digits, static_cast<size_t>(End - Digits));
    Scratch.Append(After.data(), After.size());
    BuildTcpFrame(Frame, Data, Len, Scratch);
    return Scratch;
}

} // namespace

// --- TBuffer ----------------------------------------------------------------------------

void TBuffer::Reserve(size_t Needed) {
    if (Needed > MaxCapacity) throw Platform::Exception("TBuffer: a buffer beyond 2 GiB");
    if (Needed <= FCapacity) {
        if (FCapacity > ShrinkAbove && Needed < ShrinkTo) {
            std::unique_ptr<uint8_t[]> Smaller(new uint8_t[ShrinkTo]);
            if (FSize) std::memcpy(Smaller.get(), Data(), FSize);
            FData = std::move(Smaller);
            FCapacity = ShrinkTo;
            FStart = 0;
        } else if (FStart + Needed > FCapacity) {
            std::memmove(FData.get(), Data(), FSize);
            FStart = 0;
        }
        return;
    }
    // Doubling keeps a run of appends linear; nothing is zeroed, every byte
    // is written before it is read.
    const size_t Wanted = std::max(Needed, std::min(FCapacity * 2, MaxCapacity));
    size_t Capacity = (Wanted + Granule - 1) / Granule * Granule;
    if (Capacity > MaxCapacity) Capacity = Needed;
    std::unique_ptr<uint8_t[]> Larger(new uint8_t[Capacity]);
    if (FSize) std::memcpy(Larger.get(), Data(), FSize);
    FData = std::move(Larger);
    FCapacity = Capacity;
    FStart = 0;
}

void TBuffer::Append(const void* Data, size_t Len) {
    if (Len == 0) return;
    std::memcpy(AppendSpace(Len), Data, Len);
}

uint8_t* TBuffer::AppendSpace(size_t Len) {
    Reserve(FSize + Len);
    uint8_t* At = End();
    FSize += Len;
    return At;
}

void TBuffer::Consume(size_t Len) {
    Len = std::min(Len, FSize);
    FStart += Len;
    FSize -= Len;
    if (FSize == 0) FStart = 0;
    Reserve(FSize);
}

// --- The HTTP head ----------------------------------------------------------------------

std::string THttpHead::Header(const std::string& Name) const {
    for (const auto& [Key, Value] : Headers)
        if (Platform::SameText(Key, Name)) return Value;
    return {};
}

bool THttpHead::HasHeader(const std::string& Name) const {
    for (const auto& H : Headers)
        if (Platform::SameText(H.first, Name)) return true;
    return false;
}

THeadParse ParseHttpHead(const uint8_t* Data, size_t Len, THttpHead& Head) {
    // Emptied field by field: the header list keeps its room for the next
    // message of the connection.
    std::vector<std::pair<std::string, std::string>> Headers = std::move(Head.Headers);
    Headers.clear();
    Head = THttpHead();
    Head.Headers = std::move(Headers);
    const std::string_view Text(reinterpret_cast<const char*>(Data), std::min<size_t>(Len, MaxHttpHeadSize));
    if (Text.size() >= 4) {
        const std::string_view Start = Text.substr(0, 4);
        Head.Verb = Start == "GET "   ? HttpVerbGet
                    : Start == "POST" ? HttpVerbPost
                    : Start == "HTTP" ? HttpVerbResponse
                                      : HttpVerbNone;
        if (Head.Verb == HttpVerbNone) return THeadParse::BadVerb;
    }
    const size_t End = Text.find("\r\n\r\n");
    if (End == std::string_view::npos)
        return Len >= MaxHttpHeadSize ? THeadParse::TooLarge : THeadParse::Incomplete;
    if (Head.Verb == HttpVerbNone) return THeadParse::BadVerb;
    Head.HeadLength = static_cast<int32_t>(End + 4);
    size_t Pos = 0;
    bool First = true;
    while (Pos < End) {
        size_t LineEnd = Text.find("\r\n", Pos);
        if (LineEnd == std::string_view::npos || LineEnd > End) LineEnd = End;
        const std::string_view Line = Text.substr(Pos, LineEnd - Pos);
        Pos = LineEnd + 2;
        if (First) {
            First = false;
            const size_t B1 = Line.find(' ');
            const size_t B2 = B1 == std::string_view::npos ? B1 : Line.find(' ', B1 + 1);
            if (Head.Verb == HttpVerbResponse) {
                Head.Version = std::string(Line.substr(0, B1));
                const std::string Code =
                    B1 == std::string_view::npos
                        ? std::string()
                        : std::string(Line.substr(
                              B1 + 1, B2 == std::string_view::npos ? std::string_view::npos : B2 - B1 - 1));
                Head.StatusCode = Platform::StrToIntDef(Code, -1);
                if (B2 != std::string_view::npos) Head.Reason = std::string(Line.substr(B2 + 1));
            } else {
                if (B1 != std::string_view::npos) {
                    Head.URI = std::string(Line.substr(
                        B1 + 1, B2 == std::string_view::npos ? std::string_view::npos : B2 - B1 - 1));
                    if (Head.URI.size() > static_cast<size_t>(MaxUriLength)) Head.URI.resize(MaxUriLength);
                }
                if (B2 != std::string_view::npos) Head.Version = std::string(Line.substr(B2 + 1));
            }
            Head.VersionIndex = Platform::SameText(Platform::Trim(Head.Version), HttpVersion11) ? 1 : 0;
            continue;
        }
        const size_t Colon = Line.find(':');
        if (Colon == std::string_view::npos) continue;
        Head.Headers.emplace_back(Platform::Trim(Line.substr(0, Colon)),
                                  Platform::Trim(Line.substr(Colon + 1)));
    }
    const std::string Mode = Head.Header("Connection");
    Head.ConnectionMode = Platform::SameText(Mode, "Keep-Alive")   ? ConnectionModeKeepAlive
                          : Platform::SameText(Mode, "persistent") ? ConnectionModePersistent
                                                                   : ConnectionModeClose;
    Head.ContentType = Head.Header("Content-Type");
    const std::string Length = Head.Header("Content-Length");
    if (!Length.empty()) {
        if (Length.size() > 10 || Length.find_first_not_of("-0123456789") != std::string::npos)
            return THeadParse::TooLarge;
        const long long N = std::strtoll(Length.c_str(), nullptr, 10);
        if (N > MaxHttpContentLength) return THeadParse::TooLarge;
        Head.ContentLength = N < 0 ? 0 : static_cast<int32_t>(N);
    }
    return THeadParse::Complete;
}

void BuildRequestHeadParts(const THttpRequestFields& F, std::string& Before, std::string& After) {
    Before = "POST " + F.URI + HttpVersion10 + "\r\n";
    if (!F.Connection.empty()) Before += "Connection: " + F.Connection + "\r\n";
    if (!F.ProxyConnection.empty()) Before += "Proxy-Connection: " + F.ProxyConnection + "\r\n";
    Before += std::string("Content-Type: ") + FrameContentType + "\r\n";
    Before += "Content-Length: ";
    After = "\r\nHost: " + IPToStr(F.HostIP);
    if (F.HostPort != 80) After += ":" + std::to_string(F.HostPort);
    After += "\r\n";
    if (F.ServerAddr) After += "ServerAddr: " + ServerAddrText(F.ServerAddrIP, F.ServerAddrPort) + "\r\n";
    if (!F.ProxyUser.empty())
        After += "Proxy-Authorization: Basic " + Base64Encode(F.ProxyUser + ":" + F.ProxyPassword) + "\r\n";
    After += "\r\n";
}

std::string BuildRequestHead(const THttpRequestFields& F) {
    std::string Before, After;
    BuildRequestHeadParts(F, Before, After);
    return Before + std::to_string(std::max<int32_t>(F.ContentLength, 0)) + After;
}

std::string BuildResponseHead(const std::string& Version, int32_t ContentLength) {
    return (Version.empty() ? std::string(HttpVersion10) : Version) +
           " 200 OK\r\nContent-Length: " + std::to_string(std::max<int32_t>(ContentLength, 0)) +
           "\r\nConnection: Keep-Alive\r\n\r\n";
}

std::string HttpDateText(int Year, int Month, int Day, int DayOfWeek, int Hour, int Minute, int Second) {
    static const char* const Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::string Time = Platform::Format("%.2d:%.2d:%.2d", Hour, Minute, Second);
    return Platform::Format("%s, %.2d %s %.4d %s %s", Days[((DayOfWeek % 7) + 7) % 7], Day,
                            Months[std::clamp(Month, 1, 12) - 1], Year, Time.c_str(), "GMT");
}

std::string ServerAddrText(uint32_t IP, uint16_t Port) {
    uint8_t Bytes[6];
    std::memcpy(Bytes, &IP, 4);
    std::memcpy(Bytes + 4, &Port, 2);
    return StrToHex(std::string_view(reinterpret_cast<const char*>(Bytes), sizeof Bytes));
}

bool ParseServerAddr(const std::string& Text, uint32_t& IP, uint16_t& Port) {
    const std::string T = Platform::Trim(Text);
    if (T.size() != 12 || T.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    const std::string Bytes = HexToStr(T);
    if (Bytes.size() != 6) return false;
    std::memcpy(&IP, Bytes.data(), 4);
    std::memcpy(&Port, Bytes.data() + 4, 2);
    return IP != 0 && Port != 0;
}

// --- The TCP frame --------------------------------------------------------------------

int32_t TcpFrameLength(uint8_t CheckKind, int32_t Len) {
    if (Len < 0) return -1;
    if (CheckKind == FrameNone) return Len > TcpFrameBufferSize ? -1 : Len;
    return Len > MaxTcpFramePayload ? -1 : TcpFrameHeaderSize + Len;
}

namespace {

// Writes the frame of Data at F (TcpFrameLength bytes).
void WriteTcpFrame(uint8_t* F, uint8_t CheckKind, const void* Data, int32_t Len) {
    if (CheckKind == FrameNone) {
        if (Len > 0) std::memcpy(F, Data, static_cast<size_t>(Len));
        return;
    }
    F[0] = CheckKind;
    F[1] = 0;
    PutWire32(F + 2, static_cast<uint32_t>(Len));
    uint32_t Check = 0;
    if (CheckKind == FrameCheckScheme2) {
        // Scrambled on the way in: the payload is written once.
        Check = ScrambleWithCrcTo(F + TcpFrameHeaderSize, Data, Len);
    } else {
        if (Len > 0) std::memcpy(F + TcpFrameHeaderSize, Data, static_cast<size_t>(Len));
        if (CheckKind == FrameCheckCrc32) Check = CalcCrc32(F + TcpFrameHeaderSize, Len);
    }
    PutWire32(F + 6, Check);
}

} // namespace

bool BuildTcpFrame(uint8_t CheckKind, const void* Data, int32_t Len, std::vector<uint8_t>& Out) {
    const int32_t Size = TcpFrameLength(CheckKind, Len);
    if (Size < 0 || (Len > 0 && Data == nullptr)) return false;
    const size_t At = Out.size();
    Out.resize(At + static_cast<size_t>(Size));
    WriteTcpFrame(Out.data() + At, CheckKind, Data, Len);
    return true;
}

bool BuildTcpFrame(uint8_t CheckKind, const void* Data, int32_t Len, TBuffer& Out) {
    const int32_t Size = TcpFrameLength(CheckKind, Len);
    if (Size < 0 || (Len > 0 && Data == nullptr)) return false;
    WriteTcpFrame(Out.AppendSpace(static_cast<size_t>(Size)), CheckKind, Data, Len);
    return true;
}

uint8_t DecodeTcpFrame(uint8_t* Body, int32_t Len, uint8_t*& Payload, int32_t& PayloadLen) {
    Payload = Body;
    PayloadLen = Len;
    if (Len < TcpFrameHeaderSize) return FrameCheckInvalid;
    const uint32_t Length = GetWire32(Body + 2);
    if (static_cast<int64_t>(Length) + TcpFrameHeaderSize != Len) return FrameCheckInvalid;
    const uint8_t Kind = Body[0];
    const uint32_t Check = GetWire32(Body + 6);
    uint8_t* P = Body + TcpFrameHeaderSize;
    const int32_t N = static_cast<int32_t>(Length);
    switch (Kind) {
    case FrameCheckCrc32:
        if (CalcCrc32(P, N) != Check) return FrameCheckInvalid;
        break;
    case FrameCheckScheme2: {
        // A failed check leaves the payload unscrambled with the wrong key:
        // scramble it back, so that the whole body goes on as it came.
        if (!UnscrambleAndCheck(P, N, Check)) {
            UnscrambleAndCheck(P, N, Check); // the same key stream again undoes it
            return FrameCheckInvalid;
        }
        break;
    }
    case FrameCheckBlock:
        if (Check != 0) return FrameCheckInvalid;
        if (N >= BlockHeaderSize && (P[0] == BlockInnerData || P[0] == BlockInnerAck) &&
            CalcCrc32(P + BlockHeaderSize, N - BlockHeaderSize) == GetWire32(P + 1)) {
            PutWire16(P + BlockDeliverOffset, P[0] == BlockInnerData ? BlockDataCommand : BlockAckCommand);
            Payload = P + BlockDeliverOffset;
            PayloadLen = N - BlockDeliverOffset;
            return FrameCheckBlock;
        }
        break;
    default:
        return FrameCheckInvalid;
    }
    Payload = P;
    PayloadLen = N;
    return Kind;
}

// --- Sockets ----------------------------------------------------------------------------

void SetStreamBindFunctionForTesting(TBindFunction Function) {
    gBindFunction = Function;
}

int BindStreamSocket(int Socket, uint32_t BindIP, uint16_t& Port, bool AutoIncrement) {
    for (;;) {
        const sockaddr_in A = InetSocketAddress(BindIP, Port);
        const TBindFunction Bind = gBindFunction.load();
        const int Result = Bind ? Bind(Socket, reinterpret_cast<const sockaddr*>(&A), sizeof A)
                                : ::bind(Socket, reinterpret_cast<const sockaddr*>(&A), sizeof A);
        if (Result == 0) return 0;
        const int Error = errno;
        // A port below 1024 is not ours to take unless we run as root: on to
        // the next one, as if it were in use.
        const bool Taken = Error == EADDRINUSE || Error == EINVAL || Error == EACCES;
        if (!Taken || !AutoIncrement || Port == LastPort) return Error;
        WriteLogFmt("TCP bind %u: %s, trying %u", Port, std::strerror(Error), Port + 1);
        ++Port;
    }
}

// --- TStandardTCP -----------------------------------------------------------------------

// One connection. Its receive buffer and head belong to the worker thread
// while the connection is in the list; the send buffer is guarded by
// SendLock, the waiter fields and the answer state by FLock. Lock order: the
// owner's list lock, SendLock, FLock.
//
// A post writes its request on the socket at once, under SendLock, when the
// connection is up and nothing queued waits before it: it then needs no
// hand-over to the worker, which only flushes what the socket did not take.
// So the socket is closed only under SendLock, or by the last owner of the
// connection. Answers on incoming connections are always queued for the
// worker (see ReplyOnConnection).
//
// An incoming connection stays while it owes answers: every request handed
// to the handler is owed one, until the answer has been queued or the
// handler declined. A peer that asked to close ("Connection: close"), or
// closed its side, is let go once nothing is owed and everything queued has
// been written; one whose handler never answers goes by the idle rule.
class TStandardTCP {
public:
    uint32_t Serial = 0;
    int Socket = -1;
    uint32_t PeerIP = 0; // the socket's real peer
    uint16_t PeerPort = 0;
    uint32_t LogicalIP = 0; // "ServerAddr" target of a relayed post, else the destination
    uint16_t LogicalPort = 0;
    bool Outgoing = false;
    std::atomic<bool> Connected{false};
    bool KeepAlive = false;
    // Also refreshed by a queued answer, under FLock, so that the idle rule
    // cannot free the connection under an answer it did not see.
    std::atomic<uint32_t> LastActivity{0};
    // When the first byte of a message not yet whole arrived (0: none pending).
    uint32_t MessageStart = 0;
    bool HasMessageStart = false;
    // Incoming only, for the fair share of places: when it was accepted, its
    // last complete request or byte read, and whether a valid request came.
    uint32_t AcceptedAt = 0;
    std::atomic<uint32_t> LastProgress{0};
    std::atomic<bool> Proven{false};
    // The worker's: since when the unsent bytes stand above MaxUnsentBytes.
    bool OverCap = false;
    uint32_t OverCapSince = 0;
    TBuffer Recv;
    std::mutex SendLock;
    TBuffer Send;
    THttpHead Head;
    bool HeadComplete = false;
    // The head of the connection's first request around its Content-Length
    // value (outgoing only); set before the connection joins the list, and
    // never changed.
    std::string HeadBefore, HeadAfter;
    uint8_t LastCheckKind = FrameCheckInvalid;

    std::mutex FLock;
    std::shared_ptr<Platform::TEvent> Event; // a waiting request
    int Status = 0;
    void* Reply = nullptr;
    int32_t ReplyCapacity = 0;
    int32_t ReplyLen = 0;
    bool Freed = false;
    // Incoming only.
    int OwedAnswers = 0;
    // Requests handed on whose answer has not come yet, for back-pressure
    // (forgotten when none came for UnansweredForgetMs), and when the last
    // was handed on or answered.
    int Unanswered = 0;
    uint32_t LastAnswerTick = 0;
    bool WriteShut = false; // the last answer went out: no more can follow
    // Incoming only, the worker's: the peer sent its last request ("Connection:
    // close"), and the peer closed its sending side.
    bool PeerDone = false;
    bool PeerEof = false;

    ~TStandardTCP() {
        if (Socket >= 0) ::close(Socket);
    }

    void Wake() {
        std::lock_guard<std::mutex> L(FLock);
        if (Event) Event->SetEvent();
    }

    // With SendLock held: writes what the socket takes now, what waits
    // queued first, and queues the rest for the worker's flush. True when
    // something waits queued.
    bool SendOrQueue(const uint8_t* Data, size_t Len) {
        size_t Sent = 0;
        if (Connected.load() && Socket >= 0) {
            // Full, or broken: the worker's flush finds out which.
            bool Full = false;
            while (Send.Size() > 0) {
                const ssize_t N = ::send(Socket, Send.Data(), Send.Size(), MSG_NOSIGNAL);
                if (N <= 0) {
                    Full = true;
                    break;
                }
                Send.Consume(static_cast<size_t>(N));
                LastActivity = Platform::GetTickCount();
            }
            while (!Full && Sent < Len) {
                const ssize_t N = ::send(Socket, Data + Sent, Len - Sent, MSG_NOSIGNAL);
                if (N <= 0) break;
                Sent += static_cast<size_t>(N);
                LastActivity = Platform::GetTickCount();
            }
        }
        if (Sent < Len) Send.Append(Data + Sent, Len - Sent);
        return Send.Size() > 0;
    }
};

// --- The threads ------------------------------------------------------------------------

class TSTREAMClient::TStreamThread final : public Platform::TThread {
public:
    TStreamThread(TSTREAMClient& Owner, bool Listener, const char* Name)
        : TThread(true), FOwner(Owner), FListener(Listener), FName(Name) {}

    // Set on the thread itself when a handler it runs closes the transport:
    // the thread then ends without touching the transport again and frees
    // itself, since nobody can wait for it.
    std::atomic<bool> Orphaned{false};

protected:
    void Execute() override {
        Platform::SetCurrentThreadName(FName);
        if (!FListener) tWorkerOf = &FOwner;
        while (!Terminated()) {
            try {
                if (FListener)
                    FOwner.ListenerStep();
                else
                    FOwner.WorkerStep(*this);
            } catch (const std::exception& E) {
                ReportException(E);
            }
        }
    }

private:
    TSTREAMClient& FOwner;
    const bool FListener;
    const char* FName;
};

// --- TSTREAMClient ----------------------------------------------------------------------

TSTREAMClient::TSTREAMClient() = default;

TSTREAMClient::~TSTREAMClient() {
    std::lock_guard<std::mutex> L(FActiveLock);
    Close();
}

void TSTREAMClient::SetPort(uint16_t Port) {
    FPort = Port;
}

void TSTREAMClient::SetMessageHandler(TStreamMessageHandler Handler) {
    std::lock_guard<std::mutex> L(FHandlerLock);
    FHandler = std::move(Handler);
}

void TSTREAMClient::SetActive(bool Value) {
    std::lock_guard<std::mutex> L(FActiveLock);
    if (Value == FRunning.load()) return;
    if (Value)
        Open();
    else
        Close();
}

void TSTREAMClient::Open() {
    FWakeListener = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    FWakeWorker = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    FRunning = true;
    FLastReap = Platform::GetTickCount();
    FWorker = std::make_unique<TStreamThread>(*this, false, "TCP worker");
    FListener = std::make_unique<TStreamThread>(*this, true, "TCP listener");
    FWorker->Start();
    try {
        Listen();
    } catch (const std::exception& E) {
        ReportException(E);
    }
    FListener->Start();
}

void TSTREAMClient::Listen() {
    if (FPort.load() == 0) throw Platform::Exception("监听的端口号为0!");
    int S = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (S < 0) throw Platform::EOSError(std::string("WSASocket: ") + std::strerror(errno), errno);
    // A restart finds the port of the last run in TIME_WAIT; that must not
    // move it. Two live listeners on one port are still refused.
    const int One = 1;
    setsockopt(S, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
    uint16_t Port = FPort.load();
    const int Error = BindStreamSocket(S, FBindIP, Port, FAutoIncrement.load());
    if (Error != 0) {
        CloseSocket(S);
        throw Platform::EOSError(Platform::Format("bind %u: %s", Port, std::strerror(Error)), Error);
    }
    if (::listen(S, ListenBacklog) != 0) {
        const int E = errno;
        CloseSocket(S);
        throw Platform::EOSError(Platform::Format("listen error,code:%d", E), E);
    }
    FPort = Port;
    FListenSocket = S;
    FListening = true;
}

void TSTREAMClient::Close() {
    if (!FRunning.load()) return;
    FRunning = false;
    FListening = false;
    for (TStreamThread* T : {FListener.get(), FWorker.get()})
        if (T) T->Terminate();
    SignalEventFd(FWakeListener);
    SignalEventFd(FWakeWorker);
    for (auto* T : {&FListener, &FWorker}) {
        if (!*T) continue;
        if ((*T)->ThreadID() == Platform::GetCurrentThreadId()) {
            // A handler on the worker closes its own transport: the worker
            // cannot be waited for here. It ends as soon as the handler
            // returns, without touching the transport, and frees itself.
            (*T)->Orphaned = true;
            (*T)->FreeOnTerminate = true;
            (void)T->release();
            // Nor is it this transport's worker any longer, should the
            // handler open it again.
            tWorkerOf = nullptr;
            continue;
        }
        // Every wait of these threads is at most a second, but the worker
        // runs the message handler, which may take longer. The thread uses
        // this transport to the end of its step: it is waited for, however
        // long that takes; a late one is logged.
        if (!(*T)->WaitFor(FThreadStopWarningMs.load())) {
            WriteLog("TSTREAMClient: a thread did not end in time, waiting for it");
            (*T)->WaitFor();
        }
        T->reset();
    }
    CloseSocket(FListenSocket);
    std::vector<TConnection> All;
    {
        std::lock_guard<std::mutex> L(FListLock);
        All.swap(FConnections);
    }
    for (const TConnection& C : All) {
        // A sender may be writing on the socket.
        std::lock_guard<std::mutex> S(C->SendLock);
        {
            std::lock_guard<std::mutex> G(C->FLock);
            C->Freed = true;
            if (C->Event) C->Event->SetEvent();
        }
        CloseSocket(C->Socket);
    }
    CloseSocket(FWakeListener);
    CloseSocket(FWakeWorker);
}

int TSTREAMClient::ConnectionCount() const {
    std::lock_guard<std::mutex> L(FListLock);
    return static_cast<int>(FConnections.size());
}

int TSTREAMClient::IncomingCount() const {
    std::lock_guard<std::mutex> L(FListLock);
    return static_cast<int>(std::count_if(FConnections.begin(), FConnections.end(),
                                          [](const TConnection& C) { return !C->Outgoing; }));
}

int TSTREAMClient::OutgoingCount() const {
    std::lock_guard<std::mutex> L(FListLock);
    return static_cast<int>(std::count_if(FConnections.begin(), FConnections.end(),
                                          [](const TConnection& C) { return C->Outgoing; }));
}

size_t TSTREAMClient::UnsentBytes() const {
    std::lock_guard<std::mutex> L(FListLock);
    size_t Total = 0;
    for (const TConnection& C : FConnections) {
        std::lock_guard<std::mutex> G(C->SendLock);
        Total += C->Send.Size();
    }
    return Total;
}

bool TSTREAMClient::OutgoingRoomLocked(uint32_t IP) const {
    int All = 0, ToIP = 0;
    for (const TConnection& C : FConnections) {
        if (!C->Outgoing) continue;
        ++All;
        ToIP += C->LogicalIP == IP;
    }
    return All < MaxOutgoingConnections && ToIP < MaxOutgoingPerAddress;
}

bool TSTREAMClient::IncomingPlaceLocked(uint32_t IP, uint32_t Now) {
    std::vector<TPlaceHolder> Holders;
    std::vector<TConnection> Places;
    for (const TConnection& C : FConnections) {
        if (C->Outgoing) continue;
        Holders.push_back({C->PeerIP, 0, C->Proven.load(), C->LastProgress.load(), C->AcceptedAt});
        Places.push_back(C);
    }
    if (static_cast<int>(Holders.size()) < MaxIncomingConnections) return true;
    // Many clients share one address: none is capped, but a holder that is
    // idle, has not completed a request, or whose address holds many more
    // places than the newcomer's gives its place up. A newcomer has shown
    // its address by the TCP handshake.
    const int Yield = ChooseYieldingPlace(Holders, {IP, 0, true}, Now, {IncomingIdleYieldMs, 0});
    if (Yield < 0) return false;
    FreeConnectionLocked(Places[static_cast<size_t>(Yield)]);
    return true;
}

size_t TSTREAMClient::ReadWanted(const TStandardTCP& C) {
    if (C.Outgoing) return static_cast<size_t>(MaxHttpHeadSize + MaxHttpContentLength);
    return std::max(static_cast<size_t>(ReadChunkSize),
                    C.HeadComplete
                        ? static_cast<size_t>(C.Head.HeadLength) + static_cast<size_t>(C.Head.ContentLength)
                        : size_t(0));
}

bool TSTREAMClient::HeldBack(TStandardTCP& C, size_t Queued, size_t Unsent, uint32_t Now) {
    if (C.Outgoing) return false;
    if (Queued >= MaxUnsentBytes || (Queued > 0 && Unsent >= MaxTotalUnsentBytes)) return true;
    std::lock_guard<std::mutex> G(C.FLock);
    if (C.Unanswered < MaxUnansweredRequests) return false;
    if (Platform::TickElapsed(C.LastAnswerTick, Now) < UnansweredForgetMs) return true;
    // Its handlers answer none of these: they are not waited for any longer.
    C.Unanswered = 0;
    return false;
}

void TSTREAMClient::Wake() {
    // A handler on the worker itself: the worker looks again before it
    // waits, with no signal through the kernel.
    if (tWorkerOf == this) {
        FRecheck = true;
        return;
    }
    // One wake-up serves every post made before the worker looks again.
    if (!FWakePending.exchange(true)) SignalEventFd(FWakeWorker);
}

void TSTREAMClient::ListenerStep() {
    pollfd P[2] = {{FWakeListener, POLLIN, 0}, {FListenSocket, POLLIN, 0}};
    const int N = ::poll(P, FListenSocket >= 0 ? 2 : 1, static_cast<int>(ListenerWaitMs));
    if (N > 0 && (P[0].revents & POLLIN)) DrainEventFd(FWakeListener);
    if (!FRunning.load()) return;
    if (N > 0 && FListenSocket >= 0 && (P[1].revents & POLLIN)) {
        for (;;) {
            sockaddr_in From{};
            socklen_t FromLen = sizeof From;
            const int S = ::accept4(FListenSocket, reinterpret_cast<sockaddr*>(&From), &FromLen,
                                    SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (S < 0) break;
            auto C = std::make_shared<TStandardTCP>();
            C->Serial = ++FCounter;
            C->Socket = S;
            C->PeerIP = C->LogicalIP = From.sin_addr.s_addr;
            C->PeerPort = C->LogicalPort = ntohs(From.sin_port);
            C->Connected = true;
            const uint32_t Now = Platform::GetTickCount();
            C->LastActivity = Now;
            C->AcceptedAt = Now;
            C->LastProgress = Now;
            std::lock_guard<std::mutex> L(FListLock);
            if (!IncomingPlaceLocked(C->PeerIP, Now)) {
                // Refused at once: a flood must not grow the list without bound.
                int Dead = C->Socket;
                CloseSocket(Dead);
                continue;
            }
            FConnections.push_back(std::move(C));
        }
        Wake();
    }
    const uint32_t Now = Platform::GetTickCount();
    if (Platform::TickElapsed(FLastReap, Now) < ListenerWaitMs) return;
    FLastReap = Now;
    std::lock_guard<std::mutex> L(FListLock);
    for (size_t I = FConnections.size(); I-- > 0;) {
        const TConnection C = FConnections[I];
        if (C->Outgoing || !C->Connected) continue;
        // A message that never completes counts from its first byte, so a
        // peer that drips a head byte by byte is freed like an idle one.
        const bool Stuck = C->HasMessageStart && IdleAt(C->MessageStart, Now);
        if (!Stuck && !IdleAt(C->LastActivity, Now)) continue;
        // Asked again under the connection's lock: an answer queued meanwhile
        // is activity, and it must go out.
        FreeConnectionLocked(C, [&] { return !Stuck && !IdleAt(C->LastActivity, Now); });
    }
}

void TSTREAMClient::WorkerStep(const TStreamThread& Self) {
    // Cleared before the send buffers are looked at: a post after this
    // point wakes the poll below.
    FWakePending = false;
    std::vector<TConnection> List;
    {
        std::lock_guard<std::mutex> L(FListLock);
        List = FConnections;
    }
    std::vector<size_t> Queued(List.size());
    size_t Unsent = 0;
    for (size_t I = 0; I < List.size(); ++I) {
        std::lock_guard<std::mutex> G(List[I]->SendLock);
        Queued[I] = List[I]->Send.Size();
        Unsent += Queued[I];
    }
    const uint32_t Now = Platform::GetTickCount();
    std::vector<pollfd> P;
    P.reserve(List.size() + 1);
    P.push_back({FWakeWorker, POLLIN, 0});
    for (size_t I = 0; I < List.size(); ++I) {
        const TConnection& C = List[I];
        // After the peer's end only errors and room to write are of interest:
        // the end itself would be reported again at every poll. A peer held
        // back is not read until its backlog shrinks.
        short Want = (C->Outgoing || !C->PeerEof) && C->Recv.Size() < ReadWanted(*C) &&
                             !HeldBack(*C, Queued[I], Unsent, Now)
                         ? POLLIN
                         : 0;
        if (!C->Connected || Queued[I] > 0) Want |= POLLOUT;
        P.push_back({C->Socket, Want, 0});
    }
    const bool Recheck = std::exchange(FRecheck, false);
    const int N = ::poll(P.data(), P.size(), Recheck ? 0 : static_cast<int>(WorkerWaitMs));
    if (N > 0 && (P[0].revents & POLLIN)) DrainEventFd(FWakeWorker);
    if (!FRunning.load()) return;
    TStreamMessageHandler Handler;
    {
        std::lock_guard<std::mutex> L(FHandlerLock);
        Handler = FHandler;
    }
    // Last to first, as connections are added at the end.
    for (size_t I = List.size(); I-- > 0;) {
        try {
            if (!ProcessConnection(List[I], N > 0 ? P[I + 1].revents : 0, Unsent, Handler, Self)) return;
        } catch (const std::exception& E) {
            // The handler closed (or freed) this transport from this thread.
            if (Self.Orphaned.load()) return;
            ReportException(E);
            FreeConnection(List[I]);
        }
    }
}

std::unique_ptr<TNetMessage> TSTREAMClient::TakeMessage() {
    if (FSpareMessages.empty()) return std::make_unique_for_overwrite<TNetMessage>();
    std::unique_ptr<TNetMessage> M = std::move(FSpareMessages.back());
    FSpareMessages.pop_back();
    return M;
}

bool TSTREAMClient::ProcessConnection(const TConnection& C, short Events, size_t& Unsent,
                                      const TStreamMessageHandler& Handler, const TStreamThread& Self) {
    if (C->Socket < 0) return true;
    const uint32_t Now = Platform::GetTickCount();
    // Only for the log: the text is made when a line needs it.
    const auto Target = [&C] { return HostText(C->PeerIP, C->PeerPort); };
    if (!C->Connected) {
        if (Events & (POLLOUT | POLLERR | POLLHUP)) {
            int Error = 0;
            socklen_t ELen = sizeof Error;
            getsockopt(C->Socket, SOL_SOCKET, SO_ERROR, &Error, &ELen);
            if (Error != 0) {
                WriteLogFmt("Target: %s WSAEnumNetworkEvents connect failed.", Target().c_str());
                FreeConnection(C);
                return true;
            }
            C->Connected = true;
            C->LastActivity = Now;
        } else {
            // A connect that never completes holds an outgoing place: it is
            // given the idle time, unless a request waits on it.
            bool Waiting;
            {
                std::lock_guard<std::mutex> G(C->FLock);
                Waiting = C->Event != nullptr;
            }
            if (!Waiting && IdleAt(C->LastActivity, Now)) FreeConnection(C);
            return true;
        }
    }
    // The connection's unsent bytes, counted into Unsent as they change.
    size_t Queued;
    {
        std::lock_guard<std::mutex> G(C->SendLock);
        Queued = C->Send.Size();
    }
    const auto Recount = [&](size_t Size) {
        Unsent = Unsent + Size >= Queued ? Unsent + Size - Queued : 0;
        Queued = Size;
    };
    // Flush.
    bool Broken = false; // the peer is gone: nothing more can be written
    {
        std::lock_guard<std::mutex> G(C->SendLock);
        while (C->Send.Size() > 0) {
            const ssize_t Sent = ::send(C->Socket, C->Send.Data(), C->Send.Size(), MSG_NOSIGNAL);
            if (Sent <= 0) {
                Broken = Sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
                break;
            }
            C->Send.Consume(static_cast<size_t>(Sent));
            C->LastActivity = Now;
        }
        Recount(C->Send.Size());
    }
    // A peer that lets its answers pile up is given a while to read them.
    if (Queued < MaxUnsentBytes) {
        C->OverCap = false;
    } else if (!C->OverCap) {
        C->OverCap = true;
        C->OverCapSince = Now;
    } else if (Platform::TickElapsed(C->OverCapSince, Now) > StreamIdleMs) {
        WriteLogFmt("Target: %s reads nothing of %zu unsent bytes", Target().c_str(), Queued);
        FreeConnection(C);
        return true;
    }
    bool Closed = false;
    bool Eof = false;
    // A peer held back is read only when its socket reports an end or error,
    // which must be seen. An incoming connection reads one message (or a
    // chunk) at a time, and its whole messages are handed on before it is
    // read again, a few times in one step while more waits; an answer to
    // this client's own request is read whole.
    for (int Pass = 0;; ++Pass) {
        const bool Held = HeldBack(*C, Queued, Unsent, Now);
        // The read ended at what it wanted, not at the end of what the socket held.
        bool Full = false;
        // A buffer that holds what a message can need already holds one that
        // waits (see ReadWanted).
        const bool Room = C->Recv.Size() < ReadWanted(*C);
        if (Pass == 0 ? (Events & (POLLHUP | POLLERR)) || ((Events & POLLIN) && !Held && Room)
                      : !Held && Room) {
            const size_t Wanted = ReadWanted(*C);
            bool Got = false;
            for (;;) {
                C->Recv.Reserve(C->Recv.Size() + ReadChunkSize);
                const ssize_t R = ::recv(C->Socket, C->Recv.End(), ReadChunkSize, 0);
                if (R > 0) {
                    C->Recv.Grow(static_cast<size_t>(R));
                    Got = true;
                    if (C->Recv.Size() >= Wanted) {
                        Full = true;
                        break;
                    }
                    continue;
                }
                if (R == 0)
                    Eof = true;
                else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    Broken = true;
                break;
            }
            if (Got && !C->Outgoing && C->PeerDone) {
                // A peer that sent its last request is read no further: what it
                // sends after the messages already read is dropped, and is no
                // activity that would keep the connection.
                C->Recv.Clear();
            } else if (Got) {
                C->LastActivity = Now;
                C->LastProgress = Now;
                if (!C->HasMessageStart) {
                    C->HasMessageStart = true;
                    C->MessageStart = Now;
                }
                if (OnDataReceived) OnDataReceived();
            }
        }
        Closed = Eof || Broken;
        // Parse every whole message in the buffer, each handed on at once, as
        // long as the peer is not held back.
        while (C->Recv.Size() > 0) {
            if (!C->Outgoing) {
                std::lock_guard<std::mutex> G(C->SendLock);
                Recount(C->Send.Size());
            }
            if (HeldBack(*C, Queued, Unsent, Now)) break;
            if (!C->HeadComplete) {
                const THeadParse R = ParseHttpHead(C->Recv.Data(), C->Recv.Size(), C->Head);
                if (R == THeadParse::Incomplete) break;
                if (R == THeadParse::BadVerb) {
                    WriteLog("Resolve Http Verb is hvNull");
                    FreeConnection(C);
                    return true;
                }
                if (R == THeadParse::TooLarge || (!C->Outgoing && C->Head.ContentLength > MaxRequestBody)) {
                    WriteLogFmt("Target: %s an HTTP head or length beyond the limits", Target().c_str());
                    FreeConnection(C);
                    return true;
                }
                C->HeadComplete = true;
            }
            THttpHead& H = C->Head;
            if (H.Verb == HttpVerbPost && H.ContentLength < MinPostBodySize) break; // freed when idle
            if (H.Verb == HttpVerbGet) WriteLog("Haha, hvGet");
            const size_t End = static_cast<size_t>(H.HeadLength) + static_cast<size_t>(H.ContentLength);
            if (C->Recv.Size() < End) break;

            uint8_t* Body = C->Recv.Data() + H.HeadLength;
            uint8_t* Payload;
            int32_t PayloadLen;
            const uint8_t Kind = DecodeTcpFrame(Body, H.ContentLength, Payload, PayloadLen);
            C->LastCheckKind = Kind;
            uint32_t FromIP = C->PeerIP;
            uint16_t FromPort = C->PeerPort;
            if (!C->Outgoing) {
                // Only a relay speaks for another address; anybody else's
                // "ServerAddr" is ignored, so no access check can be talked round.
                uint32_t AddrIP;
                uint16_t AddrPort;
                if (ParseServerAddr(H.Header("ServerAddr"), AddrIP, AddrPort) && IsRelayAddress &&
                    IsRelayAddress(C->PeerIP)) {
                    C->LogicalIP = FromIP = AddrIP;
                    C->LogicalPort = FromPort = AddrPort;
                }
            } else {
                FromIP = C->LogicalIP;
                FromPort = C->LogicalPort;
            }
            const int Status = H.Verb == HttpVerbResponse ? H.StatusCode : 0;
            bool Taken = false;
            {
                std::lock_guard<std::mutex> G(C->FLock);
                if (C->Event && H.Verb == HttpVerbResponse) {
                    Taken = true;
                    if (H.ContentLength > C->ReplyCapacity) {
                        ReportException(Platform::Exception(
                            Platform::Format("response buffer length is small, %d, %d, Host: %s",
                                             H.ContentLength, C->ReplyCapacity, Target().c_str())));
                        C->Status = -1;
                        C->ReplyLen = 0;
                    } else {
                        C->Status = Status;
                        // The body as it came: the caller's buffer holds the frame's payload.
                        std::memcpy(C->Reply, Payload, static_cast<size_t>(PayloadLen));
                        C->ReplyLen = PayloadLen;
                    }
                    C->Event->SetEvent();
                }
            }
            std::unique_ptr<TNetMessage> M;
            if (!Taken && Status < 400) {
                if (PayloadLen > MaxNetPayload) {
                    ReportException(Platform::EAssertionFailed(Platform::Format(
                        "TSTREAMClient: a body of %d bytes from %s", PayloadLen, Target().c_str())));
                } else {
                    M = TakeMessage();
                    M->Source = C.get();
                    M->Kind = Kind;
                    M->IP = FromIP;
                    M->Port = FromPort;
                    M->Connection = C->Socket;
                    M->HttpVerb = H.Verb;
                    M->HttpVersion = H.VersionIndex;
                    M->SetURI(H.URI);
                    M->PayloadLength = PayloadLen;
                    M->UserID = 0;
                    M->Sequence = 0;
                    if (PayloadLen > 0) std::memcpy(M->Payload, Payload, static_cast<size_t>(PayloadLen));
                    if (!C->Outgoing) {
                        std::lock_guard<std::mutex> G(C->FLock);
                        ++C->OwedAnswers;
                        ++C->Unanswered;
                        C->LastAnswerTick = Now;
                    }
                }
            }
            if (!C->Outgoing && Kind != FrameCheckInvalid) C->Proven = true;
            C->LastProgress = Now;
            const int Mode = H.ConnectionMode;
            C->Recv.Consume(End);
            C->HeadComplete = false;
            C->HasMessageStart = C->Recv.Size() > 0;
            C->MessageStart = Now;
            if (Mode == ConnectionModeClose) {
                if (C->Outgoing) {
                    ::shutdown(C->Socket, SHUT_WR);
                } else {
                    // Its last request: nothing it sends later is read, but its
                    // answers still go out on this connection.
                    C->PeerDone = true;
                }
            }
            if (M) {
                // Handed on before the next message is parsed: the answers of
                // handlers that run on this thread count at once.
                if (!Handler) {
                    DeclineOnConnection(*M);
                } else {
                    try {
                        Handler(*M);
                    } catch (const std::exception& E) {
                        if (Self.Orphaned.load()) return false;
                        ReportException(E);
                    }
                    // The handler closed (or freed) this transport from this thread.
                    if (Self.Orphaned.load()) return false;
                }
                // The record goes back to the stock: a handler copies what it keeps.
                if (FSpareMessages.size() < MaxSpareMessages) FSpareMessages.push_back(std::move(M));
            }
        }
        if (C->Outgoing || !Full || C->PeerDone || Closed || Pass + 1 >= MaxReadsPerStep) break;
    }
    if (!C->Outgoing) {
        if (Broken) {
            FreeConnection(C);
            return true;
        }
        if (Eof) C->PeerEof = true;
        if (!C->PeerEof && !C->PeerDone) return true;
        bool Done;
        {
            std::lock_guard<std::mutex> S(C->SendLock);
            std::lock_guard<std::mutex> G(C->FLock);
            Done = C->OwedAnswers == 0 && C->Send.Size() == 0;
            if (Done && !C->PeerEof && !C->WriteShut) {
                // The end of the last answer; the connection goes when the
                // peer closes too, or by the idle rule.
                C->WriteShut = true;
                ::shutdown(C->Socket, SHUT_WR);
            }
        }
        if (Done && C->PeerEof) FreeConnection(C);
        return true;
    }
    if (Closed) {
        // The peer is gone: an outgoing connection's waiter fails now.
        bool Waiting;
        {
            std::lock_guard<std::mutex> G(C->FLock);
            Waiting = C->Event != nullptr;
        }
        if (!Waiting)
            FreeConnection(C);
        else
            C->Wake();
        return true;
    }
    if (C->Outgoing) {
        bool Waiting;
        {
            std::lock_guard<std::mutex> G(C->FLock);
            Waiting = C->Event != nullptr;
        }
        if (!Waiting && IdleAt(C->LastActivity, Now)) FreeConnection(C);
    }
    return true;
}

void TSTREAMClient::FreeConnection(const TConnection& C) {
    std::lock_guard<std::mutex> L(FListLock);
    FreeConnectionLocked(C);
}

void TSTREAMClient::FreeConnectionLocked(const TConnection& C, const std::function<bool()>& Keep) {
    {
        std::lock_guard<std::mutex> G(C->FLock);
        if (!C->Freed && Keep && Keep()) return;
        const auto It = std::find(FConnections.begin(), FConnections.end(), C);
        if (It != FConnections.end()) FConnections.erase(It);
        if (C->Freed) return;
        C->Freed = true;
        if (C->Event) C->Event->SetEvent();
    }
    // The worker may still poll the number: it goes once nobody holds it.
    if (C->Socket >= 0) ::shutdown(C->Socket, SHUT_RDWR);
}

TSTREAMClient::TConnection TSTREAMClient::Connect(uint32_t IP, uint16_t Port) {
    if (IP == 0 || Port == 0) return nullptr;
    int S = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (S < 0) return nullptr;
    const int One = 1;
    setsockopt(S, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    const sockaddr_in A = InetSocketAddress(IP, Port);
    if (::connect(S, reinterpret_cast<const sockaddr*>(&A), sizeof A) != 0 && errno != EINPROGRESS) {
        linger L{1, 0};
        setsockopt(S, SOL_SOCKET, SO_LINGER, &L, sizeof L);
        ::shutdown(S, SHUT_RD);
        CloseSocket(S);
        return nullptr;
    }
    auto C = std::make_shared<TStandardTCP>();
    C->Serial = ++FCounter;
    C->Socket = S;
    C->PeerIP = C->LogicalIP = IP;
    C->PeerPort = C->LogicalPort = Port;
    C->Outgoing = true;
    C->LastActivity = Platform::GetTickCount();
    return C;
}

TSTREAMClient::TConnection TSTREAMClient::StartRequest(const TStreamPath& Given, uint32_t IP, uint16_t Port,
                                                       uint8_t Frame, int32_t Len, const void* Data,
                                                       bool KeepAlive) {
    if (!FRunning.load() || IP == 0 || Port == 0) return nullptr;
    const int32_t FrameLength = TcpFrameLength(Frame, Len);
    if (FrameLength < 0 || (Len > 0 && Data == nullptr)) return nullptr;
    THttpRequestFields F;
    F.ContentLength = FrameLength;
    uint32_t HopIP = IP;
    uint16_t HopPort = Port;
    TStreamPath Through;
    const TStreamPath& Path =
        Given.Route == TStreamRoute::Direct && DirectViaProxy && DirectViaProxy(IP, Through) ? Through
                                                                                             : Given;
    const bool Proxy =
        Path.Route == TStreamRoute::ViaProxy || Path.Route == TStreamRoute::ViaProxyAndTransfer;
    const bool Transfer =
        Path.Route == TStreamRoute::ViaTransfer || Path.Route == TStreamRoute::ViaProxyAndTransfer;
    // The host the request names: the relay when it goes through one.
    uint32_t HostIP = Transfer ? Path.TransferIP : IP;
    uint16_t HostPort = Transfer ? Path.TransferPort : Port;
    if (Transfer) {
        F.ServerAddr = true;
        F.ServerAddrIP = IP;
        F.ServerAddrPort = Port;
        HopIP = Path.TransferIP;
        HopPort = Path.TransferPort;
    }
    if (Proxy) {
        F.URI = "http://" + HostText(HostIP, HostPort) + "/ ";
        F.ProxyConnection = "keep-alive";
        F.ProxyUser = Path.ProxyUser;
        F.ProxyPassword = Path.ProxyPassword;
        HopIP = Path.ProxyIP;
        HopPort = Path.ProxyPort;
    } else {
        F.Connection = KeepAlive ? "keep-alive" : "close";
    }
    F.HostIP = HostIP;
    F.HostPort = HostPort;
    {
        // Counted before the connection opens; callers that race may take
        // one place each beyond the limit.
        std::lock_guard<std::mutex> L(FListLock);
        if (!OutgoingRoomLocked(IP)) return nullptr;
    }
    TConnection C = Connect(HopIP, HopPort);
    if (!C) return nullptr;
    // Replies and multiplexed posts find the connection by its destination.
    C->LogicalIP = IP;
    C->LogicalPort = Port;
    C->KeepAlive = KeepAlive;
    BuildRequestHeadParts(F, C->HeadBefore, C->HeadAfter);
    const std::string Head = BuildRequestHead(F);
    {
        // Head and frame go into the send buffer as one run, the frame built in place.
        std::lock_guard<std::mutex> G(C->SendLock);
        C->Send.Reserve(C->Send.Size() + Head.size() + static_cast<size_t>(FrameLength));
        C->Send.Append(Head.data(), Head.size());
        BuildTcpFrame(Frame, Data, Len, C->Send);
    }
    return C;
}

bool TSTREAMClient::Post(const TStreamPath& Path, uint32_t IP, uint16_t Port, uint8_t Frame, int32_t Len,
                         const void* Data) {
    TConnection C = StartRequest(Path, IP, Port, Frame, Len, Data, false);
    if (!C) return false;
    {
        std::lock_guard<std::mutex> L(FListLock);
        if (!FRunning.load()) return false;
        FConnections.push_back(C);
    }
    Wake();
    return true;
}

bool TSTREAMClient::PostMultiplexed(uint32_t IP, uint16_t Port, uint8_t Frame, int32_t Len,
                                    const void* Data) {
    const int32_t FrameLength = TcpFrameLength(Frame, Len);
    if (FrameLength < 0 || (Len > 0 && Data == nullptr)) return false;
    TConnection Live;
    {
        std::lock_guard<std::mutex> L(FListLock);
        for (const TConnection& C : FConnections)
            if (C->Outgoing && C->KeepAlive && C->LogicalIP == IP && C->LogicalPort == Port) {
                Live = C;
                break;
            }
    }
    if (Live) {
        // The same head as the connection's first request: a connection to
        // a proxy keeps talking to the proxy.
        TBuffer& Message = SendScratch(Live->HeadBefore, Live->HeadAfter, Frame, Data, Len);
        std::lock_guard<std::mutex> G(Live->SendLock);
        bool Freed;
        {
            std::lock_guard<std::mutex> W(Live->FLock);
            Freed = Live->Freed;
        }
        if (!Freed) {
            // A peer that reads nothing of what it was sent gets no more.
            if (Live->Send.Size() >= MaxUnsentBytes) return false;
            if (Live->SendOrQueue(Message.Data(), Message.Size())) Wake();
            return true;
        }
    }
    TConnection C = StartRequest(TStreamPath{}, IP, Port, Frame, Len, Data, true);
    if (!C) return false;
    {
        std::lock_guard<std::mutex> L(FListLock);
        if (!FRunning.load()) return false;
        FConnections.push_back(C);
    }
    Wake();
    return true;
}

bool TSTREAMClient::Request(const TStreamPath& Path, uint32_t IP, uint16_t Port, uint32_t Timeout,
                            uint8_t Frame, int32_t& ReplyLen, void* Reply, int32_t Len, const void* Data) {
    const int32_t Capacity = ReplyLen;
    ReplyLen = 0;
    TConnection C = StartRequest(Path, IP, Port, Frame, Len, Data, false);
    if (!C) return false;
    auto Event = std::make_shared<Platform::TEvent>(true, false);
    if (Reply != nullptr && Capacity > 0) {
        std::lock_guard<std::mutex> G(C->FLock);
        C->Event = Event;
        C->Reply = Reply;
        C->ReplyCapacity = Capacity;
    }
    {
        std::lock_guard<std::mutex> L(FListLock);
        if (!FRunning.load()) return false;
        FConnections.push_back(C);
    }
    Wake();
    Event->WaitFor(Timeout);
    int Status;
    int32_t Got;
    {
        std::lock_guard<std::mutex> G(C->FLock);
        Status = C->Status;
        Got = C->ReplyLen;
        C->Event.reset();
        C->Reply = nullptr;
    }
    FreeConnection(C);
    ReplyLen = Status == 200 ? Got : -Status;
    return Status >= 200 && Status <= 399;
}

TSTREAMClient::TConnection TSTREAMClient::ConnectionOf(const TNetMessage& Message) {
    std::lock_guard<std::mutex> L(FListLock);
    for (const TConnection& C : FConnections)
        if (C.get() == Message.Source && C->Socket == Message.Connection) return C;
    return nullptr;
}

void TSTREAMClient::Settle(const TConnection& C) {
    if (C->OwedAnswers > 0) --C->OwedAnswers;
    if (C->Unanswered > 0) --C->Unanswered;
    C->LastAnswerTick = Platform::GetTickCount();
}

bool TSTREAMClient::ReplyOnConnection(const TNetMessage& Message, uint8_t Frame, int32_t Len,
                                      const void* Data) {
    const int32_t FrameLength = TcpFrameLength(Frame, Len);
    if (FrameLength < 0 || (Len > 0 && Data == nullptr)) {
        DeclineOnConnection(Message);
        return false;
    }
    const TConnection Found = ConnectionOf(Message);
    if (!Found) return false;
    TBuffer& Answer =
        SendScratch(BuildResponseHead(Message.HttpVersion == 1 ? HttpVersion11 : HttpVersion10, FrameLength),
                    Frame, Data, Len);
    {
        // Queued, never written here. The answering thread is the one that
        // serves the peers' requests in order; writing on the socket would
        // put every answer's loopback send on it, and an answer the kernel
        // took whole would leave the connection with nothing queued, which
        // the cap on the transport's unsent bytes does not hold back: a
        // peer that never reads would be read on and fill that thread's
        // queue, and a newcomer's request behind it would wait out the idle
        // rule. Queued, the answer holds its connection back until the
        // worker has flushed it.
        std::lock_guard<std::mutex> S(Found->SendLock);
        std::lock_guard<std::mutex> G(Found->FLock);
        // Freed, or its last answer written: this one would never arrive.
        if (Found->Freed || Found->WriteShut) return false;
        Found->Send.Append(Answer.Data(), Answer.Size());
        Found->LastActivity = Platform::GetTickCount();
        Settle(Found);
    }
    Wake();
    return true;
}

void TSTREAMClient::DeclineOnConnection(const TNetMessage& Message) {
    const TConnection Found = ConnectionOf(Message);
    if (!Found) return;
    {
        std::lock_guard<std::mutex> G(Found->FLock);
        Settle(Found);
    }
    Wake();
}
