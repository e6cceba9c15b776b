// The plain stream of a RAR volume set: reads RAR 4 and RAR 5 volumes block
// by block and hands on the equivalent archive without encryption, so that
// libarchive (which decompresses both formats but decrypts neither) reads it
// as if it had been made without a password.
//
// Encrypted headers are decrypted and handed on as plain headers; encrypted
// file data is decrypted on its way through; the flags, salts, encryption
// records and sizes that belong to the encryption are taken out of the
// headers, and their CRCs are computed again. Blocks the reader does not
// need (comments, recovery records, quick-open data) are dropped. Nothing is
// written to disk: the stream is produced piece by piece as libarchive asks.
//
// RAR 4 (2.9 and later): AES-128-CBC; key and IV from 2^18 rounds of SHA-1
// over the password (UTF-16LE), the 8-byte salt and the round number;
// encrypted headers each start with a salt of their own. RAR 5: AES-256-CBC;
// key from PBKDF2-HMAC-SHA256 over the password (UTF-8) with 2^n rounds, and
// from 16 and 32 more rounds the key of the checksums and the password check
// value; encrypted headers each start with their IV. The CBC chain of an
// entry's data goes on across the volumes it is split over.
//
// The stream also records, per entry, what its data must check against: the
// CRC-32 of its header (for RAR 5 possibly turned into a MAC of the CRC by
// the checksum key), and the raw name as stored.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "Unrar.h"

namespace Platform {

// What the stream needs from the volume set.
class IRarVolumes {
public:
    virtual ~IRarVolumes() = default;
    // Up to size bytes of the current volume: the count, 0 at its end, -1 on a read error.
    virtual ssize_t ReadVolume(void* data, size_t size) = 0;
    // Moves size bytes on in the current volume; false when that fails.
    virtual bool SkipVolume(uint64_t size) = 0;
    // Reads size bytes that lie ahead bytes past the current position of the
    // current volume, without moving; false when they are not all there.
    virtual bool PeekVolume(uint64_t ahead, void* data, size_t size) = 0;
    // Opens the volume after the current one: 1 opened, 0 none named,
    // -1 named but not opened.
    virtual int NextVolume() = 0;
    // The password; asked at most once per key cache.
    virtual std::string Password() = 0;
    virtual bool Aborted() const = 0;
};

// What an entry's data must check against, and its name as stored.
struct TRarEntryCheck {
    bool Rar5 = false;
    std::string RawName;      // RAR 4: the 8-bit name (before any Unicode part)
    bool UnicodeName = false; // RAR 4: the name has a Unicode part
    bool Encrypted = false;
    bool HasCrc = false;
    uint32_t Crc = 0;
    bool MacCrc = false; // Crc is the MAC of the data's CRC under HashKey
    std::array<uint8_t, 32> HashKey{};
    bool Verifiable = true; // false: only a MAC'd hash that nobody here checks
    bool Complete = false;  // the entry's last part has been seen
    // Stored entries: the stream hands on the data itself, and takes its
    // CRC-32 on the way (while the bytes are fresh from the cipher), so the
    // reader need not. The header handed on carries no CRC for it then.
    bool StreamCrc = false;
    uint32_t PlainCrc = 0;
    uint64_t PlainBytes = 0; // data bytes the CRC covers
};

// The CRC-32 of data as its RAR 5 header stores it under the checksum key.
uint32_t RarMacCrc(const std::array<uint8_t, 32>& hashKey, uint32_t crc);

// Derived keys, kept for the archive's lifetime: key derivation is slow by
// design, and a header pass followed by the unpack would derive each twice.
class TRarKeyCache {
public:
    struct TRar3Key {
        std::array<uint8_t, 16> Key{};
        std::array<uint8_t, 16> Iv{};
    };
    struct TRar5Key {
        std::array<uint8_t, 32> Key{};
        std::array<uint8_t, 32> HashKey{};
        std::array<uint8_t, 8> Check{};
    };

    // False when the caller has no password (asked once).
    bool HavePassword(IRarVolumes& volumes);
    const TRar3Key& Rar3(const std::string& salt);
    const TRar5Key& Rar5(const std::string& salt, unsigned log2Rounds);

    static TRar3Key DeriveRar3(const std::string& password, const std::string& salt);
    static TRar5Key DeriveRar5(const std::string& password, const std::string& salt, unsigned log2Rounds);

private:
    bool asked_ = false;
    std::string password_;
    std::map<std::string, TRar3Key> rar3_;
    std::map<std::string, TRar5Key> rar5_;
};

class TRarPlainStream {
public:
    // Blocks are handed on in pieces of at most this size.
    static constexpr size_t kPieceSize = 64 * 1024;
    // Rounds of the RAR 5 key derivation, as a power of two; the format allows 24.
    static constexpr unsigned kMaxKdfLog2 = 24;

