// The big list of the user's games on the offscreen platform, over real game
// lists: the layout table (columns, gap, rows per page, pages; a page beyond
// the last; lists narrower than a tile), the kind filter, the parts a point
// hits (tiles, the delete button, the search picture, nothing) and what a
// click there does, the hot tile's picture under the mouse, the context
// menu's enabling and its actions on local games, the history of a page,
// and the slide of a page change on the fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "GameListViewParts.h"
#include "Platform/Base/Tick.h"
#include "Platform/Vcl/Dialogs.h"
#include "support/VclTestApp.h"
#include "uPexPageNavigator.h"
#include "uPexPanel.h"
#include "uPexPopupMenu.h"
#include "uPexScrollBar.h"
#include "uSliderPanel.h"
#include "ufmList.h"

using namespace Platform;
using namespace gamelistview;

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

class BigList : public TViewFixture {
protected:
    void SetUp() override {
        TViewFixture::SetUp();
        frame = new TfmList(form.get(), host.get());
        frame->SetParent(form.get());
        frame->SetBounds(0, 0, 400, 300);
        SkinManager()->RegisterControl(frame, true);
        frame->lstGame->HandleNeeded();
    }
    void TearDown() override {
        SetMessageBoxHandler(nullptr);
        TViewFixture::TearDown();
    }
    int64_t Played() { return FLists->GetMyGamesListID(); }
    // Count games of the type, ids from First on, added to the list in that order.
    std::vector<int64_t> Fill(int64_t ListID, int Count, uint8_t Type, int64_t First) {
        std::vector<int64_t> ids;
        for (int i = 0; i < Count; ++i) {
            Game(First + i, Type);
            ids.push_back(First + i);
        }
        AddTo(ListID, ids);
        return ids;
    }
    TPexTreeList* list() const { return frame->lstGame; }
    TRect RowRect(TPexTreeNode* Node) const { return list()->GetNodeRect(Node, -1); }
    TPexTreeNode* Row(int Index) const { return list()->GetVisibleNode(Index); }
    // The first row of tiles.
    TPexTreeNode* TileRow(int Skip = 0) const {
        for (int i = 0; i < list()->GetVisibleCount(); ++i)
            if (Row(i)->Data2 && Skip-- == 0) return Row(i);
        return nullptr;
    }
    TPoint TileCentre(TPexTreeNode* Node, int Tile) const {
        const TRect t = frame->TileRect(RowRect(Node), Tile);
        return TPoint(t.Left + t.Width() / 2, t.Top + t.Height() / 2);
    }
    int PartAt(const TPoint& P) const {
        int part = 0;
        TPexTreeNode* node = nullptr;
        list()->HitTest(P.X, P.Y, part, node);
        return part;
    }
    void Click(const TPoint& Press, const TPoint& Release) {
        list()->Perform(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(Press.X, Press.Y));
        list()->Perform(WM_LBUTTONUP, 0, MAKELPARAM(Release.X, Release.Y));
    }
    void Click(const TPoint& P) { Click(P, P); }
    int64_t GameOfTile(TPexTreeNode* Node, int Tile) const {
        const ufmList::TNodeData* item = frame->TileItem(Node, Tile);
        return item ? item->GameID : 0;
    }

    TViewSkin skin;
    TfmList* frame = nullptr; // owned by the form
};

} // namespace

