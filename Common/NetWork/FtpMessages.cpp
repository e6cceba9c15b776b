#include "FtpMessages.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <sys/random.h>

#include "QXCmdStream.h"
#include "QXEncrypt.h"
#include "uNetPacket.h"

namespace {

constexpr int32_t CommandSize = 2;
constexpr int32_t DigestSize = 16;
constexpr int32_t MaxCountByte = 255;
constexpr int32_t MaxShortString = 255;

// Attaches a reader after the message number; false when the payload does not start with it.
bool OpenMessage(TCmdStream& S, const void* Payload, int32_t Length, uint16_t Command) {
    if (Payload == nullptr || Length < CommandSize) return false;
    S.AttachRead(Payload, Length);
    return S.ReadWord() == Command;
}

// Readers that give up at the first field that does not fit: the stream then
// stands at its end, so every later field takes its default too and no field
// is read from bytes that belong to an earlier one.
bool Have(TCmdStream& S, int32_t Width) {
    if (S.Size - S.Position >= Width) return true;
    S.Seek(0, 2);
    return false;
}

void ReadDigest(TCmdStream& S, TMD5Digest& Digest) {
    Digest.fill(0);
    if (Have(S, DigestSize)) S.ReadBytes(Digest.data(), DigestSize);
}

int32_t ReadInt(TCmdStream& S, int32_t Default = 0) {
    return Have(S, 4) ? static_cast<int32_t>(S.ReadDWord()) : Default;
}

// IPv4 addresses and the unsigned size fields.
uint32_t ReadDWord(TCmdStream& S) {
    return Have(S, 4) ? S.ReadDWord() : 0;
}

uint16_t ReadWord(TCmdStream& S, uint16_t Default = 0) {
    return Have(S, 2) ? S.ReadWord() : Default;
}

uint8_t ReadByte(TCmdStream& S, uint8_t Default = 0) {
    return Have(S, 1) ? S.ReadByte() : Default;
}

// The tag and nonce of an exchange, when both are whole; else 0.
uint64_t ReadNonce(TCmdStream& S) {
    if (S.Size - S.Position < ExchangeNonceSize || ReadByte(S) != ExchangeNonceTag) return 0;
    uint64_t Nonce = 0;
    S.ReadBytes(&Nonce, sizeof Nonce);
    return Nonce;
}

// Finishes a builder: the length written when everything fit, else 0.
int32_t Written(const TCmdStream& S, bool Ok) {
    return Ok ? S.Size : 0;
}

} // namespace

uint32_t DigestByteSum(const TMD5Digest& Digest) {
    uint32_t Sum = 0;
    for (const uint8_t B : Digest)
        Sum += B;
    return Sum;
}

// ------------------------------------------------------------------ builders

int32_t BuildSearchRequest(const TSearchRequest& M, void* Out, int32_t Capacity) {
    TCmdStream S;
    S.AttachWrite(Out, Capacity);
    const bool Ok = S.WriteWord(PeerCmdSearch) && S.WriteBytes(M.Digest.data(), DigestSize) &&
                    S.WriteDWord(static_cast<uint32_t>(M.UserID)) && S.WriteByte(M.NatType);
    return Written(S, Ok);
}

int32_t BuildSearchAnswer(const TSearchAnswer& M, void* Out, int32_t Capacity) {
    TCmdStream S;
    S.AttachWrite(Out, Capacity);
    bool Ok =
        S.WriteWord(PeerCmdSearch) && S.WriteBytes(M.Digest.data(), DigestSize) && S.WriteWord(M.Status);
    if (M.Status == SearchStatusFound)
        for (const TOwnerEntry& E : M.Owners) {
            if (!Ok) break;
            Ok = S.WriteDWord(static_cast<uint32_t>(E.UserID)) && S.WriteDWord(E.IP) && S.WriteWord(E.Port) &&
                 S.WriteByte(E.Kind);
        }
    return Written(S, Ok);
}

int32_t BuildConnectRequest(const TConnectRequest& M, void* Out, int32_t Capacity) {
    TCmdStream S;
    S.AttachWrite(Out, Capacity);
    const bool Ok = S.WriteWord(PeerCmdConnect) && S.WriteBytes(M.Digest.data(), DigestSize) &&
                    S.WriteDWord(M.FileSize) && S.WriteDWord(static_cast<uint32_t>(M.UserID)) &&
                    S.WriteByte(M.Tag) && S.WriteByte(M.NatType);
    return Written(S, Ok);
}

