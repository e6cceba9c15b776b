#include "ufmSimpleList.h"

#include <algorithm>
#include <random>
#include <utility>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Vcl/WinApi.h"
#include "UserWebGameGroupManager.h"
#include "uGameList.h"
#include "uGameManager.h"
#include "uPexButton.h"
#include "uPexGraphic.h"
#include "uPexPanel.h"
#include "uPexPopupMenu.h"
#include "uPexScrollBar.h"
#include "uPexSkins.h"
#include "uPexTreeList.h"
#include "ufmGameList.h"
#include "ufmList.h"

using namespace Platform;
using ufmSimpleList::TNodeData;

namespace {

constexpr int kTopBarHeight = 26;
constexpr int kTopButtonWidth = 50;
// Wide enough for any caption: the box is measured, not wrapped.
constexpr int kMeasureWidth = 32767;

TMenuItem* AddMenuItem(TComponent* Owner, TPopupMenu* Menu, const std::string& Caption,
                       const std::string& Name, TNotifyEvent Click) {
    auto* item = new TMenuItem(Owner);
    item->SetName(Name);
    item->SetCaption(Caption);
    item->OnClick = std::move(Click);
    Menu->Items()->Add(item);
    return item;
}

int ImageWidthOf(const TGPImage* Image) {
    return Image ? static_cast<int>(Image->GetWidth()) : 0;
}

int ImageHeightOf(const TGPImage* Image) {
    return Image ? static_cast<int>(Image->GetHeight()) : 0;
}

void FillIfVisible(TGPGraphics& G, ARGB Colour, const TGPRect& R) {
    if ((Colour >> 24) == 0) return;
    G.FillRectangle(TGPSolidBrush(Colour), R);
}

// An entry with the value it is sorted by.
struct TSortRow {
    double Key = 0;
    std::unique_ptr<TNodeData> Entry;
};

int CompareKeys(double A, double B) {
    return A < B ? -1 : (A > B ? 1 : 0);
}

// The list manager's quicksort: the middle element as pivot, Hoare's partition.
void QuickSort(std::vector<TSortRow>& Rows, int L, int R, bool Descending) {
    const auto compare = [Descending](double A, double B) {
        return Descending ? CompareKeys(B, A) : CompareKeys(A, B);
    };
    int i = L;
    do {
        i = L;
        int j = R;
        const double pivot = Rows[static_cast<size_t>((L + R) / 2)].Key;
        do {
            while (compare(Rows[static_cast<size_t>(i)].Key, pivot) < 0)
                ++i;
            while (compare(Rows[static_cast<size_t>(j)].Key, pivot) > 0)
                --j;
            if (i <= j) {
                std::swap(Rows[static_cast<size_t>(i)], Rows[static_cast<size_t>(j)]);
                ++i;
                --j;
            }
        } while (i <= j);
        if (L < j) QuickSort(Rows, L, j, Descending);
        L = i;
    } while (i < R);
}

} // namespace

int SimpleGroupOfType(uint8_t GameType) {
    switch (GameType) {
    case gtFlashGame:
        return 0;
    case gtWebGame:
        return 1;
    case gtClientGame:
        return 3;
    case gtClientGame2:
        return 4;
    case gtLocalGame:
        return 5;
    default:
        return -1;
    }
}

TfmSimpleList::TfmSimpleList(TComponent* AOwner, IGameListHost* Host) : TFrame(AOwner), FHost(Host) {
    if (!FHost) throw EAssertionFailed("Assertion failure: a list without its host (ufmSimpleList)");
    SetName("fmSimpleList");
    for (int i = 0; i < SimpleGroupCount; ++i)
        FGroups[static_cast<size_t>(i)].Index = i;
    Skin = new TMessageRedirector(this);
    Skin->SetAttached(this);
    FFont = CreatePixelGPFont(SimpleListFontName, FontStyleRegular, SimpleListFontPixels);
    CreateControls();
    CreateMenus();
}

