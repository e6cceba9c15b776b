// The stream transport: the packets of the own protocol over TCP, each in a
// 10-byte frame sent as the body of an HTTP/1.0 POST request or response, so
// that clients behind firewalls and HTTP proxies still reach the servers.
// TSTREAMClient listens on the common port of TNetwork, opens outgoing
// connections (directly, through an HTTP proxy, through a transfer relay
// that forwards to the "ServerAddr: " address, or both), performs
// synchronous exchanges and asynchronous posts, and hands every received
// body to its message handler as a TNetMessage. TStandardTCP is one
// connection with its HTTP framing, TBuffer its growable byte buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <utility>
#include <vector>

#include "Platform/Base/Sync.h"
#include "Platform/Base/Thread.h"
#include "uNetPacket.h"
#include "uNetwork.h"

// --- Sizes and limits ----------------------------------------------------------------

constexpr int32_t TcpFrameHeaderSize = 10;
// Every frame is built in a buffer of this size; larger payloads are refused.
constexpr int32_t TcpFrameBufferSize = 262144;
constexpr int32_t MaxTcpFramePayload = TcpFrameBufferSize - TcpFrameHeaderSize;
// A request head longer than this is not HTTP we speak: the connection closes.
constexpr int32_t MaxHttpHeadSize = 8192;
// Bodies that announce more than a frame can hold close the connection.
constexpr int32_t MaxHttpContentLength = TcpFrameBufferSize;
// A POST body shorter than a frame header is left unread.
constexpr int32_t MinPostBodySize = TcpFrameHeaderSize;
constexpr int32_t MaxUriLength = 2048;
// A request body an incoming connection may send: the largest frame whose
// payload a handler can take. A longer one closes the connection.
constexpr int32_t MaxRequestBody = MaxNetPayload + TcpFrameHeaderSize + BlockDeliverOffset;
// Incoming connections; once all places are taken, a newcomer gets the place
// of a holder that yields to it by the fair-share rule (uFairPlaces.h), or
// is closed at once. A connection has proven itself once it completed a
// valid request; it counts as idle after this long without a complete
// request or a byte read.
constexpr int MaxIncomingConnections = 256;
constexpr uint32_t IncomingIdleYieldMs = 2000;
// Outgoing connections open at once, in all and to one destination address;
// a post or request beyond them fails.
constexpr int MaxOutgoingConnections = 256;
constexpr int MaxOutgoingPerAddress = 16;
// Back-pressure on incoming connections. While a connection holds this many
// unsent bytes (its peer does not read its answers), or the transport holds
// MaxTotalUnsentBytes and this connection some of them, or its handlers owe
// MaxUnansweredRequests answers, nothing more is read from it. Requests that
// no answer followed for UnansweredForgetMs are not waited for any longer.
// A connection that stays above MaxUnsentBytes for StreamIdleMs is closed;
// a multiplexed post to a connection above it fails.
constexpr size_t MaxUnsentBytes = size_t(1) << 20;
constexpr size_t MaxTotalUnsentBytes = size_t(16) << 20;
constexpr int MaxUnansweredRequests = 16;
constexpr uint32_t UnansweredForgetMs = 2000;
constexpr int ListenBacklog = 5;
// Idle rules: connections with nothing to do for longer than this are freed.
constexpr uint32_t StreamIdleMs = 6000;
constexpr uint32_t ListenerWaitMs = 1000;
constexpr uint32_t WorkerWaitMs = 100;
constexpr int32_t ReadChunkSize = 16384;
// How often one step of the worker reads an incoming connection again after
// handing on its whole messages, while more waits on its socket.
constexpr int MaxReadsPerStep = 4;
// How long a closing transport waits for each of its threads before it logs
// the thread as late; it then waits on until the thread has ended.
constexpr uint32_t StreamThreadStopMs = 5000;

// The peer's "Connection: " value.
constexpr int ConnectionModeClose = 0;
constexpr int ConnectionModeKeepAlive = 1;
constexpr int ConnectionModePersistent = 2;

constexpr const char* HttpVersion10 = "HTTP/1.0";
constexpr const char* HttpVersion11 = "HTTP/1.1";
constexpr const char* FrameContentType = "*/*";
// The fixed relay agent proxy's user name; its password is a setting.
constexpr const char* RelayAgentUser = "qxagent";
constexpr uint16_t RelayAgentPort = 80;

