#include "ufmList.h"

#include <algorithm>

#include "Platform/Base/Exceptions.h"
#include "Platform/Vcl/Dialogs.h"
#include "Platform/Vcl/WinApi.h"
#include "uGameList.h"
#include "uGameManager.h"
#include "uPexGraphic.h"
#include "uPexPageNavigator.h"
#include "uPexPanel.h"
#include "uPexPopupMenu.h"
#include "uPexScrollBar.h"
#include "uPexSkins.h"
#include "uPexTreeList.h"
#include "uSliderPanel.h"
#include "ufmGameList.h"

using namespace Platform;

namespace {

constexpr const char* SUnitList = "ufmList";

TMenuItem* AddItem(TComponent* Owner, TPopupMenu* Menu, const std::string& Caption, const std::string& Name,
                   TNotifyEvent Click) {
    auto* item = new TMenuItem(Owner);
    item->SetName(Name);
    item->SetCaption(Caption);
    item->OnClick = std::move(Click);
    Menu->Items()->Add(item);
    return item;
}

TRect ToRect(const TGPRect& R) {
    return Bounds(R.X, R.Y, R.Width, R.Height);
}

TGPRect ToGPRect(const TRect& R) {
    return TGPRect(R.Left, R.Top, R.Width(), R.Height());
}

int ImageWidth(const TGPImage* Image) {
    return Image ? static_cast<int>(Image->GetWidth()) : 0;
}

int ImageHeight(const TGPImage* Image) {
    return Image ? static_cast<int>(Image->GetHeight()) : 0;
}

// The picture at its own size, centred in R.
void DrawCentred(TGPGraphics& G, TGPImage* Image, const TRect& R) {
    if (!Image) return;
    const int w = ImageWidth(Image), h = ImageHeight(Image);
    G.DrawImage(Image, static_cast<float>(R.Left + (R.Width() - w) / 2),
                static_cast<float>(R.Top + (R.Height() - h) / 2), static_cast<float>(w),
                static_cast<float>(h));
}

} // namespace

void RefreshTreeView(TPexTreeList* List, TPexScrollBar*) {
    List->Invalidate();
}

// --- TViewListDatas -----------------------------------------------------------------

bool TViewListDatas::Admits(int Kind, uint8_t GameType) {
    switch (Kind) {
    case kfFlash:
        return GameType == gtFlashGame;
    case kfLocal:
        return GameType == gtClientGame || GameType == gtLocalGame;
    case kfOnline:
        return GameType == gtClientGame2 || GameType == gtWebGame;
    default:
        return GameType >= gtFirst && GameType <= gtLast;
    }
}

void TViewListDatas::Clear() {
    FLines.clear();
    FItems.clear();
}

void TViewListDatas::Add(const ufmList::TNodeData& Item) {
    FItems.push_back(std::make_unique<ufmList::TNodeData>(Item));
}

ufmList::TNodeData* TViewListDatas::Item(int Index) const {
    if (Index < 0 || Index >= Count()) return nullptr;
    return FItems[static_cast<size_t>(Index)].get();
}

ufmList::TNodeData* TViewListDatas::FindGame(int64_t GameID) const {
    for (const auto& item : FItems)
        if (item->GameID == GameID) return item.get();
    return nullptr;
}

void TViewListDatas::BuildLines(int Columns) {
    FLines.clear();
    const size_t columns = static_cast<size_t>(std::max(1, Columns));
    for (const auto& item : FItems) {
        if (!Admits(FKind, item->GameType)) continue;
        if (FLines.empty() || FLines.back()->Items.size() >= columns)
            FLines.push_back(std::make_unique<TLineData>());
        FLines.back()->Items.push_back(item.get());
    }
}

TLineData* TViewListDatas::Line(int Index) const {
    if (Index < 0 || Index >= LineCount()) return nullptr;
    return FLines[static_cast<size_t>(Index)].get();
}

