// The windowless skinned tab strip: a list of tabs measured from their
// captions, scrolled by two arrow buttons when they do not fit, drawn from a
// four-state skin image (or by the owner), with optional close and left
// buttons per tab and delayed hints. The owner gives tabs their meaning; the
// control holds a caption, an image name and an untyped value per tab.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Gdip/GdipImage.h"
#include "Platform/Vcl/ExtCtrls.h"
#include "uPexControls.h"

class TPexImageList;
class TPexTabControl;

struct TTabItem {
    std::string Caption;
    std::string ImageName; // in the control's Images list; empty: none
    bool ShowButton = false;
    void* Data = nullptr; // the owner's, never touched by the control
    bool ShowLeftButton = false;
};

// Parts of a tab strip that HitTest reports.
constexpr int kTabHitNone = 0;
constexpr int kTabHitBody = 1;
constexpr int kTabHitButton = 2;
constexpr int kTabHitScrollLeft = 3;
constexpr int kTabHitScrollRight = 4;
constexpr int kTabHitLeftButton = 5;

using TTabChangingEvent = std::function<void(Platform::TObject* Sender, int NewIndex, bool& AllowChange)>;
using TTabItemBtnEvent = std::function<void(Platform::TObject* Sender, int BtnIndex)>;
using TTabItemDrawEvent =
    std::function<void(TPexTabControl* Sender, Platform::TGPGraphics& G, int AIndex,
                       const Platform::TGPRect& ARect, TDirectState ItemState, TDirectState BtnState)>;
using TDrawTabBackImageEvent =
    std::function<void(Platform::TObject* Sender, Platform::TGPGraphics& G, const Platform::TGPRect& ARect,
                       int Index, TDirectState ItemState, TDirectState BtnState, bool& AIsOK)>;
using TDrawTabCaptionEvent = std::function<void(Platform::TObject* Sender, Platform::TGPGraphics& G,
                                                const Platform::TGPRect& ARect, int Index, bool Selected)>;
using TDrawTabButtonEvent =
    std::function<void(Platform::TObject* Sender, Platform::TGPGraphics& G,
                       const Platform::TGPRect& DefaultCaptionRect, int Index, TDirectState State)>;
using TGetTabWidthEvent = std::function<void(Platform::TObject* Sender, int Index, int& AWidth)>;
using TGetControlWidthEvent = std::function<void(Platform::TObject* Sender, int& AWidth)>;
using THitTestEvent = std::function<void(Platform::TObject* Sender, int Index, int X, int Y,
                                         const Platform::TGPRect& TabRect, int& HitResult)>;
namespace uPexTab {
using TPexGetHintEvent = std::function<void(Platform::TObject* Sender, int X, int Y, int ATabIndex,
                                            int HitPart, std::string& HintStr)>;
using TSkinSchemaEvent = std::function<void(Platform::TObject* Sender, TSkinSchemaQuery& Query)>;
} // namespace uPexTab

class TPexTabControl : public TPexControl {
public:
    explicit TPexTabControl(Platform::TComponent* AOwner);
    ~TPexTabControl() override;

    void Paint(Platform::TGPGraphics& G) override;
    void SetBounds(int ALeft, int ATop, int AWidth, int AHeight) override;

    void AddTab(const std::string& Caption, void* Data = nullptr, bool ShowButton = false,
                const std::string& ImageName = std::string(), bool ShowLeftButton = false);
    // A bad index is ignored, with no events.
    void DeleteTab(int Index);
    int GetTabCount() const { return static_cast<int>(FTabs.size()); }
    // Empty (nullptr) for a bad index; the setters ignore one.
    std::string GetTabCaption(int Index) const;
    void SetTabCaption(int Index, const std::string& Caption);
    void SetTabButton(int Index, bool Show);
    void* GetTabData(int Index) const;
    // The skin's images, owned by the skin manager's cache.
    Platform::TGPImage* BackImage() const { return FBackImage; }
    Platform::TGPImage* TabImage() const { return FTabImage; }
    Platform::TGPImage* BtnImage() const { return FBtnImage; }
    Platform::TGPImage* ScrollBtnImage() const { return FScrollBtnImage; }
    int GetTabAt(int X, int Y) const;
    // The part under the point (kTabHit*) and the tab in Index (-1 none).
    int HitTest(int X, int Y, int& Index) const;
    // (left, 0, width, height); empty for a bad index.
    Platform::TGPRect GetTabRect(int Index) const;
    virtual int GetTabWidth(int Index) const;
    int GetControlWidth() const;
    void ScrollToTab(int Index);
    int ScrollOffset() const { return FScrollOffset; }
    void SetScrollOffset(int Value);
    // Whether the tabs overflow and the arrows show.
    bool NeedScroll() const;

