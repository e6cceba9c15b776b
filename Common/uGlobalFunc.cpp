#include "uGlobalFunc.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <malloc.h>
#include <pwd.h>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/IniFiles.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Text.h"
#include <climits>
#include <cstring>
#include <mutex>
#include <nettle/base64.h>
#include <nettle/cbc.h>
#include <nettle/des.h>
#include "QXEncrypt.h"
#include "uNetWorkConfig.h"
#include "uSysInfo.h"

#if !defined(LODRA_VERSION_MAJOR) || !defined(LODRA_VERSION_MINOR) || !defined(LODRA_VERSION_PATCH) ||       \
    !defined(LODRA_VERSION_BUILD)
#error "the build defines LODRA_VERSION_MAJOR, _MINOR, _PATCH and _BUILD"
#endif

#define LODRA_STRINGIFY2(x) #x
#define LODRA_STRINGIFY(x) LODRA_STRINGIFY2(x)
#define LODRA_VERSION_TEXT                                                                                   \
    LODRA_STRINGIFY(LODRA_VERSION_MAJOR)                                                                     \
    "." LODRA_STRINGIFY(LODRA_VERSION_MINOR) "." LODRA_STRINGIFY(LODRA_VERSION_PATCH) "." LODRA_STRINGIFY(   \
        LODRA_VERSION_BUILD)
#define LODRA_VERSION_MARK_PREFIX "LODRA_FILE_VERSION="

namespace {

// Our programs carry their version as this text, so that the version of one
// of them can be read from its file as a Windows program's is read from its
// version resource. Only the whole mark is in the binary: the prefix alone is
// never written out as a text of its own, so a search for it finds the mark.
[[gnu::used]] const char VersionMark[] = LODRA_VERSION_MARK_PREFIX LODRA_VERSION_TEXT;
constexpr size_t VersionMarkPrefixLength = sizeof(LODRA_VERSION_MARK_PREFIX) - 1;

constexpr char PathDelim = '/';
constexpr int64_t DefaultCheckSize = 10485760; // 10 MiB, for a file of unknown size
constexpr mode_t LauncherMode = 0700; // executable to be trusted, and the user's alone
constexpr const char* DesktopEntryGroup = "[Desktop Entry]";
constexpr const char* AutoStartArgument = "mini:1";
constexpr const char* DevicePrefix = "/dev/";

std::string HomeDir() {
    const char* h = std::getenv("HOME");
    if (h && h[0] == PathDelim) return h;
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == PathDelim)
        return found->pw_dir;
    return std::string();
}

std::string RequireHome() {
    std::string home = HomeDir();
    if (home.empty()) throw Platform::EAssertionFailed("The user's home folder is not known");
    return home;
}

bool EndsWithNoCase(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && Platform::SameText(s.substr(s.size() - suffix.size()), suffix);
}

} // namespace

// --- Folders and paths -------------------------------------------------------

std::string GetExeFileName() {
    return Platform::ExecutablePath();
}

std::string GetExeDir() {
    return AddBackslash(Platform::ProgramDir());
}

std::string GetWindowsDir() {
    return "/";
}

std::string GetAppDataDir() {
    try {
        return AddBackslash(Platform::UserDataDir());
    } catch (const std::exception&) {
        return std::string();
    }
}

std::string GetDesktopDir() {
    std::string home = RequireHome();
    // The folder xdg-user-dirs records: XDG_DESKTOP_DIR="$HOME/..." or an absolute path.
    std::string text;
    if (Platform::ReadWholeFile(Platform::ConfigHomeDir() + "user-dirs.dirs", text)) {
        std::string desktop;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            std::string line = Platform::Trim(std::string_view(text).substr(pos, end - pos));
            pos = end + 1;
            const std::string key = "XDG_DESKTOP_DIR=";
            if (line.compare(0, key.size(), key) != 0) continue;
            // A shell word: quotes group, a backslash takes the next character as it is.
            std::string value;
            for (size_t i = key.size(); i < line.size(); ++i) {
                char c = line[i];
                if (c == '"') continue;
                if (c == '\\' && i + 1 < line.size()) c = line[++i];
                value += c;
            }
            const std::string homeVar = "$HOME";
            if (value.compare(0, homeVar.size(), homeVar) == 0 &&
                (value.size() == homeVar.size() || value[homeVar.size()] == PathDelim))
                value = home + value.substr(homeVar.size());
            if (!value.empty() && value[0] == PathDelim) desktop = value; // the last setting counts
        }
        if (!desktop.empty()) return AddBackslash(desktop);
    }
    return AddBackslash(home) + "Desktop/";
}

std::string GetCommonDesktopDir() {
    return GetDesktopDir();
}

std::string GetProgramsDir() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && dataHome[0] == PathDelim) return AddBackslash(dataHome) + "applications/";
    return AddBackslash(RequireHome()) + ".local/share/applications/";
}

std::string GetCommonProgramsDir() {
    return "/usr/share/applications/";
}

std::string AddBackslash(const std::string& Path) {
    if (Path.empty() || Path.back() == PathDelim) return Path;
    return Path + PathDelim;
}

std::string RemoveBackslash(const std::string& Path) {
    return WideExcludeTrailingBackslash(Path);
}

std::string GetAbsolutePath(const std::string& Path) {
    if (!Path.empty() && Path[0] == PathDelim) return Path;
    return WideExpandFileName(GetExeDir() + Path);
}

std::vector<TMountEntry> ParseMounts(const std::string& Text) {
    auto unescape = [](const std::string& field) {
        std::string out;
        for (size_t i = 0; i < field.size(); ++i) {
            if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
                field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
                out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                         (field[i + 3] - '0'));
                i += 3;
            } else {
                out += field[i];
            }
        }
        return out;
    };
    std::vector<TMountEntry> mounts;
    size_t pos = 0;
    while (pos < Text.size()) {
        size_t end = Text.find('\n', pos);
        if (end == std::string::npos) end = Text.size();
        std::string line = Text.substr(pos, end - pos);
        pos = end + 1;
        std::vector<std::string> fields;
        size_t i = 0;
        while (i < line.size() && fields.size() < 3) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                ++i;
            size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t')
                ++i;
            if (i > start) fields.push_back(line.substr(start, i - start));
        }
        if (fields.size() < 3 || fields[1].empty() || fields[1][0] != PathDelim) continue;
        mounts.push_back({unescape(fields[0]), unescape(fields[1]), unescape(fields[2])});
    }
    return mounts;
}

const TMountEntry* FindMountFor(const std::vector<TMountEntry>& Mounts, const std::string& Path) {
    const TMountEntry* best = nullptr;
    size_t bestLength = 0;
    for (const auto& m : Mounts) {
        std::string mp = m.MountPoint;
        while (mp.size() > 1 && mp.back() == PathDelim)
            mp.pop_back();
        bool inside = mp == "/" ? !Path.empty() && Path[0] == PathDelim
                                : Path.compare(0, mp.size(), mp) == 0 &&
                                      (Path.size() == mp.size() || Path[mp.size()] == PathDelim);
        if (inside && (!best || mp.size() >= bestLength)) {
            best = &m;
            bestLength = mp.size();
        }
    }
    return best;
}

namespace {

std::vector<TMountEntry> ReadMounts() {
    std::string text;
    if (!Platform::ReadWholeFile("/proc/self/mounts", text)) return {};
    return ParseMounts(text);
}

bool IsDeviceMount(const TMountEntry& m) {
    return m.Device.compare(0, std::strlen(DevicePrefix), DevicePrefix) == 0;
}

} // namespace

bool IsFixedDrivePath(const std::string& Path) {
    std::string p = Platform::Trim(Path);
    if (p.empty() || p[0] != PathDelim) return false;
    auto mounts = ReadMounts();
    const TMountEntry* m = FindMountFor(mounts, WideExpandFileName(p));
    return m && IsDeviceMount(*m);
}

