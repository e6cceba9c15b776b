#include "uNetPacket.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <sys/random.h>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Text.h"
#include "QXEncrypt.h"
#include "uQXExceptionLog.h"

namespace {

inline uint16_t Get16(const uint8_t* P) {
    uint16_t V;
    std::memcpy(&V, P, sizeof V);
    return V;
}
inline uint32_t Get32(const uint8_t* P) {
    uint32_t V;
    std::memcpy(&V, P, sizeof V);
    return V;
}
inline void Put16(uint8_t* P, uint16_t V) {
    std::memcpy(P, &V, sizeof V);
}
inline void Put32(uint8_t* P, uint32_t V) {
    std::memcpy(P, &V, sizeof V);
}

// The common part of kinds 100 and 101: header, ids and payload.
bool PrepareIdPacket(uint8_t* Out, int32_t OutCapacity, uint8_t Kind, int32_t IdOffset, int32_t UserID,
                     uint32_t Sequence, const void* Data, int32_t Len, const char* TooLong) {
    if (Len > MaxIdPacketPayload) throw Platform::Exception(TooLong);
    if (Len < 0 || OutCapacity < Len + IdHeaderSize || (Len > 0 && Data == nullptr)) return false;
    std::memset(Out, 0, IdHeaderSize);
    Out[0] = Kind;
    Put32(Out + IdOffset, static_cast<uint32_t>(UserID));
    Put32(Out + IdOffset + 4, Sequence);
    if (Len > 0) std::memcpy(Out + IdHeaderSize, Data, static_cast<size_t>(Len));
    return true;
}

bool IsDeliverable(int32_t PayloadLength) {
    return PayloadLength >= CommandWordSize;
}

} // namespace

void TNetMessage::SetURI(const char* Text, size_t Length) {
    std::memset(URI, 0, sizeof URI);
    const size_t N = std::min(Length, sizeof URI - 1);
    if (N > 0) std::memcpy(URI, Text, N);
}

void TProxySettings::LimitTexts() {
    for (std::string* Text : {&Host, &User, &Password})
        if (Platform::Utf16Length(*Text) > MaxProxyTextLength) {
            // Cut by characters, never inside one.
            std::u16string Wide = Platform::Utf8ToUtf16(*Text);
            Wide.resize(MaxProxyTextLength);
            *Text = Platform::Utf16ToUtf8(Wide);
        }
}

uint16_t TNetMessage::Command() const {
    return PayloadLength >= CommandWordSize ? Get16(Payload) : 0;
}

bool BuildPacket100(void* Out, int32_t OutCapacity, int32_t UserID, uint32_t Sequence, const void* Data,
                    int32_t Len, int32_t& PacketLen) {
    auto* P = static_cast<uint8_t*>(Out);
    // Ids at 3 and 7, then the two marker bytes.
    if (!PrepareIdPacket(P, OutCapacity, PacketKindScheme1, Scheme1Offset, UserID, Sequence, Data, Len,
                         "Send2 too long"))
        return false;
    P[11] = Scheme1Marker;
    P[12] = Scheme1Marker;
    PacketLen = Len + IdHeaderSize;
    Put16(P + 1, EncodeBuf(P + Scheme1Offset, PacketLen - Scheme1Offset));
    return true;
}

bool BuildPacket101(void* Out, int32_t OutCapacity, int32_t UserID, uint32_t Sequence, const void* Data,
                    int32_t Len, int32_t& PacketLen) {
    auto* P = static_cast<uint8_t*>(Out);
    if (!PrepareIdPacket(P, OutCapacity, PacketKindScheme2, Scheme2Offset, UserID, Sequence, Data, Len,
                         "Send3 too long"))
        return false;
    PacketLen = Len + IdHeaderSize;
    Put32(P + 1, ScrambleWithCrc(P + Scheme2Offset, PacketLen - Scheme2Offset));
    return true;
}

bool BuildForwardRequest(void* Out, int32_t OutCapacity, uint32_t TargetIP, uint16_t TargetPort, int32_t UserID,
                         uint32_t Sequence, const void* Data, int32_t Len, int32_t& PacketLen) {
    if (Len < 0 || Len > MaxFragmentData || OutCapacity < Len + FragmentHeaderSize || (Len > 0 && !Data))
        return false;
    auto* P = static_cast<uint8_t*>(Out);
    std::memset(P, 0, FragmentHeaderSize);
    P[0] = PacketKindFragment;
    P[FragmentFlagsOffset] = FragmentFlagForwardRequest;
    Put32(P + FragmentAddressOffset, TargetIP);
    Put16(P + FragmentAddressOffset + 4, TargetPort);
    Put32(P + FragmentUserIDOffset, static_cast<uint32_t>(UserID));
    Put32(P + FragmentSequenceOffset, Sequence);
    Put16(P + FragmentTotalOffset, static_cast<uint16_t>(Len & FragmentTotalLengthMask));
    P[FragmentIndexOffset] = 0;
    P[FragmentCountOffset] = 1;
    if (Len > 0) std::memcpy(P + FragmentHeaderSize, Data, static_cast<size_t>(Len));
    PacketLen = Len + FragmentHeaderSize;
    Put32(P + FragmentCheckOffset, ScrambleWithCrc(P + FragmentCheckedOffset, PacketLen - FragmentCheckedOffset));
    return true;
}

