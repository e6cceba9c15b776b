#include "Platform/Base/IniFiles.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Base/Format.h"
#include "Platform/Base/Text.h"

namespace Platform {

namespace {

constexpr std::string_view Utf8Signature = "\xEF\xBB\xBF";
constexpr int TempNameAttempts = 100;
constexpr mode_t PrivateFileMode = 0600;

std::string Unquote(const std::string& v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

} // namespace

// ---- TIniContent ----

void TIniContent::Parse(const std::string& text) {
    sections_.clear();
    std::string_view rest(text);
    signature_ = rest.substr(0, Utf8Signature.size()) == Utf8Signature;
    if (signature_) rest.remove_prefix(Utf8Signature.size());
    eol_ = rest.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";

    Section preamble;
    preamble.preamble = true;
    sections_.push_back(std::move(preamble));
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view raw = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);

        std::string trimmed = Trim(raw);
        if (!trimmed.empty() && trimmed.front() == '[') {
            Section sec;
            size_t close = trimmed.find(']');
            sec.name = Trim(std::string_view(trimmed).substr(1, close == std::string::npos ? std::string::npos
                                                                                           : close - 1));
            sec.header = std::string(raw);
            sections_.push_back(std::move(sec));
            continue;
        }
        Line line;
        line.raw = std::string(raw);
        Section& current = sections_.back();
        size_t eq = trimmed.find('=');
        if (!current.preamble && !trimmed.empty() && trimmed.front() != ';' && eq != std::string::npos) {
            line.key = TrimRight(std::string_view(trimmed).substr(0, eq));
            if (!line.key.empty()) {
                line.isKey = true;
                line.value = Unquote(TrimLeft(std::string_view(trimmed).substr(eq + 1)));
            }
        }
        current.lines.push_back(std::move(line));
    }
}

std::string TIniContent::Text() const {
    std::string out(signature_ ? Utf8Signature : std::string_view());
    for (const Section& sec : sections_) {
        if (!sec.preamble) out += (sec.header.empty() ? "[" + sec.name + "]" : sec.header) + eol_;
        for (const Line& line : sec.lines)
            out += (line.isKey && line.raw.empty() ? line.key + "=" + line.value : line.raw) + eol_;
    }
    return out;
}

TIniContent::Section* TIniContent::FindSection(const std::string& name) {
    for (Section& sec : sections_)
        if (!sec.preamble && SameText(sec.name, name)) return &sec;
    return nullptr;
}

const TIniContent::Section* TIniContent::FindSection(const std::string& name) const {
    return const_cast<TIniContent*>(this)->FindSection(name);
}

const std::string* TIniContent::Find(const std::string& section, const std::string& ident) const {
    const Section* sec = FindSection(section);
    if (!sec) return nullptr;
    for (const Line& line : sec->lines)
        if (line.isKey && SameText(line.key, ident)) return &line.value;
    return nullptr;
}

void TIniContent::Set(const std::string& section, const std::string& ident, const std::string& value) {
    Section* sec = FindSection(section);
    if (!sec) {
        Section added;
        added.name = section;
        sections_.push_back(std::move(added));
        sec = &sections_.back();
    }
    size_t insertAt = 0;
    for (size_t i = 0; i < sec->lines.size(); ++i) {
        Line& line = sec->lines[i];
        if (!line.isKey) continue;
        if (SameText(line.key, ident)) {
            line.value = value;
            line.raw.clear();
            return;
        }
        insertAt = i + 1;
    }
    Line line;
    line.isKey = true;
    line.key = ident;
    line.value = value;
    sec->lines.insert(sec->lines.begin() + static_cast<std::ptrdiff_t>(insertAt), std::move(line));
}

bool TIniContent::Erase(const std::string& section) {
    size_t before = sections_.size();
    std::erase_if(sections_, [&](const Section& s) { return !s.preamble && SameText(s.name, section); });
    return sections_.size() != before;
}

bool TIniContent::Delete(const std::string& section, const std::string& ident) {
    Section* sec = FindSection(section);
    if (!sec) return false;
    // Every copy goes, so that a later duplicate does not take the deleted key's place.
    return std::erase_if(sec->lines, [&](const Line& l) { return l.isKey && SameText(l.key, ident); }) > 0;
}