TfmSimpleList::~TfmSimpleList() {
    // The parts go after this frame's fields (the groups the rows point at):
    // none of their events may reach it.
    lstList->OnNodeFree = nullptr;
    lstList->OnNodeExpandedChanging = nullptr;
    lstList->OnNodeExpandedChanged = nullptr;
    lstList->OnDrawNode = nullptr;
    lstList->OnEmptyPaint = nullptr;
    lstList->OnMouseDown = nullptr;
    lstList->OnMouseUp = nullptr;
    lstList->OnMouseMove = nullptr;
    lstList->OnMouseLeave = nullptr;
    lstList->OnSkinChange = nullptr;
    sbVert->OnChange = nullptr;
}

void TfmSimpleList::CreateControls() {
    pnlTop = new TPexPanel(this);
    pnlTop->SetName("pnlTop");
    pnlTop->SetParent(this);
    pnlTop->SetAlign(alTop);
    pnlTop->SetHeight(kTopBarHeight);
    pnlTop->SetVisible(false);
    const auto topButton = [this](const char* Name, const char* Caption, int Index) {
        auto* button = new TPexButton(this);
        button->SetName(Name);
        button->SetParent(pnlTop);
        button->SetBounds(2 + Index * (kTopButtonWidth + 2), 2, kTopButtonWidth, kTopBarHeight - 4);
        button->SetWideCaption(Caption);
        return button;
    };
    btnAll = topButton("btnAll", "全部", 0);
    btnAll->OnClick = [this](TObject*) {
        // Without the multi-open groups the list stays without them.
        if (FKindMask != NoMultiOpenMask) ApplyKindMask(AllGroupsMask);
    };
    btnFlash = topButton("btnFlash", "Mini游戏", 1);
    btnFlash->OnClick = [this](TObject*) {
        if (FKindMask != FlashGroupMask) ApplyKindMask(FlashGroupMask);
    };
    btnWebGame = topButton("btnWebGame", "网页游戏", 2);
    btnWebGame->OnClick = [this](TObject*) {
        if (FKindMask != WebGameGroupMask) ApplyKindMask(WebGameGroupMask);
    };

    lstList = new TPexTreeList(this);
    lstList->SetName("lstList");
    lstList->SetParent(this);
    lstList->SetAlign(alClient);
    lstList->SetShowButtons(false);
    lstList->SetShowCheck(false);
    lstList->SetShowLines(false);
    lstList->Font().SetName(SimpleListFontName);

    sbVert = new TPexScrollBar(this);
    sbVert->SetName("sbVert");
    sbVert->SetKind(sbVertical);
    sbVert->SetParent(lstList);
    sbVert->SetAlign(alRight);
    // Set before the list takes the bar: the list scrolls first, then this repaints it.
    sbVert->OnChange = [this](TObject*) { lstList->Invalidate(); };
    lstList->SetVScrollBar(sbVert);

    lstList->OnDrawNode = [this](TObject*, TGPGraphics& G, const TGPRect& R, TPexTreeNode* Node, int Index,
                                 int Col, TDirectState State) {
        if (Col < 0) DrawNode(G, R, Node, Index, State);
    };
    lstList->OnEmptyPaint = [this](TGPGraphics& G) { DrawEmpty(G); };
    lstList->OnNodeFree = [this](TObject*, TPexTreeNode* Node) {
        if (Node == FPressedNode) FPressedNode = nullptr;
    };
    lstList->OnNodeExpandedChanging = [this](TObject*, TPexTreeNode* Node, bool& Allow) {
        TSimpleGroup* group = GroupOf(Node);
        if (!group || Node->Expanded() || group->ChildrenBuilt) return;
        BuildChildren(Node, *group);
        Allow = Node->GetChildCount() > 0;
    };
    lstList->OnNodeExpandedChanged = [this](TObject*, TPexTreeNode* Node) {
        if (TSimpleGroup* group = GroupOf(Node)) group->Expanded = Node->Expanded();
    };
    lstList->OnMouseDown = [this](TObject*, TMouseButton Button, TShiftState, int X, int Y) {
        ListMouseDown(Button, X, Y);
    };
    lstList->OnMouseUp = [this](TObject*, TMouseButton Button, TShiftState, int X, int Y) {
        ListMouseUp(Button, X, Y);
    };
    lstList->OnMouseMove = [this](TObject*, TShiftState, int X, int Y) { ListMouseMove(X, Y); };
    lstList->OnMouseLeave = [this](TObject*, bool&) {
        FocusWhenActive();
    };
    lstList->OnSkinChange = [this](TObject*, const TSkinItem* Item, bool) { SkinChanged(Item); };
    lstList->OnSaveSkinSchema = [](TObject*, std::vector<std::string>& Keys) {
        for (const char* key : {SelectBackKey, ImageExpandKey, ImageBarBackKey, BarFontColorKey,
                                HotFontColorKey, SimpleEmptyImageKey})
            Keys.push_back(key);
    };
}

