// The frame of "我的游戏" on the offscreen platform, its lists' changes
// reaching it as the application object hands them on: which list the big
// list shows (played, recommended, local, nothing) and the one rescan of
// the local games per run, the favourites going to the side list first (also
// by the frame's message), the groups' changes, the kind buttons, and the
// history button's question.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "GameListViewParts.h"
#include "Platform/Vcl/Dialogs.h"
#include "support/VclTestApp.h"
#include "uPexButton.h"
#include "ufmList.h"
#include "ufmSimpleList.h"

using namespace Platform;
using namespace gamelistview;

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

class GameListFrame : public TViewFixture {
protected:
    void SetUp() override {
        TViewFixture::SetUp();
        fake = host.get();
        frame = new TfmGameList(form.get(), form.get(), std::move(host));
        frame->SetBounds(0, 0, 640, 420);
        FLists->SetOnListChange([this](TGameListManager*, int64_t ListID, uint8_t Kind) {
            GameListChanged(frame, ListID, Kind);
        });
    }
    void TearDown() override {
        FLists->SetOnListChange(nullptr);
        SetMessageBoxHandler(nullptr);
        TViewFixture::TearDown();
    }
    TfmList* big() { return frame->GetListFrame(); }
    TfmSimpleList* side() { return frame->GetSimpleListFrame(); }
    int Rescans() const {
        return static_cast<int>(std::count(fake->calls.begin(), fake->calls.end(), "rescan"));
    }
    // The side list's entries, by name.
    std::vector<std::string> SideNames() {
        std::vector<std::string> out;
        for (int g = 0; g < SimpleGroupCount; ++g)
            for (const auto& entry : side()->Group(g).Entries)
                out.push_back(entry->Name);
        return out;
    }
    void RemoveGame(int64_t ListID, int64_t GameID) {
        TGameList* list = FLists->GetList(ListID);
        FLists->BeginListUpdate(ListID);
        list->Delete(list->IndexOfItem(ItemOf(ListID, GameID)));
        FLists->EndListUpdate(ListID);
    }
    bool KindButtonsEnabled() const {
        return frame->btnAll->Enabled() && frame->btnMini->Enabled() && frame->btnLocal->Enabled() &&
               frame->btnWeb->Enabled();
    }

    TFakeHost* fake = nullptr;
    TfmGameList* frame = nullptr; // owned by the form
};

} // namespace

TEST_F(GameListFrame, TheBigListShowsTheFirstListWithGamesAndRescansOncePerRun) {
    EXPECT_FALSE(big()->Visible());
    EXPECT_FALSE(side()->Visible());
    EXPECT_TRUE(big()->Active());
    EXPECT_TRUE(side()->Active());

    frame->ShowFirstTime();
    EXPECT_TRUE(frame->FirstShown());
    EXPECT_TRUE(big()->Visible());
    EXPECT_TRUE(side()->Visible());
    EXPECT_EQ(big()->Mode(), lmNothing);
    EXPECT_EQ(big()->ListID(), 0);
    EXPECT_NE(big()->NoDataNode(), nullptr);
    EXPECT_EQ(Rescans(), 1);
    EXPECT_FALSE(frame->btnAll->Enabled());
    EXPECT_FALSE(frame->btnClear->Enabled());
    frame->LoadMainList();
    frame->ShowFirstTime();
    EXPECT_EQ(Rescans(), 1) << "the local games are looked for once per run";

    // Each list that gets games takes over as the lists change.
    Game(801, gtLocalGame);
    FLists->AddToLocalGames(801);
    EXPECT_EQ(big()->Mode(), lmLocal);
    EXPECT_EQ(big()->ListID(), FLists->GetLocalGamesListID());
    EXPECT_NE(big()->HeaderNode(), nullptr);
    Game(802, gtWebGame);
    AddTo(FLists->GetRecommendedListID(), {802});
    EXPECT_EQ(big()->Mode(), lmRecommended);
    EXPECT_FALSE(KindButtonsEnabled());
    Game(803, gtFlashGame);
    Game(804, gtClientGame);
    FLists->AddToMyGames(803);
    FLists->AddToMyGames(804);
    EXPECT_EQ(big()->Mode(), lmPlayed);
    EXPECT_EQ(big()->ListID(), FLists->GetMyGamesListID());
    EXPECT_TRUE(KindButtonsEnabled());
    EXPECT_TRUE(frame->btnClear->Enabled());
    EXPECT_EQ(big()->Model().Count(), 2);

    // A filter of the played games does not outlive them.
    frame->btnMini->Click();
    EXPECT_TRUE(frame->btnMini->Checked());
    EXPECT_FALSE(frame->btnAll->Checked());
    EXPECT_EQ(big()->Model().FilteredCount(), 1);
    RemoveGame(FLists->GetMyGamesListID(), 803);
    RemoveGame(FLists->GetMyGamesListID(), 804);
    EXPECT_EQ(big()->Mode(), lmRecommended);
    EXPECT_TRUE(frame->btnAll->Checked());
    EXPECT_EQ(big()->Model().Kind(), kfAll);
    EXPECT_EQ(big()->Model().FilteredCount(), 1) << "the recommended web game is shown";
    EXPECT_EQ(Rescans(), 1);
}

