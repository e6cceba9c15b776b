// What the tests of the game list views share: a catalogue and its game
// lists over a real database in a temporary folder, the multi-open groups,
// a host that records what the views ask of the application, and a skin
// whose list pictures are flat colours that a test can find in a picture.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QImage>

#include "Platform/Base/DateTime.h"
#include "Platform/Base/Paths.h"
#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Gdip/GdipImage.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Vcl/Graphics.h"
#include "Platform/Win/Messages.h"
#include "UserWebGameGroupManager.h"
#include "support/TempDir.h"
#include "uGameList.h"
#include "uGameManager.h"
#include "uPexSkins.h"
#include "uPexTreeList.h"
#include "uQXDbMgr.h"
#include "uSliderPanel.h"
#include "ufmGameList.h"

namespace gamelistview {

namespace fs = std::filesystem;

// The colours of the test skin's pictures.
constexpr Platform::ARGB kHotColour = 0xFF00C000;
constexpr Platform::ARGB kCloseColour = 0xFFE00000;
constexpr Platform::ARGB kSearchColour = 0xFFC000C0;
constexpr Platform::ARGB kIconColour = 0xFF0000E0;
constexpr int kCloseSize = 12;
constexpr int kSearchSize = 20;
// The form the views live in; the skin names it.
constexpr const char* kFormName = "frmGames";

inline void SolidPng(const std::string& File, int W, int H, Platform::ARGB Colour) {
    Platform::TGPBitmap bitmap(W, H);
    {
        Platform::TGPGraphics g(bitmap);
        g.Clear(Colour);
    }
    ASSERT_EQ(bitmap.Save(File, "image/png"), Platform::Ok);
}

// The default skin of the test: the big list's hot picture, delete button
// and search picture in flat colours.
class TViewSkin {
public:
    TViewSkin() {
        const std::string path = FDir / "skin";
        fs::create_directory(path);
        SolidPng(path + "/hot.png", 8, 8, kHotColour);
        SolidPng(path + "/close.png", kCloseSize, kCloseSize, kCloseColour);
        SolidPng(path + "/search.png", kSearchSize, kSearchSize, kSearchColour);
        std::ofstream(path + "/SkinResDef.xml")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<skin version=\"1\" SkinID=\"7\"><Common/><Lodra>"
               "<frmGames><fmList><lstGame HotImage=\"hot.png\" CloseBtn=\"close.png\" "
               "SearchImage=\"search.png\""
               " BackColor1=\"$FFFFFFFF\" FontColor=\"$FF000000\"/></fmList></frmGames></Lodra></skin>";
        SkinManager()->SetDefaultSkin("Lodra", path);
    }
    ~TViewSkin() { FreeSkinManager(); }

private:
    testsupport::TempDir FDir;
    // The clock of the catalogue and the lists (the items' AddTime).
    Platform::TDateTime FNow = Platform::EncodeDateTime(2024, 3, 5, 9, 0, 0, 0);
};

// Records every call as a line of text.
class TFakeHost : public IGameListHost {
public:
    TGameListManager* Lists() override { return lists; }
    TGameManager* Games() override { return games; }
    TUserWebGameGroupManager* Groups() override { return groups; }
    Platform::TGPImage* GetGameImage(int64_t) override { return image; }
    Platform::TGPImage* ReloadGameImage(int64_t GameID) override {
        calls.push_back("reload " + std::to_string(GameID));
        return reloaded;
    }
    bool FastMachine() override { return fast; }
    Platform::HWND MainWindow() override { return 0; }
    void PlayGame(int64_t GameID) override { calls.push_back("play " + std::to_string(GameID)); }
    void CreateDesktopShortcut(int64_t GameID) override { calls.push_back("link " + std::to_string(GameID)); }
    void AddToFavorites(int64_t GameID) override { calls.push_back("favor " + std::to_string(GameID)); }
    void RefreshLocalGames() override { calls.push_back("rescan"); }
    void OpenGroup(int32_t GroupID) override { calls.push_back("group " + std::to_string(GroupID)); }
    void OpenDownloadInfoPage(int64_t GameID) override { calls.push_back("info " + std::to_string(GameID)); }
    void RedownloadGame(int64_t GameID) override { calls.push_back("redown " + std::to_string(GameID)); }
    bool UninstallGameByID(int64_t GameID) override {
        calls.push_back("uninstall " + std::to_string(GameID));
        return true;
    }
    void FavoriteRemoved(int64_t GameID) override { calls.push_back("305 " + std::to_string(GameID)); }
    void ShowGameCenter() override { calls.push_back("game centre"); }
    void ShowFavoritesWindow() override { calls.push_back("favourites window"); }
    void ShowAddToGroup(int64_t GameID) override {
        calls.push_back("add to group " + std::to_string(GameID));
    }
    void ShowGroupManager(int32_t GroupID) override { calls.push_back("manage " + std::to_string(GroupID)); }
    void WatchGroups(std::function<void()> Changed) override { groupsChanged = std::move(Changed); }

