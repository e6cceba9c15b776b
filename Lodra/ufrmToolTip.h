// The tool tip window of Flash games (shown, placed and counted by the
// main window): a skinned picture with a close button and
// " 下次不再提示", which, like a tip seen often enough, turns the tip off.
#pragma once

#include "Platform/Vcl/Forms.h"

class TOptions;
class TPexForm;
class TPexButton;
class TPexCheckButton;

constexpr int ToolTipClientWidth = 267;
constexpr int ToolTipClientHeight = 179;
// Shown more often than this, the tip is not shown again.
constexpr int ToolTipMaxTimes = 5;

class TfrmToolTip : public Platform::TForm {
public:
    TfrmToolTip(Platform::TComponent* AOwner, TOptions& Options);
    ~TfrmToolTip() override;

    void btnCloseClick();

    TPexButton* btnClose = nullptr;
    TPexCheckButton* btnNotTip = nullptr;
    TPexForm* PexForm = nullptr;

private:
    TOptions& FOptions;
};

// The one tool tip window, or nullptr (cleared by its destructor).
TfrmToolTip* ToolTipWindow();
