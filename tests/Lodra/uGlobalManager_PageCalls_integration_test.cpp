// The application object's page calls, favourites, local game list and
// group logins against the maker's simulator on 127.0.0.1: page command 103
// by game type (and the catalogue's hash whatever the page names), the
// favourites downloaded and uploaded in both modes with the replies that are
// no list, "LocalGame.xml" fetched again only by its rules (on a fake date
// clock), and a group of three accounts started in three stub players 500 ms
// apart on the fake tick clock, across the 32-bit wrap, whose login data the
// simulator deciphers.
#include "GameRoadFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "Platform/Base/Text.h"
#include "Platform/Base/Tick.h"
#include "QXMD5.h"
#include "UserWebGameGroupManager.h"
#include "support/MakerSim.h"
#include "uCmdLineParser.h"
#include "uGameList.h"
#include "uGameManager.h"
#include "uGlobalFunc.h"
#include "uGlobalManager_Packages.h"
#include "uGlobalManager_PageCalls.h"
#include "uQXLog.h"
#include "uWebCall.h"

using namespace gameroadtest;

namespace {

const auto* const gIsolation = ::testing::AddGlobalTestEnvironment(new TIsolation);

bool LogHas(const std::string& Part) {
    for (const TLogInfo& e : QXLog().Entries())
        if (e.Text.find(Part) != std::string::npos) return true;
    return false;
}

// What the services ask of the windows.
class TRecordingPageHost : public IPageCallHost {
public:
    struct TPrompt {
        std::string Caption;
        uint8_t Buttons = 0;
        std::string Line1;
    };
    std::vector<TPrompt> Prompts;
    std::deque<Platform::TModalResult> Answers; // then mrOk
    std::vector<bool> ServerButtons;
    std::vector<std::string> Boxes;
    int BoxAnswer = Platform::IDCANCEL;
    int LoginDialogs = 0;

    Platform::TModalResult Prompt(const std::string& Caption, uint8_t Buttons, const std::string& Line1,
                                  const std::string&) override {
        Prompts.push_back({Caption, Buttons, Line1});
        if (Answers.empty()) return Platform::mrOk;
        const Platform::TModalResult answer = Answers.front();
        Answers.pop_front();
        return answer;
    }
    int MessageBox(const std::string& Text, const std::string&, uint32_t, Platform::TCustomForm*) override {
        Boxes.push_back(Text);
        return BoxAnswer;
    }
    void EnableFavoritesServerButtons(bool Enabled) override { ServerButtons.push_back(Enabled); }
    void ShowLoginDialog(Platform::TCustomForm*) override { ++LoginDialogs; }
};

// The transfer engine's tasks, recorded.
class TRecordingTransfer : public IPackageTransfer {
public:
    std::vector<std::string> Digests;
    bool AddTask(const std::string&, const std::string&, uint8_t, const std::string&, const std::string&,
                 int64_t, const TMD5Digest& FileMD5, int64_t) override {
        Digests.push_back(MD5DigestToStr(FileMD5));
        return true;
    }
    void StopTask(const TMD5Digest&, int64_t) override {}
    void DeleteTask(const TMD5Digest&, int64_t) override {}
};

class PageCallsOnTheSimulator : public GameRoadTest {
protected:
    static void SetUpTestSuite() { SimProcess = std::make_unique<lodratest::TMakerSim>(); }
    static void TearDownTestSuite() { SimProcess.reset(); }

    void SetUp() override {
        ASSERT_TRUE(SimProcess && SimProcess->Running());
        GameRoadTest::SetUp();
        setenv("LODRA_API_HOST", Sim().BaseUrl().c_str(), 1);
        setenv("LODRA_WEB_HOST", Sim().BaseUrl().c_str(), 1);
        Sim().Control("/__sim/log?clear=1");
        Sim().Control("/__sim/weblog?clear=1");
        // A player that adds its argument text to its log, one line per start.
        WriteFile(prog_ / "NBWebGame", "#!/bin/sh\nprintf '%s\\n' \"$LODRA_ARGUMENT_TEXT\" >> \"$0.log\"\n",
                  fs::perms(0755));
        Make();
    }
    void TearDown() override {
        GameRoadTest::TearDown();
        unsetenv("LODRA_API_HOST");
        unsetenv("LODRA_WEB_HOST");
        Sim().Control("/__sim/clear");
        Sim().Control("/__sim/localgames");
    }
    void Make() {
        m_ = GlobalManager();
        m_->SetPageCallHost(&host_);
        games_ = m_->GetGameManager();
        lists_ = m_->GetGameListManager();
    }
    void Restart() {
        FreeGlobalManager();
        Make();
    }