int TViewListDatas::FilteredCount() const {
    return static_cast<int>(std::count_if(
        FItems.begin(), FItems.end(), [this](const auto& item) { return Admits(FKind, item->GameType); }));
}

// --- TfmList --------------------------------------------------------------------------

TfmList::TfmList(TComponent* AOwner, IGameListHost* Host) : TFrame(AOwner), FHost(Host) {
    if (!FHost)
        throw EAssertionFailed(std::string("Assertion failure: a list without its host (") + SUnitList + ")");
    SetName("fmList");
    Skin = new TMessageRedirector(this);
    Skin->SetAttached(this);

    lstGame = new TPexTreeList(this);
    lstGame->SetName("lstGame");
    lstGame->SetParent(this);
    lstGame->SetAlign(alClient);
    lstGame->SetMultiSelect(true);
    lstGame->SetShowButtons(false);
    lstGame->SetShowLines(false);
    lstGame->SetShowCheck(false);
    lstGame->SetShowHint(true);
    lstGame->Font().SetName(ListFontName);
    lstGame->Font().SetHeight(-ListFontPixels);

    // The bar and the navigator's panel lie inside the list: the tiles are
    // laid out for the list's whole width, whatever the bar shows.
    sbVert = new TPexScrollBar(this);
    sbVert->SetName("sbVert");
    sbVert->SetKind(sbVertical);
    sbVert->SetParent(lstGame);
    sbVert->SetAlign(alRight);
    // Set before the list takes the bar: the list scrolls first, then this repaints it.
    sbVert->OnChange = [this](TObject*) { lstGame->Invalidate(); };
    lstGame->SetVScrollBar(sbVert);

    pnlBottom = new TPexPanel(this);
    pnlBottom->SetName("pnlBottom");
    pnlBottom->SetParent(lstGame);
    pnlBottom->SetAlign(alBottom);
    pnlBottom->SetHeight(ListBottomPanelHeight);
    pnlBottom->SetVisible(false);
    pnlBottom->OnResize = [this](TObject*) { PlaceNavigator(); };

    pgcPage = new TPexPageNavigator(this);
    pgcPage->SetName("pgcPage");
    pgcPage->SetParent(pnlBottom);
    pgcPage->SetPage(0, NavigatorPageButtons, 1);
    pgcPage->OnPageIndexChanged = [this](TObject*) { PageIndexChanged(); };

    FTileFont = CreatePixelGPFont(ListFontName, FontStyleRegular, ListFontPixels);
    FHeaderFont = CreatePixelGPFont(ListFontName, FontStyleBold, ListHeaderFontPixels);
    FNameFormat = CreateStringFormat(StringAlignmentCenter, StringTrimmingEllipsisCharacter);
    FNameFormat->SetLineAlignment(StringAlignmentNear);

    lstGame->OnDrawNode = [this](TObject*, TGPGraphics& G, const TGPRect& R, TPexTreeNode* Node, int, int Col,
                                 TDirectState) {
        if (Col < 0) DrawNode(G, R, Node);
    };
    lstGame->OnNodePartHitTest = [this](TObject*, TPexTreeNode* Node, int X, int Y, const TGPRect& Row,
                                        int& Part) { Part = PartAt(Node, X, Y, ToRect(Row)); };
    lstGame->OnNodeFree = [this](TObject*, TPexTreeNode* Node) {
        if (Node == FTopNode) FTopNode = nullptr;
        if (Node == FHeaderNode) FHeaderNode = nullptr;
        if (Node == FNoDataNode) FNoDataNode = nullptr;
        if (Node == FPressedNode) FPressedNode = nullptr;
    };
    lstGame->OnMouseDown = [this](TObject*, TMouseButton Button, TShiftState, int X, int Y) {
        ListMouseDown(Button, X, Y);
    };
    lstGame->OnMouseUp = [this](TObject*, TMouseButton Button, TShiftState, int X, int Y) {
        ListMouseUp(Button, X, Y);
    };
    lstGame->OnMouseMove = [this](TObject*, TShiftState, int X, int Y) { ListMouseMove(X, Y); };
    lstGame->OnGetHint = [this](TObject*, int X, int Y, TPexTreeNode* Node, int Part, std::string& Hint) {
        Hint = PointInDeleteArea(Node, Part, X, Y) ? DeleteHintText : "";
    };
    lstGame->OnSetCursor = [this](TObject*, int X, int Y, TCursor& Cursor) {
        int part = kHitNone;
        TPexTreeNode* node = nullptr;
        lstGame->HitTest(X, Y, part, node);
        if (part == HitSearchArea || TileItem(node, part)) Cursor = crHandPoint;
    };
    lstGame->OnResize = [this](TObject*) { ListResized(); };
    lstGame->OnSkinChange = [this](TObject*, const TSkinItem* Item, bool) { SkinChanged(Item); };
    lstGame->OnSaveSkinSchema = [](TObject*, std::vector<std::string>& Keys) {
        for (const char* key : {HotImageKey, CloseBtnKey, EmptyImageKey, SearchImageKey, NodeReccBackKey,
                                NodeLocalBackKey, NotDataImageKey, NodeBackImageKey, ImageFaceKey})
            Keys.push_back(key);
    };

    CreateMenu();
}

