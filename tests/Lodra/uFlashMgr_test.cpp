// The Flash game manager over a recording host system: what each operation
// sends to a host and does to its processes and window, in order; the
// sender checks of 200 and 201; the play time reported once, also across
// the tick counter's wrap; hosts that never reported their window or never
// started.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Platform/Base/Format.h"
#include "Platform/Base/Tick.h"
#include "Platform/Vcl/Messages.h"
#include "Platform/Win/Messages.h"
#include "support/ClientIsolation.h"
#include "support/Waiting.h"
#include "uCmdLineParser.h"
#include "uFlashMgr.h"

using namespace Platform;

namespace {

const auto* const gIsolation =
    ::testing::AddGlobalTestEnvironment(new testsupport::TClientIsolation("flashmgr"));

constexpr pid_t kHostPid = 4242;
constexpr uint64_t kHostStart = 777;
constexpr pid_t kStrangerPid = 999;
constexpr HWND kParent = 0x5001;
constexpr HWND kHostForm = 0x6001;

// Records every call as a line; sends with their payload as 32-bit numbers.
class TRecordingHosts : public IFlashHostSystem {
public:
    std::vector<std::string>* Log;
    std::vector<std::string> Texts;
    bool FailLaunch = false;
    pid_t NextPid = kHostPid;

    explicit TRecordingHosts(std::vector<std::string>* L) : Log(L) {}

    bool LaunchHost(const std::string& ArgumentText, pid_t& Pid, uint64_t& StartTime) override {
        Texts.push_back(ArgumentText);
        if (FailLaunch) {
            errno = ENOENT;
            return false;
        }
        Pid = NextPid++;
        StartTime = kHostStart;
        Log->push_back(Format("launch %d", static_cast<int>(Pid)));
        return true;
    }
    void EndHost(pid_t Pid, uint64_t StartTime) override {
        Log->push_back(
            Format("end %d %llu", static_cast<int>(Pid), static_cast<unsigned long long>(StartTime)));
    }
    void StopHostMovie(pid_t, uint64_t, bool Stop) override { Log->push_back(Stop ? "stop" : "continue"); }
    bool IsJobProcess(pid_t Pid) override { return Pid >= kHostPid && Pid < NextPid; }
    void ShowHostWindow(HWND, bool Show) override { Log->push_back(Show ? "show" : "hide"); }
    void SetHostParent(HWND, HWND Parent) override { Log->push_back(Format("parent %u", Parent)); }
    bool IsHostWindowVisible(HWND) override { return true; }
    void FocusHostWindow(HWND) override { Log->push_back("focus"); }
    void Send(HWND Wnd, HWND, uintptr_t Code, const void* Data, uint32_t Size) override {
        std::string line = Format("%u:%u", Wnd, static_cast<unsigned>(Code));
        for (uint32_t i = 0; i + 4 <= Size; i += 4) {
            int32_t v;
            std::memcpy(&v, static_cast<const uint8_t*>(Data) + i, 4);
            line += Format(" %d", v);
        }
        Log->push_back(line);
    }
    void ReportStartError(int Error) override { Log->push_back(Format("error %d", Error)); }
    void EndAll() override { Log->push_back("end all"); }
};

class FlashMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto hosts = std::make_unique<TRecordingHosts>(&log);
        system = hosts.get();
        manager = std::make_unique<TFlashGameManager>(std::move(hosts), [this] { return disableNet; });
        manager->OnGameClosed = [this](TFlashGameInfo*, uint32_t PlayMs, int64_t GameID) {
            reports.push_back(Format("played %u %lld", PlayMs, static_cast<long long>(GameID)));
        };
    }
    void TearDown() override {
        manager.reset();
        SetTickClock(nullptr);
    }

    // A started game whose host reported its window.
    TFlashGameInfo* RunningGame(int64_t Id = 7, HWND Form = kHostForm) {
        TFlashGameInfo* game = manager->StartGame("/games/a.swf", kParent, 400, 300, Id);
        Report200(game->HostProcessID(), Form, Id);
        log.clear();
        return game;
    }
    void Report200(pid_t Pid, HWND Form, int64_t Id) {
        manager->HandleCopyData(Pid, Form, fcHostWindow, &Id, sizeof Id);
    }
    std::string Sent(uintptr_t Code, const std::string& Payload = "") const {
        return Format("%u:%u", kHostForm, static_cast<unsigned>(Code)) + Payload;
    }

    std::vector<std::string> log;
    std::vector<std::string> reports;
    bool disableNet = true;
    TRecordingHosts* system = nullptr;
    std::unique_ptr<TFlashGameManager> manager;
};

