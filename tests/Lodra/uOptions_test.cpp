#include "uOptions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pugixml.hpp>

namespace {

namespace fs = std::filesystem;

class Options : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lodra_options_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        file = root + "/Lodra.xml";
        desktop = root + "/Desktop/";
        drive = root + "/drive/";
        fs::create_directories(desktop);
        fs::create_directories(drive);
    }
    void TearDown() override { fs::remove_all(root); }

    TOptionFolders Folders() const {
        const std::string d = desktop, r = drive;
        return {[d] { return d; }, [r] { return r; }};
    }
    std::unique_ptr<TOptions> Make() { return std::make_unique<TOptions>(file, Folders()); }
    void WriteFile(const std::string& Text) const { std::ofstream(file, std::ios::binary) << Text; }
    static std::string ReadAll(const std::string& Name) {
        std::ifstream in(Name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Every element below the root as "path=text", attributes as "path@name=value", in file order.
    static std::vector<std::string> Flatten(const std::string& Xml) {
        pugi::xml_document doc;
        EXPECT_TRUE(doc.load_string(Xml.c_str()));
        std::vector<std::string> out;
        struct TWalker : pugi::xml_tree_walker {
            std::vector<std::string>* Out;
            bool for_each(pugi::xml_node& n) override {
                if (n.type() != pugi::node_element) return true;
                std::string path = n.path('/');
                Out->push_back(path + "=" + n.text().get());
                for (pugi::xml_attribute a : n.attributes())
                    Out->push_back(path + "@" + a.name() + "=" + a.value());
                return true;
            }
        } walker;
        walker.Out = &out;
        doc.traverse(walker);
        return out;
    }

    std::string root, file, desktop, drive;
};

TEST_F(Options, MissingFileGivesTheDefaultsAndIsWrittenWithEveryOptionAtTheEnd) {
    auto options = Make();
    const std::string atLoad = ReadAll(file);
    EXPECT_NE(atLoad.find("encoding=\"utf-8\""), std::string::npos);
    EXPECT_EQ(Flatten(atLoad), std::vector<std::string>{"/Options="});

    const TGeneralOption& g = options->General();
    EXPECT_TRUE(g.AutoStart && g.CloseToTray && g.CloseTabTip && g.NotifyExit && g.DownNotify &&
                g.DesktopIcoNotify && g.AutoCreateLink && g.DoToolTip && g.DisableFlashNet);
    EXPECT_EQ(g.StartPage, 1);
    EXPECT_EQ(g.ToolTipTime, 0);
    EXPECT_TRUE(options->Hotkey().BOSSKey.Enable);
    EXPECT_EQ(options->Hotkey().BOSSKey.ShortCut, 32834);
    EXPECT_EQ(options->PathOption().ScreenSavePath(), desktop);
    EXPECT_EQ(options->PathOption().GamePath(), drive + "LodraGames/");
    EXPECT_TRUE(fs::is_directory(drive + "LodraGames"));
    EXPECT_FALSE(options->NetOption().DoSpeedLimit);
    EXPECT_EQ(options->NetOption().DownMaxSpeed, -1);
    EXPECT_EQ(options->NetOption().UpMaxSpeed, -1);

    options.reset();
    const std::string atExit = ReadAll(file);
    EXPECT_EQ(atExit.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u);
    const std::vector<std::string> expected = {
        "/Options=",
        "/Options/General=",
        "/Options/General/AutoStart=True",
        "/Options/General/CloseToTray=True",
        "/Options/General/CloseTabTip=True",
        "/Options/General/NotifyExit=True",
        "/Options/General/StartPage=1",
        "/Options/General/DownNotify=True",
        "/Options/General/DesktopIcoNotify=True",
        "/Options/General/AutoCreateLink=True",
        "/Options/General/DoToolTip=True",
        "/Options/General/ToolTipTime=0",
        "/Options/General/DisableFlashNet=True",
        "/Options/Hotkey=",
        "/Options/Hotkey/BOSSKey=",
        "/Options/Hotkey/BOSSKey@enable=1",
        "/Options/Hotkey/BOSSKey@shortcut=32834",
        "/Options/PathOption=",
        "/Options/PathOption/ScreenSavePath=" + desktop,
        "/Options/PathOption/GamePath=" + drive + "LodraGames/",
        "/Options/NetOption=",
        "/Options/NetOption/DoSpeedLimit=False",
        "/Options/NetOption/DownMaxSpeed=-1",
        "/Options/NetOption/UpMaxSpeed=-1",
    };
    EXPECT_EQ(Flatten(atExit), expected);
}

TEST_F(Options, EveryOptionRoundTrips) {
    const std::string games = root + "/游戏 目录/";
    const std::string shots = root + "/shots/";
    {
        auto options = Make();
        TGeneralOption& g = options->General();
        g.AutoStart = g.CloseToTray = g.CloseTabTip = g.NotifyExit = g.DownNotify = false;
        g.DesktopIcoNotify = g.AutoCreateLink = g.DoToolTip = g.DisableFlashNet = false;
        g.StartPage = 0;
        g.ToolTipTime = 5;
        options->Hotkey().BOSSKey = {false, static_cast<uint16_t>(scCtrl | scShift | 'K')};
        ASSERT_TRUE(options->PathOption().SetGamePath(games));
        ASSERT_TRUE(options->PathOption().SetScreenSavePath(shots));
        options->NetOption().DoSpeedLimit = true;
        options->NetOption().DownMaxSpeed = 512;
        options->NetOption().UpMaxSpeed = 64;
    }
    auto options = Make();
    const TGeneralOption& g = options->General();
    EXPECT_FALSE(g.AutoStart || g.CloseToTray || g.CloseTabTip || g.NotifyExit || g.DownNotify ||
                 g.DesktopIcoNotify || g.AutoCreateLink || g.DoToolTip || g.DisableFlashNet);
    EXPECT_EQ(g.StartPage, 0);
    EXPECT_EQ(g.ToolTipTime, 5);
    EXPECT_FALSE(options->Hotkey().BOSSKey.Enable);
    EXPECT_EQ(options->Hotkey().BOSSKey.ShortCut, 0x6000 | 'K');
    EXPECT_EQ(options->PathOption().GamePath(), games);
    EXPECT_EQ(options->PathOption().ScreenSavePath(), shots);
    EXPECT_TRUE(options->NetOption().DoSpeedLimit);
    EXPECT_EQ(options->NetOption().DownMaxSpeed, 512);
    EXPECT_EQ(options->NetOption().UpMaxSpeed, 64);
}

TEST_F(Options, MissingOptionsInsideAGroupTakeTheirOwnDefaults) {
    struct TCase {
        const char* Xml;
        bool DoSpeedLimit;
        int DownMaxSpeed;
        bool BossEnable;
        int BossShortCut;
        bool AutoStart;
        int StartPage;
    };
    const TCase cases[] = {
        // Only a group, no options.
        {"<Options><NetOption/><Hotkey/><General/></Options>", true, -1, true, 32834, true, 1},
        {"<Options><NetOption><DownMaxSpeed>100</DownMaxSpeed></NetOption></Options>", true, 100, true, 32834,
         true, 1},
        {"<Options><NetOption><DoSpeedLimit>False</DoSpeedLimit></NetOption></Options>", false, -1, true,
         32834, true, 1},
        // "BOSSKey" without "enable" is disabled; without "shortcut" it is Alt+B.
        {"<Options><Hotkey><BOSSKey/></Hotkey></Options>", false, -1, false, 32834, true, 1},
        {"<Options><Hotkey><BOSSKey shortcut=\"16449\"/></Hotkey></Options>", false, -1, false, 16449, true,
         1},
        {"<Options><Hotkey><BOSSKey enable=\"1\"/></Hotkey></Options>", false, -1, true, 32834, true, 1},
        {"<Options><Hotkey><BOSSKey enable=\"0\" shortcut=\"99999\"/></Hotkey></Options>", false, -1, false,
         32834, true, 1},
        // Values in other spellings, and values that do not read.
        {"<Options><General><AutoStart>false</AutoStart><StartPage>0</StartPage></General></Options>", false,
         -1, true, 32834, false, 0},
        {"<Options><General><AutoStart> 0 </AutoStart><StartPage>x</StartPage></General></Options>", false,
         -1, true, 32834, false, 1},
        {"<Options><General><AutoStart>maybe</AutoStart><StartPage></StartPage></General></Options>", false,
         -1, true, 32834, true, 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Xml);
        WriteFile(std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>") + c.Xml);
        auto options = Make();
        EXPECT_EQ(options->NetOption().DoSpeedLimit, c.DoSpeedLimit);
        EXPECT_EQ(options->NetOption().DownMaxSpeed, c.DownMaxSpeed);
        EXPECT_EQ(options->NetOption().UpMaxSpeed, -1);
        EXPECT_EQ(options->Hotkey().BOSSKey.Enable, c.BossEnable);
        EXPECT_EQ(options->Hotkey().BOSSKey.ShortCut, c.BossShortCut);
        EXPECT_EQ(options->General().AutoStart, c.AutoStart);
        EXPECT_EQ(options->General().StartPage, c.StartPage);
        EXPECT_TRUE(options->General().CloseToTray);
        options.reset();
        fs::remove(file);
    }
}

TEST_F(Options, FileThatDoesNotReadIsKeptAsBadAndTheDefaultsAreUsed) {
    const std::string cases[] = {
        "<Options><General><AutoStart>False</AutoStart>",                       // cut short
        "\x01\x02 binary \xFF\xFE",                                             // not XML
        "<Settings><General><AutoStart>False</AutoStart></General></Settings>", // not ours
    };
    std::ofstream(file + ".bad") << "an older bad file";
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        WriteFile(text);
        auto options = Make();
        EXPECT_EQ(ReadAll(file + ".bad"), text);
        EXPECT_TRUE(options->General().AutoStart);
        EXPECT_FALSE(options->NetOption().DoSpeedLimit);
        // The file is a fresh one again.
        EXPECT_EQ(Flatten(ReadAll(file)), std::vector<std::string>{"/Options="});
        options.reset();
        EXPECT_EQ(Flatten(ReadAll(file)).size(), 24u);
    }
}

TEST_F(Options, SaveThatCannotWriteLeavesTheOldFile) {
    // Too long a name for the temporary file beside it, while the file itself can exist.
    file = root + "/" + std::string(246, 'L') + ".xml";
    const std::string old =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><Options><General><StartPage>0</StartPage>"
        "</General></Options>";
    WriteFile(old);
    auto options = Make();
    EXPECT_EQ(options->General().StartPage, 0);
    options->General().StartPage = 1;
    EXPECT_FALSE(options->Save());
    options.reset();
    EXPECT_EQ(ReadAll(file), old);
}

TEST_F(Options, FoldersThatCannotBeUsedFallBackToTheirDefaults) {
    const std::string blocker = root + "/a-file";
    std::ofstream(blocker) << "x";
    const std::string existing = root + "/existing/";
    fs::create_directories(existing);
    const std::string creatable = root + "/new/deeper/";

    struct {
        std::string Stored;
        std::string Game;  // as loaded for "GamePath"
        std::string Shots; // as loaded for "ScreenSavePath"
    } cases[] = {
        {existing, existing, existing},
        {creatable, creatable, creatable},
        {blocker + "/sub/", drive + "LodraGames/", desktop},
        {"D:\\LodraGames\\", drive + "LodraGames/", desktop},
        {"relative/folder/", drive + "LodraGames/", desktop},
        {"", drive + "LodraGames/", desktop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Stored);
        pugi::xml_document doc;
        pugi::xml_node paths = doc.append_child("Options").append_child("PathOption");
        paths.append_child("ScreenSavePath").text().set(c.Stored.c_str());
        paths.append_child("GamePath").text().set(c.Stored.c_str());
        doc.save_file(file.c_str());
        auto options = Make();
        EXPECT_EQ(options->PathOption().GamePath(), c.Game);
        EXPECT_EQ(options->PathOption().ScreenSavePath(), c.Shots);
        EXPECT_TRUE(fs::is_directory(c.Game));
        options.reset();
        fs::remove(file);
    }
    EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(Options, FolderSettersKeepTheOldFolderWhenTheNewOneCannotBeUsed) {
    auto options = Make();
    const std::string blocker = root + "/a-file";
    std::ofstream(blocker) << "x";
    const std::string games = root + "/games/";
    ASSERT_TRUE(options->PathOption().SetGamePath(games));
    EXPECT_TRUE(fs::is_directory(games));
    for (const std::string& bad : {blocker + "/sub/", std::string(), std::string("games/")}) {
        EXPECT_FALSE(options->PathOption().SetGamePath(bad)) << bad;
        EXPECT_FALSE(options->PathOption().SetScreenSavePath(bad)) << bad;
    }
    EXPECT_EQ(options->PathOption().GamePath(), games);
    EXPECT_EQ(options->PathOption().ScreenSavePath(), desktop);
}

} // namespace