TEST_F(BigList, LaysOutColumnsGapRowsAndPagesForTheListsSize) {
    const std::vector<int64_t> ids = Fill(Played(), 25, gtFlashGame, 1000);
    frame->ShowList(Played(), lmPlayed);
    ASSERT_EQ(list()->Width(), 400);
    ASSERT_EQ(list()->Height(), 300);
    EXPECT_EQ(frame->Columns(), 4);
    EXPECT_EQ(frame->Gap(), 10) << "(400 - 352 - 5) div 4";
    EXPECT_EQ(frame->RowsPerPage(), 3) << "300 div 118 = 2, and the remainder 64 reaches half a row";
    EXPECT_EQ(frame->PageTotal(), 3) << "25 items in 4 columns are 7 rows";
    EXPECT_TRUE(frame->pgcPage->Visible());
    EXPECT_EQ(frame->pgcPage->TotalPage(), 3);
    EXPECT_EQ(frame->pgcPage->PageCount(), 3);
    EXPECT_EQ(list()->GetRootCount(), 3);
    EXPECT_EQ(Row(0)->Height(), 118);
    EXPECT_EQ(GameOfTile(Row(0), 0), ids.back()) << "the newest item comes first";
    EXPECT_EQ(frame->pgcPage->Left() + frame->pgcPage->Width(), frame->pnlBottom->Width() - 20);

    // Page index 5 of a three-page list is the last page: its one row of one tile.
    frame->Layout(DefaultTileWidth, lmPlayed, 5);
    EXPECT_EQ(frame->pgcPage->PageIndex(), 2);
    ASSERT_EQ(list()->GetRootCount(), 1);
    EXPECT_EQ(GameOfTile(Row(0), 0), ids.front());
    EXPECT_EQ(frame->TileItem(Row(0), 1), nullptr);

    const struct {
        int Width, Height, ItemWidth;
        int Columns, TileWidth, Gap, RowsPerPage, Pages;
    } cases[] = {
        {400, 300, 88, 4, 88, 10, 3, 3}, {400, 236, 88, 4, 88, 10, 2, 4}, {400, 290, 88, 4, 88, 10, 2, 4},
        {400, 300, 0, 4, 88, 10, 3, 3},  {400, 50, 88, 4, 88, 10, 1, 7},  {400, 300, 100, 4, 100, -1, 2, 4},
        {177, 300, 88, 2, 88, -2, 3, 5}, {60, 300, 88, 1, 88, -33, 3, 9}, {0, 300, 88, 1, 88, -93, 3, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Width) + " x " + std::to_string(c.Height) + ", tiles of " +
                     std::to_string(c.ItemWidth));
        frame->SetBounds(0, 0, c.Width, c.Height);
        frame->Layout(c.ItemWidth, lmPlayed, 0);
        EXPECT_EQ(frame->Columns(), c.Columns);
        EXPECT_EQ(frame->ItemWidth(), c.TileWidth);
        EXPECT_EQ(frame->Gap(), c.Gap);
        EXPECT_EQ(frame->RowsPerPage(), c.RowsPerPage);
        EXPECT_EQ(frame->PageTotal(), c.Pages);
        EXPECT_EQ(frame->pgcPage->Visible(), c.Pages > 1);
        if (c.Width > 0) {
            EXPECT_FALSE(Snapshot(list()).isNull()) << "the page paints";
        }
    }
}

