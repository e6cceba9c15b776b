#include "uTrayIcon.h"

#include <QCoreApplication>

#include "Platform/Vcl/Controls.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Vcl/Menus.h"
#include "Platform/Vcl/Messages.h"
#include "Platform/Vcl/WinApi.h"
#include "Platform/Win/Messages.h"
#include "uQXLog.h"

using namespace Platform;

namespace {

constexpr UINT TrayIconId = 1;

DWORD InfoFlagsOf(TBalloonFlags Flags) {
    switch (Flags) {
    case bfInfo:
        return NIIF_INFO;
    case bfWarning:
        return NIIF_WARNING;
    case bfError:
        return NIIF_ERROR;
    default:
        return NIIF_NONE;
    }
}

} // namespace

TCustomTrayIconW::TCustomTrayIconW(TComponent* AOwner) : TComponent(AOwner) {
    FHandle =
        AllocateHWnd([this](UINT Msg, WPARAM WParam, LPARAM LParam) { return WndProc(Msg, WParam, LParam); });
    FHint = CutToUtf16Length(Application().Title, TrayHintMaxChars);
    FData.Wnd = FHandle;
    FData.ID = TrayIconId;
    FData.Flags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    FData.CallbackMessage = WM_TRAYICON;
    FIcon.OnChange = [this](TIcon*) { Update(); };
    FTimer = new TTimer(this);
    FTimer->SetEnabled(false);
    FTimer->SetInterval(FAnimateInterval);
    FTimer->SetOnTimer([this](TObject*) { AnimateTick(); });
}

TCustomTrayIconW::~TCustomTrayIconW() {
    Destroying();
    FIcon.OnChange = nullptr;
    if (FAdded) Notify(NIM_DELETE);
    FAdded = false;
    if (FPopupMenu) FPopupMenu->RemoveFreeNotification(this);
    if (FIcons) FIcons->RemoveFreeNotification(this);
    DeallocateHWnd(FHandle);
}

void TCustomTrayIconW::SetHint(const std::string& Value) {
    FHint = CutToUtf16Length(Value, TrayHintMaxChars);
    Update();
}

void TCustomTrayIconW::SetBalloonHint(const std::string& Value) {
    FBalloonHint = CutToUtf16Length(Value, TrayBalloonHintMaxChars);
    Update();
}

void TCustomTrayIconW::SetBalloonTitle(const std::string& Value) {
    FBalloonTitle = CutToUtf16Length(Value, TrayBalloonTitleMaxChars);
    Update();
}

void TCustomTrayIconW::SetIcon(const TIcon& Value) {
    FSavedIcon.Assign(Value);
    FIcon.Assign(Value); // OnChange updates a shown icon
}

void TCustomTrayIconW::SetIcons(TCustomImageList* Value) {
    if (FIcons == Value) return;
    if (FIcons) FIcons->RemoveFreeNotification(this);
    FIcons = Value;
    if (FIcons) FIcons->FreeNotification(this);
    ShowListIcon();
    UpdateTimer();
}

void TCustomTrayIconW::SetIconIndex(int Value) {
    FIconIndex = Value;
    ShowListIcon();
}

void TCustomTrayIconW::SetAnimate(bool Value) {
    if (FAnimate == Value) return;
    FAnimate = Value;
    if (!FAnimate && FIcon.Empty()) FIcon.Assign(FSavedIcon);
    UpdateTimer();
}

void TCustomTrayIconW::SetAnimateInterval(uint32_t Value) {
    FAnimateInterval = Value;
    FTimer->SetInterval(Value);
}

void TCustomTrayIconW::ShowListIcon() {
    TIcon picture;
    if (FIcons && FIcons->GetIcon(FIconIndex, picture))
        FIcon.Assign(picture);
    else if (!FIcons || FIcon.Empty())
        FIcon.Assign(FSavedIcon);
}

void TCustomTrayIconW::AnimateTick() {
    if (OnAnimate) OnAnimate(this);
    // The handler may have taken the list away.
    if (!FIcons || FIcons->Count() == 0) return;
    const int next = FIconIndex + 1;
    SetIconIndex(next >= 0 && next < FIcons->Count() ? next : 0);
}

void TCustomTrayIconW::UpdateTimer() {
    FTimer->SetEnabled(FAnimate && FIcons && FVisible);
}

void TCustomTrayIconW::SetPopupMenu(TPopupMenu* Value) {
    if (FPopupMenu == Value) return;
    if (FPopupMenu) FPopupMenu->RemoveFreeNotification(this);
    FPopupMenu = Value;
    if (FPopupMenu) FPopupMenu->FreeNotification(this);
}

void TCustomTrayIconW::Notification(TComponent* AComponent, TOperation Operation) {
    TComponent::Notification(AComponent, Operation);
    if (Operation != opRemove) return;
    if (AComponent == FPopupMenu) FPopupMenu = nullptr;
    if (AComponent == FIcons) {
        FIcons = nullptr;
        ShowListIcon();
        UpdateTimer();
    }
}