std::vector<TDriveCandidate> ListFixedDrives() {
    std::vector<TDriveCandidate> drives;
    struct stat st;
    bool haveRoot = stat("/", &st) == 0;
    dev_t rootDev = haveRoot ? st.st_dev : 0;
    std::string home = HomeDir();
    bool haveHome = !home.empty() && stat(home.c_str(), &st) == 0;
    dev_t homeDev = haveHome ? st.st_dev : 0;

    std::set<dev_t> seen;
    for (const auto& m : ReadMounts()) {
        if (!IsDeviceMount(m) || stat(m.MountPoint.c_str(), &st) != 0) continue;
        if (!seen.insert(st.st_dev).second) continue; // the same file system mounted again
        TDriveCandidate d;
        if (haveHome && st.st_dev == homeDev)
            d.Root = AddBackslash(home);
        else if (access(m.MountPoint.c_str(), W_OK) == 0)
            d.Root = AddBackslash(m.MountPoint);
        else
            continue;
        struct statvfs vfs;
        if (statvfs(d.Root.c_str(), &vfs) != 0) continue;
        d.FreeBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        d.HoldsSystem = haveRoot && st.st_dev == rootDev;
        drives.push_back(std::move(d));
    }
    return drives;
}

std::string GetDownloadDrive() {
    return GetDownloadDrive(ListFixedDrives);
}

std::string GetDownloadDrive(const TDriveProvider& Provider) {
    std::vector<TDriveCandidate> drives = Provider ? Provider() : std::vector<TDriveCandidate>();
    if (drives.empty()) return GetExeDir();
    const TDriveCandidate* choice = &drives[0];
    for (size_t i = 1; i < drives.size(); ++i) {
        const TDriveCandidate& d = drives[i];
        if (d.FreeBytes > choice->FreeBytes || (choice->HoldsSystem && !d.HoldsSystem)) choice = &d;
    }
    return AddBackslash(choice->Root);
}

// --- File facts --------------------------------------------------------------

bool GetFileFindData(const std::string& Path, TSearchRecW& Data) {
    Data = TSearchRecW();
    std::string p = Platform::Trim(Path);
    if (p.size() > 1 && p.back() == PathDelim) p.pop_back();
    return WideGetFileEntry(p, Data);
}

int64_t GetFileSizeByName(const std::string& Path) {
    TSearchRecW data;
    return GetFileFindData(Path, data) ? data.Size : 0;
}

namespace {

// Bytes to read at an offset; every read is checked against the source's end.
class TByteSource {
public:
    virtual ~TByteSource() = default;
    virtual bool ReadAt(uint64_t offset, void* buffer, size_t count) const = 0;
};

class TMemorySource : public TByteSource {
public:
    TMemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool ReadAt(uint64_t offset, void* buffer, size_t count) const override {
        if (offset > size_ || count > size_ - offset) return false;
        if (count > 0) std::memcpy(buffer, data_ + offset, count);
        return true;
    }

private:
    const uint8_t* data_;
    size_t size_;
};

class TFileSource : public TByteSource {
public:
    explicit TFileSource(int fd) : fd_(fd) {}
    bool ReadAt(uint64_t offset, void* buffer, size_t count) const override {
        auto* p = static_cast<uint8_t*>(buffer);
        while (count > 0) {
            if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
            ssize_t r = pread(fd_, p, count, static_cast<off_t>(offset));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            p += r;
            offset += static_cast<uint64_t>(r);
            count -= static_cast<size_t>(r);
        }
        return true;
    }

private:
    int fd_;
};

uint16_t U16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t U32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The parts of the executable-image layout that lead to the version resource.
constexpr uint16_t DosSignature = 0x5A4D; // "MZ"
constexpr size_t DosHeaderSize = 64;
constexpr size_t DosNewHeaderOffset = 0x3C;  // e_lfanew
constexpr uint32_t PeSignature = 0x00004550; // "PE\0\0"
constexpr size_t FileHeaderSize = 20;
constexpr size_t FileHeaderSectionCount = 2;
constexpr size_t FileHeaderOptionalSize = 16;
constexpr uint16_t OptionalMagicPe32 = 0x10B;
constexpr uint16_t OptionalMagicPe32Plus = 0x20B;
constexpr size_t Pe32RvaCountOffset = 92;
constexpr size_t Pe32PlusRvaCountOffset = 108;
constexpr size_t DataDirectorySize = 8;
constexpr uint32_t ResourceDirectoryIndex = 2;
constexpr size_t SectionHeaderSize = 40;
constexpr size_t SectionVirtualSize = 8;
constexpr size_t SectionVirtualAddress = 12;
constexpr size_t SectionRawSize = 16;
constexpr size_t SectionRawPointer = 20;
constexpr size_t ResourceDirectorySize = 16;
constexpr size_t ResourceNamedCount = 12;
constexpr size_t ResourceIdCount = 14;
constexpr size_t ResourceEntrySize = 8;
constexpr uint32_t ResourceSubdirectoryFlag = 0x80000000u;
constexpr uint32_t ResourceNameIsStringFlag = 0x80000000u;
constexpr size_t ResourceDataEntrySize = 16;
constexpr uint32_t RT_VERSION = 16;
constexpr uint32_t VS_VERSION_INFO = 1;
constexpr size_t VersionKeyOffset = 6; // after wLength, wValueLength, wType
constexpr size_t VersionBlockProbe = 1024;
constexpr uint32_t VS_FFI_SIGNATURE = 0xFEEF04BD;
constexpr size_t FixedFileInfoSize = 52;
constexpr size_t FixedFileVersionMS = 8;
constexpr size_t FixedFileVersionLS = 12;

struct TSection {
    uint32_t VirtualAddress, VirtualSize, RawSize, RawPointer;
};

class TPeReader {
public:
    explicit TPeReader(const TByteSource& src) : src_(src) {}

    bool ReadFileVersion(uint32_t& ms, uint32_t& ls) {
        uint8_t dos[DosHeaderSize];
        if (!src_.ReadAt(0, dos, sizeof dos) || U16(dos) != DosSignature) return false;
        uint64_t pe = U32(dos + DosNewHeaderOffset);
        uint8_t head[4 + FileHeaderSize];
        if (!src_.ReadAt(pe, head, sizeof head) || U32(head) != PeSignature) return false;
        size_t sectionCount = U16(head + 4 + FileHeaderSectionCount);
        size_t optSize = U16(head + 4 + FileHeaderOptionalSize);
        uint64_t opt = pe + sizeof head;

        std::vector<uint8_t> o(optSize);
        if (optSize < 2 || !src_.ReadAt(opt, o.data(), optSize)) return false;
        size_t countOffset;
        if (U16(o.data()) == OptionalMagicPe32)
            countOffset = Pe32RvaCountOffset;
        else if (U16(o.data()) == OptionalMagicPe32Plus)
            countOffset = Pe32PlusRvaCountOffset;
        else
            return false;
        size_t dirOffset = countOffset + 4 + ResourceDirectoryIndex * DataDirectorySize;
        if (optSize < dirOffset + DataDirectorySize || U32(o.data() + countOffset) <= ResourceDirectoryIndex)
            return false;
        resourceRva_ = U32(o.data() + dirOffset);
        if (resourceRva_ == 0) return false;

        std::vector<uint8_t> table(sectionCount * SectionHeaderSize);
        if (!src_.ReadAt(opt + optSize, table.data(), table.size())) return false;
        for (size_t i = 0; i < sectionCount; ++i) {
            const uint8_t* s = table.data() + i * SectionHeaderSize;
            sections_.push_back({U32(s + SectionVirtualAddress), U32(s + SectionVirtualSize),
                                 U32(s + SectionRawSize), U32(s + SectionRawPointer)});
        }

        // Type RT_VERSION, then the resource VS_VERSION_INFO (or the first one),
        // then the first language.
        uint32_t typeDir, nameDir, dataEntry;
        if (!FindEntry(0, RT_VERSION, true, false, typeDir)) return false;
        if (!FindEntry(typeDir, VS_VERSION_INFO, true, false, nameDir) &&
            !FindEntry(typeDir, 0, true, true, nameDir))
            return false;
        if (!FindEntry(nameDir, 0, false, true, dataEntry)) return false;

        uint8_t data[ResourceDataEntrySize];
        if (!ReadResource(dataEntry, data, sizeof data)) return false;
        uint32_t blockRva = U32(data);
        size_t blockSize = std::min<size_t>(U32(data + 4), VersionBlockProbe);
        std::vector<uint8_t> block(blockSize);
        if (blockSize < VersionKeyOffset || !ReadRva(blockRva, block.data(), blockSize)) return false;
        return ParseVersionBlock(block, ms, ls);
    }

private:
    // Reads count bytes at an address of the loaded image from the section's file data.
    bool ReadRva(uint64_t rva, void* buffer, size_t count) const {
        for (const auto& s : sections_) {
            if (rva < s.VirtualAddress) continue;
            uint64_t delta = rva - s.VirtualAddress;
            if (delta >= std::max(s.VirtualSize, s.RawSize)) continue;
            if (delta + count > s.RawSize) return false;
            return src_.ReadAt(static_cast<uint64_t>(s.RawPointer) + delta, buffer, count);
        }
        return false;
    }

