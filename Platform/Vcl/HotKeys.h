// System-wide hot keys: RegisterHotKey grabs a key combination on the X
// server for the whole display; each press posts WM_HOTKEY (wParam the id,
// lParam the modifiers in the low word and the virtual key in the high
// word) to the window that registered it. A combination that another
// program (or this one) holds already cannot be had: the call fails as the
// system's does. Needs X11 windows; elsewhere registering fails.
#pragma once

#include <cstdint>

#include "Platform/Win/WinTypes.h"

namespace Platform {

// The modifier bits (MOD_ALT, MOD_CONTROL, MOD_SHIFT, MOD_WIN, MOD_NOREPEAT) are in WinTypes.h.
// h must be a window of this process. False when the key has no place on
// the keyboard, the combination is taken, or there is no X display.
bool RegisterHotKey(HWND h, int id, UINT modifiers, UINT vk);
// Releases every combination h registered under id; false when there was none.
bool UnregisterHotKey(HWND h, int id);

} // namespace Platform
