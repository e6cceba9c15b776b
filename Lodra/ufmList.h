// The big list of the games of the user (the left side of "我的游戏"): the
// games of one game list as tiles with picture and name, row by row in the
// tree list lstGame, page by page with a page navigator and a sliding page
// change, with a context menu per tile. The model TViewListDatas keeps every
// item, the kind filter and the rows the filtered items make.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Gdip/GdipImage.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Vcl/Menus.h"
#include "uPexControls.h"

class IGameListHost;
class TMessageRedirector;
class TPexTreeList;
class TPexTreeNode;
class TPexScrollBar;
class TPexPanel;
class TPexPageNavigator;
class TPexPopupMenu;
class TSlidePanel;

// --- Constants ---------------------------------------------------------------------

// What the list shows.
constexpr int lmPlayed = 0;      // the played games
constexpr int lmRecommended = 1; // the recommended games
constexpr int lmLocal = 2;       // the games of this computer
constexpr int lmNothing = 3;     // nothing to show

// Kind filter values (the buttons of the frame above the list).
constexpr int kfAll = 0;
constexpr int kfFlash = 1;
constexpr int kfLocal = 2;
constexpr int kfOnline = 3;

// Tiles: the width (and its minimum), the name band under the picture, the
// margin of a tile inside its row, the room the rows leave at the right.
constexpr int DefaultTileWidth = 88;
constexpr int TileTextBand = 30;
constexpr int TileMarginY = 7;
constexpr int TileRowReserve = 5;
// The delete button's width when the skin has no "CloseBtn".
constexpr int DefaultDeleteButtonWidth = 15;
// Rows of the recommended and local modes and of the empty list.
constexpr int ListHeaderHeight = 30;
constexpr int RecommendedReserve = 60;
constexpr int NoDataRowHeight = 118;
constexpr int NoDataReserve = 148;
constexpr int TopAreaInset = 20;
constexpr int ListHeaderTextLeft = 20;
// The bottom panel with the navigator, which shows three page buttons and
// keeps this far from the panel's right edge.
constexpr int ListBottomPanelHeight = 30;
constexpr int NavigatorPageButtons = 3;
constexpr int NavigatorRightGap = 20;
// The part the hit test gives the search picture of the top area.
constexpr int HitSearchArea = 100;

// Fonts of the tiles and of the header text.
constexpr const char* ListFontName = "宋体";
constexpr int ListFontPixels = 12;
constexpr int ListHeaderFontPixels = 20;

// Texts.
constexpr const char* RecommendedHeaderText = "热门游戏推荐";
constexpr const char* LocalHeaderText = "这台电脑上的游戏";
constexpr const char* DeleteHintText = "删除";
constexpr const char* DeleteFilesQuestion = "是否删除已下载的游戏文件？";
constexpr const char* DeleteFilesCaption = "提示";

// Skin keys of lstGame.
constexpr const char* HotImageKey = "HotImage";
constexpr const char* CloseBtnKey = "CloseBtn";
constexpr const char* EmptyImageKey = "EmptyImage";
constexpr const char* SearchImageKey = "SearchImage";
constexpr const char* NodeReccBackKey = "NodeReccBack";
constexpr const char* NodeLocalBackKey = "NodeLocalBack";
constexpr const char* NotDataImageKey = "NotDataImage";
constexpr const char* NodeBackImageKey = "NodeBackImage";
constexpr const char* ImageFaceKey = "ImageFace";

// Repaints a tree list. The tree list repaints itself and keeps its scroll
// bar's range with or without a window of its own; kept for the callers
// that still ask for it.
void RefreshTreeView(TPexTreeList* List, TPexScrollBar* Bar);

// --- The model -----------------------------------------------------------------------

namespace ufmList {

// One item of the list as the view shows it.
struct TNodeData {
    int64_t ItemID = 0;
    int64_t GameID = 0;
    std::string Name;
    Platform::TGPImage* Icon = nullptr; // owned by the image manager
    uint8_t GameType = 0;
};

} // namespace ufmList

