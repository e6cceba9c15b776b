// How much memory a piece of work needs at its peak, for tests that bound it.
#pragma once

#include <cstring>
#include <fstream>
#include <string>

namespace testsupport {

// How far the process's peak resident size grows while Work runs, in bytes:
// the kernel's high-water mark is reset to the current size first.
template <typename F> long PeakGrowth(F&& Work) {
    auto field = [](const char* Name) {
        std::ifstream in("/proc/self/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(Name, 0) == 0) return std::stol(line.substr(std::strlen(Name))) * 1024;
        return 0L;
    };
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = field("VmRSS:");
    Work();
    return field("VmHWM:") - before;
}

} // namespace testsupport
