// The packet kinds of the own protocol: their byte layouts, the builders of
// the kinds this client writes, the checks of every kind it receives, the
// record that every protocol handler gets, and the small address helpers
// that the transports share.
//
// Every datagram starts with its kind byte. Integers are little-endian; IPv4
// addresses are held in network byte order, ports in host order.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

#include <netinet/in.h>

// --- Packet kinds ---------------------------------------------------------------------

constexpr uint8_t PacketKindRaw = 0;        // unframed data (SendBuffer only)
constexpr uint8_t PacketKindBlock = 50;     // '2': file block data, delivered as command 6
constexpr uint8_t PacketKindBlockAck = 51;  // '3': delivered as command 90
constexpr uint8_t PacketKindScheme1 = 100;  // 'd': scheme 1, CRC-16
constexpr uint8_t PacketKindScheme2 = 101;  // 'e': scheme 2, CRC-32
constexpr uint8_t PacketKindPlain = 103;    // 'g': plain CRC-32
constexpr uint8_t PacketKindFragment = 105; // 'i': fragments, forward requests
constexpr uint8_t PacketKindNatProbe = 110; // 'n': answered at once

// Header sizes, which are also the least length of a datagram of the kind.
constexpr int32_t BlockHeaderSize = 5;     // kinds 50 and 51
constexpr int32_t IdHeaderSize = 13;       // kinds 100, 101 and 103
constexpr int32_t FragmentHeaderSize = 28; // kind 105
constexpr int32_t NatProbeSize = 21;       // kind 110
// Every delivered payload starts with the command word it is dispatched by.
constexpr int32_t CommandWordSize = 2;

// Kinds 50 and 51 are delivered from byte 3 on, with the command written over bytes 3-4.
constexpr int32_t BlockDeliverOffset = 3;
constexpr uint16_t BlockDataCommand = 6;
constexpr uint16_t BlockAckCommand = 90;

// Kind 100: the two bytes after the ids.
constexpr uint8_t Scheme1Marker = 1;
// The part of kind 100 that scheme 1 scrambles, and of 101 and 105 that scheme 2 covers.
constexpr int32_t Scheme1Offset = 3;
constexpr int32_t Scheme2Offset = 5;
constexpr int32_t FragmentCheckedOffset = 12;

// Kind 105 header offsets and bits.
constexpr int32_t FragmentFlagsOffset = 1;
constexpr int32_t FragmentAddressOffset = 2;
constexpr int32_t FragmentCheckOffset = 8;
constexpr int32_t FragmentUserIDOffset = 12;
constexpr int32_t FragmentSequenceOffset = 16;
constexpr int32_t FragmentTotalOffset = 20;
constexpr int32_t FragmentIndexOffset = 22;
constexpr int32_t FragmentCountOffset = 23;
constexpr int32_t FragmentExtraOffset = 24;
constexpr uint8_t FragmentFlagForwardRequest = 0x01;
constexpr uint8_t FragmentFlagForwarded = 0x02;
constexpr uint16_t FragmentTotalLengthMask = 0x7FFF;
constexpr int32_t MaxFragmentData = 1500;

// Kind 110: the bytes of the answer that are zeroed.
constexpr int32_t NatProbeClearedOffset = 17;

// Kinds 100 and 101 as this client builds them.
constexpr int32_t MaxIdPacketPayload = 1419;
constexpr int32_t PacketBufferSize = 2048;

// The command that TNetwork handles itself.
constexpr uint16_t NetworkCommand = 65535;

// --- The received-message record -------------------------------------------------------

constexpr int32_t MaxNetPayload = 65536;
constexpr int32_t NetMessageURISize = 519;
constexpr int32_t UdpConnection = -1;

// HTTP verbs and versions of a message that came over TCP.
constexpr uint8_t HttpVerbNone = 0;
constexpr uint8_t HttpVerbGet = 1;
constexpr uint8_t HttpVerbPost = 2;
constexpr uint8_t HttpVerbResponse = 3;

