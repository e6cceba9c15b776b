#include "uPexTreeList.h"

#include <algorithm>
#include <cmath>

#include <QMetaObject>
#include <QRect>
#include <QWidget>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Tick.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Vcl/WinApi.h"
#include "Platform/Win/Messages.h"
#include "uPexFlash.h"
#include "uPexGraphic.h"
#include "uPexHead.h"
#include "uPexImage.h"
#include "uPexPopupMenu.h"
#include "uPexScrollBar.h"
#include "uPexSkins.h"

using namespace Platform;

namespace {

constexpr const char* kTreeKeyBackImage = "BackImage";
constexpr const char* kKeyExpandCollapseImage = "ExpandCollapseImage";
constexpr const char* kKeyCheckImage = "CheckImage";
constexpr const char* kTreeKeyFontColor = "FontColor";
constexpr const char* kKeySelectFontColor = "SelectFontColor";
constexpr const char* kKeySelectColor1 = "SelectColor1";
constexpr const char* kKeySelectColor2 = "SelectColor2";
constexpr const char* kKeyBackColor1 = "BackColor1";
constexpr const char* kKeyBackColor2 = "BackColor2";
constexpr const char* kKeyHotColor = "HotColor";
constexpr const char* kTreeKeyBorderColor = "BorderColor";
constexpr const char* kTreeKeyFontName = "FontName";
constexpr const char* kTreeKeyFontSize = "FontSize";
constexpr const char* kKeyMouseSelectColors = "MouseSelectColors";

constexpr int kExpandCells = 2;
constexpr int kTreeCheckCells = 8;
constexpr int kCheckCellChecked = 4;
constexpr ARGB kLineColour = 0xFF7F7F7F;
constexpr ARGB kDropLineColour = 0xFF000000;
constexpr float kDropLineWidth = 2.0f;
constexpr int kTreeWheelScrollLines = 3;

constexpr const char* SBadIndex = "uPexTreeList: index out of bounds";
constexpr const char* SForeignNode = "uPexTreeList: the node belongs to another list";
constexpr const char* SNoList = "uPexTreeList: a node needs a list";
constexpr const char* SUnbalancedUpdate = "uPexTreeList: EndUpdate without BeginUpdate";

void Assert(bool cond, const char* what) {
    if (!cond) throw EAssertionFailed(what);
}

bool IsKeyDown(int vk) {
    return (GetKeyState(vk) & 0x8000) != 0;
}

TShiftState KeyShift() {
    TShiftState s;
    if (IsKeyDown(VK_SHIFT)) s.Include(ssShift);
    if (IsKeyDown(VK_CONTROL)) s.Include(ssCtrl);
    if (IsKeyDown(VK_MENU)) s.Include(ssAlt);
    return s;
}

TGPRectF RectF(const TRect& r) {
    return MakeRectF(static_cast<float>(r.Left), static_cast<float>(r.Top), static_cast<float>(r.Width()),
                     static_cast<float>(r.Height()));
}

} // namespace

// --- TPexTreeNode ------------------------------------------------------------------------------

TPexTreeNode::TPexTreeNode(TPexTreeList* List, TPexTreeNode* Parent)
    : FList(List), FParent(Parent), FHeight(List ? List->ItemHeight() : kDefaultItemHeight) {
    Assert(List != nullptr, SNoList);
    Assert(!Parent || Parent->FList == List, SForeignNode);
}

TPexTreeNode::~TPexTreeNode() {
    FList->NodeFreeing(this);
    FList->NodeDetached(this);
    while (!FChildren.empty())
        delete FChildren.back(); // each leaves the list on its own
    FList->EndUpdate();
}

void TPexTreeNode::SetExpanded(bool Value) {
    FList->SetExpanded(this, Value);
}

void TPexTreeNode::SetText(const std::string& Value) {
    if (Value == FText) return;
    FText = Value;
    FList->UpdateList(FList->HScrollBar() != nullptr);
}

void TPexTreeNode::SetSelected(bool Value) {
    if (Value == FSelected) return;
    FSelected = Value;
    FList->UpdateList(false);
}

void TPexTreeNode::SetChecked(bool Value) {
    FList->SetChecked(this, Value, false);
}

void TPexTreeNode::SetHeight(int Value) {
    if (Value <= 0 || Value == FHeight) return;
    FHeight = Value;
    FList->RowsChanged();
}

void TPexTreeNode::SetImageName(const std::string& Value) {
    FImageName = Value;
    FList->UpdateList(false);
}

int TPexTreeNode::GetLevel() const {
    int level = 0;
    for (const TPexTreeNode* p = FParent; p; p = p->FParent)
        ++level;
    return level;
}

TPexTreeNode* TPexTreeNode::GetNextSibling() const {
    const std::vector<TPexTreeNode*>& siblings = FParent ? FParent->FChildren : FList->FRoots;
    auto it = std::find(siblings.begin(), siblings.end(), this);
    if (it == siblings.end() || ++it == siblings.end()) return nullptr;
    return *it;
}

TPexTreeNode* TPexTreeNode::GetChild(int Index) const {
    Assert(Index >= 0 && Index < GetChildCount(), SBadIndex);
    return FChildren[static_cast<size_t>(Index)];
}

// --- TPexTreeList: the tree ---------------------------------------------------------------------

