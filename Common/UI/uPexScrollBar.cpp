#include "uPexScrollBar.h"

#include <algorithm>

#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Gdip/Rounding.h"
#include "Platform/Vcl/WinApi.h"
#include "Platform/Win/Messages.h"
#include "uPexGraphic.h"
#include "uPexSkins.h"

using namespace Platform;

namespace {

constexpr const char* kScrollBarKeyBtnImage = "BtnImage";
constexpr const char* kKeyBackImage = "BackImage";
constexpr const char* kKeyThumbnailImage = "ThumbnailImage";

constexpr int kDefaultLength = 100;
// Cells of each strip (normal, hot, down, disabled); the button strip has
// two rows, the up (left) button above the down (right) one.
constexpr int kCells = 4;
constexpr int kButtonRows = 2;
constexpr int kScrollBarCellHot = 1;
constexpr int kScrollBarCellDown = 2;
constexpr int kScrollBarCellDisabled = 3;
// Lines the wheel scrolls per notch (the system's default).
constexpr int kWheelScrollLines = 3;

} // namespace

TPexScrollBar::TPexScrollBar(TComponent* AOwner) : TPexControl(AOwner), FScrollBarSize(kSystemScrollBarSize) {
    SetControlStyle(TControlStyle{csCaptureMouse});
    SetAutoSize(true);
    SetBounds(Left(), Top(), FScrollBarSize, kDefaultLength);
    SetMessageHandler(PM_SKINCHANGED, [this](TMessage& m) {
        // A full skin change frees the images of the manager's cache, and
        // the new skin may have no element for this control.
        if (m.LParam != 0) FBtnImage = FBackImage = FThumbImage = nullptr;
        std::unique_ptr<TSkinItem> item = FindControlSkinItem(this, m);
        if (!item) return;
        TGPImage* image = nullptr;
        FBtnImage = item->GetImage(kScrollBarKeyBtnImage, image) ? image : nullptr;
        FBackImage = item->GetImage(kKeyBackImage, image) ? image : nullptr;
        FThumbImage = item->GetImage(kKeyThumbnailImage, image) ? image : nullptr;
        if (AutoSize() && FBackImage) SetScrollBarSize(static_cast<int>(FBackImage->GetWidth()) / kCells);
        Invalidate();
    });
    const TWndMethod schema = MessageHandler(PM_SKINSCHEMA);
    SetMessageHandler(PM_SKINSCHEMA, [schema](TMessage& m) {
        schema(m);
        auto* query = reinterpret_cast<TSkinSchemaQuery*>(m.WParam);
        if (!query || !query->Keys) return;
        for (const char* key : {kScrollBarKeyBtnImage, kKeyBackImage, kKeyThumbnailImage})
            query->Keys->push_back(key);
    });
    const TWndMethod enter = MessageHandler(CM_MOUSEENTER);
    SetMessageHandler(CM_MOUSEENTER, [this, enter](TMessage& m) {
        enter(m);
        FMouseOver = true;
        TPoint cursor;
        if (GetCursorPos(cursor)) {
            const TPoint p = ScreenToClient(cursor);
            MouseMove(TShiftState(), p.X, p.Y);
        }
    });
    const TWndMethod leave = MessageHandler(CM_MOUSELEAVE);
    SetMessageHandler(CM_MOUSELEAVE, [this, leave](TMessage& m) {
        leave(m);
        FMouseOver = false;
        FLastPoint = TPoint(-1, -1);
        Invalidate();
    });
}

TPexScrollBar::~TPexScrollBar() {
    FTimer.reset();
}

void TPexScrollBar::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
    if (FKind == sbVertical)
        AWidth = FScrollBarSize;
    else
        AHeight = FScrollBarSize;
    TPexControl::SetBounds(ALeft, ATop, AWidth, AHeight);
}

void TPexScrollBar::PostLayout() {
    if (Parent() && Parent()->HandleAllocated()) PostMessage(Parent()->Handle(), PM_CHILDLAYOUT, 0, 0);
}