TEST_F(BigList, TheKindFilterShowsItsTypesAndThePagesFollowThem) {
    // Types mixed in the order of adding: 5 Flash, 7 client, 3 client (other), 6 local, 4 web games.
    const std::vector<std::pair<uint8_t, int>> kinds = {{1, 5}, {2, 7}, {3, 3}, {4, 6}, {5, 4}};
    std::vector<int64_t> ids;
    int64_t next = 2000;
    for (int round = 0; round < 7; ++round)
        for (const auto& [type, count] : kinds)
            if (round < count) {
                Game(next, type);
                ids.push_back(next++);
            }
    AddTo(Played(), ids);
    frame->ShowList(Played(), lmPlayed);

    const struct {
        int Kind;
        std::set<uint8_t> Types;
        int Items, Pages;
    } cases[] = {
        {kfAll, {1, 2, 3, 4, 5}, 25, 3}, {kfFlash, {1}, 5, 1},        {kfLocal, {2, 4}, 13, 2},
        {kfOnline, {3, 5}, 7, 1},        {7, {1, 2, 3, 4, 5}, 25, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("filter " + std::to_string(c.Kind));
        frame->pgcPage->SetPageIndex(frame->PageTotal() - 1);
        frame->SetKind(c.Kind);
        EXPECT_EQ(frame->Model().FilteredCount(), c.Items);
        EXPECT_EQ(frame->PageTotal(), c.Pages);
        EXPECT_EQ(frame->pgcPage->PageIndex(), 0) << "a new filter starts at the first page";
        int shown = 0;
        for (int r = 0; r < frame->Model().LineCount(); ++r)
            for (const ufmList::TNodeData* item : frame->Model().Line(r)->Items) {
                EXPECT_EQ(c.Types.count(item->GameType), 1u) << "game " << item->GameID;
                ++shown;
            }
        EXPECT_EQ(shown, c.Items);
        for (uint8_t type = 0; type <= 6; ++type)
            EXPECT_EQ(TViewListDatas::Admits(c.Kind, type), c.Types.count(type) == 1) << "type " << int(type);
    }
}

TEST_F(BigList, PointsHitTilesTheDeleteButtonAndTheSearchPicture) {
    const std::vector<int64_t> ids = Fill(Played(), 6, gtFlashGame, 3000);
    frame->ShowList(Played(), lmPlayed);
    TPexTreeNode* first = TileRow();
    ASSERT_NE(first, nullptr);
    for (int tile = 0; tile < 4; ++tile)
        EXPECT_EQ(PartAt(TileCentre(first, tile)), tile);
    TPexTreeNode* second = TileRow(1);
    EXPECT_EQ(PartAt(TileCentre(second, 1)), 1);
    EXPECT_EQ(PartAt(TileCentre(second, 2)), kHitNone) << "a cell without a game";
    const TRect t0 = frame->TileRect(RowRect(first), 0);
    EXPECT_EQ(PartAt(TPoint(t0.Right + frame->Gap() / 2, t0.Top + 10)), kHitNone) << "the gap between tiles";

    // The delete button on a tile's top-right corner removes the item and plays nothing.
    const TRect t1 = frame->TileRect(RowRect(first), 1);
    const TPoint del(t1.Right - kCloseSize / 2, t1.Top + kCloseSize / 2);
    EXPECT_EQ(PartAt(del), 1) << "the button lies on its tile";
    const int64_t removed = GameOfTile(first, 1);
    EXPECT_TRUE(frame->DeleteRect(t1).Contains(del));
    Click(del);
    EXPECT_EQ(Ids(Played()).find(std::to_string(removed)), std::string::npos);
    EXPECT_TRUE(host->calls.empty());

    // A click on a tile plays its game; a press on one tile released on another does nothing.
    frame->ShowList(Played(), lmPlayed);
    first = TileRow();
    const int64_t played = GameOfTile(first, 0);
    Click(TileCentre(first, 2), TileCentre(first, 0));
    EXPECT_TRUE(host->calls.empty());
    Click(TileCentre(first, 0));
    EXPECT_EQ(host->calls, std::vector<std::string>({"play " + std::to_string(played)}));
    host->calls.clear();
    // A right click opens the menu for the tile's item.
    const TPoint right = TileCentre(first, 3);
    list()->Perform(WM_RBUTTONDOWN, MK_RBUTTON, MAKELPARAM(right.X, right.Y));
    list()->Perform(WM_RBUTTONUP, 0, MAKELPARAM(right.X, right.Y));
    EXPECT_TRUE(frame->pmRight->IsOpen());
    EXPECT_EQ(frame->pmRight->Tag(), ItemOf(Played(), GameOfTile(first, 3)));
    frame->pmRight->CloseMenu();
    EXPECT_TRUE(host->calls.empty());

    // The recommended games: the search picture is part 100 and opens the game centre;
    // their tiles have no delete button.
    const int64_t recommended = FLists->GetRecommendedListID();
    Fill(recommended, 3, gtWebGame, 3100);
    frame->ShowList(recommended, lmRecommended);
    ASSERT_NE(frame->TopAreaNode(), nullptr);
    ASSERT_NE(frame->HeaderNode(), nullptr);
    const TRect search = frame->SearchRect(RowRect(frame->TopAreaNode()));
    ASSERT_FALSE(search.IsEmpty());
    const TPoint searchCentre(search.Left + kSearchSize / 2, search.Top + kSearchSize / 2);
    EXPECT_EQ(PartAt(searchCentre), HitSearchArea);
    const TRect top = RowRect(frame->TopAreaNode());
    EXPECT_EQ(PartAt(TPoint(top.Left + 30, top.Top + 30)), kHitNone);
    const TRect header = RowRect(frame->HeaderNode());
    EXPECT_EQ(PartAt(TPoint(header.Left + 30, header.Top + 10)), kHitNone);
    Click(searchCentre);
    EXPECT_EQ(host->calls, std::vector<std::string>({"game centre"}));
    host->calls.clear();
    TPexTreeNode* tiles = TileRow();
    const TRect rt = frame->TileRect(RowRect(tiles), 0);
    EXPECT_TRUE(frame->DeleteRect(rt).IsEmpty());
    const std::string before = Ids(recommended);
    Click(TPoint(rt.Right - kCloseSize / 2, rt.Top + kCloseSize / 2));
    EXPECT_EQ(host->calls, std::vector<std::string>({"play " + std::to_string(GameOfTile(tiles, 0))}));
    EXPECT_EQ(Ids(recommended), before);
    EXPECT_EQ(PartAt(TPoint(-1, 10)), kHitNone) << "outside the list";
}

TEST_F(BigList, TheTileUnderTheMouseShowsTheHotPictureAndItsDeleteButton) {
    Fill(Played(), 4, gtFlashGame, 4000);
    frame->ShowList(Played(), lmPlayed);
    TPexTreeNode* row = TileRow();
    const TPoint hot = TileCentre(row, 1);
    list()->Perform(WM_MOUSEMOVE, 0, MAKELPARAM(hot.X, hot.Y));
    ASSERT_EQ(list()->HotNode(), row);
    ASSERT_EQ(list()->HotPart(), 1);

    const QImage shot = Snapshot(list());
    ASSERT_FALSE(shot.isNull());
    const TRect t0 = frame->TileRect(RowRect(row), 0), t1 = frame->TileRect(RowRect(row), 1);
    const auto at = [&](int X, int Y) { return static_cast<ARGB>(shot.pixel(X, Y)); };
    EXPECT_EQ(at(t1.Left + 2, t1.Top + 2), kHotColour);
    EXPECT_EQ(at(t0.Left + 2, t0.Top + 2), 0xFFFFFFFFu) << "a tile that is not hot keeps the list's colour";
    EXPECT_EQ(at(t1.Right - kCloseSize / 2, t1.Top + kCloseSize / 2), kCloseColour);
    EXPECT_EQ(at(t0.Right - kCloseSize / 2, t0.Top + kCloseSize / 2), 0xFFFFFFFFu);
    EXPECT_EQ(frame->DeleteArea(), frame->DeleteRect(t1));
    // The picture sits in the tile's upper part, the same in both tiles.
    const int d = kCloseSize;
    const int side = std::min(t0.Width() - 2 * d, t0.Height() - 2 * d - 2 * TileMarginY - TileTextBand);
    const int iconY = t0.Top + d + TileMarginY + side / 2;
    EXPECT_EQ(at(t0.Left + t0.Width() / 2, iconY), kIconColour);
    EXPECT_EQ(at(t1.Left + t1.Width() / 2, iconY), kIconColour);

    // Elsewhere the hot picture goes with the mouse.
    const TPoint other = TileCentre(row, 3);
    list()->Perform(WM_MOUSEMOVE, 0, MAKELPARAM(other.X, other.Y));
    const QImage moved = Snapshot(list());
    EXPECT_EQ(static_cast<ARGB>(moved.pixel(t1.Left + 2, t1.Top + 2)), 0xFFFFFFFFu);
    const TRect t3 = frame->TileRect(RowRect(row), 3);
    EXPECT_EQ(static_cast<ARGB>(moved.pixel(t3.Left + 2, t3.Top + 2)), kHotColour);
}

TEST_F(BigList, TheMenuEnablesByModeAndGameTypeAndSparesLocalGames) {
    Game(5001, gtFlashGame);
    Game(5002, gtClientGame);
    Game(5004, gtLocalGame);
    Game(5005, gtWebGame);
    AddTo(Played(), {5001, 5002, 5004, 5005});
    AddTo(FLists->GetRecommendedListID(), {5001, 5005});
    FLists->AddToLocalGames(5004);

    const struct {
        int Mode;
        int64_t GameID;
        bool Delete, DeleteFile, ReDown, AddToGroup;
    } cases[] = {
        {lmPlayed, 5001, true, true, true, false},         {lmPlayed, 5002, true, true, true, false},
        {lmPlayed, 5004, true, false, false, false},       {lmPlayed, 5005, true, false, false, true},
        {lmRecommended, 5001, false, false, false, false}, {lmRecommended, 5005, false, false, false, true},
        {lmLocal, 5004, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.Mode) + ", game " + std::to_string(c.GameID));
        const int64_t listID = c.Mode == lmPlayed        ? Played()
                               : c.Mode == lmRecommended ? FLists->GetRecommendedListID()
                                                         : FLists->GetLocalGamesListID();
        frame->ShowList(listID, c.Mode);
        frame->pmRight->SetTag(static_cast<intptr_t>(ItemOf(listID, c.GameID)));
        frame->RightMenuPopup();
        EXPECT_EQ(frame->miDelete->Enabled(), c.Delete);
        EXPECT_EQ(frame->miDeleteFile->Enabled(), c.DeleteFile);
        EXPECT_EQ(frame->miReDown->Enabled(), c.ReDown);
        EXPECT_EQ(frame->miAddToGroup->Enabled(), c.AddToGroup);
        EXPECT_TRUE(frame->miGameInfor->Enabled());
    }
    EXPECT_FALSE(frame->miAddToGroup->Visible());

    // The played list again: deleting with the files asks first.
    frame->ShowList(Played(), lmPlayed);
    std::vector<std::string> questions;
    int answer = IDCANCEL;
    SetMessageBoxHandler([&](const TMessageBoxRequest& r) {
        questions.push_back(r.Caption + ": " + r.Text);
        return answer;
    });
    frame->pmRight->SetTag(static_cast<intptr_t>(ItemOf(Played(), 5002)));
    frame->miDeleteFile->Click();
    EXPECT_EQ(questions, std::vector<std::string>({"提示: 是否删除已下载的游戏文件？"}));
    EXPECT_TRUE(host->calls.empty()) << "cancelled";
    answer = IDOK;
    frame->miDeleteFile->Click();
    EXPECT_EQ(host->calls, std::vector<std::string>({"uninstall 5002"}));
    EXPECT_EQ(Ids(Played()), "5001,5004,5005");
    host->calls.clear();
    questions.clear();

    // A local game is the user's own installation: neither its files nor a new download.
    frame->pmRight->SetTag(static_cast<intptr_t>(ItemOf(Played(), 5004)));
    frame->miDeleteFile->Click();
    frame->miReDown->Click();
    frame->RemoveItem(ItemOf(Played(), 5004), true);
    EXPECT_TRUE(questions.empty());
    EXPECT_TRUE(host->calls.empty());
    EXPECT_EQ(Ids(Played()), "5001,5005") << "removing its icon still removes it from the list";

    // The other items act on the item's game.
    frame->pmRight->SetTag(static_cast<intptr_t>(ItemOf(Played(), 5001)));
    for (TMenuItem* item : {frame->miGameInfor, frame->miAddToFavor, frame->miLink, frame->miReDown})
        item->Click();
    frame->pmRight->SetTag(static_cast<intptr_t>(ItemOf(Played(), 5005)));
    frame->miAddToGroup->Click();
    frame->miReDown->Click();
    EXPECT_EQ(host->calls, std::vector<std::string>(
                               {"info 5001", "favor 5001", "link 5001", "redown 5001", "add to group 5005"}));
    frame->miDelete->Click();
    EXPECT_EQ(Ids(Played()), "5001");
}

