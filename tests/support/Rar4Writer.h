// A small writer of stored (uncompressed) RAR 4 archives for tests: single
// archives and multi-volume sets, with the block layout of the RAR 4 format
// (marker, archive header, file headers with their data, end of archive).
// Every header carries the low 16 bits of the CRC-32 of its bytes from the
// type field on; file headers carry the CRC-32 of the data.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace rar4 {

// Block types.
constexpr uint8_t kMarkHead = 0x72;
constexpr uint8_t kMainHead = 0x73;
constexpr uint8_t kFileHead = 0x74;
constexpr uint8_t kProtectHead = 0x78; // old-style recovery record
constexpr uint8_t kNewSubHead = 0x7A;  // named sub-block ("CMT", "RR", ...) laid out as a file header
constexpr uint8_t kEndArcHead = 0x7B;

// Archive header flags.
constexpr uint16_t kMhdVolume = 0x0001;
constexpr uint16_t kMhdNewNumbering = 0x0010;
constexpr uint16_t kMhdPassword = 0x0080;
constexpr uint16_t kMhdFirstVolume = 0x0100;

// File header flags.
constexpr uint16_t kLhdSplitBefore = 0x0001;
constexpr uint16_t kLhdSplitAfter = 0x0002;
constexpr uint16_t kLhdPassword = 0x0004;
constexpr uint16_t kLhdDirectory = 0x00E0; // the dictionary bits all set
constexpr uint16_t kLhdLarge = 0x0100;
// Set on every block that is followed by data (its ADD_SIZE field).
constexpr uint16_t kLongBlock = 0x8000;

// End of archive flags.
constexpr uint16_t kEarcNextVolume = 0x0001;
// "Old versions must not delete this block", set by the archiver on every end block.
constexpr uint16_t kSkipIfUnknown = 0x4000;

constexpr uint8_t kMethodStore = 0x30;
constexpr uint8_t kUnpackVersion = 29;
constexpr uint8_t kHostMsDos = 0;
constexpr uint8_t kHostWin32 = 2;
constexpr uint8_t kHostUnix = 3;
constexpr uint32_t kWinAttrArchive = 0x20;
constexpr uint32_t kWinAttrDirectory = 0x10;
// 2020-01-01 00:00:00 as a DOS date and time.
constexpr uint32_t kDosTime2020 = (uint32_t(2020 - 1980) << 25) | (1u << 21) | (1u << 16);

constexpr std::array<uint8_t, 7> kMarker{0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};

inline uint32_t Crc32Update(uint32_t crc, const void* data, size_t size) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

inline uint32_t Crc32(const std::string& s) {
    return Crc32Update(0, s.data(), s.size());
}

struct TEntry {
    std::string Name; // stored as given ("\" or "/" separators)
    std::string Data;
    bool Directory = false;
    uint8_t HostOs = kHostWin32;
    // Windows attributes for kHostWin32; the st_mode for kHostUnix (0 picks a default).
    uint32_t Attributes = 0;
    uint16_t ExtraFlags = 0; // e.g. kLhdPassword
    uint32_t DosTime = kDosTime2020;
    bool Large = false; // write the 64-bit size fields
    // The unpacked size the header claims, when not the data's (a crafted archive).
    std::optional<uint64_t> ClaimedSize{};
};

namespace detail {

inline void Put16(std::string& out, uint16_t v) {
    out.push_back(char(v & 0xFF));
    out.push_back(char(v >> 8));
}

inline void Put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(char((v >> (8 * i)) & 0xFF));
}

// A block: CRC, type, flags, size, then body. The CRC covers type to end.
inline std::string Block(uint8_t type, uint16_t flags, const std::string& body) {
    std::string rest;
    rest.push_back(char(type));
    Put16(rest, flags);
    Put16(rest, uint16_t(7 + body.size()));
    rest += body;
    std::string out;
    Put16(out, uint16_t(Crc32Update(0, rest.data(), rest.size()) & 0xFFFF));
    return out + rest;
}

// An old-style block followed by added data (comment, recovery record, ...).
// libarchive checks such a block's CRC over the added data as well.
inline std::string BlockWithData(uint8_t type, uint16_t flags, const std::string& data) {
    std::string rest;
    rest.push_back(char(type));
    Put16(rest, uint16_t(flags | kLongBlock));
    Put16(rest, uint16_t(7 + 4));
    Put32(rest, uint32_t(data.size()));
    rest += data;
    std::string out;
    Put16(out, uint16_t(Crc32Update(0, rest.data(), rest.size()) & 0xFFFF));
    return out + rest;
}

