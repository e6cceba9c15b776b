#include "ufrmPlatform.h"

#include "Platform/Gdip/Rounding.h"
#include "Platform/Vcl/Messages.h"
#include "uPexButton.h"
#include "uPexControls.h"
#include "uPexForm.h"
#include "uPexLabel.h"
#include "uPexPanel.h"
#include "uPexSkins.h"
#include "ufmBottom.h"
#include "ufrmMain.h"

using namespace Platform;

namespace {

constexpr int kCaptionBand = 28;
constexpr int kPlatformSysButtonWidth = 26;
constexpr int kPlatformSysButtonHeight = 20;
constexpr int kPlatformSysButtonGap = 2;
constexpr int kPlatformEdge = 4;
constexpr int kTipWidth = 20;

} // namespace

void FitGameWindowSize(int& Width, int& Height, int WorkWidth, int WorkHeight) {
    if (WorkWidth <= 0 || WorkHeight <= 0) return;
    if (Width <= WorkWidth && Height <= WorkHeight) return;
    // Whole quotients decide which side is fitted, as the size was always chosen.
    // (A game as wide as 1400 x 1100 on 1280 x 1024 thus keeps 1303 x 1024.)
    if (Width / WorkWidth > Height / WorkHeight) {
        Height = MulDiv(Height, WorkWidth, Width);
        Width = WorkWidth;
    } else {
        if (Height > WorkHeight) Width = MulDiv(Width, WorkHeight, Height);
        Height = WorkHeight;
    }
}

TfrmPlatform::TfrmPlatform(TComponent* AOwner, TfrmMain& Main, const std::string& Caption, int64_t GameID)
    : TForm(AOwner), FMain(Main), FGameID(GameID) {
    SetName("frmPlatform");
    SetBorderStyle(bsNone);
    SetPosition(poDesigned);
    SetKeyPreview(true);
    SetCaption(Caption);
    SetBounds(0, 0, PlatformClientWidth, PlatformClientHeight);

    lblCaption = new TPexLabel(this);
    lblCaption->SetName("lblCaption");
    lblCaption->SetParent(this);
    lblCaption->Font().SetSize(12);
    lblCaption->Font().SetStyle(Platform::TFontStyles().Include(Platform::fsBold));
    lblCaption->SetCaption(Caption);

    const auto sysButton = [this](auto* Button, const char* Name, const char* Hint, const char* Text) {
        Button->SetName(Name);
        Button->SetParent(this);
        Button->SetHint(Hint);
        Button->SetShowHint(true);
        Button->SetWideCaption(Text);
        return Button;
    };
    btnClose = sysButton(new TPexButton(this), "btnClose", "关闭", "X");
    btnClose->OnClick = [this](TObject*) { CloseWindow(); };
    btnMaximize = sysButton(new TPexCheckButton(this), "btnMaximize", MaximizeHint, "□");
    btnMaximize->OnClick = [this](TObject*) { MaximizeClick(); };
    btnMinimize = sysButton(new TPexButton(this), "btnMinimize", "最小化", "_");
    btnMinimize->OnClick = [this](TObject*) { MinimizeClick(); };
    btnOption = sysButton(new TPexButton(this), "btnOption", "", "≡");
    btnOption->SetVisible(false);

    pnlMain = new TPexPanel(this);
    pnlMain->SetName("pnlMain");
    pnlMain->SetParent(this);

    pnlBottom = new TPexPanel(this);
    pnlBottom->SetName("pnlBottom");
    pnlBottom->SetParent(this);
    pnlBottom->SetVisible(false);
    pnlBottom->SetHeight(PlatformBottomPanelHeight);
    pnlBottom->SetAlign(alBottom);
    btnTip = new TPexButton(this);
    btnTip->SetName("btnTip");
    btnTip->SetParent(pnlBottom);
    btnTip->SetBounds(kPlatformEdge, 4, kTipWidth, PlatformBottomPanelHeight - 8);
    lblAd = new TPexLabel(this);
    lblAd->SetName("lblAd");
    lblAd->SetParent(pnlBottom);
    lblAd->SetCursor(crHandPoint);
    lblAd->SetBounds(kPlatformEdge + kTipWidth + kPlatformEdge, 6, 400, PlatformBottomPanelHeight - 12);
    lblAd->SetCaption(PlatformAdCaption);

    FSkinForm = new TPexForm(this);
    FSkinForm->SetName("SkinForm");
    FSkinForm->SetShowIcon(false);
    FSkinForm->SetShowClose(false);
    FSkinForm->SetShowCaption(false);
    FSkinForm->SetExcludePadding(false);
    FSkinForm->OnSkinChangeAfter = [this](TObject*, const TSkinItem*, bool) { UpdateSysButtons(); };
    FSkinForm->SetAttached(this);

    BottomNotFull()->Show();

    OnResize = [this](TObject*) { Layout(); };
    OnDblClick = [this](TObject*) { btnMaximize->Click(); };
    OnClose = [this](TObject*, TCloseAction& Action) {
        FClosing = true;
        Hide();
        Action = !OnCloseCheck || OnCloseCheck(FGameID) ? caFree : caHide;
        FMain.Show();
        FMain.BringToFront();
        FClosing = Action == caFree;
    };
    auto sysCommand = MessageHandler(WM_SYSCOMMAND);
    SetMessageHandler(WM_SYSCOMMAND, [this, sysCommand](TMessage& m) {
        if ((m.WParam & 0xFFF0) == SC_MINIMIZE) FMain.PauseGame(FGameID);
        sysCommand(m);
    });
    auto activate = MessageHandler(WM_ACTIVATE);
    SetMessageHandler(WM_ACTIVATE, [this, activate](TMessage& m) {
        activate(m);
        if (LOWORD(m.WParam) != WA_INACTIVE && FGameID > 0) FMain.FocusGame(FGameID);
    });
    SetMessageHandler(WM_GETMINMAXINFO, [this](TMessage& m) {
        m.Result = 0;
        auto* info = reinterpret_cast<MINMAXINFO*>(m.LParam);
        if (info) MaximizeOnWorkArea(this, *info);
    });
    Layout();
}