    TRarPlainStream(IRarVolumes& volumes, TRarKeyCache& keys, unsigned maxKdfLog2 = kMaxKdfLog2);
    ~TRarPlainStream();
    TRarPlainStream(const TRarPlainStream&) = delete;
    TRarPlainStream& operator=(const TRarPlainStream&) = delete;

    // The next piece of the plain stream: its size, with *data valid until
    // the next call; 0 at the end of the set; -1 on a failure (Error()).
    // Moves on to the next volume by itself where the stream needs it.
    ssize_t Read(const void** data);
    // Passes over up to size bytes of unencrypted data without reading them;
    // how many (0 where only reading will do).
    int64_t Skip(int64_t size);
    // After the reader saw an archive's end: whether a further volume follows
    // (1), the set ended (0), or that failed (-1).
    int ContinueSet();

    // The header pass: walks every volume to the end of the set without
    // decrypting or handing on data; totalBytes is the sum of the entries'
    // unpacked sizes.
    TUnrarError Scan(uint64_t& totalBytes, size_t& entryCount);

    TUnrarError Error() const { return error_; }
    const std::string& ErrorText() const { return errorText_; }

    // The n-th entry (0-based) of the set; null when not reached yet.
    const TRarEntryCheck* Entry(size_t n) const;
    // Entries before n will not be asked for again.
    void Forget(size_t n);

private:
    struct TCipher;
    enum class TPhase { Signature, Blocks, AfterEnd, SetEnded, Failed };
    enum class TRead { Full, EndAtStart, Short, Error };

    ssize_t Fail(TUnrarError error, const std::string& text);
    TRead ReadExact(void* data, size_t size);
    bool NextPiece(bool scanning);
    bool Advance();
    bool ReadSignature();
    bool EndWithoutEndBlock();
    bool ReadRar4Block(bool scanning);
    bool ReadRar5Block(bool scanning);
    bool Rar4File(std::string& head, bool scanning);
    bool Rar5File(const std::string& head, uint64_t headFlags, uint64_t extraSize, uint64_t dataSize,
                  size_t fieldsAt, bool scanning);
    void TakeCrc(const uint8_t* data, size_t size);
    bool StartEntryPart(bool continued, bool splitAfter, uint64_t unpSize, bool sizeKnown);
    bool SetRegion(uint64_t partSize, bool encrypted, bool stored, bool splitAfter);
    ssize_t ReadData(const void** data);
    bool CompressedPart(bool splitAfter);
    bool CipherBlock(uint64_t at, uint8_t* out);
    bool PlainAt(uint64_t at, uint8_t* out, size_t size);

    IRarVolumes& volumes_;
    TRarKeyCache& keys_;
    unsigned maxKdfLog2_;

    TPhase phase_ = TPhase::Signature;
    int format_ = 0; // 4 or 5, per volume
    bool headersEncrypted_ = false;
    std::string headerSalt_; // RAR 5: the salt and rounds of this volume's header key
    unsigned headerLog2_ = 0;
    bool endSaysMore_ = false;
    bool joinNext_ = false; // RAR 5: the next volume goes on in the same archive
    bool splitPending_ = false;

    std::string head_; // translated header bytes still to hand on
    size_t headPos_ = 0;

    // The data of the current block.
    uint64_t inLeft_ = 0;  // bytes still to read from the volume
    uint64_t outLeft_ = 0; // plain bytes still to hand on; the rest is dropped
    bool decrypt_ = false;

    // The entry whose parts are being read.
    std::unique_ptr<TCipher> cipher_;
    // Compressed RAR 5 entries: where the next block header of the entry's
    // data lies, and where its last block ends once known.
    static constexpr uint64_t kNoChainEnd = UINT64_MAX;
    uint64_t chainAt_ = 0;
    uint64_t chainEnd_ = kNoChainEnd;
    bool entryStored_ = false;
    uint64_t entryUnpSize_ = 0;
    bool entrySizeKnown_ = true;
    uint64_t entryOut_ = 0; // plain bytes of the entry handed on so far

    std::deque<TRarEntryCheck> entries_;
    size_t firstEntry_ = 0;

    std::vector<uint8_t> in_;
    std::vector<uint8_t> out_;
    TUnrarError error_ = TUnrarError::None;
    std::string errorText_;
};

} // namespace Platform
