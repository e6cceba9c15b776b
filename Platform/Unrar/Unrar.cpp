#include "Unrar.h"

#include "RarStream.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <ctime>
#include <unistd.h>

#include "Platform/Base/Crc32.h"
#include "Rar29Decoder.h"
#include "Platform/Base/Text.h"

namespace Platform {

// Outside the anonymous namespace, as TUnrarArchive::TState holds one.
class TUnrarFd {
public:
    explicit TUnrarFd(int fd = -1) : fd_(fd) {}
    ~TUnrarFd() { Reset(); }
    TUnrarFd(const TUnrarFd&) = delete;
    TUnrarFd& operator=(const TUnrarFd&) = delete;
    int Get() const { return fd_; }
    void Reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

// libarchive converts names through the calling thread's locale. A UTF-8
// locale for the duration of each call makes names come out as UTF-8
// whatever the process's locale is, without touching other threads.
class TUtf8LocaleScope {
public:
    TUtf8LocaleScope() {
        static const locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", locale_t(0));
        if (utf8 != locale_t(0)) previous_ = uselocale(utf8);
    }
    ~TUtf8LocaleScope() {
        if (previous_ != locale_t(0)) uselocale(previous_);
    }
    TUtf8LocaleScope(const TUtf8LocaleScope&) = delete;
    TUtf8LocaleScope& operator=(const TUtf8LocaleScope&) = delete;

private:
    locale_t previous_ = locale_t(0);
};

std::string ErrnoText(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

// Makes every missing folder of path. The destination itself is the
// caller's own folder, so links on its way are followed.
bool MakeFolders(const std::string& path) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos < path.size() && path[pos] != '/') continue;
        std::string prefix = path.substr(0, pos);
        if (::mkdir(prefix.c_str(), kFolderMode) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TUnrarEntryKind KindOf(archive_entry* entry) {
    if (archive_entry_hardlink(entry) != nullptr) return TUnrarEntryKind::Link;
    switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
        return TUnrarEntryKind::File;
    case AE_IFDIR:
        return TUnrarEntryKind::Directory;
    case AE_IFLNK:
        return TUnrarEntryKind::Link;
    case AE_IFCHR:
    case AE_IFBLK:
        return TUnrarEntryKind::Device;
    case AE_IFIFO:
        return TUnrarEntryKind::Fifo;
    default:
        return TUnrarEntryKind::Other;
    }
}

bool WriteAll(int fd, const void* data, size_t size, int64_t offset) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::pwrite(fd, p, size, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= size_t(n);
        offset += n;
    }
    return true;
}

// RAR 4 block layout, for the archives read here rather than by libarchive.
constexpr size_t kRar4Base = 7;
constexpr size_t kRar4FileBase = 32;
constexpr size_t kRar4LargeBase = 40;
constexpr uint8_t kRar4MarkerHead = 0x72;
constexpr uint8_t kRar4MainHead = 0x73;
constexpr uint8_t kRar4FileHead = 0x74;
constexpr uint16_t kRar4MainSolid = 0x0008;
constexpr uint16_t kRar4FileSplitBefore = 0x0001;
constexpr uint16_t kRar4FileSplitAfter = 0x0002;
constexpr uint16_t kRar4Solid = 0x0010;
constexpr uint16_t kRar4DictionaryMask = 0x00E0;
constexpr uint16_t kRar4Directory = 0x00E0;
constexpr uint16_t kRar4FileLarge = 0x0100;
constexpr uint16_t kRar4FileUnicode = 0x0200;
constexpr uint16_t kRar4BlockLong = 0x8000;
constexpr uint8_t kRar4Store = 0x30;
constexpr uint8_t kRar4HostUnix = 3;
constexpr uint8_t kRar29Versions[] = {29, 36};
constexpr uint8_t kRar4Signature[] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};

uint16_t ReadLe16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t ReadLe32(const uint8_t* p) {
    return uint32_t(ReadLe16(p)) | uint32_t(ReadLe16(p + 2)) << 16;
}

