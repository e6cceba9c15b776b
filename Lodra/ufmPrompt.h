// The general prompt: a caption, up to two lines (as text or as two radio
// buttons to choose from) and one of four button sets. The caller shows it
// modally, reads the radio buttons when it asked for options, and frees it.
// Also the step every skinned dialog of the client takes when made: a
// frame attached to the form and registered with the skin manager.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/Vcl/Forms.h"

class TPexForm;
class TPexLabel;
class TPexButton;
class TPexRadioButton;

// The skin's common look of dialogs and prompts, and of tip windows.
constexpr const char* SkinnedDialogCommonName = "Dialog";
constexpr const char* SkinnedPanelCommonName = "Panel";


constexpr int PromptClientWidth = 340;
constexpr int PromptClientHeight = 140;
// How much lower a text prompt without a second line is.
constexpr int PromptOneLineShrink = 25;

// Buttons of the prompt.
enum TPromptButtons : uint8_t {
    pbOkCancel = 0,       // "确定", "取消"
    pbOk = 1,             // "确定" (centred)
    pbOkRetry = 2,        // "确定", "重试"
    pbContinueCancel = 3, // "继续", "取消"
};

class TfmPrompt : public Platform::TForm {
public:
    TfmPrompt(Platform::TComponent* AOwner, const std::string& Caption, uint8_t Buttons,
              const std::string& Line1, const std::string& Line2, bool AsOptions);

    uint8_t AsOptions() const { return FAsOptions; }

    TPexLabel* lbText1 = nullptr;
    TPexLabel* lbText2 = nullptr;
    TPexRadioButton* rbRadioText1 = nullptr;
    TPexRadioButton* rbRadioText2 = nullptr;
    TPexButton* btnOK2 = nullptr;
    TPexButton* btnContinue = nullptr;
    TPexButton* btnOK1 = nullptr;
    TPexButton* btnCancel = nullptr;
    TPexButton* btnRetry = nullptr;
    TPexForm* PexForm = nullptr;

private:
    uint8_t FAsOptions = 0;
};
