#include "ufrmModifyPassword.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "uPexButton.h"
#include "uPexEdit.h"
#include "uPexLabel.h"
#include "uPexPanel.h"

using namespace Platform;

namespace {

std::string WithGroupName(const char* Format, const std::string& Name) {
    const std::string format = Format;
    const size_t at = format.find("%s");
    return format.substr(0, at) + Name + format.substr(at + 2);
}

template <class T>
T* MakeControl(TComponent* Owner, TWinControl* Parent, int X, int Y, int W, int H) {
    auto* control = new T(Owner);
    control->SetParent(Parent);
    control->SetBounds(X, Y, W, H);
    return control;
}

} // namespace

bool TfrmModifyPassword::IsPasswordKey(char16_t Key) {
    return (Key >= u'0' && Key <= u'9') || (Key >= u'a' && Key <= u'z') || (Key >= u'A' && Key <= u'Z') ||
           Key == u'\b';
}

TfrmModifyPassword::TfrmModifyPassword(TComponent* AOwner) : TForm(AOwner) {
    SetCaption(ModifyPasswordCaption);
    SetBorderStyle(bsDialog);
    SetPosition(poMainFormCenter);
    SetClientWidth(ModifyPasswordClientWidth);
    SetClientHeight(ModifyPasswordClientHeight);

    pnlSet = MakeControl<TPexPanel>(this, this, 0, 0, ModifyPasswordClientWidth, ModifyPasswordClientHeight);
    lblGroup = MakeControl<TPexLabel>(this, pnlSet, 12, 8, 276, 18);
    lblTitle = MakeControl<TPexLabel>(this, pnlSet, 12, 28, 276, 18);
    lblTitle->SetCaption(ModifyPasswordRule);
    const char* captions[] = {"当前密码：", "新密码：", "确认新密码："};
    TPexEdit** fields[] = {&edtOld, &edtNew1, &edtNew2};
    for (int i = 0; i < 3; ++i) {
        MakeControl<TPexLabel>(this, pnlSet, 12, 56 + i * 30, 84, 18)->SetCaption(captions[i]);
        TPexEdit* edit = MakeControl<TPexEdit>(this, pnlSet, 100, 54 + i * 30, 150, 22);
        edit->SetPasswordChar(u'*');
        edit->OnKeyPress = [](TObject*, char16_t& Key) {
            if (!IsPasswordKey(Key)) Key = 0;
        };
        *fields[i] = edit;
    }
    edtNew1->OnChange = [this](TObject*) { CheckNewPassword(); };
    edtNew2->OnChange = [this](TObject*) { CheckNewPassword(); };
    btnStatus = MakeControl<TPexMultiButton>(this, pnlSet, 256, 117, 16, 16);
    btnStatus->SetImageCount(2);
    btnOK = MakeControl<TPexButton>(this, pnlSet, 120, 152, 75, 25);
    btnOK->SetCaption("确 定");
    btnOK->OnClick = [this](TObject*) { btnOKClick(); };
    btnCancel = MakeControl<TPexButton>(this, pnlSet, 206, 152, 75, 25);
    btnCancel->SetCaption("取 消");
    btnCancel->OnClick = [this](TObject*) { SetModalResult(mrCancel); };

    pnlTip = MakeControl<TPexPanel>(this, this, 0, 0, ModifyPasswordClientWidth, ModifyPasswordClientHeight);
    lbltip = MakeControl<TPexLabel>(this, pnlTip, 12, 60, 276, 20);
    btnReset = MakeControl<TPexButton>(this, pnlTip, 40, 152, 75, 25);
    btnReset->SetCaption("返回重设");
    btnReset->OnClick = [this](TObject*) { btnResetClick(); };
    btnQuit = MakeControl<TPexButton>(this, pnlTip, 150, 152, 75, 25);
    btnQuit->SetCaption("取 消");
    btnQuit->OnClick = [this](TObject*) { SetModalResult(mrCancel); };
    btnClose = MakeControl<TPexButton>(this, pnlTip, 112, 152, 75, 25);
    btnClose->SetCaption("关 闭");
    btnClose->OnClick = [this](TObject*) { SetModalResult(mrOk); };
    pnlTip->SetVisible(false);
}

TfrmModifyPassword::~TfrmModifyPassword() {
    Destroying();
}

void TfrmModifyPassword::Start(const std::string& OldPassword, const std::string& GroupName) {
    FOldPassword = OldPassword;
    FGroupName = GroupName;
    lblGroup->SetCaption(WithGroupName(ModifyPasswordGroupFormat, GroupName));
    ShowSetPage();
}

void TfrmModifyPassword::ShowSetPage() {
    pnlTip->SetVisible(false);
    pnlSet->SetVisible(true);
    edtOld->SetText("");
    edtNew1->SetText("");
    edtNew2->SetText("");
    btnOK->SetEnabled(false);
    btnStatus->SetVisible(false);
    edtOld->SetEnabled(!FOldPassword.empty());
    // The focus moves once the form has shown.
    QPointer<QWidget> alive(Widget());
    QTimer::singleShot(0, Widget(), [this, alive] {
        if (alive) FocusFirst();
    });
}

void TfrmModifyPassword::FocusFirst() {
    if (edtOld->Enabled() && edtOld->CanFocus())
        edtOld->SetFocus();
    else if (edtNew1->CanFocus())
        edtNew1->SetFocus();
}

void TfrmModifyPassword::CheckNewPassword() {
    const std::string& typed = edtNew1->Text();
    const bool valid = typed.size() >= GroupPasswordMinLength && typed == edtNew2->Text();
    btnStatus->SetImageIndex(valid ? 0 : 1);
    btnStatus->SetVisible(true);
    btnOK->SetEnabled(valid);
}

void TfrmModifyPassword::btnOKClick() {
    pnlSet->SetVisible(false);
    pnlTip->SetVisible(true);
    const bool right = edtOld->Text() == FOldPassword;
    btnClose->SetVisible(right);
    btnReset->SetVisible(!right);
    btnQuit->SetVisible(!right);
    if (right) {
        lbltip->SetCaption(WithGroupName(ModifyPasswordDoneFormat, FGroupName));
        if (OnPasswordChanged) OnPasswordChanged(this, edtNew1->Text());
    } else {
        lbltip->SetCaption(ModifyPasswordWrongOld);
    }
}

void TfrmModifyPassword::btnResetClick() {
    ShowSetPage();
}

bool ModifyGroupPassword(const std::string& OldPassword, const std::string& GroupName, std::string& NewPassword) {
    TComponent* owner = Application().MainForm();
    if (!owner) owner = &Application();
    auto* dialog = new TfrmModifyPassword(owner);
    QPointer<QWidget> alive(dialog->Widget());
    bool changed = false;
    dialog->OnPasswordChanged = [&](TObject*, const std::string& Value) {
        NewPassword = Value;
        changed = true;
    };
    try {
        dialog->AfterConstruction();
        dialog->Start(OldPassword, GroupName);
        dialog->ShowModal();
    } catch (...) {
        if (alive) delete dialog;
        throw;
    }
    if (alive) delete dialog;
    return changed;
}
