#include "RarStream.h"

#include <algorithm>
#include <cstring>
#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/hmac.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

#include "Platform/Base/Crc32.h"
#include "Platform/Base/Text.h"

namespace Platform {

namespace {

constexpr size_t kAesBlock = 16;

// RAR 4 layout.
constexpr uint8_t kRar4Marker[] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
constexpr size_t kRar4BaseSize = 7;
constexpr size_t kRar4SaltSize = 8;
constexpr size_t kRar4FileFixed = 32; // base header and the fixed file fields
constexpr size_t kRar4LargeFixed = 40;
constexpr uint8_t kRar4Mark = 0x72;
constexpr uint8_t kRar4Main = 0x73;
constexpr uint8_t kRar4File = 0x74;
constexpr uint8_t kRar4NewSub = 0x7A;
constexpr uint8_t kRar4EndArc = 0x7B;
constexpr uint16_t kRar4MainPassword = 0x0080;
constexpr uint16_t kRar4SplitBefore = 0x0001;
constexpr uint16_t kRar4SplitAfter = 0x0002;
constexpr uint16_t kRar4Encrypted = 0x0004;
constexpr uint16_t kRar4Large = 0x0100;
constexpr uint16_t kRar4Unicode = 0x0200;
constexpr uint16_t kRar4Salt = 0x0400;
constexpr uint16_t kRar4LongBlock = 0x8000;
constexpr uint16_t kRar4EndNextVolume = 0x0001;
constexpr uint16_t kRar4SkipIfUnknown = 0x4000;
constexpr uint8_t kRar4MethodStore = 0x30;
constexpr uint8_t kRar4AesVersion = 29; // the first unpack version that encrypts with AES
constexpr uint32_t kRar3KdfRounds = 0x40000;

// RAR 5 layout.
constexpr uint8_t kRar5Marker[] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};
constexpr size_t kRar5MaxHeader = 2 * 1024 * 1024;
constexpr size_t kRar5MaxSizeBytes = 3; // a header size below 2 MiB fits three vint bytes
constexpr uint64_t kRar5Main = 1;
constexpr uint64_t kRar5File = 2;
constexpr uint64_t kRar5Service = 3;
constexpr uint64_t kRar5Crypt = 4;
constexpr uint64_t kRar5End = 5;
constexpr uint64_t kRar5HeadExtra = 0x01;
constexpr uint64_t kRar5HeadData = 0x02;
constexpr uint64_t kRar5HeadSkipUnknown = 0x04;
constexpr uint64_t kRar5HeadSplitBefore = 0x08;
constexpr uint64_t kRar5HeadSplitAfter = 0x10;
constexpr uint64_t kRar5FileTime = 0x02;
constexpr uint64_t kRar5FileCrc = 0x04;
constexpr uint64_t kRar5FileSizeUnknown = 0x08;
constexpr uint64_t kRar5CryptCheck = 0x01;
constexpr uint64_t kRar5CryptMac = 0x02;
constexpr uint64_t kRar5EndMore = 0x01;
constexpr uint64_t kRar5RecordCrypt = 1;
constexpr uint64_t kRar5RecordHash = 2;
constexpr size_t kRar5SaltSize = 16;
constexpr size_t kRar5IvSize = 16;
constexpr size_t kRar5CheckSize = 8;
constexpr size_t kRar5CheckSumSize = 4;
// Compressed RAR 5 data is a chain of blocks: flags (bit 6: the last block;
// bits 3..5: the byte count of the size, less one), a check byte, the size.
constexpr uint8_t kRar5BlockLast = 0x40;
constexpr size_t kRar5BlockHeadMax = 5;

uint16_t Le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t Le32(const uint8_t* p) {
    return uint32_t(Le16(p)) | uint32_t(Le16(p + 2)) << 16;
}
const uint8_t* Bytes(const std::string& s, size_t at = 0) {
    return reinterpret_cast<const uint8_t*>(s.data()) + at;
}
void Put16(std::string& s, size_t at, uint16_t v) {
    s[at] = char(v & 0xFF);
    s[at + 1] = char(v >> 8);
}
void Put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s[at + i] = char((v >> (8 * i)) & 0xFF);
}
uint32_t Crc32(const void* data, size_t size) {
    return Crc32Update(0, data, size);
}
uint64_t RoundUp16(uint64_t n) {
    return (n + kAesBlock - 1) / kAesBlock * kAesBlock;
}

// RAR 5 variable-length integers: 7 bits a byte, low first, high bit = more.
bool ReadVint(const std::string& s, size_t& pos, size_t end, uint64_t& value) {
    value = 0;
    for (unsigned shift = 0; pos < end && shift < 64; shift += 7) {
        uint8_t b = uint8_t(s[pos++]);
        value |= uint64_t(b & 0x7F) << shift;
        if (!(b & 0x80)) return true;
    }
    return false;
}
void PutVint(std::string& s, uint64_t v) {
    do {
        uint8_t b = uint8_t(v & 0x7F);
        v >>= 7;
        s.push_back(char(v ? b | 0x80 : b));
    } while (v);
}

} // namespace

uint32_t RarMacCrc(const std::array<uint8_t, 32>& hashKey, uint32_t crc) {
    uint8_t raw[4] = {uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)};
    hmac_sha256_ctx h;
    hmac_sha256_set_key(&h, hashKey.size(), hashKey.data());
    hmac_sha256_update(&h, sizeof raw, raw);
    uint8_t digest[SHA256_DIGEST_SIZE];
    hmac_sha256_digest(&h, sizeof digest, digest);
    uint32_t out = 0;
    for (size_t i = 0; i < sizeof digest; ++i)
        out ^= uint32_t(digest[i]) << ((i & 3) * 8);
    return out;
}

// --- keys --------------------------------------------------------------------

bool TRarKeyCache::HavePassword(IRarVolumes& volumes) {
    if (!asked_) {
        asked_ = true;
        password_ = volumes.Password();
    }
    return !password_.empty();
}

