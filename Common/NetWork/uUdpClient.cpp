#include "uUdpClient.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Text.h"
#include "Platform/Base/Tick.h"
#include "uQXExceptionLog.h"
#include "uQXLog.h"
#include "uQXThreadUtils.h"

namespace {

// A datagram waiting in a queue buffer for a worker.
struct TQueuedDatagram {
    uint32_t IP;   // network order
    uint16_t Port; // host order
    uint16_t Length;
    uint8_t Data[TUDPClient::QueueBlockSize - 8];
};
static_assert(sizeof(TQueuedDatagram) == TUDPClient::QueueBlockSize);
static_assert(TUDPClient::MaxDatagramLength <= static_cast<int32_t>(sizeof(TQueuedDatagram::Data)));

constexpr const char* SOverlappingBuffers = "同步发送时，发送缓冲区和接收缓冲区不能重叠!";
constexpr const char* SPortIsZero = "监听的端口号为0!";
constexpr uint16_t MaxPort = 65535;

[[noreturn]] void RaiseSocketError(const char* Api, int Error) {
    throw Platform::EOSError(Platform::Format("Windows socket error: %s (%d), on API '%s'",
                                              Platform::SysErrorMessage(Error).c_str(), Error, Api),
                             Error);
}

bool Overlaps(const void* A, int32_t ALen, const void* B, int32_t BLen) {
    if (A == nullptr || B == nullptr || ALen <= 0 || BLen <= 0) return false;
    const auto* PA = static_cast<const uint8_t*>(A);
    const auto* PB = static_cast<const uint8_t*>(B);
    return PA < PB + BLen && PB < PA + ALen;
}

} // namespace

// --- TFragmentJoiner -------------------------------------------------------------------

void TFragmentJoiner::FreeEntry(size_t At) {
    FStoredBytes -= FEntries[At]->Bytes;
    FEntries.erase(FEntries.begin() + static_cast<std::ptrdiff_t>(At));
}

bool TFragmentJoiner::Add(const TFragment& F, std::vector<uint8_t>& Joined) {
    const int32_t Total = F.TotalLength & FragmentTotalLengthMask;
    if (F.Count < 2 || F.Index >= F.Count) return false;
    if (F.Data == nullptr || F.Length <= 0 || F.Length > MaxFragmentData || F.Length > Total) return false;
    // Every fragment carries at least one byte and at most MaxFragmentData.
    if (F.Count > Total || static_cast<int64_t>(F.Count) * MaxFragmentData < Total) return false;

    const uint32_t Now = Platform::GetTickCount();
    std::unique_ptr<TEntry> Done;
    {
        Platform::TLockGuard Lock(FLock);
        TEntry* E = nullptr;
        size_t At = 0;
        for (size_t I = FEntries.size(); I-- > 0;) {
            TEntry& X = *FEntries[I];
            if (E == nullptr && X.UserID == F.UserID && X.Sequence == F.Sequence) {
                E = &X;
                At = I;
                continue;
            }
            if (Platform::TickElapsed(X.CreationTick, Now) > EntryLifetimeMs) {
                FreeEntry(I);
                if (E != nullptr) --At;
            }
        }
        if (E != nullptr && (E->Count != F.Count || E->TotalLength != Total)) return false;
        const int64_t Old =
            E != nullptr && E->Present[F.Index] ? static_cast<int64_t>(E->Slots[F.Index].size()) : 0;
        if (E != nullptr && E->Bytes - Old + F.Length > Total) return false;
        if (E == nullptr) {
            while (FEntries.size() >= static_cast<size_t>(MaxEntries))
                FreeEntry(0);
            auto N = std::make_unique<TEntry>();
            N->CreationTick = Now;
            N->UserID = F.UserID;
            N->Sequence = F.Sequence;
            N->TotalLength = static_cast<uint16_t>(Total);
            N->Count = F.Count;
            N->Slots.resize(F.Count);
            FEntries.push_back(std::move(N));
            E = FEntries.back().get();
            At = FEntries.size() - 1;
        }
        // Room for the new data: the oldest other datagrams go first. One
        // entry never holds more than its total length, far below the bound.
        while (FStoredBytes - Old + F.Length > MaxStoredBytes) {
            const size_t Victim = At == 0 ? 1 : 0;
            FreeEntry(Victim);
            if (Victim < At) --At;
        }
        E->Slots[F.Index].assign(F.Data, F.Data + F.Length);
        E->Bytes += F.Length - Old;
        FStoredBytes += F.Length - Old;
        if (!E->Present[F.Index]) {
            E->Present.set(F.Index);
            ++E->Received;
        }
        if (E->Received < E->Count) return false;
        FStoredBytes -= E->Bytes;
        Done = std::move(FEntries[At]);
        FEntries.erase(FEntries.begin() + static_cast<std::ptrdiff_t>(At));
    }
    Joined.clear();
    Joined.reserve(static_cast<size_t>(Done->Bytes));
    for (const auto& Slot : Done->Slots)
        Joined.insert(Joined.end(), Slot.begin(), Slot.end());
    return static_cast<int32_t>(Joined.size()) == Done->TotalLength;
}

int32_t TFragmentJoiner::EntryCount() const {
    Platform::TLockGuard Lock(FLock);
    return static_cast<int32_t>(FEntries.size());
}

int64_t TFragmentJoiner::StoredBytes() const {
    Platform::TLockGuard Lock(FLock);
    return FStoredBytes;
}

// --- TUdpSocket ------------------------------------------------------------------------

TUdpSocket::TUdpSocket(uint16_t APort, uint32_t ABindIP) : FPort(APort), FBindIP(ABindIP) {}

TUdpSocket::~TUdpSocket() {
    if (FSocket >= 0) {
        close(FSocket);
        WriteLog("UDP Socket Close.");
    }
}

