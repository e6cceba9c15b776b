// The transfer engine's six peer messages: the source search (257) and its
// answer, the direct connect request (50), the relayed connect request (42),
// the connect answer (51), the block request (52) and the block data, which
// travels as packet kind '2' and arrives as message 6.
//
// Every payload starts with its message number; all numbers are
// little-endian. IPv4 addresses are held in network byte order, as
// everywhere in the network layer (uNetPacket.h): written as a dword they
// reach the wire in the order a, b, c, d. Ports are in host order.
//
// Builders write into the caller's buffer and answer the length written, or
// 0 when the message does not fit. Parsers never read past the payload:
// fields past its end take their defaults (0; -1 for a block index or count;
// 1 for the connect status; 255 for a NAT type). A parser fails only when the
// payload does not start with its message number. Parsers reuse the
// capacity of the vectors they fill, so a caller that keeps one record per
// thread parses without allocating.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "QXMD5.h"

// --- Message numbers (the payload's first word), registered in this order ---

constexpr uint16_t PeerCmdBlockRequest = 52;
constexpr uint16_t PeerCmdConnect = 50;
constexpr uint16_t PeerCmdConnectAnswer = 51;
constexpr uint16_t PeerCmdRelayConnect = 42;
constexpr uint16_t PeerCmdSearch = 257;
constexpr uint16_t PeerCmdBlockData = 6;

// The server command a search goes to, and that a relayed connect uses when
// the owner has no address.
constexpr uint16_t SearchServiceCommand = 44;
constexpr uint16_t RelayServiceCommand = 42;

// --- Sizes and limits ------------------------------------------------------------------------

constexpr int32_t PeerBlockSize = 1024;
// The size fields of the connect messages are unsigned 32-bit: files up to
// 4 GiB - 1 travel between peers. A larger file cannot be described by them;
// its owners answer that they have no such file and it comes by HTTP.
constexpr int64_t PeerMaxFileSize = 0xFFFFFFFFLL;
constexpr int32_t OwnerEntrySize = 11;
constexpr int32_t SearchRequestSize = 23;
constexpr int32_t SearchAnswerHeaderSize = 20;
constexpr int32_t ConnectRequestSize = 28;
// A 50 of this many bytes or fewer is ignored.
constexpr int32_t ConnectRequestMinIgnored = 26;
constexpr int32_t RelayedConnectRequestSize = 37;
// Without the file name's short string.
constexpr int32_t ConnectAnswerHeaderSize = 28;
constexpr int32_t ConnectAnswerMaxSize = ConnectAnswerHeaderSize + 1 + 255;
constexpr int32_t BlockRequestHeaderSize = 24;
// The raw '2' datagram: kind, CRC-32, digest, owner id, tag, index/count, length/total.
constexpr int32_t BlockDataHeaderSize = 32;
constexpr int32_t BlockDataCrcOffset = 1;
constexpr int32_t BlockDataCheckedOffset = 5;
constexpr int32_t BlockDatagramMaxSize = BlockDataHeaderSize + PeerBlockSize;
// Message 6 as delivered: word 6, then the datagram's bytes from offset 5 on.
constexpr int32_t BlockMessageHeaderSize = 29;
// A TCP entry: dword index, word length, bytes.
constexpr int32_t BlockEntryHeaderSize = 6;
// A TCP index of this value ends the entries.
constexpr int32_t BlockEntryEnd = -1;

