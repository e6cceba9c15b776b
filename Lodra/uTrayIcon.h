// The client's icon in the notification area of the desktop: a component
// with a tip, mouse events, an optional pop-up menu on a right-button
// release and balloon texts. Its hidden window takes what the user does with
// the icon (the shell's callback message) and the end of the session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Platform/Base/Component.h"
#include "Platform/Vcl/ExtCtrls.h"
#include "Platform/Vcl/Graphics.h"
#include "Platform/Vcl/ImgList.h"
#include "Platform/Vcl/TrayIcon.h"
#include "Platform/Vcl/VclTypes.h"
#include "Platform/Win/WinTypes.h"

namespace Platform {
class TPopupMenu;
}

// The callback message of the icon, on its hidden window.
constexpr Platform::UINT WM_TRAYICON = Platform::WM_USER + 1;
// What the shell shows of the tip, a balloon's text and its title (UTF-16 characters).
constexpr size_t TrayHintMaxChars = 127;
constexpr size_t TrayBalloonHintMaxChars = 127;
constexpr size_t TrayBalloonTitleMaxChars = 63;
constexpr int TrayDefaultBalloonTimeout = 3000;
constexpr uint32_t TrayDefaultAnimateInterval = 1000;

enum TBalloonFlags { bfNone, bfInfo, bfWarning, bfError };

class TCustomTrayIconW : public Platform::TComponent {
public:
    explicit TCustomTrayIconW(Platform::TComponent* AOwner);
    // Removes the icon and frees the hidden window.
    ~TCustomTrayIconW() override;

    // The tip; the application's title until set. Cut to TrayHintMaxChars.
    const std::string& Hint() const { return FHint; }
    void SetHint(const std::string& Value);
    const std::string& BalloonHint() const { return FBalloonHint; }
    void SetBalloonHint(const std::string& Value);
    const std::string& BalloonTitle() const { return FBalloonTitle; }
    void SetBalloonTitle(const std::string& Value);
    int BalloonTimeout() const { return FBalloonTimeout; }
    void SetBalloonTimeout(int Value) { FBalloonTimeout = Value; }
    TBalloonFlags BalloonFlags() const { return FBalloonFlags; }
    void SetBalloonFlags(TBalloonFlags Value) { FBalloonFlags = Value; }
    // The picture shown; changing it updates a shown icon.
    Platform::TIcon& Icon() { return FIcon; }
    void SetIcon(const Platform::TIcon& Value);
    // The source of animated icons, and which of its pictures is shown
    // (changing either updates a shown icon).
    Platform::TCustomImageList* Icons() const { return FIcons; }
    void SetIcons(Platform::TCustomImageList* Value);
    int IconIndex() const { return FIconIndex; }
    void SetIconIndex(int Value);
    // With an image list, steps IconIndex on every tick while visible.
    bool Animate() const { return FAnimate; }
    void SetAnimate(bool Value);
    uint32_t AnimateInterval() const { return FAnimateInterval; }
    void SetAnimateInterval(uint32_t Value);
    Platform::TPopupMenu* PopupMenu() const { return FPopupMenu; }
    void SetPopupMenu(Platform::TPopupMenu* Value);
    // Adds or removes the icon.
    bool Visible() const { return FVisible; }
    void SetVisible(bool Value);
    // Shows BalloonHint with BalloonTitle and BalloonFlags.
    void ShowBalloonHint();

    // Whether a tray host runs, so that a window hidden to the tray can be
    // found again; without one a window should minimise instead.
    static bool TrayHostAvailable();

    Platform::HWND Handle() const { return FHandle; }

    Platform::TNotifyEvent OnClick;
    Platform::TNotifyEvent OnDblClick;
    Platform::TMouseEvent OnMouseDown;
    Platform::TMouseEvent OnMouseUp;
    Platform::TMouseMoveEvent OnMouseMove;
    // Raised on every animation tick before the next picture is shown.
    Platform::TNotifyEvent OnAnimate;

protected:
    void Notification(Platform::TComponent* AComponent, Platform::TOperation Operation) override;

private:
    Platform::LRESULT WndProc(Platform::UINT Msg, Platform::WPARAM WParam, Platform::LPARAM LParam);
    void TrayMessage(Platform::UINT What);
    Platform::TShiftState ShiftState() const;
    void MouseEvent(const Platform::TMouseEvent& Event, Platform::TMouseButton Button, bool Down);
    // NIM_ADD, NIM_MODIFY or NIM_DELETE with the icon's data; shell errors are ignored.
    void Notify(Platform::DWORD Message);
    void Update();
    // Shows the list's picture at IconIndex, or the icon set last when there is none.
    void ShowListIcon();
    void AnimateTick();
    void UpdateTimer();

    Platform::HWND FHandle = 0;
    Platform::TNotifyIconData FData;
    Platform::TIcon FIcon;
    Platform::TIcon FSavedIcon; // the icon set last, shown again without the list's pictures
    Platform::TCustomImageList* FIcons = nullptr;
    int FIconIndex = 0;
    bool FAnimate = false;
    uint32_t FAnimateInterval = TrayDefaultAnimateInterval;
    Platform::TTimer* FTimer = nullptr; // owned as a component
    std::string FHint;
    std::string FBalloonHint;
    std::string FBalloonTitle;
    int FBalloonTimeout = TrayDefaultBalloonTimeout;
    TBalloonFlags FBalloonFlags = bfNone;
    Platform::TPopupMenu* FPopupMenu = nullptr;
    bool FVisible = false;
    bool FAdded = false;
    bool FLeftDown = false;
    bool FNoHostReported = false;
};

class TTrayIconW : public TCustomTrayIconW {
public:
    using TCustomTrayIconW::TCustomTrayIconW;
};
