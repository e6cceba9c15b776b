// Datagrams with a 1024-byte payload checked and dispatched by one worker
// (kinds 100 and 50): in memory, and read from a loopback socket with
// recvmmsg, beside the same recvmmsg loop that only copies each datagram
// (the reference, measured in the same run). "cpu_per_datagram" is the CPU
// time one datagram costs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "uUdpClient.h"

namespace {

constexpr int PayloadSize = 1024;
constexpr int Batch = 32;

class THost : public IUdpClientHost {
public:
    int32_t GetUserID() override { return 1; }
    uint32_t NextSequence(bool Unpredictable) override { return Counter.Next(Unpredictable); }
    void SetEverPassed() override {}
    bool IsKnownServer(uint32_t) override { return false; }
    bool IsOwnAddress(uint32_t) override { return false; }
    TSequenceCounter Counter{1};
};

std::vector<uint8_t> MakeDatagram(uint8_t Kind) {
    std::vector<uint8_t> Payload(PayloadSize);
    for (int I = 0; I < PayloadSize; ++I)
        Payload[I] = static_cast<uint8_t>(I * 31);
    std::vector<uint8_t> Out(PacketBufferSize);
    int32_t Len = 0;
    // Another user id than the host's: the message goes to the handler.
    if (Kind == PacketKindScheme1)
        BuildPacket100(Out.data(), PacketBufferSize, 99, 7, Payload.data(), PayloadSize, Len);
    else
        BuildBlockPacket(Out.data(), PacketBufferSize, Payload.data() + CommandWordSize,
                         PayloadSize + BlockDeliverOffset - BlockHeaderSize, Len);
    Out.resize(static_cast<size_t>(Len));
    return Out;
}

struct TDispatcher {
    THost Host;
    TUDPClient Client{Host};
    std::unique_ptr<TNetMessage> Message = std::make_unique<TNetMessage>();
    int64_t Delivered = 0;
    TDispatcher() {
        Client.SetMessageHandler([this](TNetMessage& M) {
            benchmark::DoNotOptimize(M.Payload[0]);
            ++Delivered;
        });
    }
};

void SetCounters(benchmark::State& State, int64_t Datagrams) {
    State.SetItemsProcessed(Datagrams);
    State.counters["cpu_per_datagram"] = benchmark::Counter(
        static_cast<double>(Datagrams), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A sender and a receiver on 127.0.0.1.
class TLoopbackPair {
public:
    TLoopbackPair() {
        FReceiver = Open();
        FSender = Open();
        const int Size = 4 << 20;
        setsockopt(FReceiver, SOL_SOCKET, SO_RCVBUF, &Size, sizeof Size);
        socklen_t L = sizeof FTo;
        getsockname(FReceiver, reinterpret_cast<sockaddr*>(&FTo), &L);
    }
    ~TLoopbackPair() {
        close(FReceiver);
        close(FSender);
    }

    void SendBatch(const std::vector<uint8_t>& D) {
        mmsghdr M[Batch]{};
        iovec V[Batch];
        for (int I = 0; I < Batch; ++I) {
            V[I] = {const_cast<uint8_t*>(D.data()), D.size()};
            M[I].msg_hdr.msg_name = &FTo;
            M[I].msg_hdr.msg_namelen = sizeof FTo;
            M[I].msg_hdr.msg_iov = &V[I];
            M[I].msg_hdr.msg_iovlen = 1;
        }
        int Sent = 0;
        while (Sent < Batch) {
            const int N = sendmmsg(FSender, M + Sent, Batch - Sent, 0);
            if (N < 0) throw std::runtime_error("sendmmsg");
            Sent += N;
        }
    }

    // Reads the batch back into Buffers (Batch slots of SlotSize); the lengths go to Lens.
    void ReceiveBatch(uint8_t* Buffers, size_t SlotSize, int32_t* Lens) {
        mmsghdr M[Batch]{};
        iovec V[Batch];
        sockaddr_in From[Batch];
        int Got = 0;
        while (Got < Batch) {
            for (int I = Got; I < Batch; ++I) {
                V[I] = {Buffers + I * SlotSize, SlotSize};
                M[I].msg_hdr = {};
                M[I].msg_hdr.msg_name = &From[I];
                M[I].msg_hdr.msg_namelen = sizeof From[I];
                M[I].msg_hdr.msg_iov = &V[I];
                M[I].msg_hdr.msg_iovlen = 1;
            }
            const int N = recvmmsg(FReceiver, M + Got, Batch - Got, MSG_DONTWAIT, nullptr);
            if (N < 0) {
                pollfd P{FReceiver, POLLIN, 0};
                poll(&P, 1, 1000);
                continue;
            }
            for (int I = Got; I < Got + N; ++I)
                Lens[I] = static_cast<int32_t>(M[I].msg_len);
            Got += N;
        }
    }

private:
    static int Open() {
        const int Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (Fd < 0 || bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0)
            throw std::runtime_error("bind");
        return Fd;
    }
    int FReceiver = -1;
    int FSender = -1;
    sockaddr_in FTo{};
};

void BM_Dispatch(benchmark::State& State) {
    const auto Kind = static_cast<uint8_t>(State.range(0));
    const std::vector<uint8_t> D = MakeDatagram(Kind);
    TDispatcher W;
    std::vector<uint8_t> Work(D.size());
    for (auto _ : State) {
        // The listener's copy into a queue buffer, then the worker's step.
        std::memcpy(Work.data(), D.data(), D.size());
        W.Client.DispatchDatagram(0x0100007F, 7000, Work.data(), static_cast<int32_t>(D.size()), *W.Message,
                                  nullptr);
    }
    if (W.Delivered != static_cast<int64_t>(State.iterations()))
        State.SkipWithError("a datagram was not delivered");
    SetCounters(State, static_cast<int64_t>(State.iterations()));
}

void BM_SocketDispatch(benchmark::State& State) {
    const auto Kind = static_cast<uint8_t>(State.range(0));
    const std::vector<uint8_t> D = MakeDatagram(Kind);
    TLoopbackPair Pair;
    TDispatcher W;
    constexpr size_t Slot = TUdpSocket::ReceiveSize;
    std::vector<uint8_t> Buffers(Batch * Slot);
    std::vector<uint8_t> Block(TUDPClient::QueueBlockSize);
    int32_t Lens[Batch];
    for (auto _ : State) {
        Pair.SendBatch(D);
        Pair.ReceiveBatch(Buffers.data(), Slot, Lens);
        for (int I = 0; I < Batch; ++I) {
            std::memcpy(Block.data(), Buffers.data() + I * Slot, static_cast<size_t>(Lens[I]));
            W.Client.DispatchDatagram(0x0100007F, 7000, Block.data(), Lens[I], *W.Message, nullptr);
        }
    }
    SetCounters(State, static_cast<int64_t>(State.iterations()) * Batch);
}

// The reference: the same socket loop, copying each datagram and nothing more.
void BM_SocketMemcpy(benchmark::State& State) {
    const auto Kind = static_cast<uint8_t>(State.range(0));
    const std::vector<uint8_t> D = MakeDatagram(Kind);
    TLoopbackPair Pair;
    constexpr size_t Slot = TUdpSocket::ReceiveSize;
    std::vector<uint8_t> Buffers(Batch * Slot);
    std::vector<uint8_t> Block(TUDPClient::QueueBlockSize);
    int32_t Lens[Batch];
    for (auto _ : State) {
        Pair.SendBatch(D);
        Pair.ReceiveBatch(Buffers.data(), Slot, Lens);
        for (int I = 0; I < Batch; ++I) {
            std::memcpy(Block.data(), Buffers.data() + I * Slot, static_cast<size_t>(Lens[I]));
            benchmark::DoNotOptimize(Block.data());
            benchmark::ClobberMemory();
        }
    }
    SetCounters(State, static_cast<int64_t>(State.iterations()) * Batch);
}

} // namespace

BENCHMARK(BM_Dispatch)->Arg(PacketKindScheme1)->Arg(PacketKindBlock);
BENCHMARK(BM_SocketDispatch)->Arg(PacketKindScheme1)->Arg(PacketKindBlock);
BENCHMARK(BM_SocketMemcpy)->Arg(PacketKindScheme1)->Arg(PacketKindBlock);

BENCHMARK_MAIN();
