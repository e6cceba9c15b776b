// The X server behind the windows, where the layer needs more of it than Qt
// offers: Qt's own connection (so that requests keep their order with Qt's)
// and the X events of this process, seen before Qt handles them.
#pragma once

#include <cstdint>
#include <functional>

#include <xcb/xcb.h>

namespace Platform {

// Qt's connection when the windows are X11 windows (the xcb platform of a
// running QGuiApplication), else nullptr; the root window of its screen.
xcb_connection_t* X11Connection();
xcb_window_t X11RootWindow();

// A handler sees every X event of this process on the main thread before
// Qt does; true swallows the event (Qt never sees it). Handlers run in the
// order they were added. The first one installs the filter on the running
// Qt application; they all go with it.
using TX11EventHandler = std::function<bool(const xcb_generic_event_t& Event)>;
int AddX11EventHandler(TX11EventHandler Handler);
void RemoveX11EventHandler(int Id);

// A round trip on Qt's connection: every request made before has been
// handled by the server when it returns. False without a connection.
bool X11Sync();

} // namespace Platform
