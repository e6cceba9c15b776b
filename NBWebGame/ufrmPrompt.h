// The player's confirmation: a caption, a word-wrapped text, "下次不再提醒"
// and OK / Cancel. The callers show it modally and read the check box after
// it closes.
#pragma once

#include <functional>
#include <string>

#include "Platform/Vcl/Forms.h"

class TPexButton;
class TPexCheckButton;
class TPexForm;
class TPexLabel;

namespace NBWebGame {

constexpr int PromptWidth = 300;
constexpr int PromptHeight = 150;

class TfrmPrompt : public Platform::TForm {
public:
    TfrmPrompt(Platform::TComponent* AOwner, const std::string& Text, const std::string& Caption);

    TPexLabel* lblText = nullptr;
    TPexCheckButton* btnNoPrompt = nullptr;
    TPexButton* btnOK = nullptr;
    TPexButton* btnCancel = nullptr;
    TPexForm* PexForm = nullptr;
};

// The skin's common looks of the player's dialogs and of its tip window.
constexpr const char* PlayerDialogCommonName = "Dialog";
constexpr const char* PlayerPanelCommonName = "Panel";

// What a shown prompt answered.
struct TPromptAnswer {
    bool Ok = false;
    bool NoPrompt = false; // "下次不再提醒" was ticked
};
// Shows the prompt modally (Grow: pixels more for the form and its text)
// and frees it. Tests replace the runner: it gets the made prompt instead of
// its modal loop and answers for it.
TPromptAnswer ShowPrompt(const std::string& Text, const std::string& Caption, int Grow = 0);
using TPromptRunner = std::function<TPromptAnswer(TfrmPrompt& Prompt)>;
void SetPromptRunnerForTesting(TPromptRunner Runner);

} // namespace NBWebGame