TfmList::~TfmList() {
    FreeSlide();
    // The parts go after this frame's fields: none of their events may reach it.
    lstGame->OnNodeFree = nullptr;
    lstGame->OnDrawNode = nullptr;
    lstGame->OnNodePartHitTest = nullptr;
    lstGame->OnMouseDown = nullptr;
    lstGame->OnMouseUp = nullptr;
    lstGame->OnMouseMove = nullptr;
    lstGame->OnMouseLeave = nullptr;
    lstGame->OnGetHint = nullptr;
    lstGame->OnSetCursor = nullptr;
    lstGame->OnResize = nullptr;
    lstGame->OnSkinChange = nullptr;
    sbVert->OnChange = nullptr;
    pnlBottom->OnResize = nullptr;
    pgcPage->OnPageIndexChanged = nullptr;
}

void TfmList::CreateMenu() {
    pmRight = new TPexPopupMenu(this);
    pmRight->SetName("pmRight");
    const auto gameOfMenu = [this] {
        int64_t game = 0;
        MenuGameType(game);
        return game;
    };
    miGameInfor = AddItem(this, pmRight, "查看游戏介绍", "miGameInfor", [this, gameOfMenu](TObject*) {
        if (const int64_t game = gameOfMenu()) FHost->OpenDownloadInfoPage(game);
    });
    miAddToFavor = AddItem(this, pmRight, "添加到收藏夹", "miAddToFavor", [this, gameOfMenu](TObject*) {
        if (const int64_t game = gameOfMenu()) FHost->AddToFavorites(game);
    });
    miLink = AddItem(this, pmRight, "创建桌面快捷方式", "miLink", [this, gameOfMenu](TObject*) {
        if (const int64_t game = gameOfMenu()) FHost->CreateDesktopShortcut(game);
    });
    miDelete = AddItem(this, pmRight, "删除游戏图标", "miDelete",
                       [this](TObject*) { RemoveItem(static_cast<int64_t>(pmRight->Tag()), false); });
    miDeleteFile =
        AddItem(this, pmRight, "删除图标及本地文件", "miDeleteFile", [this](TObject*) { DeleteFileClick(); });
    miReDown = AddItem(this, pmRight, "重新下载本游戏", "miReDown", [this](TObject*) {
        int64_t game = 0;
        // A local game was installed by the user, not by a package of ours.
        const uint8_t type = MenuGameType(game);
        if (game && type != gtLocalGame && type != gtWebGame) FHost->RedownloadGame(game);
    });
    miAddToGroup = AddItem(this, pmRight, "添加到多开组", "miAddToGroup", [this](TObject*) {
        int64_t game = 0;
        if (MenuGameType(game) == gtWebGame) FHost->ShowAddToGroup(game);
    });
    miAddToGroup->SetVisible(false);
    pmRight->OnPopup = [this](TObject*) { RightMenuPopup(); };
}