void TPexScrollBar::SetVisible(bool Value) {
    if (Value == Visible()) return;
    TPexControl::SetVisible(Value);
    PostLayout();
}

void TPexScrollBar::SetKind(TScrollBarKind Value) {
    if (Value == FKind) return;
    FKind = Value;
    SetBounds(Left(), Top(), Width(), Height());
    Invalidate();
}

void TPexScrollBar::SetScrollBarSize(int Value) {
    if (Value == FScrollBarSize) return;
    const bool apply = FScrollBarSize >= 0;
    FScrollBarSize = Value;
    if (apply) SetBounds(Left(), Top(), Width(), Height());
}

void TPexScrollBar::SetMin(int Value) {
    if (Value != FMin) Apply(Value, FMax, true, FPosition, FPage);
}

void TPexScrollBar::SetMax(int Value) {
    if (Value != FMax) Apply(FMin, Value, true, FPosition, FPage);
}

void TPexScrollBar::SetPage(int Value) {
    if (Value != FPage && Value <= FMax - FMin) Apply(FMin, FMax, true, FPosition, Value);
}

void TPexScrollBar::SetPos(int Value) {
    if (Value != FPosition && Value >= FMin && Value <= FMax) Apply(FMin, FMax, true, Value, FPage);
}

void TPexScrollBar::SetSmallChange(int Value) {
    if (Value > 0) FSmallChange = Value;
}

int TPexScrollBar::ClampPos(int Value) const {
    return std::clamp(Value, FMin, std::max(FMin, FMax - FPage));
}

void TPexScrollBar::Apply(int AMin, int AMax, bool Notify, int APos, int APage) {
    if (Dragging()) return;
    if (AMin >= AMax) AMax = AMin + 1;
    APage = std::clamp(APage, 0, AMax - AMin);
    APos = std::clamp(APos, AMin, AMax - APage);
    if (AMin == FMin && AMax == FMax && APos == FPosition && APage == FPage) return;
    FMin = AMin;
    FMax = AMax;
    FPosition = APos;
    FPage = APage;
    SetEnabled(FPage < FMax - FMin);
    if (FAutoVisible) SetVisible(Enabled());
    if (Notify && OnChange) OnChange(this);
    Invalidate();
}

int TPexScrollBar::DragOffset() const {
    if (!Dragging() || FLastPoint.X < 0) return 0;
    const TGeometry g = Geometry();
    const int track = g.Length[spPageUp] + g.Length[spPageDown];
    // A thumb that fills its track has nowhere to go.
    if (track <= 0) return 0;
    const int distance = Along(FLastPoint.X, FLastPoint.Y) - Along(FPressPoint.X, FPressPoint.Y);
    return MulDiv(distance, FMax - FMin - FPage, track);
}

int TPexScrollBar::Pos() const {
    if (!Dragging()) return FPosition;
    return ClampPos(FPosition + DragOffset());
}

void TPexScrollBar::Scroll(TScrollBarPart Part) {
    int value = FPosition;
    switch (Part) {
    case spUp:
        value -= FSmallChange;
        break;
    case spDown:
        value += FSmallChange;
        break;
    case spPageUp:
        value -= FPage;
        break;
    case spPageDown:
        value += FPage;
        break;
    default:
        break;
    }
    value = ClampPos(value);
    if (value == FPosition && !(Part == spThumb && DragOffset() != 0)) return;
    FPosition = value;
    if (OnChange) OnChange(this);
    Invalidate();
}

