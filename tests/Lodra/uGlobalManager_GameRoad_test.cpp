// The game road without the maker's servers: installed client games and
// installers started from their argument vectors (Windows programs only
// through the Wine command), Flash games through the main window's tab and
// the Flash game manager, the web-game player with its argument text in its
// environment, descriptions read into records, the favourites offer after a
// long Flash game, and desktop shortcuts.
#include "GameRoadFixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Tick.h"
#include "Platform/Win/Processes.h"
#include "uCmdLineParser.h"
#include "uGameList.h"
#include "uGameManager.h"
#include "uGameRoadHost.h"
#include "uGlobalFunc.h"
#include "uOptions.h"
#include "uQXLog.h"
#include "uStatManager.h"

using namespace Platform;
using namespace gameroadtest;

namespace {

const auto* const gIsolation = ::testing::AddGlobalTestEnvironment(new TIsolation);

constexpr const char* kDigest = "0123456789abcdef0123456789ABCDEF";

bool LogHas(const std::string& Part) {
    for (const TLogInfo& e : QXLog().Entries())
        if (e.Text.find(Part) != std::string::npos) return true;
    return false;
}

class GameRoad : public GameRoadTest {
protected:
    void SetUp() override {
        GameRoadTest::SetUp();
        m_ = GlobalManager();
        games_ = m_->GetGameManager();
    }

    // A record of the catalogue with the fields Change sets.
    void Record(int64_t Id, uint8_t Type, const std::function<void(TGameItem&)>& Change = {}) {
        ASSERT_TRUE(games_->AddGame("Game " + std::to_string(Id), "", 0, Type, Id));
        if (Change)
            games_->UpdateGame(Id, [&](TGameItem& G) {
                Change(G);
                return true;
            });
    }
    int32_t PlayCount(int64_t Id) { return games_->FindGame(Id)->PlayCount; }
    bool Played(int64_t Id) {
        TGameListManager* lists = m_->GetGameListManager();
        TGameList* list = lists->GetList(lists->GetMyGamesListID());
        return list && list->Contains(Id);
    }

