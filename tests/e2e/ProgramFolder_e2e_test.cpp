// The program folder that building the client makes: every program the
// client starts lies beside it, and the two game hosts, started by hand
// without the argument text the client gives them, say what is missing in
// one line and end.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "uCmdLineParser.h"

namespace fs = std::filesystem;

namespace {

const fs::path kProgramFolder = LODRA_BIN_DIR;

TEST(ProgramFolder, HoldsEveryProgramTheClientStarts) {
    for (const char* program : {"Lodra", "NBWebGame", "NBGame", "NBActiveXOpen"}) {
        const fs::path path = kProgramFolder / program;
        EXPECT_TRUE(fs::is_regular_file(path) && access(path.c_str(), X_OK) == 0) << path;
    }
    for (const char* file : {"libNBActiveX.so", "SkinRes/SkinResDef.xml", "Flash/ruffle/ruffle.js"})
        EXPECT_TRUE(fs::is_regular_file(kProgramFolder / file)) << kProgramFolder / file;
}

// Runs Program with no argument text in its environment; its exit status and
// what it wrote on standard error.
std::pair<int, std::string> RunWithoutArgumentText(const fs::path& Program) {
    const std::string command = "env -u " + std::string(ArgumentTextEnv) + " -u DISPLAY '" + Program.string() +
                                "' 2>&1 >/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {-1, ""};
    std::string out;
    std::array<char, 512> buffer{};
    for (size_t n; (n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
        out.append(buffer.data(), n);
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(ProgramFolder, TheGameHostsStartedWithoutTheirArgumentTextSaySoInOneLine) {
    for (const char* program : {"NBGame", "NBWebGame"}) {
        const auto [status, err] = RunWithoutArgumentText(kProgramFolder / program);
        EXPECT_EQ(status, 0) << program;
        EXPECT_EQ(err, MissingArgumentTextLine(program)) << program;
    }
}

} // namespace
