#include "NBWebGame/ufrmPrompt.h"

#include <memory>
#include <utility>

#include "uPexButton.h"
#include "uPexControls.h"
#include "uPexForm.h"
#include "uPexLabel.h"
#include "uPexSkins.h"

using namespace Platform;

namespace NBWebGame {

namespace {

constexpr int PromptTextFontSize = 13;

TPromptRunner gRunner;

} // namespace

TfrmPrompt::TfrmPrompt(TComponent* AOwner, const std::string& Text, const std::string& Caption)
    : TForm(AOwner) {
    SetName("frmPrompt");
    SetBorderStyle(bsNone);
    SetPosition(poDesktopCenter);
    SetClientWidth(PromptWidth);
    SetClientHeight(PromptHeight);

    lblText = new TPexLabel(this);
    lblText->SetParent(this);
    lblText->SetBounds(20, 36, PromptWidth - 40, 50);
    lblText->SetAnchors({akLeft, akTop, akRight, akBottom});
    lblText->SetNoWrap(false);
    lblText->Font().SetSize(PromptTextFontSize);
    lblText->SetCaption(Text);
    btnNoPrompt = new TPexCheckButton(this);
    btnNoPrompt->SetParent(this);
    btnNoPrompt->SetBounds(20, PromptHeight - 38, 110, 18);
    btnNoPrompt->SetAnchors({akLeft, akBottom});
    btnNoPrompt->SetCaption(" 下次不再提醒");
    MakeSelfToggling(btnNoPrompt);
    btnOK = new TPexButton(this);
    btnOK->SetParent(this);
    btnOK->SetBounds(PromptWidth - 156, PromptHeight - 42, 64, 24);
    btnOK->SetAnchors({akRight, akBottom});
    btnOK->SetCaption("确定");
    btnOK->SetDefault(true);
    btnOK->OnClick = [this](TObject*) { SetModalResult(mrOk); };
    btnCancel = new TPexButton(this);
    btnCancel->SetParent(this);
    btnCancel->SetBounds(PromptWidth - 84, PromptHeight - 42, 64, 24);
    btnCancel->SetAnchors({akRight, akBottom});
    btnCancel->SetCaption("取消");
    btnCancel->SetCancel(true);
    btnCancel->OnClick = [this](TObject*) { SetModalResult(mrCancel); };

    PexForm = AttachSkinnedFrame(this, PlayerDialogCommonName);
    SetCaption(Caption);
}

TPromptAnswer ShowPrompt(const std::string& Text, const std::string& Caption, int Grow) {
    std::unique_ptr<TfrmPrompt> prompt = std::make_unique<TfrmPrompt>(nullptr, Text, Caption);
    prompt->AfterConstruction();
    if (Grow > 0) prompt->SetClientHeight(prompt->ClientHeight() + Grow);
    if (gRunner) return gRunner(*prompt);
    TPromptAnswer answer;
    answer.Ok = prompt->ShowModal() == mrOk;
    answer.NoPrompt = prompt->btnNoPrompt->Checked();
    return answer;
}

void SetPromptRunnerForTesting(TPromptRunner Runner) {
    gRunner = std::move(Runner);
}

} // namespace NBWebGame
