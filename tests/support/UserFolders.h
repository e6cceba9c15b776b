// The user's folders of a test, under a folder of its own: "home", "config"
// and "data" as HOME, XDG_CONFIG_HOME and XDG_DATA_HOME, for the test
// program itself or for a program it starts.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Makes the folders under Root; the variables that name them.
inline std::vector<std::pair<std::string, std::string>> UserFolders(const std::filesystem::path& Root) {
    std::vector<std::pair<std::string, std::string>> env;
    for (const auto& [name, sub] : {std::pair{"HOME", "home"}, {"XDG_CONFIG_HOME", "config"},
                                    {"XDG_DATA_HOME", "data"}}) {
        std::filesystem::create_directories(Root / sub);
        env.emplace_back(name, (Root / sub).string());
    }
    return env;
}

// Makes the folders under Root and points the test program's own environment at them.
inline void UseUserFolders(const std::filesystem::path& Root) {
    for (const auto& [name, value] : UserFolders(Root))
        setenv(name.c_str(), value.c_str(), 1);
}

} // namespace testsupport
