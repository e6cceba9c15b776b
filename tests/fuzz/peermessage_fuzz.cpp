// Parses arbitrary payloads as each of the engine's peer messages. The first
// byte picks the message and whether the payload gets that message's number
// in front, so that inputs reach past the number check; the rest is the
// payload. Every block piece must lie within the payload and carry 1 to 1024
// bytes, and a search answer never lists more than 256 owners.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FtpMessages.h"

namespace {

void Check(bool Ok) {
    if (!Ok) std::abort();
}

const uint16_t Commands[] = {PeerCmdSearch,       PeerCmdConnect,   PeerCmdRelayConnect, PeerCmdConnectAnswer,
                             PeerCmdBlockRequest, PeerCmdBlockData, PeerCmdBlockData};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 1) return 0;
    const uint8_t pick = Data[0] % 7;
    std::vector<uint8_t> payload(Data + 1, Data + Size);
    if (Data[0] & 0x80) {
        const uint16_t command = Commands[pick];
        payload.insert(payload.begin(), {static_cast<uint8_t>(command), static_cast<uint8_t>(command >> 8)});
    }
    // An exact-size heap copy, so that a read past the end is caught.
    const auto length = static_cast<int32_t>(payload.size());
    auto* p = new uint8_t[payload.size()];
    if (!payload.empty()) std::memcpy(p, payload.data(), payload.size());

    switch (pick) {
    case 0: {
        TSearchAnswer a;
        ParseSearchAnswer(p, length, a);
        Check(a.Owners.size() <= static_cast<size_t>(MaxSearchOwners));
        TSearchRequest r;
        ParseSearchRequest(p, length, r);
        break;
    }
    case 1: {
        TConnectRequest r;
        ParseConnectRequest(p, length, r);
        break;
    }
    case 2: {
        TRelayedConnectRequest r;
        ParseRelayedConnectRequest(p, length, r);
        break;
    }
    case 3: {
        TConnectAnswer a;
        ParseConnectAnswer(p, length, a);
        Check(a.FileName.size() <= 255);
        break;
    }
    case 4: {
        TBlockRequest r;
        ParseBlockRequest(p, length, r);
        Check(r.Indices.size() <= 255);
        break;
    }
    default: {
        TBlockData d;
        ParseBlockData(p, length, pick == 6, d);
        for (const TBlockPiece& b : d.Blocks) {
            Check(b.Index >= 0 && b.Length >= 1 && b.Length <= PeerBlockSize);
            Check(b.Data >= p && b.Data + b.Length <= p + length);
        }
        break;
    }
    }
    delete[] p;
    return 0;
}
