#include "ufrmNotifyExit.h"

#include <QPointer>
#include <QWidget>

#include "uMainWindowParts.h"
#include "uOptions.h"
#include "uPexButton.h"
#include "uPexForm.h"
#include "uPexLabel.h"
#include "ufmPrompt.h"

using namespace Platform;

namespace {
TfrmNotifyExit* gNotifyExit = nullptr;
} // namespace

TfrmNotifyExit::TfrmNotifyExit(TComponent* AOwner, TOptions& Options) : TForm(AOwner), FOptions(Options) {
    SetCaption(NotifyExitCaption);
    SetBorderStyle(bsNone);
    SetPosition(poOwnerFormCenter);
    SetClientWidth(NotifyExitClientWidth);
    SetClientHeight(NotifyExitClientHeight);

    lblTitle = new TPexLabel(this);
    lblTitle->SetParent(this);
    lblTitle->SetBounds(40, 40, 260, 20);
    lblTitle->SetCaption("请选择要进行的操作");
    lblTitle->Font().SetName("微软雅黑");
    lblTitle->Font().SetHeight(-13);
    lblTitle->Font().SetStyle(Platform::TFontStyles{Platform::fsBold});
    chkCloseToTray = new TPexRadioButton(this);
    chkCloseToTray->SetParent(this);
    chkCloseToTray->SetBounds(60, 72, 200, 18);
    chkCloseToTray->SetCaption(" 最小化到系统托盘");
    chkCloseToTray->SetGroupIndex(1);
    chkExitApp = new TPexRadioButton(this);
    chkExitApp->SetParent(this);
    chkExitApp->SetBounds(60, 98, 200, 18);
    chkExitApp->SetCaption(" 退出程序");
    chkExitApp->SetGroupIndex(1);
    chkCloseToTray->SetChecked(true);
    chkRemeber = new TPexCheckButton(this);
    chkRemeber->SetParent(this);
    chkRemeber->SetBounds(20, 150, 120, 18);
    chkRemeber->SetCaption(" 记住我的选择");
    MakeSelfToggling(chkRemeber);
    btnOk = new TPexButton(this);
    btnOk->SetParent(this);
    btnOk->SetBounds(176, 147, 75, 24);
    btnOk->SetCaption("确 定");
    btnOk->SetDefault(true);
    btnOk->OnClick = [this](TObject*) { btnOkClick(); };
    btnCancel = new TPexButton(this);
    btnCancel->SetParent(this);
    btnCancel->SetBounds(259, 147, 75, 24);
    btnCancel->SetCaption("取消");
    btnCancel->SetCancel(true);
    btnCancel->OnClick = [this](TObject*) { Close(); };

    PexForm = AttachSkinnedFrame(this);
}

void TfrmNotifyExit::btnOkClick() {
    FOptions.General().NotifyExit = !chkRemeber->Checked();
    FOptions.General().CloseToTray = chkCloseToTray->Checked();
    FResult = chkExitApp->Checked() ? NotifyExitQuit : NotifyExitToTray;
    Close();
}

uint8_t ShowNotifyExit(TOptions& Options) {
    if (gNotifyExit) return NotifyExitCancel;
    auto* dialog = new TfrmNotifyExit(&Application(), Options);
    gNotifyExit = dialog;
    QPointer<QWidget> alive(dialog->Widget());
    uint8_t result = NotifyExitCancel;
    try {
        dialog->AfterConstruction();
        dialog->ShowModal();
        result = dialog->Result();
    } catch (...) {
        gNotifyExit = nullptr;
        if (alive) delete dialog;
        throw;
    }
    gNotifyExit = nullptr;
    if (alive) delete dialog;
    return result;
}

TfrmNotifyExit* NotifyExitDialog() {
    return gNotifyExit;
}
