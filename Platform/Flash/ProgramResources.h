// The resources of the program's module: named blocks of bytes of a type
// ("LOADING" of type "FLASH"), which a Windows program carries inside its
// executable. Here a program registers them at start (from bytes built into
// it or read from its program folder) and the code finds them by name and
// type as it would find a module's resource. Names and types compare
// without regard to case, as resource names do. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Platform {

using TResourceBytes = std::shared_ptr<const std::vector<uint8_t>>;

// Adds or replaces the resource Name of type Type.
void RegisterResource(const std::string& Name, const std::string& Type, std::vector<uint8_t> Bytes);
// Removes it again (tests); nothing when there is none.
void UnregisterResource(const std::string& Name, const std::string& Type);
// The resource's bytes, or nullptr when the program has no such resource.
TResourceBytes FindResource(const std::string& Name, const std::string& Type);

} // namespace Platform