// RAR 4's Unicode names: the 8-bit name, a zero, then the UTF-16 name coded
// against the 8-bit one. Without the zero the name is UTF-8.
std::string Rar4UnicodeName(const std::string& field) {
    const size_t zero = field.find('\0');
    if (zero == std::string::npos) return CodePageToUtf8(CP_UTF8, field);
    const std::string name = field.substr(0, zero);
    const auto* enc = reinterpret_cast<const uint8_t*>(field.data()) + zero + 1;
    const size_t encSize = field.size() - zero - 1;
    constexpr size_t kMaxName = 0x10000;
    std::u16string out;
    if (encSize == 0) return GbkToUtf8(name);
    size_t at = 0;
    const uint8_t high = enc[at++];
    unsigned flags = 0, flagBits = 0;
    while (at < encSize && out.size() < kMaxName) {
        if (flagBits == 0) {
            flags = enc[at++];
            flagBits = 8;
        }
        switch (flags >> 6) {
        case 0:
            if (at < encSize) out.push_back(char16_t(enc[at++]));
            break;
        case 1:
            if (at < encSize) out.push_back(char16_t(enc[at++] | high << 8));
            break;
        case 2:
            if (at + 1 < encSize) out.push_back(char16_t(enc[at] | enc[at + 1] << 8));
            at += 2;
            break;
        default: {
            if (at >= encSize) break;
            unsigned length = enc[at++];
            if (length & 0x80) {
                if (at >= encSize) break;
                const uint8_t correction = enc[at++];
                for (length = (length & 0x7F) + 2; length > 0 && out.size() < name.size(); --length)
                    out.push_back(char16_t(((uint8_t(name[out.size()]) + correction) & 0xFF) | high << 8));
            } else {
                for (length += 2; length > 0 && out.size() < name.size(); --length)
                    out.push_back(char16_t(uint8_t(name[out.size()])));
            }
            break;
        }
        }
        flags = (flags << 2) & 0xFF;
        flagBits -= 2;
    }
    return Utf16ToUtf8(out);
}

// A DOS date and time, local, as libarchive reads it.
int64_t DosTime(uint32_t dos) {
    if (dos == 0) return 0;
    std::tm tm{};
    tm.tm_sec = int(dos & 0x1F) * 2;
    tm.tm_min = int((dos >> 5) & 0x3F);
    tm.tm_hour = int((dos >> 11) & 0x1F);
    tm.tm_mday = int((dos >> 16) & 0x1F);
    tm.tm_mon = int((dos >> 21) & 0x0F) - 1;
    tm.tm_year = int((dos >> 25) & 0x7F) + 80;
    tm.tm_isdst = -1;
    const time_t t = std::mktime(&tm);
    return t == time_t(-1) ? 0 : int64_t(t);
}

TUnrarEntryKind Rar4Kind(uint16_t flags, uint8_t hostOs, uint32_t attributes) {
    if ((flags & kRar4DictionaryMask) == kRar4Directory) return TUnrarEntryKind::Directory;
    if (hostOs != kRar4HostUnix) return (attributes & 0x10) ? TUnrarEntryKind::Directory : TUnrarEntryKind::File;
    switch (attributes & S_IFMT) {
    case S_IFDIR:
        return TUnrarEntryKind::Directory;
    case S_IFLNK:
        return TUnrarEntryKind::Link;
    case S_IFCHR:
    case S_IFBLK:
        return TUnrarEntryKind::Device;
    case S_IFIFO:
        return TUnrarEntryKind::Fifo;
    case S_IFSOCK:
        return TUnrarEntryKind::Other;
    default:
        return TUnrarEntryKind::File;
    }
}

} // namespace

const char* UnrarErrorName(TUnrarError error) {
    switch (error) {
    case TUnrarError::None:
        return "None";
    case TUnrarError::EndArchive:
        return "EndArchive";
    case TUnrarError::OpenError:
        return "OpenError";
    case TUnrarError::BadArchive:
        return "BadArchive";
    case TUnrarError::BadData:
        return "BadData";
    case TUnrarError::UnsupportedEntry:
        return "UnsupportedEntry";
    case TUnrarError::MissingPassword:
        return "MissingPassword";
    case TUnrarError::BadPassword:
        return "BadPassword";
    case TUnrarError::UnsafeEntry:
        return "UnsafeEntry";
    case TUnrarError::CreateError:
        return "CreateError";
    case TUnrarError::WriteError:
        return "WriteError";
    case TUnrarError::Aborted:
        return "Aborted";
    case TUnrarError::BadState:
        return "BadState";
    }
    return "Unknown";
}

bool SplitEntryPath(const std::string& name, std::vector<std::string>& components) {
    components.clear();
    if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
    // The system's calls end a name at its first NUL: "..\0x" would reach the parent.
    if (name.find('\0') != std::string::npos) return false;
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(start, end - start);
        if (part == "..") {
            components.clear();
            return false;
        }
        if (!part.empty() && part != ".") components.push_back(std::move(part));
        start = end + 1;
    }
    return !components.empty();
}

// The open archive: libarchive's reader and the plain stream of the volume
// set it reads from.
struct TUnrarArchive::TState final : IRarVolumes {
    TUnrarArchive* owner = nullptr;
    IUnrarCallback* callback = nullptr;

