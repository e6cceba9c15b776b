// Playing games of the maker's catalogue against the simulator on 127.0.0.1:
// an id without a record is looked up, stored and started in the player (a
// stub that records how it was started); a description about another game
// stores and starts nothing; an unknown id plays nothing; tips are fetched
// for a record that lacks them.
#include "GameRoadFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/MakerSim.h"
#include "uGameList.h"
#include "uGameManager.h"
#include "uQXLog.h"
#include "uStatManager.h"

using namespace gameroadtest;

namespace {

const auto* const gIsolation = ::testing::AddGlobalTestEnvironment(new TIsolation);

bool LogHas(const std::string& Part) {
    for (const TLogInfo& e : QXLog().Entries())
        if (e.Text.find(Part) != std::string::npos) return true;
    return false;
}

class GameRoadOnTheSimulator : public GameRoadTest {
protected:
    static void SetUpTestSuite() { SimProcess = std::make_unique<lodratest::TMakerSim>(); }
    static void TearDownTestSuite() { SimProcess.reset(); }

    void SetUp() override {
        ASSERT_TRUE(SimProcess && SimProcess->Running());
        GameRoadTest::SetUp();
        setenv("LODRA_API_HOST", Sim().BaseUrl().c_str(), 1);
        Sim().Control("/__sim/log?clear=1");
        WriteRecorder(prog_ / "NBWebGame");
        m_ = GlobalManager();
        games_ = m_->GetGameManager();
    }
    void TearDown() override {
        GameRoadTest::TearDown();
        unsetenv("LODRA_API_HOST");
        Sim().Control("/__sim/clear");
    }
    // The queries of the requests of Path the simulator got.
    std::vector<std::string> Requests(const std::string& Path) {
        std::vector<std::string> queries;
        const auto log = nlohmann::json::parse(Sim().Control("/__sim/log"), nullptr, false);
        if (log.is_object())
            for (const auto& r : log["requests"])
                if (r["path"] == Path) queries.push_back(r["query"].get<std::string>());
        return queries;
    }

    static inline std::unique_ptr<lodratest::TMakerSim> SimProcess;
    lodratest::TMakerSim& Sim() { return *SimProcess; }
    TGlobalManager* m_ = nullptr;
    TGameManager* games_ = nullptr;
};

TEST_F(GameRoadOnTheSimulator, AnIdWithoutARecordIsLookedUpStoredAndStarted) {
    m_->PlayGame(1001);
    const std::vector<std::string> lines = RecordedStart(prog_ / "NBWebGame");
    ASSERT_EQ(lines.size(), 3u) << "the player was not started";

    const TGameItemPtr game = games_->FindGame(1001);
    ASSERT_NE(game, nullptr);
    const std::string base = Sim().BaseUrl();
    EXPECT_EQ(game->GameName, "星海弹珠");
    EXPECT_EQ(game->GameType, gtWebGame);
    EXPECT_EQ(game->GameUrl, base + "/webgames/1001/index.html");
    EXPECT_EQ(game->Tips, "鼠标移动挡板，点击发射弹珠。");
    EXPECT_EQ(game->PlayCount, 1);
    EXPECT_EQ(lines[1], "argc=0");
    EXPECT_EQ(lines[2],
              "text=gid:1001|name:星海弹珠|url:" + base + "/webgames/1001/index.html|home:" + base +
                  "/webgames/site/home.html|pay:" + base + "/webgames/site/pay.html|support:" + base +
                  "/webgames/site/support.html|bbs:" + base + "/webgames/site/bbs.html|userid:0|machineid:" +
                  m_->GetStatManager()->MachineDigest() + "|parentid:1003|");
    EXPECT_EQ(Requests("/api/game/GetGameInfo.aspx"), std::vector<std::string>{"id=1001"}) << "asked once";
    EXPECT_EQ(m_->LastGameID(), 1001);

    // The record is there now: the next play asks nothing.
    fs::remove(prog_ / "NBWebGame.out");
    m_->PlayGame(1001);
    ASSERT_FALSE(RecordedStart(prog_ / "NBWebGame").empty());
    EXPECT_EQ(Requests("/api/game/GetGameInfo.aspx").size(), 1u);
    EXPECT_EQ(games_->FindGame(1001)->PlayCount, 2);
}

TEST_F(GameRoadOnTheSimulator, ADescriptionOfAnotherGameStoresNothing) {
    Sim().Control("/__sim/set?path=/api/game/GetGameInfo.aspx&mode=answer-as&as=1002&times=1");
    m_->PlayGame(1001);
    ASSERT_TRUE(testsupport::PumpUntil([] { return LogHas("asked for game 1001, the reply is about 1002"); },
                                       kDeadline));
    EXPECT_EQ(games_->FindGame(1001), nullptr);
    EXPECT_EQ(games_->FindGame(1002), nullptr);
    EXPECT_FALSE(fs::exists(prog_ / "NBWebGame.out")) << "nothing was started";
    EXPECT_EQ(Requests("/api/game/GetGameInfo.aspx").size(), 1u);

    // The same id plays once the answer is about it.
    m_->PlayGame(1001);
    ASSERT_FALSE(RecordedStart(prog_ / "NBWebGame").empty());
    EXPECT_NE(games_->FindGame(1001), nullptr);
}

TEST_F(GameRoadOnTheSimulator, AnUnknownIdPlaysNothing) {
    m_->PlayGame(99);
    ASSERT_TRUE(testsupport::PumpUntil([] { return LogHas("no description of game 99"); }, kDeadline));
    EXPECT_EQ(games_->FindGame(99), nullptr);
    m_->PlayGame(0);
    m_->PlayGame(-5);
    EXPECT_EQ(Requests("/api/game/GetGameInfo.aspx"), std::vector<std::string>{"id=99"})
        << "no id, no question";
}

// A client game's record without tips gets them after its start.
TEST_F(GameRoadOnTheSimulator, TipsAreFetchedForARecordThatLacksThem) {
    const fs::path program = prog_ / "Games" / "3002" / "castle";
    WriteRecorder(program);
    ASSERT_TRUE(games_->AddGame("古堡探险", "", 0, gtClientGame2, 3002));
    games_->UpdateGame(3002, [&](TGameItem& G) {
        G.GamePath = program.string();
        return true;
    });
    m_->PlayGame(3002);
    ASSERT_FALSE(RecordedStart(program).empty());
    ASSERT_TRUE(testsupport::PumpUntil([&] { return !games_->FindGame(3002)->Tips.empty(); }, kDeadline));
    EXPECT_EQ(games_->FindGame(3002)->Tips, "方向键移动，回车互动。");
    EXPECT_EQ(games_->FindGame(3002)->Infors, "深入古堡寻找宝藏，需要先运行安装程序。");
    EXPECT_EQ(Requests("/api/game/GameTips.aspx"), std::vector<std::string>{"id=3002"});

    fs::remove(program.string() + ".out");
    m_->PlayGame(3002);
    ASSERT_FALSE(RecordedStart(program).empty());
    EXPECT_EQ(Requests("/api/game/GameTips.aspx").size(), 1u) << "a record with tips asks no more";
}

} // namespace