TEST_F(BigList, ClearingTheHistoryRemovesTheItemsOfTheShownPage) {
    const std::vector<int64_t> ids = Fill(Played(), 25, gtFlashGame, 6000);
    frame->ShowList(Played(), lmPlayed);
    frame->pgcPage->SetPageIndex(1);
    ASSERT_EQ(list()->GetRootCount(), 3);
    std::set<int64_t> page;
    for (int r = 0; r < list()->GetRootCount(); ++r)
        for (int t = 0; t < 4; ++t)
            page.insert(GameOfTile(Row(r), t));
    ASSERT_EQ(page.size(), 12u);
    frame->ClearHistory();
    std::string expected;
    for (const int64_t id : ids)
        if (!page.count(id)) expected += (expected.empty() ? "" : ",") + std::to_string(id);
    EXPECT_EQ(Ids(Played()), expected);
    EXPECT_EQ(page.count(ids[12]), 1u) << "page 1 starts with the 13th newest item";

    // The list again keeps the page: its last row of one item goes.
    frame->ShowList(Played(), lmPlayed);
    ASSERT_EQ(frame->pgcPage->PageIndex(), 1);
    ASSERT_EQ(list()->GetRootCount(), 1);
    const int64_t last = GameOfTile(Row(0), 0);
    frame->ClearHistory();
    EXPECT_EQ(Ids(Played()).find(std::to_string(last)), std::string::npos);
    // One page and no navigator: the page cleared is page 0.
    frame->ShowList(Played(), lmPlayed);
    ASSERT_FALSE(frame->pgcPage->Visible());
    EXPECT_EQ(list()->GetRootCount(), 3);
    frame->ClearHistory();
    EXPECT_EQ(Ids(Played()), "");
}

