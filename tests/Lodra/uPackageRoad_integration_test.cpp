// The road of a client game in the running client, end to end against the
// maker's simulator: the demo game 3001 is handed to the client through the
// browser bridge's handler (code 701), the user agrees to play it (the test
// build's prompts answer from the environment), the client opens the game's download
// page in a tab and downloads the package through its transfer engine (over
// HTTP: "_HttpOnly.txt" in the program folder), and the page, which records
// every state the client tells it, stops and deletes the task with its
// buttons (page commands 106 and 107); handed over again, the game is
// downloaded whole, unpacked, installed and started, and handed over once
// more the installed game starts again. A page that loads only after a
// quick download has ended still ends showing the unpack's end. The game's
// program ("game.sh" of the package) prints a line, which comes out on the
// client's output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "DOWNObject.h"
#include "Platform/Base/Text.h"
#include "Platform/Win/Processes.h"
#include "Platform/Win/WindowTable.h"
#include "support/ClientIsolation.h"
#include "support/FileBytes.h"
#include "support/MakerSim.h"
#include "support/UserFolders.h"
#include "uProgramEntry.h"
#include "uShareMem.h"

using namespace Platform;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kDeadline = std::chrono::seconds(120);
const fs::path kTestClient = fs::path(LODRA_BIN_DIR) / "Lodra_test";
const fs::path kHandler = fs::path(LODRA_BIN_DIR) / "NBActiveXOpen_test";
const fs::path kHandlerLibrary = fs::path(LODRA_BIN_DIR) / "libNBActiveX_test.so";
constexpr const char* kPagePath = "/api/game/DownGameInfo.aspx";
// "lodra-game:" and the request {"id":3001}, URL-encoded.
constexpr const char* kPlay3001 = "lodra-game:%7B%22id%22%3A3001%7D";

using TIsolation = testsupport::TClientIsolation;
const auto* const gIsolation = ::testing::AddGlobalTestEnvironment(new TIsolation("pkgroad"));

void Link(const fs::path& From, const fs::path& To) {
    std::error_code ec;
    fs::remove(To, ec);
    fs::create_hard_link(From, To, ec);
    if (ec) fs::copy_file(From, To);
}

// What the download page recorded: "3", "1", ... for the states the client
// told it, "stop" and "delete" for its buttons.
std::vector<std::string> PageRecords(const lodratest::TMakerSim& Sim) {
    std::vector<std::string> out;
    const auto log = nlohmann::json::parse(Sim.Control("/__sim/weblog"), nullptr, false);
    if (!log.is_object()) return out;
    for (const auto& r : log["records"]) {
        const auto& fields = r["fields"];
        if (r["kind"] == "downloadinfo" && fields.value("page", "") == kPagePath)
            out.push_back(fields.value("state", ""));
        else if (r["kind"] == "press")
            out.push_back(fields.value("button", ""));
        else if (r["kind"] == "loaded")
            out.push_back("loaded");
    }
    return out;
}

// The records without repeats of the one before.
std::vector<std::string> Distinct(const std::vector<std::string>& Records) {
    std::vector<std::string> out;
    for (const std::string& r : Records)
        if (out.empty() || out.back() != r) out.push_back(r);
    return out;
}

bool Has(const std::vector<std::string>& Records, const std::string& Item) {
    return std::find(Records.begin(), Records.end(), Item) != Records.end();
}

class PackageRoad : public ::testing::Test {
protected:
    void SetUp() override {
        for (const fs::path& p : {kTestClient, kHandler, kHandlerLibrary})
            ASSERT_TRUE(fs::exists(p)) << p << " is missing: build Lodra_test and NBActiveXOpen_test first";
        dir_ = TIsolation::root_ / "case";
        prog_ = dir_ / "prog";
        fs::create_directories(prog_);
        folders_ = testsupport::UserFolders(dir_);
        Link(kTestClient, prog_ / "Lodra");
        Link(kHandler, prog_ / "NBActiveXOpen");
        Link(kHandlerLibrary, prog_ / kHandlerLibrary.filename());
        fs::copy(fs::path(LODRA_SOURCE_DIR) / "SkinRes", prog_ / "SkinRes", fs::copy_options::recursive);
        testsupport::WriteAll((prog_ / DownHttpOnlyFileName).string(), "");
        WriteSharedWindow(&TSharedWindowBlock::MainWindow, 0);
        ASSERT_TRUE(sim_.Running());
    }
    void TearDown() override { job_.TerminateAll(500); }