    bool ReadResource(uint32_t offset, void* buffer, size_t count) const {
        return ReadRva(static_cast<uint64_t>(resourceRva_) + offset, buffer, count);
    }

    // Looks through the resource directory at dirOffset for the entry with the
    // numeric id (or the first one when any), leading to a subdirectory or to
    // a data entry as asked; result is that one's offset.
    bool FindEntry(uint32_t dirOffset, uint32_t id, bool wantDirectory, bool any, uint32_t& result) const {
        uint8_t dir[ResourceDirectorySize];
        if (!ReadResource(dirOffset, dir, sizeof dir)) return false;
        size_t count = static_cast<size_t>(U16(dir + ResourceNamedCount)) + U16(dir + ResourceIdCount);
        std::vector<uint8_t> entries(count * ResourceEntrySize);
        if (!ReadRva(static_cast<uint64_t>(resourceRva_) + dirOffset + ResourceDirectorySize, entries.data(),
                     entries.size()))
            return false;
        for (size_t i = 0; i < count; ++i) {
            uint32_t name = U32(entries.data() + i * ResourceEntrySize);
            uint32_t target = U32(entries.data() + i * ResourceEntrySize + 4);
            bool isDirectory = (target & ResourceSubdirectoryFlag) != 0;
            if (isDirectory != wantDirectory) continue;
            if (!any && ((name & ResourceNameIsStringFlag) || name != id)) continue;
            result = target & ~ResourceSubdirectoryFlag;
            return true;
        }
        return false;
    }

    // The root block of the version data: its key ("VS_VERSION_INFO"), then,
    // aligned to 4 bytes, its value, the fixed file information.
    static bool ParseVersionBlock(const std::vector<uint8_t>& b, uint32_t& ms, uint32_t& ls) {
        size_t valueLength = U16(b.data() + 2);
        size_t i = VersionKeyOffset;
        while (i + 2 <= b.size() && U16(b.data() + i) != 0)
            i += 2;
        if (i + 2 > b.size()) return false;
        size_t value = (i + 2 + 3) & ~static_cast<size_t>(3);
        if (valueLength < FixedFileInfoSize || value + FixedFileInfoSize > b.size()) return false;
        if (U32(b.data() + value) != VS_FFI_SIGNATURE) return false;
        ms = U32(b.data() + value + FixedFileVersionMS);
        ls = U32(b.data() + value + FixedFileVersionLS);
        return true;
    }

    const TByteSource& src_;
    uint32_t resourceRva_ = 0;
    std::vector<TSection> sections_;
};

std::string VersionText(const TByteSource& src) {
    uint32_t ms = 0, ls = 0;
    TPeReader reader(src);
    if (!reader.ReadFileVersion(ms, ls)) return std::string();
    return Platform::Format("%u.%u.%u.%u", ms >> 16, ms & 0xFFFFu, ls >> 16, ls & 0xFFFFu);
}

// The version mark of one of our programs inside its file, or "".
std::string MarkedVersion(int fd, size_t size) {
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return std::string();
    const char* base = static_cast<const char*>(map);
    std::string_view all(base, size);
    std::string_view prefix(VersionMark, VersionMarkPrefixLength);
    std::string result;
    for (size_t at = all.find(prefix); at != std::string_view::npos; at = all.find(prefix, at + 1)) {
        // Four numbers joined by "." follow the prefix.
        size_t i = at + prefix.size();
        std::string text;
        int numbers = 0;
        while (numbers < 4) {
            size_t start = i;
            while (i < size && base[i] >= '0' && base[i] <= '9' && i - start < 5)
                ++i;
            if (i == start) break;
            text.append(base + start, i - start);
            if (++numbers < 4) {
                if (i >= size || base[i] != '.') break;
                text += '.';
                ++i;
            }
        }
        if (numbers == 4) {
            result = text;
            break;
        }
    }
    munmap(map, size);
    return result;
}

constexpr unsigned char ElfMagic[] = {0x7F, 'E', 'L', 'F'};

} // namespace

std::string ReadPeFileVersion(const uint8_t* Data, size_t Size) {
    if (!Data) return std::string();
    return VersionText(TMemorySource(Data, Size));
}

std::string GetFileVersionText(const std::string& FileName) {
    if (FileName.empty()) return LODRA_VERSION_TEXT;
    int fd = open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    std::string result;
    struct stat st;
    unsigned char magic[sizeof ElfMagic];
    TFileSource src(fd);
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && src.ReadAt(0, magic, sizeof magic)) {
        if (std::memcmp(magic, ElfMagic, sizeof ElfMagic) == 0)
            result = MarkedVersion(fd, static_cast<size_t>(st.st_size));
        else
            result = VersionText(src);
    }
    close(fd);
    return result;
}

// --- Moving and deleting -----------------------------------------------------