TPexScrollBar::TGeometry TPexScrollBar::Geometry() const {
    TGeometry g;
    const int l = LengthAlong();
    int b = FScrollBarSize;
    if (2 * b >= l) {
        g.Has[spUp] = g.Has[spDown] = true;
        g.Start[spUp] = 0;
        g.Length[spUp] = l / 2;
        g.Start[spDown] = l / 2;
        g.Length[spDown] = l / 2;
        return g;
    }
    if (FBtnImage) b = static_cast<int>(FBtnImage->GetHeight()) / kButtonRows;
    b = std::clamp(b, 0, l / 2);
    g.Has[spUp] = g.Has[spDown] = true;
    g.Start[spUp] = 0;
    g.Length[spUp] = b;
    g.Start[spDown] = l - b;
    g.Length[spDown] = b;
    if (FPage >= FMax - FMin) return g;
    const int track = l - 2 * b;
    // At least the minimum length, but never longer than the track it moves in.
    const int thumb = std::min(std::max(MulDiv(FPage, track, FMax - FMin), kScrollThumbMinLength), track);
    const int room = track - thumb;
    const int offset = std::clamp(MulDiv(FPosition - FMin, room, FMax - FMin - FPage), 0, room);
    g.Has[spPageUp] = g.Has[spThumb] = g.Has[spPageDown] = true;
    g.Start[spPageUp] = b;
    g.Length[spPageUp] = offset;
    g.Start[spThumb] = b + offset;
    g.Length[spThumb] = thumb;
    g.Start[spPageDown] = b + offset + thumb;
    g.Length[spPageDown] = room - offset;
    return g;
}

bool TPexScrollBar::PartSpan(TScrollBarPart Part, int& Start, int& Length) const {
    const TGeometry g = Geometry();
    if (Part <= spNone || Part > spPageDown || !g.Has[Part]) return false;
    Start = g.Start[Part];
    Length = g.Length[Part];
    return true;
}

TScrollBarPart TPexScrollBar::HitTest(int X, int Y) const {
    if (!Enabled() || FPage >= FMax - FMin) return spNone;
    if (!ClientRect().Contains(TPoint(X, Y))) return spNone;
    const TGeometry g = Geometry();
    const int along = Along(X, Y);
    for (int part = spUp; part <= spPageDown; ++part)
        if (g.Has[part] && along >= g.Start[part] && along < g.Start[part] + g.Length[part])
            return static_cast<TScrollBarPart>(part);
    return spNone;
}

void TPexScrollBar::MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) {
    TPexControl::MouseDown(Button, Shift, X, Y);
    if (Button != mbLeft) return;
    FPressPoint = TPoint(X, Y);
    FLastPoint = FPressPoint;
    FPressedPart = HitTest(X, Y);
    if (FPressedPart != spNone && FPressedPart != spThumb) {
        Scroll(FPressedPart);
        FTimer = std::make_unique<TTimer>(nullptr);
        FTimer->SetInterval(kScrollRepeatFirstMs);
        FTimer->SetOnTimer([this](TObject*) { RepeatTick(); });
    }
    Invalidate();
}

void TPexScrollBar::RepeatTick() {
    if (!FTimer || FPressedPart == spNone || FPressedPart == spThumb) return;
    if (FTimer->Interval() == kScrollRepeatFirstMs) FTimer->SetInterval(kScrollRepeatNextMs);
    // A page scroll stops once the thumb has reached the cursor.
    if (HitTest(FLastPoint.X, FLastPoint.Y) == FPressedPart) Scroll(FPressedPart);
}

void TPexScrollBar::MouseMove(TShiftState Shift, int X, int Y) {
    TPexControl::MouseMove(Shift, X, Y);
    const TPoint last = FLastPoint;
    FLastPoint = TPoint(X, Y);
    if (Dragging() && Shift.Contains(ssLeft)) {
        if (Along(X, Y) != Along(last.X, last.Y)) {
            Scroll(spThumb);
            Invalidate();
        }
        return;
    }
    if (!Shift.Contains(ssLeft) && HitTest(X, Y) != HitTest(last.X, last.Y)) Invalidate();
}

