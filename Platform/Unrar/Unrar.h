// The archive library the unpack worker is written against: open the first
// volume of a RAR archive for extraction, read entry headers one by one,
// extract or skip each entry into a folder, close. The library asks its
// caller through one callback object for what it cannot know itself: the
// password, the next volume, whether to replace an existing file; it tells it
// when a volume changes and how far an extraction has come. It never looks
// for volumes by itself.
//
// Extraction never writes outside the destination folder: entry names use
// "\" or "/" as separators and are refused when absolute, when they carry a
// drive prefix or a ".." component; links, devices, fifos and sockets are
// refused; folders are made and entered one component at a time without
// following symbolic links, and files are opened without following one.
//
// RAR 4 and RAR 5 archives, encrypted or not, solid or not, in one or more
// volumes. libarchive decompresses, but for solid RAR 4 archives, whose
// headers the layer reads from the plain stream itself and whose data its
// own decoder unpacks (Rar29Decoder.h); it reads the plain stream of the volume
// set (RarStream.h), which decrypts headers and data on the way, so that a
// volume ends where its file ends and the next one is the caller's answer.
// The layer checks each entry's CRC-32 itself against what the stream learnt
// from its header (libarchive checks none for stored RAR 4 entries, and an
// encrypted RAR 5 entry may carry a MAC of it); an entry that cannot be
// checked fails rather than going unchecked.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Platform {

enum class TUnrarError {
    None,
    EndArchive,       // ReadHeader: no more entries
    OpenError,        // a volume could not be opened
    BadArchive,       // not an archive this library reads, or a damaged header
    BadData,          // damaged entry data (CRC error, truncated volume set)
    UnsupportedEntry, // an entry the library cannot unpack (encrypted, unknown method)
    MissingPassword,  // an encrypted entry and no password given
    BadPassword,      // the password does not open the archive
    UnsafeEntry,      // an entry name or type that would reach outside the destination
    CreateError,      // a folder or file of the destination could not be made
    WriteError,       // writing an extracted file failed
    Aborted,          // Abort, or the progress callback asked to stop
    BadState,         // a call out of order (ProcessFile without a header, ...)
};

const char* UnrarErrorName(TUnrarError error);

enum class TUnrarEntryKind { File, Directory, Link, Device, Fifo, Other };

// What ReadHeader reports about an entry.
struct TUnrarEntry {
    std::string FileName; // as stored, UTF-8, separators turned into "/"
    TUnrarEntryKind Kind = TUnrarEntryKind::File;
    uint64_t UnpSize = 0;
    bool SizeKnown = true;  // false: the header gives no size (RAR 5 may leave it out)
    int64_t ModifyTime = 0; // seconds since 1970, 0 when unknown
    bool Encrypted = false;
};

// The caller's answers. All are called on the thread that called into the archive.
class IUnrarCallback {
public:
    virtual ~IUnrarCallback() = default;
    // The password for encrypted entries; empty refuses.
    virtual std::string NeedPassword() = 0;
    // Full path of the volume after currentVolume, or empty when there is none.
    virtual std::string NeedNextVolume(const std::string& currentVolume) = 0;
    // Reading went on into newVolume.
    virtual void VolumeChanged(const std::string& newVolume) = 0;
    // Whether the existing file at path (inside the destination) may be replaced;
    // false skips the entry.
    virtual bool ReplaceExisting(const std::string& path) = 0;
    // bytesDone of bytesTotal bytes of the entry being extracted are written;
    // false stops the extraction (Aborted).
    virtual bool Progress(uint64_t bytesDone, uint64_t bytesTotal) = 0;
};

enum class TUnrarOperation { Skip, Extract };

// What the header pass learns about a volume set.
struct TUnrarSetInfo {
    uint64_t TotalBytes = 0; // the entries' unpacked sizes
    size_t EntryCount = 0;
};

class TRarKeyCache;

class TUnrarArchive {
public:
    TUnrarArchive();
    ~TUnrarArchive();
    TUnrarArchive(const TUnrarArchive&) = delete;
    TUnrarArchive& operator=(const TUnrarArchive&) = delete;

    // Opens the first volume and reads the archive's start. The callback
    // must outlive the archive or the next Close.
    TUnrarError Open(const std::string& firstVolume, IUnrarCallback* callback);
    // The header pass: reads every header of the set from firstVolume on
    // (asking for the volumes as extraction does) without extracting, and
    // closes again. The password is asked at most once for this object, and
    // derived keys are kept for the Open that follows.
    TUnrarError Scan(const std::string& firstVolume, IUnrarCallback* callback, TUnrarSetInfo& info);
    // The next entry; EndArchive after the last one (also across volumes
    // when a volume ends at an entry's end).
    TUnrarError ReadHeader(TUnrarEntry& entry);
    // Extracts the entry last read into destFolder (made when missing) with
    // its stored path, or skips it.
    TUnrarError ProcessFile(TUnrarOperation operation, const std::string& destFolder);
    void Close();
    bool IsOpen() const;

    // Any thread, any time: the call in progress (and every later one) ends
    // with Aborted at the next block.
    void Abort();
    bool Aborted() const { return aborted_.load(); }

    // What went wrong last, for the log (never holds the password).
    const std::string& ErrorText() const { return errorText_; }

    // Volumes are read in blocks of this size.
    static constexpr size_t kReadBlockSize = 64 * 1024;

    // Rounds of the RAR 5 key derivation accepted, as a power of two (the
    // format allows 24; a fuzzer keeps it low).
    void SetMaxKdfLog2(unsigned log2) { maxKdfLog2_ = log2; }

    // Solid RAR 4 archives are read and decoded here (libarchive cannot go
    // on from one entry to the next); with this set, every RAR 4 archive is,
    // so that both decoders can be held against each other.
    void SetOwnRar4Decoder(bool all) { ownRar4All_ = all; }

private:
    struct TState;
    TUnrarError Fail(TUnrarError error, const std::string& text);
    TUnrarError StartReader();
    TUnrarError ExtractEntry(const std::string& destFolder);
    TUnrarError SkipEntry();

    TUnrarError StreamFailure(TUnrarError otherwise, const std::string& text);
    TUnrarError OwnHeader();
    TUnrarError OwnData(bool extract, const std::function<TUnrarError(const void*, size_t)>& take);

    std::unique_ptr<TState> state_;
    std::unique_ptr<TRarKeyCache> keys_;
    unsigned maxKdfLog2_ = 24;
    bool ownRar4All_ = false;
    std::atomic<bool> aborted_{false};
    std::string errorText_;
};

// Splits an entry name into the components of a path relative to the
// destination: "\" and "/" separate, empty and "." components drop out.
// False for a name that is absolute, starts with a drive prefix ("C:"), has a
// ".." component, or holds nothing.
bool SplitEntryPath(const std::string& name, std::vector<std::string>& components);

} // namespace Platform
