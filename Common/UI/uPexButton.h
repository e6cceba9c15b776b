// The windowless skinned buttons: TPexButtonControl (a strip of four state
// cells from the skin, or a plain box), the push button with Default and
// Cancel, the multi-button whose strip holds several images, and the check
// and radio buttons (eight cells, or a drawn box). Buttons of one group
// index behave as a radio group through PM_GROUPCHANGED.
#pragma once

#include <functional>
#include <string>

#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Gdip/GdipImage.h"
#include "uPexControls.h"

// Called after a button painted itself.
using TDrawButtonEvent =
    std::function<void(Platform::TObject* Sender, Platform::TGPGraphics& G, TDirectState State)>;

class TPexButtonControl : public TPexControl {
public:
    explicit TPexButtonControl(Platform::TComponent* AOwner);

    void Paint(Platform::TGPGraphics& G) override;
    // Height from the caption or the image; the width stays and the
    // vertical centre is kept.
    void AdjustSize() override;

    // The state strip, set directly (not from the skin); repaints.
    void SetImage(Platform::TGPImage* Image);
    Platform::TGPImage* Image() const { return FImage; }
    Platform::ARGB FontColor() const { return FFontColor; }
    void SetFontColor(Platform::ARGB Value);
    TDirectState State() const { return FState; }
    bool Pressed() const { return FPressed; }
    int GroupIndex() const { return FGroupIndex; }
    // Non-zero: the button belongs to that group of its parent.
    void SetGroupIndex(int Value);
    bool AllowAllUp() const { return FAllowAllUp; }
    void SetAllowAllUp(bool Value) { FAllowAllUp = Value; }
    bool Checked() const { return FChecked; }
    // Refused for a checked member of a group that may not be all up.
    void SetChecked(bool Value);
    const std::string& WideCaption() const { return FWideCaption; }
    void SetWideCaption(const std::string& Text);
    bool ForceOrignalImage() const { return FForceOrignalImage; }

    TDrawButtonEvent OnPaint;

    // Fires OnClick.
    void Click() override;

protected:
    // The background: the state's cell of the strip, or the default box.
    virtual void DrawImage(Platform::TGPGraphics& G);
    // What the caption reads as: WideCaption when set, else Caption.
    const std::string& ShownCaption() const;
    // The cell of the current state within a strip of four (0..3).
    int StateCell() const;
    void DrawCaption(Platform::TGPGraphics& G, float X, Platform::TStringAlignment Align);

    void MouseDown(Platform::TMouseButton Button, Platform::TShiftState Shift, int X, int Y) override;
    void MouseMove(Platform::TShiftState Shift, int X, int Y) override;
    void MouseUp(Platform::TMouseButton Button, Platform::TShiftState Shift, int X, int Y) override;

    void SetState(TDirectState Value);
    void BroadcastGroup();
    // Reads the keys of the button's element.
    virtual void ReadSkin(TSkinItem& Item);

    Platform::TGPImage* FImage = nullptr;
    Platform::ARGB FFontColor = 0xFF000000;
    TDirectState FState = dsNormal;
    bool FPressed = false;
    int FGroupIndex = 0;
    bool FAllowAllUp = false;
    bool FChecked = false;
    std::string FWideCaption;
    bool FForceOrignalImage = false;
};

class TPexButton : public TPexButtonControl {
public:
    explicit TPexButton(Platform::TComponent* AOwner);

    bool Default() const { return FDefault; }
    // True clears Cancel; each change repaints.
    void SetDefault(bool Value);
    bool Cancel() const { return FCancel; }
    void SetCancel(bool Value);

private:
    bool FDefault = false;
    bool FCancel = false;
};

class TPexMultiButton : public TPexButton {
public:
    explicit TPexMultiButton(Platform::TComponent* AOwner);

    // The number of images in the strip, each of four cells.
    int ImageCount() const { return FImageCount; }
    void SetImageCount(int Value);
    int ImageIndex() const { return FImageIndex; }
    // Ignored outside 0..ImageCount-1 or when unchanged.
    void SetImageIndex(int Index);

protected:
    void DrawImage(Platform::TGPGraphics& G) override;

private:
    int FImageCount = 1;
    int FImageIndex = 0;
};

class TPexCheckButton : public TPexButtonControl {
public:
    explicit TPexCheckButton(Platform::TComponent* AOwner);

    void Paint(Platform::TGPGraphics& G) override;
    void AdjustSize() override;

protected:
    // The box: the state's cell of the eight-cell strip at its own size, or
    // a drawn square; the width the caption starts at.
    int DrawBox(Platform::TGPGraphics& G);
};

// A check box that ticks and unticks itself on a click: a check button of
// group 0 leaves its state to its click handler, so the box gets a group
// index of its own, one above every group of the buttons already on its
// parent (call it once the box has its parent). Click handlers then read the
// new state.
void MakeSelfToggling(TPexCheckButton* Box);

class TPexRadioButton : public TPexCheckButton {
public:
    explicit TPexRadioButton(Platform::TComponent* AOwner);

    void Paint(Platform::TGPGraphics& G) override;
};