std::vector<std::string> TIniContent::Sections() const {
    std::vector<std::string> names;
    for (const Section& sec : sections_) {
        if (sec.preamble) continue;
        bool seen = false;
        for (const std::string& n : names)
            seen = seen || SameText(n, sec.name);
        if (!seen) names.push_back(sec.name);
    }
    return names;
}

std::vector<std::pair<std::string, std::string>> TIniContent::Values(const std::string& section) const {
    std::vector<std::pair<std::string, std::string>> values;
    const Section* sec = FindSection(section);
    if (!sec) return values;
    for (const Line& line : sec->lines) {
        if (!line.isKey) continue;
        bool seen = false;
        for (const auto& v : values)
            seen = seen || SameText(v.first, line.key);
        if (!seen) values.emplace_back(line.key, line.value);
    }
    return values;
}

bool TIniContent::HasSection(const std::string& section) const {
    return FindSection(section) != nullptr;
}

// ---- TCustomIniFile ----

int64_t TCustomIniFile::ReadInteger(const std::string& section, const std::string& ident,
                                    int64_t Default) const {
    return StrToInt64Def(ReadString(section, ident, ""), Default);
}

void TCustomIniFile::WriteInteger(const std::string& section, const std::string& ident, int64_t value) {
    WriteString(section, ident, IntToStr(value));
}

bool TCustomIniFile::ReadBool(const std::string& section, const std::string& ident, bool Default) const {
    int64_t v;
    if (!TryStrToInt64(ReadString(section, ident, ""), v)) return Default;
    return v != 0;
}

void TCustomIniFile::WriteBool(const std::string& section, const std::string& ident, bool value) {
    WriteString(section, ident, value ? "1" : "0");
}

double TCustomIniFile::ReadFloat(const std::string& section, const std::string& ident, double Default) const {
    double v;
    return TryStrToFloat(ReadString(section, ident, ""), v) ? v : Default;
}

void TCustomIniFile::WriteFloat(const std::string& section, const std::string& ident, double value) {
    WriteString(section, ident, FloatToStr(value));
}

bool TCustomIniFile::SectionExists(const std::string& section) const {
    // As the class library has it: a section exists when it holds a key.
    std::vector<std::string> idents;
    ReadSection(section, idents);
    return !idents.empty();
}

bool TCustomIniFile::ValueExists(const std::string& section, const std::string& ident) const {
    std::vector<std::string> idents;
    ReadSection(section, idents);
    for (const std::string& i : idents)
        if (SameText(i, ident)) return true;
    return false;
}

// ---- TMemIniFile ----

TMemIniFile::TMemIniFile(std::string fileName) : TCustomIniFile(std::move(fileName)) {
    std::string text;
    if (ReadWholeFile(FileName, text)) content_.Parse(text);
}

std::string TMemIniFile::ReadString(const std::string& section, const std::string& ident,
                                    const std::string& Default) const {
    const std::string* v = content_.Find(section, ident);
    return v ? *v : Default;
}

void TMemIniFile::WriteString(const std::string& section, const std::string& ident,
                              const std::string& value) {
    content_.Set(section, ident, value);
    modified_ = true;
}

void TMemIniFile::ReadSections(std::vector<std::string>& sections) const {
    sections = content_.Sections();
}

void TMemIniFile::ReadSection(const std::string& section, std::vector<std::string>& idents) const {
    idents.clear();
    for (auto& [key, value] : content_.Values(section))
        idents.push_back(key);
}

void TMemIniFile::ReadSectionValues(const std::string& section, std::vector<std::string>& lines) const {
    lines.clear();
    for (auto& [key, value] : content_.Values(section))
        lines.push_back(key + "=" + value);
}

void TMemIniFile::EraseSection(const std::string& section) {
    if (content_.Erase(section)) modified_ = true;
}

void TMemIniFile::DeleteKey(const std::string& section, const std::string& ident) {
    if (content_.Delete(section, ident)) modified_ = true;
}

bool TMemIniFile::UpdateFile() {
    if (!modified_) return true;
    if (!WriteFileAtomic(FileName, content_.Text())) return false;
    modified_ = false;
    return true;
}

void TMemIniFile::Clear() {
    content_ = TIniContent();
    modified_ = true;
}

// ---- TIniFile ----

