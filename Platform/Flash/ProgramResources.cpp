#include "Platform/Flash/ProgramResources.h"

#include <map>
#include <mutex>
#include <utility>

#include "Platform/Base/Text.h"

namespace Platform {

namespace {

std::mutex gLock;
std::map<std::pair<std::string, std::string>, TResourceBytes>& Table() {
    static std::map<std::pair<std::string, std::string>, TResourceBytes> table;
    return table;
}

} // namespace

void RegisterResource(const std::string& Name, const std::string& Type, std::vector<uint8_t> Bytes) {
    auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(Bytes));
    std::lock_guard<std::mutex> lock(gLock);
    Table()[{UpperCase(Type), UpperCase(Name)}] = std::move(bytes);
}

void UnregisterResource(const std::string& Name, const std::string& Type) {
    std::lock_guard<std::mutex> lock(gLock);
    Table().erase({UpperCase(Type), UpperCase(Name)});
}

TResourceBytes FindResource(const std::string& Name, const std::string& Type) {
    std::lock_guard<std::mutex> lock(gLock);
    const auto it = Table().find({UpperCase(Type), UpperCase(Name)});
    return it == Table().end() ? nullptr : it->second;
}

} // namespace Platform
