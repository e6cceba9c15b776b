// The favourites side list on the offscreen platform, over real game lists
// and multi-open groups: the six groups and the kind masks (63 with the
// groups, 59 without, and the top bar's buttons), the expansion each group
// keeps, clicks that play and open only while the frame is active, the
// menus, the player told (305) only when a web game leaves the favourites,
// and the sorting of each group's entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "GameListViewParts.h"
#include "support/VclTestApp.h"
#include "uPexButton.h"
#include "uPexPopupMenu.h"
#include "ufmSimpleList.h"

using namespace Platform;
using namespace gamelistview;

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

class SideList : public TViewFixture {
protected:
    void SetUp() override {
        TViewFixture::SetUp();
        frame = new TfmSimpleList(form.get(), host.get());
        frame->SetParent(form.get());
        frame->SetBounds(0, 0, GameListRightWidth, 500);
        frame->lstList->HandleNeeded();
    }
    int64_t Favorites() { return FLists->GetFavoritesListID(); }
    TPexTreeList* list() const { return frame->lstList; }
    // The captions of the headers, each with its number of rows shown.
    std::vector<std::string> Headers() const {
        std::vector<std::string> out;
        for (int i = 0; i < list()->GetRootCount(); ++i) {
            TPexTreeNode* header = list()->GetRootNode(i);
            out.push_back(header->Text() + (header->Expanded() ? " " + std::to_string(header->GetChildCount())
                                                               : " collapsed"));
        }
        return out;
    }
    // The names of a group's entries in order.
    std::vector<std::string> Names(int Group) const {
        std::vector<std::string> out;
        for (const auto& entry : frame->Group(Group).Entries)
            out.push_back(entry->Name);
        return out;
    }
    TPexTreeNode* EntryRow(const std::string& Name) const {
        for (int i = 0; i < list()->GetVisibleCount(); ++i)
            if (TPexTreeNode* n = list()->GetVisibleNode(i); n->GetLevel() == 1 && n->Text() == Name)
                return n;
        return nullptr;
    }
    void Click(TPexTreeNode* Node) {
        const TRect r = list()->GetNodeRect(Node, -1);
        const LPARAM at = MAKELPARAM(r.Left + 30, r.Top + r.Height() / 2);
        list()->Perform(WM_LBUTTONDOWN, MK_LBUTTON, at);
        list()->Perform(WM_LBUTTONUP, 0, at);
    }
    const ufmSimpleList::TNodeData& Entry(int Group, int Index) const {
        return *frame->Group(Group).Entries.at(static_cast<size_t>(Index));
    }

    TfmSimpleList* frame = nullptr; // owned by the form
};

} // namespace

TEST_F(SideList, GroupsByKindWithTheMultiOpenGroupsOnlyForMask63) {
    const int32_t first = AddGroup("三开组", 77);
    const int32_t second = AddGroup("双开组", 0);
    for (const auto& [id, type] : std::vector<std::pair<int64_t, uint8_t>>{{101, gtFlashGame},
                                                                           {102, gtWebGame},
                                                                           {103, gtClientGame},
                                                                           {104, gtClientGame2},
                                                                           {105, gtLocalGame},
                                                                           {106, gtFlashGame},
                                                                           {107, gtWebGame}})
        Game(id, type);
    AddTo(Favorites(), {101, 102, 103, 104, 105, 106, 107});
    Game(108, gtFlashGame);
    AddTo(Favorites(), {108});
    FGames->DeleteGame(108); // an item whose record is gone is left out

    frame->ShowGameList(Favorites(), true);
    EXPECT_EQ(frame->KindMask(), AllGroupsMask);
    EXPECT_EQ(Headers(), std::vector<std::string>({"MINI小游戏 2", "网页游戏 2", "多开组[网页游戏] 2",
                                                   "单机-模拟器 1", "客户端游戏 1", "本地游戏 1"}));
    EXPECT_EQ(Names(0), std::vector<std::string>({"game 106", "game 101"})) << "newest first";
    EXPECT_EQ(Names(MultiOpenGroupIndex), std::vector<std::string>({"三开组", "双开组"}));
    EXPECT_EQ(Entry(MultiOpenGroupIndex, 0).Kind, ekGroup);
    EXPECT_EQ(Entry(MultiOpenGroupIndex, 0).ID, first);
    EXPECT_EQ(Entry(MultiOpenGroupIndex, 0).GameID, 77);
    EXPECT_EQ(Entry(MultiOpenGroupIndex, 1).ID, second);
    EXPECT_EQ(Entry(0, 0).Kind, ekGame);
    EXPECT_EQ(Entry(0, 0).ID, ItemOf(Favorites(), 106));
    EXPECT_EQ(list()->GetRootNode(0)->Height(), GroupHeaderHeight);
    EXPECT_EQ(list()->GetRootNode(0)->GetChild(0)->Height(), GroupEntryHeight);

    const std::vector<std::string> withoutGroups = {"MINI小游戏 2", "网页游戏 2", "单机-模拟器 1",
                                                    "客户端游戏 1", "本地游戏 1"};
    frame->ShowGameList(Favorites(), false);
    EXPECT_EQ(frame->KindMask(), NoMultiOpenMask);
    EXPECT_EQ(Headers(), withoutGroups);
    frame->btnAll->Click();
    EXPECT_EQ(frame->KindMask(), NoMultiOpenMask) << "\"全部\" keeps the groups out";
    EXPECT_EQ(Headers(), withoutGroups);
    frame->btnFlash->Click();
    EXPECT_EQ(Headers(), std::vector<std::string>({"MINI小游戏 2"}));
    frame->btnWebGame->Click();
    EXPECT_EQ(Headers(), std::vector<std::string>({"网页游戏 2"}));
    frame->btnAll->Click();
    EXPECT_EQ(frame->KindMask(), AllGroupsMask);
    EXPECT_EQ(Headers().size(), 6u);

    // An empty list without groups leaves the tree empty.
    FGroups->DeleteGroup(first);
    FGroups->DeleteGroup(second);
    frame->ShowGameList(FLists->GetMyGamesListID(), true);
    EXPECT_EQ(list()->GetRootCount(), 0);
    for (int g = 0; g < SimpleGroupCount; ++g)
        EXPECT_TRUE(frame->Group(g).Entries.empty());
}