    TGlobalManager* m_ = nullptr;
    TGameManager* games_ = nullptr;
};

// Client programs and installers: an argument vector from the Windows
// command line CmdString, the program's folder as the working folder, a
// Windows program only through the Wine command, and the error box with the
// system's text when the start fails (then nothing is counted).
TEST_F(GameRoad, InstalledClientGamesAndInstallersStartFromTheirArgumentVector) {
    const fs::path games = prog_ / "Games";
    WriteRecorder(games / "3001" / "racer");
    WriteFile(games / "3002" / "castle.exe", "MZ\x90\x00 a Windows image", fs::perms(0755));
    WriteFile(games / "3003" / "broken", "#!/bin/sh\n", fs::perms(0644));
    WriteRecorder(games / "3004" / "setup");
    WriteFile(games / "3005" / "setup", "#!/bin/sh\n", fs::perms(0644));
    WriteRecorder(prog_ / "wine");

    struct TCase {
        const char* Name;
        int64_t Id;
        uint8_t Type;
        std::string GamePath, CmdString, InstallName, Wine;
        fs::path Recorder;                 // the program expected to run; empty: none
        std::vector<std::string> Recorded; // its "arg=" lines after cwd and argc
        std::string Box;                   // caption of the error box; empty: none
        int Error = 0;                     // the errno whose text the box shows
        int32_t PlayCount;
    };
    const std::string castle = (games / "3002" / "castle.exe").string();
    const TCase cases[] = {
        {"a native program with quoted arguments",
         3001,
         gtClientGame,
         (games / "3001" / "racer").string(),
         R"(-w 800 "full screen" say\"hi\" C:\path\)",
         "",
         "",
         games / "3001" / "racer",
         {"argc=5", "arg=-w", "arg=800", "arg=full screen", "arg=say\"hi\"", "arg=C:\\path\\"},
         "",
         0,
         1},
        {"a Windows program without a Wine command",
         3002,
         gtClientGame2,
         castle,
         "-x",
         "",
         "",
         "",
         {},
         StartErrorCaption,
         ENOEXEC,
         0},
        {"a Windows program through the Wine command",
         3002,
         gtClientGame2,
         castle,
         "-x \"a b\"",
         "",
         "\"" + (prog_ / "wine").string() + "\" --quiet",
         prog_ / "wine",
         {"argc=4", "arg=--quiet", "arg=" + castle, "arg=-x", "arg=a b"},
         "",
         0,
         1},
        {"a program that cannot run",
         3003,
         gtClientGame,
         (games / "3003" / "broken").string(),
         "",
         "",
         "",
         "",
         {},
         StartErrorCaption,
         EACCES,
         0},
        {"an installer",
         3004,
         gtClientGame,
         (games / "3004" / "missing").string(),
         "",
         (games / "3004" / "setup").string(),
         "",
         games / "3004" / "setup",
         {"argc=0"},
         "",
         0,
         1},
        {"an installer that cannot run",
         3005,
         gtClientGame,
         "",
         "",
         (games / "3005" / "setup").string(),
         "",
         "",
         {},
         InstallerErrorCaption,
         EACCES,
         0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        boxes_.clear();
        games_->DeleteGame(c.Id);
        Record(c.Id, c.Type, [&](TGameItem& G) {
            G.GamePath = c.GamePath;
            G.CmdString = c.CmdString;
            G.InstallName = c.InstallName;
            G.GameState = c.InstallName.empty() ? 0 : 1;
        });
        m_->GameRoadParts().WineCommand = c.Wine;
        m_->StartClientGame(c.Type, 0, "", "Game " + std::to_string(c.Id), c.Id);

        if (!c.Recorder.empty()) {
            const std::vector<std::string> lines = RecordedStart(c.Recorder);
            ASSERT_FALSE(lines.empty()) << c.Recorder << " did not run";
            // Each program runs in the folder of the game's program or installer.
            const fs::path folder =
                fs::path(c.InstallName.empty() ? c.GamePath : c.InstallName).parent_path();
            EXPECT_EQ(lines[0], "cwd=" + folder.string());
            EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end() - 1), c.Recorded);
            EXPECT_EQ(lines.back(), "text=") << "a client game gets no argument text";
            fs::remove(c.Recorder.string() + ".out");
        }
        if (c.Box.empty()) {
            EXPECT_TRUE(boxes_.empty());
        } else {
            ASSERT_EQ(boxes_.size(), 1u);
            EXPECT_EQ(boxes_[0].Caption, c.Box);
            EXPECT_EQ(boxes_[0].Text, SysErrorMessage(c.Error));
            EXPECT_EQ(boxes_[0].Flags & MB_ICONMASK, MB_ICONERROR);
        }
        EXPECT_EQ(PlayCount(c.Id), c.PlayCount);
        if (!c.InstallName.empty()) {
            EXPECT_EQ(games_->FindGame(c.Id)->GameState, c.PlayCount ? 0 : 1)
                << "a started installer is done";
        }
        EXPECT_TRUE(Played(c.Id)) << "every attempt joins the played list";
    }
}