TfrmPlatform::~TfrmPlatform() {
    if (SkinManagerExists()) SkinManager()->UnregisterControl(this);
    Destroying();
}

TWinControl* TfrmPlatform::MainPanel() const {
    return pnlMain;
}

TWinControl* TfrmPlatform::BottomPanel() const {
    return pnlBottom;
}

TfmBottom* TfrmPlatform::BottomNotFull() {
    if (!FBottomNotFull) {
        FBottomNotFull = new TfmBottom(this, FMain);
        FBottomNotFull->SetName(BottomNotFullName);
        FBottomNotFull->SetParent(this);
        FBottomNotFull->SetGame(FGameID);
        SkinManager()->RegisterControl(FBottomNotFull, SkinManager()->GetCurrentSkin() != nullptr);
        Layout();
    }
    return FBottomNotFull;
}

TfmBottom* TfrmPlatform::BottomFull() {
    if (!FBottomFull) {
        FBottomFull = new TfmBottom(this, FMain);
        FBottomFull->SetName(BottomFullName);
        FBottomFull->SetParent(pnlBottom);
        FBottomFull->SetVisible(false);
        FBottomFull->SetGame(FGameID);
        SkinManager()->RegisterControl(FBottomFull, SkinManager()->GetCurrentSkin() != nullptr);
        Layout();
    }
    return FBottomFull;
}

void TfrmPlatform::ApplySkinAgain() {
    if (SkinManagerExists() && SkinManager()->GetCurrentSkin()) Perform(PM_SKINCHANGED, 0, 0);
}

void TfrmPlatform::SetFullScreen(bool On) {
    if (On == FIsFullScreen) return;
    FIsFullScreen = On;
    if (On) {
        FNormalBounds = BoundsRect();
        pnlBottom->Show();
        BottomFull()->Show();
        BottomNotFull()->Hide();
        FSkinForm->SetCanSize(false);
        FSkinForm->SetCanMove(false);
        ApplySkinAgain();
        const TMonitor monitor = Screen().MonitorFromWindow(&FMain);
        SetBounds(monitor.Left() - PlatformFullScreenOverlap, monitor.Top() - PlatformFullScreenOverlap,
                  monitor.Width() + 2 * PlatformFullScreenOverlap,
                  monitor.Height() + 2 * PlatformFullScreenOverlap);
    } else {
        pnlBottom->Hide();
        if (FBottomFull) FBottomFull->Hide();
        BottomNotFull()->Show();
        FSkinForm->SetCanSize(true);
        FSkinForm->SetCanMove(true);
        ApplySkinAgain();
        SetBounds(FNormalBounds.Left, FNormalBounds.Top, FNormalBounds.Width(), FNormalBounds.Height());
    }
    UpdateSysButtons();
    Layout();
}

void TfrmPlatform::UpdateSysButtons() {
    for (TControl* button : std::initializer_list<TControl*>{btnClose, btnMinimize, btnMaximize})
        button->SetVisible(!FIsFullScreen);
}

// The skin may place every part; these are the places without one.
void TfrmPlatform::Layout() {
    if (!pnlMain) return;
    const int w = Width(), h = Height();
    if (FIsFullScreen) {
        pnlMain->SetBounds(0, 0, w, h - PlatformFullScreenBottom);
        if (FBottomFull) FBottomFull->SetBounds((w - BottomBarWidth) / 2, 0, BottomBarWidth, BottomBarHeight);
        return;
    }
    int right = w - kPlatformEdge;
    for (TControl* button : std::initializer_list<TControl*>{btnClose, btnMaximize, btnMinimize}) {
        right -= kPlatformSysButtonWidth;
        button->SetBounds(right, kPlatformEdge, kPlatformSysButtonWidth, kPlatformSysButtonHeight);
        right -= kPlatformSysButtonGap;
    }
    lblCaption->SetBounds(kPlatformEdge * 2, kPlatformEdge, std::max(0, right - kPlatformEdge * 3),
                          kPlatformSysButtonHeight);
    const int bar = FBottomNotFull ? BottomBarHeight : 0;
    pnlMain->SetBounds(0, kCaptionBand, w, std::max(0, h - kCaptionBand - bar));
    if (FBottomNotFull)
        FBottomNotFull->SetBounds(0, h - BottomBarHeight, std::min(w, BottomBarWidth), BottomBarHeight);
}

void TfrmPlatform::SetState(int State) {
    FWantedState = State;
    SetWindowState(State == 1 ? wsMinimized : State == 2 ? wsMaximized : wsNormal);
}

void TfrmPlatform::BringForward() {
    int state = FWantedState;
    if (WindowState() == wsMinimized && FWantedState == 1) state = 0;
    SetState(state);
    Show();
}

void TfrmPlatform::CloseWindow() {
    if (FClosing) return;
    Close();
}

void TfrmPlatform::MinimizeClick() {
    FMain.PauseGame(FGameID);
    SetState(1);
}

void TfrmPlatform::MaximizeClick() {
    const bool wasMaximised = FWantedState == 2;
    btnMaximize->SetChecked(wasMaximised);
    SetState(wasMaximised ? 0 : 2);
    btnMaximize->SetChecked(!btnMaximize->Checked());
    btnMaximize->SetHint(btnMaximize->Checked() ? RestoreHint : MaximizeHint);
}