int32_t BuildRelayedConnectRequest(const TRelayedConnectRequest& M, void* Out, int32_t Capacity) {
    TCmdStream S;
    S.AttachWrite(Out, Capacity);
    const bool Ok = S.WriteWord(PeerCmdRelayConnect) && S.WriteBytes(M.Digest.data(), DigestSize) &&
                    S.WriteDWord(M.FileSize) && S.WriteDWord(static_cast<uint32_t>(M.UserID)) &&
                    S.WriteDWord(M.PublicIP) && S.WriteWord(M.PublicPort) &&
                    S.WriteDWord(static_cast<uint32_t>(M.OwnerID)) && S.WriteByte(M.Tag);
    return Written(S, Ok);
}

int32_t BuildConnectAnswer(const TConnectAnswer& M, void* Out, int32_t Capacity) {
    TCmdStream S;
    S.AttachWrite(Out, Capacity);
    const int32_t NameLength = std::min<int32_t>(static_cast<int32_t>(M.FileName.size()), MaxShortString);
    const bool Ok =
        S.WriteWord(PeerCmdConnectAnswer) && S.WriteBytes(M.Digest.data(), DigestSize) &&
        S.WriteDWord(M.Size) && S.WriteDWord(static_cast<uint32_t>(M.OwnerID)) && S.WriteByte(M.Tag) &&
        S.WriteByte(M.Status) && S.WriteShortStrBuf(M.FileName.data(), NameLength) &&
        (M.MaxBlocks == 0 ||
         (S.WriteByte(ConnectAnswerLargeTag) && S.WriteByte(M.MaxBlocks) &&
          (M.Nonce == 0 || (S.WriteByte(ExchangeNonceTag) && S.WriteBytes(&M.Nonce, sizeof M.Nonce)))));
    return Written(S, Ok);
}

int32_t BuildBlockRequest(const TMD5Digest& Digest, int32_t UserID, uint8_t Tag, const int32_t* Indices,
                          int32_t Count, void* Out, int32_t Capacity, uint64_t Nonce) {
    if (Count < 0 || Count > MaxCountByte || (Count > 0 && Indices == nullptr)) return 0;
    TCmdStream S;
    S.AttachWrite(Out, Capacity);
    bool Ok = S.WriteWord(PeerCmdBlockRequest) && S.WriteBytes(Digest.data(), DigestSize) &&
              S.WriteDWord(static_cast<uint32_t>(UserID)) && S.WriteByte(Tag) &&
              S.WriteByte(static_cast<uint8_t>(Count));
    for (int32_t I = 0; Ok && I < Count; ++I)
        Ok = S.WriteDWord(static_cast<uint32_t>(Indices[I]));
    if (Ok && Nonce != 0) Ok = S.WriteByte(ExchangeNonceTag) && S.WriteBytes(&Nonce, sizeof Nonce);
    return Written(S, Ok);
}

int32_t BuildBlockRequest(const TBlockRequest& M, void* Out, int32_t Capacity) {
    return BuildBlockRequest(M.Digest, M.UserID, M.Tag, M.Indices.data(),
                             static_cast<int32_t>(M.Indices.size()), Out, Capacity, M.Nonce);
}

namespace {

// The datagram's header from offset 5 on, and its CRC once the body is in place.
bool WriteBlockHeader(TCmdStream& S, const TMD5Digest& Digest, int32_t OwnerID, uint8_t Tag, uint32_t Word26,
                      uint16_t Word30) {
    return S.WriteByte(PacketKindBlock) && S.WriteDWord(0) && S.WriteBytes(Digest.data(), DigestSize) &&
           S.WriteDWord(static_cast<uint32_t>(OwnerID)) && S.WriteByte(Tag) && S.WriteDWord(Word26) &&
           S.WriteWord(Word30);
}

void SealBlockDatagram(uint8_t* P, int32_t Length) {
    const uint32_t Crc = CalcCrc32(P + BlockDataCheckedOffset, Length - BlockDataCheckedOffset);
    std::memcpy(P + BlockDataCrcOffset, &Crc, sizeof Crc);
}

} // namespace

int32_t BuildBlockDatagram(const TMD5Digest& Digest, int32_t OwnerID, uint8_t Tag, int32_t Index,
                           const void* Data, int32_t Length, void* Out, int32_t Capacity) {
    if (Length < 0 || Length > PeerBlockSize || (Length > 0 && Data == nullptr)) return 0;
    TCmdStream S;
    S.AttachWrite(Out, Capacity);
    const bool Ok = WriteBlockHeader(S, Digest, OwnerID, Tag, static_cast<uint32_t>(Index),
                                     static_cast<uint16_t>(Length)) &&
                    (Length == 0 || S.WriteBytes(Data, Length));
    if (!Ok) return 0;
    SealBlockDatagram(static_cast<uint8_t*>(Out), S.Size);
    return S.Size;
}

