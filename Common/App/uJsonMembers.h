// Members of the JSON objects that pages, the bridge and the maker's API
// hand over, read as the programs take them: a member that is missing or of
// another kind reads as empty text or 0.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Base/Text.h"

// The member's text; empty unless it is a string.
inline std::string JsonMemberText(const nlohmann::json& Object, const char* Key) {
    const auto it = Object.find(Key);
    return it != Object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The member's integer, or the integer a string member spells; 0 otherwise.
inline int64_t JsonMemberInteger(const nlohmann::json& Object, const char* Key) {
    const auto it = Object.find(Key);
    if (it == Object.end()) return 0;
    if (it->is_number_integer()) return it->get<int64_t>();
    int64_t value = 0;
    if (it->is_string() && Platform::TryStrToInt64(it->get<std::string>(), value)) return value;
    return 0;
}