TPexTreeList::TPexTreeList(TComponent* AOwner) : TPexWinControl(AOwner) {
    SetControlStyle(ControlStyle().Include(csAcceptsControls).Exclude(csClickEvents));
    SetTransparent(false);
    SetTabStop(true);
    const ARGB highlight = ColorToARGB(clHighlight) | 0xFF000000u;
    SelectColor1 = SelectColor2 = highlight;
    ChangeFontQuietly(Font(), [](TFont& f) {
        f.SetName(kDefaultSkinFontName);
        f.SetSize(kDefaultSkinFontSize);
    });
    FDragToken = RegisterToken(this);

    FFlash = new TPexFlashControl(this);
    FFlash->SetVisible(false);
    FFlash->SetBounds(0, 0, kTreeFlashSize, kTreeFlashSize);
    FFlash->SetParent(this);

    SetMessageHandler(PM_SKINCHANGED, [this](TMessage& m) { SkinChanged(m); });
    const TWndMethod schema = MessageHandler(PM_SKINSCHEMA);
    SetMessageHandler(PM_SKINSCHEMA, [this, schema](TMessage& m) {
        schema(m);
        auto* query = reinterpret_cast<TSkinSchemaQuery*>(m.WParam);
        if (!query || !query->Keys) return;
        for (const char* key :
             {kTreeKeyBackImage, kKeyExpandCollapseImage, kKeyCheckImage, kTreeKeyFontColor,
              kKeySelectFontColor, kKeySelectColor1, kKeySelectColor2, kKeyBackColor1, kKeyBackColor2,
              kKeyHotColor, kTreeKeyBorderColor, kTreeKeyFontName, kTreeKeyFontSize, kKeyMouseSelectColors})
            query->Keys->push_back(key);
        if (OnSaveSkinSchema) OnSaveSkinSchema(this, *query->Keys);
    });
    SetMessageHandler(PM_TREEUPDATE, [this](TMessage&) {
        BeginUpdate();
        Reclamp();
        EndUpdate();
    });
    SetMessageHandler(WM_GETDLGCODE, [](TMessage& m) { m.Result = DLGC_WANTARROWS; });
    const TWndMethod leave = MessageHandler(CM_MOUSELEAVE);
    SetMessageHandler(CM_MOUSELEAVE, [this, leave](TMessage& m) {
        if (leave) leave(m);
        if (FDragState != 0) return;
        bool clear = true;
        if (OnMouseLeave) OnMouseLeave(this, clear);
        if (!clear) return;
        FLastPoint = TPoint(-1, -1);
        FHotNode = nullptr;
        FHotPart = kHitNone;
        Invalidate();
    });
    const TWndMethod showing = MessageHandler(CM_SHOWINGCHANGED);
    SetMessageHandler(CM_SHOWINGCHANGED, [this, showing](TMessage& m) {
        if (showing) showing(m);
        if (Showing()) UpdateList(true);
    });
    const TWndMethod cursor = MessageHandler(WM_SETCURSOR);
    SetMessageHandler(WM_SETCURSOR, [this, cursor](TMessage& m) {
        if (OnSetCursor && HandleAllocated() && static_cast<HWND>(m.WParam) == Handle() &&
            static_cast<int16_t>(m.LParam & 0xFFFF) == HTCLIENT) {
            TPoint p;
            GetCursorPos(p);
            p = ScreenToClient(p);
            TCursor c = Cursor();
            OnSetCursor(this, p.X, p.Y, c);
            Platform::SetCursor(c);
            m.Result = 1;
            return;
        }
        if (cursor) cursor(m);
    });
}

TPexTreeList::~TPexTreeList() {
    UnregisterToken(FDragToken);
    SetVScrollBar(nullptr);
    SetHScrollBar(nullptr);
    SetHead(nullptr);
    SetImages(nullptr);
    FDragTimer.reset();
    FHintTimer.reset();
    ++FUpdateCount; // nothing is laid out while the nodes go
    while (!FRoots.empty())
        delete FRoots.back();
    --FUpdateCount;
}

TPexTreeNode* TPexTreeList::AddNode(const std::string& Text, TPexTreeNode* Parent) {
    Assert(!Parent || Parent->FList == this, SForeignNode);
    auto* node = new TPexTreeNode(this, Parent);
    node->FText = Text;
    (Parent ? Parent->FChildren : FRoots).push_back(node);
    NodeCreated(node);
    return node;
}

void TPexTreeList::NodeCreated(TPexTreeNode*) {
    RowsChanged();
}

void TPexTreeList::NodeFreeing(TPexTreeNode* Node) {
    // The list lets go of every reference before the owner hears of it, so
    // that a handler (or a band or drag in progress) never meets a freed node.
    BeginUpdate();
    if (FFocusedNode == Node) FFocusedNode = nullptr;
    if (FHotNode == Node) {
        FHotNode = nullptr;
        FHotPart = kHitNone;
    }
    if (FPressedNode == Node) {
        FPressedNode = nullptr;
        FPressedPart = kHitNone;
    }
    if (FBandAnchor == Node) FBandAnchor = nullptr;
    FBandSnapshot.erase(Node);
    FBandExtent.erase(Node);
    if (OnNodeFree) OnNodeFree(this, Node);
}

void TPexTreeList::NodeDetached(TPexTreeNode* Node) {
    std::vector<TPexTreeNode*>& siblings = Node->FParent ? Node->FParent->FChildren : FRoots;
    auto it = std::find(siblings.begin(), siblings.end(), Node);
    if (it != siblings.end()) siblings.erase(it);
    FRowsValid = false;
    FRows.clear();
    FRowTops.clear();
}

void TPexTreeList::Clear() {
    BeginUpdate();
    while (!FRoots.empty())
        delete FRoots.back();
    FHotNode = FPressedNode = nullptr;
    FHotPart = FPressedPart = kHitNone;
    FBandAnchor = nullptr;
    FBandSnapshot.clear();
    FBandExtent.clear();
    FScrollX = FScrollY = 0;
    EndUpdate();
}

void TPexTreeList::BeginUpdate() {
    ++FUpdateCount;
}

void TPexTreeList::EndUpdate() {
    Assert(FUpdateCount > 0, SUnbalancedUpdate);
    if (--FUpdateCount == 0) UpdateList(true);
}

TPexTreeNode* TPexTreeList::GetRootNode(int Index) const {
    Assert(Index >= 0 && Index < GetRootCount(), SBadIndex);
    return FRoots[static_cast<size_t>(Index)];
}

void TPexTreeList::RowsChanged() {
    FRowsValid = false;
    UpdateList(true);
}

void TPexTreeList::BuildRows() {
    if (FRowsValid) return;
    FRows.clear();
    FRowTops.clear();
    std::function<void(const std::vector<TPexTreeNode*>&)> add = [&](const std::vector<TPexTreeNode*>& nodes) {
        for (TPexTreeNode* n : nodes) {
            FRows.push_back(n);
            if (n->FExpanded) add(n->FChildren);
        }
    };
    add(FRoots);
    FRowTops.reserve(FRows.size() + 1);
    int top = 0;
    for (TPexTreeNode* n : FRows) {
        FRowTops.push_back(top);
        top += n->FHeight;
    }
    FRowTops.push_back(top);
    FRowsValid = true;
}

const std::vector<TPexTreeNode*>& TPexTreeList::Rows() {
    BuildRows();
    return FRows;
}

int TPexTreeList::GetVisibleCount() {
    return static_cast<int>(Rows().size());
}

TPexTreeNode* TPexTreeList::GetVisibleNode(int Index) {
    Assert(Index >= 0 && Index < GetVisibleCount(), SBadIndex);
    return FRows[static_cast<size_t>(Index)];
}

int TPexTreeList::RowIndexOf(const TPexTreeNode* Node) {
    if (!Node) return -1;
    const std::vector<TPexTreeNode*>& rows = Rows();
    auto it = std::find(rows.begin(), rows.end(), Node);
    return it == rows.end() ? -1 : static_cast<int>(it - rows.begin());
}

void TPexTreeList::ForEachNode(const std::function<void(TPexTreeNode*)>& Visit) const {
    std::function<void(const std::vector<TPexTreeNode*>&)> walk = [&](const std::vector<TPexTreeNode*>& nodes) {
        for (TPexTreeNode* n : nodes) {
            Visit(n);
            walk(n->FChildren);
        }
    };
    walk(FRoots);
}

