// Window functions by handle for the windowed controls of this process (the
// handles TWinControl::Handle hands out): position and visibility, window
// state, rectangles, invalidation, region, styles, mouse capture, cursor
// position, focus, and deferred position batches. A handle that names no
// windowed control of this process makes them fail (false, 0 or an empty value),
// unless it is a window of another process with an X11 window: the functions
// that move, size, show, hide, measure and focus windows then work on that
// window (ForeignWindows.h, which also has SetParent).
#pragma once

#include <cstdint>
#include <vector>

#include "Platform/Gdip/Gdi.h"
#include "Platform/Vcl/Controls.h"
#include "Platform/Vcl/ForeignWindows.h"

namespace Platform {

// Moves, sizes, shows or hides a window as its flags say; a window hidden
// or shown here keeps its control's Visible.
bool SetWindowPos(HWND h, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
bool MoveWindow(HWND h, int x, int y, int width, int height, bool repaint);
bool ShowWindow(HWND h, int command);
bool IsWindowVisible(HWND h);
bool IsWindowEnabled(HWND h);
bool EnableWindow(HWND h, bool enable);
bool IsZoomed(HWND h);
bool IsIconic(HWND h);
// Screen rectangle of the window; client rectangle in its own coordinates.
bool GetWindowRect(HWND h, TRect& rect);
bool GetClientRect(HWND h, TRect& rect);
bool ClientToScreen(HWND h, TPoint& point);
bool ScreenToClient(HWND h, TPoint& point);
// rect nullptr: the whole client area. The erase flag is accepted for the callers.
bool InvalidateRect(HWND h, const TRect* rect, bool erase);
bool UpdateWindow(HWND h);
// region nullptr: the whole rectangle again.
bool SetWindowRgn(HWND h, const TRgn* region, bool redraw);
// GWL_STYLE and GWL_EXSTYLE; GCL_STYLE for the class style. Set returns the old value.
uint32_t GetWindowLong(HWND h, int index);
uint32_t SetWindowLong(HWND h, int index, uint32_t value);
uint32_t GetClassLong(HWND h, int index);
uint32_t SetClassLong(HWND h, int index, uint32_t value);
// Mouse messages go to the window until ReleaseCapture; the previous capture window.
HWND SetCapture(HWND h);
bool ReleaseCapture();
HWND GetCapture();
bool GetCursorPos(TPoint& point);
bool SetForegroundWindow(HWND h);
HWND GetForegroundWindow();
HWND SetFocus(HWND h);
HWND GetFocus();

// System metrics the controls ask for.
constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;
constexpr int SM_CXICON = 11;
constexpr int SM_CYICON = 12;
constexpr int SM_CXSMICON = 49;
constexpr int SM_CYSMICON = 50;
int GetSystemMetrics(int index);

// A batch of window positions applied together by EndDeferWindowPos (so
// that windows moving together move in one step).
class TDeferWindowPos {
public:
    void Add(HWND h, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
    // Applies every entry, the later ones also when an earlier one raises
    // (the first exception is raised at the end); false when any failed.
    bool End();

private:
    struct TEntry {
        HWND h, insertAfter;
        int x, y, cx, cy;
        UINT flags;
    };
    std::vector<TEntry> FEntries;
};

} // namespace Platform