void TUdpSocket::Bind() {
    if (FPort == 0) throw Platform::Exception(SPortIsZero);
    FSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (FSocket < 0) RaiseSocketError("WSASocket", errno);
    // Without SO_REUSEADDR a bound port is this socket's alone.
    for (;;) {
        const sockaddr_in A = InetSocketAddress(FBindIP, FPort);
        if (bind(FSocket, reinterpret_cast<const sockaddr*>(&A), sizeof A) == 0) break;
        const int Error = errno;
        if ((Error == EADDRINUSE || Error == EINVAL) && AutoIncrement && FPort != MaxPort) {
            ++FPort;
            continue;
        }
        close(FSocket);
        FSocket = -1;
        RaiseSocketError("bind", Error);
    }
    const int Size = SocketBufferSize;
    const int RcvSize = ReceiveBufferSize;
    if (setsockopt(FSocket, SOL_SOCKET, SO_SNDBUF, &Size, sizeof Size) != 0 ||
        setsockopt(FSocket, SOL_SOCKET, SO_RCVBUF, &RcvSize, sizeof RcvSize) != 0) {
        const int Error = errno;
        close(FSocket);
        FSocket = -1;
        RaiseSocketError("setsockopt", Error);
    }
    // Joined reads are an offer of the kernel's; without them every datagram comes alone.
    const int On = 1;
    FJoinsReceived = setsockopt(FSocket, IPPROTO_UDP, UDP_GRO, &On, sizeof On) == 0;
    WriteLog("UDP Socket Create.");
}

bool TUdpSocket::SendTo(uint32_t IP, uint16_t Port, const void* Data, int32_t Len) {
    if (FSocket < 0 || IP == 0 || IP == BroadcastIP || Port == 0 || Len < 0 || (Len > 0 && Data == nullptr))
        return false;
    ssize_t N;
    if (FSocksMode.load()) {
        const uint64_t Relay = FRelay.load();
        const auto RelayIP = static_cast<uint32_t>(Relay);
        const auto RelayPort = static_cast<uint16_t>(Relay >> 32);
        uint8_t Header[Socks5UdpHeaderSize];
        WriteSocks5UdpHeader(Header, IP, Port);
        sockaddr_in To = InetSocketAddress(RelayIP, RelayPort);
        iovec Parts[2] = {{Header, sizeof Header}, {const_cast<void*>(Data), static_cast<size_t>(Len)}};
        msghdr M{};
        M.msg_name = &To;
        M.msg_namelen = sizeof To;
        M.msg_iov = Parts;
        M.msg_iovlen = 2;
        N = sendmsg(FSocket, &M, MSG_DONTWAIT | MSG_NOSIGNAL);
        WriteLogFmt("--------SendByProxy proxy addr: %s:%d", IPToStr(RelayIP).c_str(), RelayPort);
    } else {
        const sockaddr_in To = InetSocketAddress(IP, Port);
        N = sendto(FSocket, Data, static_cast<size_t>(Len), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&To), sizeof To);
    }
    if (N < 0) {
        const int Error = errno;
        if (Error != EAGAIN && Error != EWOULDBLOCK) FLastError = Error;
        WriteLogFmt("SendBuffer: %d, %s", Error, Platform::SysErrorMessage(Error).c_str());
        return false;
    }
    return true;
}

