// The UDP side of the network endpoint: the socket on the common port, the
// listener thread that reads datagrams into a fixed pool of buffers, two
// workers that check each datagram by its kind, answer NAT probes, forward
// and join kind-105 fragments, hand replies to the synchronous requests
// that wait for them and every other message to the endpoint's dispatcher.
// Block datagrams may instead go from the listener straight to a block
// handler (the transfer engine's), a batch read at a time. Datagrams go
// through a SOCKS5 relay when an association is in effect.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Base/Sync.h"
#include "Platform/Base/Thread.h"
#include "QXQueues.h"
#include "uNetPacket.h"
#include "uSocks5.h"

class TUDPClient;
class TUDPListener;

// What the UDP client asks of the endpoint that owns it.
class IUdpClientHost {
public:
    virtual ~IUdpClientHost() = default;
    virtual int32_t GetUserID() = 0;
    // The next number of the shared counter, or with Unpredictable (kind
    // 100) a random one (see TSequenceCounter).
    virtual uint32_t NextSequence(bool Unpredictable) = 0;
    // A checked datagram has arrived.
    virtual void SetEverPassed() = 0;
    // Whether a kind-105 forward request from this address is honoured.
    virtual bool IsKnownServer(uint32_t IP) = 0;
    // Whether the address is one of this machine's own (forwards never go there).
    virtual bool IsOwnAddress(uint32_t IP) = 0;
    // Whether IP:Port is the relay this client registered with, which
    // forwards to it unasked.
    virtual bool IsOwnRelay(uint32_t IP, uint16_t Port) {
        (void)IP;
        (void)Port;
        return false;
    }
};

// --- Fragment joining -------------------------------------------------------------------

// Joins the fragments of kind-105 datagrams by (user id, sequence). Bounded:
// at most MaxEntries partly joined datagrams holding at most MaxStoredBytes
// of fragment data; the oldest entries make room for new ones. Thread-safe.
class TFragmentJoiner {
public:
    static constexpr uint32_t EntryLifetimeMs = 60000;
    static constexpr int32_t MaxEntries = 64;
    static constexpr int64_t MaxStoredBytes = 1 << 20;
    static constexpr int32_t MaxFragmentCount = 255;

    struct TFragment {
        int32_t UserID = 0;
        uint32_t Sequence = 0;
        uint16_t TotalLength = 0; // bits 0-14 of the header word
        uint8_t Index = 0;
        uint8_t Count = 0;
        const uint8_t* Data = nullptr;
        int32_t Length = 0;
    };

    // Stores a fragment (count 2 or more). True when it completed a datagram
    // whose joined length equals its total length; Joined then holds it.
    // Fragments that cannot belong to a well-formed datagram are ignored: an
    // index not below the count, a count the total length cannot need (more
    // fragments than bytes, or too few to carry them), data beyond the total,
    // or a count or total that differs from the entry's.
    bool Add(const TFragment& Fragment, std::vector<uint8_t>& Joined);

    int32_t EntryCount() const;
    // Fragment data held by the partly joined datagrams.
    int64_t StoredBytes() const;

private:
    struct TEntry {
        uint32_t CreationTick = 0;
        int32_t UserID = 0;
        uint32_t Sequence = 0;
        uint16_t TotalLength = 0;
        uint8_t Count = 0;
        int32_t Received = 0;
        int64_t Bytes = 0;
        std::bitset<MaxFragmentCount + 1> Present;
        // One slot per fragment, filled as the fragments arrive.
        std::vector<std::vector<uint8_t>> Slots;
    };
    void FreeEntry(size_t At); // with FLock held

    mutable Platform::TCriticalSection FLock;
    std::vector<std::unique_ptr<TEntry>> FEntries; // oldest first
    int64_t FStoredBytes = 0;
};

// --- The socket --------------------------------------------------------------------------