namespace {

// Copies the file src over dest through a temporary file beside dest.
bool CopyFileReplacing(const std::string& src, const std::string& dest) {
    int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st;
    std::string temp = WideExtractFilePath(dest) + ".lodra-move-XXXXXX";
    int out = fstat(in, &st) == 0 ? mkstemp(temp.data()) : -1;
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = true;
    char buf[65536];
    for (;;) {
        ssize_t r = read(in, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) ok = false;
        if (r <= 0) break;
        for (ssize_t done = 0; done < r && ok;) {
            ssize_t w = write(out, buf + done, static_cast<size_t>(r - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0)
                ok = false;
            else
                done += w;
        }
        if (!ok) break;
    }
    close(in);
    ok = ok && fchmod(out, st.st_mode & 07777) == 0;
    ok = close(out) == 0 && ok;
    ok = ok && rename(temp.c_str(), dest.c_str()) == 0;
    if (!ok) unlink(temp.c_str());
    return ok;
}

// Where Src goes when moved to Dest: into Dest when that is a folder.
std::string MoveTarget(const std::string& Src, const std::string& Dest) {
    if (WideDirectoryExists(Dest))
        return WideIncludeTrailingBackslash(Dest) + WideExtractFileName(WideExcludeTrailingBackslash(Src));
    return WideExcludeTrailingBackslash(Dest);
}

bool EnsureParent(const std::string& Path) {
    std::string parent = WideExtractFilePath(Path);
    return parent.empty() || WideForceDirectories(parent);
}

} // namespace

bool FileOperation(const std::string& Src, const std::string& Dest) {
    try {
        if (!WideFileExists(Src)) return false;
        if (Dest.empty()) return unlink(Src.c_str()) == 0;
        std::string target = MoveTarget(Src, Dest);
        if (!EnsureParent(target)) return false;
        if (rename(Src.c_str(), target.c_str()) == 0) return true;
        if (errno != EXDEV) return false;
        // Another file system: copy, then remove the original.
        if (!CopyFileReplacing(Src, target)) return false;
        if (unlink(Src.c_str()) == 0) return true;
        unlink(target.c_str());
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

namespace {

// The trees below are walked through descriptors opened relative to their
// folder with O_NOFOLLOW, never by path: a symbolic link inside a tree is
// removed or copied as the link it is, and an entry that turns into a link
// while we work is refused instead of being followed out of the tree.

constexpr int kOpenFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in the open folder Fd, without "." and "..".
bool ListFolder(int Fd, std::vector<std::string>& Names) {
    int own = dup(Fd);
    if (own < 0) return false;
    DIR* dir = fdopendir(own);
    if (!dir) {
        close(own);
        return false;
    }
    while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            Names.emplace_back(e->d_name);
    }
    closedir(dir);
    return true;
}

// Removes the entry Name of the folder ParentFd; a folder with everything in it.
bool RemoveTreeAt(int ParentFd, const std::string& Name) {
    struct stat st;
    if (fstatat(ParentFd, Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return unlinkat(ParentFd, Name.c_str(), 0) == 0 || errno == ENOENT;
    int fd = openat(ParentFd, Name.c_str(), kOpenFolderFlags);
    if (fd < 0) return false;
    std::vector<std::string> names;
    bool ok = ListFolder(fd, names);
    for (const std::string& name : names)
        ok = RemoveTreeAt(fd, name) && ok;
    close(fd);
    return ok && unlinkat(ParentFd, Name.c_str(), AT_REMOVEDIR) == 0;
}

bool CopyBytes(int In, int Out) {
    char buf[65536];
    for (;;) {
        ssize_t r = read(In, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return r == 0;
        for (ssize_t done = 0; done < r;) {
            ssize_t w = write(Out, buf + done, static_cast<size_t>(r - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
    }
}

// Copies the entry Name of SrcParent to the new entry DestName of DestParent:
// links as links, files with their mode and times, folders with everything
// in them. Anything else (a socket, a device) makes the copy fail.
bool CopyTreeAt(int SrcParent, const std::string& Name, int DestParent, const std::string& DestName) {
    struct stat st;
    if (fstatat(SrcParent, Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (S_ISLNK(st.st_mode)) {
        std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
        ssize_t n = readlinkat(SrcParent, Name.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size()) return false;
        target.resize(static_cast<size_t>(n));
        return symlinkat(target.c_str(), DestParent, DestName.c_str()) == 0;
    }
    if (S_ISREG(st.st_mode)) {
        int in = openat(SrcParent, Name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0) return false;
        int out =
            openat(DestParent, DestName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        bool ok = out >= 0 && CopyBytes(in, out) && fchmod(out, st.st_mode & 07777) == 0 &&
                  futimens(out, times) == 0;
        close(in);
        if (out >= 0) ok = close(out) == 0 && ok;
        return ok;
    }
    if (!S_ISDIR(st.st_mode)) return false;
    int in = openat(SrcParent, Name.c_str(), kOpenFolderFlags);
    if (in < 0) return false;
    int out = mkdirat(DestParent, DestName.c_str(), 0700) == 0
                  ? openat(DestParent, DestName.c_str(), kOpenFolderFlags)
                  : -1;
    std::vector<std::string> names;
    bool ok = out >= 0 && ListFolder(in, names);
    for (size_t i = 0; ok && i < names.size(); ++i)
        ok = CopyTreeAt(in, names[i], out, names[i]);
    // The folder's own mode and times last, after its entries changed them.
    ok = ok && fchmod(out, st.st_mode & 07777) == 0 && futimens(out, times) == 0;
    close(in);
    if (out >= 0) close(out);
    return ok;
}

// An open descriptor of the folder that holds Path, and Path's last part.
struct TEntry {
    explicit TEntry(const std::string& Path) : Name(WideExtractFileName(Path)) {
        std::string parent = WideExtractFilePath(Path);
        ParentFd = open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~TEntry() {
        if (ParentFd >= 0) close(ParentFd);
    }
    TEntry(const TEntry&) = delete;
    TEntry& operator=(const TEntry&) = delete;
    bool Valid() const { return ParentFd >= 0 && !Name.empty() && Name != "." && Name != ".."; }

    int ParentFd = -1;
    std::string Name;
};

} // namespace

bool FolderOperation(const std::string& Src, const std::string& Dest, bool Confirm, bool ShowProgress) {
    // Nothing runs here that could ask or show anything.
    (void)Confirm;
    (void)ShowProgress;
    try {
        // The folder is Src itself: a trailing "/" must not lead through a
        // symbolic link to the folder it points at, and a link is no folder.
        std::string source = Src;
        while (source.size() > 1 && source.back() == PathDelim)
            source.pop_back();
        struct stat st;
        if (source.empty() || lstat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        TEntry from(source);
        if (!from.Valid()) return false;
        if (Dest.empty()) return RemoveTreeAt(from.ParentFd, from.Name);

        std::string target = MoveTarget(source, Dest);
        if (!EnsureParent(target)) return false;
        if (renameat(from.ParentFd, from.Name.c_str(), AT_FDCWD, target.c_str()) == 0) return true;
        if (errno != EXDEV) return false;
        // Another file system: copy, then remove the original; never merge
        // into what is there already.
        TEntry to(target);
        if (!to.Valid()) return false;
        if (fstatat(to.ParentFd, to.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
            return false;
        if (!CopyTreeAt(from.ParentFd, from.Name, to.ParentFd, to.Name)) {
            RemoveTreeAt(to.ParentFd, to.Name);
            return false;
        }
        return RemoveTreeAt(from.ParentFd, from.Name);
    } catch (const std::exception&) {
        return false;
    }
}

// --- Desktop entries ---------------------------------------------------------

namespace {

// Characters that make a desktop-entry Exec argument need quotes.
bool IsExecReserved(char c) {
    return std::strchr(" \t\n\"'\\><~|&;$*?#()`", c) != nullptr && c != '\0';
}

// One Exec argument: quoted when asked or needed, with ", `, $ and \ escaped
// inside quotes; a literal "%" is doubled.
std::string QuoteExecArgument(const std::string& arg, bool always) {
    bool quote = always || arg.empty() || std::any_of(arg.begin(), arg.end(), IsExecReserved);
    std::string out;
    if (quote) out += '"';
    for (char c : arg) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    if (quote) out += '"';
    return out;
}

// The escapes of a desktop-entry string value.
std::string EscapeValue(const std::string& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case ' ':
            out += i == 0 ? "\\s" : " ";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string UnescapeValue(const std::string& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\' || i + 1 >= v.size()) {
            out += v[i];
            continue;
        }
        char c = v[++i];
        switch (c) {
        case 's':
            out += ' ';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case '\\':
            out += '\\';
            break;
        default:
            out += '\\';
            out += c;
        }
    }
    return out;
}

// Splits an (unescaped) Exec value into its arguments; field codes such as %f are dropped.
std::vector<std::string> SplitExec(const std::string& s) {
    std::vector<std::string> args;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
        if (i >= s.size()) break;
        std::string arg;
        bool quoted = s[i] == '"';
        if (quoted) {
            ++i;
            while (i < s.size() && s[i] != '"') {
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                arg += s[i++];
            }
            if (i < s.size()) ++i; // the closing quote
        } else {
            while (i < s.size() && s[i] != ' ' && s[i] != '\t')
                arg += s[i++];
        }
        if (!quoted && arg.size() == 2 && arg[0] == '%' && arg[1] != '%') continue;
        std::string plain;
        for (size_t k = 0; k < arg.size(); ++k) {
            plain += arg[k];
            if (arg[k] == '%' && k + 1 < arg.size() && arg[k + 1] == '%') ++k;
        }
        args.push_back(std::move(plain));
    }
    return args;
}

std::string DesktopFileName(const std::string& LinkFile) {
    return EndsWithNoCase(LinkFile, ".lnk") ? WideChangeFileExt(LinkFile, ".desktop") : LinkFile;
}

bool WriteDesktopEntry(const std::string& file, const std::string& name, const std::string& exec,
                       const std::string& workDir, const std::string& icon) {
    std::string text = std::string(DesktopEntryGroup) + "\nType=Application\nName=" + EscapeValue(name) +
                       "\nExec=" + EscapeValue(exec) + "\n";
    if (!workDir.empty()) text += "Path=" + EscapeValue(workDir) + "\n";
    if (!icon.empty()) text += "Icon=" + EscapeValue(icon) + "\n";
    if (!Platform::WriteFileAtomic(file, text)) return false;
    chmod(file.c_str(), LauncherMode); // a launcher that is not executable still works from menus
    return true;
}

} // namespace

bool CreateShortcut(const std::string& LinkFile, const std::string& Description, const std::string& Target,
                    const std::string& Arguments, const std::string& WorkDir, const std::string& IconFile,
                    int IconIndex, int ShowCmd, uint16_t HotKey, std::string& SavedFile) {
    (void)IconIndex;
    (void)ShowCmd;
    (void)HotKey;
    SavedFile.clear();
    if (LinkFile.empty() || Target.empty()) return false;
    std::string file = DesktopFileName(LinkFile);
    std::string name = Description.empty() ? WideChangeFileExt(WideExtractFileName(file), "") : Description;
    std::string exec = QuoteExecArgument(Target, true);
    for (const auto& arg : WideSplitCommandLine(Arguments))
        exec += " " + QuoteExecArgument(arg, false);
    if (!WriteDesktopEntry(file, name, exec, WorkDir, IconFile)) return false;
    SavedFile = file;
    return true;
}

bool ReadShortcut(const std::string& LinkFile, std::string& Target, std::string& Arguments) {
    std::string file = DesktopFileName(LinkFile);
    if (!WideFileExists(file)) file = LinkFile;
    std::string text;
    if (!Platform::ReadWholeFile(file, text)) return false;

    bool inEntry = false;
    std::string exec;
    bool found = false;
    size_t pos = 0;
    while (pos < text.size() && !found) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            inEntry = line == DesktopEntryGroup;
            continue;
        }
        size_t eq = line.find('=');
        if (!inEntry || eq == std::string::npos) continue;
        if (Platform::TrimRight(line.substr(0, eq)) != "Exec") continue;
        exec = UnescapeValue(Platform::TrimLeft(line.substr(eq + 1)));
        found = true;
    }
    if (!found) return false;
    auto args = SplitExec(exec);
    if (args.empty() || args[0].empty()) return false;
    Target = args[0];
    Arguments.clear();
    for (size_t i = 1; i < args.size(); ++i) {
        if (i > 1) Arguments += ' ';
        const std::string& a = args[i];
        bool quote = a.empty() || a.find_first_of(" \t") != std::string::npos;
        Arguments += quote ? "\"" + a + "\"" : a;
    }
    return true;
}

// --- Disk space --------------------------------------------------------------

bool CheckDiskSpace(const std::string& Path, int64_t Size) {
    try {
        if (Size < 0) return false;
        uint64_t size = Size == 0 ? DefaultCheckSize : static_cast<uint64_t>(Size);
        std::string folder = WideExtractFilePath(Path);
        if (folder.empty()) return false;

        // The free space of the file system the folder will be on: that of its
        // nearest existing ancestor.
        std::string probe = WideExcludeTrailingBackslash(folder);
        while (!probe.empty() && !WideDirectoryExists(probe))
            probe = WideExcludeTrailingBackslash(WideExtractFilePath(probe));
        struct statvfs vfs;
        if (statvfs(probe.empty() ? (folder[0] == PathDelim ? "/" : ".") : probe.c_str(), &vfs) != 0)
            return false;
        uint64_t available = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        if (size > UINT64_MAX / 2 || available <= 2 * size) return false;

        if (!WideForceDirectories(folder)) return false;
        // A fresh name, created exclusively: the probe never touches a file of the user's.
        std::string name = WideIncludeTrailingBackslash(folder) + ".lodra-check-XXXXXX";
        int fd = mkstemp(name.data());
        if (fd < 0) return false;
        bool ok = close(fd) == 0;
        ok = unlink(name.c_str()) == 0 && ok;
        return ok;
    } catch (const std::exception&) {
        return false;
    }
}

// --- Auto-start --------------------------------------------------------------

std::string AutoStartFileName() {
    return AddBackslash(Platform::ConfigHomeDir()) + "autostart/Lodra.desktop";
}

void SetAutoStart(bool Enable) {
    try {
        std::string file = AutoStartFileName();
        if (!Enable) {
            unlink(file.c_str());
            return;
        }
        if (!WideForceDirectories(WideExtractFilePath(file))) return;
        std::string exec =
            QuoteExecArgument(GetExeFileName(), true) + " " + QuoteExecArgument(AutoStartArgument, true);
        WriteDesktopEntry(file, "Lodra", exec, std::string(), std::string());
    } catch (...) {
        // Auto-start is a convenience; failing to set it changes nothing else.
    }
}

// --- Keys and memory ---------------------------------------------------------

void ShortCutToHotKey(uint16_t ShortCut, uint32_t& Modifiers, uint32_t& Key) {
    Modifiers = 0;
    if (ShortCut & scShift) Modifiers |= MOD_SHIFT;
    if (ShortCut & scCtrl) Modifiers |= MOD_CONTROL;
    if (ShortCut & scAlt) Modifiers |= MOD_ALT;
    Key = ShortCut & 0xFFu;
}

void TrimWorkingSet() {
    malloc_trim(0);
}

// --- Texts and lists ---------------------------------------------------------

void SplitString(const std::string& Text, const std::string& Separator, std::vector<std::string>& Parts) {
    Parts.clear();
    if (Separator.empty()) {
        Parts.push_back(Text);
        return;
    }
    size_t pos = 0;
    for (;;) {
        size_t at = Text.find(Separator, pos);
        if (at == std::string::npos) break;
        Parts.push_back(Text.substr(pos, at - pos));
        pos = at + Separator.size();
    }
    Parts.push_back(Text.substr(pos));
}

namespace {

constexpr char CommaDelimiter = ',';
constexpr char CommaQuote = '"';

bool IsCommaBlank(char c) {
    return c != '\0' && static_cast<unsigned char>(c) <= ' ';
}

} // namespace

std::vector<std::string> CommaTextToList(const std::string& Text) {
    std::vector<std::string> items;
    const std::string text = Text.substr(0, Text.find('\0'));
    size_t i = 0;
    const size_t n = text.size();
    while (i < n && IsCommaBlank(text[i]))
        ++i;
    while (i < n) {
        std::string item;
        if (text[i] == CommaQuote) {
            ++i;
            while (i < n) {
                if (text[i] == CommaQuote) {
                    if (i + 1 < n && text[i + 1] == CommaQuote) {
                        item += CommaQuote;
                        i += 2;
                        continue;
                    }
                    ++i; // the closing quote
                    break;
                }
                item += text[i++];
            }
        } else {
            while (i<n&& static_cast<unsigned char>(text[i])> ' ' && text[i] != CommaDelimiter)
                item += text[i++];
        }
        items.push_back(std::move(item));
        while (i < n && IsCommaBlank(text[i]))
            ++i;
        if (i < n && text[i] == CommaDelimiter) {
            if (i + 1 == n) items.emplace_back();
            do
                ++i;
            while (i < n && IsCommaBlank(text[i]));
        }
    }
    return items;
}

std::string ListToCommaText(const std::vector<std::string>& Items) {
    if (Items.size() == 1 && Items[0].empty()) return std::string(2, CommaQuote);
    std::string out;
    for (size_t i = 0; i < Items.size(); ++i) {
        const std::string& s = Items[i];
        bool quote = std::any_of(s.begin(), s.end(), [](char c) {
            return static_cast<unsigned char>(c) <= ' ' || c == CommaQuote || c == CommaDelimiter;
        });
        if (i > 0) out += CommaDelimiter;
        if (!quote) {
            out += s;
            continue;
        }
        out += CommaQuote;
        for (char c : s) {
            if (c == CommaQuote) out += CommaQuote;
            out += c;
        }
        out += CommaQuote;
    }
    return out;
}

bool CommaListsIntersect(const std::string& A, const std::string& B) {
    auto a = CommaTextToList(A);
    auto b = CommaTextToList(B);
    for (const auto& x : a)
        if (std::find(b.begin(), b.end(), x) != b.end()) return true;
    return false;
}

bool CommaListsEqual(const std::string& A, const std::string& B) {
    auto sorted = [](const std::string& text) {
        auto items = CommaTextToList(text);
        std::sort(items.begin(), items.end(),
                  [](const std::string& x, const std::string& y) { return Platform::CompareText(x, y) < 0; });
        return ListToCommaText(items);
    };
    return Platform::SameText(sorted(A), sorted(B));
}

uint32_t HtmlColorToARGB(const std::string& Text) {
    constexpr uint32_t OpaqueAlpha = 0xFF000000u;
    std::string s = Text;
    size_t hash = s.find('#');
    if (hash != std::string::npos) s[hash] = '$';
    return static_cast<uint32_t>(Platform::StrToIntDef(s, 0)) | OpaqueAlpha;
}

int ParseFontStyle(const std::string& Text) {
    int bits = 0;
    for (char c : Text) {
        switch (c) {
        case 'B':
        case 'b':
            bits |= 1 << fsBold;
            break;
        case 'I':
        case 'i':
            bits |= 1 << fsItalic;
            break;
        case 'U':
        case 'u':
            bits |= 1 << fsUnderline;
            break;
        case 'S':
        case 's':
            bits |= 1 << fsStrikeOut;
            break;
        default:
            break;
        }
    }
    return bits;
}

TFontStyles IntToFontStyles(int Bits) {
    TFontStyles styles;
    for (TFontStyle s : {fsBold, fsItalic, fsUnderline, fsStrikeOut})
        if (Bits & (1 << s)) styles.Include(s);
    return styles;
}

namespace {

// The text split into code points (a malformed byte is a character of its own).
std::vector<std::string> CodePoints(const std::string& s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        if (i + len > s.size()) len = 1;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) len = 1;
        out.push_back(s.substr(i, len));
        i += len;
    }
    return out;
}

} // namespace

std::string MaskName(const std::string& Name) {
    constexpr size_t Kept = 2;
    constexpr size_t ResumeAt = 4;
    constexpr size_t MinLength = 4;
    auto chars = CodePoints(Name);
    std::string out;
    size_t count = 0;
    for (size_t i = 0; i < chars.size() && i < Kept; ++i, ++count)
        out += chars[i];
    out += "**";
    count += 2;
    for (size_t i = ResumeAt; i < chars.size(); ++i, ++count)
        out += chars[i];
    for (; count < MinLength; ++count)
        out += '*';
    return out;
}

int MbcsSafeLength(std::string_view S, int N) {
    if (N < 0 || static_cast<size_t>(N) >= S.size()) return N;
    int high = 0;
    for (int i = N - 1; i >= 0 && (static_cast<unsigned char>(S[static_cast<size_t>(i)]) & 0x80); --i)
        ++high;
    return (high % 2) ? N - 1 : N;
}

// ================================================================ identity and exchange
namespace {

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;
constexpr int64_t GiB = 1024 * MiB;

// A checked hexadecimal text starts with the CRC-16 of the rest, little-endian.
constexpr size_t CheckedHexCrcSize = 2;

constexpr const char* DateTimeTextFormat = "yyyy-mm-dd hh:nn:ss";

std::mutex GTextKeyLock;
TDESBlock GTextKey = DefaultTextEncryptionKey;
TDESBlock GTextIV = DefaultTextEncryptionIV;

// Nettle's cipher-function signature over its DES functions.
void DesEncryptBlocks(const void* Context, size_t Length, uint8_t* Dst, const uint8_t* Src) {
    des_encrypt(static_cast<const des_ctx*>(Context), Length, Dst, Src);
}

void DesDecryptBlocks(const void* Context, size_t Length, uint8_t* Dst, const uint8_t* Src) {
    des_decrypt(static_cast<const des_ctx*>(Context), Length, Dst, Src);
}

// DES takes a 64-bit key whose parity bits it ignores, as Nettle does. Weak
// keys are reported by des_set_key but still give a working schedule; the
// server does not refuse them, so neither do we.
des_ctx DesContext(const TDESBlock& Key) {
    des_ctx context;
    (void)des_set_key(&context, Key.data());
    return context;
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// ---------------------------------------------------------------- date text parsing

class TDateScanner {
public:
    explicit TDateScanner(std::string_view Text) : FText(Text) {}

    // MinDigits to MaxDigits decimal digits.
    bool Number(int MinDigits, int MaxDigits, int& Value) {
        int digits = 0;
        int v = 0;
        while (FPos < FText.size() && digits < MaxDigits && FText[FPos] >= '0' && FText[FPos] <= '9') {
            v = v * 10 + (FText[FPos] - '0');
            ++FPos;
            ++digits;
        }
        // More digits than allowed make the text something else.
        if (digits < MinDigits || (FPos < FText.size() && FText[FPos] >= '0' && FText[FPos] <= '9'))
            return false;
        Value = v;
        return true;
    }

    bool Literal(char c) {
        if (FPos >= FText.size() || FText[FPos] != c) return false;
        ++FPos;
        return true;
    }

    bool Blanks() {
        size_t start = FPos;
        while (FPos < FText.size() && FText[FPos] == ' ')
            ++FPos;
        return FPos > start;
    }

    bool AtEnd() const { return FPos == FText.size(); }

private:
    std::string_view FText;
    size_t FPos = 0;
};

// ---------------------------------------------------------------- internet-café software

// Keys below "software" whose existence decides.
struct TNetBarKey {
    const char* Key;
    int Code;
};
constexpr TNetBarKey NetBarKeys[] = {
    {"Hintsoft\\PubwinClient", 0},
    {"Hintsoft\\pubwin", 0},
    {"Sicent\\wx2004Clt", 1},
    {"MpSoft\\smenu", 2},
    {"Microsoft\\jingzu", 4},
    {"iCafe8", 6},
    {"Goyoo\\i8desk", 7},
    {"Hintsoft1\\XunShanPro", 8},
    {"SyncExpertNetBar", 9},
    {"EYOOCLIENTSTATUS", 11},
    {"Richtech", 12},
};
constexpr const char* NetBarSoftwareKey = "software";

constexpr const char* RunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* UninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

enum class TNetBarFileRule {
    FolderAndFile, // the value is a folder that must hold File
    PathItself,    // the value is a file that must exist
    PathNamed,     // the value is a file named File that must exist
    PathInList,    // the value is a comma-separated list of files; one named File must exist
};

// Values naming a file of the software; tried in order, the first whose file exists decides.
struct TNetBarValue {
    const char* Key;
    const char* Name; // "" is the key's default value
    const char* File;
    const char* Suffix; // removed from the end of the value when present
    TNetBarFileRule Rule;
    int Code;
};
constexpr TNetBarValue NetBarValues[] = {
    {"Software\\Hintsoft\\PubwinClient", "InstallDir", "PubwinClient.exe", "", TNetBarFileRule::FolderAndFile,
     0},
    {"SOFTWARE\\Hintsoft\\pubwin", "ExEPath", "", "", TNetBarFileRule::PathItself, 0},
    {RunKey, "wxClient", "clsmn.exe", "", TNetBarFileRule::PathNamed, 1},
    {"Software\\MpSoft\\smenu", "", "smenu.exe", "", TNetBarFileRule::FolderAndFile, 2},
    {"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", "Userinit", "barclient.exe", "",
     TNetBarFileRule::PathInList, 3},
    {RunKey, "jzu", "heiclent.exe", "", TNetBarFileRule::PathNamed, 4},
    {RunKey, "逍遥游网络大管家客户端", "winlogon.exe", "", TNetBarFileRule::PathNamed, 5},
    {"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\BarClientView.exe", "", "barclientview.exe",
     "", TNetBarFileRule::PathNamed, 6},
    {"SOFTWARE\\Goyoo\\i8desk", "InstCPath", "BarOnline.exe", "", TNetBarFileRule::FolderAndFile, 7},
    {"SOFTWARE\\Hintsoft1\\XunShanPro", "XsGameList_FPath", "", "", TNetBarFileRule::PathItself, 8},
    {"SOFTWARE\\SyncExpertNetBar", "ClientDir", "SEBarClt.exe", "", TNetBarFileRule::FolderAndFile, 9},
    {RunKey, "ZGamebtClient", "gamebt.exe", " /boot", TNetBarFileRule::PathNamed, 10},
};

// Marks in the display names of installed programs, tried in this order within one name.
struct TNetBarDisplayName {
    const char* Mark;
    int Code;
};
constexpr TNetBarDisplayName NetBarDisplayNames[] = {
    {"迅闪", 8},
    {"EYOO2008 For EYOONET", 11},
    {"锐起游戏共享精灵", 12},
    {"天下网吧Qmenu", 13},
};

// The file name of a path of the machine that wrote it ("\" or "/" separated).
std::string_view WindowsFileName(std::string_view Path) {
    size_t slash = Path.find_last_of("\\/:");
    return slash == std::string_view::npos ? Path : Path.substr(slash + 1);
}

bool EndsWithText(std::string_view Text, std::string_view Suffix) {
    return Text.size() >= Suffix.size() &&
           Platform::SameText(Text.substr(Text.size() - Suffix.size()), Suffix);
}

bool ValueNamesFile(const INetBarRegistry& Registry, const TNetBarValue& Rule, std::string Value) {
    if (*Rule.Suffix && EndsWithText(Value, Rule.Suffix)) Value.resize(Value.size() - strlen(Rule.Suffix));
    if (Value.empty()) return false;
    switch (Rule.Rule) {
    case TNetBarFileRule::FolderAndFile: {
        char last = Value.back();
        std::string path = Value + (last == '\\' || last == '/' ? "" : "\\") + Rule.File;
        return Registry.FileExists(path);
    }
    case TNetBarFileRule::PathItself:
        return Registry.FileExists(Value);
    case TNetBarFileRule::PathNamed:
        return Platform::SameText(WindowsFileName(Value), Rule.File) && Registry.FileExists(Value);
    case TNetBarFileRule::PathInList: {
        size_t start = 0;
        while (start <= Value.size()) {
            size_t comma = Value.find(',', start);
            if (comma == std::string::npos) comma = Value.size();
            std::string entry;
            for (char c : std::string_view(Value).substr(start, comma - start))
                if (c != '"') entry += c;
            entry = Platform::Trim(entry);
            if (!entry.empty() && Platform::SameText(WindowsFileName(entry), Rule.File) &&
                Registry.FileExists(entry))
                return true;
            start = comma + 1;
        }
        return false;
    }
    }
    return false;
}

} // namespace

// ---------------------------------------------------------------- identity

std::string GetMachineString() {
    std::string text;
    TMacAddress mac{};
    if (GetPhysicalMac(mac))
        for (uint8_t b : mac)
            text += Platform::Format("%.2X", b);
    TSysInfo info;
    std::string cpuId = Platform::Trim(info.GetCpuId());
    if (!Platform::SameText(cpuId, NullCpuId)) text += cpuId;
    text += Platform::Trim(info.GetDiskSerial());
    text += MachineStringSuffix;
    return text;
}

// ---------------------------------------------------------------- DES text encryption

void SetTextEncryptionKey(const TDESBlock& Key, const TDESBlock& IV) {
    std::lock_guard<std::mutex> lock(GTextKeyLock);
    GTextKey = Key;
    GTextIV = IV;
}

TDESBlock GetTextEncryptionKey() {
    std::lock_guard<std::mutex> lock(GTextKeyLock);
    return GTextKey;
}

TDESBlock GetTextEncryptionIV() {
    std::lock_guard<std::mutex> lock(GTextKeyLock);
    return GTextIV;
}

// DES-CBC through Nettle (des_set_key, cbc_encrypt).
std::string EncryptStrDES(std::string_view Text, const TDESBlock& IV, const TDESBlock& Key) {
    Text = Text.substr(0, Text.find('\0'));
    size_t padding = DESBlockSize - Text.size() % DESBlockSize;
    std::string plain(Text);
    plain.append(padding, static_cast<char>(padding));
    std::string cipher(plain.size(), '\0');
    des_ctx context = DesContext(Key);
    TDESBlock iv = IV;
    cbc_encrypt(&context, DesEncryptBlocks, DES_BLOCK_SIZE, iv.data(), plain.size(),
                reinterpret_cast<uint8_t*>(cipher.data()), reinterpret_cast<const uint8_t*>(plain.data()));
    return StrToHex(cipher);
}

// DES-CBC through Nettle (des_set_key, cbc_decrypt).
std::string DecryptStrDES(std::string_view HexText, const TDESBlock& IV, const TDESBlock& Key) {
    std::string cipher = HexToStr(HexText);
    if (cipher.empty() || cipher.size() % DESBlockSize != 0) return "";
    std::string plain(cipher.size(), '\0');
    des_ctx context = DesContext(Key);
    TDESBlock iv = IV;
    cbc_decrypt(&context, DesDecryptBlocks, DES_BLOCK_SIZE, iv.data(), cipher.size(),
                reinterpret_cast<uint8_t*>(plain.data()), reinterpret_cast<const uint8_t*>(cipher.data()));
    auto padding = static_cast<size_t>(static_cast<uint8_t>(plain.back()));
    if (padding < 1 || padding > static_cast<size_t>(DESBlockSize) || padding > plain.size()) return "";
    plain.resize(plain.size() - padding);
    return plain;
}

// The text is UTF-8 already inside our code, so it is enciphered as it is.
std::string EncryptUtf8Fixed(std::string_view Text) {
    TDESBlock key, iv;
    {
        std::lock_guard<std::mutex> lock(GTextKeyLock);
        key = GTextKey;
        iv = GTextIV;
    }
    return EncryptStrDES(Text, iv, key);
}

// ---------------------------------------------------------------- hexadecimal and Base64

std::string HexToStr(std::string_view Hex) {
    if (Hex.size() % 2 != 0) return "";
    std::string bytes;
    bytes.reserve(Hex.size() / 2);
    for (size_t i = 0; i < Hex.size(); i += 2) {
        int hi = HexDigitValue(Hex[i]);
        int lo = HexDigitValue(Hex[i + 1]);
        if (hi < 0 || lo < 0) return "";
        bytes += static_cast<char>(hi * 16 + lo);
    }
    return bytes;
}

std::string StrToHex(std::string_view Bytes) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(Bytes.size() * 2);
    for (char c : Bytes) {
        auto b = static_cast<uint8_t>(c);
        hex += Digits[b >> 4];
        hex += Digits[b & 0x0F];
    }
    return hex;
}

std::string DecodeCheckedHex(std::string_view Hex) {
    std::string bytes = HexToStr(Hex);
    if (bytes.size() <= CheckedHexCrcSize ||
        bytes.size() - CheckedHexCrcSize > static_cast<size_t>(INT32_MAX))
        return "";
    auto crc = static_cast<uint16_t>(static_cast<uint8_t>(bytes[0]) | static_cast<uint8_t>(bytes[1]) << 8);
    std::string rest = bytes.substr(CheckedHexCrcSize);
    if (DecodeBuf(rest.data(), static_cast<int32_t>(rest.size())) != crc) return "";
    return rest;
}

std::string EncodeCheckedHex(std::string_view Text) {
    if (Text.empty() || Text.size() > static_cast<size_t>(INT32_MAX)) return "";
    std::string rest(Text);
    const uint16_t crc = EncodeBuf(rest.data(), static_cast<int32_t>(rest.size()));
    std::string bytes;
    bytes.reserve(CheckedHexCrcSize + rest.size());
    bytes.push_back(static_cast<char>(crc & 0xFF));
    bytes.push_back(static_cast<char>(crc >> 8));
    return StrToHex(bytes + rest);
}

// Base64 through Nettle.
std::string Base64Encode(std::string_view Bytes) {
    std::string text(BASE64_ENCODE_RAW_LENGTH(Bytes.size()), '\0');
    base64_encode_raw(text.data(), Bytes.size(), reinterpret_cast<const uint8_t*>(Bytes.data()));
    return text;
}

std::string Base64Decode(std::string_view Text) {
    base64_decode_ctx context;
    base64_decode_init(&context);
    std::string bytes(BASE64_DECODE_LENGTH(Text.size()), '\0');
    size_t length = bytes.size();
    if (!base64_decode_update(&context, &length, reinterpret_cast<uint8_t*>(bytes.data()), Text.size(),
                              Text.data()) ||
        !base64_decode_final(&context))
        return "";
    bytes.resize(length);
    return bytes;
}

// ---------------------------------------------------------------- size and date texts

// Locale-free like every number text of the system: "." whatever the user's locale.
std::string FormatSize(int64_t Size) {
    if (Size <= KiB) return Platform::Format("%lldB", static_cast<long long>(Size));
    if (Size <= MiB) return Platform::Format("%.2fK", static_cast<double>(Size) / KiB);
    if (Size <= GiB) return Platform::Format("%.2fM", static_cast<double>(Size) / MiB);
    return Platform::Format("%.2fG", static_cast<double>(Size) / GiB);
}

// Locale-free: ":" between the parts of the time whatever the user's locale.
std::string DateTimeToText(Platform::TDateTime DateTime) {
    return Platform::FormatDateTime(DateTimeTextFormat, DateTime);
}

Platform::TDateTime TextToDateTime(std::string_view Text, Platform::TDateTime Default) {
    std::string trimmed = Platform::Trim(Text);
    TDateScanner scan(trimmed);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!scan.Number(4, 4, year) || !scan.Literal('-') || !scan.Number(1, 2, month) || !scan.Literal('-') ||
        !scan.Number(1, 2, day))
        return Default;
    if (!scan.AtEnd()) {
        if (!scan.Blanks() || !scan.Number(1, 2, hour) || !scan.Literal(':') || !scan.Number(1, 2, minute))
            return Default;
        if (scan.Literal(':') && !scan.Number(1, 2, second)) return Default;
        if (!scan.AtEnd()) return Default;
    }
    Platform::TDateTime result = 0;
    if (!Platform::TryEncodeDateTime(year, month, day, hour, minute, second, 0, result)) return Default;
    return result;
}

// ---------------------------------------------------------------- internet-café software

// The software leaves its traces in the machine-wide registry of the system it
// was made for; the search runs over whatever INetBarRegistry stands for it.
int DetectNetBarSoftware(const INetBarRegistry& Registry) {
    try {
        if (Registry.KeyExists(NetBarSoftwareKey))
            for (const TNetBarKey& key : NetBarKeys)
                if (Registry.KeyExists(std::string(NetBarSoftwareKey) + "\\" + key.Key)) return key.Code;

        for (const TNetBarValue& rule : NetBarValues) {
            std::string value;
            if (Registry.ReadValue(rule.Key, rule.Name, value) && ValueNamesFile(Registry, rule, value))
                return rule.Code;
        }

        std::vector<std::string> programs;
        if (!Registry.ListSubKeys(UninstallKey, programs)) return NetBarNone;
        for (const std::string& program : programs) {
            std::string name;
            if (!Registry.ReadValue(std::string(UninstallKey) + "\\" + program, "DisplayName", name))
                continue;
            for (const TNetBarDisplayName& mark : NetBarDisplayNames)
                if (name.find(mark.Mark) != std::string::npos) return mark.Code;
        }
    } catch (...) {
        // Nothing had been found before the failure, or we would have returned it.
    }
    return NetBarNone;
}

// Linux has no machine-wide registry where such software would leave keys.
int DetectNetBarSoftware() {
    static const TNoNetBarRegistry none;
    return DetectNetBarSoftware(none);
}

// ---------------------------------------------------------------- copied-data messages

Platform::LRESULT SendCopyData(Platform::HWND Wnd, Platform::HWND Sender, uintptr_t Code, uint32_t Size,
                               const void* Data, uint32_t TimeoutMs) {
    Platform::COPYDATASTRUCT block{Code, Size, Size != 0 ? Data : nullptr};
    Platform::LRESULT result = 0;
    if (!Platform::SendMessageTimeout(Wnd, Platform::WM_COPYDATA, Sender,
                                      reinterpret_cast<Platform::LPARAM>(&block), TimeoutMs, &result))
        return 0;
    return result;
}

std::string CopyDataText(std::string_view Data) {
    size_t units = Data.size() / 2;
    for (size_t i = 0; i < units; ++i) {
        if (Data[2 * i] == '\0' && Data[2 * i + 1] == '\0') {
            units = i;
            break;
        }
    }
    return Platform::Utf16LEBytesToUtf8(Data.substr(0, 2 * units));
}

std::string CopyDataText(const void* Data, uint32_t Size) {
    if (!Data || Size == 0) return {};
    return CopyDataText(std::string_view(static_cast<const char*>(Data), Size));
}

std::string CopyDataTextBytes(const std::string& Text) {
    return Platform::Utf8ToUtf16LEBytes(Text, true);
}

std::string ShortcutName(const std::string& GameName) {
    std::string out;
    for (char c : GameName)
        if (std::string_view("/\\:*?\"<>|").find(c) == std::string_view::npos &&
            static_cast<unsigned char>(c) >= ' ')
            out += c;
    const size_t first = out.find_first_not_of('.');
    out.erase(0, first == std::string::npos ? out.size() : first);
    return Platform::Trim(out);
}

#undef LODRA_VERSION_MARK_PREFIX
#undef LODRA_VERSION_TEXT
#undef LODRA_STRINGIFY
#undef LODRA_STRINGIFY2
