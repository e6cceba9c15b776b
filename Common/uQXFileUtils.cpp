#include "uQXFileUtils.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Base/DateTime.h"
#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/IniFiles.h"
#include "Platform/Base/Paths.h"

namespace {

constexpr char PathSeparator = '/';
constexpr uint32_t AccessMask = 0x0003;
constexpr uint32_t ShareMask = 0x00F0;
// The hidden, system and directory bits: a search skips entries with those of
// them that its Attr does not ask for.
constexpr int faSpecial = faHidden | faSysFile | faDirectory;
// The class library's error code for "path not found".
constexpr int ERROR_PATH_NOT_FOUND = 3;
// What the client writes belongs to the user alone: other users of the
// machine may read neither files (games, history, settings) nor folders.
constexpr mode_t NewFileMode = 0600;
constexpr mode_t NewDirMode = 0700;

size_t LastDelimiter(const std::string& s, const char* delims) {
    return s.find_last_of(delims);
}

// Errors that mean "there is no such name", as opposed to "it is there but
// its attributes cannot be read".
bool IsNotFoundError(int err) {
    return err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == EINVAL || err == ELOOP;
}

// Looks for Name in its folder's listing: the fallback for a name whose
// attributes cannot be read.
bool SearchParentFor(const std::string& Name, bool& IsDirectory) {
    std::string dir = WideExtractFilePath(Name);
    std::string base = WideExtractFileName(Name);
    if (base.empty() || base == "." || base == "..") return false;
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        if (base == e->d_name) {
            found = true;
            IsDirectory = e->d_type == DT_DIR;
            break;
        }
    }
    closedir(d);
    return found;
}

} // namespace

// --- Paths -------------------------------------------------------------------

std::string WideIncludeTrailingBackslash(const std::string& Path) {
    if (!Path.empty() && Path.back() == PathSeparator) return Path;
    return Path + PathSeparator;
}

std::string WideExcludeTrailingBackslash(const std::string& Path) {
    if (!Path.empty() && Path.back() == PathSeparator) return Path.substr(0, Path.size() - 1);
    return Path;
}

std::string WideExtractFilePath(const std::string& Name) {
    size_t i = LastDelimiter(Name, "/");
    return i == std::string::npos ? std::string() : Name.substr(0, i + 1);
}

std::string WideExtractFileDir(const std::string& Name) {
    size_t i = LastDelimiter(Name, "/");
    if (i == std::string::npos) return std::string();
    // Drop the final "/" unless it is the root or directly follows another one.
    if (i > 0 && Name[i - 1] != PathSeparator) return Name.substr(0, i);
    return Name.substr(0, i + 1);
}

std::string WideExtractFileDrive(const std::string& Name) {
    if (Name.size() < 2 || Name[0] != PathSeparator || Name[1] != PathSeparator) return std::string();
    // "//server/share[/...]": up to, not including, the slash after the share.
    size_t slashes = 0;
    size_t i = 2;
    for (; i < Name.size(); ++i) {
        if (Name[i] == PathSeparator && ++slashes == 2) break;
    }
    return Name.substr(0, i);
}

std::string WideExtractFileName(const std::string& Name) {
    size_t i = LastDelimiter(Name, "/");
    return i == std::string::npos ? Name : Name.substr(i + 1);
}

std::string WideExtractFileExt(const std::string& Name) {
    size_t i = LastDelimiter(Name, "./");
    if (i == std::string::npos || Name[i] != '.') return std::string();
    return Name.substr(i);
}

std::string WideChangeFileExt(const std::string& Name, const std::string& Ext) {
    size_t i = LastDelimiter(Name, "./");
    if (i == std::string::npos || Name[i] != '.') return Name + Ext;
    return Name.substr(0, i) + Ext;
}