// The datagram socket bound to the common port (moving up to a free port
// when auto-increment is on), and the SOCKS5 relay it sends through while
// SOCKS mode is on. The relay settings are read by the UDP threads without
// a lock. The socket is closed when the object goes.
class TUdpSocket {
public:
    static constexpr int32_t ReceiveSize = 8024;
    static constexpr int SocketBufferSize = 32768;
    // Linux charges each datagram's bookkeeping against the receive buffer,
    // so 32 KiB holds only a couple of dozen 1 KiB blocks; with three owners
    // each keeping 32 blocks in flight, datagrams were dropped and each loss
    // stalled an owner. The kernel caps the value at its rmem_max.
    static constexpr int ReceiveBufferSize = 4 * 1024 * 1024;
    // Datagrams of one size to one address leave as segmentation-offload
    // sends of up to MaxSegments each, and arrive (where the kernel joined
    // them) as reads that the listener splits again; on the wire each stays a
    // datagram of its own. A joined read holds at most a maximal UDP payload.
    static constexpr int32_t JoinedReceiveSize = 65536;
    static constexpr int MaxSegments = 62; // 62 block datagrams fit one maximal payload
    static constexpr int64_t MaxSegmentedBytes = 65507; // the largest UDP payload over IPv4

    TUdpSocket(uint16_t APort, uint32_t ABindIP);
    ~TUdpSocket();
    TUdpSocket(const TUdpSocket&) = delete;
    TUdpSocket& operator=(const TUdpSocket&) = delete;

    // Port 0 raises "监听的端口号为0!"; failures raise the socket error text.
    void Bind();
    int Handle() const { return FSocket; }
    uint16_t Port() const { return FPort; }
    uint32_t BindIP() const { return FBindIP; }
    bool AutoIncrement = true;

    // Sends one datagram (through the relay in SOCKS mode). Refuses IPv4 0
    // and 255.255.255.255, port 0 and negative lengths.
    bool SendTo(uint32_t IP, uint16_t Port, const void* Data, int32_t Len);
    // Count datagrams to one address: runs of equal ones (the last may be
    // shorter) as segmentation sends, the others by sendmmsg, outside SOCKS
    // mode; answers how many were sent, from the first on.
    int SendBatch(uint32_t IP, uint16_t Port, int Count, const uint8_t* const* Datas, const int32_t* Lens);
    int LastError() const { return FLastError.load(); }
    // Whether the kernel hands this socket joined datagrams (see JoinedReceiveSize).
    bool JoinsReceived() const { return FJoinsReceived; }

    void SetSocksRelay(bool On, uint32_t RelayIP, uint16_t RelayPort);
    bool SocksMode() const { return FSocksMode.load(); }
    // In SOCKS mode: accepts a datagram only from the relay and with a whole
    // IPv4 request header; its destination becomes the source and Offset
    // where the data starts. Outside SOCKS mode every datagram is accepted
    // as it is.
    bool Unwrap(uint32_t& IP, uint16_t& Port, const uint8_t* Data, int32_t Len, int32_t& Offset) const;

private:
    int FSocket = -1;
    uint16_t FPort;
    uint32_t FBindIP;
    std::atomic<int> FLastError{0};
    std::atomic<bool> FSocksMode{false};
    bool FJoinsReceived = false;
    std::atomic<bool> FSegmentSends{true}; // cleared when the kernel refuses them
    std::atomic<uint64_t> FRelay{0}; // IPv4 in the low 32 bits, port above
};

namespace uUdpClient {

// The filled buffers waiting for one worker. The worker takes every buffer
// that waits at once and sleeps on a condition variable while none does, so
// an idle lane costs nothing and a busy one no wake-up per datagram.
class TDatagramLane {
public:
    explicit TDatagramLane(size_t ACapacity);
    // False when the lane is full.
    bool Push(void* Item);
    // Moves every waiting item to Out (emptied first), waiting up to
    // TimeoutMs for the first one; false when none came.
    bool TakeAll(std::vector<void*>& Out, uint32_t TimeoutMs);

private:
    std::mutex FLock;
    std::condition_variable FReady;
    std::vector<void*> FItems;
    const size_t FCapacity;
    bool FSleeping = false;
};

// One of the two workers: takes filled buffers from the queue and checks and
// dispatches them.
class TWorkerThread : public Platform::TThread {
public:
    TWorkerThread(TUDPClient& AOwner, int ALane);
    ~TWorkerThread() override;

protected:
    void Execute() override;

private:
    TUDPClient& FOwner;
    const int FLane;
    std::unique_ptr<TNetMessage> FMessage;
    std::vector<void*> FTaken;
};

} // namespace uUdpClient