// --- Layout and scrolling -----------------------------------------------------------------------

int TPexTreeList::ContentHeight() {
    BuildRows();
    return FRowTops.back();
}

int TPexTreeList::ContentWidth() {
    if (!FHScrollBar) return 0;
    int widest = 0;
    const int images = (FExpandImage ? 1 : 0) + (FCheckImage ? 1 : 0) + (FImages ? 1 : 0);
    for (TPexTreeNode* n : Rows())
        widest = std::max(widest, MeasureTextWidth(Font(), n->FText) + n->GetLevel() * kTreeIndent +
                                      images * kTreeSlot);
    return widest;
}

void TPexTreeList::UpdateList(bool Relayout) {
    // A list without a window of its own (a child widget of its parent's
    // window) repaints and scrolls all the same.
    if (FUpdateCount > 0) return;
    Invalidate();
    if (!Relayout) return;
    const int h = ContentHeight();
    const int w = ContentWidth();
    if (FVScrollBar) FVScrollBar->Apply(0, h, false, FScrollY, ClientHeight());
    if (FHScrollBar) FHScrollBar->Apply(0, w, false, FScrollX, ClientWidth());
    if (OnUpdateScrollBar) OnUpdateScrollBar(this);
}

void TPexTreeList::SetScrollPos(int X, int Y) {
    // The upper limit first, then 0: content smaller than the view scrolls to 0, never below.
    X = std::max(0, std::min(X, ContentWidth() - ClientWidth()));
    Y = std::max(0, std::min(Y, ContentHeight() - ClientHeight()));
    if (X == FScrollX && Y == FScrollY) return;
    FScrollX = X;
    FScrollY = Y;
    UpdateList(true);
}

void TPexTreeList::Reclamp() {
    const int x = FScrollX, y = FScrollY;
    SetScrollPos(x, y);
    if (x == FScrollX && y == FScrollY) UpdateList(true);
}

void TPexTreeList::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
    TPexWinControl::SetBounds(ALeft, ATop, AWidth, AHeight);
    if (FFlash) {
        const int text = FEmptyInfo.empty() ? 0 : MeasureTextWidth(Font(), FEmptyInfo);
        FFlash->SetBounds((Width() - FFlash->Width() - text) / 2, (Height() - FFlash->Height()) / 2,
                          FFlash->Width(), FFlash->Height());
    }
    QueueTreeUpdate();
}

void TPexTreeList::QueueTreeUpdate() {
    if (HandleAllocated()) {
        PostMessage(Handle(), PM_TREEUPDATE, 0, 0);
        return;
    }
    // Without a window the update comes through the widget's queue, once
    // for any number of size changes before it runs; it goes with the widget.
    if (FTreeUpdateQueued) return;
    FTreeUpdateQueued = true;
    QMetaObject::invokeMethod(
        Widget(),
        [this] {
            FTreeUpdateQueued = false;
            Perform(PM_TREEUPDATE, 0, 0);
        },
        Qt::QueuedConnection);
}

void TPexTreeList::CreateWnd() {
    TPexWinControl::CreateWnd();
    if (FEnableDropTarget && !FDropRegistered) FDropRegistered = RegisterDragDrop(this, this) == S_OK;
}

void TPexTreeList::DestroyWnd() {
    if (FDropRegistered) RevokeDragDrop(this);
    FDropRegistered = false;
    TPexWinControl::DestroyWnd();
}

void TPexTreeList::SetEnableDropTarget(bool Value) {
    if (Value == FEnableDropTarget) return;
    FEnableDropTarget = Value;
    if (!HandleAllocated()) return;
    if (Value && !FDropRegistered) {
        FDropRegistered = RegisterDragDrop(this, this) == S_OK;
    } else if (!Value && FDropRegistered) {
        RevokeDragDrop(this);
        FDropRegistered = false;
    }
}

void TPexTreeList::ScrollToNode(TPexTreeNode* Node, int Offset) {
    int top = 0;
    if (Node && GetNodeTop(Node, top)) SetScrollPos(FScrollX, top - Offset);
}

bool TPexTreeList::GetNodeTop(TPexTreeNode* Node, int& Top) {
    Assert(Node != nullptr, SNoList);
    if (Node->FList != this) return false;
    const int i = RowIndexOf(Node);
    if (i < 0) return false;
    Top = FRowTops[static_cast<size_t>(i)];
    return true;
}

void TPexTreeList::MakeNodeVisible(TPexTreeNode* Node, bool Center) {
    int top = 0;
    if (!Node || !GetNodeTop(Node, top)) return;
    if (Center) {
        SetScrollPos(FScrollX, top - ClientHeight() / 2);
        return;
    }
    int target = top;
    if (OnMakeNodeVisible) OnMakeNodeVisible(this, Node, top, target);
    if (target < FScrollY) {
        SetScrollPos(FScrollX, target);
        return;
    }
    if (target + Node->FHeight <= FScrollY + ClientHeight()) return;
    SetScrollPos(FScrollX, target + Node->FHeight - ClientHeight());
}

bool TPexTreeList::DragScroll(int Y) {
    const int h = ClientHeight();
    int d = 0;
    if (Y > 0 && Y <= kDragScrollEdge)
        d = -kDragScrollStep;
    else if (Y <= 0)
        d = Y - kDragScrollStep;
    else if (Y > h - kDragScrollStep && Y < h)
        d = kDragScrollStep;
    else if (Y >= h)
        d = Y - h + kDragScrollStep;
    if (d == 0) return false;
    const uint32_t now = GetTickCount();
    // Unsigned difference: right across the wrap of the tick count.
    if (!FDragScrolled || now - FLastDragScroll > kDragScrollIntervalMs) {
        FDragScrolled = true;
        FLastDragScroll = now;
        SetScrollPos(FScrollX, FScrollY + d);
    }
    return true;
}

void TPexTreeList::SetVScrollBar(TPexScrollBar* Value) {
    if (Value == FVScrollBar || (Value && Value == FHScrollBar)) return;
    if (FVScrollBar) {
        FVScrollBar->OnChange = std::move(FSavedVChange);
        FVScrollBar->RemoveFreeNotification(this);
    }
    FSavedVChange = nullptr;
    FVScrollBar = Value;
    if (Value) {
        FSavedVChange = std::move(Value->OnChange);
        Value->OnChange = [this](TObject* Sender) { BarChanged(FVScrollBar, Sender); };
        Value->FreeNotification(this);
    }
    UpdateList(true);
}

void TPexTreeList::SetHScrollBar(TPexScrollBar* Value) {
    if (Value == FHScrollBar || (Value && Value == FVScrollBar)) return;
    if (FHScrollBar) {
        FHScrollBar->OnChange = std::move(FSavedHChange);
        FHScrollBar->RemoveFreeNotification(this);
    }
    FSavedHChange = nullptr;
    FHScrollBar = Value;
    if (Value) {
        FSavedHChange = std::move(Value->OnChange);
        Value->OnChange = [this](TObject* Sender) { BarChanged(FHScrollBar, Sender); };
        Value->FreeNotification(this);
    }
    UpdateList(true);
}

