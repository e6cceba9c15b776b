#include "ufrmWebPopup.h"

#include <QPointer>
#include <QWidget>

#include "Platform/Vcl/Messages.h"
#include "Platform/Vcl/WinApi.h"
#include "uPexForm.h"
#include "ufmWeb.h"

using namespace Platform;

namespace {

// The pop-up; the pointer to its window says whether it is still there.
TfrmWebPopup* gPopup = nullptr;
QPointer<QWidget> gPopupWindow;

void ForgetPopup(TfrmWebPopup* Popup) {
    if (gPopup != Popup) return;
    gPopup = nullptr;
    gPopupWindow = nullptr;
}

} // namespace

TfrmWebPopup::TfrmWebPopup(TComponent* AOwner) : TForm(AOwner) {
    SetCaption(WebPopupCaption);
    SetBorderStyle(bsNone);

    FPexForm = AttachSkinnedFrame(this, WebPopupCommonName);

    FWeb = new TfmWeb(this);
    FWeb->SetParent(this);
    FWeb->SetAlign(alClient);
    FWeb->SetShowScrollBars(false);
    FWeb->OnPageLoaded = [this](TObject*, const std::string&, bool Failed) { PageLoaded(Failed); };

    tmr1 = new TTimer(this);
    tmr1->SetEnabled(false);
    tmr1->SetOnTimer([this](TObject*) { tmr1Timer(); });

    // A pop-up never takes the focus from the window the user works in.
    SetMessageHandler(WM_SETFOCUS, [](TMessage& m) { m.Result = 1; });
    OnClose = [this](TObject*, TCloseAction& Action) {
        ForgetPopup(this);
        tmr1->SetEnabled(false);
        Action = caFree;
    };
}

TfrmWebPopup::~TfrmWebPopup() {
    Destroying();
    ForgetPopup(this);
}

void TfrmWebPopup::CreateParams(TCreateParams& Params) {
    TForm::CreateParams(Params);
    Params.ExStyle = WS_EX_TOOLWINDOW;
    Params.WndParent = 0;
}

void TfrmWebPopup::Popup(const std::string& Address, int Width, int Height, uint32_t ShowTimeMs) {
    tmr1->SetEnabled(false);
    FPhase = TPhase::Loading;
    TPadding& pad = Padding();
    const TRect desktop = Screen().DesktopRect();
    SetBounds(desktop.Left - Width - pad.Left() - pad.Right() - WebPopupOutsideGap,
              desktop.Top - Height - pad.Top() - pad.Bottom() - WebPopupOutsideGap,
              Width + pad.Left() + pad.Right(), Height + pad.Top() + pad.Bottom());
    const HWND window = Handle();
    SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    ShowWindow(window, SW_SHOWNOACTIVATE);
    SetVisible(true);
    FShowTime = ShowTimeMs;
    FWeb->Navigate(Address);
}

void TfrmWebPopup::PageLoaded(bool Failed) {
    if (FPhase != TPhase::Loading) return;
    if (Failed) {
        Close();
        return;
    }
    FPhase = TPhase::Waiting;
    tmr1->SetInterval(WebPopupMoveDelayMs);
    tmr1->SetEnabled(true);
}

void TfrmWebPopup::tmr1Timer() {
    if (FPhase == TPhase::Waiting) {
        MoveIntoView();
        FPhase = TPhase::Shown;
        if (FShowTime == 0) {
            tmr1->SetEnabled(false);
            return;
        }
        tmr1->SetEnabled(false);
        tmr1->SetInterval(FShowTime);
        tmr1->SetEnabled(true);
        return;
    }
    tmr1->SetEnabled(false);
    if (FPhase == TPhase::Shown) Close();
}

void TfrmWebPopup::MoveIntoView() {
    TCustomForm* main = Application().MainForm();
    const TMonitor monitor =
        main && main != this ? Screen().MonitorFromWindow(main) : Screen().PrimaryMonitor();
    const TRect& area = monitor.WorkareaRect;
    SetBounds(area.Right - Width(), area.Bottom - Height(), Width(), Height());
}

void ShowWebPopup(const std::string& Address, int Width, int Height, uint32_t ShowTimeMs) {
    TfrmWebPopup* popup = WebPopup();
    if (!popup) {
        popup = new TfrmWebPopup(&Application());
        popup->AfterConstruction();
        gPopup = popup;
        gPopupWindow = popup->Widget();
    }
    popup->Popup(Address, Width, Height, ShowTimeMs);
}

void CloseWebPopup() {
    TfrmWebPopup* popup = WebPopup();
    if (!popup) return;
    ForgetPopup(popup);
    popup->tmr1->SetEnabled(false);
    popup->Hide();
    popup->Release();
}

TfrmWebPopup* WebPopup() {
    return gPopupWindow ? gPopup : nullptr;
}
