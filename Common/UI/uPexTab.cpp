#include "uPexTab.h"

#include <algorithm>

#include "Platform/Gdip/Gdi.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Vcl/Menus.h"
#include "Platform/Vcl/WinApi.h"
#include "uPexGraphic.h"
#include "uPexImage.h"
#include "uPexPopupMenu.h"
#include "uPexSkins.h"

using namespace Platform;

namespace {

constexpr const char* kTabKeyBackImage = "BackImage";
constexpr const char* kTabKeyMargins = "Margins";
constexpr const char* kKeyTabImage = "TabImage";
constexpr const char* kKeyTabMargin = "TabMargin";
constexpr const char* kKeyTabSpace = "TabSpace";
constexpr const char* kTabKeyBtnImage = "BtnImage";
constexpr const char* kKeyBtnOffset = "BtnOffset";
constexpr const char* kTabKeyFontColor = "FontColor";
constexpr const char* kKeyFontIndexColor = "FontIndexColor";
constexpr const char* kKeyScrollBtnImage = "ScrollBtnImage";
constexpr const char* kKeyLeftBtnImage = "LeftBtnImage";
constexpr const char* kKeyFixWidth = "FixWidth";
constexpr const char* kTabKeyFontName = "FontName";
constexpr const char* kTabKeyFontSize = "FontSize";

constexpr int kTabDefaultWidth = 100;
constexpr int kTabDefaultHeight = 25;
// Every image of the strip holds four cells side by side: normal, hot, down, disabled.
constexpr int kTabImageCells = 4;
constexpr int kTabCellNormal = 0;
constexpr int kTabCellHot = 1;
constexpr int kTabCellDown = 2;
constexpr int kTabCellDisabled = 3;
constexpr int kCellSelected = 2;
// Tabs are never narrower than this; a skin fixed width counts only above it.
constexpr int kMinTabWidth = 20;
// Gap between the last visible tab and the scroll arrows.
constexpr int kArrowGap = 4;
// A left button's hit area grows by at most this many pixels on every side.
constexpr int kLeftButtonSlack = 3;
constexpr int kImageGap = 4;
constexpr int kImageIndent = 2;

int CellWidth(const TGPImage* Image) {
    return Image ? static_cast<int>(Image->GetWidth()) / kTabImageCells : 0;
}

int ImageHeight(const TGPImage* Image) {
    return Image ? static_cast<int>(Image->GetHeight()) : 0;
}

bool Inside(int X, int Y, int Left, int Top, int Width, int Height) {
    return X >= Left && X < Left + Width && Y >= Top && Y < Top + Height;
}

bool PrimaryButtonHeld() {
    return (GetAsyncKeyState(VK_LBUTTON) & 0x8000) != 0;
}

} // namespace

TPexTabControl::TPexTabControl(TComponent* AOwner) : TPexControl(AOwner) {
    SetControlStyle(TControlStyle{csCaptureMouse, csClickEvents, csDoubleClicks});
    SetBounds(Left(), Top(), kTabDefaultWidth, kTabDefaultHeight);
    SetMessageHandler(PM_SKINCHANGED, [this](TMessage& m) { SkinChanged(m); });
    const TWndMethod schema = MessageHandler(PM_SKINSCHEMA);
    SetMessageHandler(PM_SKINSCHEMA, [this, schema](TMessage& m) {
        schema(m);
        auto* query = reinterpret_cast<TSkinSchemaQuery*>(m.WParam);
        if (!query || !query->Keys) return;
        for (const char* key :
             {kTabKeyBackImage, kTabKeyMargins, kKeyTabImage, kKeyTabMargin, kKeyTabSpace, kTabKeyBtnImage,
              kKeyBtnOffset, kTabKeyFontColor, kKeyFontIndexColor, kKeyScrollBtnImage, kKeyLeftBtnImage,
              kKeyFixWidth, kTabKeyFontName, kTabKeyFontSize})
            query->Keys->push_back(key);
        if (OnSaveSkinSchema) OnSaveSkinSchema(this, *query);
    });
    const TWndMethod leave = MessageHandler(CM_MOUSELEAVE);
    SetMessageHandler(CM_MOUSELEAVE, [this, leave](TMessage& m) {
        leave(m);
        FHotIndex = -1;
        FHotPart = kTabHitNone;
        FLastPoint = TPoint(-1, -1);
        Invalidate();
    });
}

