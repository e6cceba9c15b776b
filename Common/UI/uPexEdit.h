// The skinned edit: colours, border and font from the skin, and a
// transparent mode that shows the parent's painting behind the text. It is
// no TPexWinControl, so it filters the skin messages in its own WndProc.
#pragma once

#include "Platform/Vcl/StdCtrls.h"
#include "uPexControls.h"

class TPexEdit : public Platform::TCustomEdit {
public:
    explicit TPexEdit(Platform::TComponent* AOwner);

    Platform::TAlignment TextAlign() const { return FTextAlign; }
    void SetTextAlign(Platform::TAlignment Value);
    bool SkinEnabled() const { return FSkinEnabled; }
    void SetSkinEnabled(bool Value) { FSkinEnabled = Value; }
    bool Transparent() const { return FTransparent; }
    virtual void SetTransparent(bool Value);

    Platform::ARGB BorderColor() const { return FBorderColor; }
    Platform::ARGB BackColor() const { return FBackColor; }
    Platform::ARGB DisableColor() const { return FDisableColor; }
    Platform::ARGB ReadOnlyColor() const { return FReadOnlyColor; }
    void SetBorderColor(Platform::ARGB Value);
    void SetBackColor(Platform::ARGB Value);
    void SetDisableColor(Platform::ARGB Value);
    void SetReadOnlyColor(Platform::ARGB Value);

protected:
    void WndProc(Platform::TMessage& Message) override;
    void CreateParams(Platform::TCreateParams& Params) override;

private:
    void SkinChanged(Platform::TMessage& Message);
    void PaintBack(Platform::TDC& DC);
    void PaintBorder(Platform::TDC& DC);
    bool ParentShowing() const;
    void InvalidateSelf();

    Platform::TAlignment FTextAlign = Platform::taLeftJustify;
    bool FSkinEnabled = true;
    bool FTransparent = false;
    Platform::ARGB FBorderColor = 0xFF000000;
    Platform::ARGB FBackColor = 0;
    Platform::ARGB FDisableColor = 0;
    Platform::ARGB FReadOnlyColor = 0;
};