TRarKeyCache::TRar3Key TRarKeyCache::DeriveRar3(const std::string& password, const std::string& salt) {
    std::string raw;
    for (char16_t c : Utf8ToUtf16(password)) {
        raw.push_back(char(c & 0xFF));
        raw.push_back(char(c >> 8));
    }
    raw += salt;
    TRar3Key out;
    sha1_ctx ctx;
    sha1_init(&ctx);
    constexpr uint32_t kIvStep = kRar3KdfRounds / 16;
    for (uint32_t i = 0; i < kRar3KdfRounds; ++i) {
        sha1_update(&ctx, raw.size(), Bytes(raw));
        const uint8_t round[3] = {uint8_t(i), uint8_t(i >> 8), uint8_t(i >> 16)};
        sha1_update(&ctx, sizeof round, round);
        if (i % kIvStep == 0) {
            sha1_ctx snapshot = ctx;
            uint8_t digest[SHA1_DIGEST_SIZE];
            sha1_digest(&snapshot, sizeof digest, digest);
            out.Iv[i / kIvStep] = digest[SHA1_DIGEST_SIZE - 1];
        }
    }
    uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_digest(&ctx, sizeof digest, digest);
    // The key is the first four digest words, each stored low byte first.
    for (size_t w = 0; w < 4; ++w)
        for (size_t b = 0; b < 4; ++b)
            out.Key[w * 4 + b] = digest[w * 4 + 3 - b];
    return out;
}

TRarKeyCache::TRar5Key TRarKeyCache::DeriveRar5(const std::string& password, const std::string& salt,
                                                 unsigned log2Rounds) {
    hmac_sha256_ctx h;
    hmac_sha256_set_key(&h, password.size(), Bytes(password));
    hmac_sha256_update(&h, salt.size(), Bytes(salt));
    const uint8_t blockIndex[4] = {0, 0, 0, 1};
    hmac_sha256_update(&h, sizeof blockIndex, blockIndex);
    uint8_t u[SHA256_DIGEST_SIZE];
    hmac_sha256_digest(&h, sizeof u, u);
    uint8_t f[SHA256_DIGEST_SIZE];
    std::memcpy(f, u, sizeof f);
    // The key after 2^n rounds, the checksum key after 16 more, the check
    // value after another 16: one chain of PBKDF2 sums.
    const uint64_t counts[3] = {(uint64_t(1) << log2Rounds) - 1, 16, 16};
    uint8_t results[3][SHA256_DIGEST_SIZE];
    for (int step = 0; step < 3; ++step) {
        for (uint64_t i = 0; i < counts[step]; ++i) {
            hmac_sha256_update(&h, sizeof u, u);
            hmac_sha256_digest(&h, sizeof u, u);
            for (size_t k = 0; k < sizeof f; ++k)
                f[k] ^= u[k];
        }
        std::memcpy(results[step], f, sizeof f);
    }
    TRar5Key out;
    std::memcpy(out.Key.data(), results[0], out.Key.size());
    std::memcpy(out.HashKey.data(), results[1], out.HashKey.size());
    for (size_t i = 0; i < SHA256_DIGEST_SIZE; ++i)
        out.Check[i % kRar5CheckSize] ^= results[2][i];
    return out;
}

const TRarKeyCache::TRar3Key& TRarKeyCache::Rar3(const std::string& salt) {
    auto it = rar3_.find(salt);
    if (it == rar3_.end()) it = rar3_.emplace(salt, DeriveRar3(password_, salt)).first;
    return it->second;
}

const TRarKeyCache::TRar5Key& TRarKeyCache::Rar5(const std::string& salt, unsigned log2Rounds) {
    std::string id = salt + char(log2Rounds);
    auto it = rar5_.find(id);
    if (it == rar5_.end()) it = rar5_.emplace(id, DeriveRar5(password_, salt, log2Rounds)).first;
    return it->second;
}

// --- decryption ----------------------------------------------------------------

// AES-CBC decryption of one chain; input that does not fill a block waits
// in the carry for the rest of the block. The chain also remembers its first
// IV, the ciphertext block before the current IV and how many bytes it has
// decrypted, so that blocks just behind or ahead of it can be decrypted on
// their own (CBC needs only the block before).
struct TRarPlainStream::TCipher {
    bool Aes256 = false;
    aes128_ctx Ctx128{};
    aes256_ctx Ctx256{};
    uint8_t Iv[kAesBlock]{};
    uint8_t Carry[kAesBlock]{};
    size_t CarryLen = 0;
    uint8_t First[kAesBlock]{};
    uint8_t Prev[kAesBlock]{};
    uint64_t Done = 0;

    TCipher(const uint8_t* key, size_t keySize, const uint8_t* iv) : Aes256(keySize == 32) {
        if (Aes256)
            aes256_set_decrypt_key(&Ctx256, key);
        else
            aes128_set_decrypt_key(&Ctx128, key);
        std::memcpy(Iv, iv, kAesBlock);
        std::memcpy(First, iv, kAesBlock);
    }
    // Whole blocks only.
    void Decrypt(uint8_t* dst, const uint8_t* src, size_t size) {
        if (size >= 2 * kAesBlock)
            std::memcpy(Prev, src + size - 2 * kAesBlock, kAesBlock);
        else if (size == kAesBlock)
            std::memcpy(Prev, Iv, kAesBlock);
        if (Aes256)
            cbc_decrypt(&Ctx256, reinterpret_cast<nettle_cipher_func*>(aes256_decrypt), kAesBlock, Iv, size, dst,
                        src);
        else
            cbc_decrypt(&Ctx128, reinterpret_cast<nettle_cipher_func*>(aes128_decrypt), kAesBlock, Iv, size, dst,
                        src);
        Done += size;
    }
    // One block with the given IV, leaving the chain as it is.
    void DecryptOne(const uint8_t* iv, const uint8_t* src, uint8_t* dst) const {
        if (Aes256)
            aes256_decrypt(&Ctx256, kAesBlock, dst, src);
        else
            aes128_decrypt(&Ctx128, kAesBlock, dst, src);
        for (size_t i = 0; i < kAesBlock; ++i)
            dst[i] ^= iv[i];
    }
};

// --- the stream ----------------------------------------------------------------

TRarPlainStream::TRarPlainStream(IRarVolumes& volumes, TRarKeyCache& keys, unsigned maxKdfLog2)
    : volumes_(volumes), keys_(keys), maxKdfLog2_(std::min(maxKdfLog2, kMaxKdfLog2)), in_(kPieceSize + kAesBlock),
      out_(kPieceSize + kAesBlock) {}

TRarPlainStream::~TRarPlainStream() = default;

ssize_t TRarPlainStream::Fail(TUnrarError error, const std::string& text) {
    if (phase_ != TPhase::Failed) {
        error_ = error;
        errorText_ = text;
        phase_ = TPhase::Failed;
    }
    return -1;
}

