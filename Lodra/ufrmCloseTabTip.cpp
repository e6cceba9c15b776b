#include "ufrmCloseTabTip.h"

#include <QPointer>
#include <QWidget>

#include "uCopyDataMessages.h"
#include "uOptions.h"
#include "uPexButton.h"
#include "uPexForm.h"
#include "uPexLabel.h"
#include "ufmPrompt.h"

using namespace Platform;

namespace {
TfrmCloseTabTip* gCloseTabTip = nullptr;
} // namespace

TfrmCloseTabTip::TfrmCloseTabTip(TComponent* AOwner, TOptions& Options, std::function<void(bool)> TellPlayer)
    : TForm(AOwner), FOptions(Options), FTellPlayer(std::move(TellPlayer)) {
    if (!FTellPlayer) FTellPlayer = [](bool Enabled) { SendPlayerCloseTabTip(Enabled); };
    SetCaption(CloseTabTipCaption);
    SetBorderStyle(bsNone);
    SetPosition(poOwnerFormCenter);
    SetClientWidth(CloseTabTipClientWidth);
    SetClientHeight(CloseTabTipClientHeight);

    lblText = new TPexLabel(this);
    lblText->SetParent(this);
    lblText->SetBounds(20, 36, 225, 40);
    lblText->SetNoWrap(false);
    lblText->SetCaption("您已经选择关闭多个已打开的标签，是否继续？");
    chkRemeber = new TPexCheckButton(this);
    chkRemeber->SetParent(this);
    chkRemeber->SetBounds(20, 110, 80, 18);
    chkRemeber->SetCaption("不再提示");
    MakeSelfToggling(chkRemeber);
    btnOk = new TPexButton(this);
    btnOk->SetParent(this);
    btnOk->SetBounds(105, 107, 70, 24);
    btnOk->SetCaption("确 定");
    btnOk->SetDefault(true);
    btnOk->OnClick = [this](TObject*) { btnOkClick(); };
    btnCancel = new TPexButton(this);
    btnCancel->SetParent(this);
    btnCancel->SetBounds(183, 107, 70, 24);
    btnCancel->SetCaption("取消");
    btnCancel->SetCancel(true);
    btnCancel->OnClick = [this](TObject*) {
        FResult = 0;
        Close();
    };

    PexForm = AttachSkinnedFrame(this);
}

void TfrmCloseTabTip::btnOkClick() {
    if (chkRemeber->Checked()) {
        FOptions.General().CloseTabTip = false;
        FTellPlayer(false);
    }
    FResult = 1;
    Close();
}

uint8_t ShowCloseTabTip(TOptions& Options) {
    if (gCloseTabTip) return 0;
    auto* dialog = new TfrmCloseTabTip(&Application(), Options);
    gCloseTabTip = dialog;
    QPointer<QWidget> alive(dialog->Widget());
    uint8_t result = 0;
    try {
        dialog->AfterConstruction();
        dialog->ShowModal();
        result = dialog->Result();
    } catch (...) {
        gCloseTabTip = nullptr;
        if (alive) delete dialog;
        throw;
    }
    gCloseTabTip = nullptr;
    if (alive) delete dialog;
    return result;
}

TfrmCloseTabTip* CloseTabTipDialog() {
    return gCloseTabTip;
}
