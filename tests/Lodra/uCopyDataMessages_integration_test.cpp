// The copied-data messages between the client and other processes: the
// answer to the player's query in its order (301, 303, 304, 306) against a
// fake player process, the client's other messages to the player's frame
// (only a frame of the player program gets them), that only the player
// program (401 to 405) and the client program (10) of the program folder are
// heard, and that a game link (701) counts only from the bridge's link
// handler there and plays nothing before the user agreed in the client's
// question. The other processes are copies of this test program under the
// programs' names, in the test's program folder or elsewhere (see
// FakeProgram.DISABLED_Run).
#include "GameRoadFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Base/Text.h"
#include "Platform/Win/Processes.h"
#include "uCopyDataMessages.h"
#include "uGameList.h"
#include "uGameManager.h"
#include "uGlobalFunc.h"
#include "uGlobalManager_PageCalls.h"
#include "uOptions.h"
#include "uQXLog.h"

using namespace Platform;
using namespace gameroadtest;

namespace {

const auto* const gIsolation = ::testing::AddGlobalTestEnvironment(new TIsolation);

// What the fake program is told through its environment.
constexpr const char* kEnvRecord = "LODRA_FAKE_RECORD"; // file of the messages it got
constexpr const char* kEnvSend = "LODRA_FAKE_SEND";     // "code:hexpayload,..." to slot 0
constexpr const char* kEnvFrame = "LODRA_FAKE_FRAME";   // "1": it takes slot 1 first
constexpr const char* kEnvUntil = "LODRA_FAKE_UNTIL";   // it serves its window until this code came
constexpr int kFakeBroken = 3;

bool LogHas(const std::string& Part) {
    for (const TLogInfo& e : QXLog().Entries())
        if (e.Text.find(Part) != std::string::npos) return true;
    return false;
}

// A message the fake program got: code, payload, the sender window.
struct TGot {
    uintptr_t Code;
    std::string Data;
    HWND Sender;
};

std::vector<TGot> ReadRecord(const fs::path& File) {
    std::vector<TGot> got;
    std::ifstream in(File);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        unsigned long code = 0, sender = 0;
        std::string hex;
        fields >> code >> hex >> sender;
        got.push_back({code, HexToStr(hex == "-" ? "" : hex), static_cast<HWND>(sender)});
    }
    return got;
}

std::string Send(uintptr_t Code, const std::string& Payload) {
    return std::to_string(Code) + ":" + StrToHex(Payload);
}

std::string Text16(const std::string& Text) {
    return Utf8ToUtf16LEBytes(Text, true);
}

// The window the fake program Fake put into the player's slot, once it is
// there; 0 when it did not come within the deadline.
HWND FakeFrame(pid_t Fake) {
    HWND frame = 0;
    const bool there = testsupport::PumpUntil(
        [&] {
            pid_t owner = 0;
            frame = ReadSharedWindow(&TSharedWindowBlock::PlayerWindow);
            return IsWindow(frame) && GetWindowThreadProcessId(frame, &owner) != 0 && owner == Fake;
        },
        kDeadline);
    return there ? frame : 0;
}

// Stands for the client's main window as the main window does it: the copy
// is made inside WM_COPYDATA and handled later on the main thread.
class TMainWindowStandIn {
public:
    TMainWindowStandIn() {
        FHandle = AllocateHWnd([this](UINT Msg, WPARAM WParam, LPARAM LParam) -> LRESULT {
            if (Msg == WM_COPYDATA) {
                const uint64_t key = FNext++;
                FCopies.emplace(key, CopyDataReceived(WParam, LParam));
                PostMessage(FHandle, WM_HANDLECOPYDATA, WParam, static_cast<LPARAM>(key));
                return 0;
            }
            if (Msg == WM_HANDLECOPYDATA) {
                auto found = FCopies.find(static_cast<uint64_t>(LParam));
                if (found == FCopies.end()) return 0;
                const TCopyDataMessage message = std::move(found->second);
                FCopies.erase(found);
                Judged.push_back(message.Sender);
                HandleCopyData(*GlobalManager(), message);
            }
            return 0;
        });
        AllowWindowMessage(FHandle, WM_COPYDATA);
        WriteSharedWindow(&TSharedWindowBlock::MainWindow, FHandle);
    }
    ~TMainWindowStandIn() { DeallocateHWnd(FHandle); }
    HWND Handle() const { return FHandle; }
    std::vector<TCopyDataSender> Judged;

private:
    HWND FHandle = 0;
    uint64_t FNext = 1;
    std::map<uint64_t, TCopyDataMessage> FCopies;
};