// --- TBuffer ----------------------------------------------------------------------------

namespace uStreamClient {

// A growable byte buffer: capacity in multiples of 1024 bytes (at least
// doubling, so that appends cost no more than their bytes); a capacity above
// 512 KiB falls back to 256 KiB when the needed size is below that. Consumed
// bytes only move the start; the data moves down when room is needed.
class TBuffer {
public:
    static constexpr size_t Granule = 1024;
    static constexpr size_t ShrinkAbove = 524288;
    static constexpr size_t ShrinkTo = 262144;
    static constexpr size_t MaxCapacity = 2147483647;

    // Makes room for Needed bytes in all; raises Platform::Exception beyond MaxCapacity.
    void Reserve(size_t Needed);
    void Append(const void* Data, size_t Len);
    // Len more bytes at the end, to be written by the caller.
    uint8_t* AppendSpace(size_t Len);
    // Drops the first Len bytes.
    void Consume(size_t Len);
    void Clear() { FStart = FSize = 0; }
    uint8_t* Data() { return FData.get() + FStart; }
    const uint8_t* Data() const { return FData.get() + FStart; }
    size_t Size() const { return FSize; }
    size_t Capacity() const { return FCapacity; }
    // Room behind the data after Reserve.
    uint8_t* End() { return Data() + FSize; }
    void Grow(size_t Added) { FSize += Added; }

private:
    std::unique_ptr<uint8_t[]> FData;
    size_t FCapacity = 0;
    size_t FStart = 0; // where the data begins
    size_t FSize = 0;
};

} // namespace uStreamClient

// --- The HTTP head ----------------------------------------------------------------------

struct THttpHead {
    uint8_t Verb = HttpVerbNone; // HttpVerbGet, HttpVerbPost, HttpVerbResponse
    uint8_t VersionIndex = 0;    // 0 "HTTP/1.0", 1 "HTTP/1.1"
    std::string Version;
    int ConnectionMode = ConnectionModeClose;
    std::string ContentType;
    int32_t ContentLength = 0;
    int32_t HeadLength = 0; // through the empty line
    int StatusCode = 0;     // responses; -1 when not a number
    std::string Reason;
    std::string URI;
    std::vector<std::pair<std::string, std::string>> Headers;

    // The trimmed value of a header (name without regard to case); "" when absent.
    std::string Header(const std::string& Name) const;
    bool HasHeader(const std::string& Name) const;
};

enum class THeadParse {
    Incomplete, // no empty line yet
    Complete,
    BadVerb,  // the first line is neither GET, POST nor a response
    TooLarge, // no end of head within MaxHttpHeadSize, or a length beyond the limits
};

// Reads the head at the start of Data.
THeadParse ParseHttpHead(const uint8_t* Data, size_t Len, THttpHead& Head);

// What a request head carries; empty texts leave their line out.
struct THttpRequestFields {
    std::string URI = "/ "; // with its trailing blank
    std::string Connection;
    std::string ProxyConnection;
    int32_t ContentLength = 0;
    uint32_t HostIP = 0; // network order
    uint16_t HostPort = 0;
    bool ServerAddr = false;
    uint32_t ServerAddrIP = 0;
    uint16_t ServerAddrPort = 0;
    std::string ProxyUser; // Basic authorization when not empty
    std::string ProxyPassword;
};

std::string BuildRequestHead(const THttpRequestFields& Fields);
// The same head in two parts: through "Content-Length: ", and from the end
// of its value on (Fields.ContentLength is not used).
void BuildRequestHeadParts(const THttpRequestFields& Fields, std::string& Before, std::string& After);
// "<version> 200 OK", Content-Length, Connection "Keep-Alive", empty line.
std::string BuildResponseHead(const std::string& Version, int32_t ContentLength);
// The "Expires: " date form: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDateText(int Year, int Month, int Day, int DayOfWeek, int Hour, int Minute, int Second);

// 8 upper-case hex digits of the address bytes in network order, then 4 of
// the port's bytes in little-endian memory order (port 7000: "581B").
std::string ServerAddrText(uint32_t IP, uint16_t Port);
bool ParseServerAddr(const std::string& Text, uint32_t& IP, uint16_t& Port);

