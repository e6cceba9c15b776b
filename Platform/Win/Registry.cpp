#include "Registry.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Platform/Base/IniFiles.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Text.h"

namespace Platform {

namespace {

constexpr const char* kFileHeader = "LodraRegistry 1";
constexpr const char* kDwordPrefix = "dword:";
constexpr size_t kDwordPrefixLength = 6;
constexpr size_t kDwordDigits = 8;
constexpr mode_t kPrivateMode = 0600;
constexpr mode_t kPrivateFolderMode = 0700;

std::mutex gPathLock;
std::string gPathOverride;

struct TValue {
    std::string name;
    bool isDword = false;
    std::string text;
    uint32_t number = 0;
};

struct TKey {
    std::string path; // as first written, without leading or trailing "\"
    std::vector<TValue> values;
};

// --- text form -------------------------------------------------------------

std::string Escape(const std::string& s) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F || c == ']') {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads an escaped text from s at i up to the unescaped stop character
// (which it steps over); nullopt when the text is damaged.
std::optional<std::string> Unescape(const std::string& s, size_t& i, char stop) {
    std::string out;
    while (i < s.size()) {
        char c = s[i++];
        if (c == stop) return out;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i >= s.size()) return std::nullopt;
        char e = s[i++];
        if (e == '\\' || e == '"') {
            out += e;
        } else if (e == 'x' && i + 1 < s.size() && HexDigit(s[i]) >= 0 && HexDigit(s[i + 1]) >= 0) {
            out += static_cast<char>(HexDigit(s[i]) * 16 + HexDigit(s[i + 1]));
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool ParseDword(const std::string& s, uint32_t& value) {
    if (s.size() != kDwordDigits) return false;
    value = 0;
    for (char c : s) {
        int d = HexDigit(c);
        if (d < 0) return false;
        value = value * 16 + static_cast<uint32_t>(d);
    }
    return true;
}

class TStore {
public:
    void Parse(const std::string& text) {
        keys_.clear();
        TKey* current = nullptr;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            start = end + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            size_t i = 1;
            if (line.size() >= 2 && line[0] == '[') {
                auto path = Unescape(line, i, ']');
                current = path ? &MakeKey(Normalise(*path)) : nullptr;
            } else if (current && !line.empty() && line[0] == '"') {
                // A damaged line is skipped: the rest of the file still counts.
                auto name = Unescape(line, i, '"');
                if (!name || i >= line.size() || line[i] != '=') continue;
                ++i;
                TValue v;
                v.name = *name;
                if (line.compare(i, kDwordPrefixLength, kDwordPrefix) == 0) {
                    if (!ParseDword(line.substr(i + kDwordPrefixLength), v.number)) continue;
                    v.isDword = true;
                } else if (i < line.size() && line[i] == '"') {
                    ++i;
                    auto text = Unescape(line, i, '"');
                    if (!text) continue;
                    v.text = *text;
                } else {
                    continue;
                }
                Set(*current, std::move(v));
            }
        }
        changed = false;
    }

    std::string Text() const {
        std::string out = std::string(kFileHeader) + "\n";
        for (const TKey& k : keys_) {
            out += "[" + Escape(k.path) + "]\n";
            for (const TValue& v : k.values) {
                out += "\"" + Escape(v.name) + "\"=";
                if (v.isDword)
                    out += kDwordPrefix + LowerCase(IntToHex(v.number, kDwordDigits));
                else
                    out += "\"" + Escape(v.text) + "\"";
                out += "\n";
            }
        }
        return out;
    }

    static std::string Normalise(const std::string& path) {
        std::string out;
        for (char c : path) {
            if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
            out += c;
        }
        while (!out.empty() && out.back() == '\\')
            out.pop_back();
        return out;
    }

    TKey* Find(const std::string& path) {
        for (TKey& k : keys_)
            if (SameText(k.path, path)) return &k;
        return nullptr;
    }

    // The root and every key above a stored one exist.
    bool Exists(const std::string& path) const {
        if (path.empty()) return true;
        return std::any_of(keys_.begin(), keys_.end(),
                           [&](const TKey& k) { return IsAtOrBelow(k.path, path); });
    }

    TKey& MakeKey(const std::string& path) {
        if (TKey* k = Find(path)) return *k;
        keys_.push_back(TKey{path, {}});
        changed = true;
        return keys_.back();
    }

    bool Remove(const std::string& path) {
        size_t before = keys_.size();
        keys_.erase(std::remove_if(keys_.begin(), keys_.end(),
                                   [&](const TKey& k) { return IsAtOrBelow(k.path, path); }),
                    keys_.end());
        changed = changed || keys_.size() != before;
        return keys_.size() != before;
    }

    static TValue* FindValue(TKey& k, const std::string& name) {
        for (TValue& v : k.values)
            if (SameText(v.name, name)) return &v;
        return nullptr;
    }

    void Set(TKey& k, TValue v) {
        if (TValue* old = FindValue(k, v.name)) {
            std::string keptName = old->name;
            *old = std::move(v);
            old->name = keptName;
        } else {
            k.values.push_back(std::move(v));
        }
        changed = true;
    }

    bool changed = false;

private:
    static bool IsAtOrBelow(const std::string& key, const std::string& path) {
        if (key.size() < path.size() || !SameText(std::string_view(key).substr(0, path.size()), path))
            return false;
        return key.size() == path.size() || key[path.size()] == '\\';
    }

    std::vector<TKey> keys_;
};

std::string DefaultPath() {
    return ConfigHomeDir() + "lodra/registry.txt";
}

void MakeFolderFor(const std::string& file) {
    size_t slash = file.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    for (size_t pos = 1; pos <= slash; ++pos) {
        if (file[pos] != '/') continue;
        std::string part = file.substr(0, pos);
        if (mkdir(part.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST)
            throw ERegistryException("Cannot create " + part + ": " + SysErrorMessage(errno));
    }
}

// Runs f on the stored registry under the file's lock; a change f makes is
// written back before the lock goes.
template <typename F> auto WithStore(bool write, F f) {
    std::string path = RegistryFilePath();
    MakeFolderFor(path);
    std::string lockPath = path + ".lock";
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivateMode);
    if (fd < 0) throw ERegistryException("Cannot open " + lockPath + ": " + SysErrorMessage(errno));
    struct TClose {
        int fd;
        ~TClose() { close(fd); } // also gives up the lock
    } closer{fd};
    int r;
    do {
        r = flock(fd, write ? LOCK_EX : LOCK_SH);
    } while (r != 0 && errno == EINTR);
    if (r != 0) throw ERegistryException("Cannot lock " + lockPath + ": " + SysErrorMessage(errno));
    TStore store;
    std::string text;
    struct stat st {};
    if (ReadWholeFile(path, text))
        store.Parse(text);
    else if (stat(path.c_str(), &st) == 0)
        // Taking an unreadable file for an empty one would let the next write wipe it.
        throw ERegistryException("Cannot read " + path);
    auto result = f(store);
    if (write && store.changed && !WriteFileAtomic(path, store.Text()))
        throw ERegistryException("Cannot write " + path);
    return result;
}

} // namespace

std::string RegistryFilePath() {
    {
        std::lock_guard<std::mutex> g(gPathLock);
        if (!gPathOverride.empty()) return gPathOverride;
    }
    return DefaultPath();
}

void SetRegistryFileForTesting(const std::string& path) {
    std::lock_guard<std::mutex> g(gPathLock);
    gPathOverride = path;
}

std::string TRegistry::Resolve(const std::string& key) const {
    if (!key.empty() && key[0] == '\\') return TStore::Normalise(key);
    if (open_ && !currentPath_.empty()) return TStore::Normalise(currentPath_ + "\\" + key);
    return TStore::Normalise(key);
}

bool TRegistry::OpenKey(const std::string& key, bool canCreate) {
    if (RootKey != HKEY_CURRENT_USER) return false;
    std::string path = Resolve(key);
    try {
        bool found = WithStore(canCreate, [&](TStore& s) {
            if (s.Exists(path)) return true;
            if (!canCreate) return false;
            s.MakeKey(path);
            return true;
        });
        if (!found) return false;
    } catch (const Exception&) {
        return false;
    }
    CloseKey();
    open_ = true;
    readOnly_ = false;
    currentPath_ = path;
    return true;
}

bool TRegistry::OpenKeyReadOnly(const std::string& key) {
    if (!OpenKey(key, false)) return false;
    readOnly_ = true;
    return true;
}

void TRegistry::CloseKey() {
    open_ = false;
    readOnly_ = false;
    currentPath_.clear();
}

bool TRegistry::KeyExists(const std::string& key) {
    if (RootKey != HKEY_CURRENT_USER) return false;
    std::string path = Resolve(key);
    return WithStore(false, [&](TStore& s) { return s.Exists(path); });
}

bool TRegistry::DeleteKey(const std::string& key) {
    if (RootKey != HKEY_CURRENT_USER) return false;
    std::string path = Resolve(key);
    if (path.empty()) return false; // the root stays
    return WithStore(true, [&](TStore& s) { return s.Remove(path); });
}

bool TRegistry::ValueExists(const std::string& name) {
    if (!open_) return false;
    return WithStore(false, [&](TStore& s) {
        TKey* k = s.Find(currentPath_);
        return k && TStore::FindValue(*k, name) != nullptr;
    });
}

bool TRegistry::DeleteValue(const std::string& name) {
    if (!open_ || readOnly_) return false;
    return WithStore(true, [&](TStore& s) {
        TKey* k = s.Find(currentPath_);
        if (!k) return false;
        auto it = std::find_if(k->values.begin(), k->values.end(),
                               [&](const TValue& v) { return SameText(v.name, name); });
        if (it == k->values.end()) return false;
        k->values.erase(it);
        s.changed = true;
        return true;
    });
}

std::string TRegistry::ReadString(const std::string& name) {
    if (!open_) return {};
    return WithStore(false, [&](TStore& s) -> std::string {
        TKey* k = s.Find(currentPath_);
        TValue* v = k ? TStore::FindValue(*k, name) : nullptr;
        if (!v) return {};
        if (v->isDword) throw ERegistryException("Invalid data type for '" + name + "'");
        return v->text;
    });
}

int32_t TRegistry::ReadInteger(const std::string& name) {
    if (!open_) throw ERegistryException("Failed to get data for '" + name + "'");
    return WithStore(false, [&](TStore& s) -> int32_t {
        TKey* k = s.Find(currentPath_);
        TValue* v = k ? TStore::FindValue(*k, name) : nullptr;
        if (!v) throw ERegistryException("Failed to get data for '" + name + "'");
        if (!v->isDword) throw ERegistryException("Invalid data type for '" + name + "'");
        return static_cast<int32_t>(v->number);
    });
}

void TRegistry::WriteString(const std::string& name, const std::string& value) {
    if (!open_ || readOnly_) throw ERegistryException("Failed to set data for '" + name + "'");
    WithStore(true, [&](TStore& s) {
        // A key deleted by someone else since it was opened is not brought back.
        if (!s.Exists(currentPath_)) throw ERegistryException("Failed to set data for '" + name + "'");
        TValue v;
        v.name = name;
        v.text = value;
        s.Set(s.MakeKey(currentPath_), std::move(v));
        return true;
    });
}

void TRegistry::WriteInteger(const std::string& name, int32_t value) {
    if (!open_ || readOnly_) throw ERegistryException("Failed to set data for '" + name + "'");
    WithStore(true, [&](TStore& s) {
        if (!s.Exists(currentPath_)) throw ERegistryException("Failed to set data for '" + name + "'");
        TValue v;
        v.name = name;
        v.isDword = true;
        v.number = static_cast<uint32_t>(value);
        s.Set(s.MakeKey(currentPath_), std::move(v));
        return true;
    });
}

} // namespace Platform