// One row of tiles: the items it shows, in order.
struct TLineData {
    std::vector<ufmList::TNodeData*> Items;
};

class TViewListDatas {
public:
    // Whether the filter value admits the game type (values outside 1..3 admit every type).
    static bool Admits(int Kind, uint8_t GameType);

    void Clear();
    void Add(const ufmList::TNodeData& Item);
    int Count() const { return static_cast<int>(FItems.size()); }
    ufmList::TNodeData* Item(int Index) const;
    ufmList::TNodeData* FindGame(int64_t GameID) const;

    int Kind() const { return FKind; }
    // The rows are stale until BuildLines.
    void SetKind(int Kind) { FKind = Kind; }
    // Regroups the admitted items into rows of Columns (at least 1) items.
    void BuildLines(int Columns);
    int LineCount() const { return static_cast<int>(FLines.size()); }
    TLineData* Line(int Index) const;
    int FilteredCount() const;

private:
    std::vector<std::unique_ptr<ufmList::TNodeData>> FItems;
    std::vector<std::unique_ptr<TLineData>> FLines;
    int FKind = kfAll;
};

// --- The frame ------------------------------------------------------------------------

class TfmList : public Platform::TFrame {
public:
    // Host: what the list reads and calls (the frame's owner keeps it alive).
    TfmList(Platform::TComponent* AOwner, IGameListHost* Host);
    ~TfmList() override;

    // Modes lmPlayed to lmLocal show the list's items (nothing changes when
    // it has none); lmNothing shows the empty picture.
    void ShowList(int64_t ListID, int Mode);
    // The filter of the tiles; once the columns are known the rows are
    // rebuilt and page 0 is shown.
    void SetKind(int Kind);
    // Columns, gap, rows per page and pages for the list's size; then the
    // page (the last one when PageIndex lies beyond it). Nothing without items.
    void Layout(int ItemWidth, int Mode, int PageIndex);
    void ShowPage(int Mode, int PageIndex);
    // Removes the items shown on the current page from the game list.
    void ClearHistory();
    // Removes the item from the game list; with DeleteFiles the game's files go too.
    void RemoveItem(int64_t ItemID, bool DeleteFiles);
    // The tile of the game takes the picture the image manager loads again.
    void UpdateGameImage(int64_t GameID);
    // Tree and model emptied.
    void Clear();

    // Set by the owner: resizing re-lays out the tiles only while it is on.
    bool Active() const { return FActive; }
    void SetActive(bool Value) { FActive = Value; }

    int64_t ListID() const { return FListID; }
    int Mode() const { return FMode; }
    int ItemWidth() const { return FItemWidth; }
    int Columns() const { return FColumns; }
    int Gap() const { return FGap; }
    int RowsPerPage() const { return FRowsPerPage; }
    int PageTotal() const { return FPages; }
    TViewListDatas& Model() { return FModel; }
    bool AnimationAllowed() const { return FAnimate; }
    TSlidePanel* SlidePanel() const { return FSlide; }

    // --- Geometry of a row (list client coordinates).
    Platform::TRect TileRect(const Platform::TRect& Row, int Index) const;
    // The delete button's place on a tile (empty without the "CloseBtn" image).
    Platform::TRect DeleteRect(const Platform::TRect& Tile) const;
    // Where the search picture of a top-area row lies (empty without it).
    Platform::TRect SearchRect(const Platform::TRect& Row) const;
    // The part of a row at a point: a tile index, HitSearchArea, or kHitNone.
    int PartAt(TPexTreeNode* Node, int X, int Y, const Platform::TRect& Row) const;
    // Where the delete button and the search picture were last drawn.
    const Platform::TRect& DeleteArea() const { return FDeleteArea; }
    const Platform::TRect& SearchArea() const { return FSearchArea; }
    // The item of a row's tile, nullptr for none.
    ufmList::TNodeData* TileItem(TPexTreeNode* Node, int Part) const;
    // The rows of the tree that show special content.
    TPexTreeNode* TopAreaNode() const { return FTopNode; }
    TPexTreeNode* HeaderNode() const { return FHeaderNode; }
    TPexTreeNode* NoDataNode() const { return FNoDataNode; }

