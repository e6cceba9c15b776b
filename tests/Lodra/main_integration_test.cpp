// The real client program, started several times side by side: one client
// per user, the hand-over of a later start's argument text to the running
// client, which windows in the shared block count as our programs' (also
// after an upgrade replaced a running client's file), and that the shipped
// program has none of the hooks of its test build. Every copy runs from a
// program folder of its own test, on the object root of this test program.
#include "uGlobalManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "Platform/Base/Paths.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/Processes.h"
#include "support/ClientIsolation.h"
#include "uShareMem.h"

using namespace Platform;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kDeadline = std::chrono::seconds(20);
// The test build of the client, and the client as it ships.
const fs::path kTestClient = fs::path(LODRA_BIN_DIR) / "Lodra_test";
const fs::path kShippedClient = fs::path(LODRA_BIN_DIR) / "Lodra";
// The program entry's exit code of a later start whose hand-over was not taken.
constexpr int kHandOverFailed = 3;

// The helper that stands in for a program of some name: a copy of this test
// program that makes a window, reports it to the window named here and lives
// until that window is closed.
constexpr const char* kEnvHelperParent = "LODRA_MAINTEST_PARENT_WINDOW";
constexpr UINT kHelperReady = WM_APP + 1; // wParam: the helper's window
constexpr int kHelperBroken = 3;

bool Until(const std::function<bool()>& Cond, std::chrono::milliseconds Limit = kDeadline) {
    auto deadline = Clock::now() + Limit;
    while (!Cond()) {
        if (Clock::now() >= deadline) return false;
        MsgWaitForQueue(10);
        ProcessMessages();
    }
    return true;
}