// The answer buffer of a served block request, of a deferred one and of one
// TCP message; the TCP total-length word.
constexpr int32_t UploadAnswerSize = 131072;
constexpr int32_t DeferredAnswerSize = 65536;
constexpr int32_t TcpBlockMessageSize = 65536;
constexpr int32_t TcpBlockTotalMax = 65535;
// Block requests of the older kind ask for at most this many blocks at once.
constexpr int32_t MaxRequestBlocks = 16;
// Engines of this client's own kind serve and ask for longer requests: an
// answer 51 that lets a downloader in carries, after the file name, the byte
// ConnectAnswerLargeTag and the most blocks its owner serves in one request
// (LargeRequestBlocks: two segmentation sends of 62 block datagrams each).
// A receiver of the older kind reads no further than the file name, and a
// downloader asks an owner that announced nothing for MaxRequestBlocks at most.
constexpr uint8_t ConnectAnswerLargeTag = 0x4C;
constexpr int32_t LargeRequestBlocks = 124;
// After the most blocks such an answer carries the byte ExchangeNonceTag and
// an 8-byte nonce drawn for that exchange. The downloader's block requests
// to that owner carry the same tag and nonce after their indices: the owner
// then knows that the requester receives what it sends to that address.
// Engines of the older kind read no further than the indices; a downloader
// sends the nonce only to an owner whose answer held one.
constexpr uint8_t ExchangeNonceTag = 0x4E;
constexpr int32_t ExchangeNonceSize = 1 + 8;
// A served request is cut to the blocks whose entries fit the answer buffer.
constexpr int32_t MaxServedBlocks = UploadAnswerSize / (BlockEntryHeaderSize + PeerBlockSize);
static_assert(LargeRequestBlocks <= MaxServedBlocks);
// An upload idle for longer is closed.
constexpr uint32_t UploadIdleMs = 12000;
// Block requests that wait for the next second's upload budget.
constexpr int32_t MaxDeferredRequests = 256;
// A search answer yields at most this many owners.
constexpr int32_t MaxSearchOwners = 256;

// Status of a search answer that lists owners.
constexpr uint16_t SearchStatusFound = 144;
// Connect answer statuses.
constexpr uint8_t ConnectStatusOK = 0;
constexpr uint8_t ConnectStatusNoFile = 1;
constexpr uint8_t ConnectStatusNoSlot = 2;
// The NAT type a receiver reads when the byte is absent; also the owner kind of a server.
constexpr uint8_t NatTypeUnknown = 255;
constexpr uint8_t OwnerKindServer = 255;
// A request with one index of these values is not served.
constexpr int32_t BlockIndexProbeA = -3;
constexpr int32_t BlockIndexProbeB = -2;

// --- Records ---------------------------------------------------------------------------------

// One owner of a search answer (11 bytes on the wire).
struct TOwnerEntry {
    int32_t UserID = 0;
    uint32_t IP = 0; // network order
    uint16_t Port = 0;
    uint8_t Kind = 0; // the owner's NAT type; OwnerKindServer for a server
    bool operator==(const TOwnerEntry&) const = default;
};

// Search request 257, client to search server.
struct TSearchRequest {
    TMD5Digest Digest{};
    int32_t UserID = 0;
    uint8_t NatType = 0;
};

// Search answer 257, server to client.
struct TSearchAnswer {
    TMD5Digest Digest{};
    uint16_t Status = 0;
    std::vector<TOwnerEntry> Owners; // only with SearchStatusFound
};

// Direct connect request 50, downloader to owner.
struct TConnectRequest {
    TMD5Digest Digest{};
    uint32_t FileSize = 0; // known to the downloader; 0 when not yet
    int32_t UserID = 0;    // the downloader's
    uint8_t Tag = 0;
    uint8_t NatType = NatTypeUnknown; // the downloader's
};

// Relayed connect request 42, downloader to an owner behind a relay or NAT.
struct TRelayedConnectRequest {
    TMD5Digest Digest{};
    uint32_t FileSize = 0;
    int32_t UserID = 0;    // the downloader's
    uint32_t PublicIP = 0; // the downloader's, network order
    uint16_t PublicPort = 0;
    int32_t OwnerID = 0;
    uint8_t Tag = 0;
};

// Connect answer 51, owner to downloader.
struct TConnectAnswer {
    TMD5Digest Digest{};
    uint32_t Size = 0; // of the owner's copy; 0 when none
    int32_t OwnerID = 0;
    uint8_t Tag = 0;
    uint8_t Status = ConnectStatusNoFile;
    std::string FileName; // 8-bit, without folder
    // The most blocks the owner serves per request; 0 when it announced
    // nothing (an owner of the older kind).
    uint8_t MaxBlocks = 0;
    // The exchange's nonce; 0 for none (written only with MaxBlocks).
    uint64_t Nonce = 0;
};

