// The question before the main window closes several tabs at once, with
// "不再提示" to switch it off (the option "CloseTabTip", told to the player
// too, which then stops asking as well).
#pragma once

#include <cstdint>
#include <functional>

#include "Platform/Vcl/Forms.h"

class TOptions;
class TPexForm;
class TPexLabel;
class TPexButton;
class TPexCheckButton;

constexpr const char* CloseTabTipCaption = "关闭确认";
constexpr int CloseTabTipClientWidth = 265;
constexpr int CloseTabTipClientHeight = 145;

class TfrmCloseTabTip : public Platform::TForm {
public:
    // TellPlayer sends the new setting to the player's frame (code 306 by default).
    TfrmCloseTabTip(Platform::TComponent* AOwner, TOptions& Options,
                    std::function<void(bool Enabled)> TellPlayer = {});

    // 1 go on, 0 cancelled.
    uint8_t Result() const { return FResult; }
    void btnOkClick();

    TPexLabel* lblText = nullptr;
    TPexCheckButton* chkRemeber = nullptr;
    TPexButton* btnOk = nullptr;
    TPexButton* btnCancel = nullptr;
    TPexForm* PexForm = nullptr;

private:
    TOptions& FOptions;
    std::function<void(bool Enabled)> FTellPlayer;
    uint8_t FResult = 0;
};

// The question, modal; its answer.
uint8_t ShowCloseTabTip(TOptions& Options);
TfrmCloseTabTip* CloseTabTipDialog();