uint8_t TfmList::MenuGameType(int64_t& GameID) {
    GameID = 0;
    TGameListManager* lists = FHost->Lists();
    TGameList* list = lists ? lists->GetList(FListID) : nullptr;
    TGameListItem item;
    if (!list || !list->FindItem(static_cast<int64_t>(pmRight->Tag()), item)) return 0;
    GameID = item.GameID;
    return item.Game ? item.Game->GameType : 0;
}

void TfmList::RightMenuPopup() {
    const bool played = FMode == lmPlayed;
    miDelete->SetEnabled(played);
    miDeleteFile->SetEnabled(played);
    miReDown->SetEnabled(played);
    int64_t game = 0;
    const uint8_t type = MenuGameType(game);
    if (type == gtWebGame || type == gtLocalGame) {
        // Neither comes from a package of ours: there is nothing to delete or fetch again.
        miReDown->SetEnabled(false);
        miDeleteFile->SetEnabled(false);
    }
    miAddToGroup->SetEnabled(type == gtWebGame);
}

void TfmList::DeleteFileClick() {
    int64_t game = 0;
    const uint8_t type = MenuGameType(game);
    if (type == gtLocalGame || type == gtWebGame) return;
    const int64_t itemID = static_cast<int64_t>(pmRight->Tag());
    if (Platform::MessageBox(FHost->MainWindow(), DeleteFilesQuestion, DeleteFilesCaption,
                             MB_OKCANCEL | MB_ICONINFORMATION) == IDOK)
        RemoveItem(itemID, true);
}

void TfmList::SkinChanged(const TSkinItem* Item) {
    TGPImage** images[] = {&FHotImage,      &FCloseBtn,     &FEmptyImage,    &FSearchImage, &FNodeReccBack,
                           &FNodeLocalBack, &FNotDataImage, &FNodeBackImage, &FImageFace};
    const char* keys[] = {HotImageKey,     CloseBtnKey,      EmptyImageKey,
                          SearchImageKey,  NodeReccBackKey,  NodeLocalBackKey,
                          NotDataImageKey, NodeBackImageKey, ImageFaceKey};
    for (size_t i = 0; i < std::size(images); ++i) {
        *images[i] = nullptr;
        if (Item) Item->GetImage(keys[i], *images[i]);
    }
    lstGame->Invalidate();
}

// --- Showing ----------------------------------------------------------------------------

void TfmList::ShowList(int64_t ListID, int Mode) {
    FListID = ListID;
    FMode = Mode;
    FAnimate = false;
    try {
        if (Mode >= lmPlayed && Mode <= lmLocal) {
            TGameListItems items;
            TGameListManager* lists = FHost->Lists();
            if (lists && lists->GetListItems(ListID, items) > 0) {
                for (const TGameListItem& item : items)
                    if (!item.Game)
                        throw EAssertionFailed(
                            std::string("Assertion failure: a list item without its game (") + SUnitList +
                            ")");
                FModel.Clear();
                for (const TGameListItem& item : items)
                    FModel.Add(ufmList::TNodeData{item.ItemID, item.GameID, item.Game->GameName,
                                                  FHost->GetGameImage(item.GameID), item.Game->GameType});
                Layout(DefaultTileWidth, Mode, pgcPage->PageIndex());
            }
        } else {
            FListID = 0;
            FMode = lmNothing;
            pgcPage->SetVisible(false);
            pnlBottom->SetVisible(false);
            ShowPage(lmNothing, 0);
        }
    } catch (...) {
        FAnimate = true;
        throw;
    }
    FAnimate = true;
}

void TfmList::SetKind(int Kind) {
    FModel.SetKind(Kind);
    if (FColumns <= 0) return;
    FModel.BuildLines(FColumns);
    const bool animate = FAnimate;
    FAnimate = false;
    Layout(FItemWidth, FMode, 0);
    FAnimate = animate;
}