void TPexTreeList::BarChanged(TPexScrollBar* Bar, TObject* Sender) {
    if (Bar == FVScrollBar) {
        SetScrollPos(FScrollX, Bar->Pos());
        if (FSavedVChange) FSavedVChange(Sender);
    } else if (Bar == FHScrollBar) {
        SetScrollPos(Bar->Pos(), FScrollY);
        if (FSavedHChange) FSavedHChange(Sender);
    }
}

void TPexTreeList::SetHead(TPexHeadControl* Value) {
    if (Value == FHead) return;
    if (FHead) FHead->RemoveFreeNotification(this);
    FHead = Value;
    if (FHead) FHead->FreeNotification(this);
    UpdateList(false);
}

void TPexTreeList::SetImages(TPexImageList* Value) {
    if (Value == FImages) return;
    if (FImages) FImages->RemoveFreeNotification(this);
    FImages = Value;
    if (FImages) FImages->FreeNotification(this);
    UpdateList(true);
}

void TPexTreeList::Notification(TComponent* AComponent, TOperation Operation) {
    TPexWinControl::Notification(AComponent, Operation);
    if (Operation != opRemove) return;
    if (AComponent == FVScrollBar) {
        FVScrollBar = nullptr;
        FSavedVChange = nullptr;
    }
    if (AComponent == FHScrollBar) {
        FHScrollBar = nullptr;
        FSavedHChange = nullptr;
    }
    if (AComponent == FHead) FHead = nullptr;
    if (AComponent == FImages) FImages = nullptr;
    if (AComponent == FFlash) FFlash = nullptr;
}

// --- Properties ---------------------------------------------------------------------------------

void TPexTreeList::SetBorderColor(ARGB Value) {
    FBorderColor = Value;
    UpdateList(false);
}

void TPexTreeList::SetShowButtons(bool Value) {
    FShowButtons = Value;
    UpdateList(false);
}

void TPexTreeList::SetShowLines(bool Value) {
    FShowLines = Value;
    UpdateList(false);
}

void TPexTreeList::SetShowCheck(bool Value) {
    FShowCheck = Value;
    UpdateList(false);
}

void TPexTreeList::SetOnlyShowSelectText(bool Value) {
    FOnlyShowSelectText = Value;
    UpdateList(false);
}

void TPexTreeList::SetEmptyInfo(const std::string& Value) {
    FEmptyInfo = Value;
    if (FRoots.empty()) UpdateList(false);
}

void TPexTreeList::SetItemHeight(int Value) {
    if (Value < 1 || Value == FItemHeight) return;
    const int old = FItemHeight;
    FItemHeight = Value;
    BeginUpdate();
    ForEachNode([&](TPexTreeNode* n) {
        if (n->FHeight == old) n->FHeight = Value;
    });
    FRowsValid = false;
    EndUpdate();
}

// --- Hit test -----------------------------------------------------------------------------------

void TPexTreeList::HitTest(int X, int Y, int& Part, TPexTreeNode*& Node) {
    Node = nullptr;
    Part = kHitNone;
    if (!ClientRect().Contains(TPoint(X, Y))) return;
    if (OnHitTestEvent) {
        bool ok = false;
        OnHitTestEvent(X, Y, Node, Part, ok);
        if (ok) return;
        Node = nullptr;
        Part = kHitNone;
    }
    BuildRows();
    // The first row whose bottom lies below the point.
    const int content = Y + FScrollY;
    auto it = std::upper_bound(FRowTops.begin(), FRowTops.end(), content);
    if (it == FRowTops.begin() || it == FRowTops.end()) return;
    const size_t i = static_cast<size_t>(it - FRowTops.begin()) - 1;
    const int top = FRowTops[i] - FScrollY;
    if (top >= ClientHeight()) return;
    Node = FRows[i];
    Part = kHitRow;
    if (OnNodePartHitTest) {
        OnNodePartHitTest(this, Node, X, Y, TGPRect(0, top, ClientWidth(), Node->FHeight), Part);
        return;
    }
    DefaultPartTest(Node, X, Node->GetLevel(), Part);
}

void TPexTreeList::DefaultPartTest(TPexTreeNode*, int X, int Level, int& Part) {
    int x = -FScrollX;
    if (FShowButtons) {
        if (X < x + Level * kTreeIndent) return;
        x += Level * kTreeIndent;
        if (X < x + kTreeSlot) {
            Part = kHitButton;
            return;
        }
        x += kTreeSlot;
    } else if (Level > 0) {
        if (X < x + Level * kTreeIndent) return;
    }
    if (FShowCheck) {
        if (X >= x && X < x + kTreeSlot) {
            Part = kHitCheck;
            return;
        }
        x += kTreeSlot;
    }
    if (FImages) {
        if (X >= x && X < x + kTreeSlot) {
            Part = kHitImage;
            return;
        }
        x += kTreeSlot;
    }
    if (FHead) {
        int left = -FScrollX;
        for (int c = 0; c < FHead->ColumnCount(); ++c) {
            const int w = FHead->GetColumnWidth(c);
            if (X >= left && X < left + w) {
                Part = c;
                return;
            }
            left += w;
        }
        Part = kHitRow;
    }
}

TPexTreeNode* TPexTreeList::GetNodeAt(int X, int Y) {
    int part = kHitNone;
    TPexTreeNode* node = nullptr;
    HitTest(X, Y, part, node);
    return node;
}

TRect TPexTreeList::GetNodeRect(TPexTreeNode* Node, int Column) {
    int top = 0;
    if (!Node || !GetNodeTop(Node, top)) return TRect();
    top -= FScrollY;
    if (top + Node->FHeight <= 0 || top >= ClientHeight()) return TRect();
    TRect r = Bounds(0, top, ClientWidth(), Node->FHeight);
    if (FHead && Column >= 0 && Column < FHead->ColumnCount()) {
        int left = 0;
        for (int c = 0; c < Column; ++c)
            left += FHead->GetColumnWidth(c);
        r.Left = left;
        r.Right = left + FHead->GetColumnWidth(Column);
    }
    return r;
}

// --- Selection, focus, checks, expansion ------------------------------------------------------

void TPexTreeList::SetNodeSelected(TPexTreeNode* Node, bool Value) {
    Node->FSelected = Value;
    if (FSyncCheckSelect) Node->FChecked = Value;
}

void TPexTreeList::SelectNode(TPexTreeNode* Node) {
    Assert(!Node || Node->FList == this, SForeignNode);
    SetFocusedNode(Node, true);
    if (!Node) ClearSelection();
}