// What every protocol handler receives. The payload's first word is the
// command number it was dispatched by. Notifications carry the record up to
// the end of its payload (NetMessageSize), never the whole 64 KiB.
struct TNetMessage {
    void* Source = nullptr; // the UDP worker thread, or the TCP connection
    uint8_t Kind = 0;       // packet kind (UDP) or the frame's check kind (TCP)
    uint32_t IP = 0;        // network order
    uint8_t Zero1 = 0;
    uint16_t Port = 0;                  // host order
    int32_t Connection = UdpConnection; // -1 for UDP; the TCP connection's socket
    uint8_t HttpVerb = HttpVerbNone;
    uint8_t HttpVersion = 0; // 0 "HTTP/1.0", 1 "HTTP/1.1"
    char URI[NetMessageURISize] = {};
    uint8_t Zero2[3] = {};
    int32_t PayloadLength = 0;
    int32_t UserID = 0;    // UDP; 0 for TCP
    uint32_t Sequence = 0; // UDP; 0 for TCP
    uint8_t Payload[MaxNetPayload];

    // Copies the text, cut to fit with its terminating zero; the rest of the
    // field is zero-filled.
    void SetURI(const char* Text, size_t Length);
    void SetURI(const std::string& Text) { SetURI(Text.data(), Text.size()); }
    uint16_t Command() const;
};

// Everything before the payload.
constexpr int32_t NetMessageHeaderSize = static_cast<int32_t>(offsetof(TNetMessage, Payload));
// The size of the record up to the end of its payload.
inline int32_t NetMessageSize(const TNetMessage& M) {
    return NetMessageHeaderSize + M.PayloadLength;
}

// --- Proxy settings ----------------------------------------------------------------------

constexpr uint8_t ProxyKindNone = 0;
constexpr uint8_t ProxyKindSocks5 = 1;
constexpr uint8_t ProxyKindHttp = 2;
constexpr uint8_t ProxyKindBrowser = 3;
// Host, user and password are cut to this many characters.
constexpr size_t MaxProxyTextLength = 255;

// The proxy the user chose, as the connection manager hands it on.
struct TProxySettings {
    uint32_t IP = 0; // resolved proxy address (network order); 0 until resolved
    uint8_t Kind = ProxyKindNone;
    std::string Host;
    uint16_t Port = 0;
    std::string User;
    std::string Password;
    // A word and a byte that travel with the settings; not read by the transports.
    uint16_t ExtraWord = 0;
    uint8_t ExtraByte = 0;

    // Cuts the texts to MaxProxyTextLength characters.
    void LimitTexts();
};

// --- Builders -------------------------------------------------------------------------

// Kind 100 (scheme 1) and kind 101 (scheme 2) with the ids in front of Data.
// A payload above MaxIdPacketPayload raises Platform::Exception "Send2 too
// long" / "Send3 too long"; an output smaller than Len + IdHeaderSize, or a
// negative length, gives false. PacketLen gets the datagram's length.
bool BuildPacket100(void* Out, int32_t OutCapacity, int32_t UserID, uint32_t Sequence, const void* Data,
                    int32_t Len, int32_t& PacketLen);
bool BuildPacket101(void* Out, int32_t OutCapacity, int32_t UserID, uint32_t Sequence, const void* Data,
                    int32_t Len, int32_t& PacketLen);
// Kind 50: Body becomes bytes 5 on, checked by the plain CRC-32. False when
// it does not fit.
bool BuildBlockPacket(void* Out, int32_t OutCapacity, const void* Body, int32_t BodyLen, int32_t& PacketLen);

// --- Checks ---------------------------------------------------------------------------

// What a received datagram asks for.
enum class TDatagramAction {
    Drop,     // too short, failed check or unknown kind
    Deliver,  // Payload/PayloadLength hold the message
    Fragment, // a checked kind-105 fragment (fields below)
    Forward,  // a kind-105 forward request (not checked)
    NatProbe, // a kind-110 probe; the answer is the datagram as given by MakeNatProbeAnswer
};

struct TDatagramInfo {
    uint8_t Kind = 0;
    int32_t UserID = 0;
    uint32_t Sequence = 0;
    uint8_t* Payload = nullptr;
    int32_t PayloadLength = 0;
    // Kind 105.
    uint8_t Flags = 0;
    uint32_t AddressIP = 0; // target (forward request) or first sender (forwarded)
    uint16_t AddressPort = 0;
    uint16_t TotalWord = 0; // bits 0-14 total length, bit 15 kept
    uint8_t FragmentIndex = 0;
    uint8_t FragmentCount = 0;
    uint32_t Extra = 0;
};