const TRarEntryCheck* TRarPlainStream::Entry(size_t n) const {
    if (n < firstEntry_ || n - firstEntry_ >= entries_.size()) return nullptr;
    return &entries_[n - firstEntry_];
}

void TRarPlainStream::Forget(size_t n) {
    while (firstEntry_ < n && !entries_.empty()) {
        entries_.pop_front();
        ++firstEntry_;
    }
}

TRarPlainStream::TRead TRarPlainStream::ReadExact(void* data, size_t size) {
    auto* p = static_cast<uint8_t*>(data);
    size_t got = 0;
    while (got < size) {
        ssize_t n = volumes_.ReadVolume(p + got, size - got);
        if (n < 0) {
            Fail(TUnrarError::BadData, "cannot read the volume");
            return TRead::Error;
        }
        if (n == 0) return got == 0 ? TRead::EndAtStart : TRead::Short;
        got += size_t(n);
    }
    return TRead::Full;
}

ssize_t TRarPlainStream::Read(const void** data) {
    for (;;) {
        if (phase_ == TPhase::Failed) return -1;
        if (volumes_.Aborted()) return Fail(TUnrarError::Aborted, "aborted");
        if (headPos_ < head_.size()) {
            size_t n = std::min(head_.size() - headPos_, kPieceSize);
            std::memcpy(out_.data(), head_.data() + headPos_, n);
            headPos_ += n;
            *data = out_.data();
            return ssize_t(n);
        }
        if (inLeft_ > 0) {
            ssize_t n = ReadData(data);
            if (n != 0) return n;
            continue;
        }
        if (phase_ == TPhase::SetEnded) return 0;
        if (!NextPiece(false)) return phase_ == TPhase::SetEnded ? 0 : -1;
    }
}

int64_t TRarPlainStream::Skip(int64_t size) {
    if (phase_ == TPhase::Failed || size <= 0 || headPos_ < head_.size() || decrypt_ || inLeft_ == 0) return 0;
    uint64_t n = std::min<uint64_t>({uint64_t(size), inLeft_, outLeft_});
    if (n == 0 || !volumes_.SkipVolume(n)) return 0;
    // Data passed over is not checked by anyone: the entry's CRC no longer
    // stands for what was read.
    if (!entries_.empty()) entries_.back().StreamCrc = false;
    inLeft_ -= n;
    outLeft_ -= n;
    entryOut_ += n;
    return int64_t(n);
}

int TRarPlainStream::ContinueSet() {
    if (phase_ == TPhase::Failed) return -1;
    if (phase_ == TPhase::SetEnded) return 0;
    if (phase_ == TPhase::AfterEnd && headPos_ >= head_.size() && inLeft_ == 0) {
        if (!Advance()) return -1;
        return phase_ == TPhase::SetEnded ? 0 : 1;
    }
    // The reader stopped before the stream did: what is left is more archive.
    return 1;
}

ssize_t TRarPlainStream::ReadData(const void** data) {
    size_t want = size_t(std::min<uint64_t>(inLeft_, kPieceSize));
    if (!decrypt_) {
        ssize_t n = volumes_.ReadVolume(in_.data(), want);
        if (n < 0) return Fail(TUnrarError::BadData, "cannot read the volume");
        if (n == 0) return Fail(TUnrarError::BadData, "the volume is truncated");
        inLeft_ -= uint64_t(n);
        size_t give = size_t(std::min<uint64_t>(uint64_t(n), outLeft_));
        outLeft_ -= give;
        entryOut_ += give;
        *data = in_.data();
        TakeCrc(in_.data(), give);
        return ssize_t(give);
    }
    TCipher& c = *cipher_;
    std::memcpy(in_.data(), c.Carry, c.CarryLen);
    ssize_t n = volumes_.ReadVolume(in_.data() + c.CarryLen, want);
    if (n < 0) return Fail(TUnrarError::BadData, "cannot read the volume");
    if (n == 0) return Fail(TUnrarError::BadData, "the volume is truncated");
    inLeft_ -= uint64_t(n);
    size_t total = c.CarryLen + size_t(n);
    size_t whole = total / kAesBlock * kAesBlock;
    c.Decrypt(out_.data(), in_.data(), whole);
    c.CarryLen = total - whole;
    std::memcpy(c.Carry, in_.data() + whole, c.CarryLen);
    if (inLeft_ == 0 && !splitPending_ && c.CarryLen != 0)
        return Fail(TUnrarError::BadData, "encrypted data does not end on a block");
    size_t give = size_t(std::min<uint64_t>(whole, outLeft_));
    outLeft_ -= give;
    entryOut_ += give;
    *data = out_.data();
    TakeCrc(out_.data(), give);
    return ssize_t(give);
}

// Reads the next block (moving on to the next volume where one ends), and
// leaves its translation in head_ and its data in the region fields. False
// at the end of the set (phase SetEnded) or on a failure.
bool TRarPlainStream::NextPiece(bool scanning) {
    head_.clear();
    headPos_ = 0;
    switch (phase_) {
    case TPhase::Signature:
        return ReadSignature();
    case TPhase::Blocks:
        return format_ == 5 ? ReadRar5Block(scanning) : ReadRar4Block(scanning);
    case TPhase::AfterEnd:
        return Advance() && phase_ != TPhase::SetEnded;
    default:
        return false;
    }
}

bool TRarPlainStream::Advance() {
    // Named volumes are read to the last one; the archive's own word that
    // more follow makes a missing one an error.
    const bool expected = splitPending_ || endSaysMore_;
    int r = volumes_.NextVolume();
    if (r < 0) return Fail(TUnrarError::OpenError, "cannot open the next volume"), false;
    if (r == 0) {
        if (expected) return Fail(TUnrarError::OpenError, "the next volume is missing"), false;
        phase_ = TPhase::SetEnded;
        return true;
    }
    phase_ = TPhase::Signature;
    endSaysMore_ = false;
    headersEncrypted_ = false;
    return true;
}