void TfmSimpleList::CreateMenus() {
    pmRight = new TPexPopupMenu(this);
    pmRight->SetName("pmRight");
    miGameInfor = AddMenuItem(this, pmRight, "查看游戏介绍", "miGameInfor", [this](TObject*) {
        if (FMenuEntry.GameID) FHost->OpenDownloadInfoPage(FMenuEntry.GameID);
    });
    miDelete = AddMenuItem(this, pmRight, "取消收藏", "miDelete", [this](TObject*) {
        const TNodeData entry = FMenuEntry;
        RemoveEntry(entry);
    });
    miCreateLink = AddMenuItem(this, pmRight, "创建桌面快捷方式", "miCreateLink", [this](TObject*) {
        if (FMenuEntry.GameID) FHost->CreateDesktopShortcut(FMenuEntry.GameID);
    });
    miReDown = AddMenuItem(this, pmRight, "重新下载本游戏", "miReDown", [this](TObject*) {
        // Web games and the user's own local installations have no package to fetch again.
        const uint8_t type = MenuGameType();
        if (FMenuEntry.GameID && type != gtWebGame && type != gtLocalGame)
            FHost->RedownloadGame(FMenuEntry.GameID);
    });
    pmRight->OnPopup = [this](TObject*) { RightMenuPopup(); };

    pmGroup = new TPexPopupMenu(this);
    pmGroup->SetName("pmGroup");
    miImfor = AddMenuItem(this, pmGroup, "查看游戏介绍", "miImfor", [this](TObject*) {
        TGameManager* games = FHost->Games();
        if (FMenuEntry.GameID && games && games->FindGame(FMenuEntry.GameID))
            FHost->OpenDownloadInfoPage(FMenuEntry.GameID);
    });
    miManager = AddMenuItem(this, pmGroup, "管理", "miManager", [this](TObject*) {
        FHost->ShowGroupManager(static_cast<int32_t>(FMenuEntry.ID));
    });
    miGroupDelete = AddMenuItem(this, pmGroup, "删除", "miGroupDelete", [this](TObject*) {
        if (TUserWebGameGroupManager* groups = FHost->Groups())
            groups->DeleteGroup(static_cast<int32_t>(FMenuEntry.ID));
    });
}

void TfmSimpleList::SkinChanged(const TSkinItem* Item) {
    FSelectBack = FImageExpand = FImageBarBack = FEmptyImage = nullptr;
    FBarFontColor = FHotFontColor = 0xFF000000;
    if (Item) {
        Item->GetImage(SelectBackKey, FSelectBack);
        Item->GetImage(ImageExpandKey, FImageExpand);
        Item->GetImage(ImageBarBackKey, FImageBarBack);
        Item->GetImage(SimpleEmptyImageKey, FEmptyImage);
        if (!Item->GetColor(BarFontColorKey, FBarFontColor)) FBarFontColor = 0xFF000000;
        if (!Item->GetColor(HotFontColorKey, FHotFontColor)) FHotFontColor = 0xFF000000;
    }
    lstList->Invalidate();
}

