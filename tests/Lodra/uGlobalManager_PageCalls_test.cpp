// The application object's page-call rules without the maker's servers: the
// one query encoder and the group-login address, the programs of desktop
// entries (Wine launchers included), the link helper with a test opener, and
// the shortcut scan over a temporary XDG tree (hidden entries, a link loop,
// a linked folder, the first of two matching games, the entry's icon).
#include "GameRoadFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/Base/DateTime.h"
#include "Platform/Base/Text.h"
#include "Platform/Gdip/GdipImage.h"
#include "Platform/Win/Processes.h"
#include "QXMD5.h"
#include "support/Waiting.h"
#include "uGameList.h"
#include "uGameManager.h"
#include "uGameRoadHost.h"
#include "uGlobalFunc.h"
#include "uGlobalManager_PageCalls.h"
#include "uImageManager.h"

using namespace gameroadtest;

namespace {

const auto* const gIsolation = ::testing::AddGlobalTestEnvironment(new TIsolation);

// The value of Name in a query text, as it stands there.
std::string QueryValue(const std::string& Url, const std::string& Name) {
    const std::string key = Name + "=";
    size_t at = Url.find("?" + key);
    if (at == std::string::npos) at = Url.find("&" + key);
    if (at == std::string::npos) return {};
    at += key.size() + 1;
    return Url.substr(at, Url.find('&', at) - at);
}

TEST(PageCallRules, TheQueryEncoderEncodesOnlyWhatChangesTheQuery) {
    struct TCase {
        std::string In, Out;
    };
    const std::vector<TCase> cases = {
        {"plain-name_1.x~", "plain-name_1.x~"},
        {"a&b=c", "a%26b%3Dc"},
        {"100% #1+2 z", "100%25%20%231%2B2%20z"},
        {std::string("t\tn\n\x7f", 5), "t%09n%0A%7F"},
        // Other bytes, UTF-8 and query characters that change nothing, stay.
        {"玩家/?:@!", "玩家/?:@!"},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(EncodeQueryValue(c.In), c.Out) << c.In;
}

TEST(PageCallRules, TheGroupLoginAddressCarriesTheEncipheredPlainTextAndItsDigest) {
    const std::string url = GroupLoginAddress("http://h.example:81", "a&b c", "p=q%+#", 1001);
    ASSERT_EQ(url.rfind("http://h.example:81/api/game/Handler.ashx?fun=LoginWebGame&data=", 0), 0u) << url;
    EXPECT_EQ(QueryValue(url, "clientver"), "1201");
    const std::string data = QueryValue(url, "data");
    EXPECT_EQ(DecryptStrDES(data, GetTextEncryptionIV(), GetTextEncryptionKey()),
              "username=a%26b%20c&password=p%3Dq%25%2B%23&gameid=1001");
    TMD5Digest digest{};
    MD5String(data, digest);
    EXPECT_EQ(QueryValue(url, "md5"), Platform::LowerCase(MD5DigestToStr(digest)));
}

TEST(PageCallRules, TheProgramOfADesktopEntry) {
    setenv("WINEPREFIX", "/pfx", 1);
    struct TCase {
        std::string Target, Arguments;
        bool Ok;
        std::string Program, ProgramArguments;
    };
    const std::vector<TCase> cases = {
        {"/opt/game/run", "-a \"b c\"", true, "/opt/game/run", "-a \"b c\""},
        {"/usr/bin/wine", "/games/x/Game.EXE -w", true, "/games/x/Game.EXE", "-w"},
        {"wine64", "C:\\Games\\Star\\star.exe", true, "/pfx/dosdevices/c:/Games/Star/star.exe", ""},
        {"env", "WINEPREFIX=/home/u/.w LANG=C wine D:\\a.exe \"x y\"", true, "/home/u/.w/dosdevices/d:/a.exe",
         "\"x y\""},
        {"env", "A=1 /opt/tool --go", true, "/opt/tool", "--go"},
        // Wine's starter names the real program only inside the shortcut it opens.
        {"wine", "C:\\windows\\command\\start.exe /Unix /home/u/Game.lnk", false, "", ""},
        {"wine", "", false, "", ""},
        {"env", "A=1", false, "", ""},
    };
    for (const TCase& c : cases) {
        std::string program, arguments;
        EXPECT_EQ(ResolveShortcutProgram(c.Target, c.Arguments, program, arguments), c.Ok)
            << c.Target << " " << c.Arguments;
        EXPECT_EQ(program, c.Program) << c.Arguments;
        EXPECT_EQ(arguments, c.ProgramArguments) << c.Arguments;
    }
    unsetenv("WINEPREFIX");
}

class PageCalls : public GameRoadTest {
protected:
    void SetUp() override {
        GameRoadTest::SetUp();
        m_ = GlobalManager();
    }
    void TearDown() override {
        Platform::SetShellOpenCommandForTesting({});
        GameRoadTest::TearDown();
    }
    TGlobalManager* m_ = nullptr;
};

TEST_F(PageCalls, OpenLinkOpensLodraLinksInTabsAndOnlyWebAddressesInTheShell) {
    const fs::path opener = dir_ / "opener";
    WriteFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$0.out\"\n", fs::perms(0755));
    Platform::SetShellOpenCommandForTesting({opener.string()});
    std::vector<std::string> tabs;
    m_->GameRoadParts().OpenWebTab = [&](const std::string& Name, const std::string& Url, int64_t Id) {
        tabs.push_back(std::to_string(Id) + " " + Name + " " + Url);
    };
    struct TCase {
        std::string Link;
        std::string Tab; // empty: no tab
    };
    const std::vector<TCase> cases = {
        {"LODRA://12|Name|HTTP://Host.example/Path?A=B", "12 Name HTTP://Host.example/Path?A=B"},
        {"lodra://9007199254740993|大游戏|http://a.example/", "9007199254740993 大游戏 http://a.example/"},
        {"Lodra://x|N|http://a.example/", "0 N http://a.example/"},
        {"lodra://12|Name", ""},
        {"see lodra://12|Name|http://a.example/", ""},
        {"file:///etc/passwd", ""},
        {"javascript:alert(1)", ""},
        {"http://", ""},
        {"/usr/bin/xterm", ""},
    };
    for (const TCase& c : cases) {
        tabs.clear();
        m_->OpenLink(c.Link);
        EXPECT_EQ(tabs, c.Tab.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.Tab})
            << c.Link;
    }
    // Only the web addresses reach the opener, one after the other, as given.
    const fs::path out = opener.string() + ".out";
    std::vector<std::string> opened;
    for (const std::string link : {"http://h.example/a", "HTTPS://h.example/B?c=1&d"}) {
        m_->OpenLink(link);
        opened.push_back(link);
        ASSERT_TRUE(testsupport::PumpUntil([&] {
            std::ifstream in(out);
            std::vector<std::string> lines;
            for (std::string line; std::getline(in, line);)
                lines.push_back(line);
            return lines.size() >= opened.size();
        })) << link;
    }
    EXPECT_EQ(ReadText(out), "http://h.example/a\nHTTPS://h.example/B?c=1&d\n");
    EXPECT_TRUE(tabs.empty());
}