bool TRarPlainStream::ReadSignature() {
    uint8_t sig[sizeof kRar5Marker];
    TRead r = ReadExact(sig, sizeof kRar4Marker);
    if (r == TRead::Error) return false;
    if (r != TRead::Full) return Fail(TUnrarError::BadArchive, "not a RAR volume"), false;
    int format = 0;
    if (std::memcmp(sig, kRar4Marker, sizeof kRar4Marker) == 0) {
        format = 4;
    } else if (std::memcmp(sig, kRar5Marker, sizeof kRar4Marker) == 0) {
        if (ReadExact(sig + sizeof kRar4Marker, 1) != TRead::Full || sig[sizeof kRar4Marker] != 0)
            return Fail(TUnrarError::BadArchive, "not a RAR volume"), false;
        format = 5;
    } else {
        return Fail(TUnrarError::BadArchive, "not a RAR volume"), false;
    }
    if (format_ != 0 && format != format_)
        return Fail(TUnrarError::BadArchive, "the volumes are of different formats"), false;
    format_ = format;
    if (!(joinNext_ && format == 5))
        head_.assign(reinterpret_cast<const char*>(sig), format == 5 ? sizeof kRar5Marker : sizeof kRar4Marker);
    joinNext_ = false;
    phase_ = TPhase::Blocks;
    return true;
}

void TRarPlainStream::TakeCrc(const uint8_t* data, size_t size) {
    if (size == 0 || entries_.empty()) return;
    TRarEntryCheck& entry = entries_.back();
    if (!entry.StreamCrc) return;
    entry.PlainCrc = Crc32Update(entry.PlainCrc, data, size);
    entry.PlainBytes += size;
}

bool TRarPlainStream::StartEntryPart(bool continued, bool splitAfter, uint64_t unpSize, bool sizeKnown) {
    if (continued != splitPending_)
        return Fail(TUnrarError::BadArchive,
                    continued ? "an entry continues that did not start" : "a split entry does not continue"),
               false;
    if (!continued) {
        entries_.emplace_back();
        cipher_.reset();
        chainAt_ = 0;
        chainEnd_ = kNoChainEnd;
        entryOut_ = 0;
        entryUnpSize_ = unpSize;
        entrySizeKnown_ = sizeKnown;
    }
    splitPending_ = splitAfter;
    entries_.back().Complete = !splitAfter;
    return true;
}

// The data region of an entry part: partSize bytes in the volume; what is
// handed on is the plain data less the cipher's padding where the reader
// would take the padding for data (stored entries).
bool TRarPlainStream::SetRegion(uint64_t partSize, bool encrypted, bool stored, bool splitAfter) {
    inLeft_ = partSize;
    decrypt_ = encrypted;
    uint64_t out = partSize;
    if (encrypted) {
        uint64_t total = cipher_->CarryLen + partSize;
        if (splitAfter) {
            out = total / kAesBlock * kAesBlock;
        } else {
            if (total % kAesBlock != 0) return Fail(TUnrarError::BadData, "encrypted data does not end on a block"), false;
            out = total;
        }
        if (stored) {
            if (!entrySizeKnown_) return Fail(TUnrarError::UnsupportedEntry, "encrypted entry of unknown size"), false;
            uint64_t left = entryUnpSize_ > entryOut_ ? entryUnpSize_ - entryOut_ : 0;
            out = std::min(out, left);
            if (!splitAfter && out < left) return Fail(TUnrarError::BadData, "an encrypted entry is short"), false;
        }
    }
    outLeft_ = out;
    return true;
}

// A volume that ends where a block would start, after an entry's last part:
// the archive simply ends there (some writers leave the end block out). The
// reader is handed the end block that would have stood there. An entry that
// says it goes on, or a volume that ends inside a block, is still truncated.
bool TRarPlainStream::EndWithoutEndBlock() {
    std::string head;
    if (format_ == 5) {
        std::string body;
        PutVint(body, kRar5End);
        PutVint(body, kRar5HeadSkipUnknown);
        PutVint(body, 0); // no volume follows
        std::string sized;
        PutVint(sized, body.size());
        sized += body;
        head.assign(4, '\0');
        head += sized;
        Put32(head, 0, Crc32(sized.data(), sized.size()));
    } else {
        head.assign(kRar4BaseSize, '\0');
        head[2] = char(kRar4EndArc);
        Put16(head, 3, kRar4SkipIfUnknown);
        Put16(head, 5, uint16_t(kRar4BaseSize));
        Put16(head, 0, uint16_t(Crc32(head.data() + 2, head.size() - 2) & 0xFFFF));
    }
    endSaysMore_ = false;
    joinNext_ = false;
    head_ = std::move(head);
    phase_ = TPhase::AfterEnd;
    return true;
}

// --- RAR 4 ---------------------------------------------------------------------