void TfmList::Layout(int ItemWidth, int Mode, int PageIndex) {
    if (FModel.Count() == 0) return;
    FItemWidth = ItemWidth > 0 ? ItemWidth : DefaultTileWidth;
    const int width = lstGame->Width();
    FColumns = width / FItemWidth;
    if (FColumns <= 0) {
        FColumns = 1;
        FItemWidth = DefaultTileWidth;
    }
    FGap = (width - FItemWidth * FColumns - TileRowReserve) / FColumns;
    FModel.BuildLines(FColumns);

    const int rowHeight = FItemWidth + TileTextBand;
    if (Mode == lmPlayed) {
        const int height = std::max(0, lstGame->Height());
        FRowsPerPage = height / rowHeight;
        if (height % rowHeight >= rowHeight / 2) ++FRowsPerPage;
    } else {
        FRowsPerPage = 1;
    }
    FRowsPerPage = std::max(1, FRowsPerPage);

    const int rows = FModel.LineCount();
    FPages = rows / FRowsPerPage + (rows % FRowsPerPage != 0 ? 1 : 0);
    // Setting the page is no page change of the user's: no slide, and the
    // page is shown below.
    FInLayout = true;
    try {
        pgcPage->SetPage(PageIndex < FPages ? PageIndex : FPages - 1, NavigatorPageButtons,
                         std::max(1, FPages));
    } catch (...) {
        FInLayout = false;
        throw;
    }
    FInLayout = false;
    const bool paged = FPages > 1;
    pnlBottom->SetVisible(paged);
    pgcPage->SetVisible(paged);
    PlaceNavigator();
    ShowPage(Mode, pgcPage->PageIndex());
}

void TfmList::PlaceNavigator() {
    pgcPage->SetBounds(pnlBottom->Width() - pgcPage->Width() - NavigatorRightGap,
                       (pnlBottom->Height() - pgcPage->Height()) / 2, pgcPage->Width(), pgcPage->Height());
}

void TfmList::ShowPage(int Mode, int PageIndex) {
    FMode = Mode;
    if (Mode == lmPlayed) FItemWidth = std::max(FItemWidth, DefaultTileWidth);
    const int height = lstGame->Height();
    const int bottom = pnlBottom->Visible() ? pnlBottom->Height() : 0;
    lstGame->BeginUpdate();
    try {
        lstGame->Clear();
        FDeleteArea = TRect();
        FSearchArea = TRect();
        if (Mode == lmNothing) {
            FTopNode = lstGame->AddNode("", nullptr);
            FTopNode->SetHeight(std::max(1, height - NoDataReserve - bottom));
            FNoDataNode = lstGame->AddNode("", nullptr);
            FNoDataNode->SetHeight(NoDataRowHeight);
        } else {
            if (Mode == lmRecommended || Mode == lmLocal) {
                FTopNode = lstGame->AddNode("", nullptr);
                FTopNode->SetHeight(std::max(1, height - FItemWidth - RecommendedReserve - bottom));
                FHeaderNode = lstGame->AddNode(
                    Mode == lmRecommended ? RecommendedHeaderText : LocalHeaderText, nullptr);
                FHeaderNode->SetHeight(ListHeaderHeight);
            }
            const int first = std::max(0, PageIndex) * FRowsPerPage;
            const int last = std::min(first + FRowsPerPage, FModel.LineCount());
            for (int r = first; r < last; ++r) {
                TPexTreeNode* node = lstGame->AddNode("", nullptr);
                node->SetHeight(FItemWidth + TileTextBand);
                node->Data2 = FModel.Line(r);
            }
        }
    } catch (...) {
        lstGame->EndUpdate();
        throw;
    }
    lstGame->EndUpdate();
}