// --- The groups ------------------------------------------------------------------------------

void TfmSimpleList::FreeEntries() {
    for (TSimpleGroup& group : FGroups) {
        group.Entries.clear();
        group.ChildrenBuilt = false;
    }
}

void TfmSimpleList::Clear() {
    lstList->Clear();
    FreeEntries();
}

void TfmSimpleList::ShowGameList(int64_t ListID, bool AllKinds) {
    // The rows point at the entries: they go first.
    lstList->Clear();
    FreeEntries();
    FListID = ListID;
    bool added = false;
    if (TUserWebGameGroupManager* groups = FHost->Groups()) {
        for (int i = 0; i < groups->Count(); ++i) {
            TUserWebGameGroup* group = groups->GetGroup(i);
            if (!group) continue;
            FGroups[MultiOpenGroupIndex].Entries.push_back(std::make_unique<TNodeData>(
                TNodeData{ekGroup, group->GroupID(), group->GameID(), group->GroupName()}));
            added = true;
        }
    }
    TGameListItems items;
    if (TGameListManager* lists = FHost->Lists()) lists->GetListItems(ListID, items);
    for (const TGameListItem& item : items) {
        if (!item.Game) continue;
        const int group = SimpleGroupOfType(item.Game->GameType);
        if (group < 0) continue;
        FGroups[static_cast<size_t>(group)].Entries.push_back(
            std::make_unique<TNodeData>(TNodeData{ekGame, item.ItemID, item.GameID, item.Game->GameName}));
        added = true;
    }
    if (added) ApplyKindMask(AllKinds ? AllGroupsMask : NoMultiOpenMask);
}

void TfmSimpleList::ApplyKindMask(uint32_t Mask) {
    lstList->BeginUpdate();
    try {
        lstList->Clear();
        FKindMask = Mask;
        for (TSimpleGroup& group : FGroups)
            group.ChildrenBuilt = false;
        for (TSimpleGroup& group : FGroups) {
            if (group.Entries.empty() || ((Mask >> group.Index) & 1u) == 0) continue;
            TPexTreeNode* header = lstList->AddNode(SimpleGroupCaptions[group.Index], nullptr);
            header->SetHeight(GroupHeaderHeight);
            header->Data = &group;
            // Expanding builds the entries' rows (the changing handler).
            if (group.Expanded) lstList->SetExpanded(header, true);
        }
    } catch (...) {
        lstList->EndUpdate();
        throw;
    }
    lstList->EndUpdate();
}

void TfmSimpleList::BuildChildren(TPexTreeNode* Header, TSimpleGroup& Group) {
    Group.ChildrenBuilt = true;
    for (const auto& entry : Group.Entries) {
        TPexTreeNode* node = lstList->AddNode(entry->Name, Header);
        node->SetHeight(GroupEntryHeight);
        node->Data = entry.get();
    }
}

TSimpleGroup* TfmSimpleList::GroupOf(TPexTreeNode* Node) const {
    if (!Node || Node->GetLevel() != 0) return nullptr;
    return static_cast<TSimpleGroup*>(Node->Data);
}

TNodeData* TfmSimpleList::EntryOf(TPexTreeNode* Node) const {
    if (!Node || Node->GetLevel() != 1) return nullptr;
    return static_cast<TNodeData*>(Node->Data);
}