TIniFile::TIniFile(std::string fileName) : TMemIniFile(std::move(fileName)) {
    // Loaded again after taking the stamp, so that a change between the two
    // is seen by the next read rather than lost.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    stamp_ = CurrentStamp();
    std::string text;
    content_ = TIniContent();
    if (ReadWholeFile(FileName, text)) content_.Parse(text);
}

TIniFile::FileStamp TIniFile::CurrentStamp() const {
    FileStamp s;
    struct stat st;
    if (::stat(FileName.c_str(), &st) != 0) return s;
    s.exists = true;
    s.device = static_cast<uint64_t>(st.st_dev);
    s.inode = static_cast<uint64_t>(st.st_ino);
    s.size = static_cast<int64_t>(st.st_size);
    s.mtimeSec = static_cast<int64_t>(st.st_mtim.tv_sec);
    s.mtimeNsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
    return s;
}

void TIniFile::RefreshLocked() const {
    FileStamp now = CurrentStamp();
    if (now == stamp_) return;
    stamp_ = now;
    std::string text;
    content_ = TIniContent();
    if (ReadWholeFile(FileName, text)) content_.Parse(text);
}

void TIniFile::StoreLocked(TIniContent next) {
    if (!WriteFileAtomic(FileName, next.Text()))
        throw EIniFileException(Format("Unable to write to %s", FileName.c_str()));
    content_ = std::move(next);
    stamp_ = CurrentStamp();
}

std::string TIniFile::ReadString(const std::string& section, const std::string& ident,
                                 const std::string& Default) const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    RefreshLocked();
    return TMemIniFile::ReadString(section, ident, Default);
}

void TIniFile::WriteString(const std::string& section, const std::string& ident, const std::string& value) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    RefreshLocked();
    TIniContent next = content_;
    next.Set(section, ident, value);
    StoreLocked(std::move(next));
}

void TIniFile::ReadSections(std::vector<std::string>& sections) const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    RefreshLocked();
    TMemIniFile::ReadSections(sections);
}

void TIniFile::ReadSection(const std::string& section, std::vector<std::string>& idents) const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    RefreshLocked();
    TMemIniFile::ReadSection(section, idents);
}

void TIniFile::ReadSectionValues(const std::string& section, std::vector<std::string>& lines) const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    RefreshLocked();
    TMemIniFile::ReadSectionValues(section, lines);
}

void TIniFile::EraseSection(const std::string& section) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    RefreshLocked();
    TIniContent next = content_;
    if (next.Erase(section)) StoreLocked(std::move(next));
}

void TIniFile::DeleteKey(const std::string& section, const std::string& ident) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    RefreshLocked();
    TIniContent next = content_;
    if (next.Delete(section, ident)) StoreLocked(std::move(next));
}

bool TIniFile::UpdateFile() {
    // Every change has already been written.
    return true;
}

// ---- Files ----

namespace {

bool WriteAll(int fd, const std::string& data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

std::string TempSuffix() {
    static std::atomic<uint64_t> counter{0};
    thread_local std::mt19937_64 random(
        std::random_device{}() ^
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    return Format(".%d.%llu.%08llx.tmp", static_cast<int>(getpid()),
                  static_cast<unsigned long long>(counter.fetch_add(1)),
                  static_cast<unsigned long long>(random() & 0xFFFFFFFFu));
}

} // namespace

bool WriteFileAtomic(const std::string& path, const std::string& data, int mode) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) return false;

    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < TempNameAttempts && fd < 0; ++attempt) {
        temp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." + base +
               TempSuffix();
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    mode >= 0 ? static_cast<mode_t>(mode) : PrivateFileMode);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;

    // The new file has the given permissions whatever the umask says, or
    // else the owner's permissions of the one it replaces (a launcher stays
    // executable) and is the user's alone: nobody else reads what the client
    // writes for the user.
    struct stat old;
    if (mode >= 0)
        ::fchmod(fd, static_cast<mode_t>(mode));
    else if (::stat(path.c_str(), &old) == 0)
        ::fchmod(fd, old.st_mode & 0700);
    else
        ::fchmod(fd, PrivateFileMode);

    bool ok = WriteAll(fd, data) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // Makes the rename itself durable; the data are already safe either way.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

bool ReadWholeFile(const std::string& path, std::string& data) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    data = std::move(out);
    return true;
}

} // namespace Platform
