// How an object name of the system (often a GUID in braces) becomes the name
// of a file in the user's object root (UserObjectRoot of Platform/Base/Paths),
// where the layer keeps every named kernel object it stands in for: shared
// memory, the window table, the lock files of named mutexes and the message
// sockets.
#pragma once

#include <string>

namespace Platform {

// The name with every character other than letters, digits, '{', '}', '-'
// and '_' written as "%XX" (upper-case hex of the byte), so that GUID names
// stay readable and no name can reach outside its folder. Raises EOSError
// (ENAMETOOLONG) when the result would be longer than kMaxObjectNameLength,
// and (EINVAL) for an empty name.
std::string SanitiseObjectName(const std::string& name);
constexpr size_t kMaxObjectNameLength = 200;

// UserObjectRoot() + prefix + the sanitised name + suffix. Raises EOSError
// when the name is not acceptable or the root cannot be used.
std::string ObjectFilePath(const std::string& prefix, const std::string& name,
                           const std::string& suffix = "");

} // namespace Platform