void TfmSimpleList::SortItems(int Key, int Order) {
    if (Key == sikPlayCount || Key == sikAddTime) {
        TGameManager* games = FHost->Games();
        TGameListManager* lists = FHost->Lists();
        TGameList* list = lists ? lists->GetList(FListID) : nullptr;
        // The rows point at the entries while they move.
        lstList->Clear();
        std::mt19937 random{std::random_device{}()};
        for (TSimpleGroup& group : FGroups) {
            if (group.Entries.size() < 2) continue;
            std::vector<TSortRow> rows;
            for (auto& entry : group.Entries) {
                TSortRow row;
                if (Key == sikPlayCount) {
                    if (const TGameItemPtr game = games ? games->FindGame(entry->GameID) : nullptr)
                        row.Key = game->PlayCount;
                } else if (TGameListItem item;
                           entry->Kind == ekGame && list && list->FindItem(entry->ID, item)) {
                    row.Key = item.AddTime;
                }
                row.Entry = std::move(entry);
                rows.push_back(std::move(row));
            }
            if (Order == sioRandom)
                std::shuffle(rows.begin(), rows.end(), random);
            else
                QuickSort(rows, 0, static_cast<int>(rows.size()) - 1, Order == sioDescending);
            group.Entries.clear();
            for (TSortRow& row : rows)
                group.Entries.push_back(std::move(row.Entry));
        }
    }
    ApplyKindMask(FKindMask);
}

// --- Menus ----------------------------------------------------------------------------------

uint8_t TfmSimpleList::MenuGameType() const {
    TGameManager* games = FHost->Games();
    const TGameItemPtr game = games && FMenuEntry.GameID ? games->FindGame(FMenuEntry.GameID) : nullptr;
    return game ? game->GameType : 0;
}

void TfmSimpleList::RightMenuPopup() {
    const uint8_t type = MenuGameType();
    miReDown->SetEnabled(type != gtWebGame && type != gtLocalGame);
}

void TfmSimpleList::RemoveEntry(const TNodeData& Entry) {
    if (Entry.Kind != ekGame) return;
    TGameListManager* lists = FHost->Lists();
    TGameList* list = lists ? lists->GetList(FListID) : nullptr;
    if (!list) return;
    const int64_t listID = FListID;
    bool removed = false;
    int64_t gameID = 0;
    uint8_t type = gtFlashGame;
    lists->BeginListUpdate(listID);
    try {
        TGameListItem item;
        if (list->FindItem(Entry.ID, item)) {
            gameID = item.GameID;
            if (item.Game) type = item.Game->GameType;
            if (const int index = list->IndexOfItem(Entry.ID); index >= 0) {
                list->Delete(index);
                removed = true;
            }
        }
    } catch (...) {
        lists->EndListUpdate(listID);
        throw;
    }
    lists->EndListUpdate(listID);
    if (removed && type == gtWebGame && listID == lists->GetFavoritesListID()) FHost->FavoriteRemoved(gameID);
}

// --- Mouse ----------------------------------------------------------------------------------

void TfmSimpleList::ListMouseDown(TMouseButton Button, int X, int Y) {
    TPexTreeNode* node = lstList->GetNodeAt(X, Y);
    FPressedNode = node;
    if (Button == mbLeft && GroupOf(node)) lstList->SetExpanded(node, !node->Expanded());
}

void TfmSimpleList::ListMouseUp(TMouseButton Button, int X, int Y) {
    TPexTreeNode* node = lstList->GetNodeAt(X, Y);
    const bool onPressed = node && node == FPressedNode;
    FPressedNode = nullptr;
    const TNodeData* found = EntryOf(node);
    if (!found) return;
    const TNodeData entry = *found;
    if (Button == mbRight) {
        FMenuEntry = entry;
        TPoint cursor;
        if (!GetCursorPos(cursor)) cursor = lstList->ClientToScreen(TPoint(X, Y));
        (entry.Kind == ekGroup ? pmGroup : pmRight)->Popup(cursor.X, cursor.Y);
    } else if (Button == mbLeft && onPressed && FActive) {
        if (entry.Kind == ekGroup)
            FHost->OpenGroup(static_cast<int32_t>(entry.ID));
        else
            FHost->PlayGame(entry.GameID);
    }
}

void TfmSimpleList::ListMouseMove(int, int) {
    FocusWhenActive();
}

void TfmSimpleList::FocusWhenActive() {
    if (!FActive) return;
    TCustomForm* form = GetParentForm(this);
    if (form && form->Active() && lstList->CanFocus() && !lstList->Focused()) lstList->SetFocus();
}

// --- Painting ---------------------------------------------------------------------------------

