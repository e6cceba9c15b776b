// Drives the UDP receive path (check by kind, NAT echo, forwarding, fragment
// joining, delivery) over arbitrary datagrams. The first byte says whether
// the harness makes the datagram's check right first, so that inputs also
// reach what lies behind the checks; the rest is the datagram. The client
// lives across inputs, so fragments of many inputs meet in its joiner, whose
// bounds must hold. Every delivered message must carry a command word and
// lie within the record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "QXEncrypt.h"
#include "uUdpClient.h"

namespace {

void Check(bool Ok) {
    if (!Ok) std::abort();
}

class THost : public IUdpClientHost {
public:
    int32_t GetUserID() override { return 1234; }
    uint32_t NextSequence(bool Unpredictable) override { return Counter.Next(Unpredictable); }
    void SetEverPassed() override {}
    bool IsKnownServer(uint32_t) override { return true; }
    bool IsOwnAddress(uint32_t) override { return false; }
    TSequenceCounter Counter{1};
};

template <class T> void Put(uint8_t* P, T V) {
    std::memcpy(P, &V, sizeof V);
}

// Writes the check that the datagram's kind asks for (scrambling where the kind scrambles).
void FixCheck(uint8_t* D, int32_t Len) {
    switch (D[0]) {
    case PacketKindBlock:
        if (Len >= BlockHeaderSize) Put(D + 1, CalcCrc32(D + BlockHeaderSize, Len - BlockHeaderSize));
        break;
    case PacketKindBlockAck:
        if (Len >= BlockHeaderSize)
            Put(D + 1, static_cast<uint16_t>(CalcCrc32(D + BlockHeaderSize, Len - BlockHeaderSize)));
        break;
    case PacketKindScheme1:
        if (Len >= Scheme1Offset) Put(D + 1, EncodeBuf(D + Scheme1Offset, Len - Scheme1Offset));
        break;
    case PacketKindScheme2:
        if (Len >= Scheme2Offset) Put(D + 1, ScrambleWithCrc(D + Scheme2Offset, Len - Scheme2Offset));
        break;
    case PacketKindPlain:
        if (Len >= Scheme2Offset) Put(D + 1, CalcCrc32(D + Scheme2Offset, Len - Scheme2Offset));
        break;
    case PacketKindFragment:
        if (Len >= FragmentHeaderSize && (D[FragmentFlagsOffset] & FragmentFlagForwardRequest) == 0)
            Put(D + FragmentCheckOffset,
                ScrambleWithCrc(D + FragmentCheckedOffset, Len - FragmentCheckedOffset));
        break;
    default:
        break;
    }
}

struct TState {
    THost Host;
    TUDPClient Client{Host};
    std::unique_ptr<TNetMessage> Message = std::make_unique<TNetMessage>();
    TState() {
        Client.SetMessageHandler([](TNetMessage& M) {
            Check(M.PayloadLength >= CommandWordSize && M.PayloadLength <= MaxNetPayload);
            Check(M.Connection == UdpConnection);
        });
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    static TState* State = new TState; // kept to the end of the process
    if (Size < 2) return 0;
    const bool Fix = (Data[0] & 1) != 0;
    const auto Len = static_cast<int32_t>(Size - 1);
    // A buffer of exactly the datagram's size, so that any read beyond it shows.
    std::vector<uint8_t> D(Data + 1, Data + Size);
    if (Fix) FixCheck(D.data(), Len);
    State->Client.DispatchDatagram(0x0100007F, 7000, D.data(), Len, *State->Message, nullptr);
    Check(State->Client.Fragments().EntryCount() <= TFragmentJoiner::MaxEntries);
    Check(State->Client.Fragments().StoredBytes() <= TFragmentJoiner::MaxStoredBytes);
    return 0;
}