bool TRarPlainStream::ReadRar4Block(bool scanning) {
    std::string head;
    std::unique_ptr<TCipher> headCipher;
    if (headersEncrypted_) {
        std::string salt(kRar4SaltSize, '\0');
        TRead r = ReadExact(salt.data(), salt.size());
        if (r == TRead::Error) return false;
        if (r == TRead::EndAtStart && !splitPending_) return EndWithoutEndBlock();
        if (r != TRead::Full) return Fail(TUnrarError::BadData, "the volume is truncated"), false;
        const TRarKeyCache::TRar3Key& key = keys_.Rar3(salt);
        headCipher = std::make_unique<TCipher>(key.Key.data(), key.Key.size(), key.Iv.data());
        uint8_t block[kAesBlock];
        if (ReadExact(block, sizeof block) != TRead::Full)
            return Fail(TUnrarError::BadData, "the volume is truncated"), false;
        head.resize(kAesBlock);
        headCipher->Decrypt(reinterpret_cast<uint8_t*>(head.data()), block, sizeof block);
        size_t size = Le16(Bytes(head, 5));
        if (size < kRar4BaseSize) return Fail(TUnrarError::BadPassword, "wrong password, or a damaged header"), false;
        std::string rest(RoundUp16(size) - kAesBlock, '\0');
        if (!rest.empty()) {
            if (ReadExact(rest.data(), rest.size()) != TRead::Full)
                return Fail(TUnrarError::BadData, "the volume is truncated"), false;
            head.resize(kAesBlock + rest.size());
            headCipher->Decrypt(reinterpret_cast<uint8_t*>(head.data()) + kAesBlock, Bytes(rest), rest.size());
        }
        head.resize(size);
        if ((Crc32(head.data() + 2, size - 2) & 0xFFFF) != Le16(Bytes(head)))
            return Fail(TUnrarError::BadPassword, "wrong password, or a damaged header"), false;
    } else {
        head.resize(kRar4BaseSize);
        TRead r = ReadExact(head.data(), kRar4BaseSize);
        if (r == TRead::Error) return false;
        if (r == TRead::EndAtStart && !splitPending_) return EndWithoutEndBlock();
        if (r != TRead::Full) return Fail(TUnrarError::BadData, "the volume is truncated"), false;
        size_t size = Le16(Bytes(head, 5));
        if (size < kRar4BaseSize) return Fail(TUnrarError::BadArchive, "damaged header"), false;
        head.resize(size);
        if (size > kRar4BaseSize && ReadExact(head.data() + kRar4BaseSize, size - kRar4BaseSize) != TRead::Full)
            return Fail(TUnrarError::BadData, "the volume is truncated"), false;
    }
    const uint8_t type = uint8_t(head[2]);
    const uint16_t flags = Le16(Bytes(head, 3));
    const bool checked = type == kRar4Main || type == kRar4File || type == kRar4NewSub || type == kRar4EndArc;
    if (checked && !headersEncrypted_ && (Crc32(head.data() + 2, head.size() - 2) & 0xFFFF) != Le16(Bytes(head)))
        return Fail(TUnrarError::BadArchive, "header CRC error"), false;

    switch (type) {
    case kRar4Mark:
        return Fail(TUnrarError::BadArchive, "damaged header"), false;
    case kRar4Main:
        if (flags & kRar4MainPassword) {
            headersEncrypted_ = true;
            if (!keys_.HavePassword(volumes_))
                return Fail(TUnrarError::MissingPassword, "encrypted headers and no password"), false;
            Put16(head, 3, uint16_t(flags & ~kRar4MainPassword));
            Put16(head, 0, uint16_t(Crc32(head.data() + 2, head.size() - 2) & 0xFFFF));
        }
        head_ = std::move(head);
        return true;
    case kRar4File:
        return Rar4File(head, scanning);
    case kRar4EndArc:
        endSaysMore_ = (flags & kRar4EndNextVolume) != 0;
        head_ = std::move(head);
        phase_ = TPhase::AfterEnd;
        return true;
    default: {
        // Comments, recovery records and the like: not needed, dropped.
        uint64_t added = 0;
        if (flags & kRar4LongBlock) {
            if (head.size() < kRar4BaseSize + 4) return Fail(TUnrarError::BadArchive, "damaged header"), false;
            added = Le32(Bytes(head, 7));
            if (type == kRar4NewSub && (flags & kRar4Large) && head.size() >= kRar4LargeFixed)
                added |= uint64_t(Le32(Bytes(head, 32))) << 32;
        }
        inLeft_ = added;
        outLeft_ = 0;
        decrypt_ = false;
        return true;
    }
    }
}

bool TRarPlainStream::Rar4File(std::string& head, bool scanning) {
    const uint16_t flags = Le16(Bytes(head, 3));
    const bool large = flags & kRar4Large;
    const size_t fixed = large ? kRar4LargeFixed : kRar4FileFixed;
    if (head.size() < fixed) return Fail(TUnrarError::BadArchive, "damaged file header"), false;
    uint64_t packSize = Le32(Bytes(head, 7));
    uint64_t unpSize = Le32(Bytes(head, 11));
    if (large) {
        packSize |= uint64_t(Le32(Bytes(head, 32))) << 32;
        unpSize |= uint64_t(Le32(Bytes(head, 36))) << 32;
    }
    const uint32_t crc = Le32(Bytes(head, 16));
    const uint8_t unpVersion = uint8_t(head[24]);
    const uint8_t method = uint8_t(head[25]);
    const size_t nameSize = Le16(Bytes(head, 26));
    const size_t saltAt = fixed + nameSize;
    const bool hasSalt = flags & kRar4Salt;
    if (head.size() < saltAt + (hasSalt ? kRar4SaltSize : 0))
        return Fail(TUnrarError::BadArchive, "damaged file header"), false;
    const bool encrypted = flags & kRar4Encrypted;
    const bool continued = flags & kRar4SplitBefore;
    const bool splitAfter = flags & kRar4SplitAfter;

    if (!StartEntryPart(continued, splitAfter, unpSize, true)) return false;
    TRarEntryCheck& entry = entries_.back();
    if (!continued) {
        entry.RawName = head.substr(fixed, nameSize);
        entry.UnicodeName = (flags & kRar4Unicode) != 0;
        if (entry.UnicodeName) entry.RawName = entry.RawName.substr(0, entry.RawName.find('\0'));
        entry.Encrypted = encrypted;
        entryStored_ = method == kRar4MethodStore;
        entry.StreamCrc = entryStored_;
    }
    // Every part carries the CRC of the whole entry's data; the last one counts.
    entry.HasCrc = true;
    entry.Crc = crc;

    if (scanning) {
        inLeft_ = packSize;
        outLeft_ = 0;
        decrypt_ = false;
        return true;
    }
    if (encrypted) {
        if (unpVersion < kRar4AesVersion)
            return Fail(TUnrarError::UnsupportedEntry, "an entry of an old encryption method"), false;
        if (!keys_.HavePassword(volumes_))
            return Fail(TUnrarError::MissingPassword, "an encrypted entry and no password"), false;
        if (!cipher_) {
            std::string salt = hasSalt ? head.substr(saltAt, kRar4SaltSize) : std::string();
            const TRarKeyCache::TRar3Key& key = keys_.Rar3(salt);
            cipher_ = std::make_unique<TCipher>(key.Key.data(), key.Key.size(), key.Iv.data());
        }
    }
    if (!SetRegion(packSize, encrypted, entryStored_, splitAfter)) return false;

    // The same header without what belongs to the encryption.
    if (encrypted || hasSalt) {
        if (hasSalt) head.erase(saltAt, kRar4SaltSize);
        Put16(head, 3, uint16_t(flags & ~(kRar4Encrypted | kRar4Salt)));
        Put32(head, 7, uint32_t(outLeft_));
        if (large)
            Put32(head, 32, uint32_t(outLeft_ >> 32));
        else if (outLeft_ >> 32)
            return Fail(TUnrarError::BadArchive, "damaged file header"), false;
        Put16(head, 5, uint16_t(head.size()));
        Put16(head, 0, uint16_t(Crc32(head.data() + 2, head.size() - 2) & 0xFFFF));
    }
    head_ = std::move(head);
    return true;
}

// --- RAR 5 ---------------------------------------------------------------------