TEST_F(GameListFrame, FavouritesGoToTheSideListAndOtherListsToTheBigList) {
    Game(811, gtFlashGame);
    Game(812, gtWebGame);
    FLists->AddToMyGames(811);
    frame->ShowFirstTime();
    ASSERT_EQ(big()->Mode(), lmPlayed);
    EXPECT_TRUE(SideNames().empty());

    FLists->AddToFavorites(812);
    EXPECT_EQ(SideNames(), std::vector<std::string>({"game 812"}));
    EXPECT_EQ(big()->ListID(), FLists->GetMyGamesListID());
    EXPECT_EQ(big()->Model().Count(), 1) << "the big list still shows the played games";

    // Another list's change leaves the side list on the favourites.
    FLists->AddToMyGames(812);
    EXPECT_EQ(SideNames(), std::vector<std::string>({"game 812"}));
    EXPECT_EQ(big()->Model().Count(), 2);

    // The frame's message does the same as the change event.
    FLists->SetOnListChange(nullptr);
    Game(813, gtFlashGame);
    AddTo(FLists->GetFavoritesListID(), {813});
    EXPECT_EQ(SideNames().size(), 1u);
    frame->Perform(WM_GAMELISTCHANGED, 0, static_cast<LPARAM>(FLists->GetFavoritesListID()));
    EXPECT_EQ(SideNames(), std::vector<std::string>({"game 813", "game 812"}));
    frame->RefreshList(FLists->GetFavoritesListID());
    EXPECT_TRUE(SideNames().empty());
    EXPECT_EQ(big()->Model().Count(), 2) << "emptying the favourites' view leaves the big list";
    frame->RefreshList(FLists->GetMyGamesListID());
    EXPECT_EQ(big()->Model().Count(), 0);
    frame->Perform(WM_GAMELISTCHANGED, 0, static_cast<LPARAM>(FLists->GetMyGamesListID()));
    EXPECT_EQ(big()->Model().Count(), 2);
    EXPECT_TRUE(SideNames().empty()) << "the played list never goes to the side list";

    // A change of the groups rebuilds the side list with them.
    AddGroup("三开组", 812);
    ASSERT_TRUE(fake->groupsChanged);
    fake->groupsChanged();
    EXPECT_EQ(SideNames(), std::vector<std::string>({"game 813", "game 812", "三开组"}));
    EXPECT_EQ(side()->KindMask(), AllGroupsMask);

    // Ids of 0 and below are no lists.
    GameListChanged(frame, 0, lcEndUpdate);
    GameListChanged(nullptr, FLists->GetFavoritesListID(), lcEndUpdate);
    EXPECT_EQ(SideNames().size(), 3u);
}

TEST_F(GameListFrame, TheKindButtonsFilterAndTheHistoryButtonAsksFirst) {
    for (int64_t id = 821; id <= 825; ++id) {
        Game(id, static_cast<uint8_t>(id - 820));
        FLists->AddToMyGames(id);
    }
    frame->ShowFirstTime();
    const struct {
        TPexCheckButton* Button;
        int Kind, Shown;
    } cases[] = {{frame->btnMini, kfFlash, 1},
                 {frame->btnLocal, kfLocal, 2},
                 {frame->btnWeb, kfOnline, 2},
                 {frame->btnAll, kfAll, 5}};
    for (const auto& c : cases) {
        c.Button->Click();
        EXPECT_EQ(big()->Model().Kind(), c.Kind);
        EXPECT_EQ(big()->Model().FilteredCount(), c.Shown);
        for (TPexCheckButton* b : {frame->btnAll, frame->btnMini, frame->btnLocal, frame->btnWeb})
            EXPECT_EQ(b->Checked(), b == c.Button);
    }
    frame->SetKindFilter(9);
    EXPECT_TRUE(frame->btnAll->Checked()) << "values above 3 are all games";
    EXPECT_EQ(big()->Model().FilteredCount(), 5);

    std::vector<std::string> asked;
    int answer = IDCANCEL;
    SetMessageBoxHandler([&](const TMessageBoxRequest& r) {
        asked.push_back(r.Caption + ": " + r.Text);
        return answer;
    });
    frame->btnClear->Click();
    EXPECT_EQ(asked, std::vector<std::string>({"删除记录: 删除本页游戏历史记录吗？"}));
    EXPECT_EQ(Ids(FLists->GetMyGamesListID()), "821,822,823,824,825");
    answer = IDOK;
    frame->btnClear->Click();
    EXPECT_EQ(Ids(FLists->GetMyGamesListID()), "");
    EXPECT_EQ(big()->Mode(), lmNothing) << "with nothing left the list shows so";

    frame->btnFavor->Click();
    EXPECT_EQ(fake->calls.back(), "favourites window");
}
