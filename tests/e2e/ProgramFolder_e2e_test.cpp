// The program folder that building the client makes: every program the
// client starts lies beside it, and the two game hosts, started by hand
// without the argument text the client gives them, say what is missing in
// one line and end.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// The bridge's program runs the library's registration for the handler
// beside it, in the user's folders that the environment names.
TEST(ProgramFolder, TheBridgesProgramRegistersAndUnregistersTheHandlerBesideIt) {
    char base[] = "/tmp/lodra-register-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const fs::path root = base;
    const std::string env = "env XDG_DATA_HOME='" + (root / "data").string() + "' XDG_CONFIG_HOME='" +
                            (root / "config").string() + "' '" + (kProgramFolder / "NBActiveXOpen").string() + "' ";
    const fs::path desktop = root / "data/applications/lodra-game-handler.desktop";
    ASSERT_EQ(std::system((env + "--register").c_str()), 0);
    std::ifstream in(desktop);
    const std::string entry((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The path as it is (xdg-open's generic way strips no quotes), quoted only when it holds a blank.
    const std::string handler = (kProgramFolder / "NBActiveXOpen").string();
    const std::string exec = handler.find(' ') == std::string::npos ? handler : "\"" + handler + "\"";
    EXPECT_NE(entry.find("Exec=" + exec + " %u\n"), std::string::npos) << entry;
    std::ifstream list(root / "config/mimeapps.list");
    const std::string defaults((std::istreambuf_iterator<char>(list)), std::istreambuf_iterator<char>());
    EXPECT_NE(defaults.find("x-scheme-handler/lodra-game=lodra-game-handler.desktop"), std::string::npos);
    ASSERT_EQ(std::system((env + "--unregister").c_str()), 0);
    EXPECT_FALSE(fs::exists(desktop));
    fs::remove_all(root);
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