// A Flash game plays in its new tab through the Flash game manager, at its
// best size; a tab that exists already is only brought forward.
TEST_F(GameRoad, FlashGamesStartOnceInTheirTab) {
    const fs::path movie = prog_ / "Games" / "2001" / "bubbles.swf";
    WriteFile(movie, "FWS not read: the record has its size");
    Record(2001, gtFlashGame, [&](TGameItem& G) {
        G.GamePath = movie.string();
        G.BestWidth = 640;
        G.BestHeight = 480;
    });
    struct TStart {
        std::string Movie;
        HWND Parent;
        int Width, Height;
        int64_t Id;
    };
    std::vector<TStart> starts;
    std::vector<TRect> bounds;
    bool tabIsNew = true;
    TGameRoadParts& parts = m_->GameRoadParts();
    parts.PixelsPerInch = [](int& X, int& Y) { X = Y = 96; };
    parts.OpenFlashGameTab = [&](const std::string& Name, int64_t Id) {
        EXPECT_EQ(Name, "彩虹泡泡");
        EXPECT_EQ(Id, 2001);
        TFlashGameTab tab;
        tab.Found = true;
        tab.IsNew = tabIsNew;
        tab.Window = 77;
        tab.Bounds = TRect(0, 30, 640, 510);
        return tab;
    };
    parts.StartFlashGame = [&](const std::string& Movie, HWND Parent, int W, int H, int64_t Id) {
        starts.push_back({Movie, Parent, W, H, Id});
    };
    parts.SetFlashGameBounds = [&](const TRect& R, int64_t) { bounds.push_back(R); };

    m_->StartClientGame(gtFlashGame, 0, "", "彩虹泡泡", 2001);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].Movie, movie.string());
    EXPECT_EQ(starts[0].Parent, 77u);
    EXPECT_EQ(starts[0].Width, 640);
    EXPECT_EQ(starts[0].Height, 480);
    EXPECT_EQ(starts[0].Id, 2001);
    ASSERT_EQ(bounds.size(), 1u);
    EXPECT_EQ(bounds[0], TRect(0, 30, 640, 510));
    EXPECT_EQ(PlayCount(2001), 1);
    EXPECT_EQ(games_->FindGame(2001)->GameName, "彩虹泡泡") << "the record takes the name it was played by";

    tabIsNew = false;
    m_->StartClientGame(gtFlashGame, 0, "", "彩虹泡泡", 2001);
    EXPECT_EQ(starts.size(), 1u) << "no second host for an open tab";
    EXPECT_EQ(PlayCount(2001), 1);
}

TEST_F(GameRoad, FlashGameSizeNeedsTheMainWindowAndAFlashRecord) {
    Record(2001, gtFlashGame, [](TGameItem& G) {
        G.BestWidth = 800;
        G.BestHeight = 600;
    });
    Record(1001, gtWebGame);
    int w = -5, h = -5;
    m_->GetFlashGameSize(2001, w, h);
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(0, 0)) << "no main window, no canvas";
    m_->GameRoadParts().PixelsPerInch = [](int& X, int& Y) { X = Y = 120; };
    m_->GetFlashGameSize(2001, w, h);
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(800, 600));
    m_->GetFlashGameSize(1001, w, h);
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(0, 0)) << "not a Flash game";
    m_->GetFlashGameSize(9, w, h);
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(0, 0)) << "no record";
}

// The bytes of a plain SWF header whose frame rectangle is 0..XMax x 0..YMax
// twips (15-bit fields), a frame rate, one frame and an End tag.
std::string SwfHeader(uint32_t XMax, uint32_t YMax) {
    std::vector<bool> bits;
    const auto put = [&](uint32_t Value, int Count) {
        for (int i = Count - 1; i >= 0; --i)
            bits.push_back((Value >> i) & 1);
    };
    put(15, 5);
    for (uint32_t v : {0u, XMax, 0u, YMax})
        put(v, 15);
    std::string rect((bits.size() + 7) / 8, '\0');
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i]) rect[i / 8] = static_cast<char>(rect[i / 8] | (0x80 >> (i % 8)));
    std::string body = rect + std::string("\0\x18\x01\0\0\0", 6); // 24 fps, 1 frame, End
    const uint32_t length = static_cast<uint32_t>(8 + body.size());
    std::string file = "FWS\x0a";
    for (int i = 0; i < 4; ++i)
        file += static_cast<char>(length >> (8 * i));
    return file + body;
}

// Without a stored size, the movie's frame rectangle at the canvas's
// resolution gives it, and the record keeps it.
TEST_F(GameRoad, FlashGameSizeFromTheMoviesFrame) {
    const fs::path movie = prog_ / "movie.swf";
    WriteFile(movie, SwfHeader(8000, 6000));
    struct TCase {
        int Ppi;
        int Width, Height;
    };
    for (const TCase& c : {TCase{96, 533, 400}, TCase{120, 667, 500}}) {
        SCOPED_TRACE(c.Ppi);
        games_->DeleteGame(2002);
        Record(2002, gtFlashGame, [&](TGameItem& G) { G.GamePath = movie.string(); });
        m_->GameRoadParts().PixelsPerInch = [&](int& X, int& Y) { X = Y = c.Ppi; };
        int w = 0, h = 0;
        m_->GetFlashGameSize(2002, w, h);
        EXPECT_EQ(std::make_pair(w, h), std::make_pair(c.Width, c.Height));
        EXPECT_EQ(games_->FindGame(2002)->BestWidth, c.Width);
        EXPECT_EQ(games_->FindGame(2002)->BestHeight, c.Height);
    }
    // A file that is no movie leaves the record as it was.
    WriteFile(movie, "not a movie at all, but long enough");
    games_->DeleteGame(2002);
    Record(2002, gtFlashGame, [&](TGameItem& G) { G.GamePath = movie.string(); });
    int w = 0, h = 0;
    m_->GetFlashGameSize(2002, w, h);
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(NoBestSize, NoBestSize));
    EXPECT_EQ(games_->FindGame(2002)->BestWidth, NoBestSize);
}