// --- The TCP frame --------------------------------------------------------------------

// Appends the frame of Data to Out: check kind FrameCheckCrc32,
// FrameCheckScheme2 (payload scrambled) or FrameCheckBlock (check 0).
// FrameNone appends the data as is. False for payloads beyond MaxTcpFramePayload.
bool BuildTcpFrame(uint8_t CheckKind, const void* Data, int32_t Len, std::vector<uint8_t>& Out);
// The same, appended to a transport buffer.
bool BuildTcpFrame(uint8_t CheckKind, const void* Data, int32_t Len, uStreamClient::TBuffer& Out);
// The length of that frame (header and payload), or -1 when it is refused.
int32_t TcpFrameLength(uint8_t CheckKind, int32_t Len);

// Decodes a received body in place. A valid frame gives its check kind and
// its payload (a kind-50 frame whose block packet checks is rewritten into
// its command form); anything else gives FrameCheckInvalid and the whole body.
uint8_t DecodeTcpFrame(uint8_t* Body, int32_t Len, uint8_t*& Payload, int32_t& PayloadLen);

// --- Sockets ----------------------------------------------------------------------------

// The bind call of the listener; tests put one in that fails as they say.
using TBindFunction = int (*)(int Socket, const sockaddr* Address, socklen_t Length);
void SetStreamBindFunctionForTesting(TBindFunction Function);

// Binds Socket to BindIP and Port; while the port is in use, or not ours to
// take (EACCES, EADDRINUSE, EINVAL) and AutoIncrement is set, the next port
// is tried up to 65535. Port becomes the bound one. Returns 0 or the errno
// of the last failure.
int BindStreamSocket(int Socket, uint32_t BindIP, uint16_t& Port, bool AutoIncrement);

// --- TSTREAMClient ----------------------------------------------------------------------

class TStandardTCP;

class TSTREAMClient final : public IStreamTransport {
public:
    TSTREAMClient();
    ~TSTREAMClient() override;
    TSTREAMClient(const TSTREAMClient&) = delete;
    TSTREAMClient& operator=(const TSTREAMClient&) = delete;

    // --- IStreamTransport
    void SetPort(uint16_t Port) override;
    uint16_t Port() const override { return FPort.load(); }
    void SetAutoIncrement(bool Value) override { FAutoIncrement = Value; }
    // Opens: starts the threads, then listens. A listener that cannot open is
    // reported; the threads still serve outgoing connections, but the
    // transport does not count as active. Close frees every connection and
    // wakes every waiting request.
    void SetActive(bool Value) override;
    // Listening on Port.
    bool Active() const override { return FListening.load(); }
    void SetMessageHandler(TStreamMessageHandler Handler) override;
    bool Post(const TStreamPath& Path, uint32_t IP, uint16_t Port, uint8_t Frame, int32_t Len,
              const void* Data) override;
    bool Request(const TStreamPath& Path, uint32_t IP, uint16_t Port, uint32_t Timeout, uint8_t Frame,
                 int32_t& ReplyLen, void* Reply, int32_t Len, const void* Data) override;
    // False when the message's connection is gone or has already finished
    // its last answer.
    bool ReplyOnConnection(const TNetMessage& Message, uint8_t Frame, int32_t Len, const void* Data) override;
    void DeclineOnConnection(const TNetMessage& Message) override;

    // Posts on a live outgoing connection to the same peer when there is one,
    // else on a new one that stays open ("keep-alive").
    bool PostMultiplexed(uint32_t IP, uint16_t Port, uint8_t Frame, int32_t Len, const void* Data);

    // The address the listener binds to (0: every address); before SetActive.
    void SetBindAddress(uint32_t IP) { FBindIP = IP; }
    // Whether an incoming connection's "ServerAddr: " header is believed:
    // only for the relays that forward for others. Without it, never.
    std::function<bool(uint32_t IP)> IsRelayAddress;
    // Called for every received byte (TNetwork's EverPassed).
    std::function<void()> OnDataReceived;
    // Asked for every direct post or request (and multiplexed post) to IP:
    // true with Path set to go through the user's HTTP proxy instead.
    // Without it, direct stays direct.
    std::function<bool(uint32_t IP, TStreamPath& Path)> DirectViaProxy;