int TUdpSocket::SendBatch(uint32_t IP, uint16_t Port, int Count, const uint8_t* const* Datas,
                          const int32_t* Lens) {
    if (FSocket < 0 || IP == 0 || IP == BroadcastIP || Port == 0 || Count <= 0) return 0;
    for (int I = 0; I < Count; ++I)
        if (Lens[I] < 0 || (Lens[I] > 0 && Datas[I] == nullptr)) return 0;
    if (FSocksMode.load()) {
        // Each datagram needs its own relay header: one at a time.
        int Sent = 0;
        while (Sent < Count && SendTo(IP, Port, Datas[Sent], Lens[Sent]))
            ++Sent;
        return Sent;
    }
    sockaddr_in To = InetSocketAddress(IP, Port);
    // Datagrams of one size lying one after the other (the last may be
    // shorter) go as segmentation sends of up to MaxSegments each, which the
    // kernel cuts into them.
    int Sent = 0;
    while (Sent + 1 < Count && FSegmentSends.load()) {
        const int First = Sent;
        const int32_t Segment = Lens[First];
        int N = 1;
        // Every segmentation send is one UDP payload at most.
        while (N < MaxSegments && int64_t(N + 1) * Segment <= MaxSegmentedBytes && First + N < Count &&
               Datas[First + N] == Datas[First] + size_t(N) * size_t(Segment) &&
               (Lens[First + N] == Segment ||
                (First + N + 1 == Count && Lens[First + N] > 0 && Lens[First + N] < Segment)))
            ++N;
        if (N < 2 || Segment <= 0) break;
        size_t Total = 0;
        for (int I = First; I < First + N; ++I)
            Total += static_cast<size_t>(Lens[I]);
        iovec Whole{const_cast<uint8_t*>(Datas[First]), Total};
        alignas(cmsghdr) char Control[CMSG_SPACE(sizeof(uint16_t))] = {};
        msghdr M{};
        M.msg_name = &To;
        M.msg_namelen = sizeof To;
        M.msg_iov = &Whole;
        M.msg_iovlen = 1;
        M.msg_control = Control;
        M.msg_controllen = sizeof Control;
        cmsghdr* C = CMSG_FIRSTHDR(&M);
        C->cmsg_level = SOL_UDP;
        C->cmsg_type = UDP_SEGMENT;
        C->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto SegmentWord = static_cast<uint16_t>(Segment);
        std::memcpy(CMSG_DATA(C), &SegmentWord, sizeof SegmentWord);
        bool Refused = false;
        for (;;) {
            if (sendmsg(FSocket, &M, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) break;
            const int Error = errno;
            if (Error == EINTR) continue;
            if (Error == EAGAIN || Error == EWOULDBLOCK) {
                WriteLogFmt("SendBuffer: %d, %s", Error, Platform::SysErrorMessage(Error).c_str());
                return Sent;
            }
            // No segmentation here: one datagram per send from now on.
            FSegmentSends.store(false);
            Refused = true;
            break;
        }
        if (Refused) break;
        Sent += N;
    }
    constexpr int Chunk = 64;
    mmsghdr Messages[Chunk];
    iovec Parts[Chunk];
    while (Sent < Count) {
        const int N = std::min(Chunk, Count - Sent);
        for (int I = 0; I < N; ++I) {
            Parts[I] = {const_cast<uint8_t*>(Datas[Sent + I]), static_cast<size_t>(Lens[Sent + I])};
            Messages[I] = {};
            Messages[I].msg_hdr.msg_name = &To;
            Messages[I].msg_hdr.msg_namelen = sizeof To;
            Messages[I].msg_hdr.msg_iov = &Parts[I];
            Messages[I].msg_hdr.msg_iovlen = 1;
        }
        const int Rc = sendmmsg(FSocket, Messages, static_cast<unsigned>(N), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (Rc < 0) {
            const int Error = errno;
            if (Error == EINTR) continue;
            if (Error != EAGAIN && Error != EWOULDBLOCK) FLastError = Error;
            WriteLogFmt("SendBuffer: %d, %s", Error, Platform::SysErrorMessage(Error).c_str());
            break;
        }
        Sent += Rc;
        if (Rc < N) break;
    }
    return Sent;
}

void TUdpSocket::SetSocksRelay(bool On, uint32_t RelayIP, uint16_t RelayPort) {
    if (On) {
        FRelay = static_cast<uint64_t>(RelayIP) | static_cast<uint64_t>(RelayPort) << 32;
        FSocksMode = true;
    } else {
        FSocksMode = false;
        FRelay = 0;
    }
}

bool TUdpSocket::Unwrap(uint32_t& IP, uint16_t& Port, const uint8_t* Data, int32_t Len,
                        int32_t& Offset) const {
    Offset = 0;
    if (!FSocksMode.load()) return true;
    const uint64_t Relay = FRelay.load();
    const auto RelayIP = static_cast<uint32_t>(Relay);
    const auto RelayPort = static_cast<uint16_t>(Relay >> 32);
    // Only the relay speaks for the association; anything else is a stranger.
    if (IP != RelayIP || Port != RelayPort) return false;
    uint32_t SourceIP;
    uint16_t SourcePort;
    if (!ReadSocks5UdpHeader(Data, Len, SourceIP, SourcePort)) return false;
    WriteLogFmt("--------RecvByProxy proxy addr: %s:%d", IPToStr(RelayIP).c_str(), RelayPort);
    IP = SourceIP;
    Port = SourcePort;
    Offset = Socks5UdpHeaderSize;
    return true;
}

// --- TUDPListener ----------------------------------------------------------------------

TUDPListener::TUDPListener(TUDPClient& AOwner, std::shared_ptr<TUdpSocket> ASocket)
    : TThread(true), FOwner(AOwner), FSocket(std::move(ASocket)) {
    // A read ends after PollTimeoutMs without data, so the stop flag is seen
    // in time even if the wake-up below were missed.
    timeval Limit{PollTimeoutMs / 1000, (PollTimeoutMs % 1000) * 1000};
    if (setsockopt(FSocket->Handle(), SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof Limit) != 0)
        Platform::RaiseLastOSError();
}

TUDPListener::~TUDPListener() {
    TerminateAndWait();
}

void TUDPListener::TerminatedSet() {
    // Ends a read in progress at once: the socket takes no more data (its
    // sends go on until the client lets it go). The call reports ENOTCONN for
    // an unconnected datagram socket, yet shuts the reading side all the same.
    ::shutdown(FSocket->Handle(), SHUT_RD);
}

void TUDPListener::Execute() {
    Platform::SetCurrentThreadName("udp-listen");
    WriteLogFmt("TUDPWorkThread ID=%d", static_cast<int>(ThreadID()));
    const size_t SlotSize =
        size_t(FSocket->JoinsReceived() ? TUdpSocket::JoinedReceiveSize : TUdpSocket::ReceiveSize) +
        Socks5UdpHeaderSize;
    std::vector<uint8_t> Buffers(BatchSize * SlotSize);
    mmsghdr Messages[BatchSize];
    iovec Parts[BatchSize];
    sockaddr_in From[BatchSize];
    constexpr size_t ControlSize = CMSG_SPACE(sizeof(int));
    alignas(cmsghdr) char Controls[BatchSize][ControlSize];
    const int Fd = FSocket->Handle();
    std::vector<TUdpBlockDatagram> Blocks;
    Blocks.reserve(size_t(BatchSize) * TUdpSocket::MaxSegments);
    while (!Terminated()) {
        for (int I = 0; I < BatchSize; ++I) {
            Parts[I] = {Buffers.data() + I * SlotSize, SlotSize};
            Messages[I] = {};
            Messages[I].msg_hdr.msg_name = &From[I];
            Messages[I].msg_hdr.msg_namelen = sizeof From[I];
            Messages[I].msg_hdr.msg_iov = &Parts[I];
            Messages[I].msg_hdr.msg_iovlen = 1;
            Messages[I].msg_hdr.msg_control = Controls[I];
            Messages[I].msg_hdr.msg_controllen = ControlSize;
        }
        // Sleeps until the first datagram, then takes every one that waits
        // (up to a batch) in the same call.
        const int N = recvmmsg(Fd, Messages, BatchSize, MSG_WAITFORONE, nullptr);
        if (N < 0) {
            const int Error = errno;
            // Nothing came within the limit, a signal, or an ICMP answer to an earlier send.
            if (Error == EAGAIN || Error == EWOULDBLOCK || Error == EINTR || Error == ECONNREFUSED) continue;
            WriteLogFmt("recvfrom: %d %s.", Error, Platform::SysErrorMessage(Error).c_str());
            // A lasting fault is not read again at once.
            pollfd Wait{Fd, POLLIN, 0};
            poll(&Wait, 1, PollTimeoutMs);
            continue;
        }
        if (N == 0) break; // the reading side was shut: the listener stops
        // Block datagrams are checked here and handed on together once the
        // batch is read (the receive buffers stay as they are until then).
        const bool TakeBlocks = FOwner.HasBlockHandler() && FOwner.Active();
        Blocks.clear();
        int Datagrams = 0;
        for (int I = 0; I < N; ++I) {
            if (Messages[I].msg_hdr.msg_flags & MSG_TRUNC) continue;
            const auto Len = static_cast<int32_t>(Messages[I].msg_len);
            // A joined read holds datagrams of Segment bytes (the last may be shorter).
            int32_t Segment = Len;
            for (cmsghdr* C = CMSG_FIRSTHDR(&Messages[I].msg_hdr); C;
                 C = CMSG_NXTHDR(&Messages[I].msg_hdr, C))
                if (C->cmsg_level == SOL_UDP && C->cmsg_type == UDP_GRO) {
                    int Size = 0;
                    std::memcpy(&Size, CMSG_DATA(C), sizeof Size);
                    if (Size > 0) Segment = Size;
                }
            uint8_t* Whole = Buffers.data() + I * SlotSize;
            Datagrams += Segment > 0 ? (Len + Segment - 1) / Segment : 0;
            for (int32_t At = 0; At < Len; At += Segment) {
                uint32_t IP = From[I].sin_addr.s_addr;
                uint16_t Port = ntohs(From[I].sin_port);
                uint8_t* Data = Whole + At;
                const int32_t Part = std::min(Segment, Len - At);
                int32_t Offset = 0;
                if (!FSocket->Unwrap(IP, Port, Data, Part, Offset)) continue;
                const int32_t Length = Part - Offset;
                if (TakeBlocks && Length > 0 && Data[Offset] == PacketKindBlock) {
                    if (Length >= TUDPClient::MaxDatagramLength) continue;
                    TDatagramInfo Info;
                    // Checked in the receive buffer itself, which is changed in place.
                    if (CheckDatagram(Data + Offset, Length, Info) != TDatagramAction::Deliver) continue;
                    Blocks.push_back({IP, Port, Info.Payload, Info.PayloadLength});
                    continue;
                }
                FOwner.ReadDatagram(IP, Port, Data + Offset, Length);
            }
        }
        FOwner.CountReceived(N, Datagrams);
        if (!Blocks.empty()) FOwner.DeliverBlocks(Blocks.data(), static_cast<int>(Blocks.size()));
    }
}

// --- uUdpClient::TWorkerThread ---------------------------------------------------------

namespace uUdpClient {

TWorkerThread::TWorkerThread(TUDPClient& AOwner, int ALane)
    : TThread(true), FOwner(AOwner), FLane(ALane), FMessage(std::make_unique<TNetMessage>()) {}

TWorkerThread::~TWorkerThread() {
    TerminateAndWait();
}

void TWorkerThread::Execute() {
    Platform::SetCurrentThreadName("udp-work");
    while (!Terminated()) {
        if (!FOwner.Lane(FLane).TakeAll(FTaken, TUDPClient::WorkerPopWaitMs)) continue;
        for (void* Block : FTaken) {
            auto* D = static_cast<TQueuedDatagram*>(Block);
            try {
                FOwner.DispatchDatagram(D->IP, D->Port, D->Data, D->Length, *FMessage, this);
            } catch (const std::exception& E) {
                ReportException(E);
            } catch (...) {
                WriteLog("TWorkerThread: unknown exception");
            }
            FOwner.Pool().Free(Block);
        }
    }
}

TDatagramLane::TDatagramLane(size_t ACapacity) : FCapacity(ACapacity) {
    FItems.reserve(ACapacity);
}

bool TDatagramLane::Push(void* Item) {
    bool wake;
    {
        std::lock_guard<std::mutex> G(FLock);
        if (FItems.size() >= FCapacity) return false;
        FItems.push_back(Item);
        wake = FSleeping;
        FSleeping = false;
    }
    if (wake) FReady.notify_one();
    return true;
}

bool TDatagramLane::TakeAll(std::vector<void*>& Out, uint32_t TimeoutMs) {
    Out.clear();
    std::unique_lock<std::mutex> G(FLock);
    if (FItems.empty() && TimeoutMs > 0) {
        FSleeping = true;
        FReady.wait_for(G, std::chrono::milliseconds(TimeoutMs), [this] { return !FItems.empty(); });
        FSleeping = false;
    }
    if (FItems.empty()) return false;
    // The two vectors trade their room, so neither allocates again.
    Out.swap(FItems);
    return true;
}

} // namespace uUdpClient

// --- TUDPClient ------------------------------------------------------------------------

struct TUDPClient::TPendingRequest {
    int32_t UserID = 0;
    uint32_t Sequence = 0;
    uint32_t IP = 0;
    uint16_t Port = 0;
    int32_t Capacity = 0;
    uint8_t* Buffer = nullptr;
    int32_t Length = 0;
    bool Answered = false;
    Platform::TEvent Event{false, false};
};

TUDPClient::TUDPClient(IUdpClientHost& AHost) : FHost(AHost) {
    for (auto& Lane : FLanes)
        Lane = std::make_unique<uUdpClient::TDatagramLane>(QueueBlockCount);
}

class TUDPClient::TCompletionTasks : public Platform::TObject {
public:
    explicit TCompletionTasks(TUDPClient& AClient) : FClient(AClient) {}
    void Run(Platform::TThread*, void*, int32_t) { FClient.RunQueuedCompletion(); }

private:
    TUDPClient& FClient;
};

TUDPClient::~TUDPClient() {
    try {
        SetActive(false);
    } catch (const std::exception& E) {
        ReportException(E);
    }
    StopSocksSetup();
    // Queued completions go with the client; a running one is waited for.
    if (FCompletionTasks)
        if (TQXThreadMgr* Threads = ThreadMgr()) Threads->RemoveTasks(FCompletionTasks.get(), true);
}

void TUDPClient::RunQueuedCompletion() {
    TQueuedCompletion Next;
    {
        Platform::TLockGuard Lock(FSocksLock);
        if (FQueuedCompletions.empty()) return;
        Next = std::move(FQueuedCompletions.front());
        FQueuedCompletions.erase(FQueuedCompletions.begin());
    }
    try {
        if (Next.Done) Next.Done(Next.Manager, this, Next.Result);
    } catch (const std::exception& E) {
        ReportException(E);
    }
}

void TUDPClient::SetActive(bool Value) {
    Platform::TLockGuard Lock(FStateLock);
    if (Value == FActive.load()) return;
    if (Value)
        Open();
    else
        Close();
}

void TUDPClient::Open() {
    auto Sock = std::make_shared<TUdpSocket>(FPort, FBindIP);
    Sock->AutoIncrement = true;
    Sock->Bind(); // a failure leaves the client as it was
    FPort = Sock->Port();
    {
        Platform::TLockGuard Lock(FSocketLock);
        FSocket = Sock;
    }
    FActive = true;
    try {
        for (int I = 0; I < WorkerCount; ++I) {
            FWorkers.push_back(std::make_unique<uUdpClient::TWorkerThread>(*this, I));
            FWorkers.back()->Start();
        }
        FListener = std::make_unique<TUDPListener>(*this, Sock);
        FListener->Start();
    } catch (...) {
        Close();
        throw;
    }
    // An association is made for one local port: a new port needs a new one.
    Platform::TLockGuard Lock(FSocksLock);
    if (FSocksWanted && !FSetupRunning) {
        FSetupThreadsToFree.push_back(std::move(FSetupThread));
        StartSocksSetup(FSocksSettings);
    }
}

void TUDPClient::Close() {
    FActive = false;
    StopSocksSetup();
    FListener.reset();
    for (auto& W : FWorkers)
        W->Terminate();
    FWorkers.clear();
    std::vector<void*> Left;
    for (auto& Lane : FLanes) {
        Lane->TakeAll(Left, 0);
        for (void* Block : Left)
            FPool.Free(Block);
    }
    CancelWaiters();
    std::shared_ptr<TUdpSocket> Old;
    {
        Platform::TLockGuard Lock(FSocketLock);
        Old = std::move(FSocket);
    }
    if (Old) Old->SetSocksRelay(false, 0, 0);
}

std::shared_ptr<TUdpSocket> TUDPClient::Socket() const {
    Platform::TLockGuard Lock(FSocketLock);
    return FSocket;
}

bool TUDPClient::SendPacket(uint8_t Kind, uint32_t IP, uint16_t Port, int32_t Len, const void* Data,
                            int32_t UserID, uint32_t Seq) {
    uint8_t Packet[PacketBufferSize];
    int32_t PacketLen = 0;
    if (UserID == 0) UserID = FHost.GetUserID();
    if (Seq == 0) Seq = FHost.NextSequence(Kind == PacketKindScheme1);
    const bool Built = Kind == PacketKindScheme1
                           ? BuildPacket100(Packet, sizeof Packet, UserID, Seq, Data, Len, PacketLen)
                           : BuildPacket101(Packet, sizeof Packet, UserID, Seq, Data, Len, PacketLen);
    if (!Built) return false;
    auto Sock = Socket();
    return Sock && Sock->SendTo(IP, Port, Packet, PacketLen);
}

bool TUDPClient::Send2(uint32_t IP, uint16_t Port, int32_t Len, const void* Data, int32_t UserID,
                       uint32_t Seq) {
    return SendPacket(PacketKindScheme1, IP, Port, Len, Data, UserID, Seq);
}

bool TUDPClient::Send3(uint32_t IP, uint16_t Port, int32_t Len, const void* Data, int32_t UserID,
                       uint32_t Seq) {
    return SendPacket(PacketKindScheme2, IP, Port, Len, Data, UserID, Seq);
}

bool TUDPClient::SendRaw(uint32_t IP, uint16_t Port, int32_t Len, const void* Data) {
    auto Sock = Socket();
    return Sock && Sock->SendTo(IP, Port, Data, Len);
}

int TUDPClient::SendRawBatch(uint32_t IP, uint16_t Port, int Count, const uint8_t* const* Datas,
                             const int32_t* Lens) {
    auto Sock = Socket();
    return Sock ? Sock->SendBatch(IP, Port, Count, Datas, Lens) : 0;
}

bool TUDPClient::Request2(uint32_t IP, uint16_t Port, uint32_t Timeout, int32_t Tries, int32_t UserID,
                          uint32_t Seq, int32_t& ReplyLen, void* Reply, int32_t Len, const void* Data) {
    return Request(PacketKindScheme1, IP, Port, Timeout, Tries, UserID, Seq, ReplyLen, Reply, Len, Data);
}

bool TUDPClient::Request3(uint32_t IP, uint16_t Port, uint32_t Timeout, int32_t Tries, int32_t UserID,
                          uint32_t Seq, int32_t& ReplyLen, void* Reply, int32_t Len, const void* Data) {
    return Request(PacketKindScheme2, IP, Port, Timeout, Tries, UserID, Seq, ReplyLen, Reply, Len, Data);
}

bool TUDPClient::RequestRaw(uint32_t IP, uint16_t Port, uint32_t Timeout, int32_t Tries, int32_t UserID,
                            uint32_t Seq, int32_t& ReplyLen, void* Reply, int32_t Len, const void* Data) {
    return Request(PacketKindRaw, IP, Port, Timeout, Tries, UserID, Seq, ReplyLen, Reply, Len, Data);
}

bool TUDPClient::Request(uint8_t Kind, uint32_t IP, uint16_t Port, uint32_t Timeout, int32_t Tries,
                         int32_t UserID, uint32_t Seq, int32_t& ReplyLen, void* Reply, int32_t Len,
                         const void* Data) {
    const int32_t Capacity = ReplyLen;
    QXAssert(!Overlaps(Data, Len, Reply, Capacity), SOverlappingBuffers);
    ReplyLen = 0;
    if (IP == 0 || Port == 0 || !Active()) return false;
    if (UserID == 0) UserID = FHost.GetUserID();
    if (Seq == 0) {
        // A reply is matched by user id and sequence, so a request of any
        // kind takes a number that nobody can tell from the counter its
        // other datagrams show (a forged reply would otherwise name it).
        // Random numbers may meet: two waiting requests to one address never
        // share one, or one would take the other's answer.
        const bool Unpredictable = true;
        Seq = FHost.NextSequence(Unpredictable);
        Platform::TLockGuard Lock(FPendingLock);
        while (std::any_of(FPending.begin(), FPending.end(), [&](const auto& P) {
            return P->Sequence == Seq && P->UserID == UserID && P->IP == IP && P->Port == Port;
        }))
            Seq = FHost.NextSequence(Unpredictable);
    }

    uint8_t Packet[PacketBufferSize];
    const void* Out = Data;
    int32_t OutLen = Len;
    if (Kind == PacketKindScheme1) {
        if (!BuildPacket100(Packet, sizeof Packet, UserID, Seq, Data, Len, OutLen)) return false;
        Out = Packet;
    } else if (Kind == PacketKindScheme2) {
        if (!BuildPacket101(Packet, sizeof Packet, UserID, Seq, Data, Len, OutLen)) return false;
        Out = Packet;
    }

    auto R = std::make_shared<TPendingRequest>();
    R->UserID = UserID;
    R->Sequence = Seq;
    R->IP = IP;
    R->Port = Port;
    R->Capacity = std::max(Capacity, 0);
    R->Buffer = static_cast<uint8_t*>(Reply);
    {
        Platform::TLockGuard Lock(FPendingLock);
        FPending.push_back(R);
    }
    bool Ok = false;
    const int32_t Count = std::max(Tries, 1);
    for (int32_t Try = 0; Try < Count; ++Try) {
        auto Sock = Socket();
        if (!Sock || !Sock->SendTo(IP, Port, Out, OutLen)) break;
        const Platform::TWaitResult W = R->Event.WaitFor(Timeout);
        if (W == Platform::TWaitResult::wrTimeout) continue;
        if (W == Platform::TWaitResult::wrSignaled && Active()) {
            Platform::TLockGuard Lock(FPendingLock);
            Ok = R->Answered;
            if (Ok) ReplyLen = R->Length;
        }
        break;
    }
    // After this no worker touches the caller's reply buffer.
    Platform::TLockGuard Lock(FPendingLock);
    std::erase(FPending, R);
    return Ok;
}

bool TUDPClient::ReplyTo(const TNetMessage& Message, const void* Data, int32_t Len) {
    const uint8_t Kind = Message.Kind == PacketKindScheme1 ? PacketKindScheme1 : PacketKindScheme2;
    // An id of 0 would be replaced by our own; a reply keeps the request's.
    uint8_t Packet[PacketBufferSize];
    int32_t PacketLen = 0;
    const bool Built =
        Kind == PacketKindScheme1
            ? BuildPacket100(Packet, sizeof Packet, Message.UserID, Message.Sequence, Data, Len, PacketLen)
            : BuildPacket101(Packet, sizeof Packet, Message.UserID, Message.Sequence, Data, Len, PacketLen);
    if (!Built) return false;
    auto Sock = Socket();
    return Sock && Sock->SendTo(Message.IP, Message.Port, Packet, PacketLen);
}

void TUDPClient::CancelWaiters() {
    Platform::TLockGuard Lock(FPendingLock);
    for (auto& R : FPending)
        R->Event.SetEvent();
    FPending.clear();
}

int32_t TUDPClient::PendingRequestCount() const {
    Platform::TLockGuard Lock(FPendingLock);
    return static_cast<int32_t>(FPending.size());
}

void TUDPClient::SetMessageHandler(TUdpMessageHandler Handler) {
    Platform::TLockGuard Lock(FHandlerLock);
    FHandler = std::move(Handler);
}

void TUDPClient::SetBlockHandler(TUdpBlockHandler Handler) {
    std::lock_guard<std::mutex> Lock(FBlockLock);
    FHasBlockHandler.store(static_cast<bool>(Handler));
    FBlockHandler = std::move(Handler);
}

TUDPClient::TReceiveCounts TUDPClient::ReceiveCounts() const {
    TReceiveCounts C;
    C.Reads = FReads.load(std::memory_order_relaxed);
    C.Messages = FMessagesRead.load(std::memory_order_relaxed);
    C.Datagrams = FDatagramsRead.load(std::memory_order_relaxed);
    return C;
}

void TUDPClient::CountReceived(int Messages, int Datagrams) {
    FReads.fetch_add(1, std::memory_order_relaxed);
    FMessagesRead.fetch_add(Messages, std::memory_order_relaxed);
    FDatagramsRead.fetch_add(Datagrams, std::memory_order_relaxed);
}

void TUDPClient::DeliverBlocks(const TUdpBlockDatagram* Datagrams, int Count) {
    if (Count <= 0 || !Active()) return;
    FHost.SetEverPassed();
    // Taken away meanwhile (the engine is closing): the blocks are lost, and
    // asked for again by whoever still wants them.
    std::lock_guard<std::mutex> Lock(FBlockLock);
    if (!FBlockHandler) return;
    try {
        FBlockHandler(Datagrams, Count);
    } catch (const std::exception& E) {
        ReportException(E);
    }
}

void TUDPClient::ReadDatagram(uint32_t IP, uint16_t Port, const uint8_t* Data, int32_t Len) {
    if (Len <= 0 || Len >= MaxDatagramLength || !Active()) return;
    void* Block = nullptr;
    // The listener never waits for a buffer: with none free the datagram is lost.
    if (!FPool.Alloc(Block)) return;
    auto* D = static_cast<TQueuedDatagram*>(Block);
    D->IP = IP;
    D->Port = Port;
    D->Length = static_cast<uint16_t>(Len);
    std::memcpy(D->Data, Data, static_cast<size_t>(Len));
    if (!Lane(LaneOf(IP, Port)).Push(Block)) FPool.Free(Block);
}

void TUDPClient::DispatchDatagram(uint32_t IP, uint16_t Port, uint8_t* Data, int32_t Len,
                                  TNetMessage& Message, void* Source) {
    TDatagramInfo Info;
    switch (CheckDatagram(Data, Len, Info)) {
    case TDatagramAction::Drop:
        return;
    case TDatagramAction::Deliver:
        DeliverPacket(IP, Port, Info.Kind, Info.UserID, Info.Sequence, Info.Payload, Info.PayloadLength,
                      Message, Source);
        return;
    case TDatagramAction::NatProbe: {
        MakeNatProbeAnswer(Data);
        auto Sock = Socket();
        if (Sock) Sock->SendTo(IP, Port, Data, NatProbeSize);
        return;
    }
    case TDatagramAction::Forward:
        ForwardFragment(IP, Port, Data, Len, Info);
        return;
    case TDatagramAction::Fragment:
        break;
    }
    uint32_t SourceIP = IP;
    uint16_t SourcePort = Port;
    if (Info.Flags & FragmentFlagForwarded) {
        // Came through a relay: the header names the first sender. Anyone
        // can write that name, so only a relay entitled to forward to this
        // client is believed, and whatever else claims it is dropped.
        if (!MayForward(IP, Port, Info.AddressIP, Info.AddressPort)) return;
        SourceIP = Info.AddressIP;
        SourcePort = Info.AddressPort;
    }
    if (Info.PayloadLength > MaxFragmentData) return;
    if (Info.FragmentCount <= 1) {
        if (Info.PayloadLength >= CommandWordSize)
            DeliverPacket(SourceIP, SourcePort, Info.Kind, Info.UserID, Info.Sequence, Info.Payload,
                          Info.PayloadLength, Message, Source);
        return;
    }
    TFragmentJoiner::TFragment F;
    F.UserID = Info.UserID;
    F.Sequence = Info.Sequence;
    F.TotalLength = Info.TotalWord;
    F.Index = Info.FragmentIndex;
    F.Count = Info.FragmentCount;
    F.Data = Info.Payload;
    F.Length = Info.PayloadLength;
    std::vector<uint8_t> Joined;
    if (FFragments.Add(F, Joined) && Joined.size() >= static_cast<size_t>(CommandWordSize))
        DeliverPacket(SourceIP, SourcePort, Info.Kind, Info.UserID, Info.Sequence, Joined.data(),
                      static_cast<int32_t>(Joined.size()), Message, Source);
}

bool TUDPClient::SendThroughRelay(uint32_t RelayIP, uint16_t RelayPort, uint32_t TargetIP, uint16_t TargetPort,
                                  int32_t Len, const void* Data, uint32_t TimeoutMs) {
    if (!Active() || RelayIP == 0 || RelayPort == 0 || TargetIP == 0 || TargetPort == 0) return false;
    uint8_t Packet[PacketBufferSize];
    int32_t PacketLen = 0;
    if (!BuildForwardRequest(Packet, sizeof Packet, TargetIP, TargetPort, FHost.GetUserID(),
                             FHost.NextSequence(false), Data, Len, PacketLen))
        return false;
    {
        const uint32_t Now = Platform::GetTickCount();
        Platform::TLockGuard Lock(FExchangeLock);
        std::erase_if(FExchanges, [&](const TForwardExchange& E) {
            return (E.RelayIP == RelayIP && E.RelayPort == RelayPort && E.TargetIP == TargetIP &&
                    E.TargetPort == TargetPort) ||
                   Platform::TickElapsed(E.Sent, Now) > E.TimeoutMs;
        });
        if (FExchanges.size() >= MaxForwardExchanges) FExchanges.erase(FExchanges.begin());
        FExchanges.push_back(TForwardExchange{RelayIP, RelayPort, TargetIP, TargetPort, Now, TimeoutMs});
    }
    auto Sock = Socket();
    return Sock && Sock->SendTo(RelayIP, RelayPort, Packet, PacketLen);
}

bool TUDPClient::MayForward(uint32_t IP, uint16_t Port, uint32_t FirstIP, uint16_t FirstPort) {
    if (FHost.IsKnownServer(IP) || FHost.IsOwnRelay(IP, Port)) return true;
    const uint32_t Now = Platform::GetTickCount();
    Platform::TLockGuard Lock(FExchangeLock);
    for (const TForwardExchange& E : FExchanges)
        if (E.RelayIP == IP && E.RelayPort == Port && E.TargetIP == FirstIP && E.TargetPort == FirstPort &&
            Platform::TickElapsed(E.Sent, Now) <= E.TimeoutMs)
            return true;
    return false;
}

void TUDPClient::ForwardFragment(uint32_t IP, uint16_t Port, uint8_t* Data, int32_t Len,
                                 const TDatagramInfo& Info) {
    // This client relays for anyone (the first sender's true address goes
    // with the datagram, so nothing is hidden from the target), but never
    // towards this machine or a group address, and a stranger from a public
    // address never into the private networks behind this client.
    if (!NamedTargetAllowed(Info.AddressIP, Info.AddressPort, FHost.IsOwnAddress(Info.AddressIP), IP,
                            FHost.IsKnownServer(IP)))
        return;
    MakeForwardedFragment(Data, IP, Port);
    auto Sock = Socket();
    if (Sock) Sock->SendTo(Info.AddressIP, Info.AddressPort, Data, Len);
}

void TUDPClient::DeliverPacket(uint32_t IP, uint16_t Port, uint8_t Kind, int32_t UserID, uint32_t Seq,
                               const uint8_t* Payload, int32_t Len, TNetMessage& Message, void* Source) {
    if (Len < 0 || Len > MaxNetPayload) return;
    FHost.SetEverPassed();
    if (UserID != 0 && UserID == FHost.GetUserID()) {
        Platform::TLockGuard Lock(FPendingLock);
        for (auto It = FPending.begin(); It != FPending.end(); ++It) {
            TPendingRequest& R = **It;
            if (R.Sequence != Seq || R.UserID != UserID || R.IP != IP || R.Port != Port ||
                R.Buffer == nullptr)
                continue;
            R.Length = std::min(Len, R.Capacity);
            if (R.Length > 0) std::memcpy(R.Buffer, Payload, static_cast<size_t>(R.Length));
            R.Answered = true;
            R.Event.SetEvent();
            // Answered once: a repeated reply must not write into the buffer the requester now reads.
            FPending.erase(It);
            return;
        }
    }
    TUdpMessageHandler Handler;
    {
        Platform::TLockGuard Lock(FHandlerLock);
        Handler = FHandler;
    }
    if (!Handler) return;
    Message.Source = Source;
    Message.Kind = Kind;
    Message.IP = IP;
    Message.Zero1 = 0;
    Message.Port = Port;
    Message.Connection = UdpConnection;
    Message.HttpVerb = HttpVerbNone;
    Message.HttpVersion = 0;
    Message.URI[0] = '\0';
    Message.PayloadLength = Len;
    Message.UserID = UserID;
    Message.Sequence = Seq;
    if (Len > 0) std::memcpy(Message.Payload, Payload, static_cast<size_t>(Len));
    Handler(Message);
}

// --- SOCKS5 ----------------------------------------------------------------------------

bool TUDPClient::IsSocksMode() const {
    auto Sock = Socket();
    return Sock && Sock->SocksMode();
}

uint32_t TUDPClient::SocksRelayIP() const {
    Platform::TLockGuard Lock(FSocksLock);
    return FAssociation ? FAssociation->RelayIP() : 0;
}

uint16_t TUDPClient::SocksRelayPort() const {
    Platform::TLockGuard Lock(FSocksLock);
    return FAssociation ? FAssociation->RelayPort() : 0;
}

void TUDPClient::ApplySocks() {
    auto Sock = Socket();
    if (!Sock) return;
    if (FSocksResult && FAssociation)
        Sock->SetSocksRelay(true, FAssociation->RelayIP(), FAssociation->RelayPort());
    else
        Sock->SetSocksRelay(false, 0, 0);
}

void TUDPClient::SetSocksProxy(const TProxySettings& Settings, TSocksCompletion Completion, void* Manager) {
    auto Sock = Socket();
    if (!Sock) return;
    bool CallNow = false;
    std::vector<std::unique_ptr<Platform::TThread>> Finished;
    {
        Platform::TLockGuard Lock(FSocksLock);
        FSocksWanted = true;
        FSocksSettings = Settings;
        const bool InEffect = FAssociation && !FSetupRunning && FAssociationPort == Sock->Port() &&
                              Platform::SameText(FAssociation->Settings().Host, Settings.Host) &&
                              FAssociation->Settings().Port == Settings.Port;
        if (InEffect) {
            FSocksResult = true;
            ApplySocks();
            CallNow = true;
        } else {
            FSocksCompletion = std::move(Completion);
            FSocksManager = Manager;
            Sock->SetSocksRelay(false, 0, 0);
            if (!FSetupRunning) {
                FSetupThreadsToFree.push_back(std::move(FSetupThread));
                StartSocksSetup(Settings);
            }
        }
        Finished.swap(FSetupThreadsToFree);
    }
    // A finished set-up thread is joined outside the lock it takes at its end.
    Finished.clear();
    if (CallNow && Completion) Completion(Manager, this, true);
}

void TUDPClient::StartSocksSetup(const TProxySettings& Settings) {
    auto Sock = Socket();
    if (!Sock) return;
    FSetupRunning = true;
    const uint16_t LocalPort = Sock->Port();
    const uint32_t LocalIP = FBindIP;
    FSetupThread = std::make_unique<Platform::TAnonymousThread>(
        [this, Settings, LocalPort, LocalIP](Platform::TThread& Thread) {
            std::unique_ptr<TSocks5Association> Made;
            try {
                Made = Socks5Associate(Settings, LocalIP, LocalPort, Socks5SetupTimeoutMs,
                                       [&Thread] { return Thread.Terminated(); });
            } catch (const std::exception& E) {
                WriteLog("--------UdpClient connect proxy failed.");
                WriteLog(E.what());
            }
            TSocksCompletion Done;
            void* Manager = nullptr;
            bool Result = false;
            {
                Platform::TLockGuard Lock(FSocksLock);
                FSetupRunning = false;
                if (Thread.Terminated()) return;
                FSocksResult = Made != nullptr;
                if (Made) {
                    // The new association replaces the old one, which closes its control connection.
                    FAssociation = std::move(Made);
                    FAssociationPort = LocalPort;
                }
                ApplySocks();
                Done = std::move(FSocksCompletion);
                FSocksCompletion = nullptr;
                Manager = FSocksManager;
                Result = FSocksResult;
                if (Done) {
                    if (TQXThreadMgr* Threads = ThreadMgr()) {
                        if (!FCompletionTasks) FCompletionTasks = std::make_unique<TCompletionTasks>(*this);
                        FQueuedCompletions.push_back({std::move(Done), Manager, Result});
                        Threads->QueueTask(FCompletionTasks.get(), nullptr,
                                           MakeExecuteMethod<&TCompletionTasks::Run>(FCompletionTasks.get()), 0);
                        Done = nullptr;
                    }
                }
            }
            // Without a thread manager (tools and tests) it runs here.
            if (Done) Done(Manager, this, Result);
        });
    FSetupThread->Start();
}

void TUDPClient::StopSocksSetup() {
    std::vector<std::unique_ptr<Platform::TThread>> Threads;
    {
        Platform::TLockGuard Lock(FSocksLock);
        if (FSetupThread) FSetupThread->Terminate();
        Threads.swap(FSetupThreadsToFree);
        Threads.push_back(std::move(FSetupThread));
    }
    Threads.clear();
    Platform::TLockGuard Lock(FSocksLock);
    FSetupRunning = false;
}

void TUDPClient::ClearSocksProxy() {
    StopSocksSetup();
    Platform::TLockGuard Lock(FSocksLock);
    FSocksWanted = false;
    FSocksResult = false;
    FSocksCompletion = nullptr;
    FAssociation.reset();
    ApplySocks();
}
