// What the tests send in a server's or a peer's name: a compressed server
// table reply that names one server for some command groups, and framed
// kind-100 and kind-101 datagrams.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "QXCmdStream.h"
#include "uNetPacket.h"
#include "uServerHelper.h"

namespace TestSupport {

// A compressed table reply whose Groups are each the one server at IP:Port
// (UDP and TCP), with no transfer servers, relays or ACK servers.
inline std::vector<uint8_t> TableNaming(uint32_t IP, uint16_t Port, std::initializer_list<uint16_t> Groups) {
    std::vector<uint8_t> Plain(64 + 32 * Groups.size());
    TCmdStream S;
    S.AttachWrite(Plain.data(), static_cast<int32_t>(Plain.size()));
    S.WriteWord(AckReplyTable);
    S.WriteDWord(0);
    S.WriteDWord(1);
    S.WriteWord(0);
    S.WriteWord(static_cast<uint16_t>(Groups.size()));
    for (const uint16_t Group : Groups) {
        S.WriteWord(Group);
        S.WriteByte(1);
        S.WriteByte(1);
        S.WriteDWord(IP);
        S.WriteWord(Port);
        S.WriteWord(Port);
        S.WriteWord(0);
        S.WriteByte(1);
        S.WriteByte(0);
        S.WriteByte(0);
        S.WriteByte(0);
    }
    S.WriteByte(0); // transfer servers
    S.WriteByte(0); // relays
    S.WriteByte(0); // ACK servers
    Plain.resize(static_cast<size_t>(S.Size));
    std::vector<uint8_t> Out(compressBound(static_cast<uLong>(Plain.size())));
    uLongf Len = static_cast<uLongf>(Out.size());
    compress(Out.data(), &Len, Plain.data(), static_cast<uLong>(Plain.size()));
    Out.resize(Len);
    return Out;
}

// A framed datagram of kind 100 or 101 carrying Payload.
inline std::vector<uint8_t> FramedPacket(uint8_t Kind, int32_t UserID, uint32_t Sequence,
                                         const std::vector<uint8_t>& Payload) {
    std::vector<uint8_t> P(PacketBufferSize);
    int32_t Len = 0;
    const int32_t Size = static_cast<int32_t>(Payload.size());
    if (Kind == PacketKindScheme1)
        BuildPacket100(P.data(), static_cast<int32_t>(P.size()), UserID, Sequence, Payload.data(), Size, Len);
    else
        BuildPacket101(P.data(), static_cast<int32_t>(P.size()), UserID, Sequence, Payload.data(), Size, Len);
    P.resize(static_cast<size_t>(Len));
    return P;
}

inline std::vector<uint8_t> Packet100(int32_t UserID, uint32_t Sequence, const std::vector<uint8_t>& Payload) {
    return FramedPacket(PacketKindScheme1, UserID, Sequence, Payload);
}

inline std::vector<uint8_t> Packet101(int32_t UserID, uint32_t Sequence, const std::vector<uint8_t>& Payload) {
    return FramedPacket(PacketKindScheme2, UserID, Sequence, Payload);
}

} // namespace TestSupport