TEST_F(FlashMgrTest, AspectModesAreSentAsScaleModesAndOthersAreIgnored) {
    TFlashGameInfo* game = RunningGame();
    struct {
        uint8_t Mode;
        uint8_t Answer;
        std::vector<std::string> Sends;
    } cases[] = {
        {1, 1, {Sent(fcScaleMode, " 2")}},
        {2, 2, {Sent(fcScaleMode, " 3")}},
        {0, 0, {Sent(fcScaleMode, " 0")}},
        {5, 0, {}},
        {255, 0, {}},
    };
    for (const auto& c : cases) {
        log.clear();
        EXPECT_EQ(game->SetAspectMode(c.Mode), c.Answer) << int(c.Mode);
        EXPECT_EQ(game->AspectMode(), c.Answer);
        EXPECT_EQ(log, c.Sends) << int(c.Mode);
    }
}

TEST_F(FlashMgrTest, PauseHidesDetachesTellsTheHostThenStopsAndAPausedGameSendsNothing) {
    TFlashGameInfo* game = RunningGame();
    game->PauseFlashGameHost();
    EXPECT_EQ(log, (std::vector<std::string>{"hide", "parent 0", Sent(fcPause), "stop"}));
    EXPECT_TRUE(game->Paused());

    log.clear();
    game->PauseFlashGameHost();
    game->SetSound(false);
    game->SetBounds(Rect(0, 0, 10, 10));
    game->SendScaleMode(1);
    game->SetAspectMode(2);
    game->Focus();
    manager->SetGameBounds(Rect(1, 2, 3, 4), 7);
    EXPECT_TRUE(log.empty()) << log.front();
    // The mode is kept for the resume that comes.
    EXPECT_EQ(game->AspectMode(), 2);
}

TEST_F(FlashMgrTest, ReloadAndReapplyOnAPausedGameResumeItFirst) {
    TFlashGameInfo* game = RunningGame();
    game->PauseFlashGameHost();
    log.clear();
    game->Reload();
    EXPECT_EQ(log, (std::vector<std::string>{"continue", Sent(fcResume), Format("parent %u", kParent), "show",
                                             Sent(fcReload)}));
    EXPECT_FALSE(game->Paused());

    game->SetAspectMode(1);
    game->PauseFlashGameHost();
    log.clear();
    game->ReapplyScale();
    EXPECT_EQ(log, (std::vector<std::string>{"continue", Sent(fcResume), Format("parent %u", kParent), "show",
                                             Sent(fcScaleMode, " 2")}));
    // Resume of a running game does nothing.
    log.clear();
    game->ResumeFlashGameHost();
    EXPECT_TRUE(log.empty());
}

TEST_F(FlashMgrTest, CloseResumesSendsCloseAndReportsThePlayTimeOnceAcrossTheTickWrap) {
    for (uint64_t start : {uint64_t{0x7FFFFF00}, uint64_t{0xFFFFFF00}}) {
        TFakeClock clock(start);
        SetTickClock(&clock);
        reports.clear();
        TFlashGameInfo* game = RunningGame();
        clock.Advance(0x200); // past 2^31 or 2^32
        game->SetBounds(Rect(0, 0, 800, 600));
        EXPECT_EQ(log.back(), Sent(fcSetBounds, " 0 0 800 600"));
        game->PauseFlashGameHost();
        log.clear();
        game->Close();
        game->Close();
        EXPECT_EQ(log, (std::vector<std::string>{"continue", Sent(fcResume), Format("parent %u", kParent),
                                                 "show", Sent(fcClose)}));
        EXPECT_EQ(reports, (std::vector<std::string>{"played 512 7"}));
        manager->CloseGame(7);
        EXPECT_EQ(reports.size(), 1u);
        EXPECT_EQ(manager->FindGame(7), nullptr);
        SetTickClock(nullptr);
    }
}