TPexTabControl::~TPexTabControl() {
    if (FImages) RemoveFreeNotification(FImages);
}

void TPexTabControl::Notification(TComponent* AComponent, TOperation Operation) {
    TPexControl::Notification(AComponent, Operation);
    if (Operation == opRemove && AComponent == FImages) FImages = nullptr;
}

void TPexTabControl::SkinChanged(TMessage& Message) {
    // A full skin change frees the images of the manager's cache, and the
    // new skin may have no element for this control: then the owner hears
    // of it too (with no element), so that it drops the images it read.
    if (Message.LParam != 0) FBackImage = FTabImage = FBtnImage = FScrollBtnImage = FLeftBtnImage = nullptr;
    std::unique_ptr<TSkinItem> item = FindControlSkinItem(this, Message);
    if (!item) {
        Invalidate();
        if (Message.LParam != 0 && OnSkinChange) OnSkinChange(this, nullptr, true);
        return;
    }
    TGPImage* image = nullptr;
    FBackImage = item->GetImage(kTabKeyBackImage, image) ? image : nullptr;
    FTabImage = item->GetImage(kKeyTabImage, image) ? image : nullptr;
    FBtnImage = item->GetImage(kTabKeyBtnImage, image) ? image : nullptr;
    FScrollBtnImage = item->GetImage(kKeyScrollBtnImage, image) ? image : nullptr;
    FLeftBtnImage = item->GetImage(kKeyLeftBtnImage, image) ? image : nullptr;
    TRect margins;
    if (item->GetRect(kTabKeyMargins, margins)) {
        FMarginLeft = margins.Left;
        FMarginTop = margins.Top;
        FMarginRight = margins.Right;
        FMarginBottom = margins.Bottom;
    }
    int value = 0;
    if (!FFixedTabMargin && item->GetInteger(kKeyTabMargin, value)) FTabMargin = value;
    if (item->GetInteger(kKeyTabSpace, value)) FTabSpace = value;
    if (item->GetInteger(kKeyBtnOffset, value)) FBtnOffset = value;
    if (item->GetInteger(kKeyFixWidth, value)) FFixWidth = value;
    ARGB colour = 0;
    if (item->GetColor(kTabKeyFontColor, colour)) FFontColor = colour;
    if (item->GetColor(kKeyFontIndexColor, colour)) FFontIndexColor = colour;
    ApplySkinFont(Font(), *item);
    UpdateAutoWidth();
    Invalidate();
    if (OnSkinChange) OnSkinChange(this, item.get(), true);
}

// --- Tabs ----------------------------------------------------------------------------------

void TPexTabControl::AddTab(const std::string& Caption, void* Data, bool ShowButton,
                            const std::string& ImageName, bool ShowLeftButton) {
    auto item = std::make_unique<TTabItem>();
    item->Caption = Caption;
    item->Data = Data;
    item->ShowButton = ShowButton;
    item->ImageName = ImageName;
    item->ShowLeftButton = ShowLeftButton;
    FTabs.push_back(std::move(item));
    UpdateAutoWidth();
    Invalidate();
}

void TPexTabControl::DeleteTab(int Index) {
    // The owners' selection rules depend on exactly these events, so a bad
    // index must not raise any.
    if (!ValidIndex(Index)) return;
    FTabs.erase(FTabs.begin() + Index);
    if (Index == FTabIndex) {
        if (FTabIndex >= GetTabCount()) FTabIndex = GetTabCount() - 1;
        if (OnTabChanged) OnTabChanged(this);
    } else if (Index < FTabIndex) {
        --FTabIndex;
    }
    ClampScrollOffset();
    UpdateAutoWidth();
    Invalidate();
}

std::string TPexTabControl::GetTabCaption(int Index) const {
    return ValidIndex(Index) ? FTabs[static_cast<size_t>(Index)]->Caption : std::string();
}

void TPexTabControl::SetTabCaption(int Index, const std::string& Caption) {
    if (!ValidIndex(Index)) return;
    TTabItem& item = *FTabs[static_cast<size_t>(Index)];
    if (item.Caption == Caption) return;
    item.Caption = Caption;
    Invalidate();
}