    // After this long a closing transport logs each thread that has not
    // ended yet (StreamThreadStopMs unless set); it waits on for it all the same.
    void SetThreadStopWarning(uint32_t Ms) { FThreadStopWarningMs = Ms; }

    // Whether the threads run (outgoing connections work).
    bool Running() const { return FRunning.load(); }
    int ConnectionCount() const;
    int IncomingCount() const;
    int OutgoingCount() const;
    // Bytes queued on all connections and not yet sent.
    size_t UnsentBytes() const;

private:
    class TStreamThread;
    friend class TStandardTCP;

    using TConnection = std::shared_ptr<TStandardTCP>;

    void Open();
    void Close();
    void Listen();
    void ListenerStep();
    void WorkerStep(const TStreamThread& Self);
    void Wake();
    // Opens an outgoing connection to the first hop of Path and queues the
    // request; nullptr when that fails.
    TConnection StartRequest(const TStreamPath& Path, uint32_t IP, uint16_t Port, uint8_t Frame, int32_t Len,
                             const void* Data, bool KeepAlive);
    TConnection Connect(uint32_t IP, uint16_t Port);
    void FreeConnection(const TConnection& C);
    // With FListLock held. Keep, when given, is asked under the connection's
    // lock, right before it would be marked freed, whether it stays after all.
    void FreeConnectionLocked(const TConnection& C, const std::function<bool()>& Keep = {});
    // The live connection a received message came on; nullptr when it is gone.
    TConnection ConnectionOf(const TNetMessage& Message);
    // One answer fewer owed on C; with its FLock held.
    void Settle(const TConnection& C);
    // Flushes, reads and parses C, handing each whole message to Handler at
    // once. Unsent is the transport's unsent bytes, kept up to date. False
    // when a handler closed the transport from this thread (Self).
    bool ProcessConnection(const TConnection& C, short Events, size_t& Unsent,
                           const TStreamMessageHandler& Handler, const TStreamThread& Self);
    // Whether nothing more is read from C now (see MaxUnsentBytes); Queued
    // is C's unsent bytes, Unsent the transport's.
    static bool HeldBack(TStandardTCP& C, size_t Queued, size_t Unsent, uint32_t Now);
    // How much of C is read before its messages are parsed: a chunk, or the
    // whole message whose head is in; an answer to this client's own request
    // whole. A buffer that holds this much after parsing holds a message that
    // waits (a POST too short to be processed, or one held back): nothing
    // more is read from C meanwhile, so what the peer sends behind it stays
    // in the kernel's buffers, not in this one.
    static size_t ReadWanted(const TStandardTCP& C);
    // Whether another outgoing connection to IP may open; with FListLock held.
    bool OutgoingRoomLocked(uint32_t IP) const;
    // Makes room for an accepted connection from IP when every place is
    // taken; false when it is to be refused. With FListLock held.
    bool IncomingPlaceLocked(uint32_t IP, uint32_t Now);
    // A message record for the worker to fill, from its stock when it has one.
    std::unique_ptr<TNetMessage> TakeMessage();

    std::atomic<uint32_t> FThreadStopWarningMs{StreamThreadStopMs};
    std::atomic<uint16_t> FPort{7000};
    std::atomic<bool> FAutoIncrement{true};
    uint32_t FBindIP = 0;
    std::atomic<bool> FRunning{false};
    std::atomic<bool> FListening{false};
    std::mutex FActiveLock;
    int FListenSocket = -1;
    int FWakeListener = -1;                // eventfd
    int FWakeWorker = -1;                  // eventfd
    std::atomic<bool> FWakePending{false}; // FWakeWorker signalled, the worker not yet looking
    bool FRecheck = false;                 // the worker's: woken by a handler it ran, it looks again at once
    std::unique_ptr<TStreamThread> FWorker;
    std::unique_ptr<TStreamThread> FListener;
    mutable std::mutex FListLock;
    std::vector<TConnection> FConnections;
    std::mutex FHandlerLock;
    TStreamMessageHandler FHandler;
    std::atomic<uint32_t> FCounter{0};
    uint32_t FLastReap = 0;
    // The worker's stock of message records (each holds a 64 KiB payload):
    // a record a message needs is taken from it, not allocated and cleared.
    static constexpr size_t MaxSpareMessages = 8;
    std::vector<std::unique_ptr<TNetMessage>> FSpareMessages;
};