// --- The client ------------------------------------------------------------------------

using TUdpMessageHandler = std::function<void(TNetMessage& Message)>;
// One checked block datagram (kind 50) as the listener hands it on: its
// payload as message 6 (word 6, then the datagram's bytes from offset 5 on).
struct TUdpBlockDatagram {
    uint32_t IP = 0;   // network order
    uint16_t Port = 0; // host order
    const uint8_t* Payload = nullptr;
    int32_t Length = 0;
};
// Takes the block datagrams of one batch read, on the listener's thread.
using TUdpBlockHandler = std::function<void(const TUdpBlockDatagram* Datagrams, int Count)>;
// The completion of SetSocksProxy: (connection manager, client, success).
using TSocksCompletion = std::function<void(void* Manager, TUDPClient* Client, bool Success)>;

class TUDPClient {
public:
    static constexpr uint16_t DefaultPort = 7000;
    static constexpr int32_t QueueBlockSize = 1500;
    static constexpr int32_t QueueBlockCount = 128;
    // Datagrams of this length or more are dropped by the listener.
    static constexpr int32_t MaxDatagramLength = 1480;
    static constexpr uint32_t WorkerPopWaitMs = 50;
    static constexpr int WorkerCount = 2;

    explicit TUDPClient(IUdpClientHost& AHost);
    ~TUDPClient();
    TUDPClient(const TUDPClient&) = delete;
    TUDPClient& operator=(const TUDPClient&) = delete;

    // Opens (socket, listener, workers) or closes. A failed opening leaves
    // the client inactive and raises. Reopening while a SOCKS5 association
    // was wanted sets it up again for the new port.
    void SetActive(bool Value);
    bool Active() const { return FActive.load(); }
    // The port for the next opening; after opening, the port bound.
    void SetPort(uint16_t Value) { FPort = Value; }
    uint16_t Port() const { return FPort; }
    // The address the socket binds to; 0 (every address) by default.
    void SetBindIP(uint32_t Value) { FBindIP = Value; }
    uint32_t BindIP() const { return FBindIP; }

    // Asynchronous kind-100 / kind-101 datagram; user id 0 = own id,
    // sequence 0 = next number. A payload above 1419 bytes raises.
    bool Send2(uint32_t IP, uint16_t Port, int32_t Len, const void* Data, int32_t UserID = 0,
               uint32_t Seq = 0);
    bool Send3(uint32_t IP, uint16_t Port, int32_t Len, const void* Data, int32_t UserID = 0,
               uint32_t Seq = 0);
    bool SendRaw(uint32_t IP, uint16_t Port, int32_t Len, const void* Data);
    // Count unframed datagrams to one address with as few system calls as
    // the socket allows; answers how many were sent (in order, from the first).
    int SendRawBatch(uint32_t IP, uint16_t Port, int Count, const uint8_t* const* Datas, const int32_t* Lens);
    // Sends Data (one fragment, own id and next sequence) through the relay at
    // RelayIP:RelayPort to Target. For TimeoutMs the relay is believed when it
    // hands on what Target sends back.
    static constexpr uint32_t ForwardExchangeMs = 10000;
    static constexpr size_t MaxForwardExchanges = 64;
    bool SendThroughRelay(uint32_t RelayIP, uint16_t RelayPort, uint32_t TargetIP, uint16_t TargetPort, int32_t Len,
                          const void* Data, uint32_t TimeoutMs = ForwardExchangeMs);
    // Whether a datagram from IP:Port may name another first sender: a known
    // server, the own relay, or a relay this client sent a forward request
    // through to that sender, within that exchange's time-out.
    bool MayForward(uint32_t IP, uint16_t Port, uint32_t FirstIP, uint16_t FirstPort);
    // Synchronous requests. ReplyLen is the reply capacity on entry and the
    // reply's length after success; 0 after failure. A reply is taken only
    // from the address the request went to, with the request's user id and
    // sequence.
    bool Request2(uint32_t IP, uint16_t Port, uint32_t Timeout, int32_t Tries, int32_t UserID, uint32_t Seq,
                  int32_t& ReplyLen, void* Reply, int32_t Len, const void* Data);
    bool Request3(uint32_t IP, uint16_t Port, uint32_t Timeout, int32_t Tries, int32_t UserID, uint32_t Seq,
                  int32_t& ReplyLen, void* Reply, int32_t Len, const void* Data);
    bool RequestRaw(uint32_t IP, uint16_t Port, uint32_t Timeout, int32_t Tries, int32_t UserID, uint32_t Seq,
                    int32_t& ReplyLen, void* Reply, int32_t Len, const void* Data);
    // Answers a received message: kind 100 stays 100, any other becomes 101,
    // with the message's user id and sequence, to its source.
    bool ReplyTo(const TNetMessage& Message, const void* Data, int32_t Len);

