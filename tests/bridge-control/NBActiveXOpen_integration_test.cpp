// The scheme handler and its library in processes of their own (their test
// builds, which take the test's object root from the environment), with the
// client played by windows of this test program or by copies of it, and at
// the end by the real client: a running client gets exactly one 701 with the
// request; without one, the client of "pathfile" under a folder with blanks
// is started without arguments and gets the request once its window is
// there; a client whose window does not come within the 25 looks of 200 ms
// (the handler's waits written down instead of slept) gets nothing; the
// library in this program, called with a page's address, starts the client
// only for a page of the web host; and the real client takes 701 only from
// the handler of its program folder, asks its user about the request's game
// (the test build's prompts answer from the environment) and plays it by its
// id, on the catalogue's addresses, never on those the page named (the
// simulator's bridge page gives the address).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Base/Format.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Text.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/Processes.h"
#include "Platform/Win/Registry.h"
#include "Platform/Win/WindowTable.h"
#include "support/ClientIsolation.h"
#include "support/FileBytes.h"
#include "support/MakerSim.h"
#include "support/UserFolders.h"
#include "support/Waiting.h"
#include "uGlobalFunc.h"
#include "uProgramEntry.h"
#include "uRZActiveX.h"
#include "uShareMem.h"

using namespace Platform;
namespace fs = std::filesystem;

namespace {

constexpr auto kDeadline = std::chrono::seconds(60);
const fs::path kHandler = fs::path(LODRA_BIN_DIR) / "NBActiveXOpen_test";
const fs::path kHandlerLibrary = fs::path(LODRA_BIN_DIR) / "libNBActiveX_test.so";
const fs::path kTestClient = fs::path(LODRA_BIN_DIR) / "Lodra_test";
constexpr const char* kRequest = R"({"id":1001,"name":"星海弹珠","url":"http://127.0.0.2:9/x/"})";

// What a copy of this program started as the client is told: the file it
// records into, and when its window comes ("none", or after that many ms).
constexpr const char* kEnvStub = "LODRA_BRIDGETEST_STUB";
constexpr const char* kEnvStubWindow = "LODRA_BRIDGETEST_WINDOW";

// A copy started by the handler gets no arguments: its environment picks the
// stub's test, as the test framework takes its flags from there too.
std::vector<std::pair<std::string, std::string>> StubEnvironment(const fs::path& Record, const char* Window) {
    return {{kEnvStub, Record.string()},
            {kEnvStubWindow, Window},
            {"GTEST_FILTER", "BridgeStub.DISABLED_Run"},
            {"GTEST_ALSO_RUN_DISABLED_TESTS", "1"}};
}

using TIsolation = testsupport::TClientIsolation;
const auto* const gIsolation = ::testing::AddGlobalTestEnvironment(new TIsolation("bridge"));

bool Until(const std::function<bool()>& Cond, std::chrono::milliseconds Limit = kDeadline) {
    return testsupport::PumpUntil(Cond, Limit);
}

void Link(const fs::path& From, const fs::path& To) {
    fs::create_directories(To.parent_path());
    std::error_code ec;
    fs::remove(To, ec);
    fs::create_hard_link(From, To, ec);
    if (ec) fs::copy_file(From, To);
}

std::vector<std::string> Lines(const fs::path& File) {
    std::vector<std::string> lines;
    std::ifstream in(File);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A message a window got: code, text, the sender window.
struct TGot {
    uintptr_t Code = 0;
    std::string Text;
    HWND Sender = 0;
};

// A window of this program that takes copied data, as the client's does.
class TFakeClientWindow {
public:
    TFakeClientWindow() {
        FHandle = AllocateHWnd([this](UINT Msg, WPARAM WParam, LPARAM LParam) -> LRESULT {
            if (Msg != WM_COPYDATA) return 0;
            const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(LParam);
            Got.push_back({cds->dwData, CopyDataText(cds->lpData, cds->cbData), static_cast<HWND>(WParam)});
            return 0;
        });
        AllowWindowMessage(FHandle, WM_COPYDATA);
    }
    ~TFakeClientWindow() { DeallocateHWnd(FHandle); }
    HWND Handle() const { return FHandle; }
    std::vector<TGot> Got;

private:
    HWND FHandle = 0;
};

class BridgeHandler : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kHandler)) << kHandler << " is missing: build NBActiveXOpen_test first";
        static int serial = 0;
        dir_ = TIsolation::root_ / ("case-" + std::to_string(++serial));
        folders_ = testsupport::UserFolders(dir_);
        // This program works in the same user folders as the programs it
        // starts, and so does the bridge library inside it (its test build
        // takes the object root from the environment): nothing here reads
        // the user's own "pathfile" or meets a client of the user.
        testsupport::UseUserFolders(dir_);
        for (const auto& [name, value] : TIsolation::ClientEnvironment())
            setenv(name.c_str(), value.c_str(), 1);
        // The registry the handler reads is the one of its user folders.
        SetRegistryFileForTesting((dir_ / "config" / "lodra" / "registry.txt").string());
        WriteSharedWindow(&TSharedWindowBlock::MainWindow, 0);
    }
    void TearDown() override {
        job_.TerminateAll(500);
        WriteSharedWindow(&TSharedWindowBlock::MainWindow, 0);
        SetRegistryFileForTesting("");
    }

    void WritePathFile(const fs::path& Client) {
        TRegistry registry;
        ASSERT_TRUE(registry.OpenKey("\\Software\\Lodra", true));
        registry.WriteString("pathfile", Client.string());
    }
    // A copy of this program as the client at File.
    void InstallStub(const fs::path& File) { Link(GetModuleFileName(), File); }

    TProcessOptions Options(std::vector<std::pair<std::string, std::string>> More = {}) const {
        TProcessOptions options;
        options.extraEnv = TIsolation::ClientEnvironment();
        options.extraEnv.insert(options.extraEnv.end(), folders_.begin(), folders_.end());
        options.extraEnv.insert(options.extraEnv.end(), More.begin(), More.end());
        return options;
    }
    // Runs the handler with the address while this program's windows are
    // served; its exit code, -1 when it did not start or end in time.
    int RunHandler(const fs::path& Program, const std::string& Address, const TProcessOptions& Options) {
        TProcessInfo info;
        if (!CreateProcess({Program.string(), Address}, Options, info)) return -1;
        CloseProcessInfo(info);
        job_.AssignProcess(info.pid);
        int code = -1;
        if (!Until([&] { return WaitForProcess(info.pid, 0, &code); })) return -1;
        return code;
    }
    static std::string Address(const std::string& Request) {
        std::string out = std::string(BridgeScheme) + ":";
        for (unsigned char c : Request) {
            if (std::isalnum(c))
                out += static_cast<char>(c);
            else
                out += Format("%%%02X", c);
        }
        return out;
    }

    fs::path dir_;
    std::vector<std::pair<std::string, std::string>> folders_;
    TJob job_;
};