std::string WideExpandFileName(const std::string& Name) {
    if (Name.empty()) return std::string();
    std::string full;
    if (Name[0] == PathSeparator) {
        full = Name;
    } else {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) return std::string();
        full = std::string(cwd) + PathSeparator + Name;
    }

    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= full.size()) {
        size_t next = full.find(PathSeparator, pos);
        if (next == std::string::npos) next = full.size();
        std::string part = full.substr(pos, next - pos);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        pos = next + 1;
    }

    std::string result;
    for (const auto& p : parts)
        result += PathSeparator + p;
    if (result.empty() || Name.back() == PathSeparator) result += PathSeparator;
    return result;
}

// --- Files and folders -----------------------------------------------------

bool WideFileAttrExists(const std::string& Name, bool& IsDirectory) {
    IsDirectory = false;
    if (Name.empty()) return false;
    struct stat st;
    if (stat(Name.c_str(), &st) == 0) {
        IsDirectory = S_ISDIR(st.st_mode);
        return true;
    }
    if (IsNotFoundError(errno)) return false;
    return SearchParentFor(Name, IsDirectory);
}

bool WideFileExists(const std::string& Name) {
    bool isDir = false;
    return WideFileAttrExists(Name, isDir) && !isDir;
}

bool WideDirectoryExists(const std::string& Name) {
    struct stat st;
    return !Name.empty() && stat(Name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WideCreateDir(const std::string& Dir) {
    return !Dir.empty() && mkdir(Dir.c_str(), NewDirMode) == 0;
}

bool WideForceDirectories(const std::string& Dir) {
    if (Dir.empty()) throw Platform::EInOutError("Unable to create directory", ERROR_PATH_NOT_FOUND);
    std::string dir = Dir;
    while (!dir.empty() && dir.back() == PathSeparator)
        dir.pop_back();
    if (dir.empty()) return WideDirectoryExists("/"); // Dir named the root
    if (WideDirectoryExists(dir)) return true;

    // A relative name of one level has no parent to ensure ("" is the current folder).
    std::string parent = WideExtractFilePath(dir);
    if (!parent.empty() && !WideForceDirectories(parent)) return false;
    WideCreateDir(dir);
    // Another thread or process may have created it meanwhile; what counts is
    // that the folder is there.
    return WideDirectoryExists(dir);
}

int WideFileOpen(const std::string& Name, uint32_t Mode) {
    static constexpr int AccessFlags[] = {O_RDONLY, O_WRONLY, O_RDWR};
    uint32_t access = Mode & AccessMask;
    uint32_t share = Mode & ShareMask;
    if (access > fmOpenReadWrite || share > fmShareDenyNone) {
        errno = EINVAL;
        return -1;
    }
    int fd = open(Name.c_str(), AccessFlags[access] | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;

    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }

    int lock = 0;
    if (share == fmShareDenyWrite)
        lock = LOCK_SH;
    else if (share != fmShareDenyNone)
        lock = LOCK_EX;
    if (lock != 0 && flock(fd, lock | LOCK_NB) != 0) {
        err = errno == EWOULDBLOCK ? EBUSY : errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// --- Searches ----------------------------------------------------------------

struct TFindState {
    DIR* Dir = nullptr;
    std::string Pattern; // fnmatch pattern of the name part
    bool AlsoWithoutExt = false;
    std::string BarePattern; // Pattern without a final ".*"

    ~TFindState() {
        if (Dir) closedir(Dir);
    }
};

namespace {

// Turns a name pattern of "*" and "?" into an fnmatch pattern: every other
// character, "[" and "\" included, stands for itself.
std::string ToFnmatchPattern(const std::string& p) {
    std::string out;
    for (char c : p) {
        if (c == '[' || c == ']' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

bool NameMatches(const TFindState& s, const char* name) {
    if (fnmatch(s.Pattern.c_str(), name, FNM_CASEFOLD) == 0) return true;
    return s.AlsoWithoutExt && fnmatch(s.BarePattern.c_str(), name, FNM_CASEFOLD) == 0;
}

int AttrOf(const char* name, const struct stat& st) {
    int attr = 0;
    if (S_ISDIR(st.st_mode))
        attr |= faDirectory;
    else if (S_ISREG(st.st_mode))
        attr |= faArchive;
    else
        attr |= faSysFile; // devices, sockets, pipes
    if (!(st.st_mode & S_IWUSR)) attr |= faReadOnly;
    if (name[0] == '.' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) attr |= faHidden;
    return attr;
}

uint32_t DosTimeOf(time_t t) {
    struct tm local;
    if (!localtime_r(&t, &local)) return 0;
    return Platform::DateTimeToFileDate(Platform::UnixToDateTime(static_cast<int64_t>(t) + local.tm_gmtoff));
}

void FillEntry(TSearchRecW& F, const char* name, const struct stat& st, int attr) {
    F.Attr = attr;
    F.Name = name;
    F.Size = S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
    F.Time = DosTimeOf(st.st_mtime);
}

int FindMatching(TSearchRecW& F) {
    TFindState& s = *F.FindHandle;
    for (;;) {
        errno = 0;
        dirent* e = readdir(s.Dir);
        if (!e) return errno != 0 ? errno : ENOENT;
        if (!NameMatches(s, e->d_name)) continue;
        struct stat st;
        if (fstatat(dirfd(s.Dir), e->d_name, &st, 0) != 0 &&
            fstatat(dirfd(s.Dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone since the listing was read
        int attr = AttrOf(e->d_name, st);
        if (attr & F.ExcludeAttr) continue;
        FillEntry(F, e->d_name, st, attr);
        return 0;
    }
}

} // namespace

int WideFindFirst(const std::string& Path, int Attr, TSearchRecW& F) {
    WideFindClose(F);
    F.ExcludeAttr = ~Attr & faSpecial;
    std::string pattern = WideExtractFileName(Path);
    if (pattern.empty()) return ENOENT;
    std::string dir = WideExtractFilePath(Path);
    auto state = std::make_shared<TFindState>();
    state->Dir = opendir(dir.empty() ? "." : dir.c_str());
    if (!state->Dir) return errno != 0 ? errno : ENOENT;
    state->Pattern = ToFnmatchPattern(pattern);
    // As on the system the search is written for, "x.*" also matches "x".
    if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0) {
        state->AlsoWithoutExt = true;
        state->BarePattern = ToFnmatchPattern(pattern.substr(0, pattern.size() - 2));
    }
    F.FindHandle = std::move(state);
    int rc = FindMatching(F);
    if (rc != 0) WideFindClose(F);
    return rc;
}

int WideFindNext(TSearchRecW& F) {
    if (!F.FindHandle) return EBADF;
    return FindMatching(F);
}

void WideFindClose(TSearchRecW& F) {
    F.FindHandle.reset();
}

bool WideGetFileEntry(const std::string& Name, TSearchRecW& F) {
    struct stat st;
    if (Name.empty() || (stat(Name.c_str(), &st) != 0 && lstat(Name.c_str(), &st) != 0)) return false;
    std::string base = WideExtractFileName(Name);
    if (base.empty()) base = Name; // the root
    FillEntry(F, base.c_str(), st, AttrOf(base.c_str(), st));
    return true;
}

// --- Parameters --------------------------------------------------------------

namespace {

std::mutex g_paramsLock;
std::optional<std::vector<std::string>> g_testParams;

std::vector<std::string> ProcessParams() {
    {
        std::lock_guard<std::mutex> lock(g_paramsLock);
        if (g_testParams) return *g_testParams;
    }
    std::string data;
    std::vector<std::string> args;
    if (!Platform::ReadWholeFile("/proc/self/cmdline", data)) return args;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t end = data.find('\0', pos);
        if (end == std::string::npos) end = data.size();
        args.push_back(data.substr(pos, end - pos));
        pos = end + 1;
    }
    return args;
}

bool IsCommandLineBlank(char c) {
    return c != '\0' && static_cast<unsigned char>(c) <= ' ';
}

} // namespace

int WideParamCount() {
    auto args = ProcessParams();
    return args.empty() ? 0 : static_cast<int>(args.size()) - 1;
}

std::string WideParamStr(int Index) {
    if (Index == 0) return Platform::ExecutablePath();
    auto args = ProcessParams();
    if (Index < 0 || static_cast<size_t>(Index) >= args.size()) return std::string();
    return args[static_cast<size_t>(Index)];
}

std::vector<std::string> WideSplitCommandLine(const std::string& CommandLine) {
    // Multi-byte UTF-8 sequences never hold a byte of code 32 or less nor a
    // quote, so stepping bytes steps whole characters for this walk.
    std::vector<std::string> params;
    const char* p = CommandLine.c_str();
    for (;;) {
        for (;;) {
            while (IsCommandLineBlank(*p))
                ++p;
            if (p[0] == '"' && p[1] == '"')
                p += 2;
            else
                break;
        }
        std::string param;
        while (static_cast<unsigned char>(*p) > ' ') {
            if (*p == '"') {
                ++p;
                while (*p != '\0' && *p != '"')
                    param += *p++;
                if (*p != '\0') ++p;
            } else {
                param += *p++;
            }
        }
        if (param.empty()) break;
        params.push_back(std::move(param));
    }
    return params;
}

void SetParamsForTesting(const std::vector<std::string>& Args) {
    std::lock_guard<std::mutex> lock(g_paramsLock);
    g_testParams = Args;
}

void ClearParamsForTesting() {
    std::lock_guard<std::mutex> lock(g_paramsLock);
    g_testParams.reset();
}

namespace {

// Decodes one UTF-8 code point at s[i] and moves i past it; a malformed byte
// counts as one character of its own value.
uint32_t NextCodePoint(const std::string& s, size_t& i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len <= 1 || i + len > s.size()) {
        ++i;
        return c;
    }
    uint32_t cp = c & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) {
            ++i;
            return c;
        }
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    i += len;
    return cp;
}

uint32_t FoldAscii(uint32_t c) {
    return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
}

} // namespace

bool WideIsAccel(uint32_t CharCode, const std::string& Caption) {
    std::optional<uint32_t> hotkey;
    size_t i = 0;
    while (i < Caption.size()) {
        uint32_t c = NextCodePoint(Caption, i);
        if (c == '&' && i < Caption.size()) {
            uint32_t next = NextCodePoint(Caption, i);
            if (next != '&') hotkey = next; // a later one replaces it
        }
    }
    return hotkey && FoldAscii(*hotkey) == FoldAscii(CharCode);
}

// --- Streams -----------------------------------------------------------------

namespace {

int OpenForStream(const std::string& FileName, uint32_t Mode) {
    if (Mode != fmCreate) {
        int fd = WideFileOpen(FileName, Mode);
        if (fd < 0)
            throw Platform::EFOpenError(Platform::Format("Cannot open file \"%s\". %s",
                                                         WideExpandFileName(FileName).c_str(),
                                                         Platform::SysErrorMessage(errno).c_str()));
        return fd;
    }
    auto fail = [&](int err) {
        throw Platform::EFCreateError(Platform::Format("Cannot create file \"%s\". %s",
                                                       WideExpandFileName(FileName).c_str(),
                                                       Platform::SysErrorMessage(err).c_str()));
    };
    // Lock before truncating, so that a file another stream holds is left intact.
    int fd = open(FileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, NewFileMode);
    if (fd < 0) fail(errno);
    int err = 0;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        err = errno == EWOULDBLOCK ? EBUSY : errno;
    else if (ftruncate(fd, 0) != 0)
        err = errno;
    // A file of ours written before with wider permissions is narrowed too.
    struct stat st;
    if (err == 0 && fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) != 0)
        fchmod(fd, st.st_mode & 0700);
    if (err != 0) {
        close(fd);
        fail(err);
    }
    return fd;
}

} // namespace

TFileStreamW::TFileStreamW(const std::string& AFileName, uint32_t Mode)
    : Platform::THandleStream(OpenForStream(AFileName, Mode)), FileName(AFileName) {}

TFileStreamW::~TFileStreamW() {
    if (FHandle >= 0) close(FHandle);
}

void TMemoryStreamW::LoadFromFile(const std::string& FileName) {
    TFileStreamW stream(FileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(stream);
}