bool BuildBlockPacket(void* Out, int32_t OutCapacity, const void* Body, int32_t BodyLen, int32_t& PacketLen) {
    if (BodyLen < 0 || OutCapacity < BodyLen + BlockHeaderSize || (BodyLen > 0 && Body == nullptr))
        return false;
    auto* P = static_cast<uint8_t*>(Out);
    P[0] = PacketKindBlock;
    if (BodyLen > 0) std::memcpy(P + BlockHeaderSize, Body, static_cast<size_t>(BodyLen));
    Put32(P + 1, CalcCrc32(P + BlockHeaderSize, BodyLen));
    PacketLen = BodyLen + BlockHeaderSize;
    return true;
}

TDatagramAction CheckDatagram(uint8_t* Data, int32_t Len, TDatagramInfo& Info) {
    Info = TDatagramInfo{};
    if (Data == nullptr || Len < 1) return TDatagramAction::Drop;
    Info.Kind = Data[0];
    switch (Info.Kind) {
    case PacketKindBlock:
    case PacketKindBlockAck: {
        if (Len < BlockHeaderSize) return TDatagramAction::Drop;
        const uint32_t Crc = CalcCrc32(Data + BlockHeaderSize, Len - BlockHeaderSize);
        const bool Ok = Info.Kind == PacketKindBlock ? Get32(Data + 1) == Crc
                                                     : Get16(Data + 1) == static_cast<uint16_t>(Crc);
        if (!Ok) return TDatagramAction::Drop;
        Put16(Data + BlockDeliverOffset, Info.Kind == PacketKindBlock ? BlockDataCommand : BlockAckCommand);
        Info.Payload = Data + BlockDeliverOffset;
        Info.PayloadLength = Len - BlockDeliverOffset;
        return TDatagramAction::Deliver;
    }
    case PacketKindScheme1: {
        if (Len < IdHeaderSize + CommandWordSize) return TDatagramAction::Drop;
        // The check covers the scrambled bytes; DecodeBuf returns it and unscrambles.
        if (DecodeBuf(Data + Scheme1Offset, Len - Scheme1Offset) != Get16(Data + 1))
            return TDatagramAction::Drop;
        Info.UserID = static_cast<int32_t>(Get32(Data + 3));
        Info.Sequence = Get32(Data + 7);
        break;
    }
    case PacketKindScheme2:
    case PacketKindPlain: {
        if (Len < IdHeaderSize + CommandWordSize) return TDatagramAction::Drop;
        const uint32_t Check = Get32(Data + 1);
        const bool Ok = Info.Kind == PacketKindScheme2
                            ? UnscrambleAndCheck(Data + Scheme2Offset, Len - Scheme2Offset, Check)
                            : CalcCrc32(Data + Scheme2Offset, Len - Scheme2Offset) == Check;
        if (!Ok) return TDatagramAction::Drop;
        Info.UserID = static_cast<int32_t>(Get32(Data + 5));
        Info.Sequence = Get32(Data + 9);
        break;
    }
    case PacketKindFragment: {
        if (Len < FragmentHeaderSize) return TDatagramAction::Drop;
        Info.Flags = Data[FragmentFlagsOffset];
        Info.AddressIP = Get32(Data + FragmentAddressOffset);
        Info.AddressPort = Get16(Data + FragmentAddressOffset + 4);
        if (Info.Flags & FragmentFlagForwardRequest) return TDatagramAction::Forward;
        if (!UnscrambleAndCheck(Data + FragmentCheckedOffset, Len - FragmentCheckedOffset,
                                Get32(Data + FragmentCheckOffset)))
            return TDatagramAction::Drop;
        Info.UserID = static_cast<int32_t>(Get32(Data + FragmentUserIDOffset));
        Info.Sequence = Get32(Data + FragmentSequenceOffset);
        Info.TotalWord = Get16(Data + FragmentTotalOffset);
        Info.FragmentIndex = Data[FragmentIndexOffset];
        Info.FragmentCount = Data[FragmentCountOffset];
        Info.Extra = Get32(Data + FragmentExtraOffset);
        Info.Payload = Data + FragmentHeaderSize;
        Info.PayloadLength = Len - FragmentHeaderSize;
        return TDatagramAction::Fragment;
    }
    case PacketKindNatProbe:
        return Len < NatProbeSize ? TDatagramAction::Drop : TDatagramAction::NatProbe;
    default:
        return TDatagramAction::Drop;
    }
    Info.Payload = Data + IdHeaderSize;
    Info.PayloadLength = Len - IdHeaderSize;
    return IsDeliverable(Info.PayloadLength) ? TDatagramAction::Deliver : TDatagramAction::Drop;
}

