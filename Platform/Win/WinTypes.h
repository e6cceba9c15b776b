// The basic types and message numbers of the window layer: 32-bit window
// handles, message parameters, the copied-data block and the queued message.
#pragma once

#include <cstdint>

namespace Platform {

// A window handle: a 32-bit value handed out by the per-user window table;
// 0 names no window.
using HWND = uint32_t;
using UINT = uint32_t;
using DWORD = uint32_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
// An icon of this process (TIcon's table; Platform/Vcl/Graphics.h); 0 names none.
using HICON = uint32_t;
// A module; this process's programs have one, 0.
using HINSTANCE = uintptr_t;

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_COPYDATA = 0x004A;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

// What WM_COPYDATA's lParam points at: a code, and a data block that the
// layer copies to the receiver (across processes as well).
struct COPYDATASTRUCT {
    uintptr_t dwData;
    uint32_t cbData;
    const void* lpData;
};

// A message as the message loop hands it out. senderPid is the process that
// posted it (0 or this process's id for messages of this process).
struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    uint32_t time;
    int32_t senderPid = 0;
};

// Modifier bits of a system-wide hot key (RegisterHotKey, WM_HOTKEY).
constexpr UINT MOD_ALT = 0x0001;
constexpr UINT MOD_CONTROL = 0x0002;
constexpr UINT MOD_SHIFT = 0x0004;
constexpr UINT MOD_WIN = 0x0008;
// Accepted and ignored: the X server's auto-repeat cannot be told from presses.
constexpr UINT MOD_NOREPEAT = 0x4000;

} // namespace Platform