void TPexTabControl::SetTabButton(int Index, bool Show) {
    if (!ValidIndex(Index)) return;
    TTabItem& item = *FTabs[static_cast<size_t>(Index)];
    if (item.ShowButton == Show) return;
    item.ShowButton = Show;
    Invalidate();
}

void* TPexTabControl::GetTabData(int Index) const {
    return ValidIndex(Index) ? FTabs[static_cast<size_t>(Index)]->Data : nullptr;
}

void TPexTabControl::SetTabIndex(int Value) {
    if (Value == FTabIndex || Value < -1) return;
    if (Value > GetTabCount() - 1) Value = GetTabCount() - 1;
    if (Value == FTabIndex) return;
    bool allow = true;
    if (OnTabChanging) OnTabChanging(this, Value, allow);
    if (!allow) return;
    FTabIndex = Value;
    if (OnTabChanged) OnTabChanged(this);
    ScrollToTab(FTabIndex);
    Invalidate();
}

void TPexTabControl::SetTabMargin(int Value) {
    if (FTabMargin < 0 || FTabMargin == Value) return;
    FTabMargin = Value;
    Invalidate();
}

void TPexTabControl::SetImages(TPexImageList* Value) {
    if (FImages == Value) return;
    if (FImages) RemoveFreeNotification(FImages);
    FImages = Value;
    if (FImages) FreeNotification(FImages);
    Invalidate();
}

void TPexTabControl::SetOnlyShowIndexCaption(bool Value) {
    if (FOnlyShowIndexCaption == Value) return;
    FOnlyShowIndexCaption = Value;
    UpdateAutoWidth();
    Invalidate();
}

void TPexTabControl::SetAutoWidth(bool Value) {
    if (FAutoWidth == Value) return;
    FAutoWidth = Value;
    UpdateAutoWidth();
}

void TPexTabControl::SetOnDrawItem(TTabItemDrawEvent Value) {
    FOnDrawItem = std::move(Value);
    Invalidate();
}

void TPexTabControl::UpdateAutoWidth() {
    if (FAutoWidth) SetBounds(Left(), Top(), GetControlWidth(), Height());
}

// --- Measures ------------------------------------------------------------------------------

int TPexTabControl::GetTabWidth(int Index) const {
    int result = FFixWidth;
    if (FFixWidth > kMinTabWidth || !ValidIndex(Index)) return result;
    if (!FOnlyShowIndexCaption || Index == FTabIndex) {
        // Measured as GDI would, with the trailing "a" giving the caption a little air.
        TDC dc(1, 1);
        TLogFont font = Font().LogFont();
        font.lfCharSet = DEFAULT_CHARSET;
        dc.SelectFont(font);
        result = FTabMargin + dc.GetTextExtentPoint32(FTabs[static_cast<size_t>(Index)]->Caption + "a").cx;
    }
    const int buttonRoom = CellWidth(FBtnImage) + 2 * FBtnOffset;
    result += FBtnImage && CellWidth(FBtnImage) > 0 && buttonRoom > FTabMargin ? buttonRoom : FTabMargin;
    if (FImages) result += FImages->Width() + kImageGap;
    if (OnGetTabWidth) OnGetTabWidth(const_cast<TPexTabControl*>(this), Index, result);
    return std::max(result, kMinTabWidth);
}

int TPexTabControl::TotalTabsWidth() const {
    int total = 0;
    for (int i = 0; i < GetTabCount(); ++i)
        total += GetTabWidth(i);
    if (GetTabCount() > 1) total += (GetTabCount() - 1) * FTabSpace;
    return total;
}

int TPexTabControl::GetControlWidth() const {
    int width = TotalTabsWidth() + FMarginLeft + FMarginRight;
    if (OnGetControlWidth) OnGetControlWidth(const_cast<TPexTabControl*>(this), width);
    return width;
}

int TPexTabControl::ScrollCellWidth() const {
    return CellWidth(FScrollBtnImage);
}

int TPexTabControl::ScrollCellHeight() const {
    return ImageHeight(FScrollBtnImage);
}