// Checks a datagram by its kind and, where the kind scrambles, unscrambles it
// in place. Every length is checked before a header field is read: a
// datagram shorter than its kind's header, or (for delivered kinds) with
// less payload than a command word, is dropped. Fragments are not joined
// here: their payload is the fragment data.
TDatagramAction CheckDatagram(uint8_t* Data, int32_t Len, TDatagramInfo& Info);

// The NAT probe answer in place: the same 21 bytes with bytes 17-20 zero.
void MakeNatProbeAnswer(uint8_t* Probe);
// A forward request (kind 105, bit 0) of one fragment: the relay that gets it
// sends it on to Target with the first sender's address in its place. False
// when the data does not fit one fragment or OutCapacity.
bool BuildForwardRequest(void* Out, int32_t OutCapacity, uint32_t TargetIP, uint16_t TargetPort, int32_t UserID,
                         uint32_t Sequence, const void* Data, int32_t Len, int32_t& PacketLen);
// Rewrites a forward request in place for its target: bit 0 cleared, bit 1
// (forwarded) set, the first sender's address in bytes 2-7.
void MakeForwardedFragment(uint8_t* Data, uint32_t SenderIP, uint16_t SenderPort);

// --- Sequence numbers -----------------------------------------------------------------

// The counter that every sender of one endpoint shares, and the numbers of
// kind 100. Kind 100 carries the server requests (keep-alive, spare relays,
// the ACK) whose answers are matched by user id and sequence alone: a number
// that anyone who saw one datagram of this client could guess lets a forged
// answer win. So a kind-100 number (Next(true)) is drawn afresh from the
// system's random source for every request, anywhere in the field but 0,
// and leaves the counter alone; the others (kinds 101, 105 and raw) run on
// from the counter. A counter number is never handed to two callers at the
// same time.
class TSequenceCounter {
public:
    explicit TSequenceCounter(uint32_t Seed = 0) : FValue(Seed) {}
    uint32_t Next(bool Unpredictable);
    uint32_t Peek() const { return FValue.load(); }

private:
    std::atomic<uint32_t> FValue;
};

// A kind-100 sequence number: from the system's random source, never 0.
uint32_t RandomSequence();

// --- Address helpers ------------------------------------------------------------------

// "a.b.c.d" of an address in network order.
std::string IPToStr(uint32_t IP);
// The address in network order of a dotted text; false for anything else.
bool StrToIP(const std::string& Text, uint32_t& IP);
// The socket address of an address in network order and a port in host order.
inline sockaddr_in InetSocketAddress(uint32_t IP, uint16_t Port) {
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = IP;
    A.sin_port = htons(Port);
    return A;
}
// Makes a network-order address of four parts (a.b.c.d).
static_assert(std::endian::native == std::endian::little,
              "the wire layouts are written for little-endian machines");
constexpr uint32_t MakeIP(uint8_t A, uint8_t B, uint8_t C, uint8_t D) {
    // Network order is the memory order a, b, c, d; on this little-endian
    // machine that is the value d c b a.
    return static_cast<uint32_t>(A) | static_cast<uint32_t>(B) << 8 | static_cast<uint32_t>(C) << 16 |
           static_cast<uint32_t>(D) << 24;
}
constexpr uint32_t LoopbackIP = MakeIP(127, 0, 0, 1);
constexpr uint32_t BroadcastIP = 0xFFFFFFFFu;

// -1 for 0.0.0.0, 255.255.255.255, the whole loopback range 127.0.0.0/8 and
// 169.254.0.0/16; 0
// for 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16; 1 for every other address.
int ClassifyIPv4(uint32_t IP);
bool IsMulticastIP(uint32_t IP);
bool IsLoopbackIP(uint32_t IP); // 127.0.0.0/8

// Whether this client may send to TargetIP:TargetPort on behalf of a message
// that came from SourceIP and named that target (a forward request, a
// relayed connect, a relay registration): never to 0.0.0.0, 127.0.0.1, a
// broadcast or multicast address, port 0 or one of this machine's own
// addresses (TargetIsOwnAddress), and a stranger on a public address (one
// that is not a known server) never into the private networks.
bool NamedTargetAllowed(uint32_t TargetIP, uint16_t TargetPort, bool TargetIsOwnAddress, uint32_t SourceIP,
                        bool SourceIsKnownServer);

// "LOCALHOST" (any case) -> "127.0.0.1"; a dotted address -> itself; else the
// first IPv4 of a host lookup. A failed lookup is reported through
// ReportException and gives "".
std::string ResolveHost(const std::string& Host);