void MakeNatProbeAnswer(uint8_t* Probe) {
    std::memset(Probe + NatProbeClearedOffset, 0, NatProbeSize - NatProbeClearedOffset);
}

void MakeForwardedFragment(uint8_t* Data, uint32_t SenderIP, uint16_t SenderPort) {
    Data[FragmentFlagsOffset] = static_cast<uint8_t>(
        (Data[FragmentFlagsOffset] & ~FragmentFlagForwardRequest) | FragmentFlagForwarded);
    Put32(Data + FragmentAddressOffset, SenderIP);
    Put16(Data + FragmentAddressOffset + 4, SenderPort);
}

uint32_t RandomSequence() {
    uint32_t Value = 0;
    while (Value == 0) {
        // getrandom never fails for four bytes once the pool is ready, but an
        // interrupted call is tried again rather than sending a guessable 0.
        if (getrandom(&Value, sizeof Value, 0) != static_cast<ssize_t>(sizeof Value)) Value = 0;
    }
    return Value;
}

uint32_t TSequenceCounter::Next(bool Unpredictable) {
    if (Unpredictable) return RandomSequence();
    return FValue.fetch_add(1) + 1;
}

std::string IPToStr(uint32_t IP) {
    const auto* B = reinterpret_cast<const uint8_t*>(&IP);
    return Platform::Format("%u.%u.%u.%u", B[0], B[1], B[2], B[3]);
}

bool StrToIP(const std::string& Text, uint32_t& IP) {
    in_addr A{};
    if (inet_pton(AF_INET, Text.c_str(), &A) != 1) return false;
    IP = A.s_addr;
    return true;
}

int ClassifyIPv4(uint32_t IP) {
    const auto* B = reinterpret_cast<const uint8_t*>(&IP);
    if (IP == 0 || IP == BroadcastIP || IsLoopbackIP(IP) || (B[0] == 169 && B[1] == 254)) return -1;
    if (B[0] == 10 || (B[0] == 172 && (B[1] & 0xF0) == 16) || (B[0] == 192 && B[1] == 168)) return 0;
    return 1;
}

bool IsMulticastIP(uint32_t IP) {
    return (reinterpret_cast<const uint8_t*>(&IP)[0] & 0xF0) == 0xE0;
}
bool IsLoopbackIP(uint32_t IP) {
    return reinterpret_cast<const uint8_t*>(&IP)[0] == 127;
}

bool NamedTargetAllowed(uint32_t TargetIP, uint16_t TargetPort, bool TargetIsOwnAddress, uint32_t SourceIP,
                        bool SourceIsKnownServer) {
    if (TargetIP == 0 || TargetIP == BroadcastIP || TargetPort == 0 || IsMulticastIP(TargetIP) ||
        TargetIP == LoopbackIP || TargetIsOwnAddress)
        return false;
    return SourceIsKnownServer || ClassifyIPv4(SourceIP) != 1 || ClassifyIPv4(TargetIP) == 1;
}

std::string ResolveHost(const std::string& Host) {
    if (Platform::SameText(Host, "LOCALHOST")) return "127.0.0.1";
    uint32_t IP;
    if (StrToIP(Host, IP)) return Host;
    try {
        addrinfo Hints{};
        Hints.ai_family = AF_INET;
        Hints.ai_socktype = SOCK_DGRAM;
        addrinfo* Res = nullptr;
        const int Rc = getaddrinfo(Host.c_str(), nullptr, &Hints, &Res);
        if (Rc != 0 || Res == nullptr)
            throw Platform::Exception(Platform::Format("ResolveHost %s: %s", Host.c_str(), gai_strerror(Rc)));
        const uint32_t Found = reinterpret_cast<sockaddr_in*>(Res->ai_addr)->sin_addr.s_addr;
        freeaddrinfo(Res);
        return IPToStr(Found);
    } catch (const std::exception& E) {
        ReportException(E);
        return "";
    }
}