    std::vector<nlohmann::json> Requests(const std::string& Path) {
        std::vector<nlohmann::json> found;
        const auto log = nlohmann::json::parse(Sim().Control("/__sim/log"), nullptr, false);
        if (log.is_object())
            for (const auto& r : log["requests"])
                if (r["path"] == Path && r["status"].is_number()) found.push_back(r);
        return found;
    }
    // The player's starts so far.
    std::vector<std::string> Starts() {
        std::vector<std::string> lines;
        std::ifstream in(prog_ / "NBWebGame.log");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    std::vector<int64_t> Favorites() {
        std::vector<int64_t> ids;
        TGameList* list = lists_->GetList(lists_->GetFavoritesListID());
        for (int i = 0; list && i < list->Count(); ++i)
            ids.push_back(list->GetItem(i).GameID);
        return ids;
    }
    bool PromptCount(size_t N) {
        return testsupport::PumpUntil([&] { return host_.Prompts.size() >= N; });
    }
    void PageCall(int32_t Cmd, const std::string& Param) {
        const TTrustedHosts trusted("127.0.0.1:" + std::to_string(Sim().HttpPort()));
        TWebCallDispatcher dispatcher(WebCallHost(), trusted, nullptr);
        TWebCallSource source;
        source.PageUrl = Sim().Url("/minihome/");
        source.Origin = Sim().BaseUrl();
        source.MainFrame = true;
        std::string ret;
        dispatcher.DoWebCall(source, Cmd, Param, "", ret);
        EXPECT_EQ(ret, "");
    }

    static inline std::unique_ptr<lodratest::TMakerSim> SimProcess;
    lodratest::TMakerSim& Sim() { return *SimProcess; }
    TRecordingPageHost host_;
    TGlobalManager* m_ = nullptr;
    TGameManager* games_ = nullptr;
    TGameListManager* lists_ = nullptr;
};

// --- Page calls ------------------------------------------------------------------------

TEST_F(PageCallsOnTheSimulator, PageCommand103PlaysByTypeAndOnlyWebGamesWithWebAddresses) {
    const std::string base = Sim().BaseUrl();
    // A game the catalogue does not know: the recommended games, fetched
    // when the object starts, would otherwise replace its addresses
    // whenever they arrive after the call.
    const auto web = [&](int64_t Id, const std::string& Url, const std::string& Pay) {
        return nlohmann::json{{"info1", {{"id", Id}, {"name", "网页游戏"}, {"type", 5}, {"downtype", 0}}},
                              {"info2",
                               {{"hash", ""},
                                {"url", Url},
                                {"homeurl", base + "/home"},
                                {"payurl", Pay},
                                {"supporturl", ""},
                                {"bbsurl", base + "/bbs"}}}}
            .dump();
    };
    // Nothing starts for these, quietly.
    for (const std::string& call :
         {std::string("{"), std::string("[]"), std::string(R"({"info1": {"id": 1901, "type": 5}})"),
          web(0, base + "/webgames/1901/", ""), web(1901, "javascript:alert(1)", ""),
          web(1901, base + "/webgames/1901/", "file:///etc/passwd"),
          std::string(R"({"info1": {"id": 4001, "type": 4, "name": "x"}, "info2": {}})"),
          std::string(R"({"info1": {"id": 4002, "type": 0, "name": "x"}, "info2": {}})")})
        PageCall(WebCallPageGameCall, call);
    EXPECT_EQ(games_->FindGame(1901), nullptr);
    EXPECT_EQ(games_->FindGame(4001), nullptr);

    PageCall(WebCallPageGameCall, web(1901, base + "/webgames/1901/", base + "/pay"));
    ASSERT_TRUE(testsupport::PumpUntil([&] { return !Starts().empty(); }));
    const std::vector<std::string> starts = Starts();
    ASSERT_EQ(starts.size(), 1u);
    TCmdLineParser args(starts[0]);
    EXPECT_EQ(args.GetInt64("gid"), 1901);
    std::string url, pay;
    args.GetString("url", url);
    args.GetString("pay", pay);
    EXPECT_EQ(url, base + "/webgames/1901/");
    EXPECT_EQ(pay, base + "/pay");
    const TGameItemPtr game = games_->FindGame(1901);
    ASSERT_NE(game, nullptr);
    EXPECT_EQ(game->GameType, gtWebGame);
    EXPECT_EQ(game->GameUrl, base + "/webgames/1901/");
    EXPECT_EQ(game->BBSUrl, base + "/bbs");
}

TEST_F(PageCallsOnTheSimulator, APageNamingAnotherHashStillGetsTheCatalogues) {
    TRecordingTransfer transfer;
    m_->SetPackageTransferForTesting(&transfer);
    const auto info = nlohmann::json::parse(Sim().Control("/api/game/GetGameInfo.aspx?id=3002"));
    const std::string catalogueHash = info["Hash"].get<std::string>();
    const std::string pageHash = "0123456789abcdef0123456789abcdef";
    Sim().Control("/__sim/log?clear=1");
    ASSERT_NE(catalogueHash, pageHash);
    const nlohmann::json call = {
        {"info1", {{"id", 3002}, {"name", info["Name"]}, {"type", 2}, {"downtype", 0}}},
        {"info2", {{"hash", pageHash}}}};
    PageCall(WebCallPageGameCall, call.dump());
    ASSERT_TRUE(testsupport::PumpUntil([&] { return !transfer.Digests.empty(); }));
    EXPECT_EQ(Platform::LowerCase(transfer.Digests[0]), Platform::LowerCase(catalogueHash));
    EXPECT_EQ(Platform::LowerCase(games_->FindGame(3002)->GameHash), Platform::LowerCase(catalogueHash));
    EXPECT_EQ(Requests("/api/game/GetGameInfo.aspx").size(), 1u);

    // A record held already: its hash again, and no second lookup.
    transfer.Digests.clear();
    PageCall(WebCallPageGameCall, call.dump());
    ASSERT_TRUE(testsupport::PumpUntil([&] { return !transfer.Digests.empty(); }));
    EXPECT_EQ(Platform::LowerCase(transfer.Digests[0]), Platform::LowerCase(catalogueHash));
    EXPECT_EQ(Requests("/api/game/GetGameInfo.aspx").size(), 1u);
    m_->SetPackageTransferForTesting(nullptr);
}

// --- Favourites --------------------------------------------------------------------------

TEST_F(PageCallsOnTheSimulator, FavouritesDownloadedInBothModesAndRepliesThatAreNoList) {
    const std::string store = "/__sim/favorites?uid=7001&token=tok%261";
    m_->OnWebLogin(7001, "player", "tok&1");
    ASSERT_TRUE(games_->AddGame("本地", "", 0, gtClientGame, 3001));
    lists_->AddToFavorites(3001);
    Sim().Control(store + "&ids=1001,2001");

    m_->DownloadFavorites(FavoritesModeAdd);
    ASSERT_TRUE(PromptCount(1));
    EXPECT_EQ(host_.Prompts[0].Caption, FavoritesDownloadedCaption);
    EXPECT_EQ(Favorites(), (std::vector<int64_t>{3001, 1001, 2001}));
    const TGameItemPtr flash = games_->FindGame(2001);
    ASSERT_NE(flash, nullptr);
    EXPECT_EQ(flash->GameType, gtFlashGame);
    EXPECT_EQ(flash->GameHash.size(), 32u);
    EXPECT_GT(flash->FileSize, 0);
    // The token went encoded, and the window's buttons came back.
    const auto asked = Requests("/api/game/UserFavoriteGet.aspx");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["query"], "UserID=7001&Token=tok%261&ClientVer=1201");
    EXPECT_EQ(host_.ServerButtons, (std::vector<bool>{false, true}));

