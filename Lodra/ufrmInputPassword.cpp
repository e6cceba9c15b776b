#include "ufrmInputPassword.h"

#include <QPointer>
#include <QWidget>

#include "Platform/Base/Format.h"
#include "uGlobalManager_PageCalls.h"
#include "uPexButton.h"
#include "uPexEdit.h"
#include "uPexLabel.h"

using namespace Platform;

TfrmInputPassword::TfrmInputPassword(TComponent* AOwner, const std::string& GroupName, const std::string& Password,
                                     const std::string& Caption)
    : TForm(AOwner), FPassword(Password) {
    SetCaption(Caption);
    SetBorderStyle(bsDialog);
    SetPosition(poMainFormCenter);
    SetClientWidth(InputPasswordClientWidth);
    SetClientHeight(InputPasswordClientHeight);

    lblTitle = new TPexLabel(this);
    lblTitle->SetParent(this);
    lblTitle->SetBounds(16, 14, 237, 18);
    const std::string format = InputPasswordTitleFormat;
    const size_t at = format.find("%s");
    lblTitle->SetCaption(format.substr(0, at) + GroupName + format.substr(at + 2));
    lblWrong = new TPexLabel(this);
    lblWrong->SetParent(this);
    lblWrong->SetBounds(16, 14, 80, 18);
    lblWrong->SetCaption(InputPasswordWrong);
    lblWrong->SetFontColor(0xFFFF0000);
    lblWrong->Font().SetStyle({Platform::fsBold});
    lblWrong->SetVisible(false);
    lblRetry = new TPexLabel(this);
    lblRetry->SetParent(this);
    lblRetry->SetBounds(100, 14, 150, 18);
    lblRetry->SetCaption(InputPasswordRetry);
    lblRetry->SetVisible(false);

    edtPassword = new TPexEdit(this);
    edtPassword->SetParent(this);
    edtPassword->SetBounds(16, 42, 237, 22);
    edtPassword->SetPasswordChar(u'*');
    edtPassword->OnKeyPress = [this](TObject*, char16_t& Key) {
        if (Key == u'\r') {
            Key = 0;
            btnOKClick();
        }
    };

    btnOK = new TPexButton(this);
    btnOK->SetParent(this);
    btnOK->SetBounds(90, 82, 75, 25);
    btnOK->SetCaption("确  定");
    btnOK->OnClick = [this](TObject*) { btnOKClick(); };
    btnCancel = new TPexButton(this);
    btnCancel->SetParent(this);
    btnCancel->SetBounds(178, 82, 75, 25);
    btnCancel->SetCaption("取  消");
    btnCancel->OnClick = [this](TObject*) { btnCancelClick(); };
}

TfrmInputPassword::~TfrmInputPassword() {
    Destroying();
}

void TfrmInputPassword::btnOKClick() {
    if (edtPassword->Text() == FPassword) {
        SetModalResult(GroupPasswordRight);
        return;
    }
    lblTitle->SetVisible(false);
    lblWrong->SetVisible(true);
    lblRetry->SetVisible(true);
    edtPassword->SetText("");
    if (edtPassword->CanFocus()) edtPassword->SetFocus();
}

void TfrmInputPassword::btnCancelClick() {
    SetModalResult(GroupPasswordCancelled);
}

int AskGroupPassword(const std::string& GroupName, const std::string& Password, const std::string& Caption) {
    TComponent* owner = Application().MainForm();
    if (!owner) owner = &Application();
    auto* dialog = new TfrmInputPassword(owner, GroupName, Password, Caption);
    QPointer<QWidget> alive(dialog->Widget());
    TModalResult result = mrCancel;
    try {
        dialog->AfterConstruction();
        result = dialog->ShowModal();
    } catch (...) {
        if (alive) delete dialog;
        throw;
    }
    if (alive) delete dialog;
    return result == GroupPasswordRight ? GroupPasswordRight : GroupPasswordCancelled;
}