int32_t BuildBlockDatagramTcp(const TMD5Digest& Digest, int32_t OwnerID, uint8_t Tag, int32_t Count,
                              const void* Entries, int32_t EntriesLength, void* Out, int32_t Capacity) {
    if (Count < 0 || EntriesLength < 0 || EntriesLength > TcpBlockTotalMax ||
        (EntriesLength > 0 && Entries == nullptr))
        return 0;
    TCmdStream S;
    S.AttachWrite(Out, Capacity);
    const bool Ok = WriteBlockHeader(S, Digest, OwnerID, Tag, static_cast<uint32_t>(Count),
                                     static_cast<uint16_t>(EntriesLength)) &&
                    (EntriesLength == 0 || S.WriteBytes(Entries, EntriesLength));
    if (!Ok) return 0;
    SealBlockDatagram(static_cast<uint8_t*>(Out), S.Size);
    return S.Size;
}

// ------------------------------------------------------------------ parsers

bool ParseSearchRequest(const void* Payload, int32_t Length, TSearchRequest& M) {
    TCmdStream S;
    if (!OpenMessage(S, Payload, Length, PeerCmdSearch)) return false;
    ReadDigest(S, M.Digest);
    M.UserID = ReadInt(S);
    M.NatType = ReadByte(S, NatTypeUnknown);
    return true;
}

bool ParseSearchAnswer(const void* Payload, int32_t Length, TSearchAnswer& M) {
    TCmdStream S;
    if (!OpenMessage(S, Payload, Length, PeerCmdSearch)) return false;
    ReadDigest(S, M.Digest);
    M.Status = ReadWord(S);
    M.Owners.clear();
    if (M.Status != SearchStatusFound) return true;
    while (static_cast<int32_t>(M.Owners.size()) < MaxSearchOwners && S.Size - S.Position >= OwnerEntrySize) {
        TOwnerEntry E;
        E.UserID = ReadInt(S);
        if (E.UserID < 0) break;
        E.IP = ReadDWord(S);
        E.Port = ReadWord(S);
        E.Kind = ReadByte(S);
        M.Owners.push_back(E);
    }
    return true;
}

bool ParseConnectRequest(const void* Payload, int32_t Length, TConnectRequest& M) {
    TCmdStream S;
    if (!OpenMessage(S, Payload, Length, PeerCmdConnect)) return false;
    ReadDigest(S, M.Digest);
    M.FileSize = ReadDWord(S);
    M.UserID = ReadInt(S);
    M.Tag = ReadByte(S);
    M.NatType = ReadByte(S, NatTypeUnknown);
    return true;
}

bool ParseRelayedConnectRequest(const void* Payload, int32_t Length, TRelayedConnectRequest& M) {
    TCmdStream S;
    if (!OpenMessage(S, Payload, Length, PeerCmdRelayConnect)) return false;
    ReadDigest(S, M.Digest);
    M.FileSize = ReadDWord(S);
    M.UserID = ReadInt(S);
    M.PublicIP = ReadDWord(S);
    M.PublicPort = ReadWord(S);
    M.OwnerID = ReadInt(S);
    M.Tag = ReadByte(S);
    return true;
}

bool ParseConnectAnswer(const void* Payload, int32_t Length, TConnectAnswer& M) {
    TCmdStream S;
    if (!OpenMessage(S, Payload, Length, PeerCmdConnectAnswer)) return false;
    ReadDigest(S, M.Digest);
    M.Size = ReadDWord(S);
    M.OwnerID = ReadInt(S);
    M.Tag = ReadByte(S);
    M.Status = ReadByte(S, ConnectStatusNoFile);
    M.FileName = S.ReadShortStr();
    M.MaxBlocks = 0;
    M.Nonce = 0;
    if (ReadByte(S) == ConnectAnswerLargeTag) {
        M.MaxBlocks = ReadByte(S);
        M.Nonce = ReadNonce(S);
    }
    return true;
}

