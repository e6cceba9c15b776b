// TPexTreeList: the owner-drawn list and tree behind every list of the
// client. It keeps a tree of TPexTreeNode rows of their own heights, lays
// out the expanded ones, scrolls them by pixels through a pair of skinned
// scroll bars, tests points against rows and their parts, keeps a focused
// node, a selection (single, or several with Shift, Ctrl and a rubber band)
// and check marks, shows hints, and lets its owner draw every row (and every
// column of a header) through OnDrawNode; a plain drawing serves owners
// that draw nothing themselves. It is also a drag source (a token of itself,
// and file names its owner supplies) and a drop target (files, links and
// nodes of another list of this process).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Gdip/GdipImage.h"
#include "Platform/Vcl/DragDrop.h"
#include "Platform/Vcl/ExtCtrls.h"
#include "uPexControls.h"

class TPexTreeList;
class TPexScrollBar;
class TPexHeadControl;
class TPexImageList;
class TPexFlashControl;

// Where a drop would land relative to the hot row.
enum TOleDragEffect { odeNone, odeTop, odeBottom };

// Parts of a row that the hit test names.
constexpr int kHitNone = -5;
constexpr int kHitImage = -4;
constexpr int kHitCheck = -3;
constexpr int kHitButton = -2;
constexpr int kHitRow = -1;

class TPexTreeNode : public Platform::TObject {
public:
    // Leaves the parent (or the root list) and frees the children, last first.
    ~TPexTreeNode() override;
    TPexTreeNode(const TPexTreeNode&) = delete;
    TPexTreeNode& operator=(const TPexTreeNode&) = delete;

    TPexTreeList* List() const { return FList; }
    TPexTreeNode* Parent() const { return FParent; }
    bool Expanded() const { return FExpanded; }
    void SetExpanded(bool Value);
    const std::string& Text() const { return FText; }
    void SetText(const std::string& Value);
    bool Selected() const { return FSelected; }
    void SetSelected(bool Value);
    bool Checked() const { return FChecked; }
    void SetChecked(bool Value);
    int Height() const { return FHeight; }
    // Ignored for 0 or less or an unchanged value; re-lays out the list.
    void SetHeight(int Value);
    const std::string& ImageName() const { return FImageName; }
    void SetImageName(const std::string& Value);

    // Number of ancestors (0 for a root).
    int GetLevel() const;
    // The next node among the parent's children (or the roots); nullptr at the end.
    TPexTreeNode* GetNextSibling() const;
    int GetChildCount() const { return static_cast<int>(FChildren.size()); }
    TPexTreeNode* GetChild(int Index) const;

    // The owner's records of the row.
    void* Data = nullptr;
    void* Data2 = nullptr;

private:
    friend class TPexTreeList;
    TPexTreeNode(TPexTreeList* List, TPexTreeNode* Parent);

    TPexTreeList* FList;
    TPexTreeNode* FParent;
    std::vector<TPexTreeNode*> FChildren; // owned
    bool FExpanded = false;
    std::string FText;
    bool FSelected = false;
    bool FChecked = false;
    int FHeight;
    std::string FImageName;
};

using TPexDrawTreeNodeEvent =
    std::function<void(Platform::TObject* Sender, Platform::TGPGraphics& G, const Platform::TGPRect& ARect,
                       TPexTreeNode* Node, int NodeIndex, int Col, TDirectState State)>;
using TPexDrawTreeRectEvent = std::function<void(Platform::TObject* Sender, Platform::TGPGraphics& G)>;
using TPexNodePartHitEvent = std::function<void(Platform::TObject* Sender, TPexTreeNode* Node, int X, int Y,
                                                const Platform::TGPRect& NodeRect, int& NodePart)>;
using TPexHitTestEvent = std::function<void(int X, int Y, TPexTreeNode*& Node, int& NodePart, bool& AIsOK)>;
using TPexMakeNodeVisibleEvent =
    std::function<void(Platform::TObject* Sender, TPexTreeNode* Node, int OldPos, int& NewPos)>;
using TPexNodeNotifyEvent = std::function<void(Platform::TObject* Sender, TPexTreeNode* Node)>;
using TPexNodeJudgeEvent = std::function<void(Platform::TObject* Sender, TPexTreeNode* Node, bool& Value)>;
using TPexGetHintEvent = std::function<void(Platform::TObject* Sender, int X, int Y, TPexTreeNode* Node,
                                            int NodePart, std::string& HintStr)>;