class CopyDataMessages : public GameRoadTest {
protected:
    void SetUp() override {
        GameRoadTest::SetUp();
        m_ = GlobalManager();
        WriteSharedWindow(&TSharedWindowBlock::PlayerWindow, 0);
    }
    void TearDown() override {
        job_.TerminateAll(500);
        GameRoadTest::TearDown();
    }

    // Starts a copy of this test program as File with the fake's settings.
    pid_t StartFake(const fs::path& File, const std::string& Sends, bool Frame, uintptr_t Until) {
        fs::create_directories(File.parent_path());
        std::error_code ec;
        fs::remove(File, ec);
        fs::create_hard_link(GetModuleFileName(), File, ec);
        if (ec) fs::copy_file(GetModuleFileName(), File);
        record_ = dir_ / ("record-" + std::to_string(++fakes_) + ".txt");
        TProcessOptions options;
        options.extraEnv = {{kEnvRecord, record_.string()},
                            {kEnvSend, Sends},
                            {kEnvFrame, Frame ? "1" : "0"},
                            {kEnvUntil, std::to_string(Until)}};
        TProcessInfo info;
        if (!CreateProcess({File.string(), "--gtest_filter=FakeProgram.DISABLED_Run",
                            "--gtest_also_run_disabled_tests", "--gtest_brief=1"},
                           options, info))
            return 0;
        CloseProcessInfo(info);
        job_.AssignProcess(info.pid);
        return info.pid;
    }
    // Serves this program's windows until the fake ended; its exit code, -1 past the deadline.
    int WaitEnd(pid_t Pid) {
        int code = -1;
        if (!testsupport::PumpUntil([&] { return WaitForProcess(Pid, 0, &code); }, kDeadline)) return -1;
        return code;
    }
    int RunFake(const fs::path& File, const std::string& Sends) {
        const pid_t pid = StartFake(File, Sends, false, 0);
        return pid > 0 ? WaitEnd(pid) : -1;
    }

    // Web games 1001 and 1002 and the Flash game 2001 in the catalogue.
    void WebGames() {
        TGameManager* games = m_->GetGameManager();
        for (int64_t id : {1001, 1002}) {
            ASSERT_TRUE(games->AddGame("网页游戏" + std::to_string(id), "", 0, gtWebGame, id));
            games->UpdateGame(id, [id](TGameItem& G) {
                const std::string base = "http://h/" + std::to_string(id);
                G.GameUrl = base + "/";
                G.PayPage = base + "/pay";
                G.SupportUrl = base + "/support";
                G.HomePage = base + "/home";
                G.BBSUrl = base + "/bbs";
                return true;
            });
        }
        ASSERT_TRUE(games->AddGame("彩虹泡泡", "", 0, gtFlashGame, 2001));
    }

    TGlobalManager* m_ = nullptr;
    TJob job_;
    fs::path record_;
    int fakes_ = 0;
};

// The object of a game of the answer, as the player reads it: keys by name.
void ExpectGameObject(const std::string& Json, int64_t Id) {
    const auto object = nlohmann::json::parse(Json, nullptr, false);
    ASSERT_TRUE(object.is_object()) << Json;
    const std::string base = "http://h/" + std::to_string(Id);
    EXPECT_EQ(object.value("gid", int64_t(0)), Id);
    EXPECT_EQ(object.value("name", ""), "网页游戏" + std::to_string(Id));
    EXPECT_EQ(object.value("url", ""), base + "/");
    EXPECT_EQ(object.value("pay", ""), base + "/pay");
    EXPECT_EQ(object.value("support", ""), base + "/support");
    EXPECT_EQ(object.value("home", ""), base + "/home");
    EXPECT_EQ(object.value("bbs", ""), base + "/bbs");
}

// The lines of a JSON line list, each ended by CR LF.
std::vector<std::string> JsonLines(const std::string& Text) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t end; (end = Text.find("\r\n", from)) != std::string::npos; from = end + 2)
        lines.push_back(Text.substr(from, end - from));
    EXPECT_EQ(from, Text.size()) << "every line ends with CR LF";
    return lines;
}

