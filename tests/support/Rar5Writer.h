// A small writer of RAR 5 archives for tests: single archives and volume
// sets, plain or encrypted with a password, with the block layout of the
// RAR 5 format (signature, archive encryption header, main header, file
// headers with their data, end of archive). Entries are stored, or carry
// compressed data the caller took from an archive of the RAR program.
//
// Encryption as the format lays it out: AES-256-CBC under a key from
// PBKDF2-HMAC-SHA256 of the password (2^KdfLog2 rounds; 16 and 32 rounds
// more give the checksum key and the password check value). Encrypted
// headers each start with their IV and are padded to the AES block; each
// entry's data is padded to the block and encrypted in one chain that goes
// on across the volumes it is split over. The keys come from Nettle's own
// PBKDF2, not from the code under test.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/hmac.h>
#include <nettle/pbkdf2.h>
#include <nettle/sha2.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/Rar4Writer.h"

namespace rar5 {

constexpr uint64_t kHeadMain = 1, kHeadFile = 2, kHeadCrypt = 4, kHeadEnd = 5;
constexpr uint64_t kHflExtra = 0x01, kHflData = 0x02, kHflSplitBefore = 0x08, kHflSplitAfter = 0x10;
constexpr uint64_t kMhdVolume = 0x01, kMhdVolNumber = 0x02;
constexpr uint64_t kFhdDirectory = 0x01, kFhdUtime = 0x02, kFhdCrc32 = 0x04;
constexpr uint64_t kCryptPswCheck = 0x01, kCryptUseMac = 0x02;
constexpr uint64_t kExtraCrypt = 1;
constexpr uint64_t kEndMoreVolumes = 0x01;
constexpr uint64_t kHostWindows = 0;
constexpr uint64_t kWinAttrArchive = 0x20, kWinAttrDirectory = 0x10;
constexpr size_t kBlock = 16;
constexpr char kSignature[] = "Rar!\x1a\x07\x01\x00";

struct TEntry {
    std::string Name; // "/" or "\" separators, UTF-8
    std::string Data; // the unpacked content
    bool Directory = false;
    // Compressed data as the RAR program wrote it, and its compression
    // information field; empty Packed: the entry is stored.
    std::string Packed{};
    uint64_t Compression = 0;
};

struct TOptions {
    std::string Password;       // empty: nothing encrypted
    bool EncryptHeaders = true; // with a password
    bool Mac = false;           // store the entries' CRCs as MACs under the checksum key
    unsigned KdfLog2 = 4;
    size_t VolumeData = 0; // at most this many data bytes per volume, split anywhere; 0: one archive
    uint32_t Seed = 1;     // salts and IVs
    uint32_t MTime = 1577836800;
};

namespace detail {

inline void Vint(std::string& out, uint64_t v) {
    do {
        uint8_t b = uint8_t(v & 0x7F);
        v >>= 7;
        out.push_back(char(v ? b | 0x80 : b));
    } while (v);
}

inline void Put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(char((v >> (8 * i)) & 0xFF));
}

inline const uint8_t* U8(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// Deterministic bytes for salts and IVs, so that every run writes the same set.
class TBytes {
public:
    explicit TBytes(uint32_t seed) : state_(seed * 2654435761u + 1) {}
    std::string Next(size_t n) {
        std::string out;
        while (out.size() < n) {
            state_ ^= state_ << 13;
            state_ ^= state_ >> 7;
            state_ ^= state_ << 17;
            out.push_back(char(state_ >> 24));
        }
        return out;
    }

private:
    uint64_t state_;
};

struct TKeys {
    std::string Key, HashKey, Check; // 32, 32 and 8 bytes
};

inline TKeys Derive(const std::string& password, const std::string& salt, unsigned log2) {
    auto pbkdf2 = [&](unsigned rounds) {
        std::string out(SHA256_DIGEST_SIZE, '\0');
        pbkdf2_hmac_sha256(password.size(), U8(password), rounds, salt.size(), U8(salt), out.size(),
                           reinterpret_cast<uint8_t*>(out.data()));
        return out;
    };
    const unsigned rounds = 1u << log2;
    TKeys k{pbkdf2(rounds), pbkdf2(rounds + 16), std::string(8, '\0')};
    const std::string check = pbkdf2(rounds + 32);
    for (size_t i = 0; i < check.size(); ++i)
        k.Check[i % 8] = char(k.Check[i % 8] ^ check[i]);
    return k;
}

inline std::string Sha256Head4(const std::string& data) {
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_ctx s;
    sha256_init(&s);
    sha256_update(&s, data.size(), U8(data));
    sha256_digest(&s, sizeof digest, digest);
    return std::string(reinterpret_cast<const char*>(digest), 4);
}

// What the header of an encrypted entry holds in place of the CRC when it
// carries a MAC: HMAC-SHA256 of the CRC under the checksum key, folded to 32 bits.
inline uint32_t MacCrc(const std::string& hashKey, uint32_t crc) {
    std::string raw;
    Put32(raw, crc);
    hmac_sha256_ctx h;
    hmac_sha256_set_key(&h, hashKey.size(), U8(hashKey));
    hmac_sha256_update(&h, raw.size(), U8(raw));
    uint8_t digest[SHA256_DIGEST_SIZE];
    hmac_sha256_digest(&h, sizeof digest, digest);
    uint32_t out = 0;
    for (size_t i = 0; i < sizeof digest; ++i)
        out ^= uint32_t(digest[i]) << ((i & 3) * 8);
    return out;
}

class TChain {
public:
    TChain(const std::string& key, const std::string& iv) {
        aes256_set_encrypt_key(&ctx_, U8(key));
        std::memcpy(iv_, iv.data(), kBlock);
    }
    std::string Encrypt(const std::string& plain) {
        if (plain.size() % kBlock) throw std::invalid_argument("not whole blocks");
        std::string out(plain.size(), '\0');
        cbc_encrypt(&ctx_, reinterpret_cast<nettle_cipher_func*>(aes256_encrypt), kBlock, iv_, plain.size(),
                    reinterpret_cast<uint8_t*>(out.data()), U8(plain));
        return out;
    }

private:
    aes256_ctx ctx_{};
    uint8_t iv_[kBlock]{};
};

inline std::string Padded(std::string s) {
    s.resize((s.size() + kBlock - 1) / kBlock * kBlock, '\0');
    return s;
}

// CRC-32 of the size field and body, then both.
inline std::string Header(const std::string& body) {
    std::string sized;
    Vint(sized, body.size());
    sized += body;
    std::string out;
    Put32(out, rar4::Crc32(sized));
    return out + sized;
}

} // namespace detail

// The volumes' bytes; one archive when VolumeData is 0.
inline std::vector<std::string> WriteVolumes(const std::vector<TEntry>& entries, const TOptions& o) {
    using namespace detail;
    const bool encrypted = !o.Password.empty();
    TBytes random(o.Seed);
    const std::string salt = random.Next(16);
    TKeys keys;
    if (encrypted) keys = Derive(o.Password, salt, o.KdfLog2);

    // Each entry's data as it lies in the volumes, and its parts.
    struct TPart {
        size_t Entry;
        std::string Data;
        uint64_t Split;
    };
    std::vector<std::vector<TPart>> volumes(1);
    std::vector<std::string> ivs(entries.size());
    size_t room = o.VolumeData;
    for (size_t i = 0; i < entries.size(); ++i) {
        const TEntry& e = entries[i];
        std::string data = e.Packed.empty() ? e.Data : e.Packed;
        if (encrypted && !e.Directory && !data.empty()) {
            ivs[i] = random.Next(kBlock);
            data = TChain(keys.Key, ivs[i]).Encrypt(Padded(data));
        }
        size_t pos = 0;
        do {
            if (o.VolumeData && room == 0) {
                volumes.emplace_back();
                room = o.VolumeData;
            }
            size_t n = o.VolumeData ? std::min(room, data.size() - pos) : data.size();
            uint64_t split = (pos ? kHflSplitBefore : 0) | (pos + n < data.size() ? kHflSplitAfter : 0);
            volumes.back().push_back({i, data.substr(pos, n), split});
            pos += n;
            if (o.VolumeData) room -= n;
        } while (pos < data.size());
    }

    std::vector<std::string> out;
    for (size_t v = 0; v < volumes.size(); ++v) {
        const bool headersEncrypted = encrypted && o.EncryptHeaders;
        auto header = [&](const std::string& body) {
            if (!headersEncrypted) return Header(body);
            const std::string iv = random.Next(kBlock);
            return iv + TChain(keys.Key, iv).Encrypt(Padded(Header(body)));
        };
        std::string vol(kSignature, 8);
        if (headersEncrypted) {
            std::string body;
            Vint(body, kHeadCrypt);
            Vint(body, 0); // header flags
            Vint(body, 0); // version
            Vint(body, kCryptPswCheck);
            body.push_back(char(o.KdfLog2));
            body += salt + keys.Check + Sha256Head4(keys.Check);
            vol += Header(body);
        }
        std::string main;
        Vint(main, kHeadMain);
        Vint(main, 0);
        Vint(main, volumes.size() > 1 ? kMhdVolume | (v ? kMhdVolNumber : 0) : 0);
        if (v) Vint(main, v);
        vol += header(main);
        for (const TPart& p : volumes[v]) {
            const TEntry& e = entries[p.Entry];
            const bool dataEncrypted = encrypted && !ivs[p.Entry].empty();
            const uint32_t crc = rar4::Crc32(e.Data);
            std::string fields;
            Vint(fields, kFhdUtime | (e.Directory ? kFhdDirectory : kFhdCrc32));
            Vint(fields, e.Data.size());
            Vint(fields, e.Directory ? kWinAttrDirectory : kWinAttrArchive);
            Put32(fields, o.MTime);
            if (!e.Directory) Put32(fields, dataEncrypted && o.Mac ? MacCrc(keys.HashKey, crc) : crc);
            Vint(fields, e.Packed.empty() ? 0 : e.Compression);
            Vint(fields, kHostWindows);
            Vint(fields, e.Name.size());
            fields += e.Name;
            std::string extra;
            if (dataEncrypted) {
                std::string record;
                Vint(record, kExtraCrypt);
                Vint(record, 0); // version
                Vint(record, kCryptPswCheck | (o.Mac ? kCryptUseMac : 0));
                record.push_back(char(o.KdfLog2));
                record += salt + ivs[p.Entry] + keys.Check + Sha256Head4(keys.Check);
                Vint(extra, record.size());
                extra += record;
            }
            std::string body;
            Vint(body, kHeadFile);
            Vint(body, p.Split | kHflData | (extra.empty() ? 0 : kHflExtra));
            if (!extra.empty()) Vint(body, extra.size());
            Vint(body, p.Data.size());
            vol += header(body + fields + extra) + p.Data;
        }
        std::string end;
        Vint(end, kHeadEnd);
        Vint(end, 0);
        Vint(end, v + 1 < volumes.size() ? kEndMoreVolumes : 0);
        vol += header(end);
        out.push_back(std::move(vol));
    }
    return out;
}

} // namespace rar5
