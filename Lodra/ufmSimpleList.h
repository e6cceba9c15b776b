// The compact list of the favourites and the multi-open groups (the right
// side of "我的游戏", and the favourites manager window): the entries of a
// game list and the groups in six collapsible groups by kind of game, drawn
// by the frame in the tree list lstList, with a context menu for games and
// one for groups.
//
// Main thread only.
#pragma once

#include <array>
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
class TPexButton;
class TPexPopupMenu;

// --- Constants ---------------------------------------------------------------------

constexpr int SimpleGroupCount = 6;
// The group of the multi-open groups.
constexpr int MultiOpenGroupIndex = 2;
// Kind masks: bit g shows group g.
constexpr uint32_t AllGroupsMask = 63;
constexpr uint32_t NoMultiOpenMask = 59;
constexpr uint32_t FlashGroupMask = 1;
constexpr uint32_t WebGameGroupMask = 2;

// Entry kinds.
constexpr uint8_t ekGame = 0;
constexpr uint8_t ekGroup = 1;

// Keys and orders of SortItems.
constexpr int sikPlayCount = 1;
constexpr int sikAddTime = 3;
constexpr int sioAscending = 0;
constexpr int sioDescending = 1;
constexpr int sioRandom = 2;

constexpr int GroupHeaderHeight = 31;
constexpr int GroupEntryHeight = 24;
constexpr int GroupExpandLeft = 5;
constexpr int GroupExpandCells = 8;
constexpr int GroupExpandCollapsedCell = 0;
constexpr int GroupExpandExpandedCell = 4;
constexpr int GroupTextPadding = 10;
constexpr int EntryTextLeft = 20;
constexpr const char* SimpleListFontName = "宋体";
constexpr int SimpleListFontPixels = 12;
constexpr const char* GroupCountFormat = "[%d]";

// Group captions by index.
constexpr const char* SimpleGroupCaptions[SimpleGroupCount] = {
    "MINI小游戏", "网页游戏", "多开组[网页游戏]", "单机-模拟器", "客户端游戏", "本地游戏",
};

// Skin keys of lstList.
constexpr const char* SelectBackKey = "SelectBack";
constexpr const char* ImageExpandKey = "ImageExpand";
constexpr const char* ImageBarBackKey = "ImageBarBack";
constexpr const char* BarFontColorKey = "BarFontColor";
constexpr const char* HotFontColorKey = "HotFontColor";
constexpr const char* SimpleEmptyImageKey = "EmptyImage";

namespace ufmSimpleList {

// One entry: a game of the list (its item id) or a multi-open group (its group id).
struct TNodeData {
    uint8_t Kind = ekGame;
    int64_t ID = 0;
    int64_t GameID = 0;
    std::string Name;
};

} // namespace ufmSimpleList

// One of the six groups.
struct TSimpleGroup {
    int Index = 0;
    // Remembered across the rebuilds of the tree.
    bool Expanded = true;
    bool ChildrenBuilt = false;
    std::vector<std::unique_ptr<ufmSimpleList::TNodeData>> Entries;
};

// The group of a game type (-1 for none).
int SimpleGroupOfType(uint8_t GameType);

class TfmSimpleList : public Platform::TFrame {
public:
    TfmSimpleList(Platform::TComponent* AOwner, IGameListHost* Host);
    ~TfmSimpleList() override;

    // The groups and the list's games; AllKinds shows the multi-open groups too.
    void ShowGameList(int64_t ListID, bool AllKinds);
    // Each group's entries by Key (sikPlayCount, sikAddTime; others leave
    // them) in Order; then the mask is applied again.
    void SortItems(int Key, int Order);
    // Tree emptied, every group's entries freed.
    void Clear();
    // The groups of the mask's bits that have entries, as headers.
    void ApplyKindMask(uint32_t Mask);

    // Set by the owner: hovering focuses the list, a left click opens.
    bool Active() const { return FActive; }
    void SetActive(bool Value) { FActive = Value; }

    int64_t ListID() const { return FListID; }
    uint32_t KindMask() const { return FKindMask; }
    const TSimpleGroup& Group(int Index) const { return FGroups[static_cast<size_t>(Index)]; }
    // The entry of a row (nullptr for a header).
    ufmSimpleList::TNodeData* EntryOf(TPexTreeNode* Node) const;
    TSimpleGroup* GroupOf(TPexTreeNode* Node) const;
    // The entry the open menu is about.
    const ufmSimpleList::TNodeData& MenuEntry() const { return FMenuEntry; }
    void SetMenuEntry(const ufmSimpleList::TNodeData& Entry) { FMenuEntry = Entry; }

    // What pmRight's OnPopup sets for the menu's entry.
    void RightMenuPopup();
    // "取消收藏": the entry's item leaves the list.
    void RemoveEntry(const ufmSimpleList::TNodeData& Entry);

    // Form parts.
    TPexTreeList* lstList = nullptr;
    TPexScrollBar* sbVert = nullptr;
    TPexPanel* pnlTop = nullptr;
    TPexButton* btnAll = nullptr;
    TPexButton* btnFlash = nullptr;
    TPexButton* btnWebGame = nullptr;
    TMessageRedirector* Skin = nullptr;
    TPexPopupMenu* pmRight = nullptr;
    Platform::TMenuItem* miGameInfor = nullptr;
    Platform::TMenuItem* miDelete = nullptr;
    Platform::TMenuItem* miCreateLink = nullptr;
    Platform::TMenuItem* miReDown = nullptr;
    TPexPopupMenu* pmGroup = nullptr;
    Platform::TMenuItem* miImfor = nullptr;
    Platform::TMenuItem* miManager = nullptr;
    Platform::TMenuItem* miGroupDelete = nullptr;

private:
    void CreateControls();
    void CreateMenus();
    void SkinChanged(const TSkinItem* Item);
    void BuildChildren(TPexTreeNode* Header, TSimpleGroup& Group);
    void DrawNode(Platform::TGPGraphics& G, const Platform::TGPRect& R, TPexTreeNode* Node, int Index,
                  TDirectState State);
    void DrawEmpty(Platform::TGPGraphics& G);
    void ListMouseDown(Platform::TMouseButton Button, int X, int Y);
    void ListMouseUp(Platform::TMouseButton Button, int X, int Y);
    void ListMouseMove(int X, int Y);
    void FocusWhenActive();
    void FreeEntries();
    uint8_t MenuGameType() const;

    IGameListHost* const FHost;
    int64_t FListID = 0;
    uint32_t FKindMask = AllGroupsMask;
    std::array<TSimpleGroup, SimpleGroupCount> FGroups;
    bool FActive = false;
    TPexTreeNode* FPressedNode = nullptr;
    ufmSimpleList::TNodeData FMenuEntry;

    // Skin values (images owned by the skin manager).
    Platform::TGPImage* FSelectBack = nullptr;
    Platform::TGPImage* FImageExpand = nullptr;
    Platform::TGPImage* FImageBarBack = nullptr;
    Platform::TGPImage* FEmptyImage = nullptr;
    Platform::ARGB FBarFontColor = 0xFF000000;
    Platform::ARGB FHotFontColor = 0xFF000000;
    std::unique_ptr<Platform::TGPFont> FFont;
};
