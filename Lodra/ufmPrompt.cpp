#include "ufmPrompt.h"

#include "uPexButton.h"
#include "uPexControls.h"
#include "uPexForm.h"
#include "uPexLabel.h"
#include "uPexSkins.h"

using namespace Platform;

namespace {

constexpr int kPromptButtonTop = 88;
constexpr int kPromptButtonWidth = 75;
constexpr int kPromptButtonHeight = 24;

TPexButton* MakeButton(TfmPrompt* Form, const char* Caption, int Left, TModalResult Result) {
    auto* button = new TPexButton(Form);
    // The buttons keep their designed size (no height from the caption).
    button->SetAutoSize(false);
    button->SetParent(Form);
    button->SetBounds(Left, kPromptButtonTop, kPromptButtonWidth, kPromptButtonHeight);
    button->SetAnchors({akLeft, akBottom});
    button->SetCaption(Caption);
    button->SetVisible(false);
    button->OnClick = [Form, Result](TObject*) { Form->SetModalResult(Result); };
    return button;
}

} // namespace

TfmPrompt::TfmPrompt(TComponent* AOwner, const std::string& Caption, uint8_t Buttons,
                     const std::string& Line1, const std::string& Line2, bool AsOptions)
    : TForm(AOwner), FAsOptions(AsOptions ? 1 : 0) {
    SetBorderStyle(bsNone);
    SetPosition(poOwnerFormCenter);
    SetClientWidth(PromptClientWidth);
    SetClientHeight(PromptClientHeight);

    lbText1 = new TPexLabel(this);
    lbText1->SetParent(this);
    lbText1->SetBounds(64, 28, 260, 16);
    lbText2 = new TPexLabel(this);
    lbText2->SetParent(this);
    lbText2->SetBounds(64, 53, 260, 16);
    rbRadioText1 = new TPexRadioButton(this);
    rbRadioText1->SetParent(this);
    rbRadioText1->SetBounds(64, 28, 260, 18);
    rbRadioText1->SetGroupIndex(1);
    rbRadioText2 = new TPexRadioButton(this);
    rbRadioText2->SetParent(this);
    rbRadioText2->SetBounds(64, 53, 260, 18);
    rbRadioText2->SetGroupIndex(1);
    rbRadioText1->SetChecked(true);

    btnOK2 = MakeButton(this, "确定", 87, mrOk);
    btnContinue = MakeButton(this, "继续", 87, mrOk);
    btnOK1 = MakeButton(this, "确定", 133, mrOk);
    btnCancel = MakeButton(this, "取消", 178, mrCancel);
    btnRetry = MakeButton(this, "重试", 178, mrRetry);

    PexForm = AttachSkinnedFrame(this);
    SetCaption(Caption);

    switch (Buttons) {
    case pbOkCancel:
        btnOK2->SetVisible(true);
        btnCancel->SetVisible(true);
        break;
    case pbOk:
        btnOK1->SetVisible(true);
        break;
    case pbOkRetry:
        btnOK2->SetVisible(true);
        btnRetry->SetVisible(true);
        break;
    case pbContinueCancel:
        btnContinue->SetVisible(true);
        btnCancel->SetVisible(true);
        break;
    default:
        break;
    }

    if (AsOptions) {
        lbText1->SetVisible(false);
        lbText2->SetVisible(false);
        rbRadioText1->SetCaption(" " + Line1);
        rbRadioText2->SetCaption(" " + Line2);
        rbRadioText1->SetVisible(!Line1.empty());
        rbRadioText2->SetVisible(!Line2.empty());
    } else {
        rbRadioText1->SetVisible(false);
        rbRadioText2->SetVisible(false);
        lbText1->SetCaption(Line1);
        lbText2->SetCaption(Line2);
        lbText1->SetVisible(!Line1.empty());
        lbText2->SetVisible(!Line2.empty());
        if (Line2.empty()) SetHeight(Height() - PromptOneLineShrink);
    }
}
