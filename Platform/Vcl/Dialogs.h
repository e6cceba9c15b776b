// Message boxes. On a display they are modal Qt dialogs with the system's
// button texts; without one (no QApplication, or the offscreen and minimal
// platforms of tests and headless runs) the text goes to the message box
// log and the default button is the answer. Tests and headless programs
// may answer them themselves through SetMessageBoxHandler.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Platform/Win/WinTypes.h"

namespace Platform {

constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_OKCANCEL = 0x00000001;
constexpr UINT MB_ABORTRETRYIGNORE = 0x00000002;
constexpr UINT MB_YESNOCANCEL = 0x00000003;
constexpr UINT MB_YESNO = 0x00000004;
constexpr UINT MB_RETRYCANCEL = 0x00000005;
constexpr UINT MB_TYPEMASK = 0x0000000F;
constexpr UINT MB_ICONHAND = 0x00000010;
constexpr UINT MB_ICONERROR = MB_ICONHAND;
constexpr UINT MB_ICONSTOP = MB_ICONHAND;
constexpr UINT MB_ICONQUESTION = 0x00000020;
constexpr UINT MB_ICONEXCLAMATION = 0x00000030;
constexpr UINT MB_ICONWARNING = MB_ICONEXCLAMATION;
constexpr UINT MB_ICONASTERISK = 0x00000040;
constexpr UINT MB_ICONINFORMATION = MB_ICONASTERISK;
constexpr UINT MB_ICONMASK = 0x000000F0;
constexpr UINT MB_DEFBUTTON1 = 0x00000000;
constexpr UINT MB_DEFBUTTON2 = 0x00000100;
constexpr UINT MB_DEFBUTTON3 = 0x00000200;
constexpr UINT MB_DEFMASK = 0x00000F00;
constexpr UINT MB_APPLMODAL = 0x00000000;
constexpr UINT MB_SYSTEMMODAL = 0x00001000;
constexpr UINT MB_TASKMODAL = 0x00002000;
constexpr UINT MB_TOPMOST = 0x00040000;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

struct TMessageBoxRequest {
    std::string Text;
    std::string Caption;
    UINT Flags = MB_OK;
};

// The button the box answers when nobody presses one: the first, second or
// third of its type's buttons by MB_DEFBUTTON (the first when there is no such button).
int DefaultMessageBoxButton(UINT flags);

// Shows the box and returns the button pressed (IDOK ... IDNO). owner is a
// window of this process the box belongs to, or 0.
int MessageBox(HWND owner, const std::string& text, const std::string& caption, UINT flags);
inline int MessageBox(const std::string& text, const std::string& caption, UINT flags) {
    return MessageBox(0, text, caption, flags);
}
void ShowMessage(const std::string& text);

// Answers every box instead of showing it (empty: show again).
void SetMessageBoxHandler(std::function<int(const TMessageBoxRequest&)> handler);
// Where boxes that cannot be shown are written (default: a line on stderr).
void SetMessageBoxLog(std::function<void(const std::string& line)> log);

} // namespace Platform