using TPexAdjustInvalidateRectEvent =
    std::function<void(Platform::TObject* Sender, const Platform::TRect& OldRect, Platform::TRect& NewRect)>;
using TSetCursorEvent = std::function<void(Platform::TObject* Sender, int X, int Y, Platform::TCursor& ACursor)>;
using TPexMouseLeaveEvent = std::function<void(Platform::TObject* Sender, bool& bClearHot)>;
using TSkinSchemaEvent = std::function<void(Platform::TObject* Sender, std::vector<std::string>& Keys)>;
using TPexDragDetectEvent =
    std::function<void(Platform::TObject* Sender, TPexTreeNode* Node, int X, int Y, bool& CanDrag)>;
using TPexDragFilesEvent = std::function<void(Platform::TObject* Sender, std::vector<std::string>& Files)>;
using TPexCheckDropObjectEvent =
    std::function<void(Platform::TObject* Sender, Platform::TObject* Source, bool& Accept)>;
using TPexDropTargetOverEvent =
    std::function<void(Platform::TObject* Sender, TPexTreeNode* OverNode, Platform::TObject* Source,
                       uint32_t& dwEffect, TOleDragEffect& NodeEffect)>;
using TPexDropFilesEvent =
    std::function<void(Platform::TObject* Sender, const std::vector<std::string>& Files, int X, int Y,
                       TPexTreeNode* TargetNode, TOleDragEffect TargetEffect)>;
using TPexDropUrlEvent = std::function<void(Platform::TObject* Sender, const std::string& Url, int X, int Y,
                                            TPexTreeNode* TargetNode, TOleDragEffect TargetEffect)>;

// The Source that drop events get for a list of files and for a link (a
// node drag gets the source list itself).
Platform::TObject* PexDropFilesSource();
Platform::TObject* PexDropUrlSource();

// The live list of this process that a drag token names, else nullptr.
TPexTreeList* FindTreeListByToken(uint32_t Token);
// The list's own drag format: 8 bytes, the token at offset 0 and the process id at offset 4.
inline constexpr const char* kTreeListDragFormat = "TObject";
constexpr size_t kTreeListDragDataSize = 8;