bool TRarPlainStream::ReadRar5Block(bool scanning) {
    std::string head;
    const TUnrarError badHeader = headersEncrypted_ ? TUnrarError::BadPassword : TUnrarError::BadArchive;
    const char* badText = headersEncrypted_ ? "wrong password, or a damaged header" : "damaged header";
    size_t sizeAt = 4, bodyAt = 0;
    uint64_t size = 0;
    if (headersEncrypted_) {
        uint8_t iv[kRar5IvSize];
        TRead r = ReadExact(iv, sizeof iv);
        if (r == TRead::Error) return false;
        if (r == TRead::EndAtStart && !splitPending_) return EndWithoutEndBlock();
        if (r != TRead::Full) return Fail(TUnrarError::BadData, "the volume is truncated"), false;
        const TRarKeyCache::TRar5Key& key = keys_.Rar5(headerSalt_, headerLog2_);
        TCipher cipher(key.Key.data(), key.Key.size(), iv);
        uint8_t block[kAesBlock];
        if (ReadExact(block, sizeof block) != TRead::Full)
            return Fail(TUnrarError::BadData, "the volume is truncated"), false;
        head.resize(kAesBlock);
        cipher.Decrypt(reinterpret_cast<uint8_t*>(head.data()), block, sizeof block);
        size_t pos = sizeAt;
        if (!ReadVint(head, pos, sizeAt + kRar5MaxSizeBytes, size) || size == 0 || size > kRar5MaxHeader)
            return Fail(badHeader, badText), false;
        bodyAt = pos;
        uint64_t total = bodyAt + size;
        std::string rest(RoundUp16(total) - kAesBlock, '\0');
        if (!rest.empty()) {
            if (ReadExact(rest.data(), rest.size()) != TRead::Full)
                return Fail(TUnrarError::BadData, "the volume is truncated"), false;
            head.resize(kAesBlock + rest.size());
            cipher.Decrypt(reinterpret_cast<uint8_t*>(head.data()) + kAesBlock, Bytes(rest), rest.size());
        }
        head.resize(size_t(total));
    } else {
        head.resize(sizeAt);
        TRead r = ReadExact(head.data(), sizeAt);
        if (r == TRead::Error) return false;
        if (r == TRead::EndAtStart && !splitPending_) return EndWithoutEndBlock();
        if (r != TRead::Full) return Fail(TUnrarError::BadData, "the volume is truncated"), false;
        for (size_t i = 0;; ++i) {
            char b = 0;
            if (ReadExact(&b, 1) != TRead::Full) return Fail(TUnrarError::BadData, "the volume is truncated"), false;
            head.push_back(b);
            if (!(uint8_t(b) & 0x80)) break;
            if (i + 1 == kRar5MaxSizeBytes) return Fail(badHeader, badText), false;
        }
        size_t pos = sizeAt;
        ReadVint(head, pos, head.size(), size);
        if (size == 0 || size > kRar5MaxHeader) return Fail(badHeader, badText), false;
        bodyAt = pos;
        head.resize(bodyAt + size_t(size));
        if (ReadExact(head.data() + bodyAt, size_t(size)) != TRead::Full)
            return Fail(TUnrarError::BadData, "the volume is truncated"), false;
    }
    if (Crc32(head.data() + sizeAt, head.size() - sizeAt) != Le32(Bytes(head))) return Fail(badHeader, badText), false;

    const size_t end = head.size();
    size_t pos = bodyAt;
    uint64_t type = 0, headFlags = 0, extraSize = 0, dataSize = 0;
    if (!ReadVint(head, pos, end, type) || !ReadVint(head, pos, end, headFlags))
        return Fail(TUnrarError::BadArchive, "damaged header"), false;
    if ((headFlags & kRar5HeadExtra) && !ReadVint(head, pos, end, extraSize))
        return Fail(TUnrarError::BadArchive, "damaged header"), false;
    if ((headFlags & kRar5HeadData) && !ReadVint(head, pos, end, dataSize))
        return Fail(TUnrarError::BadArchive, "damaged header"), false;
    if (extraSize > end - pos) return Fail(TUnrarError::BadArchive, "damaged header"), false;

    switch (type) {
    case kRar5Crypt: {
        uint64_t version = 0, cryptFlags = 0;
        if (!ReadVint(head, pos, end, version) || !ReadVint(head, pos, end, cryptFlags) ||
            end - pos < 1 + kRar5SaltSize)
            return Fail(TUnrarError::BadArchive, "damaged header"), false;
        if (version != 0) return Fail(TUnrarError::UnsupportedEntry, "unknown encryption"), false;
        unsigned log2 = uint8_t(head[pos]);
        if (log2 > maxKdfLog2_) return Fail(TUnrarError::UnsupportedEntry, "too many key rounds"), false;
        headerSalt_ = head.substr(pos + 1, kRar5SaltSize);
        headerLog2_ = log2;
        pos += 1 + kRar5SaltSize;
        if (!keys_.HavePassword(volumes_))
            return Fail(TUnrarError::MissingPassword, "encrypted headers and no password"), false;
        const TRarKeyCache::TRar5Key& key = keys_.Rar5(headerSalt_, headerLog2_);
        if ((cryptFlags & kRar5CryptCheck) && end - pos >= kRar5CheckSize + kRar5CheckSumSize) {
            uint8_t sum[SHA256_DIGEST_SIZE];
            sha256_ctx s;
            sha256_init(&s);
            sha256_update(&s, kRar5CheckSize, Bytes(head, pos));
            sha256_digest(&s, sizeof sum, sum);
            // A check value damaged itself says nothing about the password.
            if (std::memcmp(sum, Bytes(head, pos + kRar5CheckSize), kRar5CheckSumSize) == 0 &&
                std::memcmp(key.Check.data(), Bytes(head, pos), kRar5CheckSize) != 0)
                return Fail(TUnrarError::BadPassword, "wrong password"), false;
        }
        headersEncrypted_ = true;
        return true;
    }
    case kRar5Main:
        head_ = std::move(head);
        return true;
    case kRar5File:
        return Rar5File(head, headFlags, extraSize, dataSize, pos, scanning);
    case kRar5End: {
        uint64_t endFlags = 0;
        if (!ReadVint(head, pos, end, endFlags)) return Fail(TUnrarError::BadArchive, "damaged header"), false;
        endSaysMore_ = (endFlags & kRar5EndMore) != 0;
        // libarchive reads a RAR 5 set that goes on as one archive: from
        // the last data of one volume straight on to the main header of the
        // next. The end of such a volume and the next one's signature are
        // left out.
        joinNext_ = endSaysMore_;
        if (!joinNext_) head_ = std::move(head);
        phase_ = TPhase::AfterEnd;
        return true;
    }
    default:
        if (type != kRar5Service && !(headFlags & kRar5HeadSkipUnknown))
            return Fail(TUnrarError::BadArchive, "unknown header"), false;
        // Comments, quick-open data, recovery records: not needed, dropped.
        inLeft_ = dataSize;
        outLeft_ = 0;
        decrypt_ = false;
        return true;
    }
}

