// Where the layer keeps its named kernel objects on this system, and how an
// object name of the system (often a GUID in braces) becomes a file or shared
// memory name.
#pragma once

#include <string>

namespace Platform {

// RuntimeDir() + "lodra/", created with mode 0700 when missing and refused
// (EOSError) when it belongs to another user. Holds the message sockets and
// the lock files of the named mutexes.
std::string LayerRuntimeDir();

// The name with every character other than letters, digits, '{', '}', '-'
// and '_' written as "%XX" (upper-case hex of the byte), so that GUID names
// stay readable and no name can reach outside its folder. Raises EOSError
// (ENAMETOOLONG) when the result would be longer than kMaxObjectNameLength,
// and (EINVAL) for an empty name.
std::string SanitiseObjectName(const std::string& name);
constexpr size_t kMaxObjectNameLength = 200;

} // namespace Platform