bool ParseBlockRequest(const void* Payload, int32_t Length, TBlockRequest& M) {
    TCmdStream S;
    if (!OpenMessage(S, Payload, Length, PeerCmdBlockRequest)) return false;
    ReadDigest(S, M.Digest);
    M.UserID = ReadInt(S);
    M.Tag = ReadByte(S);
    const int32_t Count = ReadByte(S);
    M.Indices.clear();
    for (int32_t I = 0; I < Count; ++I)
        M.Indices.push_back(ReadInt(S, -1));
    M.Nonce = ReadNonce(S);
    return true;
}

bool ParseBlockData(const void* Payload, int32_t Length, bool Tcp, TBlockData& M) {
    TCmdStream S;
    if (!OpenMessage(S, Payload, Length, PeerCmdBlockData)) return false;
    ReadDigest(S, M.Digest);
    M.OwnerID = ReadInt(S);
    M.Tag = ReadByte(S);
    M.Tcp = Tcp;
    M.Blocks.clear();
    const int32_t IndexOrCount = ReadInt(S, -1);
    const int32_t LengthOrTotal = ReadWord(S);
    const auto* P = static_cast<const uint8_t*>(Payload);
    const auto Keep = [&](int32_t Index, int32_t Offset, int32_t BlockLength) {
        if (Index >= 0 && BlockLength >= 1 && BlockLength <= PeerBlockSize)
            M.Blocks.push_back(TBlockPiece{Index, P + Offset, BlockLength});
    };
    if (!Tcp) {
        if (S.Position == BlockMessageHeaderSize && LengthOrTotal <= S.Size - S.Position)
            Keep(IndexOrCount, S.Position, LengthOrTotal);
        return true;
    }
    // k entries of dword index, word length, bytes; a -1 index or the end of the payload ends them.
    for (int32_t I = 0; I < IndexOrCount && S.Size - S.Position >= BlockEntryHeaderSize; ++I) {
        const int32_t Index = ReadInt(S, BlockEntryEnd);
        if (Index == BlockEntryEnd) break;
        const int32_t BlockLength = ReadWord(S);
        if (BlockLength > S.Size - S.Position) break;
        Keep(Index, S.Position, BlockLength);
        S.Seek(BlockLength, 1);
    }
    return true;
}

// --- Unproven addresses ----------------------------------------------------------------------

