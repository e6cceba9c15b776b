#include "ObjectNames.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Paths.h"

namespace Platform {

namespace {
constexpr mode_t kPrivateFolderMode = 0700;
}

std::string LayerRuntimeDir() {
    std::string dir = RuntimeDir() + "lodra/";
    if (mkdir(dir.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST)
        throw EOSError("Cannot create " + dir + ": " + SysErrorMessage(errno), errno);
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0)
        throw EOSError("Cannot examine " + dir + ": " + SysErrorMessage(errno), errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        throw EOSError(dir + " is not a folder of this user", EACCES);
    // Other users must not reach the sockets or lock files, whatever made the folder.
    if ((st.st_mode & 0777) != kPrivateFolderMode && chmod(dir.c_str(), kPrivateFolderMode) != 0)
        throw EOSError("Cannot restrict " + dir + ": " + SysErrorMessage(errno), errno);
    return dir;
}

std::string SanitiseObjectName(const std::string& name) {
    if (name.empty()) throw EOSError("An object name must not be empty", EINVAL);
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (unsigned char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '{' ||
                     c == '}' || c == '-' || c == '_';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    if (out.size() > kMaxObjectNameLength)
        throw EOSError("Object name too long: " + name.substr(0, 40) + "...", ENAMETOOLONG);
    return out;
}

} // namespace Platform
