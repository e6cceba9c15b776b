#include "ufrmToolTip.h"

#include "uOptions.h"
#include "uPexButton.h"
#include "uPexForm.h"
#include "ufmPrompt.h"

using namespace Platform;

namespace {
TfrmToolTip* gToolTip = nullptr;
} // namespace

TfrmToolTip::TfrmToolTip(TComponent* AOwner, TOptions& Options) : TForm(AOwner), FOptions(Options) {
    // The skin finds the window's picture and its buttons by this name.
    SetName("frmToolTip");
    SetBorderStyle(bsNone);
    SetClientWidth(ToolTipClientWidth);
    SetClientHeight(ToolTipClientHeight);

    btnClose = new TPexButton(this);
    btnClose->SetParent(this);
    btnClose->SetBounds(229, 11, 30, 20);
    btnClose->SetName("btnClose");
    btnClose->OnClick = [this](TObject*) { btnCloseClick(); };
    btnNotTip = new TPexCheckButton(this);
    btnNotTip->SetParent(this);
    btnNotTip->SetBounds(12, 152, 120, 18);
    btnNotTip->SetCaption(" 下次不再提示");
    MakeSelfToggling(btnNotTip);

    PexForm = AttachSkinnedFrame(this, SkinnedPanelCommonName);
    PexForm->SetCanMove(false);
    PexForm->SetShowIcon(false);
    PexForm->SetShowClose(false);
    PexForm->SetShowCaption(false);
    PexForm->SetExcludePadding(false);
    gToolTip = this;
}

TfrmToolTip::~TfrmToolTip() {
    Destroying();
    if (gToolTip == this) gToolTip = nullptr;
}

void TfrmToolTip::btnCloseClick() {
    if (btnNotTip->Checked() || FOptions.General().ToolTipTime > ToolTipMaxTimes)
        FOptions.General().DoToolTip = false;
    Close();
}

TfrmToolTip* ToolTipWindow() {
    return gToolTip;
}