std::string ReadFile(const fs::path& File) {
    std::ifstream in(File, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Puts a new file with the bytes of From at Path, renamed over what is there,
// as an upgrade does: a running program of that name keeps its old file.
void ReplaceFile(const fs::path& From, const fs::path& Path) {
    const fs::path fresh = Path.string() + ".new";
    fs::copy_file(From, fresh, fs::copy_options::overwrite_existing);
    fs::rename(fresh, Path);
}

// A hard link where it can be (the file's bytes, without copying them).
void LinkOrCopy(const fs::path& From, const fs::path& To) {
    std::error_code ec;
    fs::create_hard_link(From, To, ec);
    if (ec) fs::copy_file(From, To);
}

using TIsolation = testsupport::TClientIsolation;
const auto* const gIsolation = ::testing::AddGlobalTestEnvironment(new TIsolation("main"));

class MainEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kTestClient))
            << kTestClient << " is missing: build the Lodra_test target first";
        static int serial = 0;
        dir_ = TIsolation::root_ / ("case-" + std::to_string(++serial));
        for (const char* sub : {"prog", "home", "data", "config"})
            fs::create_directories(dir_ / sub);
        // The test build under the client's own name, so that it is our program there.
        program_ = dir_ / "prog" / "Lodra";
        LinkOrCopy(kTestClient, program_);
        // The default skin the start loads from the program folder.
        fs::copy(fs::path(LODRA_SOURCE_DIR) / "SkinRes", dir_ / "prog" / "SkinRes",
                 fs::copy_options::recursive);
        handOverFile_ = dir_ / "handover.txt";
        errors_ = dir_ / "stderr.txt";
        WriteSharedWindow(&TSharedWindowBlock::MainWindow, 0);
        WriteSharedWindow(&TSharedWindowBlock::TipWindow, 0);
    }
    void TearDown() override {
        // Whatever of ours still runs, with everything it started.
        job_.TerminateAll(500);
        SetPathRootsForTesting("", "");
    }

    // The environment of a program this test starts: folders of the case,
    // the test's object root and the hand-over record.
    std::vector<std::pair<std::string, std::string>> Environment() const {
        auto env = TIsolation::ClientEnvironment();
        env.insert(env.end(), {{"HOME", (dir_ / "home").string()},
                               {"XDG_DATA_HOME", (dir_ / "data").string()},
                               {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                               {"QT_QPA_PLATFORM", "offscreen"},
                               {TestHandOverFileEnv, handOverFile_.string()}});
        return env;
    }

    pid_t Launch(const std::vector<std::string>& Argv,
                 const std::vector<std::pair<std::string, std::string>>& Env) {
        TProcessOptions options;
        options.extraEnv = Env;
        TProcessInfo info;
        if (!CreateProcess(Argv, options, info)) return 0;
        CloseProcessInfo(info);
        job_.AssignProcess(info.pid);
        return info.pid;
    }

    // Starts a copy of the client with the argument text (none when nullptr);
    // its standard error is added to errors_.
    pid_t Start(const char* Arguments) {
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>>\"$LODRA_MAINTEST_ERRORS\"",
                                      program_.string()};
        if (Arguments) argv.emplace_back(Arguments);
        auto env = Environment();
        env.emplace_back("LODRA_MAINTEST_ERRORS", errors_.string());
        return Launch(argv, env);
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
    fs::path errors_;
    TJob job_;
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
// its time-out instead of hanging with it, and says that its text was lost.
TEST_F(MainEntryTest, AHandOverThatIsNotTakenFailsTheLaterStart) {
    const pid_t first = Start(nullptr);
    ASSERT_GT(first, 0);
    ASSERT_NE(WaitForClientWindow(first), 0u);
    ASSERT_EQ(kill(first, SIGSTOP), 0);
    const auto started = Clock::now();
    const pid_t second = Start("id:5|token:tok-secret-5");
    ASSERT_GT(second, 0);
    const int code = WaitEnd(second);
    const auto waited = Clock::now() - started;
    kill(first, SIGCONT);
    EXPECT_EQ(code, kHandOverFailed);
    EXPECT_GE(waited, std::chrono::milliseconds(HandOverTimeoutMs));
    const std::string errors = ReadFile(errors_);
    EXPECT_NE(errors.find("(process " + std::to_string(first) + ") did not take the argument text"),
              std::string::npos)
        << errors;
    // Which text was lost, by its names: a value can be a web account's token.
    EXPECT_NE(errors.find("names: id|token"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("tok-secret-5"), std::string::npos) << errors;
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

// A running client stays ours when an upgrade has renamed a new program file
// over its own: a later start (of the new file) hands its text to it, and
// with its window in the exit tip slot the next start closes it.
TEST_F(MainEntryTest, ARunningClientStaysOursWhenItsFileIsReplaced) {
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "its file replaced" : "its file as it started");
        const pid_t first = Start(nullptr);
        ASSERT_GT(first, 0);
        const HWND window = WaitForClientWindow(first);
        ASSERT_NE(window, 0u);
        if (replaced) {
            ReplaceFile(kTestClient, program_);
            ASSERT_EQ(ProcessExePath(first), program_.string() + " (deleted)");
        }

        const pid_t second = Start("id:8");
        ASSERT_GT(second, 0);
        EXPECT_EQ(WaitEnd(second), 0);
        ASSERT_TRUE(Until([&] { return !HandOverLines().empty(); }));
        EXPECT_EQ(HandOverLines().back(), std::to_string(second) + "\tid:8");

        WriteSharedWindow(&TSharedWindowBlock::TipWindow, window);
        WriteSharedWindow(&TSharedWindowBlock::MainWindow, 0);
        const pid_t third = Start(nullptr);
        ASSERT_GT(third, 0);
        EXPECT_EQ(WaitEnd(first), 0) << "the window got WM_CLOSE and its client ended the orderly way";
        // The third start becomes the client once the first let go of the
        // mutex, or ends when that took longer than its wait.
        if (WaitForClientWindow(third) != 0) kill(third, SIGTERM);
        EXPECT_EQ(WaitEnd(third), 0);
        fs::remove(handOverFile_);
        WriteSharedWindow(&TSharedWindowBlock::TipWindow, 0);
    }
}

// Which live windows are our programs': by the name of the file the process
// was started from, in our program folder, also after that file was replaced.
TEST_F(MainEntryTest, WindowsOfOurProgramsAreKnownByTheFileTheirProcessStartedFrom) {
    const fs::path prog = dir_ / "prog";
    fs::create_directories(dir_ / "other");
    SetPathRootsForTesting(prog.string(), "");
    struct TListener {
        TListener() {
            handle = AllocateHWnd([this](UINT Msg, WPARAM WParam, LPARAM) -> LRESULT {
                if (Msg == kHelperReady) reported = static_cast<HWND>(WParam);
                return 0;
            });
            AllowWindowMessage(handle, kHelperReady);
        }
        ~TListener() { DeallocateHWnd(handle); }
        HWND handle = 0;
        HWND reported = 0;
    } listener;
    HWND& reported = listener.reported;

    struct TCase {
        const char* Name;
        fs::path File;
        bool ReplacedAfterStart;
        bool Ours;
    };
    const TCase cases[] = {
        {"Lodra in the program folder", prog / "Lodra", false, true},
        {"NBGame in the program folder", prog / "NBGame", false, true},
        {"NBWebGame whose file was replaced", prog / "NBWebGame", true, true},
        {"a file called \"Lodra (deleted)\"", prog / "Lodra (deleted)", false, false},
        {"Lodra outside the program folder", dir_ / "other" / "Lodra", false, false},
        {"the test build's own name", prog / "Lodra_test", false, false},
        {"a name that only starts like ours", prog / "Lodra2", false, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove(c.File);
        LinkOrCopy(GetModuleFileName(), c.File);
        reported = 0;
        auto env = TIsolation::ClientEnvironment();
        env.emplace_back(kEnvHelperParent, std::to_string(listener.handle));
        const pid_t helper = Launch({c.File.string(), "--gtest_filter=OurProgramsHelper.DISABLED_Run",
                                     "--gtest_also_run_disabled_tests", "--gtest_brief=1"},
                                    env);
        ASSERT_GT(helper, 0);
        ASSERT_TRUE(Until([&] { return reported != 0; }));
        if (c.ReplacedAfterStart) ReplaceFile("/bin/true", c.File);
        EXPECT_EQ(IsWindowOfOurPrograms(reported), c.Ours);
        ASSERT_TRUE(PostMessage(reported, WM_CLOSE, 0, 0));
        EXPECT_EQ(WaitEnd(helper), 0);
        EXPECT_FALSE(IsWindowOfOurPrograms(reported)) << "a window whose program has ended";
    }
    EXPECT_FALSE(IsWindowOfOurPrograms(listener.handle)) << "this test program runs from elsewhere";
    EXPECT_FALSE(IsWindowOfOurPrograms(0));
}

// The helper's side (see kEnvHelperParent).
TEST(OurProgramsHelper, DISABLED_Run) {
    const char* parentText = std::getenv(kEnvHelperParent);
    if (parentText == nullptr) GTEST_SKIP() << "run by the parent test";
    bool closed = false;
    const HWND own = AllocateHWnd([&](UINT Msg, WPARAM, LPARAM) -> LRESULT {
        if (Msg == WM_CLOSE) closed = true;
        return 0;
    });
    if (!PostMessage(static_cast<HWND>(std::stoul(parentText)), kHelperReady, own, 0)) _exit(kHelperBroken);
    if (!Until([&] { return closed; })) _exit(kHelperBroken);
    _exit(0);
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

// The program that ships reads none of the test build's environment: its
// file does not even name it. Run for real (in namespaces of its own, so
// that it shares nothing with a client of the user), it keeps its objects
// in the user's one object root, where a start of another session (another
// runtime folder) finds the running client and hands over to it, and it
// neither records the hand-over nor goes to the object root it is offered.
TEST_F(MainEntryTest, TheShippedClientHasNoTestHooks) {
    ASSERT_TRUE(fs::exists(kShippedClient)) << kShippedClient << " is missing: build the Lodra target first";
    const std::string shipped = ReadFile(kShippedClient);
    const std::string testBuild = ReadFile(kTestClient);
    for (const char* name : {TestObjectRootEnv, TestHandOverFileEnv}) {
        EXPECT_EQ(shipped.find(name), std::string::npos) << name;
        EXPECT_NE(testBuild.find(name), std::string::npos) << name << " is what the test build reads";
    }

    // Namespaces of its own: a fresh /dev/shm, no network but its own.
    const std::vector<std::string> isolated{"unshare", "--user", "--map-root-user", "--mount", "--net"};
    std::vector<std::string> probe = isolated;
    probe.insert(probe.end(), {"/bin/sh", "-c", "mount -t tmpfs tmpfs /dev/shm"});
    const pid_t probing = Launch(probe, {});
    if (probing == 0 || WaitEnd(probing) != 0) GTEST_SKIP() << "no namespaces of its own can be made here";

    const fs::path work = dir_ / "shipped";
    fs::create_directories(work);
    fs::remove(program_);
    LinkOrCopy(kShippedClient, program_);
    const fs::path hookedRoot = work / "hooked-root";
    // The first client runs in the background; its first line says it is up
    // (read through a pipe that stays open, so that it can write again); the
    // second start's code shows whether it handed over (0), failed, or became
    // a second client that ran until its time-out (124).
    const std::string script = R"(
        set -u
        mount -t tmpfs tmpfs /dev/shm || exit 10
        mkfifo "$W/out" || exit 11
        XDG_RUNTIME_DIR="$W/run-a" "$P" >"$W/out" 2>>"$W/errors" &
        first=$!
        exec 3<"$W/out"
        up=0
        while read -r line <&3; do
            case "$line" in *"runs (process"*) up=1; break;; esac
        done
        [ "$up" = 1 ] || exit 12
        XDG_RUNTIME_DIR="$W/run-b" timeout 20 "$P" "id:5" 2>>"$W/errors"
        second=$?
        kill -TERM "$first"
        wait "$first"
        echo "$second $?" >"$W/codes"
    )";
    std::vector<std::string> argv = isolated;
    argv.insert(argv.end(), {"/bin/sh", "-c", script});
    auto env = Environment();
    env.insert(env.end(), {{"W", work.string()},
                           {"P", program_.string()},
                           {TestObjectRootEnv, hookedRoot.string()},
                           {TestHandOverFileEnv, handOverFile_.string()}});
    const pid_t run = Launch(argv, env);
    ASSERT_GT(run, 0);
    EXPECT_EQ(WaitEnd(run, 2 * kDeadline), 0) << ReadFile(work / "errors");
    EXPECT_EQ(ReadFile(work / "codes"), "0 0\n")
        << "the second start handed over; the first ended the orderly way\n"
        << ReadFile(work / "errors");
    EXPECT_FALSE(fs::exists(handOverFile_)) << "the shipped client recorded a hand-over";
    EXPECT_FALSE(fs::exists(hookedRoot)) << "the shipped client used the object root of the environment";
}

} // namespace