    std::string volumeName;
    TUnrarFd volume;
    std::exception_ptr pending; // thrown by a callback inside libarchive
    std::unique_ptr<TRarPlainStream> stream;
    size_t entryCount = 0; // entries read so far, over all readers of the set

    // Solid RAR 4: the layer reads the plain stream itself.
    bool own = false;
    bool ownEnded = false;
    const uint8_t* piece = nullptr;
    size_t pieceLeft = 0;
    std::unique_ptr<TRar29Decoder> decoder;
    struct TOwnEntry {
        uint64_t PackLeft = 0; // of the current part
        uint64_t UnpSize = 0;
        size_t Dictionary = 0;
        bool Solid = false, Stored = false, SplitAfter = false, Decodable = false, Done = true;
    } ownEntry;

    // 1 all there, 0 the stream ended before the first byte, -1 failed.
    int Pull(void* data, size_t size) {
        auto* p = static_cast<uint8_t*>(data);
        size_t got = 0;
        while (got < size) {
            if (pieceLeft == 0) {
                const void* next = nullptr;
                ssize_t n = stream->Read(&next);
                if (n < 0) return -1;
                if (n == 0) return got == 0 ? 0 : -1;
                piece = static_cast<const uint8_t*>(next);
                pieceLeft = size_t(n);
            }
            const size_t n = std::min(pieceLeft, size - got);
            if (p) std::memcpy(p + got, piece, n);
            piece += n;
            pieceLeft -= n;
            got += n;
        }
        return 1;
    }

    archive* reader = nullptr;
    archive_entry* entry = nullptr; // libarchive's, valid until the next header
    bool haveEntry = false;
    TUnrarEntry current;

    ~TState() override { FreeReader(); }

    void FreeReader() {
        if (reader) archive_read_free(reader);
        reader = nullptr;
        entry = nullptr;
        haveEntry = false;
    }

    ssize_t ReadVolume(void* data, size_t size) override {
        for (;;) {
            ssize_t n = ::read(volume.Get(), data, size);
            if (n >= 0 || errno != EINTR) return n;
        }
    }

