// The windowless skinned scroll bar: two buttons, a proportional thumb (at
// least 8 pixels long, never longer than its track), page clicks,
// auto-repeat (first after 400 ms, then every 60 ms, on GetTickCount's
// clock), thumb dragging with a live position, the mouse wheel, and hiding
// itself when there is nothing to scroll. A horizontal bar is the vertical
// drawing turned a quarter, so one set of skin images serves both.
#pragma once

#include <memory>

#include "Platform/Gdip/GdipImage.h"
#include "Platform/Vcl/ExtCtrls.h"
#include "uPexControls.h"

enum TScrollBarKind { sbHorizontal, sbVertical };

// The parts of a scroll bar, as its hit test names them.
enum TScrollBarPart { spNone = 0, spUp = 1, spDown = 2, spThumb = 3, spPageUp = 4, spPageDown = 5 };

class TPexScrollBar : public TPexControl {
public:
    explicit TPexScrollBar(Platform::TComponent* AOwner);
    ~TPexScrollBar() override;

    void Paint(Platform::TGPGraphics& G) override;
    // The thickness is always ScrollBarSize.
    void SetBounds(int ALeft, int ATop, int AWidth, int AHeight) override;
    void SetVisible(bool Value) override;

    TScrollBarKind Kind() const { return FKind; }
    void SetKind(TScrollBarKind Value);
    int Min() const { return FMin; }
    void SetMin(int Value);
    int Max() const { return FMax; }
    void SetMax(int Value);
    int Page() const { return FPage; }
    void SetPage(int Value);
    // The live value during a thumb drag.
    int Pos() const;
    void SetPos(int Value);
    int SmallChange() const { return FSmallChange; }
    void SetSmallChange(int Value);
    int ScrollBarSize() const { return FScrollBarSize; }
    void SetScrollBarSize(int Value);
    bool AutoVisible() const { return FAutoVisible; }
    // Takes effect at the next range change.
    void SetAutoVisible(bool Value) { FAutoVisible = Value; }
    // Owned by the skin manager's cache.
    Platform::TGPImage* BtnImage() const { return FBtnImage; }
    Platform::TGPImage* BackImage() const { return FBackImage; }
    Platform::TGPImage* ThumbImage() const { return FThumbImage; }

    // The range rule behind every setter of the range.
    void Apply(int AMin, int AMax, bool Notify, int APos, int APage);
    // Scrolls as a press on that part does.
    void Scroll(TScrollBarPart Part);
    // A part's span along the bar (start, length); false when the bar has no such part.
    bool PartSpan(TScrollBarPart Part, int& Start, int& Length) const;
    // The part under a point of the control; spNone when the bar is disabled or has nothing to scroll.
    TScrollBarPart HitTest(int X, int Y) const;
    TScrollBarPart PressedPart() const { return FPressedPart; }
    bool Dragging() const { return FPressedPart == spThumb && FPressPoint.X >= 0; }
    // The repeat timer exists only between a press on a button or the track and the release.
    Platform::TTimer* RepeatTimer() const { return FTimer.get(); }

    Platform::TNotifyEvent OnChange;
    // After a thumb drag is committed.
    Platform::TNotifyEvent OnDragChanged;

protected:
    void MouseDown(Platform::TMouseButton Button, Platform::TShiftState Shift, int X, int Y) override;
    void MouseMove(Platform::TShiftState Shift, int X, int Y) override;
    void MouseUp(Platform::TMouseButton Button, Platform::TShiftState Shift, int X, int Y) override;
    bool DoMouseWheel(Platform::TShiftState Shift, int WheelDelta, const Platform::TPoint& MousePos) override;

private:
    struct TGeometry {
        int Start[6] = {};
        int Length[6] = {};
        bool Has[6] = {};
    };
    TGeometry Geometry() const;
    int Along(int X, int Y) const { return FKind == sbVertical ? Y : X; }
    int LengthAlong() const { return FKind == sbVertical ? Height() : Width(); }
    int Thickness() const { return FKind == sbVertical ? Width() : Height(); }
    int DragOffset() const;
    int ClampPos(int Value) const;
    void RepeatTick();
    void DrawCell(Platform::TGPGraphics& G, Platform::TGPImage* Image, int Cell, int Row, int Rows, int Start,
                  int Length);
    void PostLayout();

    TScrollBarKind FKind = sbVertical;
    int FMin = 0;
    int FMax = 100;
    int FPage = 10;
    int FPosition = 0;
    int FSmallChange = 1;
    int FScrollBarSize;
    bool FAutoVisible = true;
    Platform::TPoint FPressPoint{-1, -1};
    Platform::TPoint FLastPoint{-1, -1};
    TScrollBarPart FPressedPart = spNone;
    bool FMouseOver = false;
    Platform::TGPImage* FBtnImage = nullptr;
    Platform::TGPImage* FBackImage = nullptr;
    Platform::TGPImage* FThumbImage = nullptr;
    std::unique_ptr<Platform::TTimer> FTimer;
};

// The thumb's shortest length, and the repeat intervals of a held press.
constexpr int kScrollThumbMinLength = 8;
constexpr uint32_t kScrollRepeatFirstMs = 400;
constexpr uint32_t kScrollRepeatNextMs = 60;
// The system's horizontal scroll bar height, the default thickness.
constexpr int kSystemScrollBarSize = 17;