TEST_F(BridgeHandler, ARunningClientGetsExactlyOne701) {
    TFakeClientWindow client;
    WriteSharedWindow(&TSharedWindowBlock::MainWindow, client.Handle());
    // A client to start is there too: it must not be needed.
    const fs::path stub = dir_ / "prog" / "Lodra";
    InstallStub(stub);
    WritePathFile(stub);
    const fs::path record = dir_ / "stub.txt";

    EXPECT_EQ(RunHandler(kHandler, Address(kRequest), Options(StubEnvironment(record, "0"))), 0);
    ASSERT_EQ(client.Got.size(), 1u);
    EXPECT_EQ(client.Got[0].Code, 701u);
    EXPECT_EQ(client.Got[0].Text, kRequest);
    EXPECT_EQ(client.Got[0].Sender, 0u);
    EXPECT_FALSE(fs::exists(record.string() + ".start"));

    // An address of another scheme hands nothing over.
    EXPECT_EQ(RunHandler(kHandler, "http://127.0.0.1/x", Options()), 2);
    EXPECT_EQ(client.Got.size(), 1u);
}

TEST_F(BridgeHandler, TheClientOfPathFileUnderAFolderWithBlanksStartsAndGetsTheRequest) {
    const fs::path stub = dir_ / "Program Files" / "Lodra game box" / "Lodra";
    InstallStub(stub);
    WritePathFile(stub);
    const fs::path record = dir_ / "stub.txt";

    // Its window comes 600 ms after it started; the handler looks every 200 ms.
    EXPECT_EQ(RunHandler(kHandler, Address(kRequest), Options(StubEnvironment(record, "600"))), 0);
    ASSERT_TRUE(Until([&] { return fs::exists(record); }));
    EXPECT_EQ(Lines(record.string() + ".start"), std::vector<std::string>{"argc=1"});
    EXPECT_EQ(Lines(record), std::vector<std::string>{"701 " + std::string(kRequest) + " 0"});
}

