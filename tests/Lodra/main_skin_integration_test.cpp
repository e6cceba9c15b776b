// The real client program and its default skin: with the skin intact beside
// it the client comes up; with the skin missing or damaged it tells the user
// and ends the start the orderly way, with a failure exit code and without
// a crash, leaving no window behind.
#include "uGlobalManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Platform/Win/Messages.h"
#include "Platform/Win/Processes.h"
#include "support/ClientIsolation.h"
#include "support/Waiting.h"
#include "uPexSkins.h"
#include "uShareMem.h"

using namespace Platform;
namespace fs = std::filesystem;

namespace {

constexpr auto kDeadline = std::chrono::seconds(20);
// The test build of the client, which takes the test's object root.
const fs::path kLodra = fs::path(LODRA_BIN_DIR) / "Lodra_test";
const fs::path kSkinSource = fs::path(LODRA_SOURCE_DIR) / DefaultSkinFolder;

// The program entry's exit code of a start that failed.
constexpr int kStartFailed = 1;
// WaitForProcess reports a process ended by a signal as 128 + its number.
constexpr int kSignalExitBase = 128;

using TIsolation = testsupport::TClientIsolation;
const auto* const gIsolation = ::testing::AddGlobalTestEnvironment(new TIsolation("skin"));

std::string ReadFile(const fs::path& File) {
    std::ifstream in(File, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& File, const std::string& Bytes) {
    std::ofstream(File, std::ios::binary | std::ios::trunc) << Bytes;
}

class SkinStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kLodra)) << kLodra << " is missing: build the Lodra_test target first";
        ASSERT_TRUE(fs::exists(kSkinSource / SkinDefinitionName));
    }
    void TearDown() override {
        for (pid_t pid : started_) {
            if (IsProcessAlive(pid)) kill(pid, SIGKILL);
            WaitForProcess(pid, 5000);
        }
    }

    // A program folder of its own with the client in it, under its own name, and no skin yet.
    void NewProgramFolder() {
        static int serial = 0;
        dir_ = TIsolation::root_ / ("case-" + std::to_string(++serial));
        for (const char* sub : {"prog", "home", "data", "config"})
            fs::create_directories(dir_ / sub);
        program_ = dir_ / "prog" / "Lodra";
        std::error_code ec;
        fs::create_hard_link(kLodra, program_, ec);
        if (ec) fs::copy_file(kLodra, program_);
        skin_ = dir_ / "prog" / DefaultSkinFolder;
        errors_ = dir_ / "stderr.txt";
        WriteSharedWindow(&TSharedWindowBlock::MainWindow, 0);
    }

    void CopySkin() { fs::copy(kSkinSource, skin_, fs::copy_options::recursive); }

    // Starts the copy of the client, its standard error going to errors_.
    pid_t Start() {
        const std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", program_.string(),
                                            errors_.string()};
        TProcessOptions options;
        options.extraEnv = TIsolation::ClientEnvironment();
        options.extraEnv.insert(options.extraEnv.end(), {{"HOME", (dir_ / "home").string()},
                                                         {"XDG_DATA_HOME", (dir_ / "data").string()},
                                                         {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                                         {"QT_QPA_PLATFORM", "offscreen"}});
        TProcessInfo info;
        if (!CreateProcess(argv, options, info)) return 0;
        CloseProcessInfo(info);
        started_.push_back(info.pid);
        return info.pid;
    }

    // The exit code, serving this program's windows meanwhile; -1 past the deadline.
    int WaitEnd(pid_t Pid) {
        int code = -1;
        if (!testsupport::PumpUntil([&] { return WaitForProcess(Pid, 0, &code); }, kDeadline)) return -1;
        return code;
    }

    // The window the client put into the MainWindow slot; 0 when none came before it ended.
    HWND WaitForClientWindow(pid_t Pid) {
        HWND found = 0;
        testsupport::PumpUntil(
            [&] {
                const HWND h = ReadSharedWindow(&TSharedWindowBlock::MainWindow);
                pid_t owner = 0;
                if (IsWindow(h) && GetWindowThreadProcessId(h, &owner) != 0 && owner == Pid) found = h;
                return found != 0 || !IsProcessAlive(Pid);
            },
            kDeadline);
        return found;
    }

    fs::path dir_;
    fs::path program_;
    fs::path skin_;
    fs::path errors_;
    std::vector<pid_t> started_;
};

// Every way the skin can be missing or unreadable ends the start with the
// message, a failure code and no window. The cases run one after the other
// on the same mutex name, so each start also shows that the one before
// released the mutex on its way out.
TEST_F(SkinStartTest, AMissingOrDamagedSkinEndsTheStartWithAMessage) {
    struct TCase {
        const char* Name;
        std::function<void()> Prepare;
    };
    const TCase cases[] = {
        {"no skin folder", [] {}},
        {"no definition",
         [this] {
             CopySkin();
             fs::remove(skin_ / SkinDefinitionName);
         }},
        {"definition without a skin header",
         [this] {
             CopySkin();
             WriteFile(skin_ / SkinDefinitionName, "<?xml version=\"1.0\"?>\n<notaskin version=\"1\"/>\n");
         }},
        {"definition cut short after its header",
         [this] {
             CopySkin();
             const std::string whole = ReadFile(skin_ / SkinDefinitionName);
             const size_t header = whole.find('>', whole.find("<skin"));
             ASSERT_NE(header, std::string::npos);
             WriteFile(skin_ / SkinDefinitionName, whole.substr(0, header + 40));
         }},
        {"definition without the client's section",
         [this] {
             CopySkin();
             WriteFile(skin_ / SkinDefinitionName,
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<skin version=\"1\" SkinID=\"7\"><Common/><DaZarEvid/></skin>\n");
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        NewProgramFolder();
        c.Prepare();
        const pid_t client = Start();
        ASSERT_GT(client, 0);
        const int code = WaitEnd(client);
        EXPECT_EQ(code, kStartFailed)
            << "a failure code, not a hang (-1) or a signal (" << kSignalExitBase << " + n)";
        const std::string errors = ReadFile(errors_);
        EXPECT_NE(errors.find(SkinMissingMessage), std::string::npos) << errors;
        EXPECT_EQ(errors.find("AddressSanitizer"), std::string::npos) << errors;
        EXPECT_EQ(ReadSharedWindow(&TSharedWindowBlock::MainWindow), 0u) << "no window was made";
    }

    // The same program folder with the skin put back starts as the client.
    fs::remove_all(skin_);
    CopySkin();
    const pid_t client = Start();
    ASSERT_GT(client, 0);
    const HWND window = WaitForClientWindow(client);
    ASSERT_NE(window, 0u) << "the start with its skin became the client:\n" << ReadFile(errors_);
    kill(client, SIGTERM);
    EXPECT_EQ(WaitEnd(client), 0);
    EXPECT_EQ(ReadFile(errors_).find(SkinMissingMessage), std::string::npos);
}

} // namespace