// Hashes from outside count only as MD5 digests; an empty one keeps what the
// record has. A local game (type 4) starts nothing.
TEST_F(GameRoad, AHashIsTakenOnlyAsADigest) {
    const fs::path program = prog_ / "local" / "game";
    WriteRecorder(program);
    Record(4001, gtLocalGame, [&](TGameItem& G) { G.GamePath = program.string(); });
    struct TCase {
        const char* Hash;
        std::string Stored;
    };
    const TCase cases[] = {
        {"not-a-digest", ""},
        {kDigest, kDigest},
        {"", kDigest},
        {"0123456789abcdef0123456789abcde", kDigest},  // 31 digits
        {"0123456789abcdef0123456789abcdeg", kDigest}, // a letter that is no digit
        {"ffffffffffffffffffffffffffffffff", "ffffffffffffffffffffffffffffffff"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Hash);
        m_->StartClientGame(gtLocalGame, 1, c.Hash, "本地", 4001);
        const TGameItemPtr game = games_->FindGame(4001);
        ASSERT_NE(game, nullptr);
        EXPECT_EQ(game->GameHash, c.Stored);
        EXPECT_EQ(game->DownType, 1);
        EXPECT_EQ(game->GameName, "本地");
    }
    EXPECT_EQ(PlayCount(4001), 0) << "a local game is not started here";
    EXPECT_FALSE(fs::exists(program.string() + ".out"));
    m_->StartClientGame(9, 0, kDigest, "bad type", 4002);
    EXPECT_EQ(games_->FindGame(4002), nullptr) << "an invalid type makes no record and starts nothing";
}

// The player starts from its program alone: its argument text, in the
// names' order and without empty texts, is in its environment.
TEST_F(GameRoad, ThePlayerGetsItsArgumentTextInItsEnvironment) {
    const fs::path player = prog_ / "NBWebGame";
    WriteRecorder(player);
    m_->WebUser().WebUserID = 77;
    // A client game's record of the same id gives way to the web game's.
    Record(1001, gtClientGame, [](TGameItem& G) { G.GameHash = kDigest; });

    m_->StartWebGame("星海弹珠 \"HD\"", "http://h/1001/", "http://h/bbs", "", "http://h/pay", "http://h/",
                     1001);
    const std::vector<std::string> lines = RecordedStart(player);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "argc=0") << "nothing on the command line";
    EXPECT_EQ(lines[2],
              "text=gid:1001|name:星海弹珠 \"HD\"|url:http://h/1001/|home:http://h/|pay:http://h/pay|"
              "bbs:http://h/bbs|userid:77|machineid:" +
                  m_->GetStatManager()->MachineDigest() + "|parentid:1003|");
    const TGameItemPtr game = games_->FindGame(1001);
    ASSERT_NE(game, nullptr);
    EXPECT_EQ(game->GameType, gtWebGame);
    EXPECT_EQ(game->GameHash, "");
    EXPECT_EQ(game->GameUrl, "http://h/1001/");
    EXPECT_EQ(game->PayPage, "http://h/pay");
    EXPECT_EQ(game->SupportUrl, "");
    EXPECT_EQ(game->PlayCount, 1);
    EXPECT_EQ(m_->LastGameID(), 1001);
    EXPECT_TRUE(Played(1001));
    EXPECT_TRUE(boxes_.empty());
    EXPECT_FALSE(LogHas("星海弹珠 \"HD\"|url")) << "the argument text is not logged";

    // New addresses replace the stored ones.
    fs::remove(player.string() + ".out");
    m_->StartWebGame("星海弹珠", "http://h/1001/v2", "", "http://h/support", "", "", 1001);
    ASSERT_FALSE(RecordedStart(player).empty());
    EXPECT_EQ(games_->FindGame(1001)->GameUrl, "http://h/1001/v2");
    EXPECT_EQ(games_->FindGame(1001)->SupportUrl, "http://h/support");
    EXPECT_EQ(games_->FindGame(1001)->PayPage, "");
}