    TProcessOptions Options() const {
        TProcessOptions options;
        options.extraEnv = TIsolation::ClientEnvironment();
        options.extraEnv.insert(options.extraEnv.end(), folders_.begin(), folders_.end());
        options.extraEnv.insert(options.extraEnv.end(),
                                {{"QT_QPA_PLATFORM", "offscreen"},
                                 {"LODRA_API_HOST", sim_.BaseUrl()},
                                 {"LODRA_WEB_HOST", sim_.BaseUrl()},
                                 {"LODRA_TRUSTED_HOSTS", "127.0.0.1:" + std::to_string(sim_.HttpPort())},
                                 {TestPromptFileEnv, (dir_ / "prompts.txt").string()},
                                 {TestPromptAnswersEnv, "ok"}});
        return options;
    }
    // The client, its output going to Output (the games it starts write there too).
    pid_t StartClient(const fs::path& Output) {
        std::fflush(stdout);
        const int saved = dup(STDOUT_FILENO);
        const int out = open(Output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (saved < 0 || out < 0) return 0;
        dup2(out, STDOUT_FILENO);
        TProcessInfo info;
        const bool started = CreateProcess({(prog_ / "Lodra").string()}, Options(), info);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        close(out);
        if (!started) return 0;
        CloseProcessInfo(info);
        job_.AssignProcess(info.pid);
        client_ = info.pid;
        return info.pid;
    }
    // Cond, looked at every 50 ms while the client runs, within the deadline.
    bool Until(const std::function<bool()>& Cond) {
        const auto deadline = Clock::now() + kDeadline;
        while (!Cond()) {
            if (Clock::now() >= deadline || WaitForProcess(client_, 50)) return false;
        }
        return true;
    }
    // The handler of the program folder hands Address over; its exit code.
    int HandOver(const std::string& Address) {
        TProcessInfo info;
        if (!CreateProcess({(prog_ / "NBActiveXOpen").string(), Address}, Options(), info)) return -1;
        CloseProcessInfo(info);
        int code = -1;
        return WaitForProcess(info.pid, static_cast<uint32_t>(kDeadline.count() * 1000), &code) ? code : -1;
    }
    size_t GameStarts(const fs::path& Output) {
        const std::string text = testsupport::ReadAll(Output.string());
        size_t n = 0;
        for (size_t at = text.find("demo game "); at != std::string::npos;
             at = text.find("demo game ", at + 1))
            ++n;
        return n;
    }

    lodratest::TMakerSim sim_;
    fs::path dir_, prog_;
    std::vector<std::pair<std::string, std::string>> folders_;
    TJob job_;
    // The started client's main window is in the shared block.
    bool ClientWindowUp() {
        return Until([&] {
            const HWND h = ReadSharedWindow(&TSharedWindowBlock::MainWindow);
            pid_t owner = 0;
            return IsWindow(h) && GetWindowThreadProcessId(h, &owner) != 0 && owner == client_;
        });
    }
    pid_t client_ = 0;
};

TEST_F(PackageRoad, TheDemoGameIsStoppedAndDeletedFromItsPageThenDownloadedInstalledAndPlayed) {
    const fs::path output = dir_ / "client.out";
    ASSERT_GT(StartClient(output), 0);
    ASSERT_TRUE(ClientWindowUp()) << "the client did not come up";

    // The parts come slowly, and the page stops the task once it is under
    // way and deletes it once stopped.
    sim_.Control("/__sim/set?path=/api/game/DownBigGame.aspx&mode=trickle&chunk=64&interval=200&q.isseed=0");
    sim_.Control("/__sim/downinfo?id=3001&plan=1:stop,0:delete");
    ASSERT_EQ(HandOver(kPlay3001), 0);
    ASSERT_TRUE(Until([&] { return Has(PageRecords(sim_), "4"); }))
        << ::testing::PrintToString(PageRecords(sim_));
    std::vector<std::string> records = Distinct(PageRecords(sim_));
    const auto stop = std::find(records.begin(), records.end(), "stop");
    const auto del = std::find(records.begin(), records.end(), "delete");
    ASSERT_NE(stop, records.end());
    ASSERT_NE(del, records.end());
    EXPECT_LT(stop, del);
    // Stopped, the task is shown waiting; deleted, it is removed.
    EXPECT_NE(std::find(stop, del, "0"), del) << ::testing::PrintToString(records);
    EXPECT_EQ(records.back(), "4") << ::testing::PrintToString(records) << ": removed after the delete";
    EXPECT_EQ(GameStarts(output), 0u);

    // Handed over again, the game comes whole, unpacks, installs and starts.
    sim_.Control("/__sim/downinfo?id=3001");
    sim_.Control("/__sim/weblog?clear=1");
    sim_.Control("/__sim/set?path=/api/game/DownBigGame.aspx&mode=trickle&chunk=64&interval=100&q.isseed=0");
    ASSERT_EQ(HandOver(kPlay3001), 0);
    ASSERT_TRUE(Until([&] { return Has(PageRecords(sim_), "6") || Has(PageRecords(sim_), "7"); }))
        << ::testing::PrintToString(PageRecords(sim_));
    records = Distinct(PageRecords(sim_));
    const std::vector<std::string> tail = {"2", "5", "6"};
    ASSERT_GE(records.size(), 4u) << ::testing::PrintToString(records);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), records.end() - 3)) << ::testing::PrintToString(records);
    EXPECT_TRUE(Has(records, "1")) << ::testing::PrintToString(records);
    EXPECT_FALSE(Has(records, "stop") || Has(records, "delete"));
    ASSERT_TRUE(Until([&] { return GameStarts(output) >= 1; })) << testsupport::ReadAll(output.string());
    EXPECT_NE(testsupport::ReadAll(output.string()).find("/Games/3001/game.sh --demo"), std::string::npos)
        << testsupport::ReadAll(output.string());

    // Once more: the installed game starts at once, nothing is downloaded.
    sim_.Control("/__sim/log?clear=1");
    ASSERT_EQ(HandOver(kPlay3001), 0);
    ASSERT_TRUE(Until([&] { return GameStarts(output) >= 2; })) << testsupport::ReadAll(output.string());
    EXPECT_EQ(sim_.Control("/__sim/log").find("DownBigGame"), std::string::npos);
}

