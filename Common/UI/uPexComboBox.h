// The skinned combo box: its border, background, font and drop-down button
// from the skin, and a transparent mode that shows the parent's painting
// behind it. It is no TPexWinControl, so it filters the skin messages in its
// own WndProc.
#pragma once

#include "Platform/Gdip/GdipImage.h"
#include "Platform/Vcl/StdCtrls.h"
#include "uPexControls.h"

class TPexComboBox : public Platform::TCustomComboBox {
public:
    explicit TPexComboBox(Platform::TComponent* AOwner);

    bool Transparent() const { return FTransparent; }
    void SetTransparent(bool Value);
    bool SkinEnabled() const { return FSkinEnabled; }
    void SetSkinEnabled(bool Value) { FSkinEnabled = Value; }
    Platform::TGPImage* BtnImage() const { return FBtnImage; }
    Platform::ARGB BorderColor() const { return FBorderColor; }
    Platform::ARGB BackColor() const { return FBackColor; }
    bool Pressed() const { return FPressed; }

    // The drop-down button's rectangle.
    Platform::TRect ButtonRect() const;
    // Whether the button is drawn hot: this box is the control under the
    // cursor and the cursor lies on the button.
    bool ButtonHot() const;
    void DrawButton(Platform::TDC& DC);

protected:
    void WndProc(Platform::TMessage& Message) override;
    void CreateParams(Platform::TCreateParams& Params) override;
    Platform::TRect EditPartRect() const override;
    void MouseDown(Platform::TMouseButton Button, Platform::TShiftState Shift, int X, int Y) override;
    void MouseUp(Platform::TMouseButton Button, Platform::TShiftState Shift, int X, int Y) override;
    void MouseMove(Platform::TShiftState Shift, int X, int Y) override;

private:
    void SkinChanged(Platform::TMessage& Message);
    void PaintBox(Platform::TDC& DC);
    void InvalidateSelf();

    bool FTransparent = false;
    bool FSkinEnabled = true;
    Platform::TGPImage* FBtnImage = nullptr;
    Platform::ARGB FBorderColor = 0xFF000000;
    Platform::ARGB FBackColor = 0;
    bool FPressed = false;
    Platform::TPoint FLastMouse{-1, -1};
};
