// The notification area of the desktop (the "tray"), in the manner of the
// shell's notify-icon calls: an icon is added, changed and removed by the
// window and id it belongs to, with its picture, tip and balloon text, and
// what the user does with it comes back to that window as its callback
// message (wParam the id, lParam WM_LBUTTONDOWN, WM_LBUTTONUP,
// WM_LBUTTONDBLCLK, the right and middle buttons' messages, or a balloon's
// NIN_* notice). On the desktop the icons are Qt's tray icons; tests put a
// shell of their own in its place.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/Gdip/GdiTypes.h"
#include "Platform/Win/WinTypes.h"

namespace Platform {

constexpr DWORD NIM_ADD = 0;
constexpr DWORD NIM_MODIFY = 1;
constexpr DWORD NIM_DELETE = 2;

constexpr UINT NIF_MESSAGE = 0x01;
constexpr UINT NIF_ICON = 0x02;
constexpr UINT NIF_TIP = 0x04;
constexpr UINT NIF_INFO = 0x10;

// Balloon icons.
constexpr DWORD NIIF_NONE = 0;
constexpr DWORD NIIF_INFO = 1;
constexpr DWORD NIIF_WARNING = 2;
constexpr DWORD NIIF_ERROR = 3;

// Balloon notices in the callback's lParam.
constexpr UINT NIN_BALLOONSHOW = WM_USER + 2;
constexpr UINT NIN_BALLOONHIDE = WM_USER + 3;
constexpr UINT NIN_BALLOONTIMEOUT = WM_USER + 4;
constexpr UINT NIN_BALLOONUSERCLICK = WM_USER + 5;

// What the shell keeps of an icon; Flags says which fields an add or a
// change carries. Texts are UTF-8; the shell shows at most 127 characters of
// a tip and of a balloon's text and 63 of its title.
struct TNotifyIconData {
    HWND Wnd = 0;
    UINT ID = 0;
    UINT Flags = 0;
    UINT CallbackMessage = 0;
    HICON Icon = 0; // copied by the shell
    std::string Tip;
    std::string Info;      // balloon text (NIF_INFO); empty hides the balloon
    std::string InfoTitle; // balloon title
    UINT Timeout = 0;      // balloon time-out, milliseconds
    DWORD InfoFlags = NIIF_NONE;
};

class TTrayShell {
public:
    virtual ~TTrayShell() = default;
    // Whether a tray host (a notification area) runs on the desktop now.
    virtual bool HostAvailable() = 0;
    // Add fails for an icon that exists and Modify and Delete for one that
    // does not. An icon added while no tray host runs is kept and shows once
    // one comes, but Add answers false.
    virtual bool NotifyIcon(DWORD Message, const TNotifyIconData& Data) = 0;
    // Where the icon shows on the screen; false when it shows nowhere.
    virtual bool IconRect(HWND Wnd, UINT ID, TRect& Rect) {
        (void)Wnd, (void)ID, (void)Rect;
        return false;
    }
};

// The shell in use: the desktop's, unless a test set another (nullptr: the
// desktop's again). Main thread only.
TTrayShell& TrayShell();
void SetTrayShellForTesting(TTrayShell* Shell);

inline bool Shell_NotifyIcon(DWORD Message, const TNotifyIconData& Data) {
    return TrayShell().NotifyIcon(Message, Data);
}

// Cuts a UTF-8 text to at most MaxChars UTF-16 characters, never inside a
// character.
std::string CutToUtf16Length(const std::string& Text, size_t MaxChars);

} // namespace Platform
