// The real client program, started several times side by side: one client
// per user, the hand-over of a later start's argument text to the running
// client, and the windows in the shared block that the client must leave
// alone. Every copy runs from a program folder of its own test, on folders
// and kernel objects of this test program.
#include "uGlobalManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Platform/Win/Messages.h"
#include "Platform/Win/Processes.h"
#include "Platform/Win/SharedMemory.h"
#include "support/ClientIsolation.h"
#include "uShareMem.h"

using namespace Platform;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kDeadline = std::chrono::seconds(20);
const fs::path kLodra = fs::path(LODRA_BIN_DIR) / "Lodra";

bool Until(const std::function<bool()>& Cond, std::chrono::milliseconds Limit = kDeadline) {
    auto deadline = Clock::now() + Limit;
    while (!Cond()) {
        if (Clock::now() >= deadline) return false;
        MsgWaitForQueue(10);
        ProcessMessages();
    }
    return true;
}

using TIsolation = testsupport::TClientIsolation;
const auto* const gIsolation = ::testing::AddGlobalTestEnvironment(new TIsolation("main"));

class MainEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kLodra)) << kLodra << " is missing: build the Lodra target first";
        static int serial = 0;
        dir_ = TIsolation::root_ / ("case-" + std::to_string(++serial));
        for (const char* sub : {"prog", "home", "data", "config"})
            fs::create_directories(dir_ / sub);
        program_ = dir_ / "prog" / "Lodra";
        std::error_code ec;
        fs::create_hard_link(kLodra, program_, ec);
        if (ec) fs::copy_file(kLodra, program_);
        // The default skin the start loads from the program folder.
        fs::copy(fs::path(LODRA_SOURCE_DIR) / "SkinRes", dir_ / "prog" / "SkinRes",
                 fs::copy_options::recursive);
        handOverFile_ = dir_ / "handover.txt";
        WriteSharedWindow(&TSharedWindowBlock::MainWindow, 0);
        WriteSharedWindow(&TSharedWindowBlock::TipWindow, 0);
    }
    void TearDown() override {
        for (pid_t pid : started_) {
            if (IsProcessAlive(pid)) kill(pid, SIGKILL);
            WaitForProcess(pid, 5000);
        }
    }

    // Starts a copy of the client with the argument text (none when nullptr).
    pid_t Start(const char* Arguments) {
        std::vector<std::string> argv{program_.string()};
        if (Arguments) argv.emplace_back(Arguments);
        TProcessOptions options;
        options.extraEnv = {{"HOME", (dir_ / "home").string()},
                            {"XDG_DATA_HOME", (dir_ / "data").string()},
                            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                            {TestObjectPrefixEnv, TIsolation::prefix_},
                            {TestHandOverFileEnv, handOverFile_.string()}};
        TProcessInfo info;
        if (!CreateProcess(argv, options, info)) return 0;
        CloseProcessInfo(info);
        started_.push_back(info.pid);
        return info.pid;
    }

    // The exit code, serving this program's windows meanwhile; -1 past the deadline.
    int WaitEnd(pid_t Pid, std::chrono::milliseconds Limit = kDeadline) {
        int code = -1;
        if (!Until([&] { return WaitForProcess(Pid, 0, &code); }, Limit)) return -1;
        return code;
    }

    // The window the client process put into the MainWindow slot; 0 when none came.
    HWND WaitForClientWindow(pid_t Pid) {
        HWND found = 0;
        Until([&] {
            HWND h = ReadSharedWindow(&TSharedWindowBlock::MainWindow);
            pid_t owner = 0;
            if (IsWindow(h) && GetWindowThreadProcessId(h, &owner) != 0 && owner == Pid) found = h;
            return found != 0 || !IsProcessAlive(Pid);
        });
        return found;
    }

    std::vector<std::string> HandOverLines() {
        std::vector<std::string> lines;
        std::ifstream in(handOverFile_);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    fs::path dir_;
    fs::path program_;
    fs::path handOverFile_;
    std::vector<pid_t> started_;
};

// A window of this test program: it counts what reaches it.
struct TForeignWindow {
    TForeignWindow() {
        handle = AllocateHWnd([this](UINT Msg, WPARAM, LPARAM) -> LRESULT {
            if (Msg == WM_COPYDATA) ++copyData;
            if (Msg == WM_CLOSE) ++closes;
            return 0;
        });
        AllowWindowMessage(handle, WM_COPYDATA);
    }
    ~TForeignWindow() { DeallocateHWnd(handle); }
    HWND handle = 0;
    int copyData = 0;
    int closes = 0;
};

