// The slide panel: a borderless, never-activating pop-up laid over a list
// that animates a page change by sliding the picture of the old page out and
// the picture of the new page in, then frees itself. And the snapshot of a
// control with its windowed children that the owner takes of both pages.
#pragma once

#include <cstdint>
#include <memory>

#include "Platform/Gdip/GdiTypes.h"
#include "Platform/Vcl/Controls.h"
#include "Platform/Vcl/ExtCtrls.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Vcl/Graphics.h"

// A new 32-bit picture of the control at its size: the control paints
// itself, then every visible windowed child at its place (recursively). The
// caller owns it; nullptr for a control without area.
std::unique_ptr<Platform::TBitmap> CreateControlSnapshot(Platform::TWinControl* Control);

class TSlidePanel : public Platform::TCustomForm {
public:
    static constexpr uint32_t kDuration = 800; // ms
    static constexpr int kSteps = 40;
    static constexpr uint32_t kInterval = kDuration / kSteps;

    explicit TSlidePanel(Platform::TComponent* AOwner);
    // Raises OnFinish (its exceptions are swallowed), stops the timer.
    ~TSlidePanel() override;

    // Takes the old page's picture over and shows it on ScreenRect at once,
    // without activation. ToLeft: the old page leaves to the left.
    void Prepare(std::unique_ptr<Platform::TBitmap> OldPageBitmap, const Platform::TRect& ScreenRect,
                 bool ToLeft);
    // Takes the new page's picture over and starts the slide.
    void Start(std::unique_ptr<Platform::TBitmap> NewPageBitmap);

    bool ToLeft() const { return FToLeft; }
    int Offset() const { return FOffset; }
    int PixelsPerStep() const { return FPixelsPerStep; }
    bool Running() const { return FRunning; }
    // What the panel shows now.
    Platform::TBitmap* WorkBitmap() const { return FWork.get(); }

    // Raised when the panel goes (the owner forgets it then).
    Platform::TNotifyEvent OnFinish;

    // One step of the slide at tick Now: the new offset; true when the slide
    // has ended (the offset reached the width, or the duration has passed).
    // Every step moves at least one pixel.
    static bool NextOffset(int Width, int PixelsPerStep, uint32_t StartTick, uint32_t Now, int& Offset);

protected:
    void PaintWindow(Platform::TDC& DC) override;

private:
    void Step();
    void Compose();

    std::unique_ptr<Platform::TBitmap> FOld;
    std::unique_ptr<Platform::TBitmap> FNew;
    std::unique_ptr<Platform::TBitmap> FWork;
    std::unique_ptr<Platform::TTimer> FTimer;
    bool FToLeft = true;
    int FOffset = 0;
    int FPixelsPerStep = 0;
    uint32_t FStartTick = 0;
    bool FRunning = false;
    bool FReleased = false;
};