void TPexScrollBar::MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y) {
    TPexControl::MouseUp(Button, Shift, X, Y);
    if (Button != mbLeft) return;
    FLastPoint = TPoint(X, Y);
    if (Dragging()) {
        const int live = Pos();
        if (OnChange) OnChange(this);
        FPosition = live;
        FPressPoint = TPoint(-1, -1);
        FPressedPart = spNone;
        if (OnDragChanged) OnDragChanged(this);
    }
    FPressPoint = TPoint(-1, -1);
    FPressedPart = spNone;
    FTimer.reset();
    Invalidate();
}

bool TPexScrollBar::DoMouseWheel(TShiftState Shift, int WheelDelta, const TPoint& MousePos) {
    TPexControl::DoMouseWheel(Shift, WheelDelta, MousePos);
    const int step = FSmallChange * (WheelDelta * kWheelScrollLines / -WHEEL_DELTA);
    // A step past either end goes to that end.
    const int64_t wanted = int64_t{Pos()} + step;
    SetPos(static_cast<int>(std::clamp<int64_t>(wanted, FMin, std::max(FMin, FMax - FPage))));
    return true;
}

void TPexScrollBar::DrawCell(TGPGraphics& G, TGPImage* Image, int Cell, int Row, int Rows, int Start,
                             int Length) {
    if (!Image || Length <= 0) return;
    const int cellW = static_cast<int>(Image->GetWidth()) / kCells;
    const int rowH = static_cast<int>(Image->GetHeight()) / Rows;
    if (cellW <= 0 || rowH <= 0) return;
    const int srcX = Cell * cellW, srcY = Row * rowH;
    DrawNineGridImage(G, *Image, srcX, srcY, cellW, rowH, srcX + cellW / 2, srcY + rowH / 2, 0, Start,
                      Thickness(), Length);
}

void TPexScrollBar::Paint(TGPGraphics& G) {
    const TGraphicsState state = G.Save();
    if (FKind == sbHorizontal) {
        // The vertical drawing turned a quarter: its top end at the left.
        G.TranslateTransform(0, static_cast<float>(Height()));
        G.RotateTransform(-90);
    }
    const bool disabled = !Enabled() || FMax - FMin < FPage;
    const int l = LengthAlong(), b = Thickness();
    if (FBackImage) {
        const int cellW = static_cast<int>(FBackImage->GetWidth()) / kCells;
        const int h = static_cast<int>(FBackImage->GetHeight());
        const int srcX = (disabled ? kScrollBarCellDisabled : 0) * cellW;
        if (cellW > 0) DrawNineGridImage(G, *FBackImage, srcX, 0, cellW, h, srcX, h / 2, 0, 0, b, l);
    }
    const bool cursorCounts = Dragging() || FMouseOver;
    const TScrollBarPart hot = cursorCounts ? HitTest(FLastPoint.X, FLastPoint.Y) : spNone;
    auto cellOf = [&](TScrollBarPart part) {
        if (disabled) return kScrollBarCellDisabled;
        if (FPressedPart == part) return kScrollBarCellDown;
        if (FPressedPart == spNone && hot == part) return kScrollBarCellHot;
        return 0;
    };
    const TGeometry g = Geometry();
    DrawCell(G, FBtnImage, cellOf(spUp), 0, kButtonRows, g.Start[spUp], g.Length[spUp]);
    DrawCell(G, FBtnImage, cellOf(spDown), 1, kButtonRows, g.Start[spDown], g.Length[spDown]);
    if (g.Has[spThumb]) {
        int start = g.Start[spThumb];
        if (Dragging() && FLastPoint.X >= 0) {
            start += Along(FLastPoint.X, FLastPoint.Y) - Along(FPressPoint.X, FPressPoint.Y);
            start = std::clamp(start, g.Start[spUp] + g.Length[spUp],
                               std::max(g.Start[spUp] + g.Length[spUp], g.Start[spDown] - g.Length[spThumb]));
        }
        DrawCell(G, FThumbImage, cellOf(spThumb), 0, 1, start, g.Length[spThumb]);
    }
    G.Restore(state);
}