    // Sets a SOCKS5 association up in the background, or reuses the one in
    // effect for the same host and port; Completion gets the result.
    void SetSocksProxy(const TProxySettings& Settings, TSocksCompletion Completion, void* Manager);
    // Leaves SOCKS mode and closes the association.
    void ClearSocksProxy();
    bool IsSocksMode() const;
    // The relay of the association in effect (0 when none).
    uint32_t SocksRelayIP() const;
    uint16_t SocksRelayPort() const;

    // Signals every pending request and empties the pending list.
    void CancelWaiters();
    int32_t PendingRequestCount() const;

    void SetMessageHandler(TUdpMessageHandler Handler);
    // Block datagrams go to Handler straight from the listener, the checked
    // ones of a whole batch read at once, instead of one by one through a
    // worker, a receive record and the message handler; every other kind
    // keeps its way. Null gives them back to the workers. Once this returns
    // no call of the handler replaced is running, and none starts.
    void SetBlockHandler(TUdpBlockHandler Handler);
    bool HasBlockHandler() const { return FHasBlockHandler.load(); }
    // The listener's end of a batch read: the block datagrams gathered from it.
    void DeliverBlocks(const TUdpBlockDatagram* Datagrams, int Count);

    // What the listener has read: the reads that returned data, the messages
    // they held (a read the kernel joined counts once) and the datagrams
    // those carried. Datagrams well above Messages show the joining at work.
    struct TReceiveCounts {
        int64_t Reads = 0;
        int64_t Messages = 0;
        int64_t Datagrams = 0;
    };
    TReceiveCounts ReceiveCounts() const;
    void CountReceived(int Messages, int Datagrams);

    // The workers' step for one datagram from IP:Port: check by kind and
    // deliver. Data is changed in place. Message is the worker's record.
    void DispatchDatagram(uint32_t IP, uint16_t Port, uint8_t* Data, int32_t Len, TNetMessage& Message,
                          void* Source);
    // The listener's step: copies an accepted datagram into a queue buffer.
    void ReadDatagram(uint32_t IP, uint16_t Port, const uint8_t* Data, int32_t Len);

    const TFragmentJoiner& Fragments() const { return FFragments; }
    // The pool of receive buffers, and the filled ones waiting for one worker. Every sender's datagrams go
    // to one lane (by its address), so that one peer's messages reach the
    // handlers in the order they arrived.
    TStaticMemoryManager& Pool() { return FPool; }
    uUdpClient::TDatagramLane& Lane(int Index) { return *FLanes[static_cast<size_t>(Index)]; }
    static int LaneOf(uint32_t IP, uint16_t Port) {
        uint32_t H = IP ^ (uint32_t(Port) << 16 | Port);
        H ^= H >> 16;
        H *= 0x7feb352du;
        H ^= H >> 15;
        H *= 0x846ca68bu;
        H ^= H >> 16;
        return static_cast<int>(H % WorkerCount);
    }
    std::shared_ptr<TUdpSocket> Socket() const;

private:
    struct TPendingRequest;
    bool SendPacket(uint8_t Kind, uint32_t IP, uint16_t Port, int32_t Len, const void* Data, int32_t UserID,
                    uint32_t Seq);
    bool Request(uint8_t Kind, uint32_t IP, uint16_t Port, uint32_t Timeout, int32_t Tries, int32_t UserID,
                 uint32_t Seq, int32_t& ReplyLen, void* Reply, int32_t Len, const void* Data);
    void DeliverPacket(uint32_t IP, uint16_t Port, uint8_t Kind, int32_t UserID, uint32_t Seq,
                       const uint8_t* Payload, int32_t Len, TNetMessage& Message, void* Source);
    void ForwardFragment(uint32_t IP, uint16_t Port, uint8_t* Data, int32_t Len, const TDatagramInfo& Info);
    void Open();
    void Close();
    void StartSocksSetup(const TProxySettings& Settings); // with FSocksLock held
    void StopSocksSetup();
    void ApplySocks(); // with FSocksLock held