inline std::string Marker() {
    return std::string(reinterpret_cast<const char*>(kMarker.data()), kMarker.size());
}

inline std::string MainHeader(uint16_t flags) {
    std::string body;
    Put16(body, 0); // reserved
    Put32(body, 0); // reserved
    return Block(kMainHead, flags, body);
}

inline std::string EndBlock(bool nextVolume) {
    return Block(kEndArcHead, uint16_t(kSkipIfUnknown | (nextVolume ? kEarcNextVolume : 0)), std::string());
}

inline uint32_t DefaultAttributes(const TEntry& e) {
    if (e.Attributes != 0) return e.Attributes;
    if (e.HostOs == kHostUnix) return e.Directory ? 0040755u : 0100644u;
    return e.Directory ? kWinAttrDirectory : kWinAttrArchive;
}

// The file header of one part of an entry, followed by the part's data.
inline std::string FilePart(const TEntry& e, const std::string& part, uint16_t splitFlags, uint32_t crc,
                            uint8_t type = kFileHead) {
    uint16_t flags = uint16_t(kLongBlock | splitFlags | e.ExtraFlags);
    if (e.Directory) flags |= kLhdDirectory;
    if (e.Large) flags |= kLhdLarge;
    uint64_t packSize = part.size();
    uint64_t unpSize = e.ClaimedSize.value_or(e.Data.size());
    std::string body;
    Put32(body, uint32_t(packSize));
    Put32(body, uint32_t(unpSize));
    body.push_back(char(e.HostOs));
    Put32(body, crc);
    Put32(body, e.DosTime);
    body.push_back(char(kUnpackVersion));
    body.push_back(char(kMethodStore));
    Put16(body, uint16_t(e.Name.size()));
    Put32(body, DefaultAttributes(e));
    if (e.Large) {
        Put32(body, uint32_t(packSize >> 32));
        Put32(body, uint32_t(unpSize >> 32));
    }
    body += e.Name;
    return Block(type, flags, body) + part;
}

} // namespace detail

// One archive, not a volume set.
inline std::string WriteArchive(const std::vector<TEntry>& entries, uint16_t mainFlags = 0) {
    std::string out = detail::Marker() + detail::MainHeader(mainFlags);
    for (const TEntry& e : entries)
        out += detail::FilePart(e, e.Data, 0, Crc32(e.Data));
    return out + detail::EndBlock(false);
}

// A volume set in which every volume holds at most volumeDataSize bytes of
// entry data. An entry that does not fit is split: the part in one volume is
// flagged "continued in the next", the following part "continued from the
// previous"; a part's header carries the CRC of its own data, the last
// part's the CRC of the whole entry. Entries without data go into the volume
// being filled as long as it has room left.
inline std::vector<std::string> WriteVolumes(const std::vector<TEntry>& entries, size_t volumeDataSize) {
    if (volumeDataSize == 0) throw std::invalid_argument("volumeDataSize");
    std::vector<std::string> volumes;
    std::string current;
    size_t room = 0;
    auto startVolume = [&] {
        if (!volumes.empty() || !current.empty()) volumes.push_back(current + detail::EndBlock(true));
        uint16_t flags = uint16_t(kMhdVolume | kMhdNewNumbering | (volumes.empty() ? kMhdFirstVolume : 0));
        current = detail::Marker() + detail::MainHeader(flags);
        room = volumeDataSize;
    };
    startVolume();
    for (const TEntry& e : entries) {
        if (room == 0) startVolume();
        size_t pos = 0;
        bool before = false;
        do {
            if (room == 0) startVolume();
            size_t n = std::min(room, e.Data.size() - pos);
            std::string part = e.Data.substr(pos, n);
            pos += n;
            room -= n;
            bool after = pos < e.Data.size();
            uint16_t split = uint16_t((before ? kLhdSplitBefore : 0) | (after ? kLhdSplitAfter : 0));
            current += detail::FilePart(e, part, split, after ? Crc32(part) : Crc32(e.Data));
            before = true;
        } while (pos < e.Data.size());
    }
    volumes.push_back(current + detail::EndBlock(false));
    return volumes;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

} // namespace rar4