bool TPexTabControl::NeedScroll() const {
    if (!FScrollBtnImage || GetTabCount() == 0) return false;
    const int room = ClientWidth() - FMarginLeft - FMarginRight - (GetTabCount() - 1) * FTabSpace;
    int sum = 0;
    for (int i = 0; i < GetTabCount(); ++i) {
        sum += GetTabWidth(i);
        if (sum > room) return true;
    }
    return false;
}

int TPexTabControl::VisibleWidth() const {
    int width = Width() - FMarginLeft - FMarginRight;
    if (NeedScroll()) width -= static_cast<int>(FScrollBtnImage->GetWidth()) * 2 / kTabImageCells + kArrowGap;
    return width;
}

void TPexTabControl::SetScrollOffset(int Value) {
    Value = std::min(std::max(Value, 0), std::max(0, TotalTabsWidth() - VisibleWidth()));
    if (Value == FScrollOffset) return;
    FScrollOffset = Value;
    Invalidate();
}

void TPexTabControl::ClampScrollOffset() {
    if (!NeedScroll()) {
        if (FScrollOffset != 0) {
            FScrollOffset = 0;
            Invalidate();
        }
        return;
    }
    SetScrollOffset(FScrollOffset);
}

void TPexTabControl::ScrollToTab(int Index) {
    if (Index == -1 || GetTabCount() == 0) return;
    Index = std::clamp(Index, 0, GetTabCount() - 1);
    int left = 0;
    for (int i = 0; i < Index; ++i)
        left += GetTabWidth(i) + FTabSpace;
    left -= FScrollOffset;
    const int width = GetTabWidth(Index);
    if (left < 0)
        SetScrollOffset(FScrollOffset + left);
    else if (left + width > VisibleWidth())
        SetScrollOffset(FScrollOffset + left + width - VisibleWidth());
}

TGPRect TPexTabControl::GetTabRect(int Index) const {
    if (!ValidIndex(Index)) return TGPRect();
    int left = FMarginLeft;
    for (int i = 0; i < Index; ++i)
        left += GetTabWidth(i) + FTabSpace;
    return TGPRect(left - FScrollOffset, 0, GetTabWidth(Index), Height());
}

void TPexTabControl::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
    if (FAutoWidth) AWidth = GetControlWidth();
    TPexControl::SetBounds(ALeft, ATop, AWidth, AHeight);
    if (SkinManagerExists() && !SkinManager()->IsChanging()) ClampScrollOffset();
}

// --- Hit test ------------------------------------------------------------------------------

int TPexTabControl::HitTest(int X, int Y, int& Index) const {
    Index = -1;
    if (!Inside(X, Y, FMarginLeft, FMarginTop, Width() - FMarginLeft - FMarginRight,
                Height() - FMarginTop - FMarginBottom))
        return kTabHitNone;
    const int right = Width() - FMarginRight;
    if (NeedScroll()) {
        const int c = ScrollCellWidth(), h = ScrollCellHeight();
        const int top = (Height() - h) / 2;
        if (Inside(X, Y, right - c, top, c, h)) return kTabHitScrollRight;
        if (Inside(X, Y, right - 2 * c, top, c, h)) return kTabHitScrollLeft;
        if (X >= right - 2 * c - kArrowGap) return kTabHitNone;
    }
    const int x = X + FScrollOffset;
    int pos = FMarginLeft;
    for (int i = 0; i < GetTabCount(); ++i) {
        const int w = GetTabWidth(i);
        if (x >= pos && x < pos + w) {
            Index = i;
            const TGPRect tab(pos - FScrollOffset, 0, w, Height());
            if (OnHitTest) {
                int result = kTabHitNone;
                OnHitTest(const_cast<TPexTabControl*>(this), i, x, Y, tab, result);
                return result;
            }
            const TTabItem& item = *FTabs[static_cast<size_t>(i)];
            if (FLeftBtnImage && item.ShowLeftButton) {
                const int cw = CellWidth(FLeftBtnImage), ch = ImageHeight(FLeftBtnImage);
                const int top = (Height() - ch) / 2;
                const int grow = std::min({FBtnOffset, top, kLeftButtonSlack});
                if (Inside(X, Y, tab.X + FBtnOffset - grow, top - grow, cw + 2 * grow, ch + 2 * grow))
                    return kTabHitLeftButton;
            }
            if (FBtnImage && i == FTabIndex && item.ShowButton) {
                const int cw = CellWidth(FBtnImage), ch = ImageHeight(FBtnImage);
                if (Inside(X, Y, tab.X + tab.Width - FBtnOffset - cw, (Height() - ch) / 2, cw, ch))
                    return kTabHitButton;
            }
            return kTabHitBody;
        }
        pos += w;
        if (x >= pos && x < pos + FTabSpace) return kTabHitNone;
        pos += FTabSpace;
    }
    return kTabHitNone;
}