// Block request 52, downloader to owner. No index closes the upload: the
// downloader dropped this owner.
struct TBlockRequest {
    TMD5Digest Digest{};
    int32_t UserID = 0; // the downloader's
    uint8_t Tag = 0;
    std::vector<int32_t> Indices; // block i covers bytes i x 1024, up to 1024 bytes
    // The nonce of the owner's answer 51, echoed; 0 for none.
    uint64_t Nonce = 0;
};

// One block of a message 6; Data points into the received payload.
struct TBlockPiece {
    int32_t Index = 0;
    const uint8_t* Data = nullptr;
    int32_t Length = 0;
};

// Message 6 as delivered.
struct TBlockData {
    TMD5Digest Digest{};
    int32_t OwnerID = 0;
    uint8_t Tag = 0;
    bool Tcp = false;
    // Only blocks with an index of 0 or more, 1 to 1024 bytes and lying
    // wholly inside the payload.
    std::vector<TBlockPiece> Blocks;
};

// --- Builders (answer the length, 0 when Capacity is too small) -------------------------------

int32_t BuildSearchRequest(const TSearchRequest& M, void* Out, int32_t Capacity);
// The owners are written only with SearchStatusFound.
int32_t BuildSearchAnswer(const TSearchAnswer& M, void* Out, int32_t Capacity);
int32_t BuildConnectRequest(const TConnectRequest& M, void* Out, int32_t Capacity);
int32_t BuildRelayedConnectRequest(const TRelayedConnectRequest& M, void* Out, int32_t Capacity);
// The file name is cut to 255 bytes.
int32_t BuildConnectAnswer(const TConnectAnswer& M, void* Out, int32_t Capacity);
// At most 255 indices fit the count byte; more give 0.
int32_t BuildBlockRequest(const TBlockRequest& M, void* Out, int32_t Capacity);
int32_t BuildBlockRequest(const TMD5Digest& Digest, int32_t UserID, uint8_t Tag, const int32_t* Indices,
                          int32_t Count, void* Out, int32_t Capacity, uint64_t Nonce = 0);

// The raw '2' datagram of one block for UDP (32 + Length bytes), CRC-32 set.
// Length must be 0 to 1024.
int32_t BuildBlockDatagram(const TMD5Digest& Digest, int32_t OwnerID, uint8_t Tag, int32_t Index,
                           const void* Data, int32_t Length, void* Out, int32_t Capacity);
// The raw '2' datagram for TCP around Entries (Count entries of dword index,
// word length, bytes; EntriesLength bytes in all, at most TcpBlockTotalMax).
int32_t BuildBlockDatagramTcp(const TMD5Digest& Digest, int32_t OwnerID, uint8_t Tag, int32_t Count,
                              const void* Entries, int32_t EntriesLength, void* Out, int32_t Capacity);

// --- Parsers (payload as delivered: first word the message number) -----------------------------

bool ParseSearchRequest(const void* Payload, int32_t Length, TSearchRequest& M);
// Owners only with SearchStatusFound, at most MaxSearchOwners, up to the end
// of the payload or the first negative user id.
bool ParseSearchAnswer(const void* Payload, int32_t Length, TSearchAnswer& M);
bool ParseConnectRequest(const void* Payload, int32_t Length, TConnectRequest& M);
bool ParseRelayedConnectRequest(const void* Payload, int32_t Length, TRelayedConnectRequest& M);
bool ParseConnectAnswer(const void* Payload, int32_t Length, TConnectAnswer& M);
// Indices follow the count byte; those past the payload read -1. A nonce
// is read only when its tag and all its bytes follow the indices.
bool ParseBlockRequest(const void* Payload, int32_t Length, TBlockRequest& M);
// Message 6; Tcp says how it came (the receive record's connection).
bool ParseBlockData(const void* Payload, int32_t Length, bool Tcp, TBlockData& M);

// The sum of the digest's 16 bytes: the search's routing key.
uint32_t DigestByteSum(const TMD5Digest& Digest);

// A nonce for a connect exchange: never 0, unpredictable from earlier ones.
uint64_t DrawExchangeNonce();

// --- Unproven addresses ----------------------------------------------------------------------