namespace {

// Modulo 2^32, right across the wrap of the tick count; a tick taken a little
// earlier on another thread counts as no time at all.
uint32_t Elapsed(uint32_t From, uint32_t To) {
    const uint32_t d = To - From;
    return d > 0x80000000u ? 0 : d;
}

// From the kernel's generator: what an attacker sees of one challenge or
// nonce (its own exchanges) must tell it nothing of the next.
void RandomBytes(void* Out, size_t Size) {
    auto* p = static_cast<uint8_t*>(Out);
    while (Size > 0) {
        const ssize_t n = getrandom(p, Size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        p += n;
        Size -= static_cast<size_t>(n);
    }
}

TMD5Digest RandomDigest() {
    TMD5Digest d;
    RandomBytes(d.data(), d.size());
    return d;
}

} // namespace

TAddressLedger::TEntry* TAddressLedger::FindLocked(uint32_t IP, uint16_t Port, uint32_t Now) {
    auto it = FEntries.find({IP, Port});
    if (it == FEntries.end()) return nullptr;
    if (Elapsed(it->second.LastTick, Now) > EntryLifetimeMs) {
        FEntries.erase(it);
        return nullptr;
    }
    return &it->second;
}

TAddressLedger::TEntry& TAddressLedger::EntryLocked(uint32_t IP, uint16_t Port, uint32_t Now) {
    if (TEntry* e = FindLocked(IP, Port, Now)) {
        e->LastTick = Now;
        return *e;
    }
    if (FEntries.size() >= MaxEntries) {
        std::erase_if(FEntries, [&](const auto& kv) { return Elapsed(kv.second.LastTick, Now) > EntryLifetimeMs; });
        if (FEntries.size() >= MaxEntries) {
            auto idlest = std::max_element(FEntries.begin(), FEntries.end(), [&](const auto& a, const auto& b) {
                return Elapsed(a.second.LastTick, Now) < Elapsed(b.second.LastTick, Now);
            });
            FEntries.erase(idlest);
        }
    }
    TEntry& e = FEntries[{IP, Port}];
    e.LastTick = Now;
    return e;
}

void TAddressLedger::Received(uint32_t IP, uint16_t Port, int64_t Bytes, uint32_t Now) {
    std::lock_guard<std::mutex> g(FLock);
    EntryLocked(IP, Port, Now).Received += std::max<int64_t>(Bytes, 0);
}

bool TAddressLedger::Proven(uint32_t IP, uint16_t Port, uint32_t Now) {
    std::lock_guard<std::mutex> g(FLock);
    const TEntry* e = FindLocked(IP, Port, Now);
    return e && e->Proven;
}

void TAddressLedger::SetPacedRate(int64_t BytesPerSecond) {
    FPacedRate.store(std::max<int64_t>(BytesPerSecond, 1));
}

TAddressLedger::TPace& TAddressLedger::PaceLocked(uint32_t IP, uint32_t Now) {
    auto it = FPaces.find(IP);
    if (it == FPaces.end()) {
        if (FPaces.size() >= MaxEntries) {
            std::erase_if(FPaces,
                          [&](const auto& kv) { return Elapsed(kv.second.WindowTick, Now) >= PaceWindowMs; });
            if (FPaces.size() >= MaxEntries) {
                auto oldest =
                    std::max_element(FPaces.begin(), FPaces.end(), [&](const auto& a, const auto& b) {
                        return Elapsed(a.second.WindowTick, Now) < Elapsed(b.second.WindowTick, Now);
                    });
                FPaces.erase(oldest);
            }
        }
        it = FPaces.emplace(IP, TPace{Now, 0}).first;
    }
    if (Elapsed(it->second.WindowTick, Now) >= PaceWindowMs) it->second = TPace{Now, 0};
    return it->second;
}

int64_t TAddressLedger::AllowanceLocked(const TEntry& E, uint32_t IP, uint32_t Now) {
    if (E.Proven) return std::max<int64_t>(FPacedRate.load() - PaceLocked(IP, Now).Sent, 0);
    return std::max<int64_t>(SendFactor * E.Received - E.Sent, 0);
}

int64_t TAddressLedger::Allowance(uint32_t IP, uint16_t Port, uint32_t Now, bool RequesterProven) {
    if (RequesterProven) return std::numeric_limits<int64_t>::max();
    std::lock_guard<std::mutex> g(FLock);
    const TEntry* e = FindLocked(IP, Port, Now);
    return e ? AllowanceLocked(*e, IP, Now) : 0;
}

bool TAddressLedger::Spend(uint32_t IP, uint16_t Port, int64_t Bytes, uint32_t Now, bool RequesterProven) {
    if (RequesterProven) return true;
    std::lock_guard<std::mutex> g(FLock);
    TEntry& e = EntryLocked(IP, Port, Now);
    if (Bytes > AllowanceLocked(e, IP, Now)) return false;
    if (e.Proven)
        PaceLocked(IP, Now).Sent += Bytes;
    else
        e.Sent += Bytes;
    return true;
}

bool TAddressLedger::TakeChallenge(uint32_t IP, uint16_t Port, uint32_t Now, TMD5Digest& Digest) {
    std::lock_guard<std::mutex> g(FLock);
    TEntry& e = EntryLocked(IP, Port, Now);
    if (e.Proven || (e.Challenged && Elapsed(e.ChallengeTick, Now) < ChallengeRetryMs)) return false;
    if (e.Sent + ChallengeBytes > SendFactor * e.Received) return false;
    e.Sent += ChallengeBytes;
    e.Challenged = true;
    e.ChallengeTick = Now;
    e.Challenge = RandomDigest();
    Digest = e.Challenge;
    return true;
}

bool TAddressLedger::Hold(uint32_t IP, uint16_t Port, std::function<void()> Action, uint32_t Now) {
    std::lock_guard<std::mutex> g(FLock);
    TEntry& e = EntryLocked(IP, Port, Now);
    if (e.Proven) return false;
    e.Held = std::move(Action);
    return true;
}

bool TAddressLedger::Answered(uint32_t IP, uint16_t Port, const TMD5Digest& Digest, uint32_t Now,
                              std::function<void()>& Action) {
    Action = nullptr;
    std::lock_guard<std::mutex> g(FLock);
    TEntry* e = FindLocked(IP, Port, Now);
    if (!e || !e->Challenged || e->Challenge != Digest) return false;
    e->Proven = true;
    e->Challenged = false;
    e->LastTick = Now;
    Action = std::move(e->Held);
    e->Held = nullptr;
    return true;
}

uint64_t DrawExchangeNonce() {
    uint64_t n = 0;
    while (n == 0)
        RandomBytes(&n, sizeof n);
    return n;
}

size_t TAddressLedger::Count() {
    std::lock_guard<std::mutex> g(FLock);
    return FEntries.size();
}