void TPexTreeList::SetFocusedNode(TPexTreeNode* Node, bool Clear) {
    if (Node == FFocusedNode) return;
    if (OnIndexChanging) OnIndexChanging(this);
    FFocusedNode = Node;
    if (Clear) ForEachNode([&](TPexTreeNode* n) {
            if (n != Node) SetNodeSelected(n, false);
        });
    if (Node) {
        SetNodeSelected(Node, true);
        MakeNodeVisible(Node, false);
    }
    UpdateList(false);
    if (OnIndexChanged) OnIndexChanged(this);
}

void TPexTreeList::ClearSelection(TPexTreeNode* Keep) {
    const bool kept = Keep && Keep->FSelected;
    ForEachNode([&](TPexTreeNode* n) { SetNodeSelected(n, false); });
    if (Keep) SetNodeSelected(Keep, kept);
    UpdateList(false);
}

void TPexTreeList::SelectAll() {
    BeginUpdate();
    for (TPexTreeNode* root : FRoots) {
        SetNodeSelected(root, true);
        for (TPexTreeNode* child : root->FChildren)
            SetNodeSelected(child, true);
    }
    EndUpdate();
}

void TPexTreeList::SelectRange(TPexTreeNode* Anchor, TPexTreeNode* Node, bool Toggle) {
    Assert(Anchor && Node && Anchor->FList == this && Node->FList == this, SForeignNode);
    int a = RowIndexOf(Anchor), b = RowIndexOf(Node);
    if (a < 0 || b < 0) return;
    if (a > b) std::swap(a, b);
    BeginUpdate();
    for (TPexTreeNode* n : FBandExtent)
        SetNodeSelected(n, false);
    FBandExtent.clear();
    if (Toggle && FHasSnapshot)
        for (TPexTreeNode* n : FBandSnapshot)
            SetNodeSelected(n, true);
    for (int i = a; i <= b; ++i) {
        TPexTreeNode* n = FRows[static_cast<size_t>(i)];
        bool value = true;
        if (Toggle) value = FHasSnapshot ? FBandSnapshot.count(n) == 0 : !n->FSelected;
        SetNodeSelected(n, value);
    }
    // What the band itself selected: undone at its next extent.
    for (int i = a; i <= b; ++i) {
        TPexTreeNode* n = FRows[static_cast<size_t>(i)];
        if (n->FSelected && !(Toggle && FHasSnapshot && FBandSnapshot.count(n))) FBandExtent.insert(n);
    }
    EndUpdate();
}

void TPexTreeList::SetChecked(TPexTreeNode* Node, bool Value, bool Recurse) {
    if (!Node) return;
    if (!Recurse && Node->FChecked == Value) return;
    std::function<void(TPexTreeNode*)> apply = [&](TPexTreeNode* n) {
        n->FChecked = Value;
        if (FSyncCheckSelect) n->FSelected = Value;
        if (Recurse)
            for (TPexTreeNode* c : n->FChildren)
                apply(c);
    };
    apply(Node);
    UpdateList(false);
}

void TPexTreeList::SetExpanded(TPexTreeNode* Node, bool Value) {
    if (!Node || Node->FExpanded == Value) return;
    if (OnNodeExpandedChanging) {
        bool allow = !Node->FChildren.empty();
        OnNodeExpandedChanging(this, Node, allow);
        if (!allow) return;
    }
    Node->FExpanded = Value;
    FRowsValid = false;
    Reclamp();
    if (OnNodeExpandedChanged) OnNodeExpandedChanged(this, Node);
}

// --- Mouse --------------------------------------------------------------------------------------

void TPexTreeList::SetHot(TPexTreeNode* Node, int Part) {
    if (Node == FHotNode && Part == FHotPart) return;
    TPexTreeNode* old = FHotNode;
    FHotNode = Node;
    FHotPart = Part;
    InvalidateRow(old);
    if (Node != old) InvalidateRow(Node);
}

void TPexTreeList::InvalidateRow(TPexTreeNode* Node) {
    if (!Node || FUpdateCount > 0) return;
    const TRect r = GetNodeRect(Node, -1);
    if (r.IsEmpty()) return;
    TRect adjusted = r;
    if (OnAdjustInvalidateRectEvent) OnAdjustInvalidateRectEvent(this, r, adjusted);
    Widget()->update(QRect(adjusted.Left, adjusted.Top, adjusted.Width(), adjusted.Height()));
}

void TPexTreeList::MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) {
    TPexWinControl::MouseDown(Button, Shift, X, Y);
    if (CanFocus() && !Focused()) SetFocus();
    FPressPoint = TPoint(X, Y);
    FPressScroll = TPoint(FScrollX, FScrollY);
    FLastPoint = FPressPoint;
    HitTest(X, Y, FPressedPart, FPressedNode);
    FHotNode = FPressedNode;
    FHotPart = FPressedPart;
    FDoubleClickPress = Shift.Contains(ssDouble);
    if (FDoubleClickPress) return;
    TPexTreeNode* node = FPressedNode;
    if (!node) {
        FPressSelectState = 0;
        Invalidate();
        return;
    }
    FPressSelectState = node->FSelected ? 1 : 2;
    if (FPressedPart == kHitButton && Button == mbLeft) {
        SetExpanded(node, !node->FExpanded);
    } else if (FPressedPart == kHitCheck) {
        SetChecked(node, !node->FChecked, true);
        if (OnNodeCheckChange) OnNodeCheckChange(this, node);
    } else if (FMultiSelect && (Shift.Contains(ssShift) || Shift.Contains(ssAlt) || Shift.Contains(ssCtrl))) {
        if (Shift.Contains(ssShift) && Button == mbLeft && FFocusedNode) {
            BeginUpdate();
            ClearSelection();
            FBandExtent.clear();
            FHasSnapshot = false;
            SelectRange(FFocusedNode, node, false);
            FBandExtent.clear();
            EndUpdate();
        }
    } else {
        if (!(FMultiSelect && node->FSelected)) {
            BeginUpdate();
            ForEachNode([&](TPexTreeNode* n) { SetNodeSelected(n, false); });
            SetNodeSelected(node, true);
            EndUpdate();
        }
        SetFocusedNode(node, false);
    }
    Invalidate();
}

void TPexTreeList::StartBand(TPexTreeNode* Node, TShiftState Shift) {
    FDragState = 1;
    BuildRows();
    FBandAnchor = Node ? Node : (FRows.empty() ? nullptr : FRows.back());
    FBandExtent.clear();
    FBandSnapshot.clear();
    FHasSnapshot = Shift.Contains(ssCtrl);
    if (FHasSnapshot) ForEachNode([&](TPexTreeNode* n) {
            if (n->FSelected) FBandSnapshot.insert(n);
        });
    if (!FDragTimer) {
        FDragTimer = std::make_unique<TTimer>(nullptr);
        FDragTimer->SetInterval(kDragScrollTimerMs);
        FDragTimer->SetOnTimer([this](TObject*) { DragScrollTick(); });
    }
    FDragTimer->SetEnabled(true);
}

