// The close question of the main window: to the tray or exit, and whether
// to remember the choice (the options "NotifyExit" and "CloseToTray").
#pragma once

#include <cstdint>

#include "Platform/Vcl/Forms.h"

class TOptions;
class TPexForm;
class TPexLabel;
class TPexButton;
class TPexCheckButton;
class TPexRadioButton;

constexpr const char* NotifyExitCaption = "关闭确认";
constexpr int NotifyExitClientWidth = 346;
constexpr int NotifyExitClientHeight = 185;

class TfrmNotifyExit : public Platform::TForm {
public:
    TfrmNotifyExit(Platform::TComponent* AOwner, TOptions& Options);

    // 0 exit, 1 to the tray, 2 cancelled (NotifyExit* of uMainWindowParts.h).
    uint8_t Result() const { return FResult; }
    void btnOkClick();

    TPexLabel* lblTitle = nullptr;
    TPexRadioButton* chkCloseToTray = nullptr;
    TPexRadioButton* chkExitApp = nullptr;
    TPexCheckButton* chkRemeber = nullptr;
    TPexButton* btnOk = nullptr;
    TPexButton* btnCancel = nullptr;
    TPexForm* PexForm = nullptr;

private:
    TOptions& FOptions;
    uint8_t FResult = 2;
};

// The question, modal (owner: the application); its answer.
uint8_t ShowNotifyExit(TOptions& Options);
// The question while it is shown, or nullptr.
TfrmNotifyExit* NotifyExitDialog();
