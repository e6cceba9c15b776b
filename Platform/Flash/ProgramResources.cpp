#include "Platform/Flash/ProgramResources.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace Platform {

namespace {

std::string Folded(const std::string& s) {
    std::string out = s;
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    });
    return out;
}

std::mutex gLock;
std::map<std::pair<std::string, std::string>, TResourceBytes>& Table() {
    static std::map<std::pair<std::string, std::string>, TResourceBytes> table;
    return table;
}

} // namespace

void RegisterResource(const std::string& Name, const std::string& Type, std::vector<uint8_t> Bytes) {
    auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(Bytes));
    std::lock_guard<std::mutex> lock(gLock);
    Table()[{Folded(Type), Folded(Name)}] = std::move(bytes);
}

void UnregisterResource(const std::string& Name, const std::string& Type) {
    std::lock_guard<std::mutex> lock(gLock);
    Table().erase({Folded(Type), Folded(Name)});
}

TResourceBytes FindResource(const std::string& Name, const std::string& Type) {
    std::lock_guard<std::mutex> lock(gLock);
    const auto it = Table().find({Folded(Type), Folded(Name)});
    return it == Table().end() ? nullptr : it->second;
}

} // namespace Platform
