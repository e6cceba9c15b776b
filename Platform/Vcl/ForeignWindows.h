// Windows of other processes of ours, by their handles: the X11 window the
// window table names for a handle is moved, sized, shown, hidden, focused,
// measured and made a child of one of our windows (or a top-level window
// again) on the X server directly. The window functions of WinApi.h come
// here for such handles.
//
// A window of ours that holds windows of other processes is watched: its
// X11 children's structure events reach the watcher's handler (attached,
// detached, mapped, unmapped, moved or sized, destroyed; also when the other
// process was killed, since the X server then destroys its windows) and are
// kept from Qt, which would take a child's geometry for the parent's own.
#pragma once

#include <cstdint>
#include <functional>

#include "Platform/Gdip/GdiTypes.h"
#include "Platform/Win/WinTypes.h"

class QImage;

namespace Platform {

// A live window of another process that stands for an X11 window.
bool IsForeignWindow(HWND h);

// Makes child a child window of newParent at its present position (now in
// the parent's coordinates), or with newParent 0 a top-level window again
// where it is on the screen. The child may be a window of another process
// (any parent with an X11 window) or a top-level window of ours (a parent of
// another process). A parent of ours becomes watched. False when either
// handle does not fit or there is no X display.
bool SetParent(HWND child, HWND newParent);

enum class TEmbeddedChange { Attached, Detached, Mapped, Unmapped, Configured, Destroyed };
struct TEmbeddedEvent {
    HWND Parent = 0;
    uint64_t Child = 0; // the X11 window of the other process
    TEmbeddedChange Change = TEmbeddedChange::Attached;
    TRect Bounds; // Configured, Attached: in the parent's client coordinates
};
using TEmbeddedEventHandler = std::function<void(const TEmbeddedEvent& Event)>;

// Watches a window of ours for children of other processes (handler may be
// empty: their events are then only kept from Qt). A second call replaces
// the handler. Events arrive on the main thread while Qt's loop runs. False
// when parent is no window of ours with an X11 window.
bool WatchEmbeddedWindows(HWND parent, TEmbeddedEventHandler handler);
void UnwatchEmbeddedWindows(HWND parent);

// The picture of a window of ours at its size as it shows on the screen,
// windows of other processes embedded in it included. False when h is no
// window of ours or it has no size.
bool PrintWindow(HWND h, QImage& picture);

// The child's side: a top-level window of ours that lies inside a window of
// another process (SetParent(own, theirs)). Qt's idea of where such a window
// is (QWidget::pos()) is wrong once it has a parent of another process, so
// its place and size are read from and given to the X server; Qt and the
// control learn the size from the server's notice. The window of the other
// process may go at any time (its process ends, however it ends): the X
// server then destroys ours with it, which EmbeddedWindow::WatchDestroyed
// reports, so that the program can end instead of running on without a window.
namespace EmbeddedWindow {
// Place and size on the X server, in the X parent's coordinates. False when
// own is no window of ours with an X11 window, or it is gone.
bool GetBounds(HWND own, TRect& bounds);
// Moves and sizes the window on the X server (SWP_NOMOVE, SWP_NOSIZE and
// SWP_SHOWWINDOW honoured; the stacking order stays). False as above.
bool SetWindowPos(HWND own, int x, int y, int cx, int cy, UINT flags);
// Handler runs once, on the main thread while Qt's loop runs, when the X
// server destroys the window. An id for UnwatchDestroyed; 0 when own is no
// window of ours with an X11 window.
int WatchDestroyed(HWND own, std::function<void()> handler);
void UnwatchDestroyed(int id);
// Gives the window the X server's input focus, so that keys typed while its
// parent shows reach it (Qt alone cannot focus a window inside another
// process's window).
bool SetFocus(HWND own);
} // namespace EmbeddedWindow

// What WinApi.h's functions do for a window of another process.
namespace ForeignWindow {
bool SetWindowPos(HWND h, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
bool MoveWindow(HWND h, int x, int y, int width, int height);
// Answers whether the window was shown before.
bool ShowWindow(HWND h, int command);
bool IsWindowVisible(HWND h);
bool GetWindowRect(HWND h, TRect& rect);
bool GetClientRect(HWND h, TRect& rect);
bool SetFocus(HWND h);
} // namespace ForeignWindow

} // namespace Platform