// A download that is over before its page has loaded: the page, once
// ready, still hears the download's states and ends showing the unpack's end.
TEST_F(PackageRoad, APageThatLoadsAfterAQuickDownloadStillEndsShowingTheUnpacksEnd) {
    const fs::path output = dir_ / "client.out";
    ASSERT_GT(StartClient(output), 0);
    ASSERT_TRUE(ClientWindowUp()) << "the client did not come up";

    // The page comes in pieces for some seconds; the package at once.
    sim_.Control(std::string("/__sim/set?path=") + kPagePath + "&mode=trickle&chunk=256&interval=1000");
    ASSERT_EQ(HandOver(kPlay3001), 0);
    ASSERT_TRUE(Until([&] { return GameStarts(output) >= 1; })) << testsupport::ReadAll(output.string());
    ASSERT_TRUE(Until([&] { return Has(PageRecords(sim_), "6") || Has(PageRecords(sim_), "7"); }))
        << ::testing::PrintToString(PageRecords(sim_));
    const std::vector<std::string> records = Distinct(PageRecords(sim_));
    const std::vector<std::string> tail = {"2", "5", "6"};
    ASSERT_GE(records.size(), tail.size()) << ::testing::PrintToString(records);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), records.end() - 3)) << ::testing::PrintToString(records);
}

} // namespace
