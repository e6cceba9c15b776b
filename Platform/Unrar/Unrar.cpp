#include "Unrar.h"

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
#include <unistd.h>

namespace Platform {

namespace {

// Names without the archive's Unicode flag are in the creator's 8-bit code
// page; the archives this system unpacks come from Chinese systems.
constexpr const char* kLegacyNameCharset = "CP936";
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

class TFd {
public:
    explicit TFd(int fd = -1) : fd_(fd) {}
    ~TFd() { Reset(); }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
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

uint32_t Crc32Update(uint32_t crc, const void* data, size_t size) {
    static const auto table = [] {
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

uint16_t Le16(const std::string& b, size_t at) {
    return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8);
}

uint32_t Le32(const std::string& b, size_t at) {
    return uint32_t(Le16(b, at)) | uint32_t(Le16(b, at + 2)) << 16;
}

// The CRC-32 a file header gives for its entry's data.
struct TFileCheck {
    uint32_t Crc = 0;
    bool Complete = false; // the entry's last part has been seen
};

// Walks the blocks of a RAR 4 stream as its bytes go by and keeps, per entry,
// the CRC-32 of its data. libarchive's reader does not check that CRC for
// stored entries, so the archive layer checks it itself. The walk follows
// the format's block layout: a 7-byte base header (CRC, type, flags, size),
// file headers with their packed size (and its high half for large files),
// other blocks with an added data size when flagged; each volume starts with
// the marker, and nothing after the end block of a volume counts.
class TBlockScanner {
public:
    void StartVolume() {
        if (state_ == TState::Lost) return;
        state_ = TState::Marker;
        head_.clear();
        skip_ = 0;
    }

    void Feed(const char* p, size_t n) {
        while (n > 0 && state_ != TState::Lost && state_ != TState::AfterEnd) {
            if (state_ == TState::Skipping) {
                size_t take = size_t(std::min<uint64_t>(skip_, n));
                skip_ -= take;
                p += take;
                n -= take;
                if (skip_ == 0) state_ = TState::Header;
                continue;
            }
            size_t want = head_.size() < kBaseSize ? kBaseSize : Le16(head_, 5);
            size_t take = std::min(n, want - head_.size());
            head_.append(p, take);
            p += take;
            n -= take;
            if (head_.size() < kBaseSize) continue;
            if (Le16(head_, 5) < kBaseSize) return Lose();
            if (head_.size() == Le16(head_, 5)) Complete();
        }
    }

    // The check for the n-th entry (0-based) of the set; null when the walk
    // has not reached it or lost its way.
    const TFileCheck* Check(size_t n) const {
        if (state_ == TState::Lost || n < first_ || n - first_ >= checks_.size()) return nullptr;
        return &checks_[n - first_];
    }
    // Entries before n will not be asked for again.
    void Forget(size_t n) {
        while (first_ < n && !checks_.empty()) {
            checks_.pop_front();
            ++first_;
        }
    }

private:
    static constexpr size_t kBaseSize = 7;
    static constexpr size_t kFileHeadMin = 32;
    static constexpr size_t kLargeFileHeadMin = 40;
    static constexpr uint8_t kMarkHead = 0x72;
    static constexpr uint8_t kFileHead = 0x74;
    static constexpr uint8_t kNewSubHead = 0x7A;
    static constexpr uint8_t kEndArcHead = 0x7B;
    static constexpr uint16_t kLongBlock = 0x8000;
    static constexpr uint16_t kSplitBefore = 0x0001;
    static constexpr uint16_t kSplitAfter = 0x0002;
    static constexpr uint16_t kLarge = 0x0100;

    enum class TState { Marker, Header, Skipping, AfterEnd, Lost };

    void Complete() {
        const uint8_t type = uint8_t(head_[2]);
        const uint16_t flags = Le16(head_, 3);
        const size_t size = head_.size();
        if (state_ == TState::Marker) {
            static const char kMarker[] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
            if (head_.compare(0, kBaseSize, kMarker, kBaseSize) != 0) return Lose();
            return Next(0);
        }
        uint64_t added = 0;
        if (type == kFileHead || type == kNewSubHead) {
            if (size < kFileHeadMin || ((flags & kLarge) && size < kLargeFileHeadMin)) return Lose();
            added = Le32(head_, 7);
            if (flags & kLarge) added |= uint64_t(Le32(head_, 32)) << 32;
            if (type == kFileHead) Record(flags, Le32(head_, 16));
        } else if (type == kMarkHead) {
            return Lose();
        } else if (flags & kLongBlock) {
            if (size < kBaseSize + 4) return Lose();
            added = Le32(head_, 7);
        }
        if (type == kEndArcHead) {
            head_.clear();
            state_ = TState::AfterEnd;
            return;
        }
        Next(added);
    }

    void Record(uint16_t flags, uint32_t crc) {
        if (flags & kSplitBefore) {
            if (checks_.empty()) return Lose();
        } else {
            checks_.emplace_back();
        }
        checks_.back().Crc = crc;
        checks_.back().Complete = (flags & kSplitAfter) == 0;
    }

    void Next(uint64_t skip) {
        head_.clear();
        skip_ = skip;
        state_ = skip ? TState::Skipping : TState::Header;
    }

    void Lose() {
        state_ = TState::Lost;
        head_.clear();
    }

    TState state_ = TState::Marker;
    std::string head_;
    uint64_t skip_ = 0;
    std::deque<TFileCheck> checks_;
    size_t first_ = 0;
};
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

// The open archive: libarchive's reader and the volume stream it reads from.
struct TUnrarArchive::TState {
    TUnrarArchive* owner = nullptr;
    IUnrarCallback* callback = nullptr;

    // The volume stream. A volume ends where its file ends; the next one
    // is asked for then.
    std::string volumeName;
    TFd volume;
    bool streamEnded = false;   // the caller named no further volume
    std::string failedVolume;   // a named volume that could not be opened
    std::exception_ptr pending; // thrown by a callback inside libarchive
    std::vector<char> buffer = std::vector<char>(kReadBlockSize);
    TBlockScanner scanner;
    size_t entryCount = 0; // entries read so far, over all readers of the set

    archive* reader = nullptr;
    archive_entry* entry = nullptr; // libarchive's, valid until the next header
    bool haveEntry = false;
    TUnrarEntry current;
    bool passwordAsked = false;

    ~TState() { FreeReader(); }

    void FreeReader() {
        if (reader) archive_read_free(reader);
        reader = nullptr;
        entry = nullptr;
        haveEntry = false;
    }

    // Moves the stream to the caller's next volume. False when one was named
    // and could not be opened; at the end of the set the stream is ended.
    bool NextVolume() {
        if (streamEnded) return true;
        std::string next = callback->NeedNextVolume(volumeName);
        if (next.empty()) {
            streamEnded = true;
            volume.Reset();
            return true;
        }
        int fd = ::open(next.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            failedVolume = next;
            return false;
        }
        volume.Reset(fd);
        volumeName = next;
        scanner.StartVolume();
        callback->VolumeChanged(next);
        return true;
    }

    void RethrowPending() {
        if (pending) {
            std::exception_ptr e = pending;
            pending = nullptr;
            std::rethrow_exception(e);
        }
    }

    static la_ssize_t Read(archive* a, void* client, const void** data) {
        auto* s = static_cast<TState*>(client);
        for (;;) {
            if (s->owner->Aborted()) {
                archive_set_error(a, ECANCELED, "aborted");
                return -1;
            }
            if (s->streamEnded || !s->failedVolume.empty()) return 0;
            ssize_t n = ::read(s->volume.Get(), s->buffer.data(), s->buffer.size());
            if (n > 0) {
                s->scanner.Feed(s->buffer.data(), size_t(n));
                *data = s->buffer.data();
                return n;
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                archive_set_error(a, errno, "cannot read volume");
                return -1;
            }
            // The callbacks are C++ and may throw; libarchive is C.
            try {
                if (!s->NextVolume()) {
                    archive_set_error(a, ENOENT, "cannot open the next volume");
                    return -1;
                }
            } catch (...) {
                s->pending = std::current_exception();
                archive_set_error(a, ECANCELED, "volume callback failed");
                return -1;
            }
        }
    }

    // Skips within the current volume only; libarchive reads what is left,
    // which moves on to the next volume where needed.
    static la_int64_t Skip(archive*, void* client, la_int64_t request) {
        auto* s = static_cast<TState*>(client);
        if (s->streamEnded || !s->failedVolume.empty() || request <= 0) return 0;
        struct stat st {};
        off_t pos = ::lseek(s->volume.Get(), 0, SEEK_CUR);
        if (pos < 0 || ::fstat(s->volume.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
        la_int64_t n = std::min<la_int64_t>(request, st.st_size - pos);
        if (n <= 0 || ::lseek(s->volume.Get(), n, SEEK_CUR) < 0) return 0;
        return n;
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
    archive_read_set_format_option(s.reader, "rar", "hdrcharset", kLegacyNameCharset);
    int r = archive_read_open2(s.reader, &s, nullptr, &TState::Read, &TState::Skip, &TState::Close);
    s.RethrowPending();
    if (r != ARCHIVE_OK) {
        std::string text =
            archive_error_string(s.reader) ? archive_error_string(s.reader) : "cannot open archive";
        if (Aborted()) return Fail(TUnrarError::Aborted, "aborted");
        if (!s.failedVolume.empty()) return Fail(TUnrarError::OpenError, "cannot open " + s.failedVolume);
        return Fail(TUnrarError::BadArchive, text);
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
    auto s = std::make_unique<TState>();
    s->owner = this;
    s->callback = callback;
    s->volumeName = firstVolume;
    s->volume.Reset(fd);
    state_ = std::move(s);
    TUnrarError e = StartReader();
    if (e != TUnrarError::None) state_.reset();
    return e;
}

TUnrarError TUnrarArchive::ReadHeader(TUnrarEntry& entry) {
    TUtf8LocaleScope locale;
    if (!state_ || !state_->reader) return Fail(TUnrarError::BadState, "archive not open");
    TState& s = *state_;
    if (Aborted()) return Fail(TUnrarError::Aborted, "aborted");
    if (s.haveEntry) {
        // The caller went on without processing the last entry.
        TUnrarError e = ProcessFile(TUnrarOperation::Skip, std::string());
        if (e != TUnrarError::None) return e;
    }
    for (;;) {
        int r = archive_read_next_header(s.reader, &s.entry);
        s.RethrowPending();
        if (r == ARCHIVE_EOF) {
            // The end block of a volume that ended at an entry's end: the set
            // may go on in the next volume, which starts an archive of its own.
            if (!s.NextVolume()) return Fail(TUnrarError::OpenError, "cannot open " + s.failedVolume);
            if (s.streamEnded) {
                s.FreeReader();
                return TUnrarError::EndArchive;
            }
            TUnrarError e = StartReader();
            if (e != TUnrarError::None) return e;
            continue;
        }
        if (r < ARCHIVE_WARN) {
            std::string text = archive_error_string(s.reader) ? archive_error_string(s.reader) : "bad header";
            if (Aborted()) return Fail(TUnrarError::Aborted, "aborted");
            if (!s.failedVolume.empty()) return Fail(TUnrarError::OpenError, "cannot open " + s.failedVolume);
            return Fail(TUnrarError::BadArchive, text);
        }
        break;
    }
    const char* name = archive_entry_pathname_utf8(s.entry);
    if (!name) name = archive_entry_pathname(s.entry);
    if (!name) return Fail(TUnrarError::BadArchive, "an entry name cannot be read");
    s.current = TUnrarEntry{};
    s.current.FileName = name;
    std::replace(s.current.FileName.begin(), s.current.FileName.end(), '\\', '/');
    s.current.Kind = KindOf(s.entry);
    la_int64_t size = archive_entry_size(s.entry);
    s.current.UnpSize = size > 0 ? uint64_t(size) : 0;
    s.current.ModifyTime = archive_entry_mtime_is_set(s.entry) ? int64_t(archive_entry_mtime(s.entry)) : 0;
    s.current.Encrypted = archive_entry_is_encrypted(s.entry) != 0;
    s.haveEntry = true;
    ++s.entryCount;
    s.scanner.Forget(s.entryCount - 1);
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
    int r = archive_read_data_skip(s.reader);
    s.RethrowPending();
    if (r < ARCHIVE_WARN) {
        if (Aborted()) return Fail(TUnrarError::Aborted, "aborted");
        if (!s.failedVolume.empty()) return Fail(TUnrarError::OpenError, "cannot open " + s.failedVolume);
        return Fail(TUnrarError::BadData,
                    archive_error_string(s.reader) ? archive_error_string(s.reader) : "skip");
    }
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
    if (e.Encrypted) {
        // Asked once per archive, as the caller expects. The reader hands out
        // an encrypted entry's stored bytes as they are, so such an entry is
        // never written.
        if (!s.passwordAsked) {
            s.passwordAsked = true;
            if (s.callback->NeedPassword().empty())
                return Fail(TUnrarError::MissingPassword, "no password for " + e.FileName);
        }
        return Fail(TUnrarError::UnsupportedEntry, "encrypted entries cannot be decrypted: " + e.FileName);
    }

    std::string root = destFolder;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (root.empty() || !MakeFolders(root))
        return Fail(TUnrarError::CreateError, "cannot make " + destFolder);
    TFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
    TFd out(::openat(dir.Get(), leaf.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode));
    if (out.Get() < 0) return Fail(TUnrarError::CreateError, ErrnoText("cannot create " + shown, errno));
    if (::fstat(out.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return Fail(TUnrarError::CreateError, "not a regular file: " + shown);

    uint32_t crc = 0;
    for (;;) {
        if (Aborted()) return Fail(TUnrarError::Aborted, "aborted");
        const void* data = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int r = archive_read_data_block(s.reader, &data, &size, &offset);
        s.RethrowPending();
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN || offset < 0) {
            if (Aborted()) return Fail(TUnrarError::Aborted, "aborted");
            if (!s.failedVolume.empty()) return Fail(TUnrarError::OpenError, "cannot open " + s.failedVolume);
            return Fail(TUnrarError::BadData,
                        (archive_error_string(s.reader) ? archive_error_string(s.reader) : "bad data") +
                            std::string(" in ") + e.FileName);
        }
        if (size > 0 && !WriteAll(out.Get(), data, size, offset))
            return Fail(TUnrarError::WriteError, ErrnoText("cannot write " + shown, errno));
        crc = Crc32Update(crc, data, size);
        if (!s.callback->Progress(uint64_t(offset) + size, e.UnpSize)) {
            Abort();
            return Fail(TUnrarError::Aborted, "stopped by the caller");
        }
    }
    const TFileCheck* check = s.scanner.Check(s.entryCount - 1);
    if (!check || !check->Complete) return Fail(TUnrarError::BadData, "cannot verify " + e.FileName);
    if (check->Crc != crc) return Fail(TUnrarError::BadData, "CRC error in " + e.FileName);
    if (e.ModifyTime != 0) {
        timespec times[2] = {{0, UTIME_OMIT}, {time_t(e.ModifyTime), 0}};
        ::futimens(out.Get(), times);
    }
    if (::close(out.Release()) != 0)
        return Fail(TUnrarError::WriteError, ErrnoText("cannot write " + shown, errno));
    return TUnrarError::None;
}

} // namespace Platform