    struct TCase {
        std::string Answer; // literal reply; empty: the store (empty now)
        std::string Caption;
    };
    Sim().Control(store + "&ids=");
    const std::vector<TCase> cases = {
        {"", FavoritesNoneCaption},                                  // Code 0
        {R"({"Code": -1, "Msg": "token"})", FavoritesFailedCaption}, // an error code
        {R"({"Code": 1})", FavoritesFailedCaption},                  // no "GameIDs"
        {R"({"Code": 1, "GameIDs": {"gameid": 1002}})", FavoritesFailedCaption},
        {"<html>500</html>", FavoritesFailedCaption},
    };
    for (const TCase& c : cases) {
        host_.Prompts.clear();
        host_.ServerButtons.clear();
        host_.Answers = {Platform::mrOk};
        if (!c.Answer.empty()) Sim().Control(store + "&answer=" + EncodeQueryValue(c.Answer));
        m_->DownloadFavorites(FavoritesModeReplace);
        ASSERT_TRUE(PromptCount(1)) << c.Answer;
        EXPECT_EQ(host_.Prompts[0].Caption, c.Caption) << c.Answer;
        EXPECT_EQ(host_.Prompts[0].Buttons, c.Caption == FavoritesFailedCaption ? PromptOkRetry : PromptOk);
        EXPECT_EQ(Favorites(), (std::vector<int64_t>{3001, 1001, 2001})) << c.Answer;
        EXPECT_EQ(host_.ServerButtons, (std::vector<bool>{false, true})) << c.Answer;
    }