    IUdpClientHost& FHost;
    std::atomic<bool> FActive{false};
    uint16_t FPort = DefaultPort;
    uint32_t FBindIP = 0;
    Platform::TCriticalSection FStateLock; // SetActive
    mutable Platform::TCriticalSection FSocketLock;
    std::shared_ptr<TUdpSocket> FSocket; // guarded by FSocketLock
    std::unique_ptr<TUDPListener> FListener;
    std::vector<std::unique_ptr<uUdpClient::TWorkerThread>> FWorkers;
    std::atomic<int64_t> FReads{0}, FMessagesRead{0}, FDatagramsRead{0};
    TStaticMemoryManager FPool{QueueBlockSize, QueueBlockCount};
    std::array<std::unique_ptr<uUdpClient::TDatagramLane>, WorkerCount> FLanes;
    TFragmentJoiner FFragments;

    mutable Platform::TCriticalSection FPendingLock;
    std::vector<std::shared_ptr<TPendingRequest>> FPending;

    struct TForwardExchange {
        uint32_t RelayIP = 0;
        uint16_t RelayPort = 0;
        uint32_t TargetIP = 0;
        uint16_t TargetPort = 0;
        uint32_t Sent = 0; // tick
        uint32_t TimeoutMs = 0;
    };
    mutable Platform::TCriticalSection FExchangeLock;
    std::vector<TForwardExchange> FExchanges; // oldest first

    mutable Platform::TCriticalSection FHandlerLock;
    TUdpMessageHandler FHandler;
    // Held while the block handler runs, so that replacing it waits for the call.
    std::mutex FBlockLock;
    TUdpBlockHandler FBlockHandler;
    std::atomic<bool> FHasBlockHandler{false};

    // SOCKS5: the association in effect is owned here alone.
    mutable Platform::TCriticalSection FSocksLock;
    std::unique_ptr<TSocks5Association> FAssociation;
    bool FSocksResult = false;
    bool FSocksWanted = false;     // a set-up was asked for and not cleared
    TProxySettings FSocksSettings; // of the last set-up asked for
    TSocksCompletion FSocksCompletion;
    void* FSocksManager = nullptr;
    uint16_t FAssociationPort = 0; // the local port the association was made for
    std::unique_ptr<Platform::TThread> FSetupThread;
    // Finished set-up threads, joined once the lock is left.
    std::vector<std::unique_ptr<Platform::TThread>> FSetupThreadsToFree;
    bool FSetupRunning = false;
    // Completions of finished set-ups, run as thread-manager tasks of
    // FCompletionTasks (oldest first), so that a completion which clears the
    // proxy or closes the client never runs on, and frees, its own set-up thread.
    class TCompletionTasks;
    struct TQueuedCompletion {
        TSocksCompletion Done;
        void* Manager = nullptr;
        bool Result = false;
    };
    std::vector<TQueuedCompletion> FQueuedCompletions;
    std::unique_ptr<TCompletionTasks> FCompletionTasks;
    void RunQueuedCompletion();
};

// The listener thread: sleeps in a batch read until datagrams come (with a
// deadline, and a wake-up for the stop), takes every one that waits and
// hands them to the client. It never polls without sleeping: one read takes
// every datagram that came meanwhile, so the wake-ups are shared out over
// many datagrams while the traffic is heavy.
class TUDPListener : public Platform::TThread {
public:
    static constexpr int BatchSize = 32;
    static constexpr int PollTimeoutMs = 500;

    TUDPListener(TUDPClient& AOwner, std::shared_ptr<TUdpSocket> ASocket);
    ~TUDPListener() override;

protected:
    void Execute() override;
    void TerminatedSet() override;

private:
    TUDPClient& FOwner;
    std::shared_ptr<TUdpSocket> FSocket;
};