TEST_F(BigList, TheImageManagersNewPictureReachesItsTile) {
    Fill(Played(), 3, gtFlashGame, 6500);
    frame->ShowList(Played(), lmPlayed);
    TGPBitmap fresh(8, 8);
    host->reloaded = &fresh;
    frame->UpdateGameImage(6501);
    EXPECT_EQ(frame->Model().FindGame(6501)->Icon, &fresh);
    EXPECT_EQ(frame->Model().FindGame(6500)->Icon, host->image);
    host->reloaded = nullptr;
    frame->UpdateGameImage(6500);
    EXPECT_EQ(frame->Model().FindGame(6500)->Icon, host->image) << "no new picture: the old one stays";
}

TEST_F(BigList, WithoutAWindowOfItsOwnTheListStillRangesItsScrollBar) {
    // As in the main window: the list never gets a window handle.
    auto* bare = new TfmList(form.get(), host.get());
    bare->SetParent(form.get());
    bare->SetBounds(0, 300, 400, 300);
    Fill(Played(), 25, gtFlashGame, 6800);
    bare->ShowList(Played(), lmPlayed);
    ASSERT_FALSE(bare->lstGame->HandleAllocated());
    EXPECT_TRUE(bare->sbVert->Visible()) << "three rows of 118 in 300 pixels scroll";
    EXPECT_EQ(bare->sbVert->Max(), 3 * 118);
    EXPECT_EQ(bare->sbVert->Page(), 300);
    bare->sbVert->SetPos(40);
    EXPECT_EQ(bare->lstGame->ScrollY(), 40) << "the bar scrolls the list";
    bare->Layout(DefaultTileWidth, lmPlayed, 2);
    EXPECT_FALSE(bare->sbVert->Visible()) << "the last page's one row fits";
}