    bool SkipVolume(uint64_t size) override {
        struct stat st {};
        off_t pos = ::lseek(volume.Get(), 0, SEEK_CUR);
        if (pos < 0 || ::fstat(volume.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        if (size > uint64_t(st.st_size - pos)) return false;
        return ::lseek(volume.Get(), off_t(size), SEEK_CUR) >= 0;
    }

    bool PeekVolume(uint64_t ahead, void* data, size_t size) override {
        off_t pos = ::lseek(volume.Get(), 0, SEEK_CUR);
        if (pos < 0) return false;
        auto* p = static_cast<char*>(data);
        for (size_t got = 0; got < size;) {
            ssize_t n = ::pread(volume.Get(), p + got, size - got, off_t(pos + off_t(ahead) + off_t(got)));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            got += size_t(n);
        }
        return true;
    }

    int NextVolume() override {
        std::string next = callback->NeedNextVolume(volumeName);
        if (next.empty()) {
            volume.Reset();
            return 0;
        }
        int fd = ::open(next.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -1;
        volume.Reset(fd);
        volumeName = next;
        callback->VolumeChanged(next);
        return 1;
    }

    std::string Password() override { return callback->NeedPassword(); }

    bool Aborted() const override { return owner->Aborted(); }

    void RethrowPending() {
        if (pending) {
            std::exception_ptr e = pending;
            pending = nullptr;
            std::rethrow_exception(e);
        }
    }

    // The callbacks are C++ and may throw; libarchive is C.
    static la_ssize_t Read(archive* a, void* client, const void** data) {
        auto* s = static_cast<TState*>(client);
        try {
            ssize_t n = s->stream->Read(data);
            if (n < 0) archive_set_error(a, EIO, "%s", s->stream->ErrorText().c_str());
            return n;
        } catch (...) {
            s->pending = std::current_exception();
            archive_set_error(a, ECANCELED, "a callback failed");
            return -1;
        }
    }

    static la_int64_t Skip(archive*, void* client, la_int64_t request) {
        return static_cast<TState*>(client)->stream->Skip(request);
    }

    static int Close(archive*, void*) { return ARCHIVE_OK; }
};

TUnrarArchive::TUnrarArchive() = default;

TUnrarArchive::~TUnrarArchive() {
    Close();
}

bool TUnrarArchive::IsOpen() const {
    return state_ != nullptr;
}

void TUnrarArchive::Abort() {
    aborted_.store(true);
}

TUnrarError TUnrarArchive::Fail(TUnrarError error, const std::string& text) {
    errorText_ = text;
    return error;
}

// What a failure inside libarchive comes from: the stream's own failure
// (a volume, the password, the decryption) when it has one.
TUnrarError TUnrarArchive::StreamFailure(TUnrarError otherwise, const std::string& text) {
    if (Aborted()) return Fail(TUnrarError::Aborted, "aborted");
    if (state_ && state_->stream && state_->stream->Error() != TUnrarError::None)
        return Fail(state_->stream->Error(), state_->stream->ErrorText());
    return Fail(otherwise, text);
}

void TUnrarArchive::Close() {
    TUtf8LocaleScope locale;
    state_.reset();
}

// A reader over the stream from where it stands now.
TUnrarError TUnrarArchive::StartReader() {
    TState& s = *state_;
    s.FreeReader();
    s.reader = archive_read_new();
    if (!s.reader) return Fail(TUnrarError::BadArchive, "out of memory");
    archive_read_support_format_rar(s.reader);
    archive_read_support_format_rar5(s.reader);
    int r = archive_read_open2(s.reader, &s, nullptr, &TState::Read, &TState::Skip, &TState::Close);
    s.RethrowPending();
    if (r != ARCHIVE_OK) {
        std::string text =
            archive_error_string(s.reader) ? archive_error_string(s.reader) : "cannot open archive";
        return StreamFailure(TUnrarError::BadArchive, text);
    }
    return TUnrarError::None;
}

TUnrarError TUnrarArchive::Open(const std::string& firstVolume, IUnrarCallback* callback) {
    TUtf8LocaleScope locale;
    state_.reset();
    errorText_.clear();
    if (!callback) return Fail(TUnrarError::BadState, "no callback");
    if (Aborted()) return Fail(TUnrarError::Aborted, "aborted");
    int fd = ::open(firstVolume.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(TUnrarError::OpenError, ErrnoText("cannot open " + firstVolume, errno));
    if (!keys_) keys_ = std::make_unique<TRarKeyCache>();
    auto s = std::make_unique<TState>();
    s->owner = this;
    s->callback = callback;
    s->volumeName = firstVolume;
    s->volume.Reset(fd);
    s->stream = std::make_unique<TRarPlainStream>(*s, *keys_, maxKdfLog2_);
    // A solid RAR 4 archive says so in its main header, which is never encrypted.
    uint8_t start[kRar4Base + 5] = {};
    if (::pread(fd, start, sizeof start, 0) == ssize_t(sizeof start) &&
        std::memcmp(start, kRar4Signature, sizeof kRar4Signature) == 0 &&
        start[kRar4Base + 2] == kRar4MainHead &&
        (ownRar4All_ || (ReadLe16(start + kRar4Base + 3) & kRar4MainSolid))) {
        s->own = true;
        s->decoder = std::make_unique<TRar29Decoder>();
    }
    state_ = std::move(s);
    TUnrarError e = state_->own ? TUnrarError::None : StartReader();
    if (e != TUnrarError::None) state_.reset();
    return e;
}

TUnrarError TUnrarArchive::Scan(const std::string& firstVolume, IUnrarCallback* callback, TUnrarSetInfo& info) {
    state_.reset();
    errorText_.clear();
    info = TUnrarSetInfo{};
    if (!callback) return Fail(TUnrarError::BadState, "no callback");
    if (Aborted()) return Fail(TUnrarError::Aborted, "aborted");
    int fd = ::open(firstVolume.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(TUnrarError::OpenError, ErrnoText("cannot open " + firstVolume, errno));
    if (!keys_) keys_ = std::make_unique<TRarKeyCache>();
    TState s;
    s.owner = this;
    s.callback = callback;
    s.volumeName = firstVolume;
    s.volume.Reset(fd);
    TRarPlainStream stream(s, *keys_, maxKdfLog2_);
    TUnrarError e = stream.Scan(info.TotalBytes, info.EntryCount);
    if (e != TUnrarError::None) return Fail(e, stream.ErrorText());
    return TUnrarError::None;
}

TUnrarError TUnrarArchive::ReadHeader(TUnrarEntry& entry) {
    TUtf8LocaleScope locale;
    if (!state_ || (!state_->reader && !state_->own)) return Fail(TUnrarError::BadState, "archive not open");
    TState& s = *state_;
    if (Aborted()) return Fail(TUnrarError::Aborted, "aborted");
    if (s.haveEntry) {
        // The caller went on without processing the last entry.
        TUnrarError e = ProcessFile(TUnrarOperation::Skip, std::string());
        if (e != TUnrarError::None) return e;
    }
    if (s.own) {
        TUnrarError e = OwnHeader();
        if (e == TUnrarError::None) entry = s.current;
        return e;
    }
    for (;;) {
        int r = archive_read_next_header(s.reader, &s.entry);
        s.RethrowPending();
        if (r == ARCHIVE_EOF) {
            // The end of a volume that ended at an entry's end: the set may
            // go on in the next volume, which starts an archive of its own.
            int more = s.stream->ContinueSet();
            s.RethrowPending();
            if (more < 0) return StreamFailure(TUnrarError::BadArchive, "cannot read on");
            if (more == 0) {
                s.FreeReader();
                return TUnrarError::EndArchive;
            }
            TUnrarError e = StartReader();
            if (e != TUnrarError::None) return e;
            continue;
        }
        if (r < ARCHIVE_WARN) {
            std::string text = archive_error_string(s.reader) ? archive_error_string(s.reader) : "bad header";
            return StreamFailure(TUnrarError::BadArchive, text);
        }
        break;
    }
    const TRarEntryCheck* check = s.stream->Entry(s.entryCount);
    if (!check) return Fail(TUnrarError::BadArchive, "an entry the stream did not see");
    s.current = TUnrarEntry{};
    // Names without the archive's Unicode form are in the creator's 8-bit
    // code page (GBK for the archives this system unpacks); what does not
    // decode becomes U+FFFD and still goes through the path checks.
    if (check->Rar5) {
        s.current.FileName = CodePageToUtf8(CP_UTF8, check->RawName);
    } else if (check->UnicodeName && archive_entry_pathname_utf8(s.entry)) {
        s.current.FileName = archive_entry_pathname_utf8(s.entry);
    } else {
        s.current.FileName = GbkToUtf8(check->RawName);
    }
    std::replace(s.current.FileName.begin(), s.current.FileName.end(), '\\', '/');
    s.current.Kind = KindOf(s.entry);
    la_int64_t size = archive_entry_size(s.entry);
    s.current.UnpSize = size > 0 ? uint64_t(size) : 0;
    s.current.SizeKnown = archive_entry_size_is_set(s.entry) != 0;
    s.current.ModifyTime = archive_entry_mtime_is_set(s.entry) ? int64_t(archive_entry_mtime(s.entry)) : 0;
    s.current.Encrypted = check->Encrypted;
    s.haveEntry = true;
    ++s.entryCount;
    s.stream->Forget(s.entryCount - 1);
    entry = s.current;
    return TUnrarError::None;
}

TUnrarError TUnrarArchive::ProcessFile(TUnrarOperation operation, const std::string& destFolder) {
    TUtf8LocaleScope locale;
    if (!state_ || !state_->haveEntry) return Fail(TUnrarError::BadState, "no entry header read");
    TState& s = *state_;
    s.haveEntry = false;
    if (Aborted()) return Fail(TUnrarError::Aborted, "aborted");
    if (operation == TUnrarOperation::Extract) return ExtractEntry(destFolder);
    return SkipEntry();
}

TUnrarError TUnrarArchive::SkipEntry() {
    TState& s = *state_;
    if (s.own) return OwnData(false, [](const void*, size_t) { return TUnrarError::None; });
    int r = archive_read_data_skip(s.reader);
    s.RethrowPending();
    if (r < ARCHIVE_WARN)
        return StreamFailure(TUnrarError::BadData,
                             archive_error_string(s.reader) ? archive_error_string(s.reader) : "skip");
    return TUnrarError::None;
}

TUnrarError TUnrarArchive::ExtractEntry(const std::string& destFolder) {
    TState& s = *state_;
    const TUnrarEntry& e = s.current;
    switch (e.Kind) {
    case TUnrarEntryKind::File:
    case TUnrarEntryKind::Directory:
        break;
    default:
        return Fail(TUnrarError::UnsafeEntry, "refused entry type: " + e.FileName);
    }
    std::vector<std::string> parts;
    if (!SplitEntryPath(e.FileName, parts))
        return Fail(TUnrarError::UnsafeEntry, "refused entry name: " + e.FileName);

    std::string root = destFolder;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (root.empty() || !MakeFolders(root))
        return Fail(TUnrarError::CreateError, "cannot make " + destFolder);
    TUnrarFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0) return Fail(TUnrarError::CreateError, ErrnoText("cannot open " + root, errno));

    // Folders one component at a time, never through a link.
    std::string shown = root;
    size_t folderCount = e.Kind == TUnrarEntryKind::Directory ? parts.size() : parts.size() - 1;
    for (size_t i = 0; i < folderCount; ++i) {
        shown += "/" + parts[i];
        if (::mkdirat(dir.Get(), parts[i].c_str(), kFolderMode) != 0 && errno != EEXIST)
            return Fail(TUnrarError::CreateError, ErrnoText("cannot make " + shown, errno));
        int next = ::openat(dir.Get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return Fail(TUnrarError::CreateError, ErrnoText("cannot enter " + shown, errno));
        dir.Reset(next);
    }
    if (e.Kind == TUnrarEntryKind::Directory) return TUnrarError::None;

    const std::string& leaf = parts.back();
    shown += "/" + leaf;
    struct stat st {};
    if (::fstatat(dir.Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode)) return Fail(TUnrarError::CreateError, "not a regular file: " + shown);
        if (!s.callback->ReplaceExisting(shown)) return SkipEntry();
    }
    // O_NONBLOCK: a fifo that appears here between the check and the open
    // must not hang the unpack.
    TUnrarFd out(::openat(dir.Get(), leaf.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode));
    if (out.Get() < 0) return Fail(TUnrarError::CreateError, ErrnoText("cannot create " + shown, errno));
    if (::fstat(out.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return Fail(TUnrarError::CreateError, "not a regular file: " + shown);

    const TRarEntryCheck* check = s.stream->Entry(s.entryCount - 1);
    if (!check) return Fail(TUnrarError::BadData, "cannot verify " + e.FileName);
    // A stored entry's data is exactly what the stream handed on, and the
    // stream took its CRC on the way; anything else is checked here.
    const bool streamCrc = check->StreamCrc && !s.own;
    uint32_t crc = 0;
    uint64_t written = 0;
    auto take = [&](const void* data, size_t size) {
        // The header pass counted what the headers say; an entry whose data
        // runs past its header's size is stopped before that write.
        if (e.SizeKnown && size > e.UnpSize - written)
            return Fail(TUnrarError::BadData, "the data of " + e.FileName + " is longer than its header says");
        if (size > 0 && !WriteAll(out.Get(), data, size, int64_t(written)))
            return Fail(TUnrarError::WriteError, ErrnoText("cannot write " + shown, errno));
        if (!streamCrc) crc = Crc32Update(crc, data, size);
        written += size;
        if (!s.callback->Progress(written, e.UnpSize)) {
            Abort();
            return Fail(TUnrarError::Aborted, "stopped by the caller");
        }
        return TUnrarError::None;
    };
    if (s.own) {
        TUnrarError r = OwnData(true, take);
        if (r != TUnrarError::None) return r;
        if (written != e.UnpSize) return Fail(TUnrarError::BadData, "the data of " + e.FileName + " is short");
    }
    while (!s.own) {
        if (Aborted()) return Fail(TUnrarError::Aborted, "aborted");
        const void* data = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int r = archive_read_data_block(s.reader, &data, &size, &offset);
        s.RethrowPending();
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN || offset < 0)
            return StreamFailure(TUnrarError::BadData,
                                 (archive_error_string(s.reader) ? archive_error_string(s.reader) : "bad data") +
                                     std::string(" in ") + e.FileName);
        // Blocks come in order; a gap would need zeros in the CRC.
        if (uint64_t(offset) != written) return Fail(TUnrarError::BadData, "a gap in the data of " + e.FileName);
        TUnrarError t = take(data, size);
        if (t != TUnrarError::None) return t;
    }
    if (!check->Complete || !check->Verifiable || (!check->HasCrc && !check->Rar5) ||
        (streamCrc && (!check->StreamCrc || check->PlainBytes != written)) || (s.own && !check->HasCrc))
        return Fail(TUnrarError::BadData, "cannot verify " + e.FileName);
    if (streamCrc) crc = check->PlainCrc;
    // RAR 5 entries without a CRC carry a hash, which libarchive checked.
    if (check->HasCrc) {
        uint32_t actual = check->MacCrc ? RarMacCrc(check->HashKey, crc) : crc;
        if (actual != check->Crc) return Fail(TUnrarError::BadData, "CRC error in " + e.FileName);
    }
    if (e.ModifyTime != 0) {
        timespec times[2] = {{0, UTIME_OMIT}, {time_t(e.ModifyTime), 0}};
        ::futimens(out.Get(), times);
    }
    if (::close(out.Release()) != 0)
        return Fail(TUnrarError::WriteError, ErrnoText("cannot write " + shown, errno));
    return TUnrarError::None;
}

// --- solid RAR 4 ----------------------------------------------------------------

// The next file header of the plain stream (which is an unencrypted RAR 4
// archive, volume after volume, without the blocks nobody needs).
TUnrarError TUnrarArchive::OwnHeader() {
    TState& s = *state_;
    if (!s.ownEntry.Done) {
        // The entry before was neither extracted nor skipped to its end.
        TUnrarError e = OwnData(false, [](const void*, size_t) { return TUnrarError::None; });
        if (e != TUnrarError::None) return e;
    }
    if (s.ownEnded) return TUnrarError::EndArchive;
    auto broken = [&](const char* text) { return StreamFailure(TUnrarError::BadArchive, text); };
    std::string head;
    for (;;) {
        if (Aborted()) return Fail(TUnrarError::Aborted, "aborted");
        head.assign(kRar4Base, '\0');
        int r = s.Pull(head.data(), kRar4Base);
        if (r == 0) {
            s.ownEnded = true;
            return TUnrarError::EndArchive;
        }
        if (r < 0) return broken("cannot read a header");
        const auto* b = reinterpret_cast<const uint8_t*>(head.data());
        const uint8_t type = b[2];
        const uint16_t flags = ReadLe16(b + 3);
        const size_t size = ReadLe16(b + 5);
        if (type == kRar4MarkerHead && size == kRar4Base) continue;
        if (size < kRar4Base) return broken("damaged header");
        head.resize(size);
        if (size > kRar4Base && s.Pull(head.data() + kRar4Base, size - kRar4Base) != 1)
            return broken("cannot read a header");
        b = reinterpret_cast<const uint8_t*>(head.data());
        if (type == kRar4FileHead) break;
        uint64_t added = (flags & kRar4BlockLong) && size >= kRar4Base + 4 ? ReadLe32(b + kRar4Base) : 0;
        for (char skip[4096]; added > 0;) {
            const size_t n = size_t(std::min<uint64_t>(added, sizeof skip));
            if (s.Pull(skip, n) != 1) return broken("the volume is truncated");
            added -= n;
        }
    }
    const auto* b = reinterpret_cast<const uint8_t*>(head.data());
    const uint16_t flags = ReadLe16(b + 3);
    const bool large = flags & kRar4FileLarge;
    if (head.size() < (large ? kRar4LargeBase : kRar4FileBase)) return broken("damaged file header");
    if (flags & kRar4FileSplitBefore) return broken("an entry continues that did not start");
    const size_t nameSize = ReadLe16(b + 26);
    const size_t nameAt = large ? kRar4LargeBase : kRar4FileBase;
    if (head.size() < nameAt + nameSize) return broken("damaged file header");
    TState::TOwnEntry& o = s.ownEntry;
    o = TState::TOwnEntry{};
    o.PackLeft = ReadLe32(b + 7) | (large ? uint64_t(ReadLe32(b + 32)) << 32 : 0);
    o.UnpSize = ReadLe32(b + 11) | (large ? uint64_t(ReadLe32(b + 36)) << 32 : 0);
    o.SplitAfter = flags & kRar4FileSplitAfter;
    o.Solid = flags & kRar4Solid;
    o.Stored = b[25] == kRar4Store;
    o.Decodable = o.Stored || std::find(std::begin(kRar29Versions), std::end(kRar29Versions), b[24]) !=
                                 std::end(kRar29Versions);
    o.Dictionary = TRar29Decoder::kMinDictionary << ((flags & kRar4DictionaryMask) >> 5);
    o.Done = false;

    const TRarEntryCheck* check = s.stream->Entry(s.entryCount);
    if (!check) return Fail(TUnrarError::BadArchive, "an entry the stream did not see");
    s.current = TUnrarEntry{};
    const std::string field = head.substr(nameAt, nameSize);
    s.current.FileName = (flags & kRar4FileUnicode) ? Rar4UnicodeName(field) : GbkToUtf8(field);
    std::replace(s.current.FileName.begin(), s.current.FileName.end(), '\\', '/');
    s.current.Kind = Rar4Kind(flags, b[15], ReadLe32(b + 28));
    if (s.current.Kind == TUnrarEntryKind::Directory) o.Dictionary = TRar29Decoder::kMinDictionary;
    // A link's data is its target, not content (libarchive reports no size either).
    s.current.UnpSize = s.current.Kind == TUnrarEntryKind::Link ? 0 : o.UnpSize;
    s.current.ModifyTime = DosTime(ReadLe32(b + 20));
    s.current.Encrypted = check->Encrypted;
    s.haveEntry = true;
    ++s.entryCount;
    s.stream->Forget(s.entryCount - 1);
    return TUnrarError::None;
}

// The data of the entry last read: decoded (or copied) to take when
// extracting; decoded all the same when skipping, because the entries after
// it go on from it. Reads the entry's parts to the end either way.
TUnrarError TUnrarArchive::OwnData(bool extract, const std::function<TUnrarError(const void*, size_t)>& take) {
    TState& s = *state_;
    TState::TOwnEntry& o = s.ownEntry;
    if (o.Done) return TUnrarError::None;
    o.Done = true;
    TUnrarError failure = TUnrarError::None;
    bool partFailed = false;
    // The packed data part after part: the next part's header follows the
    // end of this part's data in the plain stream.
    auto input = [&](uint8_t* data, size_t size) -> ssize_t {
        while (o.PackLeft == 0) {
            if (!o.SplitAfter) return 0;
            std::string head(kRar4Base, '\0');
            if (s.Pull(head.data(), kRar4Base) != 1) return partFailed = true, -1;
            auto* b = reinterpret_cast<const uint8_t*>(head.data());
            const size_t hsize = ReadLe16(b + 5);
            if (hsize < kRar4Base) return partFailed = true, -1;
            head.resize(hsize);
            if (hsize > kRar4Base && s.Pull(head.data() + kRar4Base, hsize - kRar4Base) != 1)
                return partFailed = true, -1;
            b = reinterpret_cast<const uint8_t*>(head.data());
            if (b[2] == kRar4MarkerHead && hsize == kRar4Base) continue;
            const uint16_t flags = ReadLe16(b + 3);
            if (b[2] == kRar4FileHead) {
                const bool large = flags & kRar4FileLarge;
                if (!(flags & kRar4FileSplitBefore) || hsize < (large ? kRar4LargeBase : kRar4FileBase))
                    return partFailed = true, -1;
                o.PackLeft = ReadLe32(b + 7) | (large ? uint64_t(ReadLe32(b + 32)) << 32 : 0);
                o.SplitAfter = flags & kRar4FileSplitAfter;
                continue;
            }
            uint64_t added = (flags & kRar4BlockLong) && hsize >= kRar4Base + 4 ? ReadLe32(b + kRar4Base) : 0;
            for (char skip[4096]; added > 0;) {
                const size_t n = size_t(std::min<uint64_t>(added, sizeof skip));
                if (s.Pull(skip, n) != 1) return partFailed = true, -1;
                added -= n;
            }
        }
        if (Aborted()) return -1;
        const size_t n = size_t(std::min<uint64_t>(size, o.PackLeft));
        if (s.Pull(data, n) != 1) return partFailed = true, -1;
        o.PackLeft -= n;
        return ssize_t(n);
    };
    auto output = [&](const uint8_t* data, size_t size) {
        if (!extract) return true;
        failure = take(data, size);
        return failure == TUnrarError::None;
    };
    const bool dataEntry = s.current.Kind == TUnrarEntryKind::File && o.UnpSize > 0;
    if (dataEntry && !o.Decodable) return Fail(TUnrarError::UnsupportedEntry, "an entry of an older packing method: " + s.current.FileName);
    if (dataEntry && o.Stored) {
        uint8_t buffer[kReadBlockSize];
        for (uint64_t left = o.UnpSize; left > 0;) {
            const ssize_t n = input(buffer, size_t(std::min<uint64_t>(left, sizeof buffer)));
            if (n <= 0) break;
            if (!output(buffer, size_t(n))) return failure;
            left -= uint64_t(n);
        }
    } else if (dataEntry) {
        TUnrarError r = s.decoder->Decode(o.UnpSize, o.Dictionary, o.Solid, input, output);
        if (failure != TUnrarError::None) return failure;
        if (Aborted()) return Fail(TUnrarError::Aborted, "aborted");
        if (partFailed) return StreamFailure(TUnrarError::BadData, "cannot read the data of " + s.current.FileName);
        // Data decrypted with a wrong password decodes to anything at all.
        if (r != TUnrarError::None && s.current.Encrypted)
            return Fail(TUnrarError::BadData, s.decoder->ErrorText() + " in " + s.current.FileName +
                                                  " (damaged, or a wrong password)");
        if (r != TUnrarError::None) return Fail(r, s.decoder->ErrorText() + " in " + s.current.FileName);
    }
    // What the entry's data holds beyond what was needed (cipher padding).
    uint8_t rest[4096];
    for (ssize_t n; (n = input(rest, sizeof rest)) != 0;)
        if (n < 0) return StreamFailure(Aborted() ? TUnrarError::Aborted : TUnrarError::BadData,
                                        "cannot read the data of " + s.current.FileName);
    return TUnrarError::None;
}

} // namespace Platform