void TfmSimpleList::DrawNode(TGPGraphics& G, const TGPRect& R, TPexTreeNode* Node, int Index,
                             TDirectState State) {
    if (TSimpleGroup* group = GroupOf(Node)) {
        G.FillRectangle(TGPSolidBrush(lstList->BackColor1), R);
        if (FImageBarBack) {
            const int w = ImageWidthOf(FImageBarBack), h = ImageHeightOf(FImageBarBack);
            DrawNineGridImage(G, *FImageBarBack, 0, 0, w, h, w / 2, h / 2, R.X, R.Y, R.Width, R.Height);
        }
        int x = R.X + GroupExpandLeft;
        if (FImageExpand) {
            const int cell = ImageWidthOf(FImageExpand) / GroupExpandCells, h = ImageHeightOf(FImageExpand);
            const int index = Node->Expanded() ? GroupExpandExpandedCell : GroupExpandCollapsedCell;
            G.DrawImage(FImageExpand, static_cast<float>(x), static_cast<float>(R.Y + (R.Height - h) / 2),
                        static_cast<float>(index * cell), 0.0f, static_cast<float>(cell),
                        static_cast<float>(h), UnitPixel);
            x += cell;
        }
        const auto format = CreateStringFormat(StringAlignmentNear, StringTrimmingNone);
        const TGPSolidBrush brush(FBarFontColor);
        for (const std::string& text : {std::string(SimpleGroupCaptions[group->Index]),
                                        Format(GroupCountFormat, static_cast<int>(group->Entries.size()))}) {
            TGPSizeF size;
            MeasureTextGP(*FFont, text, format.get(), size, kMeasureWidth);
            const int width = static_cast<int>(size.Width + 0.999f) + GroupTextPadding;
            G.DrawString(text, *FFont,
                         MakeRectF(static_cast<float>(x), static_cast<float>(R.Y), static_cast<float>(width),
                                   static_cast<float>(R.Height)),
                         format.get(), brush);
            x += width;
        }
        return;
    }
    const bool hot = lstList->HotNode() == Node;
    const bool pressed = State == dsDown;
    if (Node->Selected()) {
        G.FillRectangle(TGPLinearGradientBrush(R, lstList->SelectColor2, lstList->SelectColor1,
                                               LinearGradientModeVertical),
                        R);
    } else if (hot) {
        FillIfVisible(G, lstList->HotColor, R);
    } else {
        FillIfVisible(G, Index % 2 ? lstList->BackColor2 : lstList->BackColor1, R);
    }
    if (FSelectBack && (hot || pressed || (Node->Selected() && !FActive))) {
        const int w = ImageWidthOf(FSelectBack), h = ImageHeightOf(FSelectBack);
        DrawNineGridImage(G, *FSelectBack, 0, 0, w, h, w / 2, h / 2, R.X + 1, R.Y, R.Width - 2, R.Height);
    }
    const auto format = CreateStringFormat(StringAlignmentNear, StringTrimmingEllipsisCharacter);
    G.DrawString(Node->Text(), *FFont,
                 MakeRectF(static_cast<float>(R.X + EntryTextLeft), static_cast<float>(R.Y),
                           static_cast<float>(R.Width - EntryTextLeft), static_cast<float>(R.Height)),
                 format.get(), TGPSolidBrush(hot ? FHotFontColor : lstList->FontColor));
}

void TfmSimpleList::DrawEmpty(TGPGraphics& G) {
    const TGPRect all(0, 0, lstList->Width(), lstList->Height());
    G.FillRectangle(TGPSolidBrush(lstList->BackColor1), all);
    if (!FEmptyImage) return;
    const int w = ImageWidthOf(FEmptyImage), h = ImageHeightOf(FEmptyImage);
    // A list smaller than the picture shows its top-left corner.
    G.DrawImage(FEmptyImage, static_cast<float>(std::max(0, (all.Width - w) / 2)),
                static_cast<float>(std::max(0, (all.Height - h) / 2)), static_cast<float>(w),
                static_cast<float>(h));
}