namespace {

class PageSlide : public BigList, public ::testing::WithParamInterface<uint64_t> {
protected:
    void SetUp() override {
        clock = std::make_unique<TScopedFakeClock>(GetParam());
        BigList::SetUp();
    }
    void TearDown() override {
        BigList::TearDown();
        Application().ProcessMessages();
        clock.reset();
    }
    std::unique_ptr<TScopedFakeClock> clock;
};

} // namespace

TEST_P(PageSlide, APageChangeSlidesOnlyOnAFastMachineAndTheSlideEndsByItself) {
    Fill(Played(), 25, gtFlashGame, 7000);
    form->Show();
    frame->SetActive(true);
    frame->ShowList(Played(), lmPlayed);
    EXPECT_EQ(frame->SlidePanel(), nullptr) << "filling the list slides nothing";

    frame->pgcPage->SetPageIndex(1);
    EXPECT_EQ(frame->SlidePanel(), nullptr) << "not a fast machine";
    EXPECT_EQ(GameOfTile(Row(0), 0), 7012);

    host->fast = true;
    frame->pgcPage->SetPageIndex(2);
    TSlidePanel* slide = frame->SlidePanel();
    ASSERT_NE(slide, nullptr);
    EXPECT_TRUE(slide->Running());
    EXPECT_TRUE(slide->ToLeft()) << "to a later page the old one leaves to the left";
    EXPECT_EQ(slide->BoundsRect(), Bounds(list()->ClientOrigin().X, list()->ClientOrigin().Y, 400, 300));
    EXPECT_EQ(GameOfTile(Row(0), 0), 7000) << "the new page is in the list under the slide";

    // A page change while it runs frees it; the new one goes the other way.
    frame->pgcPage->SetPageIndex(0);
    slide = frame->SlidePanel();
    ASSERT_NE(slide, nullptr);
    EXPECT_FALSE(slide->ToLeft());
    for (int tick = 0; tick < 60 && frame->SlidePanel(); ++tick) {
        clock->clock.Advance(TSlidePanel::kInterval);
        Application().ProcessMessages();
    }
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return frame->SlidePanel() == nullptr; }))
        << "the panel frees itself and the list forgets it";

    // A layout from a resize moves no page and slides nothing.
    frame->SetBounds(0, 0, 500, 300);
    EXPECT_EQ(frame->SlidePanel(), nullptr);
    EXPECT_EQ(frame->Columns(), 5);
}

INSTANTIATE_TEST_SUITE_P(AcrossTickWraps, PageSlide,
                         ::testing::Values(uint64_t{1000}, (uint64_t{1} << 31) - 70,
                                           (uint64_t{1} << 32) - 70));