    // What pmRight's OnPopup sets for the item of its Tag.
    void RightMenuPopup();
    // The page navigator's change (what a click on it runs).
    void PageIndexChanged();

    // Form parts.
    TPexTreeList* lstGame = nullptr;
    TPexScrollBar* sbVert = nullptr;
    TPexPanel* pnlBottom = nullptr;
    TPexPageNavigator* pgcPage = nullptr;
    TMessageRedirector* Skin = nullptr;
    TPexPopupMenu* pmRight = nullptr;
    Platform::TMenuItem* miGameInfor = nullptr;
    Platform::TMenuItem* miAddToFavor = nullptr;
    Platform::TMenuItem* miLink = nullptr;
    Platform::TMenuItem* miDelete = nullptr;
    Platform::TMenuItem* miDeleteFile = nullptr;
    Platform::TMenuItem* miReDown = nullptr;
    Platform::TMenuItem* miAddToGroup = nullptr;

private:
    void CreateMenu();
    void SkinChanged(const TSkinItem* Item);
    void DrawNode(Platform::TGPGraphics& G, const Platform::TGPRect& R, TPexTreeNode* Node);
    void DrawTiles(Platform::TGPGraphics& G, const Platform::TRect& Row, TPexTreeNode* Node);
    void ListMouseDown(Platform::TMouseButton Button, int X, int Y);
    void ListMouseUp(Platform::TMouseButton Button, int X, int Y);
    void ListMouseMove(int X, int Y);
    void ListResized();
    void PlaceNavigator();
    void FreeSlide();
    // The record's type of the menu's item (0 when there is none).
    uint8_t MenuGameType(int64_t& GameID);
    void DeleteFileClick();
    bool PointInDeleteArea(TPexTreeNode* Node, int Part, int X, int Y);

    IGameListHost* const FHost;
    int64_t FListID = 0;
    int FMode = lmNothing;
    int FItemWidth = DefaultTileWidth;
    int FColumns = 0;
    int FGap = 0;
    int FRowsPerPage = 1;
    int FPages = 0;
    TViewListDatas FModel;
    TPexTreeNode* FTopNode = nullptr;
    TPexTreeNode* FHeaderNode = nullptr;
    TPexTreeNode* FNoDataNode = nullptr;
    TPexTreeNode* FPressedNode = nullptr;
    int FPressedPart = -5;
    Platform::TRect FDeleteArea;
    Platform::TRect FSearchArea;
    bool FInDeleteArea = false;
    bool FActive = false;
    bool FAnimate = true;
    bool FInLayout = false;
    TSlidePanel* FSlide = nullptr; // frees itself; forgotten by its finish event

    // Skin images, owned by the skin manager.
    Platform::TGPImage* FHotImage = nullptr;
    Platform::TGPImage* FCloseBtn = nullptr;
    Platform::TGPImage* FEmptyImage = nullptr;
    Platform::TGPImage* FSearchImage = nullptr;
    Platform::TGPImage* FNodeReccBack = nullptr;
    Platform::TGPImage* FNodeLocalBack = nullptr;
    Platform::TGPImage* FNotDataImage = nullptr;
    Platform::TGPImage* FNodeBackImage = nullptr;
    Platform::TGPImage* FImageFace = nullptr;
    std::unique_ptr<Platform::TGPFont> FTileFont;
    std::unique_ptr<Platform::TGPFont> FHeaderFont;
    // The names: centred, from the band's top, cut with an ellipsis.
    std::unique_ptr<Platform::TGPStringFormat> FNameFormat;
};
