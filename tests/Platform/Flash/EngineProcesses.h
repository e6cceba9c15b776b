// Counts the web engine's helper processes that descend from this test
// program, from /proc: what tells whether a control started a web engine.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace testflash {

inline int WebEngineProcessesOfThisProgram() {
    std::map<pid_t, pid_t> parents;
    std::map<pid_t, std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...; comm may hold spaces, so split at the last ')'.
        const size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        names[pid] = line.substr(open + 1, close - open - 1);
        parents[pid] = static_cast<pid_t>(std::stol(line.substr(close + 4)));
    }
    const pid_t self = getpid();
    int count = 0;
    for (const auto& [pid, comm] : names) {
        if (comm.rfind("QtWebEngineProc", 0) != 0) continue;
        pid_t p = pid;
        for (int hop = 0; hop < 64 && p > 1 && p != self; ++hop) {
            const auto it = parents.find(p);
            p = it == parents.end() ? 0 : it->second;
        }
        if (p == self) ++count;
    }
    return count;
}

} // namespace testflash