class TPexTreeList : public TPexWinControl,
                     public Platform::IDataObject,
                     public Platform::IDropSource,
                     public Platform::IDropTarget {
public:
    explicit TPexTreeList(Platform::TComponent* AOwner);
    ~TPexTreeList() override;

    void Paint(Platform::TGPGraphics& G) override;
    void SetBounds(int ALeft, int ATop, int AWidth, int AHeight) override;

    // --- The tree.
    TPexTreeNode* AddNode(const std::string& Text, TPexTreeNode* Parent);
    // Frees every node (each raising OnNodeFree) and scrolls to the top.
    void Clear();
    void BeginUpdate();
    void EndUpdate();
    bool Updating() const { return FUpdateCount > 0; }
    int GetRootCount() const { return static_cast<int>(FRoots.size()); }
    TPexTreeNode* GetRootNode(int Index) const;
    // The rows: the expanded part of the tree in display order.
    int GetVisibleCount();
    TPexTreeNode* GetVisibleNode(int Index);
    const std::vector<TPexTreeNode*>& Rows();
    // The row index of the node, -1 when it is no row.
    int RowIndexOf(const TPexTreeNode* Node);
    // The skin's images, owned by the skin manager's cache.
    Platform::TGPImage* BackImage() const { return FBackImage; }
    Platform::TGPImage* ExpandImage() const { return FExpandImage; }

    // --- Geometry.
    TPexTreeNode* GetNodeAt(int X, int Y);
    void HitTest(int X, int Y, int& Part, TPexTreeNode*& Node);
    Platform::TRect GetNodeRect(TPexTreeNode* Node, int Column);
    bool GetNodeTop(TPexTreeNode* Node, int& Top);
    void MakeNodeVisible(TPexTreeNode* Node, bool Center);
    void ScrollToNode(TPexTreeNode* Node, int Offset);
    void SetScrollPos(int X, int Y);
    int ScrollX() const { return FScrollX; }
    int ScrollY() const { return FScrollY; }
    // What the rows need: the sum of the heights, and the widest text with its indent.
    int ContentHeight();
    int ContentWidth();
    // Moves by D when D is not 0 and the last drag scroll lies 50 ms back; whether D is not 0.
    bool DragScroll(int Y);

    // --- Selection and checks.
    void SelectNode(TPexTreeNode* Node);
    void SetFocusedNode(TPexTreeNode* Node, bool Clear);
    TPexTreeNode* FocusedNode() const { return FFocusedNode; }
    TPexTreeNode* HotNode() const { return FHotNode; }
    int HotPart() const { return FHotPart; }
    TPexTreeNode* PressedNode() const { return FPressedNode; }
    void ClearSelection(TPexTreeNode* Keep = nullptr);
    void SelectAll();
    void SelectRange(TPexTreeNode* Anchor, TPexTreeNode* Node, bool Toggle);
    void SetChecked(TPexTreeNode* Node, bool Value, bool Recurse);
    void SetExpanded(TPexTreeNode* Node, bool Value);
    // 0 none, 1 rubber band, 2 drag of nodes, 3 drag decided.
    int DragState() const { return FDragState; }
    TPexTreeNode* BandAnchor() const { return FBandAnchor; }
    TOleDragEffect DropIndicator() const { return FDropIndicator; }

    // --- Properties.
    bool SyncCheckSelect() const { return FSyncCheckSelect; }
    void SetSyncCheckSelect(bool Value) { FSyncCheckSelect = Value; }
    Platform::ARGB BorderColor() const { return FBorderColor; }
    void SetBorderColor(Platform::ARGB Value);
    bool ShowButtons() const { return FShowButtons; }
    void SetShowButtons(bool Value);
    bool ShowLines() const { return FShowLines; }
    void SetShowLines(bool Value);
    bool ShowCheck() const { return FShowCheck; }
    void SetShowCheck(bool Value);
    TPexHeadControl* Head() const { return FHead; }
    void SetHead(TPexHeadControl* Value);
    TPexScrollBar* VScrollBar() const { return FVScrollBar; }
    void SetVScrollBar(TPexScrollBar* Value);
    TPexScrollBar* HScrollBar() const { return FHScrollBar; }
    void SetHScrollBar(TPexScrollBar* Value);
    bool EnableDrogSource() const { return FEnableDrogSource; }
    void SetEnableDrogSource(bool Value) { FEnableDrogSource = Value; }
    bool EnableDropTarget() const { return FEnableDropTarget; }
    void SetEnableDropTarget(bool Value);
    TPexImageList* Images() const { return FImages; }
    void SetImages(TPexImageList* Value);
    int ItemHeight() const { return FItemHeight; }
    void SetItemHeight(int Value);
    bool MultiSelect() const { return FMultiSelect; }
    void SetMultiSelect(bool Value) { FMultiSelect = Value; }
    bool OnlyShowSelectText() const { return FOnlyShowSelectText; }
    void SetOnlyShowSelectText(bool Value);
    const std::string& EmptyInfo() const { return FEmptyInfo; }
    void SetEmptyInfo(const std::string& Value);
    TPexFlashControl* FlashControl() const { return FFlash; }

    Platform::ARGB BackColor1 = 0xFFFFFFFF;
    Platform::ARGB BackColor2 = 0xFFFFFFFF;
    Platform::ARGB FontColor = 0xFF000000;
    Platform::ARGB SelectFontColor = 0xFFFFFFFF;
    Platform::ARGB SelectColor1;
    Platform::ARGB SelectColor2;
    Platform::ARGB HotColor = 0;
    Platform::ARGB MouseSelectColors[2] = {0, 0};

    // --- Events.
    TPexDrawTreeNodeEvent OnDrawNode;
    TPexDrawTreeRectEvent OnDrawTreeRect;
    TPexPaintMethod OnEmptyPaint;
    TPexNodePartHitEvent OnNodePartHitTest;
    TPexHitTestEvent OnHitTestEvent;
    TPexMakeNodeVisibleEvent OnMakeNodeVisible;
    Platform::TNotifyEvent OnIndexChanging;
    Platform::TNotifyEvent OnIndexChanged;
    TPexNodeNotifyEvent OnNodeCheckChange;
    TPexNodeNotifyEvent OnNodeFree;
    TPexNodeJudgeEvent OnNodeExpandedChanging;
    TPexNodeNotifyEvent OnNodeExpandedChanged;
    TPexGetHintEvent OnGetHint;
    Platform::TNotifyEvent OnUpdateScrollBar;
    Platform::TNotifyEvent OnInchingAdjust;
    TPexAdjustInvalidateRectEvent OnAdjustInvalidateRectEvent;
    TSetCursorEvent OnSetCursor;
    TPexMouseLeaveEvent OnMouseLeave;
    TSkinChangeEvent OnSkinChange;
    TSkinSchemaEvent OnSaveSkinSchema;
    Platform::TNotifyEvent OnNodeMoved;
    TPexDragDetectEvent OnCanDrag;
    TPexDragFilesEvent OnDragToBrowser;
    TPexCheckDropObjectEvent OnCheckDropSource;
    TPexDropTargetOverEvent OnDropTargetOver;
    TPexDropTargetOverEvent OnDropObject;
    TPexDropFilesEvent OnDropFiles;
    TPexDropUrlEvent OnDropUrl;

    // --- The data object, drop source and drop target the list is.
    Platform::HRESULT GetData(const Platform::TFormatEtc& Format, Platform::TStgMedium& Medium) override;
    Platform::HRESULT GetDataHere(const Platform::TFormatEtc& Format, Platform::TStgMedium& Medium) override;
    Platform::HRESULT QueryGetData(const Platform::TFormatEtc& Format) override;
    Platform::HRESULT GetCanonicalFormatEtc(const Platform::TFormatEtc& In, Platform::TFormatEtc& Out) override;
    Platform::HRESULT SetData(const Platform::TFormatEtc& Format, Platform::TStgMedium& Medium,
                              bool Release) override;
    Platform::HRESULT EnumFormatEtc(uint32_t Direction, std::unique_ptr<Platform::IEnumFORMATETC>& Out) override;
    Platform::HRESULT DAdvise() override;
    Platform::HRESULT DUnadvise() override;
    Platform::HRESULT EnumDAdvise(void** Out) override;
    Platform::HRESULT QueryContinueDrag(bool EscapePressed, uint32_t KeyState) override;
    Platform::HRESULT GiveFeedback(uint32_t Effect) override;
    Platform::HRESULT DragEnter(Platform::IDataObject* Data, uint32_t KeyState, const Platform::TPoint& Pt,
                                uint32_t& Effect) override;
    Platform::HRESULT DragOver(uint32_t KeyState, const Platform::TPoint& Pt, uint32_t& Effect) override;
    Platform::HRESULT DragLeave() override;
    Platform::HRESULT Drop(Platform::IDataObject* Data, uint32_t KeyState, const Platform::TPoint& Pt,
                           uint32_t& Effect) override;
    // Whether a drop of the data is taken, and as what (files, link or a list).
    bool CanAcceptData(Platform::IDataObject* Data, Platform::TObject*& Kind);
    // The number that names this list in its drag data; never reused in the process.
    uint32_t DragToken() const { return FDragToken; }

    // The drag-scroll and hint timers run only while needed.
    Platform::TTimer* DragScrollTimer() const { return FDragTimer.get(); }
    Platform::TTimer* HintTimer() const { return FHintTimer.get(); }

protected:
    void MouseDown(Platform::TMouseButton Button, Platform::TShiftState Shift, int X, int Y) override;
    void MouseMove(Platform::TShiftState Shift, int X, int Y) override;
    void MouseUp(Platform::TMouseButton Button, Platform::TShiftState Shift, int X, int Y) override;
    void DblClick() override;
    bool DoMouseWheel(Platform::TShiftState Shift, int WheelDelta, const Platform::TPoint& MousePos) override;
    void KeyDown(uint16_t& Key, Platform::TShiftState Shift) override;
    void DoExit() override;
    void Notification(Platform::TComponent* AComponent, Platform::TOperation Operation) override;
    void CreateWnd() override;
    void DestroyWnd() override;

private:
    friend class TPexTreeNode;

    // The tokens that name live lists in drag data.
    static uint32_t RegisterToken(TPexTreeList* List);
    static void UnregisterToken(uint32_t Token);

    void NodeCreated(TPexTreeNode* Node);
    void NodeFreeing(TPexTreeNode* Node);
    void NodeDetached(TPexTreeNode* Node);
    void RowsChanged();
    void BuildRows();
    void UpdateList(bool Relayout);
    void Reclamp();
    // PM_TREEUPDATE after a size change: posted to the window, or queued on
    // the widget while the list has none.
    void QueueTreeUpdate();
    void DefaultPartTest(TPexTreeNode* Node, int X, int Level, int& Part);
    void SetHot(TPexTreeNode* Node, int Part);
    void InvalidateRow(TPexTreeNode* Node);
    void MoveFocusTo(int Index, Platform::TShiftState Shift);
    void ForEachNode(const std::function<void(TPexTreeNode*)>& Visit) const;
    void SetNodeSelected(TPexTreeNode* Node, bool Value);
    void StartBand(TPexTreeNode* Node, Platform::TShiftState Shift);
    void EndPress();
    void DragScrollTick();
    void HintTick();
    void StartDrag();
    void SkinChanged(Platform::TMessage& Message);
    void BarChanged(TPexScrollBar* Bar, Platform::TObject* Sender);
    void DrawRow(Platform::TGPGraphics& G, const Platform::TRect& R, TPexTreeNode* Node, int Index,
                 TDirectState State);
    void DrawStripes(Platform::TGPGraphics& G, int From, int To);
    bool HasDragFiles(std::vector<std::string>* Files = nullptr);
    void ClearDropIndicator();

    std::vector<TPexTreeNode*> FRoots; // owned
    std::vector<TPexTreeNode*> FRows;
    std::vector<int> FRowTops; // one more than the rows: the content height last
    bool FRowsValid = false;
    int FUpdateCount = 0;
    int FScrollX = 0;
    int FScrollY = 0;
    TPexTreeNode* FFocusedNode = nullptr;
    TPexTreeNode* FHotNode = nullptr;
    int FHotPart = kHitNone;
    TPexTreeNode* FPressedNode = nullptr;
    int FPressedPart = kHitNone;
    Platform::TPoint FPressPoint{-1, -1};
    Platform::TPoint FPressScroll{-1, -1};
    Platform::TPoint FLastPoint{-1, -1};
    int FPressSelectState = 0; // 0 no node, 1 selected, 2 not selected
    int FDragState = 0;
    bool FDoubleClickPress = false;
    TPexTreeNode* FBandAnchor = nullptr;
    std::set<TPexTreeNode*> FBandSnapshot;
    bool FHasSnapshot = false;
    std::set<TPexTreeNode*> FBandExtent;
    uint32_t FLastDragScroll = 0;
    bool FDragScrolled = false;
    Platform::TPoint FHintPoint{-1, -1};
    bool FHintShown = false;
    TOleDragEffect FDropIndicator = odeNone;
    Platform::TObject* FDropKind = nullptr;
    bool FDropRegistered = false;
    bool FTreeUpdateQueued = false;
    uint32_t FDragToken;

    bool FSyncCheckSelect = false;
    Platform::ARGB FBorderColor = 0;
    bool FShowButtons = true;
    bool FShowLines = true;
    bool FShowCheck = true;
    TPexHeadControl* FHead = nullptr;
    TPexScrollBar* FVScrollBar = nullptr;
    TPexScrollBar* FHScrollBar = nullptr;
    Platform::TNotifyEvent FSavedVChange;
    Platform::TNotifyEvent FSavedHChange;
    bool FEnableDrogSource = false;
    bool FEnableDropTarget = false;
    TPexImageList* FImages = nullptr;
    int FItemHeight = 18;
    bool FMultiSelect = false;
    bool FOnlyShowSelectText = false;
    std::string FEmptyInfo;
    Platform::TGPImage* FBackImage = nullptr;
    Platform::TGPImage* FExpandImage = nullptr;
    Platform::TGPImage* FCheckImage = nullptr;
    TPexFlashControl* FFlash = nullptr; // owned as a component
    std::unique_ptr<Platform::TTimer> FDragTimer;
    std::unique_ptr<Platform::TTimer> FHintTimer;
};

// Sizes of the list's geometry.
constexpr int kTreeIndent = 16;
constexpr int kTreeSlot = 16;
constexpr int kDefaultItemHeight = 18;
constexpr int kWheelLinePixels = 16;
constexpr int kDragScrollStep = 9;
constexpr int kDragScrollEdge = 8;
constexpr uint32_t kDragScrollIntervalMs = 50;
constexpr uint32_t kDragScrollTimerMs = 9;
constexpr uint32_t kTreeHintDelayMs = 300;
constexpr int kTreeFlashSize = 32;