    int TabIndex() const { return FTabIndex; }
    void SetTabIndex(int Value);
    int TabMargin() const { return FTabMargin; }
    void SetTabMargin(int Value);
    TPexImageList* Images() const { return FImages; }
    void SetImages(TPexImageList* Value);
    bool OnlyShowIndexCaption() const { return FOnlyShowIndexCaption; }
    void SetOnlyShowIndexCaption(bool Value);
    bool AutoWidth() const { return FAutoWidth; }
    void SetAutoWidth(bool Value);
    bool AutoChange() const { return FAutoChange; }
    void SetAutoChange(bool Value) { FAutoChange = Value; }
    bool FixedTabMargin() const { return FFixedTabMargin; }
    void SetFixedTabMargin(bool Value) { FFixedTabMargin = Value; }
    bool FireBtnClickOnDblClick() const { return FFireBtnClickOnDblClick; }
    void SetFireBtnClickOnDblClick(bool Value) { FFireBtnClickOnDblClick = Value; }
    void SetOnDrawItem(TTabItemDrawEvent Value);

    int HotIndex() const { return FHotIndex; }
    int HotPart() const { return FHotPart; }
    int PressedIndex() const { return FPressedIndex; }
    // The hint delay (made on the first mouse move); nullptr before.
    Platform::TTimer* HintTimer() const { return FHintTimer.get(); }
    // The cells the arrows were drawn with at the last paint (0 normal,
    // 1 hot, 2 down, 3 disabled); -1 when they were not drawn.
    int LeftArrowCell() const { return FLeftArrowCell; }
    int RightArrowCell() const { return FRightArrowCell; }

    TTabChangingEvent OnTabChanging;
    Platform::TNotifyEvent OnTabChanged;
    TTabItemBtnEvent OnTabClick;
    TTabItemBtnEvent OnBtnClick;
    TTabItemBtnEvent OnLeftBtnClick;
    TDrawTabBackImageEvent OnDrawTabBackImage;
    TDrawTabCaptionEvent OnDrawTabCaption;
    TDrawTabButtonEvent OnDrawTabButton;
    TGetTabWidthEvent OnGetTabWidth;
    TGetControlWidthEvent OnGetControlWidth;
    THitTestEvent OnHitTest;
    uPexTab::TPexGetHintEvent OnGetHint;
    uPexTab::TSkinSchemaEvent OnSaveSkinSchema;
    // After the skin was applied; Sender is the control. A full skin change
    // that finds no element for the control raises it with no element.
    TSkinChangeEvent OnSkinChange;

    // Hint delay after the mouse stops.
    static constexpr uint32_t kHintDelay = 300;

protected:
    void MouseDown(Platform::TMouseButton Button, Platform::TShiftState Shift, int X, int Y) override;
    void MouseMove(Platform::TShiftState Shift, int X, int Y) override;
    void MouseUp(Platform::TMouseButton Button, Platform::TShiftState Shift, int X, int Y) override;
    void DblClick() override;
    void Notification(Platform::TComponent* AComponent, Platform::TOperation Operation) override;

private:
    bool ValidIndex(int Index) const { return Index >= 0 && Index < GetTabCount(); }
    int ScrollCellWidth() const;
    int ScrollCellHeight() const;
    int VisibleWidth() const;
    int TotalTabsWidth() const;
    void ClampScrollOffset();
    void UpdateAutoWidth();
    void ScrollLeftClick();
    void HintTimerFired();
    void SkinChanged(Platform::TMessage& Message);
    void DrawTab(Platform::TGPGraphics& G, int Index, const Platform::TGPRect& R, TDirectState ItemState,
                 TDirectState BtnState);

    std::vector<std::unique_ptr<TTabItem>> FTabs;
    Platform::TGPImage* FBackImage = nullptr;
    Platform::TGPImage* FTabImage = nullptr;
    Platform::TGPImage* FBtnImage = nullptr;
    Platform::TGPImage* FLeftBtnImage = nullptr;
    Platform::TGPImage* FScrollBtnImage = nullptr;
    TPexImageList* FImages = nullptr;
    int FMarginLeft = 0, FMarginTop = 0, FMarginRight = 0, FMarginBottom = 0;
    int FTabMargin = 10;
    int FTabSpace = 0;
    int FBtnOffset = 2;
    Platform::ARGB FFontColor = 0;
    Platform::ARGB FFontIndexColor = 0;
    int FFixWidth = 0;
    int FTabIndex = -1;
    int FScrollOffset = 0;
    int FHotIndex = -1, FHotPart = kTabHitNone;
    int FPressedIndex = -1, FPressedPart = kTabHitNone;
    Platform::TPoint FLastPoint{-1, -1};
    std::unique_ptr<Platform::TTimer> FHintTimer;
    Platform::TPoint FHintPoint{-1, -1};
    bool FHintShown = false;
    bool FOnlyShowIndexCaption = false;
    bool FAutoWidth = false;
    bool FAutoChange = false;
    bool FFixedTabMargin = false;
    bool FFireBtnClickOnDblClick = true;
    TTabItemDrawEvent FOnDrawItem;
    int FLeftArrowCell = -1;
    int FRightArrowCell = -1;
};