    TGameListManager* lists = nullptr;
    TGameManager* games = nullptr;
    TUserWebGameGroupManager* groups = nullptr;
    Platform::TGPImage* image = nullptr;
    Platform::TGPImage* reloaded = nullptr;
    bool fast = false;
    std::vector<std::string> calls;
    std::function<void()> groupsChanged;
};

// A database, the catalogue, the lists (loaded) and the groups in a
// temporary folder, and a form for the views.
class TViewFixture : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::SetPathRootsForTesting(FDir / "prog", FDir / "user/");
        fs::create_directories(FDir / "user");
        FDb = std::make_unique<TQXDatabase>();
        ASSERT_TRUE(FDb->OpenDatabase(FDir / "NBGame.db"));
        FGames = std::make_unique<TGameManager>(FDb.get(), [this] { return FNow; });
        FLists = std::make_unique<TGameListManager>(FDb.get(), FGames.get(), FDir / "user/",
                                                    [this] { return FNow; });
        FLists->LoadLists();
        FGroups = std::make_unique<TUserWebGameGroupManager>(FDir / "NBGroup.bin", "test-guid");
        FIcon = std::make_unique<Platform::TGPBitmap>(64, 64);
        {
            Platform::TGPGraphics g(*FIcon);
            g.Clear(kIconColour);
        }
        host = std::make_unique<TFakeHost>();
        host->lists = FLists.get();
        host->games = FGames.get();
        host->groups = FGroups.get();
        host->image = FIcon.get();
        form = std::make_unique<Platform::TForm>(nullptr);
        form->SetName(kFormName);
        form->SetBounds(0, 0, 800, 600);
    }
    void TearDown() override {
        form.reset();
        FLists.reset();
        FGames.reset();
        FGroups.reset();
        FDb->FlushSQLCache();
        FDb->Close();
        FDb.reset();
        Platform::SetPathRootsForTesting("", "");
    }

    // A record of the type; the name says the id.
    void Game(int64_t GameID, uint8_t Type) {
        ASSERT_TRUE(FGames->AddGame("game " + std::to_string(GameID), "", 0, Type, GameID));
    }
    // Games appended to a list in one update (the last one is the newest).
    void AddTo(int64_t ListID, const std::vector<int64_t>& GameIDs) {
        TGameList* list = FLists->GetList(ListID);
        ASSERT_NE(list, nullptr);
        FLists->BeginListUpdate(ListID);
        for (const int64_t id : GameIDs)
            list->AddGame(id);
        FLists->EndListUpdate(ListID);
    }
    int64_t ItemOf(int64_t ListID, int64_t GameID) {
        TGameList* list = FLists->GetList(ListID);
        for (int i = 0; list && i < list->Count(); ++i)
            if (list->GetItem(i).GameID == GameID) return list->GetItem(i).ItemID;
        return 0;
    }
    std::string Ids(int64_t ListID) {
        TGameList* list = FLists->GetList(ListID);
        return list ? list->IdsText() : "<none>";
    }
    int32_t AddGroup(const std::string& Name, int32_t GameID) {
        TUserWebGameGroup group;
        group.SetGroupName(Name);
        group.SetGameID(GameID);
        const int index = FGroups->AddGroup(group);
        return FGroups->GetGroup(index)->GroupID();
    }

    testsupport::TempDir FDir;
    // The clock of the catalogue and the lists (the items' AddTime).
    Platform::TDateTime FNow = Platform::EncodeDateTime(2024, 3, 5, 9, 0, 0, 0);
    std::unique_ptr<TQXDatabase> FDb;
    std::unique_ptr<TGameManager> FGames;
    std::unique_ptr<TGameListManager> FLists;
    std::unique_ptr<TUserWebGameGroupManager> FGroups;
    std::unique_ptr<Platform::TGPBitmap> FIcon;
    std::unique_ptr<TFakeHost> host;
    std::unique_ptr<Platform::TForm> form;
};

// The picture of a control as it paints itself now.
inline QImage Snapshot(Platform::TWinControl* Control) {
    const std::unique_ptr<Platform::TBitmap> bitmap = CreateControlSnapshot(Control);
    return bitmap ? bitmap->Image().convertToFormat(QImage::Format_ARGB32) : QImage();
}

} // namespace gamelistview