// What this client may send to an address over UDP. A datagram can name
// any sender (and a 42 names an address in its payload), so a connect or
// block request proves nothing about the address it names. Three grades:
//   - an address that no answer has come from yet is sent at most
//     SendFactor times the bytes that arrived in its name, so a spoofed
//     request is never worth more than its own size;
//   - an address that answered a challenge (a 50 for a made-up digest,
//     which every client answers with a 51 carrying that digest back) is a
//     peer there, but its client answers challenges sent in its name too.
//     What goes to it for requesters that have not shown their exchange's
//     nonce is paced per IPv4 address: at most PacedRate bytes a second;
//   - a requester that echoed the nonce of its own connect exchange
//     (RequesterProven) is not held back here.
// Entries idle for EntryLifetimeMs are forgotten; at most MaxEntries
// addresses and MaxEntries paced IPv4 addresses are kept (the idlest goes first).
class TAddressLedger {
public:
    static constexpr int64_t SendFactor = 2;
    static constexpr uint32_t EntryLifetimeMs = 30000;
    static constexpr uint32_t ChallengeRetryMs = 2500;
    static constexpr size_t MaxEntries = 4096;
    // A 50 challenge on the wire (kind-101 header and payload).
    static constexpr int64_t ChallengeBytes = 13 + ConnectRequestSize;
    static constexpr int64_t DefaultPacedRate = 256 * 1024;
    static constexpr uint32_t PaceWindowMs = 1000;

    // Bytes per second an address that answered a challenge is sent at most
    // for requesters that showed no nonce (at least 1).
    void SetPacedRate(int64_t BytesPerSecond);
    int64_t PacedRate() const { return FPacedRate.load(); }

    // Bytes that arrived in the name of IP:Port.
    void Received(uint32_t IP, uint16_t Port, int64_t Bytes, uint32_t Now);
    // IP:Port answered a challenge.
    bool Proven(uint32_t IP, uint16_t Port, uint32_t Now);
    // The bytes IP:Port may still be sent now; INT64_MAX for a proven requester.
    int64_t Allowance(uint32_t IP, uint16_t Port, uint32_t Now, bool RequesterProven = false);
    // Whether Bytes may go to IP:Port now; when so they are counted.
    bool Spend(uint32_t IP, uint16_t Port, int64_t Bytes, uint32_t Now, bool RequesterProven = false);
    // A challenge for IP:Port when the address is not proven, none was sent
    // within ChallengeRetryMs and its bytes may be spent; its digest in Digest.
    bool TakeChallenge(uint32_t IP, uint16_t Port, uint32_t Now, TMD5Digest& Digest);
    // Keeps Action for the moment IP:Port is proven (one per address: a newer
    // one replaces it). False, and nothing kept, when the address is proven
    // already: the caller goes on at once.
    bool Hold(uint32_t IP, uint16_t Port, std::function<void()> Action, uint32_t Now);
    // A 51 from IP:Port that carries Digest: true when it answers the
    // address's challenge, which proves the address; the held action, if
    // any, comes back in Action for the caller to run.
    bool Answered(uint32_t IP, uint16_t Port, const TMD5Digest& Digest, uint32_t Now,
                  std::function<void()>& Action);
    size_t Count();

private:
    struct TEntry {
        int64_t Received = 0;
        int64_t Sent = 0;
        bool Proven = false;
        bool Challenged = false;
        uint32_t ChallengeTick = 0;
        TMD5Digest Challenge{};
        uint32_t LastTick = 0;
        std::function<void()> Held;
    };
    struct TPace {
        uint32_t WindowTick = 0;
        int64_t Sent = 0; // in the window from WindowTick on
    };
    using TKey = std::pair<uint32_t, uint16_t>;
    TEntry& EntryLocked(uint32_t IP, uint16_t Port, uint32_t Now);
    TEntry* FindLocked(uint32_t IP, uint16_t Port, uint32_t Now);
    TPace& PaceLocked(uint32_t IP, uint32_t Now);
    int64_t AllowanceLocked(const TEntry& E, uint32_t IP, uint32_t Now);

    std::mutex FLock;
    std::map<TKey, TEntry> FEntries;
    std::map<uint32_t, TPace> FPaces;
    std::atomic<int64_t> FPacedRate{DefaultPacedRate};
};