bool TRarPlainStream::Rar5File(const std::string& head, uint64_t headFlags, uint64_t extraSize,
                               uint64_t dataSize, size_t fieldsAt, bool scanning) {
    const size_t end = head.size();
    const size_t extraAt = end - size_t(extraSize);
    size_t pos = fieldsAt;
    uint64_t fileFlags = 0, unpSize = 0, attributes = 0, compression = 0, hostOs = 0, nameSize = 0;
    auto bad = [this] { return Fail(TUnrarError::BadArchive, "damaged file header"), false; };
    if (!ReadVint(head, pos, extraAt, fileFlags) || !ReadVint(head, pos, extraAt, unpSize) ||
        !ReadVint(head, pos, extraAt, attributes))
        return bad();
    const size_t timeAt = pos;
    if (fileFlags & kRar5FileTime) pos += 4;
    const size_t crcAt = pos;
    if (fileFlags & kRar5FileCrc) pos += 4;
    if (pos > extraAt) return bad();
    if (!ReadVint(head, pos, extraAt, compression) || !ReadVint(head, pos, extraAt, hostOs) ||
        !ReadVint(head, pos, extraAt, nameSize) || nameSize > extraAt - pos)
        return bad();
    const size_t nameAt = pos;
    pos += size_t(nameSize);
    if (pos != extraAt) return bad();

    // The extra records: the encryption record goes; the others stay, but
    // for a MAC'd checksum its hash record goes too (the reader would take
    // the MAC for the hash).
    struct TRecord {
        uint64_t Type;
        size_t At, Size, DataAt;
    };
    std::vector<TRecord> records;
    for (size_t at = extraAt; at < end;) {
        size_t p = at;
        uint64_t recSize = 0, recType = 0;
        if (!ReadVint(head, p, end, recSize) || recSize > end - p) return bad();
        size_t recEnd = p + size_t(recSize);
        if (!ReadVint(head, p, recEnd, recType)) return bad();
        records.push_back({recType, at, recEnd - at, p});
        at = recEnd;
    }
    const bool continued = headFlags & kRar5HeadSplitBefore;
    const bool splitAfter = headFlags & kRar5HeadSplitAfter;
    const bool sizeKnown = !(fileFlags & kRar5FileSizeUnknown);
    if (!StartEntryPart(continued, splitAfter, unpSize, sizeKnown)) return false;
    TRarEntryCheck& entry = entries_.back();
    entry.Rar5 = true;
    const bool stored = ((compression >> 7) & 7) == 0;
    if (!continued) {
        entry.RawName = head.substr(nameAt, size_t(nameSize));
        entryStored_ = stored;
        entry.StreamCrc = stored;
    }
    if (fileFlags & kRar5FileCrc) {
        entry.HasCrc = true;
        entry.Crc = Le32(Bytes(head, crcAt));
    }

    const TRecord* crypt = nullptr;
    bool hasHash = false;
    for (const TRecord& r : records) {
        if (r.Type == kRar5RecordCrypt) crypt = &r;
        if (r.Type == kRar5RecordHash) hasHash = true;
    }
    bool mac = false;
    if (crypt) {
        entry.Encrypted = true;
        size_t p = crypt->DataAt, recEnd = crypt->At + crypt->Size;
        uint64_t version = 0, cryptFlags = 0;
        if (!ReadVint(head, p, recEnd, version) || !ReadVint(head, p, recEnd, cryptFlags) ||
            recEnd - p < 1 + kRar5SaltSize + kRar5IvSize)
            return bad();
        if (version != 0) return Fail(TUnrarError::UnsupportedEntry, "unknown encryption"), false;
        unsigned log2 = uint8_t(head[p]);
        std::string salt = head.substr(p + 1, kRar5SaltSize);
        const uint8_t* iv = Bytes(head, p + 1 + kRar5SaltSize);
        p += 1 + kRar5SaltSize + kRar5IvSize;
        mac = (cryptFlags & kRar5CryptMac) != 0;
        if (log2 > maxKdfLog2_) return Fail(TUnrarError::UnsupportedEntry, "too many key rounds"), false;
        if (!scanning) {
            if (!keys_.HavePassword(volumes_))
                return Fail(TUnrarError::MissingPassword, "an encrypted entry and no password"), false;
            const TRarKeyCache::TRar5Key& key = keys_.Rar5(salt, log2);
            if ((cryptFlags & kRar5CryptCheck) && recEnd - p >= kRar5CheckSize &&
                std::memcmp(key.Check.data(), Bytes(head, p), kRar5CheckSize) != 0)
                return Fail(TUnrarError::BadPassword, "wrong password"), false;
            if (mac) {
                entry.MacCrc = true;
                entry.HashKey = key.HashKey;
            }
            if (!cipher_) cipher_ = std::make_unique<TCipher>(key.Key.data(), key.Key.size(), iv);
        }
        if (mac && hasHash && !entry.HasCrc) entry.Verifiable = false;
    }

    if (scanning) {
        inLeft_ = dataSize;
        outLeft_ = 0;
        decrypt_ = false;
        return true;
    }
    if (!SetRegion(dataSize, crypt != nullptr, entryStored_, splitAfter)) return false;
    // libarchive reads compressed data to its declared size and would take
    // the cipher's padding after the last block for another block: the data
    // handed on ends with the last block, also when that lies in an earlier
    // part of a split entry.
    if (crypt && !entryStored_ && !CompressedPart(splitAfter)) return false;
    // A middle part that brings no whole cipher block hands nothing on, and
    // libarchive loses its place in a compressed block over an empty part:
    // such a part is left out (its bytes still go through the cipher).
    if (continued && splitAfter && outLeft_ == 0) return true;
    // A stored entry's CRC is the stream's to check (above); libarchive would
    // take it a second time.
    const bool dropCrc = mac || entryStored_;
    if (!crypt && !(dropCrc && (fileFlags & kRar5FileCrc))) {
        head_ = head;
        return true;
    }

    // The same header without what belongs to the encryption.
    std::string fields;
    PutVint(fields, dropCrc ? fileFlags & ~kRar5FileCrc : fileFlags);
    PutVint(fields, unpSize);
    PutVint(fields, attributes);
    if (fileFlags & kRar5FileTime) fields.append(head, timeAt, 4);
    if ((fileFlags & kRar5FileCrc) && !dropCrc) fields.append(head, crcAt, 4);
    PutVint(fields, compression);
    PutVint(fields, hostOs);
    PutVint(fields, nameSize);
    fields.append(head, nameAt, size_t(nameSize));
    std::string extra;
    for (const TRecord& r : records) {
        if (r.Type == kRar5RecordCrypt || (mac && r.Type == kRar5RecordHash)) continue;
        extra.append(head, r.At, r.Size);
    }
    uint64_t newFlags = headFlags & ~(kRar5HeadExtra | kRar5HeadData);
    if (!extra.empty()) newFlags |= kRar5HeadExtra;
    if (headFlags & kRar5HeadData) newFlags |= kRar5HeadData;
    std::string body;
    PutVint(body, kRar5File);
    PutVint(body, newFlags);
    if (!extra.empty()) PutVint(body, extra.size());
    if (headFlags & kRar5HeadData) PutVint(body, outLeft_);
    body += fields;
    body += extra;
    std::string sized;
    PutVint(sized, body.size());
    sized += body;
    head_.assign(4, '\0');
    head_ += sized;
    Put32(head_, 0, Crc32(sized.data(), sized.size()));
    return true;
}

