// The skinned container panel: a nine-slice image from the skin, or a
// fill with a 1-px frame; it may let its parent show through.
#pragma once

#include "Platform/Gdip/GdipImage.h"
#include "uPexControls.h"

class TPexPanel : public TPexWinControl {
public:
    explicit TPexPanel(Platform::TComponent* AOwner);

    void Paint(Platform::TGPGraphics& G) override;

    Platform::ARGB BackColor() const { return FBackColor; }
    void SetBackColor(Platform::ARGB Value);
    using TPexWinControl::SetTransparent;
    Platform::ARGB FrameColor() const { return FFrameColor; }
    Platform::TGPImage* Image() const { return FImage; }
    int SeperateX() const { return FSeperateX; }
    int SeperateY() const { return FSeperateY; }
    bool ForceOrignalImage() const { return FForceOrignalImage; }

    TPexPaintMethod OnPaint;

private:
    void SkinChanged(Platform::TMessage& Message);

    Platform::ARGB FBackColor = 0xFFFFFFFF;
    Platform::ARGB FFrameColor = 0;
    Platform::TGPImage* FImage = nullptr;
    int FSeperateX = 0;
    int FSeperateY = 0;
    bool FForceOrignalImage = false;
};