TEST_F(SideList, EachGroupKeepsItsExpansionAndBuildsItsRowsWhenOpened) {
    Game(201, gtFlashGame);
    Game(202, gtWebGame);
    AddTo(Favorites(), {201, 202});
    frame->ShowGameList(Favorites(), true);
    ASSERT_EQ(Headers(), std::vector<std::string>({"MINI小游戏 1", "网页游戏 1"}));
    Click(list()->GetRootNode(0));
    EXPECT_EQ(Headers(), std::vector<std::string>({"MINI小游戏 collapsed", "网页游戏 1"}));
    EXPECT_FALSE(frame->Group(0).Expanded);

    frame->ShowGameList(Favorites(), true);
    EXPECT_EQ(Headers(), std::vector<std::string>({"MINI小游戏 collapsed", "网页游戏 1"}));
    EXPECT_FALSE(frame->Group(0).ChildrenBuilt) << "a closed group makes no rows";
    EXPECT_EQ(list()->GetRootNode(0)->GetChildCount(), 0);
    Click(list()->GetRootNode(0));
    EXPECT_EQ(Headers(), std::vector<std::string>({"MINI小游戏 1", "网页游戏 1"}));
    EXPECT_TRUE(frame->Group(0).Expanded);
    Click(list()->GetRootNode(0));
    Click(list()->GetRootNode(0));
    EXPECT_EQ(list()->GetRootNode(0)->GetChildCount(), 1) << "the rows are built once";
}