void TPexTreeList::DragScrollTick() {
    if (!IsKeyDown(VK_LBUTTON) || FDragState != 1) {
        if (FDragTimer) FDragTimer->SetEnabled(false);
        return;
    }
    TPoint p;
    if (!GetCursorPos(p)) return;
    p = ScreenToClient(p);
    TShiftState shift = KeyShift();
    shift.Include(ssLeft);
    MouseMove(shift, p.X, p.Y);
}

void TPexTreeList::MouseMove(TShiftState Shift, int X, int Y) {
    TPexWinControl::MouseMove(Shift, X, Y);
    int part = kHitNone;
    TPexTreeNode* node = nullptr;
    HitTest(X, Y, part, node);
    const bool buttons = Shift.Contains(ssLeft) || Shift.Contains(ssRight) || Shift.Contains(ssMiddle);
    if (!buttons) {
        SetHot(node, part);
        // A hint over an open skinned menu would cover it.
        if (TPoint(X, Y) != FHintPoint && !OpenPexPopupMenu()) {
            FHintPoint = TPoint(X, Y);
            FHintShown = false;
            if (!FHintTimer) {
                FHintTimer = std::make_unique<TTimer>(nullptr);
                FHintTimer->SetInterval(kTreeHintDelayMs);
                FHintTimer->SetOnTimer([this](TObject*) { HintTick(); });
            }
            FHintTimer->SetEnabled(false);
            FHintTimer->SetEnabled(true);
        }
        FLastPoint = TPoint(X, Y);
        return;
    }
    if (Shift.Contains(ssLeft)) {
        if (FDragState == 0 && FPressPoint.X >= 0 && !FDoubleClickPress) {
            const int t = DragThreshold();
            if (std::abs(X - FPressPoint.X) >= t || std::abs(Y - FPressPoint.Y) >= t) {
                SetMouseCapture(true);
                FDragState = 3;
                if (FPressedPart != kHitCheck && FPressedPart != kHitButton) {
                    if (node) {
                        bool canDrag = FPressSelectState == 1 && FEnableDrogSource;
                        if (OnCanDrag) OnCanDrag(this, FPressedNode, X, Y, canDrag);
                        if (canDrag) FDragState = 2;
                    }
                    if (FDragState == 3 && !node && FMultiSelect) StartBand(node, Shift);
                    if (FDragState == 3 && node && FMultiSelect && FPressSelectState != 1) StartBand(node, Shift);
                }
            }
        } else if (FDragState == 2) {
            StartDrag();
            return;
        }
        if (FDragState == 1) {
            DragScroll(Y);
            TPexTreeNode* target = node;
            if (!target) {
                BuildRows();
                if (!FRows.empty()) target = Y < 0 ? FRows.front() : (Y >= ClientHeight() ? FRows.back() : nullptr);
                if (!target && !FRows.empty() && Y + FScrollY >= FRowTops.back()) target = FRows.back();
            }
            if (!FBandAnchor) FBandAnchor = target; // the anchor was freed: the band goes on from here
            if (target && FBandAnchor && target != FHotNode) {
                SelectRange(FBandAnchor, target, Shift.Contains(ssCtrl));
                FHotNode = target;
            }
            Invalidate();
        }
    }
    FLastPoint = TPoint(X, Y);
    if (FDragState != 1) {
        FHotNode = node;
        FHotPart = part;
    }
}

void TPexTreeList::MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y) {
    int part = kHitNone;
    TPexTreeNode* node = nullptr;
    HitTest(X, Y, part, node);
    const int t = DragThreshold();
    const bool still = std::abs(X - FPressPoint.X) < t && std::abs(Y - FPressPoint.Y) < t;
    const bool onPressed = node == FPressedNode && part == FPressedPart && FPressPoint.X >= 0;
    if (Button == mbLeft && still && onPressed && FDragState == 0 && !FDoubleClickPress) {
        const TShiftState keys = Shift * TShiftState{ssShift, ssCtrl, ssAlt};
        if (keys.Empty()) {
            if (!node) {
                ClearSelection();
            } else if (part != kHitButton && part != kHitCheck) {
                BeginUpdate();
                ForEachNode([&](TPexTreeNode* n) {
                    if (n != node) SetNodeSelected(n, false);
                });
                EndUpdate();
            }
        } else if (FMultiSelect && keys == TShiftState{ssCtrl} && node) {
            SetNodeSelected(node, !node->FSelected);
        }
    }
    FBandSnapshot.clear();
    FBandExtent.clear();
    FHasSnapshot = false;
    FBandAnchor = nullptr;
    FDragState = 0;
    FLastPoint = TPoint(X, Y);
    FHotNode = node;
    FHotPart = part;
    if (MouseCapture()) SetMouseCapture(false);
    TPexWinControl::MouseUp(Button, Shift, X, Y);
    if (Button == mbLeft && onPressed && !FDoubleClickPress) Click();
    EndPress();
}

void TPexTreeList::EndPress() {
    FPressedNode = nullptr;
    FPressedPart = kHitNone;
    FPressPoint = TPoint(-1, -1);
    FPressScroll = TPoint(-1, -1);
    FDoubleClickPress = false;
    if (FDragTimer) FDragTimer->SetEnabled(false);
    Invalidate();
}

void TPexTreeList::DblClick() {
    if (FPressedPart == kHitButton || FPressedPart == kHitCheck) return;
    TPexWinControl::DblClick();
}

bool TPexTreeList::DoMouseWheel(TShiftState Shift, int WheelDelta, const TPoint& MousePos) {
    TPexWinControl::DoMouseWheel(Shift, WheelDelta, MousePos);
    SetScrollPos(FScrollX, FScrollY - WheelDelta * kTreeWheelScrollLines * kWheelLinePixels / WHEEL_DELTA);
    TPoint p;
    if (GetCursorPos(p)) {
        p = ScreenToClient(p);
        MouseMove(KeyShift(), p.X, p.Y);
    }
    if (OnInchingAdjust) OnInchingAdjust(this);
    return true;
}

void TPexTreeList::DoExit() {
    TPexWinControl::DoExit();
    FPressedNode = nullptr;
    FPressedPart = kHitNone;
    FDragState = 0;
}

void TPexTreeList::HintTick() {
    FHintTimer->SetEnabled(false);
    if (OpenPexPopupMenu()) return;
    TPoint cursor;
    if (!GetCursorPos(cursor) || FindControlAtPos(cursor) != this) return;
    const TPoint p = ScreenToClient(cursor);
    if (p != FHintPoint || FHintShown) return;
    FHintShown = true;
    if (!OnGetHint) return;
    int part = kHitNone;
    TPexTreeNode* node = nullptr;
    HitTest(p.X, p.Y, part, node);
    std::string hint;
    OnGetHint(this, p.X, p.Y, node, part, hint);
    SetHint(hint);
    if (hint.empty())
        Application().CancelHint();
    else
        Application().ActivateHint(cursor);
}

