// The current user's registry, as the system reads and writes it: keys
// below HKEY_CURRENT_USER holding string and DWORD values. Key paths
// ("\Software\Lodra") and value names compare without regard to case.
//
// Stored in ConfigHomeDir() + "lodra/registry.txt": one "[key path]" line
// per key followed by its values, "\"name\"=\"text\"" or "\"name\"=dword:0000abcd",
// with \\, \" and \xHH escapes. Every operation reads the file afresh under a
// lock (flock on "registry.txt.lock") and every change replaces it
// atomically, so two processes never lose each other's writes.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/Base/Exceptions.h"

namespace Platform {

LODRA_DECLARE_EXCEPTION(ERegistryException, Exception);

using HKEY = uintptr_t;
constexpr HKEY HKEY_CURRENT_USER = 0x80000001;

class TRegistry {
public:
    // Only HKEY_CURRENT_USER is kept; with any other root every key is missing.
    HKEY RootKey = HKEY_CURRENT_USER;

    // A key starting with "\" is taken from the root, else below the open
    // key. canCreate makes the key (and the keys above it) when missing.
    // False when the key is missing and not made, or the file failed.
    bool OpenKey(const std::string& key, bool canCreate);
    bool OpenKeyReadOnly(const std::string& key);
    void CloseKey();
    // The open key's path without leading "\", empty when none is open.
    const std::string& CurrentPath() const { return currentPath_; }

    bool KeyExists(const std::string& key);
    // Removes the key with everything below it; false when it did not exist.
    bool DeleteKey(const std::string& key);

    // Values of the open key.
    bool ValueExists(const std::string& name);
    bool DeleteValue(const std::string& name);
    // Empty when the value is missing; ERegistryException when it is not a string.
    std::string ReadString(const std::string& name);
    // ERegistryException when the value is missing or not a DWORD.
    int32_t ReadInteger(const std::string& name);
    // ERegistryException when no key is open for writing, the key is gone or the file failed.
    void WriteString(const std::string& name, const std::string& value);
    void WriteInteger(const std::string& name, int32_t value);

private:
    std::string Resolve(const std::string& key) const;
    bool open_ = false;
    bool readOnly_ = false;
    std::string currentPath_;
};

// The file that holds the registry; tests give one of their own (empty restores the default).
std::string RegistryFilePath();
void SetRegistryFileForTesting(const std::string& path);

} // namespace Platform
