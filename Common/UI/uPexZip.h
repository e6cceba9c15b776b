// A small in-memory reader of zip packages (zipped skins, the recommended
// games package): the local entries are read in file order and kept whole,
// names are looked up without regard to case, and entries are extracted as
// stored or inflated with zlib.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Base/Classes.h"
#include "Platform/Base/Exceptions.h"

namespace uPexZip {
using Platform::EReadError;
using Platform::Exception;
// An extracted entry whose bytes do not match its header.
LODRA_DECLARE_EXCEPTION(EZipFileCRCError, Exception);
// An entry, or the entries extracted from one package together, would
// inflate beyond the bounds below. A read error: the package cannot be read
// as it is meant to be, and nothing of it was inflated.
LODRA_DECLARE_EXCEPTION(EZipFileTooLarge, EReadError);
} // namespace uPexZip
using uPexZip::EZipFileCRCError;
using uPexZip::EZipFileTooLarge;

// Packages come from skin folders and downloads. A few kilobytes of deflate
// data can claim, and deliver, gigabytes; these bound what one entry and one
// loaded package may inflate to.
constexpr uint32_t ZipMaxEntrySize = 64u << 20;
constexpr uint64_t ZipMaxPackageInflated = uint64_t{256} << 20;

// Signatures of the records of a package (little-endian 32-bit words).
constexpr uint32_t ZipLocalFileSignature = 0x04034B50;
constexpr uint32_t ZipCentralDirSignature = 0x02014B50;
constexpr uint32_t ZipEndOfCentralDirSignature = 0x06054B50;

// Compression method 0 keeps the bytes as they are; every other method is
// taken to be deflate.
constexpr uint16_t ZipMethodStored = 0;
// General flags: bit 3, sizes and CRC follow the data in a descriptor; bit
// 11, the name is UTF-8 rather than the 8-bit code page.
constexpr uint16_t ZipFlagDataDescriptor = 0x0008;
constexpr uint16_t ZipFlagUtf8Name = 0x0800;

// The fixed fields of a local entry, after its signature.
struct TZipHeader {
    uint16_t VersionNeeded = 0;
    uint16_t Flags = 0;
    uint16_t Method = 0;
    uint16_t ModifiedTime = 0;
    uint16_t ModifiedDate = 0;
    uint32_t Crc32 = 0;
    uint32_t CompressedSize = 0;
    uint32_t UncompressedSize = 0;
    uint16_t NameLength = 0;
    uint16_t ExtraLength = 0;
};
// Bytes of TZipHeader in the file.
constexpr int ZipLocalHeaderSize = 26;

// One local entry as read.
struct TZipEntry {
    TZipHeader Header;
    std::string Name;  // UTF-8, every "\" turned into "/"
    std::string Extra; // the extra field, as it is
    std::string Data;  // the compressed bytes
    // The package ended inside the extra field or the data (or the entry's
    // size is only in a descriptor after the data): Data is not the whole of
    // the entry and extracting it fails.
    bool Incomplete = false;
};

// The end-of-central-directory record; kept, not used.
struct TZipEndRecord {
    uint16_t DiskNumber = 0;
    uint16_t CentralDirDisk = 0;
    uint16_t EntriesOnDisk = 0;
    uint16_t TotalEntries = 0;
    uint32_t CentralDirSize = 0;
    uint32_t CentralDirOffset = 0;
    std::string Comment;
};
constexpr int ZipEndRecordSize = 18;
// Fixed bytes of a central directory record after its signature.
constexpr int ZipCentralDirRecordSize = 42;

class TZipFile {
public:
    TZipFile() = default;
    TZipFile(const TZipFile&) = delete;
    TZipFile& operator=(const TZipFile&) = delete;
    TZipFile(TZipFile&&) = default;
    TZipFile& operator=(TZipFile&&) = default;

    // Opens the file for reading (others may read, not write) and loads it.
    // A file that cannot be opened raises EFOpenError.
    void LoadFromFile(const std::string& FileName);
    // Reads the package from the stream's position to its end, replacing
    // what was loaded. A stream that holds no zip gives zero entries; a
    // truncated one keeps the entries read up to the damage. Never reads
    // beyond the stream, and never allocates more than the stream holds.
    void LoadFromStream(Platform::TStream& Stream);
    // The same for a package already in memory.
    void LoadFromBytes(std::string_view Bytes);

    int Count() const { return static_cast<int>(FEntries.size()); }
    // The entry's name with "/" separators; Exception "Index out of range." outside 0..Count-1.
    const std::string& EntryName(int Index) const;
    const TZipEntry& Entry(int Index) const;
    const TZipEndRecord& EndRecord() const { return FEndRecord; }

    // Index of the first entry whose name equals Name without regard to
    // case, else -1. A name with "\" never matches.
    int IndexOf(std::string_view Name) const;

    // The uncompressed bytes. Stored entries come back as they are, without
    // a CRC check. Inflated ones must give exactly the uncompressed size and
    // the header's CRC-32, else EZipFileCRCError "CRC Error in "<name>".".
    // An incomplete entry raises EReadError; an index outside 0..Count-1,
    // Exception "Index out of range.". An inflated entry whose header claims
    // more than ZipMaxEntrySize, or that would take the bytes inflated since
    // the package was loaded past ZipMaxPackageInflated, raises
    // EZipFileTooLarge before anything is inflated; inflating never goes
    // past the header's size.
    std::string Extract(int Index) const;

    // When IndexOf finds Name: a new memory stream with the bytes at position
    // 0, and true; else false and Stream untouched.
    bool ExtractToStream(std::string_view Name, std::unique_ptr<Platform::TMemoryStream>& Stream) const;

private:
    void CheckIndex(int Index) const;

    std::vector<TZipEntry> FEntries;
    TZipEndRecord FEndRecord;
    // Bytes inflated by Extract since the package was loaded.
    mutable uint64_t FInflated = 0;
};

// The standard CRC-32 (reflected polynomial $EDB88320, start $FFFFFFFF,
// final complement); 0 for no bytes.
uint32_t ZipCrc32(std::string_view Bytes);

// Creates Folder with its missing parents, loads ZipFile and writes each
// entry of the package's top level (a name without "/" or "\") to a file of
// the same name in Folder, replacing a file that is there. Entries in
// subfolders, and names that would not land inside Folder ("", ".", "..",
// names holding a NUL), are left out. True when done; false after a stream
// read or write error (EReadError, EWriteError), which includes a package
// whose top-level entries together claim more than ZipMaxPackageInflated
// (then nothing is written) or an entry beyond ZipMaxEntrySize. Every other failure (a CRC
// error, a file that cannot be opened or created) reaches the caller.
bool ExtractZipToFolder(const std::string& ZipFile, const std::string& Folder);