// Values that would split the text are refused with the error box; bad
// outside input starts nothing quietly; a player that cannot start says so
// and the game still counts as played.
TEST_F(GameRoad, PlayerStartsThatCannotBeMade) {
    struct TCase {
        const char* Name;
        std::string GameName, Url;
        int64_t Id;
        bool Box;
        int32_t PlayCount; // -1: no record
    };
    const TCase cases[] = {
        {"a name with |", "a|b", "http://h/", 1001, true, 0},
        {"a URL with a line break", "x", "http://h/\r\nmini:1", 1002, true, 0},
        {"no address", "x", "", 1003, false, -1},
        {"id 0", "x", "http://h/", 0, false, -1},
        {"no player program", "x", "http://h/", 1004, true, 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        boxes_.clear();
        m_->SetLastGameID(0);
        m_->StartWebGame(c.GameName, c.Url, "", "", "", "", c.Id);
        EXPECT_EQ(boxes_.size(), c.Box ? 1u : 0u);
        if (c.Box) {
            EXPECT_EQ(boxes_[0].Caption, StartErrorCaption);
            EXPECT_EQ(boxes_[0].Flags & MB_ICONMASK, MB_ICONERROR);
        }
        const TGameItemPtr game = games_->FindGame(c.Id);
        if (c.PlayCount < 0) {
            EXPECT_EQ(game, nullptr);
            continue;
        }
        ASSERT_NE(game, nullptr);
        EXPECT_EQ(game->PlayCount, c.PlayCount);
        EXPECT_EQ(m_->LastGameID(), c.PlayCount ? c.Id : 0);
    }
    EXPECT_TRUE(LogHas("holds \"|\", CR or LF"));
    EXPECT_EQ(boxes_.empty() ? "" : boxes_.back().Text, SysErrorMessage(ENOENT));
}

// A description becomes a record only when it is about the game asked for
// and makes a valid record; an existing record takes the new values.
TEST_F(GameRoad, DescriptionsMakeOrUpdateTheRecordOfTheGameAsked) {
    const std::string web = R"({"Id":1001,"Name":"星海弹珠","Type":5,"downtype":0,"Hash":"",
        "GameURL":"http://h/1001/","HomeURL":"http://h/","PayURL":"http://h/pay","SupportURL":"http://h/s",
        "BBSURL":"http://h/b","Info":"信息","Tips":"提示"})";
    struct TCase {
        const char* Name;
        std::string Reply;
        int64_t Asked;
    };
    const TCase refused[] = {
        {"empty", "", 1001},
        {"not JSON", "<html>404</html>", 1001},
        {"an array", "[1001]", 1001},
        {"about another game", web, 1002},
        {"no id", R"({"Name":"x","Type":5})", 1001},
        {"an invalid type", R"({"Id":1001,"Name":"x","Type":9})", 1001},
        {"id 0", R"({"Id":0,"Name":"x","Type":5})", 0},
    };
    for (const TCase& c : refused) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(m_->ParseGameInfo(c.Reply, c.Asked), nullptr);
        EXPECT_EQ(games_->FindGame(1001), nullptr);
        EXPECT_EQ(games_->FindGame(1002), nullptr);
    }

    const TGameItemPtr made = m_->ParseGameInfo(web, 1001);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GameName, "星海弹珠");
    EXPECT_EQ(made->GameType, gtWebGame);
    EXPECT_EQ(made->GameUrl, "http://h/1001/");
    EXPECT_EQ(made->HomePage, "http://h/");
    EXPECT_EQ(made->PayPage, "http://h/pay");
    EXPECT_EQ(made->SupportUrl, "http://h/s");
    EXPECT_EQ(made->BBSUrl, "http://h/b");
    EXPECT_EQ(made->Infors, "信息");
    EXPECT_EQ(made->Tips, "提示");

    // An existing record: name, download type and a real digest are taken;
    // the type stays; a hash that is no digest changes nothing.
    const std::string client = std::string(R"({"Id":3001,"Name":"New","Type":3,"downtype":1,"Hash":")") +
                               kDigest + R"(","GameURL":"","Info":"i","Tips":"t"})";
    Record(3001, gtClientGame);
    TGameItemPtr updated = m_->ParseGameInfo(client, 3001);
    ASSERT_NE(updated, nullptr);
    EXPECT_EQ(updated->GameName, "New");
    EXPECT_EQ(updated->GameType, gtClientGame);
    EXPECT_EQ(updated->DownType, 1);
    EXPECT_EQ(updated->GameHash, kDigest);
    EXPECT_EQ(updated->Tips, "t");
    updated = m_->ParseGameInfo(
        R"({"Id":3001,"Name":"New","downtype":1,"Hash":"../../x","Info":"i","Tips":"t"})", 3001);
    ASSERT_NE(updated, nullptr);
    EXPECT_EQ(updated->GameHash, kDigest);
}

