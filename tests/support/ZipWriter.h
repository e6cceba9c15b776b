// Zip packages written field by field from the record layouts (local
// entries, central directory, end record), for tests of the readers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

namespace testsupport {

inline void Put16(std::string& S, uint16_t V) {
    S += static_cast<char>(V & 0xFF);
    S += static_cast<char>(V >> 8);
}
inline void Put32(std::string& S, uint32_t V) {
    for (int i = 0; i < 4; ++i)
        S += static_cast<char>((V >> (8 * i)) & 0xFF);
}

struct TEntrySpec {
    std::string Name; // bytes as they go into the file
    uint16_t Method = 0;
    uint32_t Crc = 0;
    uint32_t UncompressedSize = 0;
    std::string Data; // compressed bytes
    uint16_t Flags = 0;
    std::string Extra;
};

// Local file header: signature, version needed, flags, method, time, date,
// CRC-32, compressed size, uncompressed size, name length, extra length, name,
// extra, data.
inline std::string LocalEntry(const TEntrySpec& E) {
    std::string s;
    Put32(s, 0x04034B50);
    Put16(s, 20);
    Put16(s, E.Flags);
    Put16(s, E.Method);
    Put16(s, 0x6000); // 12:00:00
    Put16(s, 0x5A21); // 2025-01-01
    Put32(s, E.Crc);
    Put32(s, static_cast<uint32_t>(E.Data.size()));
    Put32(s, E.UncompressedSize);
    Put16(s, static_cast<uint16_t>(E.Name.size()));
    Put16(s, static_cast<uint16_t>(E.Extra.size()));
    return s + E.Name + E.Extra + E.Data;
}

// Central directory record: signature, version made by, version needed,
// flags, method, time, date, CRC-32, sizes, name/extra/comment lengths, disk,
// internal and external attributes, local header offset, name, extra, comment.
inline std::string CentralRecord(const TEntrySpec& E, uint32_t Offset, const std::string& Comment = "") {
    std::string s;
    Put32(s, 0x02014B50);
    Put16(s, 0x031E);
    Put16(s, 20);
    Put16(s, E.Flags);
    Put16(s, E.Method);
    Put16(s, 0x6000);
    Put16(s, 0x5A21);
    Put32(s, E.Crc);
    Put32(s, static_cast<uint32_t>(E.Data.size()));
    Put32(s, E.UncompressedSize);
    Put16(s, static_cast<uint16_t>(E.Name.size()));
    Put16(s, 0);
    Put16(s, static_cast<uint16_t>(Comment.size()));
    Put16(s, 0);
    Put16(s, 0);
    Put32(s, 0);
    Put32(s, Offset);
    return s + E.Name + Comment;
}

// End of central directory: signature, disk, disk of the directory, entries
// on this disk, total entries, directory size, directory offset, comment
// length, comment.
inline std::string EndRecord(uint16_t Entries, uint32_t DirSize, uint32_t DirOffset,
                             const std::string& Comment) {
    std::string s;
    Put32(s, 0x06054B50);
    Put16(s, 0);
    Put16(s, 0);
    Put16(s, Entries);
    Put16(s, Entries);
    Put32(s, DirSize);
    Put32(s, DirOffset);
    Put16(s, static_cast<uint16_t>(Comment.size()));
    return s + Comment;
}

inline std::string Package(const std::vector<TEntrySpec>& Entries, const std::string& Comment = "") {
    std::string locals, central;
    std::vector<uint32_t> offsets;
    for (const TEntrySpec& e : Entries) {
        offsets.push_back(static_cast<uint32_t>(locals.size()));
        locals += LocalEntry(e);
    }
    for (size_t i = 0; i < Entries.size(); ++i)
        central += CentralRecord(Entries[i], offsets[i], "entry comment");
    return locals + central +
           EndRecord(static_cast<uint16_t>(Entries.size()), static_cast<uint32_t>(central.size()),
                     static_cast<uint32_t>(locals.size()), Comment);
}

inline uint32_t Crc(const std::string& S) {
    return static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(S.data()), static_cast<uInt>(S.size())));
}

// Raw deflate, as zip entries hold it.
inline std::string Deflate(const std::string& Plain) {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&zs, static_cast<uLong>(Plain.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Plain.data()));
    zs.avail_in = static_cast<uInt>(Plain.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

inline TEntrySpec Stored(const std::string& Name, const std::string& Plain) {
    return {Name, 0, Crc(Plain), static_cast<uint32_t>(Plain.size()), Plain, 0, ""};
}
inline TEntrySpec Deflated(const std::string& Name, const std::string& Plain) {
    return {Name, 8, Crc(Plain), static_cast<uint32_t>(Plain.size()), Deflate(Plain), 0, ""};
}

} // namespace testsupport