int TPexTabControl::GetTabAt(int X, int Y) const {
    int index = -1;
    HitTest(X, Y, index);
    return index;
}

// --- Mouse ---------------------------------------------------------------------------------

void TPexTabControl::MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) {
    TPexControl::MouseDown(Button, Shift, X, Y);
    FHotPart = HitTest(X, Y, FHotIndex);
    FPressedIndex = FHotIndex;
    FPressedPart = FHotPart;
    Invalidate();
}

void TPexTabControl::MouseMove(TShiftState Shift, int X, int Y) {
    TPexControl::MouseMove(Shift, X, Y);
    const TPoint point(X, Y);
    if (point != FHintPoint) {
        if (!FHintTimer) {
            FHintTimer = std::make_unique<TTimer>(nullptr);
            FHintTimer->SetInterval(kHintDelay);
            FHintTimer->SetOnTimer([this](TObject*) { HintTimerFired(); });
        }
        FHintTimer->SetEnabled(false);
        FHintTimer->SetEnabled(true);
        FHintPoint = point;
        FHintShown = false;
    }
    FLastPoint = point;
    int index = -1;
    const int part = HitTest(X, Y, index);
    if (index == FHotIndex && part == FHotPart) return;
    FHotIndex = index;
    FHotPart = part;
    if (FAutoChange && index >= 0) SetTabIndex(index);
    Invalidate();
}

void TPexTabControl::MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y) {
    FHotPart = HitTest(X, Y, FHotIndex);
    if (FHotIndex == FPressedIndex && FHotPart == FPressedPart) {
        const int index = FPressedIndex;
        const int part = FPressedPart;
        switch (Button) {
        case mbMiddle:
            if (ValidIndex(index) && FTabs[static_cast<size_t>(index)]->ShowButton &&
                (part == kTabHitBody || part == kTabHitButton) && OnBtnClick)
                OnBtnClick(this, index);
            break;
        case mbRight:
            if (PopupMenu()) PopupMenu()->SetTag(index);
            break;
        case mbLeft:
            if (part == kTabHitLeftButton) {
                if (OnLeftBtnClick) OnLeftBtnClick(this, index);
            } else if (index == -1 && part == kTabHitScrollLeft && FScrollOffset > 0) {
                ScrollLeftClick();
            } else if (index == -1 && part == kTabHitScrollRight) {
                SetScrollOffset(FScrollOffset + GetTabWidth(0));
            } else if (part == kTabHitBody) {
                if (OnTabClick) OnTabClick(this, index);
                SetTabIndex(index);
            } else if (part == kTabHitButton) {
                if (OnBtnClick) OnBtnClick(this, index);
            }
            break;
        default:
            break;
        }
    }
    FPressedIndex = -1;
    FPressedPart = kTabHitNone;
    Invalidate();
    // Last, so that the owner's OnMouseUp sees the state after the click.
    TPexControl::MouseUp(Button, Shift, X, Y);
}

void TPexTabControl::ScrollLeftClick() {
    int index = -1;
    HitTest(FMarginLeft, FMarginTop, index);
    if (index == -1) {
        // The left edge lies in a gap between two tabs.
        HitTest(FMarginLeft + FTabSpace + kArrowGap, FMarginTop, index);
        if (index > 1) --index;
    }
    if (index < 0) return;
    if (GetTabRect(index).X < FMarginLeft)
        ScrollToTab(index);
    else if (index > 0)
        ScrollToTab(index - 1);
}

void TPexTabControl::DblClick() {
    TPexControl::DblClick();
    if (!FFireBtnClickOnDblClick) return;
    TPoint cursor;
    if (!GetCursorPos(cursor)) return;
    const TPoint p = ScreenToClient(cursor);
    int index = -1;
    if (HitTest(p.X, p.Y, index) == kTabHitBody && FTabs[static_cast<size_t>(index)]->ShowButton &&
        OnBtnClick)
        OnBtnClick(this, index);
}