class ShortcutScan : public PageCalls {
protected:
    void SetUp() override {
        PageCalls::SetUp();
        desktop_ = TIsolation::root_ / "home" / "Desktop";
        apps_ = TIsolation::root_ / "data" / "applications";
        for (const fs::path& p : {desktop_, apps_}) {
            fs::remove_all(p);
            fs::create_directories(p);
        }
        games_ = dir_ / "games";
        fs::create_directories(games_);
    }
    void Entry(const fs::path& File, const std::string& Exec, const std::string& Icon = "") {
        std::string text = "[Desktop Entry]\nType=Application\nName=x\nExec=" + Exec + "\n";
        if (!Icon.empty()) text += "Icon=" + Icon + "\n";
        WriteFile(File, text);
    }
    void Program(const std::string& Name) { WriteFile(games_ / Name, "#!/bin/sh\n", fs::perms(0755)); }
    void LocalGameList(const std::string& Apps) {
        // A list fetched a day ago: no fetch now.
        WriteFile(fs::path(GetAppDataDir()) / LocalGameListFileName,
                  "<?xml version=\"1.0\"?><LocalGames version=\"2\" update=\"" + std::to_string(kNow - 1) +
                      "\"><Group>" + Apps + "</Group></LocalGames>");
        m_->SetPageCallsNowForTesting([] { return kNow; });
    }
    bool ScanDone() {
        return testsupport::PumpUntil([&] { return m_->RunningShortcutScans() == 0; });
    }
    std::vector<int64_t> LocalList() {
        TGameListManager* lists = m_->GetGameListManager();
        std::vector<int64_t> ids;
        TGameList* list = lists->GetList(lists->GetLocalGamesListID());
        for (int i = 0; list && i < list->Count(); ++i)
            ids.push_back(list->GetItem(i).GameID);
        return ids;
    }