// --- Keyboard -----------------------------------------------------------------------------------

void TPexTreeList::MoveFocusTo(int Index, TShiftState Shift) {
    BuildRows();
    const int count = static_cast<int>(FRows.size());
    const int focused = RowIndexOf(FFocusedNode);
    if (count == 0 || focused < 0) return;
    Index = std::clamp(Index, 0, count - 1);
    if (Index == focused) return;
    BeginUpdate();
    if (FMultiSelect && Shift.Contains(ssShift)) {
        for (int i = std::min(focused, Index); i <= std::max(focused, Index); ++i)
            SetNodeSelected(FRows[static_cast<size_t>(i)], true);
    } else {
        ForEachNode([&](TPexTreeNode* n) { SetNodeSelected(n, false); });
    }
    EndUpdate();
    SetFocusedNode(FRows[static_cast<size_t>(Index)], false);
}

void TPexTreeList::KeyDown(uint16_t& Key, TShiftState Shift) {
    TPexWinControl::KeyDown(Key, Shift);
    BuildRows();
    const int focused = RowIndexOf(FFocusedNode);
    const int count = static_cast<int>(FRows.size());
    int target = -1;
    switch (Key) {
    case VK_SPACE:
        if (FFocusedNode) {
            SetNodeSelected(FFocusedNode, !FFocusedNode->FSelected);
            UpdateList(false);
        }
        return;
    case VK_UP: target = focused - 1; break;
    case VK_DOWN: target = focused + 1; break;
    case VK_HOME: target = 0; break;
    case VK_END: target = count - 1; break;
    case VK_PRIOR:
    case VK_NEXT: {
        const int step = Key == VK_NEXT ? 1 : -1;
        target = step > 0 ? count - 1 : 0;
        int sum = 0;
        for (int i = focused + step; i >= 0 && i < count; i += step) {
            sum += FRows[static_cast<size_t>(i)]->FHeight;
            if (sum >= ClientHeight()) {
                target = i;
                break;
            }
        }
        break;
    }
    case VK_LEFT:
        if (FFocusedNode && FFocusedNode->FExpanded) SetExpanded(FFocusedNode, false);
        return;
    case VK_RIGHT:
        if (FFocusedNode && !FFocusedNode->FExpanded) SetExpanded(FFocusedNode, true);
        return;
    case 'A':
        if (FMultiSelect && Shift * TShiftState{ssShift, ssCtrl, ssAlt} == TShiftState{ssCtrl}) SelectAll();
        return;
    default:
        return;
    }
    MoveFocusTo(target, Shift);
    if (OnInchingAdjust) OnInchingAdjust(this);
}

// --- Skin ---------------------------------------------------------------------------------------

void TPexTreeList::SkinChanged(TMessage& Message) {
    // A full skin change frees the images of the manager's cache, and the
    // new skin may have no element for this list.
    if (Message.LParam != 0) FBackImage = FExpandImage = FCheckImage = nullptr;
    std::unique_ptr<TSkinItem> item = FindControlSkinItem(this, Message);
    if (item) {
        TGPImage* image = nullptr;
        FBackImage = item->GetImage(kTreeKeyBackImage, image) ? image : nullptr;
        FExpandImage = item->GetImage(kKeyExpandCollapseImage, image) ? image : nullptr;
        FCheckImage = item->GetImage(kKeyCheckImage, image) ? image : nullptr;
        ARGB c = 0;
        if (item->GetColor(kTreeKeyFontColor, c)) FontColor = c;
        if (item->GetColor(kKeySelectFontColor, c)) SelectFontColor = c;
        if (item->GetColor(kKeySelectColor1, c)) SelectColor1 = c;
        if (item->GetColor(kKeySelectColor2, c)) SelectColor2 = c;
        if (item->GetColor(kKeyBackColor1, c)) BackColor1 = c;
        if (item->GetColor(kKeyBackColor2, c)) BackColor2 = c;
        if (item->GetColor(kKeyHotColor, c)) HotColor = c;
        FBorderColor = item->GetColor(kTreeKeyBorderColor, c) ? c : 0;
        MouseSelectColors[0] = MouseSelectColors[1] = 0;
        item->GetColors(kKeyMouseSelectColors, MouseSelectColors, false, 1);
        ApplySkinFont(Font(), *item);
    }
    if (OnSkinChange) OnSkinChange(SkinManagerExists() ? SkinManager() : nullptr, item.get(), Message.LParam != 0);
    UpdateList(true);
}

// --- Painting -----------------------------------------------------------------------------------

void TPexTreeList::DrawStripes(TGPGraphics& G, int From, int To) {
    int index = static_cast<int>(FRows.size());
    for (int y = From; y < To; y += FItemHeight, ++index) {
        const ARGB c = index % 2 ? BackColor2 : BackColor1;
        if (c >> 24) G.FillRectangle(TGPSolidBrush(c), RectF(TRect(0, y, ClientWidth(), y + FItemHeight)));
    }
}