TEST_F(CopyDataMessages, ThePlayersQueryIsAnsweredInOrder) {
    WebGames();
    TGameListManager* lists = m_->GetGameListManager();
    for (int64_t id : {1001, 2001, 1002})
        ASSERT_TRUE(lists->AddToFavorites(id));
    lists->AddToMyGames(2001);
    lists->AddToMyGames(1002);
    const fs::path shots = dir_ / "shots";
    ASSERT_TRUE(m_->GetOptions()->PathOption().SetScreenSavePath(shots.string()));
    const std::string folder = m_->GetOptions()->PathOption().ScreenSavePath();
    m_->GetOptions()->General().CloseTabTip = false;
    TMainWindowStandIn main;

    const pid_t fake = StartFake(prog_ / "NBWebGame", Send(cdPlayerQuery, ""), true, cdCloseTabTip);
    ASSERT_GT(fake, 0);
    ASSERT_EQ(WaitEnd(fake), 0);
    std::vector<TGot> got = ReadRecord(record_);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].Code, cdScreenSavePath);
    EXPECT_EQ(got[0].Data, Text16(AddBackslash(folder)));
    EXPECT_EQ(got[1].Code, cdFavoriteWebGames);
    EXPECT_EQ(got[2].Code, cdMyWebGames);
    EXPECT_EQ(got[3].Code, cdCloseTabTip);
    EXPECT_EQ(got[3].Data, std::string(1, '\0'));
    for (const TGot& g : got)
        EXPECT_EQ(g.Sender, main.Handle()) << "sent as the client's main window";
    // The favourites' web games in the list's order, the Flash game left out.
    ASSERT_EQ(got[1].Data.substr(got[1].Data.size() - 6), std::string("\r\0\n\0\0\0", 6));
    const std::vector<std::string> favorites = JsonLines(CopyDataText(got[1].Data));
    ASSERT_EQ(favorites.size(), 2u);
    ExpectGameObject(favorites[0], 1001);
    ExpectGameObject(favorites[1], 1002);
    const std::vector<std::string> played = JsonLines(CopyDataText(got[2].Data));
    ASSERT_EQ(played.size(), 1u);
    ExpectGameObject(played[0], 1002);

    // Lists without web games are not sent; 306 always is.
    for (int64_t listId : {lists->GetFavoritesListID(), lists->GetMyGamesListID()}) {
        lists->BeginListUpdate(listId);
        lists->GetList(listId)->Clear(true);
        lists->EndListUpdate(listId);
    }
    ASSERT_TRUE(lists->AddToFavorites(2001));
    m_->GetOptions()->General().CloseTabTip = true;
    const pid_t second = StartFake(prog_ / "NBWebGame", Send(cdPlayerQuery, ""), true, cdCloseTabTip);
    ASSERT_EQ(WaitEnd(second), 0);
    got = ReadRecord(record_);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Code, cdScreenSavePath);
    EXPECT_EQ(got[1].Code, cdCloseTabTip);
    EXPECT_EQ(got[1].Data, std::string(1, '\1'));
}