TEST_F(BridgeHandler, AClientWhoseWindowDoesNotComeIn25LooksOf200MsGetsNothing) {
    const fs::path stub = dir_ / "prog" / "Lodra";
    InstallStub(stub);
    WritePathFile(stub);
    const fs::path record = dir_ / "stub.txt";
    const fs::path waits = dir_ / "waits.txt";

    std::vector<std::pair<std::string, std::string>> env = StubEnvironment(record, "none");
    env.emplace_back("LODRA_TEST_BRIDGE_WAITS", waits.string());
    EXPECT_EQ(RunHandler(kHandler, Address(kRequest), Options(env)), 0);
    EXPECT_EQ(Lines(waits),
              std::vector<std::string>(BridgeStartWaitCount, std::to_string(BridgeStartWaitMs)));
    ASSERT_TRUE(Until([&] { return fs::exists(record.string() + ".start"); }));
    EXPECT_EQ(Lines(record.string() + ".start"), std::vector<std::string>{"argc=1"});

    // No "pathfile", or one naming nothing: nothing is started, nothing waited for.
    fs::remove(waits);
    WritePathFile(dir_ / "nothing" / "Lodra");
    EXPECT_EQ(RunHandler(kHandler, Address(kRequest), Options({{"LODRA_TEST_BRIDGE_WAITS", waits.string()}})),
              0);
    EXPECT_FALSE(fs::exists(waits));
}

// The library in this program, called as the object of a page with the
// page's address: only a page of the web host hands its request over. No
// client window is there and "pathfile" names a client (a script that
// writes down its starts), so a call that got past the check would start it
// and look for its window.
TEST_F(BridgeHandler, OnlyAPageOfTheWebHostStartsTheClient) {
    const fs::path client = dir_ / "prog" / "Lodra";
    const fs::path starts = dir_ / "starts.txt";
    fs::create_directories(client.parent_path());
    testsupport::WriteAll(client.string(), "#!/bin/sh\necho started >> '" + starts.string() + "'\n");
    fs::permissions(client, fs::perms(0755));
    WritePathFile(client);
    const std::string host = "www.example.test";
    SetBridgeWebHostForTesting(&host);
    int waits = 0;
    SetBridgeWaitForTesting([&](uint32_t) { ++waits; });

    for (const char* url :
         {"http://evil.test/", "http://www.example.test.evil.test/", "http://evilwww.example.test/",
          "http://evil.test\\@www.example.test/", "ftp://www.example.test/", ""}) {
        int32_t ret = 77;
        EXPECT_EQ(NBActiveX_DoGameCall(0, kRequest, &ret, url), NBX_S_OK) << url;
        EXPECT_EQ(ret, 0) << url;
        EXPECT_EQ(waits, 0) << url;
    }
    EXPECT_FALSE(fs::exists(starts));

    int32_t ret = 77;
    EXPECT_EQ(NBActiveX_DoGameCall(0, kRequest, &ret, "HTTP://WWW.Example.test:8080/game?id=1001"), NBX_S_OK);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(waits, BridgeStartWaitCount);
    EXPECT_TRUE(Until([&] { return fs::exists(starts); }));
    SetBridgeWaitForTesting(nullptr);
    SetBridgeWebHostForTesting(nullptr);
}

