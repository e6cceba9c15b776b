// Drives the relay's handler of relay messages (command 305) over arbitrary
// messages from arbitrary sources, with this client serving as relay or
// not. Each input is a run of messages: a byte of flags (NAT type, one of a
// few sources), then a length byte and that many payload bytes. The relay
// lives across inputs, so its peer list meets many of them; its bounds must
// hold: never more peers than places, nothing sent where a forward may not
// go, nothing longer than a relay message, and data only to a peer's own
// registered address.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "uNetwork.h"
#include "uTransmitProxy.h"

namespace {

void Check(bool Ok) {
    if (!Ok) std::abort();
}

constexpr uint32_t OwnIP = MakeIP(10, 0, 0, 1);

struct TState {
    uint8_t Nat = ntNA;
};

class THost : public ITransmitProxyHost {
public:
    explicit THost(TState& AState) : S(AState) {}
    int32_t GetUserID() override { return 500; }
    uint8_t GetNatType() override { return S.Nat; }
    bool SendMessage(uint32_t IP, uint16_t Port, const void* Data, int32_t Len) override {
        Check(Data != nullptr && Len >= RelayMessageSize && Len <= RelayDataHeaderSize + RelayMaxData);
        Check(MaySendOnBehalf(IP, Port, IP));
        return true;
    }
    bool SendToLoginServer(const void*, int32_t Len) override {
        Check(Len == ReportRelaySize);
        return true;
    }
    void QuerySpareRelays(const TGetWNetIPRequest&, TGetWNetIPResponse&) override {}
    uint32_t GetLoginKey() override { return 0; }
    TNetwork* Network() override { return nullptr; }
    bool MaySendOnBehalf(uint32_t TargetIP, uint16_t TargetPort, uint32_t SourceIP) override {
        return NamedTargetAllowed(TargetIP, TargetPort, TargetIP == OwnIP, SourceIP, false);
    }

private:
    TState& S;
};

// A few sources: public, private, this machine, loopback, broadcast; ports by the flags.
uint32_t SourceOf(uint8_t Flags) {
    static const uint32_t Sources[] = {
        MakeIP(8, 8, 4, 4),  MakeIP(192, 168, 1, 7), OwnIP, LoopbackIP, BroadcastIP, MakeIP(8, 8, 4, 5),
        MakeIP(10, 1, 2, 3), MakeIP(224, 0, 0, 1)};
    return Sources[Flags & 7];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    static TState State;
    static std::unique_ptr<TTransmitProxy> Proxy = [] {
        TTransmitProxy::TOptions Options;
        Options.StartCheckThread = false;
        auto P = std::make_unique<TTransmitProxy>(std::make_unique<THost>(State), Options);
        P->Start();
        return P;
    }();
    size_t At = 0;
    while (At + 2 <= Size) {
        const uint8_t Flags = Data[At];
        const size_t Len = std::min<size_t>(Data[At + 1], Size - At - 2);
        At += 2;
        State.Nat = (Flags & 0x80) ? ntNC : ntNA;
        const uint16_t Port = static_cast<uint16_t>((Flags >> 3) & 0x0F) * 1000; // 0 now and then
        Proxy->HandleRelayMessage(SourceOf(Flags), Port, Data + At, static_cast<int32_t>(Len));
        At += Len;
        Check(static_cast<int32_t>(Proxy->Peers().size()) <= Proxy->PeerLimit());
        for (const TRelayPeer& P : Proxy->Peers())
            Check(NamedTargetAllowed(P.IP, P.Port, P.IP == OwnIP, P.IP, false));
    }
    return 0;
}