// The ciphertext block that starts at entry offset at: one of the two the
// chain has just decrypted, or one ahead of it (in the carry and the data of
// the current part, which lies ahead in the current volume).
bool TRarPlainStream::CipherBlock(uint64_t at, uint8_t* out) {
    const TCipher& c = *cipher_;
    if (at + kAesBlock == c.Done) {
        std::memcpy(out, c.Iv, kAesBlock);
        return true;
    }
    if (at + 2 * kAesBlock == c.Done) {
        std::memcpy(out, c.Prev, kAesBlock);
        return true;
    }
    if (at < c.Done) return false;
    size_t have = 0;
    if (at - c.Done < c.CarryLen) {
        have = std::min<size_t>(kAesBlock, c.CarryLen - size_t(at - c.Done));
        std::memcpy(out, c.Carry + (at - c.Done), have);
    }
    const uint64_t ahead = at + have - c.Done - c.CarryLen;
    return have == kAesBlock || volumes_.PeekVolume(ahead, out + have, kAesBlock - have);
}

// Plain bytes of the entry's data at entry offset at, decrypted on the side.
bool TRarPlainStream::PlainAt(uint64_t at, uint8_t* out, size_t size) {
    while (size > 0) {
        const uint64_t block = at / kAesBlock * kAesBlock;
        uint8_t iv[kAesBlock], raw[kAesBlock], plain[kAesBlock];
        if (block == 0)
            std::memcpy(iv, cipher_->First, kAesBlock);
        else if (!CipherBlock(block - kAesBlock, iv))
            return false;
        if (!CipherBlock(block, raw)) return false;
        cipher_->DecryptOne(iv, raw, plain);
        const size_t from = size_t(at - block), n = std::min(size, kAesBlock - from);
        std::memcpy(out, plain + from, n);
        out += n;
        at += n;
        size -= n;
    }
    return true;
}

// Compressed RAR 5 data is a chain of blocks, each with a small header of its
// own. Follows the chain of the current entry through the whole cipher blocks
// that the current part completes, decrypting only the block headers, and
// sets how much of the part is handed on: up to the end of the last block.
bool TRarPlainStream::CompressedPart(bool splitAfter) {
    const TCipher& c = *cipher_;
    const uint64_t limit = (c.Done + c.CarryLen + inLeft_) / kAesBlock * kAesBlock;
    while (chainEnd_ == kNoChainEnd) {
        if (volumes_.Aborted()) return Fail(TUnrarError::Aborted, "aborted"), false;
        uint8_t head[kRar5BlockHeadMax];
        if (chainAt_ + 1 > limit) break;
        if (!PlainAt(chainAt_, head, 1)) return Fail(TUnrarError::BadData, "the volume is truncated"), false;
        const size_t sizeBytes = ((head[0] >> 3) & 7) + 1;
        if (2 + sizeBytes > kRar5BlockHeadMax) return Fail(TUnrarError::BadData, "damaged compressed data"), false;
        if (chainAt_ + 2 + sizeBytes > limit) break;
        if (!PlainAt(chainAt_ + 1, head + 1, 1 + sizeBytes))
            return Fail(TUnrarError::BadData, "the volume is truncated"), false;
        uint64_t size = 0;
        for (size_t i = 0; i < sizeBytes; ++i)
            size |= uint64_t(head[2 + i]) << (8 * i);
        const uint64_t blockEnd = chainAt_ + 2 + sizeBytes + size;
        if (head[0] & kRar5BlockLast) chainEnd_ = blockEnd;
        chainAt_ = blockEnd;
    }
    if (!splitAfter && (chainEnd_ == kNoChainEnd || chainEnd_ > limit))
        return Fail(TUnrarError::BadData, "damaged compressed data"), false;
    const uint64_t end = std::min(limit, chainEnd_);
    outLeft_ = end > c.Done ? end - c.Done : 0;
    return true;
}

// --- header pass -------------------------------------------------------------

TUnrarError TRarPlainStream::Scan(uint64_t& totalBytes, size_t& entryCount) {
    totalBytes = 0;
    entryCount = 0;
    size_t seen = 0;
    for (;;) {
        if (volumes_.Aborted()) {
            Fail(TUnrarError::Aborted, "aborted");
            return error_;
        }
        if (inLeft_ > 0) {
            if (!volumes_.SkipVolume(inLeft_)) {
                Fail(TUnrarError::BadData, "the volume is truncated");
                return error_;
            }
            inLeft_ = 0;
        }
        size_t before = firstEntry_ + entries_.size();
        if (!NextPiece(true)) break;
        if (firstEntry_ + entries_.size() > before) {
            ++seen;
            if (entrySizeKnown_) totalBytes += entryUnpSize_;
        }
        Forget(firstEntry_ + entries_.size() - (entries_.empty() ? 0 : 1));
    }
    entryCount = seen;
    return phase_ == TPhase::SetEnded ? TUnrarError::None : error_;
}

} // namespace Platform