    // Retry after a reply that was no list asks again; mode 2 then replaces.
    host_.Prompts.clear();
    Sim().Control(store + "&ids=1002&answer=" + EncodeQueryValue(R"({"Code": 1})"));
    host_.Answers = {Platform::mrRetry};
    m_->DownloadFavorites(FavoritesModeReplace);
    ASSERT_TRUE(PromptCount(2));
    EXPECT_EQ(host_.Prompts[0].Caption, FavoritesFailedCaption);
    EXPECT_EQ(host_.Prompts[1].Caption, FavoritesDownloadedCaption);
    EXPECT_EQ(Favorites(), (std::vector<int64_t>{1002}));

    // A request that fails offers the retry too.
    host_.Prompts.clear();
    Sim().Control("/__sim/set?path=/api/game/UserFavoriteGet.aspx&mode=error&code=500&times=1");
    m_->DownloadFavorites(FavoritesModeReplace);
    ASSERT_TRUE(PromptCount(1));
    EXPECT_EQ(host_.Prompts[0].Caption, FavoritesFailedCaption);
    EXPECT_EQ(Favorites(), (std::vector<int64_t>{1002}));
    // The token is a secret of the account.
    EXPECT_FALSE(LogHas("tok&1") || LogHas("tok%261"));
}

TEST_F(PageCallsOnTheSimulator, FavouritesUploadedInBothModes) {
    const std::string store = "/__sim/favorites?uid=7001&token=t";
    const auto stored = [&] { return nlohmann::json::parse(Sim().Control(store))["ids"]; };
    m_->OnWebLogin(7001, "player", "t");
    Sim().Control(store + "&ids=2001");

    // An empty list in mode 1 posts an empty text without asking.
    m_->UploadFavorites(FavoritesModeAdd);
    ASSERT_TRUE(PromptCount(1));
    EXPECT_EQ(host_.Prompts[0].Caption, FavoritesUploadedCaption);
    EXPECT_EQ(stored(), nlohmann::json::array({2001}));
    ASSERT_EQ(Requests("/api/game/UserFavorite.aspx").size(), 1u);
    EXPECT_EQ(Requests("/api/game/UserFavorite.aspx")[0]["query"], "UserID=7001&token=t&ClientVer=1201");
    EXPECT_EQ(Requests("/api/game/UserFavorite.aspx")[0]["method"], "POST");

    // In mode 2 it asks first; cancel sends nothing, continue empties the account's list.
    host_.Prompts.clear();
    host_.Answers = {Platform::mrCancel};
    m_->UploadFavorites(FavoritesModeReplace);
    ASSERT_EQ(host_.Prompts.size(), 1u);
    EXPECT_EQ(host_.Prompts[0].Caption, FavoritesUploadAskCaption);
    EXPECT_EQ(host_.Prompts[0].Buttons, PromptContinueCancel);
    EXPECT_EQ(Requests("/api/game/UserFavorite.aspx").size(), 1u);
    host_.Prompts.clear();
    m_->UploadFavorites(FavoritesModeReplace);
    ASSERT_TRUE(PromptCount(2));
    EXPECT_EQ(host_.Prompts[1].Caption, FavoritesUploadedCaption);
    EXPECT_EQ(stored(), nlohmann::json::array());

    // The local list in its order replaces the account's.
    for (int64_t id : {1002, 1001}) {
        ASSERT_TRUE(games_->AddGame("g", "", 0, gtWebGame, id));
        lists_->AddToFavorites(id);
    }
    host_.Prompts.clear();
    m_->UploadFavorites(FavoritesModeReplace);
    ASSERT_TRUE(PromptCount(1));
    EXPECT_EQ(stored(), nlohmann::json::array({1002, 1001}));

    // An answer with an error code is no success.
    host_.Prompts.clear();
    host_.ServerButtons.clear();
    Sim().Control(store + "&for=put&answer=" + EncodeQueryValue(R"({"Code": -1})"));
    m_->UploadFavorites(FavoritesModeAdd);
    ASSERT_TRUE(PromptCount(1));
    EXPECT_EQ(host_.Prompts[0].Caption, FavoritesFailedCaption);
    EXPECT_EQ(host_.ServerButtons, (std::vector<bool>{false, true}));
}

TEST_F(PageCallsOnTheSimulator, FavouritesWithoutASignInAskToSignIn) {
    m_->OnWebLogin(7001, "player", "t");
    m_->WebLogout();
    EXPECT_FALSE(m_->WebUser().WebLoggedIn);
    EXPECT_EQ(m_->WebUser().WebUserID, 0);
    EXPECT_EQ(m_->WebUser().WebToken, "");
    host_.BoxAnswer = Platform::IDCANCEL;
    m_->DownloadFavorites(FavoritesModeAdd);
    host_.BoxAnswer = Platform::IDOK;
    m_->UploadFavorites(FavoritesModeAdd);
    EXPECT_EQ(host_.Boxes, (std::vector<std::string>{SignInQuestion, SignInQuestion}));
    EXPECT_EQ(host_.LoginDialogs, 1);
    EXPECT_TRUE(host_.ServerButtons.empty());
    EXPECT_TRUE(Requests("/api/game/UserFavoriteGet.aspx").empty());
}

// --- The list of local games ---------------------------------------------------------------

TEST_F(PageCallsOnTheSimulator, TheLocalGameListIsFetchedAgainOnlyByItsRules) {
    constexpr double kNow = 45000.25;
    const fs::path file = fs::path(GetAppDataDir()) / LocalGameListFileName;
    const auto write = [&](const std::string& Root) {
        WriteFile(file,
                  "<?xml version=\"1.0\"?>" + Root + "<app name=\"旧\" id=\"77\" exe=\"old.exe\"/></x>");
    };
    const auto root = [&](const char* Attribute) {
        pugi::xml_document doc;
        doc.load_file(file.c_str());
        return std::string(doc.document_element().attribute(Attribute).as_string());
    };
    struct TCase {
        std::string Root; // empty: no file
        bool Fetch;
        std::string Query;
    };
    const std::vector<TCase> cases = {
        {"", true, "version=0"},
        {"<x version=\"0\" update=\"" + std::to_string(kNow) + "\">", true, "version=0"},
        {"<x version=\"3\" update=\"0\">", true, "version=3"},
        {"<x version=\"3\">", true, "version=3"},
        {"<x version=\"3\" update=\"" + std::to_string(kNow - 9.99) + "\">", false, ""},
        {"<x version=\"3\" update=\"" + std::to_string(kNow - 10) + "\">", true, "version=3"},
    };
    for (const TCase& c : cases) {
        Restart();
        m_->SetPageCallsNowForTesting([&] { return kNow; });
        std::error_code ec;
        fs::remove(file, ec);
        if (!c.Root.empty()) write(c.Root);
        Sim().Control("/__sim/log?clear=1");
        m_->RefreshLocalGameList();
        ASSERT_TRUE(testsupport::PumpUntil([&] { return m_->LocalGamesLoaded(); })) << c.Root;
        const auto asked = Requests("/api/game/GetLocalGameList.aspx");
        ASSERT_EQ(asked.size(), c.Fetch ? 1u : 0u) << c.Root;
        if (!c.Fetch) {
            EXPECT_EQ(root("version"), "3");
            EXPECT_EQ(m_->LocalGames().size(), 1u);
            continue;
        }
        EXPECT_EQ(asked[0]["query"], c.Query) << c.Root;
        // The simulator's list (version 1), stamped with the fetch's date.
        EXPECT_EQ(root("version"), "1") << c.Root;
        EXPECT_DOUBLE_EQ(std::stod(root("update")), kNow) << c.Root;
        ASSERT_EQ(m_->LocalGames().size(), 1u);
        EXPECT_EQ(m_->LocalGames()[0].id, 4001);
        EXPECT_EQ(m_->LocalGames()[0].exe, "MineMaster.exe");
    }

    // A failed fetch keeps the old file, stamps it and loads it.
    Restart();
    m_->SetPageCallsNowForTesting([&] { return kNow; });
    write("<x version=\"3\" update=\"" + std::to_string(kNow - 11) + "\">");
    Sim().Control("/__sim/set?path=/api/game/GetLocalGameList.aspx&mode=error&code=503");
    m_->RefreshLocalGameList();
    ASSERT_TRUE(testsupport::PumpUntil([&] { return m_->LocalGamesLoaded(); }));
    EXPECT_EQ(root("version"), "3");
    EXPECT_DOUBLE_EQ(std::stod(root("update")), kNow);
    ASSERT_EQ(m_->LocalGames().size(), 1u);
    EXPECT_EQ(m_->LocalGames()[0].id, 77);
    // Once per run.
    m_->RefreshLocalGameList();
    EXPECT_EQ(m_->LocalGames().size(), 1u);
}

// --- Group logins ------------------------------------------------------------------------------

TEST_F(PageCallsOnTheSimulator, AGroupOfThreeAccountsStartsThreePlayers500MsApart) {
    struct TAccount {
        std::string Name, Password;
        int32_t UserID;
    };
    const std::vector<TAccount> accounts = {
        {"甲 one", "p&1", 11}, {"b=2", "pw two", 12}, {"c#3", "x+y%", 13}};
    for (const TAccount& a : accounts)
        Sim().Control("/__sim/account?username=" + EncodeQueryValue(a.Name) +
                      "&password=" + EncodeQueryValue(a.Password) + "&varloid=" + std::to_string(a.UserID));
    TUserWebGameGroup group;
    group.SetGroupName("三号组");
    group.SetWebGameID(1001);
    for (const TAccount& a : accounts)
        ASSERT_GE(group.AddAccount(a.Name, a.Password, a.UserID), 0);
    TUserWebGameGroupManager* groups = m_->GetUserWebGameGroupManager();
    ASSERT_NE(groups, nullptr);
    const int index = groups->AddGroup(group);
    const int32_t groupId = groups->GetGroup(index)->GroupID();
    ASSERT_TRUE(m_->ParseGameInfo(Sim().Control("/api/game/GetGameInfo.aspx?id=1001"), 1001));

    // The spacing runs on the tick clock, here across its 32-bit wrap.
    Platform::TScopedFakeClock fake((uint64_t(1) << 32) - 200);
    m_->OpenGroup(groupId);
    ASSERT_TRUE(testsupport::PumpUntil([&] { return Starts().size() == 1; }));
    // The login works on its own copy: deleting the group frees nothing it reads.
    EXPECT_GE(groups->DeleteGroup(groupId), 0);
    for (size_t n = 2; n <= 3; ++n) {
        fake.clock.Advance(GroupLoginSpacingMs - 1);
        // Not a millisecond early (a bounded look, not a wait for something).
        testsupport::PumpUntil([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_EQ(Starts().size(), n - 1);
        fake.clock.Advance(1);
        ASSERT_TRUE(testsupport::PumpUntil([&] { return Starts().size() == n; })) << n;
    }

    const std::vector<std::string> starts = Starts();
    const std::string base = Sim().BaseUrl();
    for (size_t i = 0; i < starts.size(); ++i) {
        TCmdLineParser args(starts[i]);
        EXPECT_EQ(args.GetInt64("gid"), 1001);
        EXPECT_EQ(args.GetInt64("userid"), accounts[i].UserID);
        std::string url;
        args.GetString("url", url);
        ASSERT_EQ(url.rfind(base + "/api/game/Handler.ashx?fun=LoginWebGame&data=", 0), 0u);
        const std::string page = Sim().Control(url.substr(base.size()));
        EXPECT_NE(page.find("登录成功"), std::string::npos) << accounts[i].Name;
        EXPECT_NE(page.find("/webgames/1001/"), std::string::npos);
    }
    const auto records = nlohmann::json::parse(Sim().Control("/__sim/weblog"))["records"];
    ASSERT_EQ(records.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(records[i]["fields"]["username"], accounts[i].Name);
        EXPECT_EQ(records[i]["fields"]["gameid"], "1001");
        EXPECT_EQ(records[i]["fields"]["ok"], true);
    }
    // The addresses carry the passwords.
    EXPECT_FALSE(LogHas("fun=LoginWebGame"));
}

TEST_F(PageCallsOnTheSimulator, AGroupLoginEndsWithTheApplicationObject) {
    TUserWebGameGroup group;
    group.SetWebGameID(1001);
    for (const char* name : {"one", "two"})
        ASSERT_GE(group.AddAccount(name, "pw", 0), 0);
    TUserWebGameGroupManager* groups = m_->GetUserWebGameGroupManager();
    const int32_t groupId = groups->GetGroup(groups->AddGroup(group))->GroupID();
    ASSERT_TRUE(m_->ParseGameInfo(Sim().Control("/api/game/GetGameInfo.aspx?id=1001"), 1001));
    Platform::TScopedFakeClock fake(1000);
    m_->OpenGroup(groupId);
    ASSERT_TRUE(testsupport::PumpUntil([&] { return Starts().size() == 1; }));
    // The thread waits for the next start; the teardown stops it (on a
    // clock that does not move, only its stop flag can end the wait).
    FreeGlobalManager();
    fake.clock.Advance(GroupLoginSpacingMs);
    testsupport::PumpUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(Starts().size(), 1u);
    Make();
}

TEST_F(PageCallsOnTheSimulator, AProtectedGroupOpensOnlyWithItsPassword) {
    TUserWebGameGroup group;
    group.SetWebGameID(1001);
    group.SetOpenPassword("secret");
    ASSERT_GE(group.AddAccount("solo", "pw", 0), 0);
    TUserWebGameGroupManager* groups = m_->GetUserWebGameGroupManager();
    const int32_t groupId = groups->GetGroup(groups->AddGroup(group))->GroupID();
    // Without a record the game is looked up first; the default question
    // (no windows here) refuses.
    m_->OpenGroup(groupId);
    ASSERT_TRUE(testsupport::PumpUntil([&] { return games_->FindGame(1001) != nullptr; }));
    testsupport::PumpUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(Starts().empty());
    EXPECT_EQ(Requests("/api/game/GetGameInfo.aspx").size(), 1u);
}

} // namespace