// The real client, started from a program folder that also holds the handler
// (its test build under the shipped name, with its library) and a stand-in of
// the web-game player that writes down the text it was started with.
TEST_F(BridgeHandler, TheRealClientPlaysTheGameOfTheHandlersRequestByItsId) {
    ASSERT_TRUE(fs::exists(kTestClient)) << kTestClient << " is missing: build Lodra_test first";
    lodratest::TMakerSim sim;
    ASSERT_TRUE(sim.Running());
    const fs::path prog = dir_ / "prog";
    Link(kTestClient, prog / "Lodra");
    Link(kHandler, prog / BridgeHandlerProgram);
    Link(kHandlerLibrary, prog / kHandlerLibrary.filename());
    fs::copy(fs::path(LODRA_SOURCE_DIR) / "SkinRes", prog / "SkinRes", fs::copy_options::recursive);
    const fs::path players = dir_ / "players.txt";
    testsupport::WriteAll((prog / "NBWebGame").string(),
                          "#!/bin/sh\nprintf 'text=%s\\n' \"$LODRA_ARGUMENT_TEXT\" >> '" + players.string() +
                              "'\n");
    fs::permissions(prog / "NBWebGame", fs::perms(0755));

    const fs::path prompts = dir_ / "prompts.txt";
    TProcessOptions options = Options({{"QT_QPA_PLATFORM", "offscreen"},
                                       {"LODRA_API_HOST", sim.BaseUrl()},
                                       {"LODRA_WEB_HOST", sim.BaseUrl()},
                                       {"LODRA_TRUSTED_HOSTS", "127.0.0.1:" + std::to_string(sim.HttpPort())},
                                       {TestPromptFileEnv, prompts.string()},
                                       {TestPromptAnswersEnv, "ok"}});
    TProcessInfo info;
    ASSERT_TRUE(CreateProcess({(prog / "Lodra").string()}, options, info));
    CloseProcessInfo(info);
    job_.AssignProcess(info.pid);
    HWND main = 0;
    ASSERT_TRUE(Until([&] {
        const HWND h = ReadSharedWindow(&TSharedWindowBlock::MainWindow);
        pid_t owner = 0;
        if (IsWindow(h) && GetWindowThreadProcessId(h, &owner) != 0 && owner == info.pid) main = h;
        return main != 0 || !IsProcessAlive(info.pid);
    }));
    ASSERT_NE(main, 0u) << "the client did not come up";

    // The page of the web site hands the game over with addresses of its own.
    const std::string page = sim.Control("/__sim/bridge?id=1001&addresses=other&auto=0");
    const size_t at = page.find("<a id=\"play\" href=\"");
    ASSERT_NE(at, std::string::npos) << page;
    const size_t from = at + std::string("<a id=\"play\" href=\"").size();
    const std::string address = page.substr(from, page.find('"', from) - from);
    ASSERT_NE(BridgeRequestOfAddress(address).find("127.0.0.2"), std::string::npos) << address;

    const std::string base = sim.BaseUrl();
    const auto played = [&](size_t Count) { return Until([&] { return Lines(players).size() >= Count; }); };
    EXPECT_EQ(RunHandler(prog / BridgeHandlerProgram, address, options), 0);
    ASSERT_TRUE(played(1)) << "the player was not started";
    const std::vector<std::string> first = Lines(players);
    EXPECT_EQ(first[0].rfind("text=gid:1001|name:星海弹珠|url:" + base +
                                 "/webgames/1001/index.html|home:" + base + "/webgames/site/home.html|",
                             0),
              0u)
        << first[0];
    EXPECT_EQ(first[0].find("127.0.0.2"), std::string::npos) << first[0];
    // The user was asked first, about the catalogue's game.
    EXPECT_EQ(Lines(prompts), std::vector<std::string>{"提示\t网页请求开始游戏：\t“星海弹珠”，是否开始？"});

    // The same request from a handler outside the program folder is dropped;
    // what follows it from the right one (another game) is played.
    EXPECT_EQ(RunHandler(kHandler, address, options), 0);
    EXPECT_EQ(RunHandler(prog / BridgeHandlerProgram, Address(R"({"id":1002})"), options), 0);
    ASSERT_TRUE(played(2));
    const std::vector<std::string> all = Lines(players);
    ASSERT_EQ(all.size(), 2u) << all.back();
    EXPECT_EQ(all[1].rfind("text=gid:1002|", 0), 0u) << all[1];
    EXPECT_EQ(Lines(prompts).size(), 2u) << "one question for each request of the handler of the folder";
}

// The client that "pathfile" names, as a copy of this program started by the
// handler: it writes how it was started, brings its window after the time it
// was told (or never), and writes down what that window got.
TEST(BridgeStub, DISABLED_Run) {
    const char* record = std::getenv(kEnvStub);
    if (record == nullptr) GTEST_SKIP() << "run by the tests above";
    size_t argc = 0;
    {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        for (std::string arg; std::getline(in, arg, '\0');)
            ++argc;
    }
    // Whole or not at all: the tests wait for the file and then read its line.
    const std::string start = std::string(record) + ".start";
    testsupport::WriteAll(start + ".part", "argc=" + std::to_string(argc) + "\n");
    fs::rename(start + ".part", start);
    const char* window = std::getenv(kEnvStubWindow);
    if (window == nullptr || std::string(window) == "none") _exit(0);
    // A client takes a while to make its window.
    usleep(static_cast<useconds_t>(std::atoi(window)) * 1000);
    TFakeClientWindow client;
    WriteSharedWindow(&TSharedWindowBlock::MainWindow, client.Handle());
    if (!Until([&] { return !client.Got.empty(); })) _exit(3);
    std::string lines;
    for (const TGot& g : client.Got)
        lines += std::to_string(g.Code) + " " + g.Text + " " + std::to_string(g.Sender) + "\n";
    testsupport::WriteAll(std::string(record) + ".tmp", lines);
    fs::rename(std::string(record) + ".tmp", record);
    _exit(0);
}

} // namespace
