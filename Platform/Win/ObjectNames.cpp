#include "ObjectNames.h"

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Paths.h"

namespace Platform {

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

std::string ObjectFilePath(const std::string& prefix, const std::string& name, const std::string& suffix) {
    std::string file = prefix + SanitiseObjectName(name) + suffix;
    return UserObjectRoot() + file;
}

} // namespace Platform