// What the client sends the frame on its own, and nothing for a Flash
// favourite; without a live frame of the player in slot 1 nothing goes, and
// a window of any other program there (one that took the slot) gets none of
// it, the boss key's 302 included.
TEST_F(CopyDataMessages, TheClientsOtherMessagesToTheFrame) {
    WebGames();
    TMainWindowStandIn main;
    SendPlayerFavoriteAdded(*m_, 1001); // no frame yet: nothing, and no hang
    struct TCase {
        const char* Name;
        fs::path File;
        bool Heard;
    };
    const TCase cases[] = {
        {"the player of the program folder", prog_ / "NBWebGame", true},
        {"a player outside the program folder", dir_ / "other" / "NBWebGame", false},
        {"the Flash host of the program folder", prog_ / "NBGame", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const pid_t fake = StartFake(c.File, "", true, cdCloseTabTip);
        ASSERT_GT(fake, 0);
        const HWND frame = FakeFrame(fake);
        ASSERT_NE(frame, 0u);
        SendPlayerFavoriteAdded(*m_, 2001);
        SendPlayerFavoriteAdded(*m_, 1001);
        SendPlayerFavoriteRemoved(1001);
        SendPlayerScreenSavePath("/home/u/Pictures");
        SendPlayerBossHide(true);
        SendPlayerCloseTabTip(false);
        // A window that heard nothing is ended by the test's own last code,
        // which comes after anything the client's sends had delivered.
        if (!c.Heard) SendCopyData(frame, main.Handle(), cdCloseTabTip, 1, "\1");
        ASSERT_EQ(WaitEnd(fake), 0);
        const std::vector<TGot> got = ReadRecord(record_);
        if (!c.Heard) {
            ASSERT_EQ(got.size(), 1u) << "the client sent to a window of another program";
            EXPECT_EQ(got[0].Data, std::string(1, '\1'));
            continue;
        }
        ASSERT_EQ(got.size(), 5u);
        EXPECT_EQ(got[0].Code, cdFavoriteWebGames);
        const std::string object = CopyDataText(got[0].Data);
        EXPECT_EQ(object.find("\r\n"), std::string::npos) << "one object, no line end";
        ExpectGameObject(object, 1001);
        EXPECT_EQ(got[1].Code, cdRemoveFavorite);
        EXPECT_EQ(nlohmann::json::parse(CopyDataText(got[1].Data)), nlohmann::json({{"gid", 1001}}));
        EXPECT_EQ(got[2].Code, cdScreenSavePath);
        EXPECT_EQ(got[2].Data, Text16("/home/u/Pictures/"));
        EXPECT_EQ(got[3].Code, cdPlayerBossHide);
        EXPECT_EQ(got[3].Data, std::string(1, '\1'));
        EXPECT_EQ(got[4].Code, cdCloseTabTip);
        EXPECT_EQ(got[4].Data, std::string(1, '\0'));

        // The frame's process is gone; its handle stays in the slot.
        SendPlayerCloseTabTip(true);
    }
}

// A frame that has stopped taking messages holds the client's main thread
// for the short time-out once per call, not for each of its codes: the
// answer to 401 gives up after its first unanswered code, and the boss key
// waits no longer either.
TEST_F(CopyDataMessages, AHungFrameHoldsTheMainThreadOnlyForTheShortTimeOut) {
    WebGames();
    TGameListManager* lists = m_->GetGameListManager();
    ASSERT_TRUE(lists->AddToFavorites(1001));
    lists->AddToMyGames(1002);
    ASSERT_TRUE(m_->GetOptions()->PathOption().SetScreenSavePath((dir_ / "shots").string()));
    TMainWindowStandIn main;
    // It serves its window until a code that never comes, then stops.
    const pid_t fake = StartFake(prog_ / "NBWebGame", "", true, 999);
    ASSERT_GT(fake, 0);
    const HWND frame = FakeFrame(fake);
    ASSERT_NE(frame, 0u);
    ASSERT_EQ(kill(fake, SIGSTOP), 0);

    using Clock = std::chrono::steady_clock;
    const auto limit = std::chrono::milliseconds(PeerSendTimeoutMs + 2000);
    const auto timed = [](const std::function<void()>& Call) {
        const Clock::time_point from = Clock::now();
        Call();
        return Clock::now() - from;
    };
    EXPECT_LT(timed([&] { AnswerPlayerQuery(*m_, frame); }), limit) << "the answer to 401 waited too long";
    EXPECT_LT(timed([&] { m_->SetBossKeyHidden(true); }), limit) << "the boss key waited too long";
    EXPECT_TRUE(m_->BossHidden());
    EXPECT_TRUE(LogHas("The player's frame did not take code 302"));
    kill(fake, SIGKILL);
    EXPECT_TRUE(WaitForProcess(fake, 10000));
}

// 401 to 405 count only from the player program of the program folder, 10
// only from the client program there; the judgement is made while the
// sender waits, and a sender that has ended by the time the copy is handled
// still counts as what it was.
TEST_F(CopyDataMessages, OnlyThePlayerAndTheClientProgramsAreHeard) {
    TMainWindowStandIn main;
    std::vector<std::string> opened;
    m_->GameRoadParts().OpenFromArguments = [&](const std::string& Text, bool RunNow) {
        EXPECT_TRUE(RunNow);
        opened.push_back(Text);
    };
    bool& tip = m_->GetOptions()->General().CloseTabTip;
    const std::string offTip = Send(cdSetCloseTabTip, std::string(1, '\0'));
    const std::string commandLine = Send(cdCommandLine, Text16("id:5"));
    struct TCase {
        const char* Name;
        fs::path File;
        TCopyDataSender Judged;
        bool Heard401To405, Heard10;
    };
    const TCase cases[] = {
        {"the Flash host of the program folder", prog_ / "NBGame", TCopyDataSender::Other, false, false},
        {"a player outside the program folder", dir_ / "other" / "NBWebGame", TCopyDataSender::Other, false,
         false},
        {"a name that only starts like the player's", prog_ / "NBWebGame2", TCopyDataSender::Other, false,
         false},
        {"the client of the program folder", prog_ / "Lodra", TCopyDataSender::Client, false, true},
        {"the player of the program folder", prog_ / "NBWebGame", TCopyDataSender::Player, true, false},
    };
    int64_t gameId = 12340;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        tip = true;
        opened.clear();
        main.Judged.clear();
        // A game without a record and no API host: its play only says so in the log.
        ++gameId;
        std::string idBytes(8, '\0');
        for (int i = 0; i < 8; ++i)
            idBytes[static_cast<size_t>(i)] = static_cast<char>(gameId >> (8 * i));
        const std::string play = Send(cdPlayGame, idBytes);
        ASSERT_EQ(RunFake(c.File, offTip + "," + play + "," + commandLine), 0);
        // The fake may end before the last copy is handled.
        ASSERT_TRUE(testsupport::PumpUntil([&] { return main.Judged.size() == 3; }, kDeadline));
        EXPECT_EQ(main.Judged, std::vector<TCopyDataSender>(3, c.Judged));
        EXPECT_EQ(tip, !c.Heard401To405);
        EXPECT_EQ(LogHas("no description of game " + std::to_string(gameId)), c.Heard401To405);
        EXPECT_EQ(opened, c.Heard10 ? std::vector<std::string>{"id:5"} : std::vector<std::string>{});
    }

    // This test program, with a window of its own as the sender, is no player either.
    tip = true;
    const HWND own = AllocateHWnd([](UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    SendCopyData(main.Handle(), own, cdSetCloseTabTip, 1, "\0");
    ProcessMessages();
    EXPECT_TRUE(tip);
    DeallocateHWnd(own);
}

// Stands for the client's prompt: writes down each question and gives the
// answer the test chose, after the test's own look at that moment.
class TQuestionHost : public IPageCallHost {
public:
    struct TQuestion {
        std::string Caption, Line1, Line2;
        uint8_t Buttons;
    };
    TModalResult Prompt(const std::string& Caption, uint8_t Buttons, const std::string& Line1,
                        const std::string& Line2) override {
        Asked.push_back({Caption, Line1, Line2, Buttons});
        if (WhileAsked) WhileAsked();
        return Answer;
    }
    std::vector<TQuestion> Asked;
    TModalResult Answer = mrCancel;
    std::function<void()> WhileAsked;
};

// A game link plays its game only when it came from the bridge's link
// handler of the program folder and the user then said OK to the question,
// which names the game as the catalogue has it; before the answer nothing is
// started. A game the catalogue cannot describe asks nothing and plays nothing.
TEST_F(CopyDataMessages, AGameLinkPlaysOnlyFromTheHandlerAndOnlyOnceTheUserAgreed) {
    WebGames();
    TMainWindowStandIn main;
    TQuestionHost host;
    m_->SetPageCallHost(&host);
    const fs::path player = prog_ / "NBWebGame";
    WriteRecorder(player);
    const auto plays = [&] { return m_->GetGameManager()->FindGame(1001)->PlayCount; };
    const std::string link1001 = Send(cdGameCall, Text16(R"({"id":1001,"url":"http://127.0.0.2:9/x/"})"));
    struct TCase {
        const char* Name;
        fs::path Sender;
        std::string Sends;
        TModalResult Answer;
        bool Asked, Played;
    };
    const TCase cases[] = {
        {"the handler, answered OK", prog_ / "NBActiveXOpen", link1001, mrOk, true, true},
        {"the handler, answered Cancel", prog_ / "NBActiveXOpen", link1001, mrCancel, true, false},
        {"the handler, the question closed", prog_ / "NBActiveXOpen", link1001, mrNone, true, false},
        {"a handler outside the program folder", dir_ / "other" / "NBActiveXOpen", link1001, mrOk, false,
         false},
        {"a name that only starts like the handler's", prog_ / "NBActiveXOpen2", link1001, mrOk, false,
         false},
        {"the Flash host of the program folder", prog_ / "NBGame", link1001, mrOk, false, false},
        {"the handler, a game without a description", prog_ / "NBActiveXOpen",
         Send(cdGameCall, Text16(R"({"id":5555})")), mrOk, false, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        host.Asked.clear();
        host.Answer = c.Answer;
        main.Judged.clear();
        fs::remove(player.string() + ".out");
        const int before = plays();
        host.WhileAsked = [&] {
            EXPECT_EQ(plays(), before) << "played before the answer";
            EXPECT_FALSE(fs::exists(player.string() + ".out")) << "the player started before the answer";
        };
        ASSERT_EQ(RunFake(c.Sender, c.Sends), 0);
        ASSERT_TRUE(testsupport::PumpUntil([&] { return main.Judged.size() == 1; }, kDeadline));
        ASSERT_EQ(host.Asked.size(), c.Asked ? 1u : 0u);
        if (c.Asked) {
            EXPECT_EQ(host.Asked[0].Caption, "提示");
            EXPECT_EQ(host.Asked[0].Buttons, PromptOkCancel);
            EXPECT_EQ(host.Asked[0].Line1 + host.Asked[0].Line2,
                      "网页请求开始游戏：“网页游戏1001”，是否开始？");
        }
        EXPECT_EQ(plays(), before + (c.Played ? 1 : 0));
        if (c.Played) {
            const std::vector<std::string> start = RecordedStart(player);
            ASSERT_FALSE(start.empty()) << "the player was not started";
            // The catalogue's address, not the one the link named.
            EXPECT_EQ(start.back().rfind("text=gid:1001|name:网页游戏1001|url:http://h/1001/|", 0), 0u)
                << start.back();
        }
    }
    EXPECT_TRUE(LogHas("Game link of game 5555: no description of the game"));

    // A link that comes while the question of another is up is dropped: one
    // question at a time, whatever a page keeps opening.
    host.Asked.clear();
    host.Answer = mrCancel;
    main.Judged.clear();
    int nested = -1;
    bool sent = false;
    host.WhileAsked = [&] {
        if (sent) return;
        sent = true;
        // The client's main thread keeps serving its messages while a question is up.
        nested = RunFake(prog_ / "NBActiveXOpen", link1001);
        EXPECT_TRUE(testsupport::PumpUntil([&] { return main.Judged.size() == 2; }, kDeadline));
    };
    ASSERT_EQ(RunFake(prog_ / "NBActiveXOpen", link1001), 0);
    ASSERT_TRUE(testsupport::PumpUntil([&] { return main.Judged.size() == 2; }, kDeadline));
    EXPECT_EQ(nested, 0);
    EXPECT_EQ(host.Asked.size(), 1u);
    EXPECT_TRUE(LogHas("Game link of game 1001: dropped, the question of another link is open"));
    m_->SetPageCallHost(nullptr);
}

// The fake program's side (see kEnvRecord and the others).
TEST(FakeProgram, DISABLED_Run) {
    const char* record = std::getenv(kEnvRecord);
    if (record == nullptr) GTEST_SKIP() << "run by the tests above";
    std::vector<TGot> got;
    const HWND own = AllocateHWnd([&](UINT Msg, WPARAM WParam, LPARAM LParam) -> LRESULT {
        if (Msg != WM_COPYDATA) return 0;
        const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(LParam);
        got.push_back({cds->dwData, std::string(static_cast<const char*>(cds->lpData), cds->cbData),
                       static_cast<HWND>(WParam)});
        return 100;
    });
    AllowWindowMessage(own, WM_COPYDATA);
    if (std::string(std::getenv(kEnvFrame)) == "1") WriteSharedWindow(&TSharedWindowBlock::PlayerWindow, own);
    const HWND client = ReadSharedWindow(&TSharedWindowBlock::MainWindow);
    std::vector<std::string> sends;
    SplitString(std::getenv(kEnvSend), ",", sends);
    for (const std::string& send : sends) {
        if (send.empty()) continue;
        const size_t colon = send.find(':');
        const std::string payload = HexToStr(send.substr(colon + 1));
        if (SendCopyData(client, own, std::stoul(send.substr(0, colon)),
                         static_cast<uint32_t>(payload.size()),
                         payload.empty() ? nullptr : payload.data()) != 0)
            _exit(kFakeBroken);
    }
    const uintptr_t until = std::stoul(std::getenv(kEnvUntil));
    if (until != 0 &&
        !testsupport::PumpUntil([&] { return !got.empty() && got.back().Code == until; }, kDeadline))
        _exit(kFakeBroken);
    std::string lines;
    for (const TGot& g : got)
        lines += std::to_string(g.Code) + " " + (g.Data.empty() ? "-" : StrToHex(g.Data)) + " " +
                 std::to_string(g.Sender) + "\n";
    WriteFile(std::string(record) + ".tmp", lines);
    fs::rename(std::string(record) + ".tmp", record);
    _exit(0);
}

} // namespace