void TCustomTrayIconW::SetVisible(bool Value) {
    if (FVisible == Value) return;
    FVisible = Value;
    if (FVisible) {
        if (!FAdded) Notify(NIM_ADD);
    } else if (FAdded) {
        Notify(NIM_DELETE);
        FAdded = false;
    }
    UpdateTimer();
}

void TCustomTrayIconW::ShowBalloonHint() {
    FData.Flags |= NIF_INFO;
    FData.InfoFlags = InfoFlagsOf(FBalloonFlags);
    Update();
}

bool TCustomTrayIconW::TrayHostAvailable() {
    return TrayShell().HostAvailable();
}

void TCustomTrayIconW::Update() {
    if (FAdded) Notify(NIM_MODIFY);
}

void TCustomTrayIconW::Notify(DWORD Message) {
    FData.Icon = FIcon.Empty() ? Application().Icon().Handle() : FIcon.Handle();
    FData.Tip = FHint;
    FData.Info = FBalloonHint;
    FData.InfoTitle = FBalloonTitle;
    FData.Timeout = static_cast<UINT>(FBalloonTimeout);
    const bool done = Shell_NotifyIcon(Message, FData);
    if (Message != NIM_ADD) return;
    // The shell keeps an icon added while no tray host runs and shows it
    // once one comes, so the icon counts as added either way.
    FAdded = true;
    if (!done && !TrayShell().HostAvailable() && !FNoHostReported) {
        FNoHostReported = true;
        WriteLog("TTrayIconW: no tray host on this desktop; the icon shows once one starts, and windows "
                 "that would hide to the tray minimise instead");
    }
}

TShiftState TCustomTrayIconW::ShiftState() const {
    TShiftState shift;
    if (GetKeyState(VK_SHIFT) < 0) shift.Include(ssShift);
    if (GetKeyState(VK_CONTROL) < 0) shift.Include(ssCtrl);
    if (GetKeyState(VK_MENU) < 0) shift.Include(ssAlt);
    return shift;
}

void TCustomTrayIconW::MouseEvent(const TMouseEvent& Event, TMouseButton Button, bool Down) {
    if (!Event) return;
    TShiftState shift = ShiftState();
    if (Down) shift.Include(Button == mbLeft ? ssLeft : Button == mbRight ? ssRight : ssMiddle);
    TPoint cursor;
    GetCursorPos(cursor);
    Event(this, Button, shift, cursor.X, cursor.Y);
}

void TCustomTrayIconW::TrayMessage(UINT What) {
    switch (What) {
    case WM_MOUSEMOVE:
        if (OnMouseMove) {
            TPoint cursor;
            GetCursorPos(cursor);
            OnMouseMove(this, ShiftState(), cursor.X, cursor.Y);
        }
        break;
    case WM_LBUTTONDOWN:
        FLeftDown = true;
        MouseEvent(OnMouseDown, mbLeft, true);
        break;
    case WM_LBUTTONUP:
        if (FLeftDown && OnClick) OnClick(this);
        FLeftDown = false;
        MouseEvent(OnMouseUp, mbLeft, false);
        break;
    case WM_RBUTTONDOWN:
        MouseEvent(OnMouseDown, mbRight, true);
        break;
    case WM_RBUTTONUP:
        MouseEvent(OnMouseUp, mbRight, false);
        if (FPopupMenu) {
            // The menu must belong to the active application to close when
            // the user clicks elsewhere.
            SetForegroundWindow(Application().Handle());
            if (QCoreApplication::instance()) Application().ProcessMessages();
            // Handling the messages may have freed the menu.
            if (FPopupMenu) {
                TPoint cursor;
                GetCursorPos(cursor);
                FPopupMenu->Popup(cursor.X, cursor.Y);
            }
        }
        break;
    case WM_MBUTTONDOWN:
        MouseEvent(OnMouseDown, mbMiddle, true);
        break;
    case WM_MBUTTONUP:
        MouseEvent(OnMouseUp, mbMiddle, false);
        break;
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDBLCLK:
        if (OnDblClick) OnDblClick(this);
        break;
    case NIN_BALLOONHIDE:
    case NIN_BALLOONTIMEOUT:
        FData.Flags &= ~NIF_INFO;
        break;
    default:
        break;
    }
}

LRESULT TCustomTrayIconW::WndProc(UINT Msg, WPARAM WParam, LPARAM LParam) {
    switch (Msg) {
    case WM_TRAYICON:
        if (WParam == FData.ID) TrayMessage(static_cast<UINT>(LParam));
        return 0;
    case WM_QUERYENDSESSION:
        return 1;
    case WM_ENDSESSION:
        if (WParam != 0 && FAdded) {
            Notify(NIM_DELETE);
            FAdded = false;
        }
        return 0;
    default:
        return DefWindowProc(FHandle, Msg, WParam, LParam);
    }
}
