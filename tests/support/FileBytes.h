// Whole-file reading and writing for tests, linking a program into a folder,
// and file contents whose blocks differ from one another (so that a block
// written in the wrong place shows).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

// The file's bytes; empty when it cannot be read.
inline std::string ReadAll(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes Data as the whole file, creating its folder first.
inline void WriteAll(const std::string& Path, const std::string& Data) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(Path).parent_path(), ec);
    std::ofstream out(Path, std::ios::binary | std::ios::trunc);
    out << Data;
}

// Puts the file From at To as a hard link, or as a copy where no link can be made.
inline void LinkOrCopy(const std::filesystem::path& From, const std::filesystem::path& To) {
    std::error_code ec;
    std::filesystem::create_hard_link(From, To, ec);
    if (ec) std::filesystem::copy_file(From, To);
}

// Size pseudo-random bytes from Seed; no 1024-byte block repeats another.
inline std::string PatternedContent(size_t Size, uint32_t Seed) {
    std::string s(Size, '\0');
    uint32_t x = Seed * 2654435761u + 1;
    for (size_t i = 0; i < Size; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

} // namespace testsupport
