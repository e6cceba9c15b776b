#include "NBWebGame/ufrmWebToolTip.h"

#include "NBWebGame/ufrmPrompt.h"
#include "uPexButton.h"
#include "uPexForm.h"

using namespace Platform;

namespace NBWebGame {

namespace {

TfrmWebToolTip* gWebToolTip = nullptr;

} // namespace

TfrmWebToolTip::TfrmWebToolTip(TComponent* AOwner) : TForm(AOwner) {
    SetName("frmWebToolTip");
    SetBorderStyle(bsNone);
    SetClientWidth(WebToolTipWidth);
    SetClientHeight(WebToolTipHeight);

    btnClose = new TPexButton(this);
    btnClose->SetName("btnClose");
    btnClose->SetParent(this);
    btnClose->SetBounds(WebToolTipWidth - 38, 11, 30, 20);
    btnClose->OnClick = [this](TObject*) {
        if (OnCloseClick) OnCloseClick(btnNotTip->Checked());
        Close();
    };
    btnNotTip = new TPexCheckButton(this);
    btnNotTip->SetName("btnNotTip");
    btnNotTip->SetParent(this);
    btnNotTip->SetBounds(12, WebToolTipHeight - 27, 120, 18);
    btnNotTip->SetCaption(" 下次不再提示");
    MakeSelfToggling(btnNotTip);
    OnClose = [this](TObject*, TCloseAction& Action) {
        Action = caFree;
        // Closing, it frees itself: nobody may reach it from now on.
        if (gWebToolTip == this) gWebToolTip = nullptr;
    };

    PexForm = AttachSkinnedFrame(this, PlayerPanelCommonName);
    PexForm->SetCanMove(false);
    PexForm->SetShowIcon(false);
    PexForm->SetShowClose(false);
    PexForm->SetShowCaption(false);
    PexForm->SetExcludePadding(false);
    gWebToolTip = this;
}

TfrmWebToolTip::~TfrmWebToolTip() {
    Destroying();
    if (gWebToolTip == this) gWebToolTip = nullptr;
}

TfrmWebToolTip* WebToolTipWindow() {
    return gWebToolTip;
}

} // namespace NBWebGame