// Event 54 always; the offer to keep the game among the favourites only
// after more than 20 minutes of play, on the tick clock also across its
// 32-bit wrap and past 2^31 ms; a favourite is added again without asking.
TEST_F(GameRoad, ALongFlashGameIsOfferedForTheFavourites) {
    Record(2001, gtFlashGame, [](TGameItem& G) { G.GameName = "彩虹泡泡"; });
    TGameListManager* lists = m_->GetGameListManager();
    std::vector<int64_t> added;
    m_->GameRoadParts().AddToFavorites = [&](int64_t Id) { added.push_back(Id); };

    struct TCase {
        uint64_t StartTick;
        uint64_t PlayedMs;
        bool Asks;
    };
    const TCase cases[] = {
        {1000, 1200000, false},
        {1000, 1200001, true},
        {(1ull << 31) - 600000, 1200000, false},
        {(1ull << 31) - 600000, 1200001, true},
        {(1ull << 32) - 600000, 1200000, false},
        {(1ull << 32) - 600000, 1200001, true},
        {5000, (1ull << 31) + 5, true},
        {5000, (1ull << 32) - 1, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.StartTick << ", played " << c.PlayedMs);
        boxes_.clear();
        added.clear();
        TScopedFakeClock clock(c.StartTick);
        const uint32_t started = GetTickCount();
        clock.clock.Advance(c.PlayedMs);
        m_->OnFlashGameEnded(nullptr, TickElapsed(started, GetTickCount()), 2001);
        ASSERT_EQ(boxes_.size(), c.Asks ? 1u : 0u);
        if (c.Asks) {
            EXPECT_EQ(boxes_[0].Text, "是否将\"彩虹泡泡\"添加入收藏夹?");
            EXPECT_EQ(boxes_[0].Caption, "游戏收藏");
            EXPECT_EQ(boxes_[0].Flags, MB_OKCANCEL | MB_ICONQUESTION);
            EXPECT_EQ(added, std::vector<int64_t>{2001}) << "OK adds it";
        } else {
            EXPECT_TRUE(added.empty());
        }
    }
    answer_ = IDCANCEL;
    added.clear();
    m_->OnFlashGameEnded(nullptr, FlashFavoriteOfferMs + 1, 2001);
    EXPECT_TRUE(added.empty()) << "Cancel adds nothing";

    ASSERT_TRUE(lists->AddToFavorites(2001));
    boxes_.clear();
    m_->OnFlashGameEnded(nullptr, FlashFavoriteOfferMs + 1, 2001);
    EXPECT_TRUE(boxes_.empty()) << "a favourite is not asked about";
    EXPECT_EQ(added, std::vector<int64_t>{2001}) << "it is added again, to the end of the list";
    m_->OnFlashGameEnded(nullptr, FlashFavoriteOfferMs + 1, 9);
    EXPECT_EQ(added.size(), 1u) << "no record, nothing";
}