void TPexTabControl::HintTimerFired() {
    FHintTimer->SetEnabled(false);
    SetHint(std::string());
    // A hint over an open menu would cover it.
    if (OpenPexPopupMenu()) return;
    TPoint cursor;
    if (!GetCursorPos(cursor) || FindControlAtPos(cursor) != this) return;
    const TPoint p = ScreenToClient(cursor);
    if (p != FHintPoint || FHintShown || !OnGetHint) return;
    int index = -1;
    const int part = HitTest(p.X, p.Y, index);
    std::string text;
    OnGetHint(this, p.X, p.Y, index, part, text);
    SetHint(text);
    if (!text.empty()) {
        FHintShown = true;
        Application().ActivateHint(cursor);
    } else {
        Application().CancelHint();
    }
}

// --- Painting ------------------------------------------------------------------------------

void TPexTabControl::Paint(TGPGraphics& G) {
    const int width = Width(), height = Height();
    if (FBackImage) {
        const int w = static_cast<int>(FBackImage->GetWidth()), h = ImageHeight(FBackImage);
        DrawNineGridImage(G, *FBackImage, 0, 0, w, h, w / 2, h, 0, 0, width, height);
    }
    int hotIndex = -1;
    const int hotPart = HitTest(FLastPoint.X, FLastPoint.Y, hotIndex);
    const bool scroll = NeedScroll();
    const int c = ScrollCellWidth(), ch = ScrollCellHeight();
    const int right = width - FMarginRight;
    const int limit = scroll ? right - 2 * c - kArrowGap : right;
    const bool held = PrimaryButtonHeld();

    int first = -1, last = -1, lastRight = 0, firstLeft = 0;
    int pos = 0;
    for (int i = 0; i < GetTabCount(); ++i) {
        const int w = GetTabWidth(i);
        const int left = FMarginLeft + pos - FScrollOffset;
        pos += w + FTabSpace;
        if (pos - FTabSpace <= FScrollOffset) continue; // scrolled out on the left
        if (left > limit) break;
        if (first < 0) {
            first = i;
            firstLeft = left;
        }
        last = i;
        lastRight = left + w;
        const TDirectState itemState = i == FPressedIndex ? dsDown : i == hotIndex ? dsHot : dsNormal;
        const TDirectState btnState =
            i == hotIndex && (hotPart == kTabHitButton || hotPart == kTabHitLeftButton)
                ? (held ? dsDown : dsHot)
                : dsNormal;
        const TGPRect r(left, FMarginTop, w, height - FMarginTop - FMarginBottom);
        const TGraphicsState state = G.Save();
        G.SetClip(TGPRect(FMarginLeft, 0, std::max(0, limit - FMarginLeft), height), CombineModeIntersect);
        G.SetClip(r, CombineModeIntersect);
        if (FOnDrawItem)
            FOnDrawItem(this, G, i, r, itemState, btnState);
        else
            DrawTab(G, i, r, itemState, btnState);
        G.Restore(state);
    }

    FLeftArrowCell = FRightArrowCell = -1;
    if (!scroll || !FScrollBtnImage || c <= 0) return;
    const int top = (height - ch) / 2;
    const auto cellFor = [&](int part, bool disabled) {
        if (disabled) return kTabCellDisabled;
        if (hotPart == part) return held ? kTabCellDown : kTabCellHot;
        return kTabCellNormal;
    };
    FRightArrowCell = cellFor(kTabHitScrollRight, last == GetTabCount() - 1 && lastRight <= limit + 1);
    FLeftArrowCell = cellFor(kTabHitScrollLeft, first == 0 && firstLeft == FMarginLeft);
    // The right arrow is the left arrow's cell mirrored.
    const TGraphicsState state = G.Save();
    G.TranslateTransform(static_cast<float>(right), static_cast<float>(top));
    G.ScaleTransform(-1, 1);
    G.DrawImage(FScrollBtnImage, 0.0f, 0.0f, static_cast<float>(FRightArrowCell * c), 0.0f,
                static_cast<float>(c), static_cast<float>(ch), UnitPixel);
    G.Restore(state);
    G.DrawImage(FScrollBtnImage, static_cast<float>(right - 2 * c), static_cast<float>(top),
                static_cast<float>(FLeftArrowCell * c), 0.0f, static_cast<float>(c), static_cast<float>(ch),
                UnitPixel);
}

