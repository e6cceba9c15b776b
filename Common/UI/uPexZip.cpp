#include "uPexZip.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>

#include <zlib.h>

#include "Platform/Base/Format.h"
#include "Platform/Base/Text.h"
#include "uQXFileUtils.h"

namespace {

// Bounds-checked little-endian reader over the loaded package. A read that
// does not fit fails and consumes nothing.
class TZipReader {
public:
    explicit TZipReader(std::string_view Bytes) : FBytes(Bytes) {}

    size_t Remaining() const { return FBytes.size() - FPos; }

    bool Word(uint16_t& Value) {
        if (Remaining() < 2) return false;
        Value = static_cast<uint16_t>(Byte(0) | (Byte(1) << 8));
        FPos += 2;
        return true;
    }
    bool DWord(uint32_t& Value) {
        if (Remaining() < 4) return false;
        Value = static_cast<uint32_t>(Byte(0)) | (static_cast<uint32_t>(Byte(1)) << 8) |
                (static_cast<uint32_t>(Byte(2)) << 16) | (static_cast<uint32_t>(Byte(3)) << 24);
        FPos += 4;
        return true;
    }
    // Up to Count bytes, fewer at the end of the package; true when all came.
    bool Take(size_t Count, std::string& Out) {
        const size_t n = std::min(Count, Remaining());
        Out.assign(FBytes.substr(FPos, n));
        FPos += n;
        return n == Count;
    }
    bool Skip(size_t Count) {
        if (Remaining() < Count) return false;
        FPos += Count;
        return true;
    }

private:
    uint32_t Byte(size_t Offset) const { return static_cast<uint8_t>(FBytes[FPos + Offset]); }

    std::string_view FBytes;
    size_t FPos = 0;
};

bool ReadLocalHeader(TZipReader& R, TZipHeader& H) {
    if (R.Remaining() < static_cast<size_t>(ZipLocalHeaderSize)) return false;
    R.Word(H.VersionNeeded);
    R.Word(H.Flags);
    R.Word(H.Method);
    R.Word(H.ModifiedTime);
    R.Word(H.ModifiedDate);
    R.DWord(H.Crc32);
    R.DWord(H.CompressedSize);
    R.DWord(H.UncompressedSize);
    R.Word(H.NameLength);
    R.Word(H.ExtraLength);
    return true;
}

// Names are 8-bit text of the system's code page unless the entry says UTF-8.
// The separators are turned after decoding: a double-byte character may end
// in the byte of "\".
std::string DecodeName(const std::string& Raw, uint16_t Flags) {
    std::string name = (Flags & ZipFlagUtf8Name) != 0 ? Raw : Platform::GbkToUtf8(Raw);
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

// Skips one central directory record; false when the package ends inside it.
bool SkipCentralDirRecord(TZipReader& R) {
    // version made by, version needed, flags, method, time, date, CRC, sizes
    constexpr size_t BeforeLengths = 24;
    constexpr size_t AfterLengths = ZipCentralDirRecordSize - BeforeLengths - 6;
    uint16_t nameLen = 0, extraLen = 0, commentLen = 0;
    if (R.Remaining() < static_cast<size_t>(ZipCentralDirRecordSize)) return false;
    R.Skip(BeforeLengths);
    R.Word(nameLen);
    R.Word(extraLen);
    R.Word(commentLen);
    R.Skip(AfterLengths);
    return R.Skip(static_cast<size_t>(nameLen) + extraLen + commentLen);
}

// Inflates raw deflate data up to Wanted bytes. The output grows with what
// actually comes out, so a header that claims a huge size costs nothing
// until the data delivers it. Fewer bytes when the data ends or is damaged.
std::string InflateRaw(std::string_view In, uint32_t Wanted) {
    constexpr size_t Step = 64 * 1024;
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) throw Platform::EOutOfMemory("Out of memory");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(In.data()));
    zs.avail_in = static_cast<uInt>(In.size());
    std::string out;
    while (out.size() < Wanted) {
        const size_t old = out.size();
        const size_t grow = std::min<size_t>(Step, Wanted - old);
        out.resize(old + grow);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + old);
        zs.avail_out = static_cast<uInt>(grow);
        const int rc = inflate(&zs, Z_NO_FLUSH);
        out.resize(old + (grow - zs.avail_out));
        if (rc != Z_OK) break; // the end of the data, damage, or no progress possible
    }
    inflateEnd(&zs);
    return out;
}

// A top-level entry name that, put after the folder, names a file inside it.
bool IsFolderFileName(const std::string& Name) {
    return !Name.empty() && Name != "." && Name != ".." && Name.find('/') == std::string::npos &&
           Name.find('\0') == std::string::npos;
}

} // namespace