void TfmList::PageIndexChanged() {
    if (FInLayout) return;
    FreeSlide();
    const int page = pgcPage->PageIndex();
    if (FHost->FastMachine() && Showing() && pgcPage->PageCount() > 1 && FAnimate) {
        std::unique_ptr<TBitmap> old = CreateControlSnapshot(lstGame);
        auto* slide = new TSlidePanel(nullptr);
        FSlide = slide;
        slide->SetColor(ARGBToColor(lstGame->BackColor1));
        slide->OnFinish = [this, slide](TObject*) {
            if (FSlide == slide) FSlide = nullptr;
        };
        const TPoint origin = lstGame->ClientToScreen(TPoint(0, 0));
        slide->Prepare(std::move(old), Bounds(origin.X, origin.Y, lstGame->Width(), lstGame->Height()),
                       pgcPage->PrevPageIndex() < page);
        ShowPage(FMode, page);
        if (FSlide == slide) slide->Start(CreateControlSnapshot(lstGame));
        return;
    }
    ShowPage(FMode, page);
}

void TfmList::FreeSlide() {
    TSlidePanel* slide = FSlide;
    FSlide = nullptr;
    if (!slide) return;
    slide->OnFinish = nullptr;
    delete slide;
}

void TfmList::ListResized() {
    if (FInLayout || !FActive) return;
    if (FModel.Count() > 0) {
        Layout(FItemWidth, FMode, pgcPage->PageIndex());
    } else if (FMode == lmNothing && FNoDataNode) {
        // The empty picture keeps its place at the bottom.
        ShowPage(lmNothing, 0);
    }
}

// --- Changes of the game list ---------------------------------------------------------

void TfmList::ClearHistory() {
    TGameListManager* lists = FHost->Lists();
    TGameList* list = lists ? lists->GetList(FListID) : nullptr;
    if (!list) return;
    // The page's items in the order shown, taken before the update: the
    // update's begin empties this view.
    const int page = pgcPage->Visible() ? pgcPage->PageIndex() : 0;
    std::vector<int64_t> ids;
    const int first = page * FRowsPerPage;
    for (int r = first; r < std::min(first + FRowsPerPage, FModel.LineCount()); ++r)
        for (const ufmList::TNodeData* item : FModel.Line(r)->Items)
            ids.push_back(item->ItemID);
    if (ids.empty()) return;
    const int64_t listID = FListID;
    lists->BeginListUpdate(listID);
    try {
        for (const int64_t id : ids)
            if (const int index = list->IndexOfItem(id); index >= 0) list->Delete(index);
    } catch (...) {
        lists->EndListUpdate(listID);
        throw;
    }
    lists->EndListUpdate(listID);
}

void TfmList::RemoveItem(int64_t ItemID, bool DeleteFiles) {
    TGameListManager* lists = FHost->Lists();
    TGameList* list = lists ? lists->GetList(FListID) : nullptr;
    if (!list) return;
    const int64_t listID = FListID;
    lists->BeginListUpdate(listID);
    try {
        TGameListItem item;
        if (list->FindItem(ItemID, item)) {
            // The files of a local game are the user's own installation.
            if (DeleteFiles && item.Game && item.Game->GameType != gtLocalGame)
                FHost->UninstallGameByID(item.GameID);
            if (const int index = list->IndexOfItem(ItemID); index >= 0) list->Delete(index);
        }
    } catch (...) {
        lists->EndListUpdate(listID);
        throw;
    }
    lists->EndListUpdate(listID);
}

void TfmList::UpdateGameImage(int64_t GameID) {
    ufmList::TNodeData* item = FModel.FindGame(GameID);
    if (!item) return;
    if (TGPImage* image = FHost->ReloadGameImage(GameID)) item->Icon = image;
    lstGame->Invalidate();
}

void TfmList::Clear() {
    lstGame->Clear();
    FModel.Clear();
}

// --- Geometry -------------------------------------------------------------------------------

TRect TfmList::TileRect(const TRect& Row, int Index) const {
    return Bounds(Row.Left + FGap / 2 + Index * (FItemWidth + FGap), Row.Top + TileMarginY, FItemWidth,
                  Row.Height() - 2 * TileMarginY);
}