TEST_F(MainEntryTest, ALaterStartHandsItsTextToTheRunningClient) {
    const pid_t first = Start(nullptr);
    ASSERT_GT(first, 0);
    const HWND window = WaitForClientWindow(first);
    ASSERT_NE(window, 0u) << "the first start holds the MainWindow slot";

    struct TCase {
        const char* Arguments;
        std::string Text;
    };
    const TCase cases[] = {{"id:5|name:x", "id:5|name:x"}, {nullptr, ""}};
    size_t expectedLines = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text.empty() ? "no argument" : c.Text);
        const pid_t second = Start(c.Arguments);
        ASSERT_GT(second, 0);
        EXPECT_EQ(WaitEnd(second), 0) << "the later start ends after handing over";
        ++expectedLines;
        ASSERT_TRUE(Until([&] { return HandOverLines().size() >= expectedLines; }));
        EXPECT_EQ(HandOverLines().back(), std::to_string(second) + "\t" + c.Text)
            << "the running client got the text and knows who sent it";
    }
    EXPECT_TRUE(IsProcessAlive(first));
    EXPECT_EQ(ReadSharedWindow(&TSharedWindowBlock::MainWindow), window);
}

// The first client holds the mutex, but the slot names a window that is gone:
// the later start cannot hand over, waits its 2 s for the mutex and ends.
TEST_F(MainEntryTest, AStartThatFindsAStaleSlotAndATakenMutexEndsSilently) {
    const pid_t first = Start(nullptr);
    ASSERT_GT(first, 0);
    const HWND window = WaitForClientWindow(first);
    ASSERT_NE(window, 0u);
    const HWND stale = AllocateHWnd([](UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    DeallocateHWnd(stale);
    WriteSharedWindow(&TSharedWindowBlock::MainWindow, stale);

    const auto started = Clock::now();
    const pid_t third = Start("id:9");
    ASSERT_GT(third, 0);
    EXPECT_EQ(WaitEnd(third), 0);
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(SingleInstanceWaitMs));
    EXPECT_TRUE(HandOverLines().empty());
    EXPECT_TRUE(IsProcessAlive(first));
    EXPECT_EQ(ReadSharedWindow(&TSharedWindowBlock::MainWindow), stale) << "the third start made no window";
}

// A hung client still has a live window; a later start gives up on it after
// its time-out instead of hanging with it.
TEST_F(MainEntryTest, AHungClientDoesNotHangALaterStart) {
    const pid_t first = Start(nullptr);
    ASSERT_GT(first, 0);
    ASSERT_NE(WaitForClientWindow(first), 0u);
    ASSERT_EQ(kill(first, SIGSTOP), 0);
    const auto started = Clock::now();
    const pid_t second = Start("id:5");
    ASSERT_GT(second, 0);
    const int code = WaitEnd(second);
    const auto waited = Clock::now() - started;
    kill(first, SIGCONT);
    EXPECT_EQ(code, 0);
    EXPECT_GE(waited, std::chrono::milliseconds(HandOverTimeoutMs));
}

// Windows in the slots that belong to a program that is not one of ours get
// neither the argument text nor a WM_CLOSE; the start runs as the client.
TEST_F(MainEntryTest, WindowsOfOtherProgramsInTheSlotsGetNothing) {
    TForeignWindow main, tip;
    WriteSharedWindow(&TSharedWindowBlock::MainWindow, main.handle);
    WriteSharedWindow(&TSharedWindowBlock::TipWindow, tip.handle);

    const pid_t client = Start("id:7");
    ASSERT_GT(client, 0);
    // A send would have been served by the waits above (the sender waits for
    // its answer); a post was written to this process before the client even
    // took its mutex, so it is queued here by the time the client's window shows.
    ASSERT_NE(WaitForClientWindow(client), 0u) << "the start became the client";
    ProcessMessages();
    EXPECT_EQ(main.copyData, 0);
    EXPECT_EQ(tip.closes, 0);
    EXPECT_EQ(main.closes, 0);
}

// The exit tip slot naming a window of our own program gets WM_CLOSE; here
// the window of a running client stands in for the tip, so the post ends it.
TEST_F(MainEntryTest, AWindowOfOursInTheTipSlotIsClosed) {
    const pid_t first = Start(nullptr);
    ASSERT_GT(first, 0);
    const HWND window = WaitForClientWindow(first);
    ASSERT_NE(window, 0u);
    WriteSharedWindow(&TSharedWindowBlock::TipWindow, window);
    WriteSharedWindow(&TSharedWindowBlock::MainWindow, 0);

    const pid_t second = Start(nullptr);
    ASSERT_GT(second, 0);
    EXPECT_EQ(WaitEnd(first), 0) << "the window got WM_CLOSE and its client ended the orderly way";
}

// SIGTERM, SIGINT and the main window's close all end the client through
// its message loop (exit code 0, not the signal's).
TEST_F(MainEntryTest, SignalsAndCloseEndTheClientTheOrderlyWay) {
    struct TCase {
        const char* Name;
        std::function<void(pid_t, HWND)> End;
    };
    const TCase cases[] = {
        {"SIGTERM", [](pid_t p, HWND) { kill(p, SIGTERM); }},
        {"SIGINT", [](pid_t p, HWND) { kill(p, SIGINT); }},
        {"WM_CLOSE", [](pid_t, HWND w) { PostMessage(w, WM_CLOSE, 0, 0); }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const pid_t client = Start(nullptr);
        ASSERT_GT(client, 0);
        const HWND window = WaitForClientWindow(client);
        ASSERT_NE(window, 0u);
        c.End(client, window);
        EXPECT_EQ(WaitEnd(client), 0);
        EXPECT_FALSE(IsWindow(window));
    }
}

} // namespace