// The shortcut's file name loses what a file name cannot hold and leading
// dots; its arguments are the argument text of id, type and name in quotes.
TEST_F(GameRoad, DesktopShortcutsOfGames) {
    struct TCase {
        int64_t Id;
        uint8_t Type;
        std::string Name, File; // File empty: no shortcut
    };
    const TCase cases[] = {
        {1001, gtWebGame, "星海弹珠", "星海弹珠"},   {1002, gtWebGame, "a/b\\c:d*e?f\"g<h>i|j", "abcdefghij"},
        {1003, gtWebGame, "..hidden", "hidden"},     {1004, gtWebGame, "...", ""},
        {3001, gtClientGame, "../../etc/x", "etcx"},
    };
    fs::create_directories(GetDesktopDir());
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string tipBefore = m_->ExitTipName();
        const std::string shortcutBefore = m_->LastShortcutFile();
        Record(c.Id, c.Type, [&](TGameItem& G) { G.GameName = c.Name; });
        m_->CreateDesktopShortcut(c.Id);
        if (c.File.empty()) {
            EXPECT_EQ(m_->LastShortcutFile(), shortcutBefore);
            EXPECT_EQ(m_->ExitTipName(), tipBefore);
            continue;
        }
        const std::string file = m_->LastShortcutFile();
        EXPECT_EQ(fs::path(file).parent_path().string() + "/", GetDesktopDir());
        EXPECT_EQ(fs::path(file).stem().string(), c.File);
        std::string target, arguments;
        ASSERT_TRUE(ReadShortcut(file, target, arguments)) << file;
        EXPECT_EQ(target, GetModuleFileName());
        TCmdLineParser args(WideSplitCommandLine(arguments).at(0));
        EXPECT_EQ(args.GetInt64("id"), c.Id);
        EXPECT_EQ(args.GetInt64("type"), c.Type);
        std::string name;
        args.GetString("name", name);
        EXPECT_EQ(name, TCmdLineParser::CleanValue(c.Name));
        EXPECT_EQ(m_->ExitTipName(), c.Type == gtWebGame ? c.File : tipBefore)
            << "the exit tip looks for the last web game's shortcut";
    }
    m_->CreateDesktopShortcut(9);
    EXPECT_EQ(fs::path(m_->LastShortcutFile()).stem().string(), "etcx") << "no record, no shortcut";
}

// The exit makes the shortcut of the last web game played, when the option
// asks for it; an exit after no web game makes none.
TEST_F(GameRoad, TheExitMakesTheLastWebGamesShortcut) {
    // The desktop is the test program's: other tests' shortcuts go first.
    fs::remove_all(GetDesktopDir());
    fs::create_directories(GetDesktopDir());
    WriteRecorder(prog_ / "NBWebGame");
    m_->StartClientGame(gtLocalGame, 0, "", "本地游戏", 4001);
    m_->ExitApplication();
    EXPECT_TRUE(fs::is_empty(GetDesktopDir())) << "no web game was played";
    FreeGlobalManager();

    for (const bool option : {false, true}) {
        SCOPED_TRACE(option ? "AutoCreateLink on" : "AutoCreateLink off");
        m_ = GlobalManager();
        m_->GetOptions()->General().AutoCreateLink = option;
        m_->StartWebGame("星海弹珠", "http://h/1001/", "", "", "", "", 1001);
        ASSERT_FALSE(RecordedStart(prog_ / "NBWebGame").empty());
        fs::remove(prog_ / "NBWebGame.out");
        m_->ExitApplication();
        EXPECT_EQ(fs::exists(GetDesktopDir() + "星海弹珠.desktop"), option);
        EXPECT_EQ(m_->ExitTipName(), option ? "星海弹珠" : DefaultExitTipName);
        FreeGlobalManager();
    }
    m_ = nullptr;
}

TEST_F(GameRoad, APageTabOpensInTheMainWindowAndComesToTheFront) {
    std::vector<std::string> calls;
    TGameRoadParts& parts = m_->GameRoadParts();
    parts.OpenWebTab = [&](const std::string& Name, const std::string& Url, int64_t Id) {
        calls.push_back("open " + Name + " " + Url + " " + std::to_string(Id));
    };
    parts.BringMainFormToFront = [&] { calls.push_back("front"); };
    m_->OpenPageTab("下载", "http://h/download/3001", 3001);
    EXPECT_EQ(calls, (std::vector<std::string>{"open 下载 http://h/download/3001 3001", "front"}));
}

} // namespace