TRect TfmList::DeleteRect(const TRect& Tile) const {
    if (!FCloseBtn || FMode == lmRecommended) return TRect();
    const int w = ImageWidth(FCloseBtn), h = ImageHeight(FCloseBtn);
    return Bounds(Tile.Right - w, Tile.Top, w, h);
}

TRect TfmList::SearchRect(const TRect& Row) const {
    if (!FSearchImage) return TRect();
    const int w = ImageWidth(FSearchImage), h = ImageHeight(FSearchImage);
    return Bounds(Row.Right - TopAreaInset - w, Row.Bottom - TopAreaInset - h, w, h);
}

int TfmList::PartAt(TPexTreeNode* Node, int X, int Y, const TRect& Row) const {
    if (!Node) return kHitNone;
    if (Node == FTopNode) return SearchRect(Row).Contains(TPoint(X, Y)) ? HitSearchArea : kHitNone;
    const auto* line = static_cast<const TLineData*>(Node->Data2);
    if (!line) return kHitNone;
    const int count = std::min(static_cast<int>(line->Items.size()), FColumns);
    for (int i = 0; i < count; ++i) {
        const TRect cell = Bounds(Row.Left + FGap / 2 + i * (FItemWidth + FGap), Row.Top, FItemWidth,
                                  FItemWidth + TileTextBand);
        if (cell.Contains(TPoint(X, Y))) return i;
    }
    return kHitNone;
}

ufmList::TNodeData* TfmList::TileItem(TPexTreeNode* Node, int Part) const {
    if (!Node || Part < 0 || Part >= FColumns) return nullptr;
    const auto* line = static_cast<const TLineData*>(Node->Data2);
    if (!line || Part >= static_cast<int>(line->Items.size())) return nullptr;
    return line->Items[static_cast<size_t>(Part)];
}

bool TfmList::PointInDeleteArea(TPexTreeNode* Node, int Part, int X, int Y) {
    if (!TileItem(Node, Part)) return false;
    const TRect row = lstGame->GetNodeRect(Node, -1);
    return DeleteRect(TileRect(row, Part)).Contains(TPoint(X, Y));
}

// --- Mouse -------------------------------------------------------------------------------------

void TfmList::ListMouseDown(TMouseButton, int X, int Y) {
    lstGame->HitTest(X, Y, FPressedPart, FPressedNode);
}

void TfmList::ListMouseUp(TMouseButton Button, int X, int Y) {
    int part = kHitNone;
    TPexTreeNode* node = nullptr;
    lstGame->HitTest(X, Y, part, node);
    const bool onPressed = node && node == FPressedNode && part == FPressedPart;
    FPressedNode = nullptr;
    FPressedPart = kHitNone;
    const ufmList::TNodeData* item = TileItem(node, part);
    if (Button == mbLeft) {
        if (item) {
            const int64_t itemID = item->ItemID, gameID = item->GameID;
            if (PointInDeleteArea(node, part, X, Y))
                RemoveItem(itemID, false);
            else if (onPressed)
                FHost->PlayGame(gameID);
        } else if (part == HitSearchArea) {
            FHost->ShowGameCenter();
        }
    } else if (Button == mbRight && item) {
        pmRight->SetTag(static_cast<intptr_t>(item->ItemID));
        TPoint cursor;
        if (!GetCursorPos(cursor)) cursor = lstGame->ClientToScreen(TPoint(X, Y));
        pmRight->Popup(cursor.X, cursor.Y);
    }
}

void TfmList::ListMouseMove(int X, int Y) {
    int part = kHitNone;
    TPexTreeNode* node = nullptr;
    lstGame->HitTest(X, Y, part, node);
    const bool inDelete = PointInDeleteArea(node, part, X, Y);
    if (FInDeleteArea && !inDelete) {
        lstGame->SetHint("");
        Application().CancelHint();
    }
    FInDeleteArea = inDelete;
}

// --- Painting ---------------------------------------------------------------------------------