TEST_F(SideList, ClicksPlayAndOpenOnlyWhileActiveAndTheMenusActOnTheirEntry) {
    const int32_t group = AddGroup("多开", 301);
    Game(301, gtWebGame);
    Game(302, gtFlashGame);
    Game(303, gtLocalGame);
    Game(304, gtClientGame);
    AddTo(Favorites(), {301, 302, 303, 304});
    frame->ShowGameList(Favorites(), true);

    Click(EntryRow("game 302"));
    Click(EntryRow("多开"));
    EXPECT_TRUE(host->calls.empty()) << "an inactive frame opens nothing";
    frame->SetActive(true);
    Click(EntryRow("game 302"));
    Click(EntryRow("多开"));
    EXPECT_EQ(host->calls, std::vector<std::string>({"play 302", "group " + std::to_string(group)}));
    host->calls.clear();
    // A right click opens the menu of the entry's kind, about that entry.
    for (const char* name : {"多开", "game 303"}) {
        const TRect r = list()->GetNodeRect(EntryRow(name), -1);
        const LPARAM at = MAKELPARAM(r.Left + 30, r.Top + r.Height() / 2);
        list()->Perform(WM_RBUTTONDOWN, MK_RBUTTON, at);
        list()->Perform(WM_RBUTTONUP, 0, at);
        EXPECT_EQ(frame->MenuEntry().Name, name);
        TPexPopupMenu* menu = std::string(name) == "多开" ? frame->pmGroup : frame->pmRight;
        EXPECT_TRUE(menu->IsOpen()) << name;
        menu->CloseMenu();
    }
    EXPECT_TRUE(host->calls.empty());

    const struct {
        int64_t GameID;
        bool ReDown;
    } cases[] = {{301, false}, {302, true}, {303, false}, {304, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE("game " + std::to_string(c.GameID));
        const int g = SimpleGroupOfType(FGames->FindGame(c.GameID)->GameType);
        frame->SetMenuEntry(Entry(g, 0));
        frame->RightMenuPopup();
        EXPECT_EQ(frame->miReDown->Enabled(), c.ReDown);
        frame->miReDown->Click();
    }
    EXPECT_EQ(host->calls, std::vector<std::string>({"redown 302", "redown 304"}))
        << "neither a web game nor a local game is downloaded again";
    host->calls.clear();

    frame->SetMenuEntry(Entry(0, 0));
    frame->miGameInfor->Click();
    frame->miCreateLink->Click();
    frame->SetMenuEntry(Entry(MultiOpenGroupIndex, 0));
    frame->miImfor->Click();
    frame->miManager->Click();
    EXPECT_EQ(host->calls, std::vector<std::string>(
                               {"info 302", "link 302", "info 301", "manage " + std::to_string(group)}));
    host->calls.clear();
    FGames->DeleteGame(301);
    frame->miImfor->Click();
    EXPECT_TRUE(host->calls.empty()) << "a group whose game has no record has no page";
    frame->miGroupDelete->Click();
    EXPECT_EQ(FGroups->Count(), 0);
}

TEST_F(SideList, ThePlayerHearsOnlyOfWebGamesLeavingTheFavourites) {
    Game(401, gtWebGame);
    Game(402, gtFlashGame);
    AddTo(Favorites(), {401, 402});
    AddTo(FLists->GetMyGamesListID(), {401});
    frame->ShowGameList(Favorites(), true);
    const ufmSimpleList::TNodeData flash = Entry(0, 0), web = Entry(1, 0);

    frame->RemoveEntry(flash);
    EXPECT_TRUE(host->calls.empty());
    EXPECT_EQ(Ids(Favorites()), "401");
    frame->SetMenuEntry(web);
    frame->miDelete->Click();
    EXPECT_EQ(host->calls, std::vector<std::string>({"305 401"}));
    EXPECT_EQ(Ids(Favorites()), "");
    host->calls.clear();

    // The played list is no list of favourites.
    frame->ShowGameList(FLists->GetMyGamesListID(), true);
    frame->RemoveEntry(Entry(1, 0));
    EXPECT_EQ(Ids(FLists->GetMyGamesListID()), "");
    EXPECT_TRUE(host->calls.empty());
    // A group entry is no item of the list.
    frame->RemoveEntry(ufmSimpleList::TNodeData{ekGroup, 1, 0, "group"});
    EXPECT_TRUE(host->calls.empty());
}

TEST_F(SideList, SortsEachGroupByPlaysOrByTimeOfAdding) {
    const std::vector<std::pair<int64_t, int>> plays = {{501, 3}, {502, 1}, {503, 4}, {504, 2}};
    for (const auto& [id, count] : plays) {
        Game(id, gtFlashGame);
        for (int i = 0; i < count; ++i)
            FGames->IncPlayCount(id);
    }
    // Added a day apart, and not in the order of their plays.
    for (const int64_t id : {503, 501, 504, 502}) {
        AddTo(Favorites(), {id});
        FNow += 1;
    }
    frame->ShowGameList(Favorites(), true);
    EXPECT_EQ(Names(0), std::vector<std::string>({"game 502", "game 504", "game 501", "game 503"}));

    frame->SortItems(sikPlayCount, sioAscending);
    EXPECT_EQ(Names(0), std::vector<std::string>({"game 502", "game 504", "game 501", "game 503"}));
    frame->SortItems(sikPlayCount, sioDescending);
    EXPECT_EQ(Names(0), std::vector<std::string>({"game 503", "game 501", "game 504", "game 502"}));
    frame->SortItems(sikAddTime, sioAscending);
    EXPECT_EQ(Names(0), std::vector<std::string>({"game 503", "game 501", "game 504", "game 502"}));
    frame->SortItems(sikAddTime, sioDescending);
    EXPECT_EQ(Names(0), std::vector<std::string>({"game 502", "game 504", "game 501", "game 503"}));
    frame->SortItems(2, sioAscending);
    EXPECT_EQ(Names(0), std::vector<std::string>({"game 502", "game 504", "game 501", "game 503"}))
        << "another key leaves the order";
    frame->SortItems(sikPlayCount, sioRandom);
    std::vector<std::string> shuffled = Names(0);
    std::sort(shuffled.begin(), shuffled.end());
    EXPECT_EQ(shuffled, std::vector<std::string>({"game 501", "game 502", "game 503", "game 504"}));
    // The tree shows the new order.
    ASSERT_EQ(list()->GetRootCount(), 1);
    EXPECT_EQ(list()->GetRootNode(0)->GetChild(0)->Text(), Names(0).front());
}