void TPexTabControl::DrawTab(TGPGraphics& G, int Index, const TGPRect& R, TDirectState ItemState,
                             TDirectState BtnState) {
    const TTabItem& item = *FTabs[static_cast<size_t>(Index)];
    const bool selected = Index == FTabIndex;
    int hotIndex = -1;
    const int hotPart = HitTest(FLastPoint.X, FLastPoint.Y, hotIndex);
    const int ownHotPart = hotIndex == Index ? hotPart : kTabHitNone;

    bool done = false;
    if (OnDrawTabBackImage) OnDrawTabBackImage(this, G, R, Index, ItemState, BtnState, done);
    if (!done && FTabImage && CellWidth(FTabImage) > 0) {
        const int cw = CellWidth(FTabImage), h = ImageHeight(FTabImage);
        const int cell = (selected ? kCellSelected : kTabCellNormal) +
                         (ItemState != dsNormal && BtnState == dsNormal ? 1 : 0);
        DrawNineGridImage(G, *FTabImage, cell * cw, 0, cw, h, cell * cw + cw / 2, cw, R.X, R.Y, R.Width,
                          R.Height);
    }
    int x = R.X, w = R.Width;
    if (FLeftBtnImage && item.ShowLeftButton) {
        const int cw = CellWidth(FLeftBtnImage), h = ImageHeight(FLeftBtnImage);
        const int cell = ownHotPart != kTabHitLeftButton ? kTabCellNormal
                         : BtnState == dsHot             ? kTabCellHot
                         : BtnState == dsDown            ? kTabCellDown
                                                         : kTabCellNormal;
        G.DrawImage(FLeftBtnImage, static_cast<float>(x + FBtnOffset),
                    static_cast<float>(R.Y + (R.Height - h) / 2), static_cast<float>(cell * cw), 0.0f,
                    static_cast<float>(cw), static_cast<float>(h), UnitPixel);
        x += cw + FBtnOffset;
        w -= cw + FBtnOffset;
    }
    const bool closeRoom = FBtnImage && item.ShowButton && !OnDrawTabButton;
    x += FTabMargin;
    w -= FTabMargin + std::max(FTabMargin, closeRoom ? CellWidth(FBtnImage) + 2 * FBtnOffset : 0);
    if (FImages && FImages->FindImage(item.ImageName)) {
        FImages->DrawImage(G, TPoint(x + kImageIndent, R.Y + (R.Height - FImages->Height()) / 2),
                           item.ImageName);
        x += FImages->Width() + kImageGap;
        w -= FImages->Width() + kImageGap;
    }
    const TGPRect caption(x, R.Y, w, R.Height);
    if (selected || !FOnlyShowIndexCaption) {
        if (OnDrawTabCaption)
            OnDrawTabCaption(this, G, caption, Index, selected);
        else
            DrawTextGP(G, TGPRectF(caption), Font(), StringAlignmentCenter, StringTrimmingEllipsisCharacter,
                       item.Caption, selected ? FFontIndexColor : FFontColor);
    }
    if (FBtnImage && item.ShowButton && (selected || ownHotPart == kTabHitButton)) {
        if (OnDrawTabButton) {
            OnDrawTabButton(this, G, caption, Index, BtnState);
        } else {
            const int cw = CellWidth(FBtnImage), h = ImageHeight(FBtnImage);
            const int cell = ownHotPart != kTabHitButton ? kTabCellNormal
                             : BtnState == dsHot         ? kTabCellHot
                             : BtnState == dsDown        ? kTabCellDown
                                                         : kTabCellNormal;
            G.DrawImage(FBtnImage, static_cast<float>(x + w + FBtnOffset),
                        static_cast<float>(R.Y + (R.Height - h) / 2), static_cast<float>(cell * cw), 0.0f,
                        static_cast<float>(cw), static_cast<float>(h), UnitPixel);
        }
    }
}