void TfmList::DrawNode(TGPGraphics& G, const TGPRect& R, TPexTreeNode* Node) {
    const TRect row = ToRect(R);
    G.FillRectangle(TGPSolidBrush(lstGame->BackColor1), R);
    if (Node == FTopNode) {
        if (FMode == lmNothing) return;
        const TRect inset = Rect(row.Left + TopAreaInset, row.Top + TopAreaInset, row.Right - TopAreaInset,
                                 row.Bottom - TopAreaInset);
        DrawCentred(G, FEmptyImage, inset);
        const TRect search = SearchRect(row);
        if (!search.IsEmpty()) {
            G.DrawImage(FSearchImage, ToGPRect(search));
            FSearchArea = search;
        }
        return;
    }
    if (Node == FHeaderNode) {
        TGPImage* image = FMode == lmRecommended ? FNodeReccBack : FNodeLocalBack;
        if (image) {
            G.DrawImage(image, static_cast<float>(row.Left + ListHeaderTextLeft),
                        static_cast<float>(row.Top + (row.Height() - ImageHeight(image)) / 2),
                        static_cast<float>(ImageWidth(image)), static_cast<float>(ImageHeight(image)));
        } else {
            DrawTextGPFont(
                G,
                MakeRectF(static_cast<float>(row.Left + ListHeaderTextLeft), static_cast<float>(row.Top),
                          static_cast<float>(row.Width() - 2 * ListHeaderTextLeft),
                          static_cast<float>(row.Height())),
                *FHeaderFont, StringAlignmentNear, StringTrimmingNone, Node->Text(), lstGame->FontColor);
        }
        return;
    }
    if (Node == FNoDataNode) {
        DrawCentred(G, FNotDataImage, row);
        return;
    }
    if (Node->Data2) DrawTiles(G, row, Node);
}

void TfmList::DrawTiles(TGPGraphics& G, const TRect& Row, TPexTreeNode* Node) {
    const auto* line = static_cast<const TLineData*>(Node->Data2);
    if ((FMode == lmRecommended || FMode == lmLocal) && FNodeBackImage) {
        const int h = ImageHeight(FNodeBackImage);
        G.DrawImage(FNodeBackImage, TGPRect(Row.Left, Row.Bottom - h, Row.Width(), h));
    }
    const bool hotRow = lstGame->HotNode() == Node;
    const int hotPart = lstGame->HotPart();
    const int d = FCloseBtn ? ImageWidth(FCloseBtn) : DefaultDeleteButtonWidth;
    const TGPSolidBrush textBrush(lstGame->FontColor);
    const int count = std::min(static_cast<int>(line->Items.size()), std::max(1, FColumns));
    for (int i = 0; i < count; ++i) {
        const ufmList::TNodeData* item = line->Items[static_cast<size_t>(i)];
        const TRect tile = TileRect(Row, i);
        if (hotRow && hotPart == i) {
            if (FHotImage) G.DrawImage(FHotImage, ToGPRect(tile));
            const TRect del = DeleteRect(tile);
            if (!del.IsEmpty()) G.DrawImage(FCloseBtn, ToGPRect(del));
            FDeleteArea = del;
        }
        const TRect inner =
            Rect(tile.Left + d, tile.Top + d + TileMarginY, tile.Right - d, tile.Bottom - d - TileMarginY);
        const int side = std::min(inner.Width(), inner.Height() - TileTextBand);
        if (item->Icon && side > 2)
            G.DrawImage(item->Icon, TGPRect(inner.Left + (inner.Width() - side) / 2 + 1, inner.Top + 1,
                                            side - 2, side - 2));
        const int bandBottom = inner.Bottom + d / 2;
        G.DrawString(item->Name, *FTileFont,
                     MakeRectF(static_cast<float>(tile.Left), static_cast<float>(bandBottom - TileTextBand),
                               static_cast<float>(tile.Width()), static_cast<float>(TileTextBand)),
                     FNameFormat.get(), textBrush);
    }
}