void TZipFile::LoadFromFile(const std::string& FileName) {
    TFileStreamW stream(FileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(stream);
}

void TZipFile::LoadFromStream(Platform::TStream& Stream) {
    constexpr size_t Chunk = 64 * 1024;
    std::string bytes;
    for (;;) {
        const size_t old = bytes.size();
        bytes.resize(old + Chunk);
        const int64_t n = Stream.Read(bytes.data() + old, static_cast<int64_t>(Chunk));
        bytes.resize(old + static_cast<size_t>(std::max<int64_t>(n, 0)));
        if (n <= 0) break;
    }
    LoadFromBytes(bytes);
}

void TZipFile::LoadFromBytes(std::string_view Bytes) {
    FEntries.clear();
    FInflated = 0;
    FEndRecord = TZipEndRecord();
    TZipReader r(Bytes);

    // The first entry is found by whole words from the start, so a package
    // must begin with it (or at a multiple of 4 bytes from the start).
    uint32_t sig = 0;
    do {
        if (!r.DWord(sig)) return;
    } while (sig != ZipLocalFileSignature);

    while (sig == ZipLocalFileSignature) {
        TZipEntry e;
        std::string rawName;
        if (!ReadLocalHeader(r, e.Header)) return;
        // An entry whose name is cut is left out: it could match another name.
        if (!r.Take(e.Header.NameLength, rawName)) return;
        e.Name = DecodeName(rawName, e.Header.Flags);
        const bool sizeInDescriptor =
            (e.Header.Flags & ZipFlagDataDescriptor) != 0 && e.Header.CompressedSize == 0;
        if (!r.Take(e.Header.ExtraLength, e.Extra) || sizeInDescriptor ||
            !r.Take(e.Header.CompressedSize, e.Data)) {
            // Past this point nothing can be found: the entry is kept as it came.
            e.Incomplete = true;
            FEntries.push_back(std::move(e));
            return;
        }
        FEntries.push_back(std::move(e));
        if (!r.DWord(sig)) return;
    }

    while (sig == ZipCentralDirSignature) {
        if (!SkipCentralDirRecord(r)) return;
        if (!r.DWord(sig)) return;
    }

    if (sig == ZipEndOfCentralDirSignature) {
        if (r.Remaining() < static_cast<size_t>(ZipEndRecordSize)) return;
        uint16_t commentLen = 0;
        r.Word(FEndRecord.DiskNumber);
        r.Word(FEndRecord.CentralDirDisk);
        r.Word(FEndRecord.EntriesOnDisk);
        r.Word(FEndRecord.TotalEntries);
        r.DWord(FEndRecord.CentralDirSize);
        r.DWord(FEndRecord.CentralDirOffset);
        r.Word(commentLen);
        r.Take(commentLen, FEndRecord.Comment);
    }
}

void TZipFile::CheckIndex(int Index) const {
    if (Index < 0 || Index >= Count()) throw Platform::Exception("Index out of range.");
}

const std::string& TZipFile::EntryName(int Index) const {
    CheckIndex(Index);
    return FEntries[static_cast<size_t>(Index)].Name;
}

const TZipEntry& TZipFile::Entry(int Index) const {
    CheckIndex(Index);
    return FEntries[static_cast<size_t>(Index)];
}

int TZipFile::IndexOf(std::string_view Name) const {
    for (size_t i = 0; i < FEntries.size(); ++i)
        if (Platform::SameText(FEntries[i].Name, Name)) return static_cast<int>(i);
    return -1;
}

std::string TZipFile::Extract(int Index) const {
    const TZipEntry& e = Entry(Index);
    if (e.Incomplete) throw Platform::EReadError("Stream read error");
    if (e.Header.Method == ZipMethodStored) return e.Data;
    const uint32_t size = e.Header.UncompressedSize;
    if (size > ZipMaxEntrySize || FInflated + size > ZipMaxPackageInflated)
        throw EZipFileTooLarge(Platform::Format("Entry \"%s\" is too large to extract.", e.Name.c_str()));
    FInflated += size;
    std::string out = InflateRaw(e.Data, e.Header.UncompressedSize);
    // A short result fails even when the header's CRC happens to be that of
    // no bytes: it is not the entry.
    if (out.size() != e.Header.UncompressedSize || ZipCrc32(out) != e.Header.Crc32)
        throw EZipFileCRCError(Platform::Format("CRC Error in \"%s\".", e.Name.c_str()));
    return out;
}

bool TZipFile::ExtractToStream(std::string_view Name,
                               std::unique_ptr<Platform::TMemoryStream>& Stream) const {
    const int index = IndexOf(Name);
    if (index < 0) return false;
    const std::string bytes = Extract(index);
    auto stream = std::make_unique<Platform::TMemoryStream>();
    stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    stream->SetPosition(0);
    Stream = std::move(stream);
    return true;
}

uint32_t ZipCrc32(std::string_view Bytes) {
    return static_cast<uint32_t>(
        crc32_z(crc32_z(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(Bytes.data()), Bytes.size()));
}

bool ExtractZipToFolder(const std::string& ZipFile, const std::string& Folder) {
    try {
        if (!WideDirectoryExists(Folder)) WideForceDirectories(Folder);
        TZipFile zip;
        zip.LoadFromFile(ZipFile);
        // The whole package is checked first, so that one too large leaves
        // the folder as it was rather than half replaced.
        uint64_t total = 0;
        for (int i = 0; i < zip.Count(); ++i) {
            const TZipEntry& e = zip.Entry(i);
            if (IsFolderFileName(e.Name))
                total += e.Header.Method == ZipMethodStored ? e.Data.size() : e.Header.UncompressedSize;
        }
        if (total > ZipMaxPackageInflated)
            throw EZipFileTooLarge(
                Platform::Format("Package \"%s\" is too large to extract.", ZipFile.c_str()));
        const std::string dir = WideIncludeTrailingBackslash(Folder);
        for (int i = 0; i < zip.Count(); ++i) {
            const std::string& name = zip.EntryName(i);
            if (!IsFolderFileName(name)) continue;
            // Extracted before the old file goes, so that a bad entry leaves it in place.
            const std::string bytes = zip.Extract(i);
            const std::string target = dir + name;
            // Removing a file here needs the folder's permission, not the
            // file's, so a read-only file goes without changing it first; a
            // link is removed itself, never followed. A target that cannot
            // go makes the create below fail, which reports it.
            (void)unlink(target.c_str());
            TFileStreamW out(target, fmCreate);
            out.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
        }
        return true;
    } catch (const Platform::EReadError&) {
        return false;
    } catch (const Platform::EWriteError&) {
        return false;
    }
}