void TPexTreeList::DrawRow(TGPGraphics& G, const TRect& R, TPexTreeNode* Node, int Index, TDirectState State) {
    const int level = Node->GetLevel();
    int x = level * kTreeIndent - FScrollX;
    const float mid = static_cast<float>(R.Top + R.Height() / 2);
    if (Node->FSelected && !FOnlyShowSelectText) {
        TGPLinearGradientBrush brush(RectF(R), SelectColor2, SelectColor1, LinearGradientModeVertical);
        G.FillRectangle(brush, RectF(R));
    } else if (!Node->FSelected || FOnlyShowSelectText) {
        const ARGB c = State == dsHot && !Node->FSelected ? HotColor : (Index % 2 ? BackColor2 : BackColor1);
        if (c >> 24) G.FillRectangle(TGPSolidBrush(c), RectF(R));
    }
    if (FDropIndicator != odeNone && Node == FHotNode) {
        const float y = FDropIndicator == odeTop ? static_cast<float>(R.Top) + 1 : static_cast<float>(R.Bottom) - 1;
        G.DrawLine(TGPPen(kDropLineColour, kDropLineWidth), static_cast<float>(R.Left), y,
                   static_cast<float>(R.Right), y);
    }
    if (FShowLines) {
        TGPPen pen(kLineColour, 1);
        pen.SetDashStyle(DashStyleDot);
        const bool last = Node->GetNextSibling() == nullptr;
        const float lx = static_cast<float>(x + kTreeSlot / 2);
        const float from = Index == 0 ? mid : static_cast<float>(R.Top);
        G.DrawLine(pen, lx, from, lx, last ? mid : static_cast<float>(R.Bottom));
        G.DrawLine(pen, lx, mid, static_cast<float>(x + kTreeSlot), mid);
        int ax = x;
        for (TPexTreeNode* a = Node->FParent; a; a = a->FParent) {
            ax -= kTreeIndent;
            if (a->GetNextSibling()) {
                const float vx = static_cast<float>(ax + kTreeSlot / 2);
                G.DrawLine(pen, vx, static_cast<float>(R.Top), vx, static_cast<float>(R.Bottom));
            }
        }
    }
    if (FShowButtons && FExpandImage && !Node->FChildren.empty()) {
        const int cw = static_cast<int>(FExpandImage->GetWidth()) / kExpandCells;
        const int ch = static_cast<int>(FExpandImage->GetHeight());
        G.DrawImage(FExpandImage, static_cast<float>(x + (kTreeSlot - cw) / 2),
                    static_cast<float>(R.Top + (R.Height() - ch) / 2), static_cast<float>(Node->FExpanded ? cw : 0),
                    0, static_cast<float>(cw), static_cast<float>(ch), UnitPixel);
    }
    if (FShowLines || FShowButtons) x += kTreeSlot;
    if (FShowCheck) {
        if (FCheckImage) {
            const int cw = static_cast<int>(FCheckImage->GetWidth()) / kTreeCheckCells;
            const int ch = static_cast<int>(FCheckImage->GetHeight());
            G.DrawImage(FCheckImage, static_cast<float>(x + (kTreeSlot - cw) / 2),
                        static_cast<float>(R.Top + (R.Height() - ch) / 2),
                        static_cast<float>((Node->FChecked ? kCheckCellChecked : 0) * cw), 0, static_cast<float>(cw),
                        static_cast<float>(ch), UnitPixel);
        }
        x += kTreeSlot;
    }
    if (FImages) {
        if (TGPImage* image = FImages->FindImage(Node->FImageName))
            G.DrawImage(image, static_cast<float>(x),
                        static_cast<float>(R.Top + (R.Height() - static_cast<int>(image->GetHeight())) / 2));
        x += kTreeSlot;
    }
    const TGPRectF textRect = MakeRectF(static_cast<float>(x), static_cast<float>(R.Top),
                                        static_cast<float>(std::max(0, R.Right - x)), static_cast<float>(R.Height()));
    if (Node->FSelected && FOnlyShowSelectText) {
        const int w = std::min(MeasureTextWidth(Font(), Node->FText), std::max(0, R.Right - x));
        const TGPRectF back = MakeRectF(static_cast<float>(x), static_cast<float>(R.Top), static_cast<float>(w),
                                        static_cast<float>(R.Height()));
        G.FillRectangle(TGPLinearGradientBrush(back, SelectColor2, SelectColor1, LinearGradientModeVertical), back);
    }
    DrawTextGP(G, textRect, Font(), StringAlignmentNear, StringTrimmingNone, Node->FText,
               Node->FSelected ? SelectFontColor : FontColor);
}

void TPexTreeList::Paint(TGPGraphics& G) {
    const int w = ClientWidth(), h = ClientHeight();
    if (FBackImage) G.DrawImage(FBackImage, RectF(TRect(0, 0, w, h)));
    if (FRoots.empty()) {
        if (OnEmptyPaint) {
            OnEmptyPaint(G);
        } else {
            G.FillRectangle(TGPSolidBrush(BackColor1), RectF(TRect(0, 0, w, h)));
            if (!FEmptyInfo.empty()) {
                const int tw = MeasureTextWidth(Font(), FEmptyInfo);
                const int left = FFlash && FFlash->Visible() ? FFlash->Left() + FFlash->Width() : (w - tw) / 2;
                DrawTextGP(G, MakeRectF(static_cast<float>(left), 0, static_cast<float>(std::max(0, w - left)),
                                        static_cast<float>(h)),
                           Font(), StringAlignmentNear, StringTrimmingNone, FEmptyInfo, FontColor);
            }
        }
    } else {
        BuildRows();
        TGPRectF clip;
        G.GetClipBounds(clip);
        // The first row that reaches below the top edge.
        auto it = std::upper_bound(FRowTops.begin(), FRowTops.end(), FScrollY);
        size_t i = it == FRowTops.begin() ? 0 : static_cast<size_t>(it - FRowTops.begin()) - 1;
        for (; i < FRows.size() && FRowTops[i] - FScrollY < h; ++i) {
            TPexTreeNode* node = FRows[i];
            const int top = FRowTops[i] - FScrollY;
            const TRect r = Bounds(0, top, w, node->FHeight);
            if (!G.IsVisible(RectF(r)) && !clip.IsEmptyArea()) continue;
            const TDirectState state = node == FPressedNode                    ? dsDown
                                       : node == FHotNode && !FPressedNode ? dsHot
                                                                            : dsNormal;
            if (OnDrawNode) {
                OnDrawNode(this, G, TGPRect(r.Left, r.Top, r.Width(), r.Height()), node, static_cast<int>(i), -1,
                           state);
                if (FHead) {
                    int left = 0;
                    for (int c = 0; c < FHead->ColumnCount(); ++c) {
                        const int cw = FHead->GetColumnWidth(c);
                        const TDirectState cs = (state == dsDown && c == FPressedPart) ||
                                                        (state == dsHot && c == FHotPart)
                                                    ? state
                                                    : dsNormal;
                        OnDrawNode(this, G, TGPRect(left, r.Top, cw, r.Height()), node, static_cast<int>(i), c, cs);
                        left += cw;
                    }
                }
            } else {
                DrawRow(G, r, node, static_cast<int>(i), state);
            }
        }
        const int bottom = FRowTops.back() - FScrollY;
        if (bottom < h) DrawStripes(G, std::max(0, bottom), FBackImage ? h - FItemHeight : h);
    }
    if ((FBorderColor >> 24) && !FBackImage)
        G.DrawRectangle(TGPPen(FBorderColor, 1),
                        MakeRectF(0, 0, static_cast<float>(w - 1), static_cast<float>(h - 1)));
    if (FDragState == 1 && FPressPoint.X >= 0) {
        const int px = FPressPoint.X - (FScrollX - FPressScroll.X);
        const int py = FPressPoint.Y - (FScrollY - FPressScroll.Y);
        const TGPRectF band = MakeRectF(static_cast<float>(std::min(px, FLastPoint.X)),
                                        static_cast<float>(std::min(py, FLastPoint.Y)),
                                        static_cast<float>(std::abs(FLastPoint.X - px)),
                                        static_cast<float>(std::abs(FLastPoint.Y - py)));
        G.FillRectangle(TGPSolidBrush(MouseSelectColors[1]), band);
        G.DrawRectangle(TGPPen(MouseSelectColors[0], 1), band);
    }
    if (OnDrawTreeRect) OnDrawTreeRect(this, G);
}