TEST_F(FlashMgrTest, HostWindowAndKeysCountOnlyFromTheJobsHostsWithTheirExactPayload) {
    TFlashGameInfo* first = manager->StartGame("/games/a.swf", kParent, 0, 0, 7);
    TFlashGameInfo* second = manager->StartGame("/games/a.swf", kParent + 1, 0, 0, 7);
    const int64_t id = 7;
    manager->HandleCopyData(kStrangerPid, 0x7001, fcHostWindow, &id, sizeof id);
    manager->HandleCopyData(first->HostProcessID(), 0x7002, fcHostWindow, &id, 4);
    Report200(first->HostProcessID(), 0, id);
    Report200(first->HostProcessID(), kHostForm, 8); // no such game
    EXPECT_EQ(first->HostForm(), 0u);
    EXPECT_EQ(second->HostForm(), 0u);

    // Each host names its own record, though both play the same game.
    Report200(second->HostProcessID(), 0x7003, id);
    Report200(first->HostProcessID(), kHostForm, id);
    EXPECT_EQ(first->HostForm(), kHostForm);
    EXPECT_EQ(second->HostForm(), 0x7003u);
    EXPECT_EQ(manager->FindGame(7), first);

    std::vector<std::string> keys;
    manager->OnHostKey = [&](UINT Msg, WPARAM W, LPARAM L) {
        keys.push_back(Format("%u %u %u", Msg, static_cast<unsigned>(W), static_cast<unsigned>(L)));
    };
    TFlashKeyRecord escape{kHostForm, WM_KEYDOWN, VK_ESCAPE, 0x00010001, 1, 2, 3};
    TFlashKeyRecord close = escape;
    close.Message = WM_CLOSE;
    manager->HandleCopyData(kStrangerPid, kHostForm, fcEscapeKey, &escape, sizeof escape);
    manager->HandleCopyData(first->HostProcessID(), kHostForm, fcEscapeKey, &escape, sizeof escape - 1);
    manager->HandleCopyData(first->HostProcessID(), kHostForm, fcEscapeKey, &close, sizeof close);
    manager->HandleCopyData(first->HostProcessID(), kHostForm, fcEscapeKey, &escape, sizeof escape);
    EXPECT_TRUE(testsupport::PumpUntil([&] { return !keys.empty(); }));
    ProcessMessages();
    EXPECT_EQ(keys, (std::vector<std::string>{Format("%u 27 65537", WM_KEYDOWN)}));
    EXPECT_TRUE(IsWindow(manager->Window()));
}

TEST_F(FlashMgrTest, TheArgumentTextNamesTheGameItsWindowsAndTheNetworkSwitch) {
    for (bool disable : {true, false}) {
        disableNet = disable;
        TFlashGameInfo* game = manager->StartGame("/游戏/彩虹 泡泡.swf", kParent, 640, 480, 2001);
        const TCmdLineParser args(system->Texts.back());
        std::string path;
        args.GetString("pathfile", path);
        EXPECT_EQ(path, "/游戏/彩虹 泡泡.swf");
        EXPECT_EQ(args.GetInt64("id"), 2001);
        EXPECT_EQ(args.GetInt64("parent"), kParent);
        EXPECT_EQ(args.GetInt64("callback"), manager->Window());
        EXPECT_EQ(args.GetInt64("BestWidth"), 640);
        EXPECT_EQ(args.GetInt64("BestHeight"), 480);
        EXPECT_EQ(args.GetBool("IsEnableNet"), !disable);
        EXPECT_TRUE(game->Launched());
    }
}

TEST_F(FlashMgrTest, AHostThatNeverReportedIsEndedAndOneThatNeverStartedStaysInert) {
    TFlashGameInfo* silent = manager->StartGame("/games/a.swf", kParent, 0, 0, 7);
    log.clear();
    manager->CloseGame(7);
    EXPECT_EQ(log, (std::vector<std::string>{
                       Format("end %d %llu", kHostPid, static_cast<unsigned long long>(kHostStart))}));
    EXPECT_TRUE(reports.empty());
    (void)silent;

    system->FailLaunch = true;
    log.clear();
    TFlashGameInfo* failed = manager->StartGame("/games/b.swf", kParent, 0, 0, 9);
    EXPECT_EQ(log, (std::vector<std::string>{Format("error %d", ENOENT)}));
    EXPECT_EQ(manager->FindGame(9), failed);
    log.clear();
    failed->SetSound(true);
    failed->PauseFlashGameHost();
    failed->ResumeFlashGameHost();
    failed->Close();
    EXPECT_EQ(log, (std::vector<std::string>{}));
    EXPECT_TRUE(reports.empty());
    // A path that cannot travel in the argument text is refused before any start.
    system->FailLaunch = false;
    const size_t texts = system->Texts.size();
    log.clear();
    manager->StartGame("/games/a|b.swf", kParent, 0, 0, 10);
    EXPECT_EQ(system->Texts.size(), texts);
    EXPECT_EQ(log, (std::vector<std::string>{Format("error %d", EINVAL)}));
}

TEST_F(FlashMgrTest, TheManagersEndClosesFromTheLastGameAndEndsTheJob) {
    RunningGame(7, kHostForm);
    TFlashGameInfo* b = manager->StartGame("/games/b.swf", kParent, 0, 0, 8);
    Report200(b->HostProcessID(), kHostForm + 1, 8);
    log.clear();
    manager.reset();
    EXPECT_EQ(log, (std::vector<std::string>{Format("%u:100", kHostForm + 1), Sent(fcClose), "end all"}));
    EXPECT_EQ(reports.size(), 2u);
}

} // namespace