    static constexpr double kNow = 45000.5;
    fs::path desktop_, apps_, games_;
};

TEST_F(ShortcutScan, EntriesOfKnownProgramsBecomeLocalGames) {
    LocalGameList(
        "<app name=\"Alpha\" id=\"501\" exe=\"ALPHA.exe\"/>"
        "<app name=\"Beta\" id=\"502\" exe=\"beta\"/><app name=\"Beta again\" id=\"503\" exe=\"beta\"/>"
        "<app name=\"Hidden\" id=\"504\" exe=\"hid\"/><app name=\"Linked\" id=\"505\" exe=\"gamma\"/>"
        "<app name=\"Gone\" id=\"506\" exe=\"delta\"/><app name=\"No id\" id=\"0\" exe=\"zero\"/>");
    for (const char* name : {"alpha.exe", "beta", "hid", "gamma", "zero"})
        Program(name);
    const fs::path icon = dir_ / "alpha.png";
    const std::vector<uint8_t>& png = DefaultGameImagePng();
    WriteFile(icon, std::string(png.begin(), png.end()));

    Entry(desktop_ / "Alpha.desktop", "wine " + (games_ / "alpha.exe").string() + " -x", icon.string());
    Entry(desktop_ / ".hidden.desktop", (games_ / "hid").string());
    fs::create_directories(desktop_ / ".secret");
    Entry(desktop_ / ".secret" / "hid.desktop", (games_ / "hid").string());
    fs::create_directories(desktop_ / "sub");
    Entry(desktop_ / "sub" / "Beta.DESKTOP", "\"" + (games_ / "beta").string() + "\" --fast \"a b\"");
    // A link back up the tree and a link to a folder elsewhere are not followed.
    fs::create_directory_symlink(desktop_, desktop_ / "sub" / "loop");
    fs::create_directories(dir_ / "elsewhere");
    Entry(dir_ / "elsewhere" / "gamma.desktop", (games_ / "gamma").string());
    fs::create_directory_symlink(dir_ / "elsewhere", apps_ / "linked");
    Entry(apps_ / "delta.desktop", (games_ / "delta").string());
    Entry(apps_ / "zero.desktop", (games_ / "zero").string());
    Entry(apps_ / "readme.txt", (games_ / "beta").string());

    m_->RefreshLocalGameList();
    EXPECT_TRUE(m_->LocalGamesLoaded());
    EXPECT_TRUE(m_->ShortcutScanStarted());
    ASSERT_TRUE(ScanDone());

    EXPECT_EQ(m_->LocalGames().size(), 7u);
    TGameManager* games = m_->GetGameManager();
    const TGameItemPtr alpha = games->FindGame(501);
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(alpha->GameType, gtLocalGame);
    EXPECT_EQ(alpha->GameName, "Alpha");
    EXPECT_EQ(alpha->GamePath, (games_ / "alpha.exe").string());
    EXPECT_EQ(alpha->GameUrl, alpha->GamePath);
    EXPECT_EQ(alpha->CmdString, "-x");
    const TGameItemPtr beta = games->FindGame(502);
    ASSERT_NE(beta, nullptr);
    EXPECT_EQ(beta->CmdString, "--fast \"a b\"");
    for (int64_t id : {503, 504, 505, 506, 0})
        EXPECT_EQ(games->FindGame(id), nullptr) << id;
    EXPECT_EQ(LocalList(), (std::vector<int64_t>{501, 502}));
    // The entry's icon, as a PNG in the image manager's folder.
    Platform::TGPImage saved(m_->GetImageManager()->Folder() + "501.png");
    EXPECT_EQ(saved.GetLastStatus(), Platform::Ok);
    EXPECT_GT(saved.GetWidth(), 0u);
    EXPECT_FALSE(fs::exists(m_->GetImageManager()->Folder() + "502.png"));

    // A new entry is found by the next scan; nothing is listed twice.
    Program("delta");
    m_->RefreshLocalGames();
    ASSERT_TRUE(ScanDone());
    EXPECT_EQ(LocalList(), (std::vector<int64_t>{501, 502, 506}));
}

TEST_F(ShortcutScan, WithoutTheListNoGameIsKnownAndNoScanRuns) {
    // No file, no API host: the fetch fails, and the run goes on without local games.
    m_->RefreshLocalGameList();
    EXPECT_TRUE(m_->LocalGamesLoaded());
    EXPECT_FALSE(m_->LocalGamesDownloading());
    EXPECT_FALSE(m_->ShortcutScanStarted());
    EXPECT_TRUE(m_->LocalGames().empty());
}

} // namespace
