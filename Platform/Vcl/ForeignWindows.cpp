#include "Platform/Vcl/ForeignWindows.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <unistd.h>
#include <utility>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QWidget>
#include <QWindow>

#include "Platform/Vcl/Controls.h"
#include "Platform/Vcl/Messages.h"
#include "Platform/Vcl/X11Events.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/WindowTable.h"

namespace Platform {

namespace {

// How deep and how wide PrintWindow looks for embedded windows.
constexpr int kMaxCaptureDepth = 16;
constexpr int kMaxCaptureWindows = 4096;

template <class T> using TReply = std::unique_ptr<T, decltype(&std::free)>;
template <class T> TReply<T> Reply(T* reply) {
    return TReply<T>(reply, &std::free);
}

// The X11 window of a live window of another process; XCB_WINDOW_NONE otherwise.
xcb_window_t ForeignX11(HWND h) {
    TWindowOwner owner;
    if (!LookupWindowOwner(h, owner) || owner.pid == getpid() || !owner.x11Window || !IsWindow(h))
        return XCB_WINDOW_NONE;
    return static_cast<xcb_window_t>(owner.x11Window);
}

// A window Qt made for this process (not a stand-in for another one's).
bool IsOwnX11Window(xcb_window_t w) {
    for (QWindow* window : QGuiApplication::allWindows())
        if (window->handle() && window->type() != Qt::ForeignWindow && window->winId() == w) return true;
    return false;
}

struct TGeometry {
    int x = 0, y = 0, width = 0, height = 0, border = 0;
};

bool Geometry(xcb_connection_t* c, xcb_window_t w, TGeometry& g) {
    auto r = Reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
    if (!r) return false;
    g = {r->x, r->y, r->width, r->height, r->border_width};
    return true;
}

// XCB_MAP_STATE_UNMAPPED, _UNVIEWABLE or _VIEWABLE; -1 when the window is gone.
int MapState(xcb_connection_t* c, xcb_window_t w) {
    auto r = Reply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
    return r ? r->map_state : -1;
}

bool ToRoot(xcb_connection_t* c, xcb_window_t w, int& x, int& y) {
    auto r = Reply(
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, X11RootWindow(), 0, 0), nullptr));
    if (!r) return false;
    x = r->dst_x;
    y = r->dst_y;
    return true;
}

bool Checked(xcb_connection_t* c, xcb_void_cookie_t cookie) {
    xcb_generic_error_t* error = xcb_request_check(c, cookie);
    std::free(error);
    return error == nullptr;
}

// The configure values of SetWindowPos's place and size (SWP_NOMOVE and
// SWP_NOSIZE honoured), written from values[0]; the number of values written.
int PlaceAndSize(int x, int y, int cx, int cy, UINT flags, uint16_t& mask, uint32_t* values) {
    int n = 0;
    if (!(flags & SWP_NOMOVE)) {
        mask |= XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y;
        values[n++] = static_cast<uint32_t>(x);
        values[n++] = static_cast<uint32_t>(y);
    }
    if (!(flags & SWP_NOSIZE)) {
        // The server refuses empty windows.
        mask |= XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT;
        values[n++] = static_cast<uint32_t>(std::max(cx, 1));
        values[n++] = static_cast<uint32_t>(std::max(cy, 1));
    }
    return n;
}

// --- Watched parents -------------------------------------------------------------------

class TEmbedding {
public:
    static TEmbedding& Instance() {
        static TEmbedding embedding;
        return embedding;
    }

    bool Watch(HWND parent, xcb_window_t parentX11, TEmbeddedEventHandler handler, bool keepHandler) {
        xcb_connection_t* c = X11Connection();
        if (!c || !EnsureFilter()) return false;
        auto found = FWatched.find(parentX11);
        if (found != FWatched.end()) {
            found->second.parent = parent;
            if (!keepHandler) found->second.handler = std::move(handler);
            return true;
        }
        // Qt's own selection on its window stays; the children's structure is added.
        auto attributes =
            Reply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, parentX11), nullptr));
        if (!attributes) return false;
        const uint32_t mask = attributes->your_event_mask | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        if (!Checked(c, xcb_change_window_attributes_checked(c, parentX11, XCB_CW_EVENT_MASK, &mask)))
            return false;
        FWatched[parentX11] = {parent, std::move(handler)};
        return true;
    }

    void Unwatch(xcb_window_t parentX11) {
        auto found = FWatched.find(parentX11);
        if (found == FWatched.end()) return;
        FWatched.erase(found);
        xcb_connection_t* c = X11Connection();
        if (!c) return;
        auto attributes =
            Reply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, parentX11), nullptr));
        if (!attributes) return;
        const uint32_t mask = attributes->your_event_mask & ~uint32_t{XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
        xcb_change_window_attributes(c, parentX11, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(c);
    }

    // Stand-ins for parents of other processes that a window of ours was put into.
    QWindow* AcquireStandIn(xcb_window_t parentX11) {
        DropUnusedStandIns();
        QWindow*& standIn = FStandIns[parentX11];
        if (!standIn) standIn = QWindow::fromWinId(static_cast<WId>(parentX11));
        return standIn;
    }

    void DropUnusedStandIns() {
        for (auto it = FStandIns.begin(); it != FStandIns.end();) {
            QWindow* standIn = it->second;
            const bool used = standIn && std::any_of(standIn->children().begin(), standIn->children().end(),
                                                     [](QObject* o) { return qobject_cast<QWindow*>(o); });
            if (used) {
                ++it;
                continue;
            }
            delete standIn;
            it = FStandIns.erase(it);
        }
    }

private:
    struct TWatch {
        HWND parent = 0;
        TEmbeddedEventHandler handler;
    };

    bool EnsureFilter() {
        if (FFilter) return true;
        FFilter = AddX11EventHandler([this](const xcb_generic_event_t& e) { return OnEvent(e); });
        if (!FFilter) return false;
        qAddPostRoutine([] {
            TEmbedding& self = Instance();
            self.FWatched.clear();
            // The stand-ins are Qt's windows and go with the application.
            self.FStandIns.clear();
            self.FFilter = 0;
        });
        return true;
    }

    // The events of a watched window's children (reported to the parent, so
    // event differs from window) are kept from Qt, which would take them for
    // the parent's own; those of windows of other processes are reported.
    bool OnEvent(const xcb_generic_event_t& e) {
        xcb_window_t parent = XCB_WINDOW_NONE, child = XCB_WINDOW_NONE;
        TEmbeddedEvent report;
        bool reported = true;
        switch (e.response_type & 0x7F) {
        case XCB_CONFIGURE_NOTIFY: {
            const auto& ev = reinterpret_cast<const xcb_configure_notify_event_t&>(e);
            parent = ev.event;
            child = ev.window;
            report.Change = TEmbeddedChange::Configured;
            report.Bounds = Bounds(ev.x, ev.y, ev.width, ev.height);
            break;
        }
        case XCB_MAP_NOTIFY: {
            const auto& ev = reinterpret_cast<const xcb_map_notify_event_t&>(e);
            parent = ev.event;
            child = ev.window;
            report.Change = TEmbeddedChange::Mapped;
            break;
        }
        case XCB_UNMAP_NOTIFY: {
            const auto& ev = reinterpret_cast<const xcb_unmap_notify_event_t&>(e);
            parent = ev.event;
            child = ev.window;
            report.Change = TEmbeddedChange::Unmapped;
            break;
        }
        case XCB_DESTROY_NOTIFY: {
            const auto& ev = reinterpret_cast<const xcb_destroy_notify_event_t&>(e);
            if (ev.event == ev.window) {
                // A watched window of ours itself went.
                FWatched.erase(ev.window);
                return false;
            }
            parent = ev.event;
            child = ev.window;
            report.Change = TEmbeddedChange::Destroyed;
            break;
        }
        case XCB_REPARENT_NOTIFY: {
            const auto& ev = reinterpret_cast<const xcb_reparent_notify_event_t&>(e);
            parent = ev.event;
            child = ev.window;
            report.Change = ev.parent == ev.event ? TEmbeddedChange::Attached : TEmbeddedChange::Detached;
            report.Bounds = Bounds(ev.x, ev.y, 0, 0);
            break;
        }
        case XCB_CREATE_NOTIFY: {
            const auto& ev = reinterpret_cast<const xcb_create_notify_event_t&>(e);
            parent = ev.parent;
            child = ev.window;
            report.Change = TEmbeddedChange::Attached;
            report.Bounds = Bounds(ev.x, ev.y, ev.width, ev.height);
            break;
        }
        case XCB_GRAVITY_NOTIFY: {
            const auto& ev = reinterpret_cast<const xcb_gravity_notify_event_t&>(e);
            parent = ev.event;
            child = ev.window;
            reported = false;
            break;
        }
        case XCB_CIRCULATE_NOTIFY: {
            const auto& ev = reinterpret_cast<const xcb_circulate_notify_event_t&>(e);
            parent = ev.event;
            child = ev.window;
            reported = false;
            break;
        }
        default:
            return false;
        }
        if (parent == child) return false;
        auto found = FWatched.find(parent);
        if (found == FWatched.end()) return false;
        if (reported && found->second.handler && !IsOwnX11Window(child)) {
            report.Parent = found->second.parent;
            report.Child = child;
            // The handler may unwatch (and so free itself): it runs from a copy.
            const TEmbeddedEventHandler handler = found->second.handler;
            handler(report);
        }
        return true;
    }

    std::map<xcb_window_t, TWatch> FWatched;
    std::map<xcb_window_t, QWindow*> FStandIns;
    int FFilter = 0;
};

// --- Pictures ------------------------------------------------------------------------------

struct TCapture {
    xcb_connection_t* c;
    QPainter* painter;
    QRect screen; // the root window in the picture's coordinates
    int windows = 0;
};

// Draws the windows of other processes below w (whose origin lies at
// origin in the picture, visible within clip) into the picture.
void DrawForeignChildren(TCapture& capture, xcb_window_t w, const QPoint& origin, const QRect& clip,
                         int depth) {
    if (depth > kMaxCaptureDepth) return;
    auto tree = Reply(xcb_query_tree_reply(capture.c, xcb_query_tree(capture.c, w), nullptr));
    if (!tree) return;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    // Bottom-most first, so that windows above paint over those below.
    for (int i = 0; i < count && capture.windows < kMaxCaptureWindows; ++i, ++capture.windows) {
        const xcb_window_t child = children[i];
        TGeometry g;
        if (MapState(capture.c, child) != XCB_MAP_STATE_VIEWABLE || !Geometry(capture.c, child, g)) continue;
        const QPoint inner = origin + QPoint(g.x + g.border, g.y + g.border);
        const QRect visible =
            QRect(inner, QSize(g.width, g.height)).intersected(clip).intersected(capture.screen);
        if (visible.isEmpty()) continue;
        if (IsOwnX11Window(child)) {
            // Qt drew it; windows of others may lie inside.
            DrawForeignChildren(capture, child, inner, visible, depth + 1);
            continue;
        }
        // The server gives the window with whatever lies inside it.
        const QRect local = visible.translated(-inner);
        auto image = Reply(xcb_get_image_reply(
            capture.c,
            xcb_get_image(capture.c, XCB_IMAGE_FORMAT_Z_PIXMAP, child, static_cast<int16_t>(local.x()),
                          static_cast<int16_t>(local.y()), static_cast<uint16_t>(local.width()),
                          static_cast<uint16_t>(local.height()), ~0u),
            nullptr));
        if (!image || (image->depth != 24 && image->depth != 32)) continue;
        const int length = xcb_get_image_data_length(image.get());
        if (length != local.width() * local.height() * 4) continue;
        const QImage pixels(xcb_get_image_data(image.get()), local.width(), local.height(), local.width() * 4,
                            QImage::Format_RGB32);
        capture.painter->drawImage(visible.topLeft(), pixels);
    }
}

} // namespace

bool IsForeignWindow(HWND h) {
    return ForeignX11(h) != XCB_WINDOW_NONE;
}

bool SetParent(HWND child, HWND newParent) {
    xcb_connection_t* c = X11Connection();
    if (!c) return false;
    xcb_window_t parentX11 = X11RootWindow();
    if (newParent) {
        if (!IsWindow(newParent) || !GetWindowX11Id(newParent)) return false;
        parentX11 = static_cast<xcb_window_t>(GetWindowX11Id(newParent));
    }
    TEmbedding& embedding = TEmbedding::Instance();

    if (TWinControl* own = FindControl(child)) {
        // A top-level window of ours goes into a window of another process.
        QWindow* window = own->Parent() ? nullptr : own->Widget()->windowHandle();
        if (!window || FindControl(newParent)) return false;
        if (!newParent) {
            const QPoint onScreen = window->mapToGlobal(QPoint(0, 0));
            window->setParent(nullptr);
            window->setPosition(onScreen);
        } else {
            window->setParent(embedding.AcquireStandIn(parentX11));
        }
        embedding.DropUnusedStandIns();
        return true;
    }

    const xcb_window_t childX11 = ForeignX11(child);
    if (childX11 == XCB_WINDOW_NONE) return false;
    TGeometry g;
    if (!Geometry(c, childX11, g)) return false;
    int x = g.x, y = g.y;
    if (!newParent && !ToRoot(c, childX11, x, y)) return false;
    if (FindControl(newParent) && !embedding.Watch(newParent, parentX11, nullptr, true)) return false;
    return Checked(c, xcb_reparent_window_checked(c, childX11, parentX11, static_cast<int16_t>(x),
                                                  static_cast<int16_t>(y)));
}

bool WatchEmbeddedWindows(HWND parent, TEmbeddedEventHandler handler) {
    if (!FindControl(parent)) return false;
    const uint64_t x11 = GetWindowX11Id(parent);
    return x11 &&
           TEmbedding::Instance().Watch(parent, static_cast<xcb_window_t>(x11), std::move(handler), false);
}

void UnwatchEmbeddedWindows(HWND parent) {
    if (const uint64_t x11 = GetWindowX11Id(parent))
        TEmbedding::Instance().Unwatch(static_cast<xcb_window_t>(x11));
}

bool PrintWindow(HWND h, QImage& picture) {
    TWinControl* control = FindControl(h);
    if (!control || !qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
    QWidget* widget = control->Widget();
    const QSize size = widget->size();
    if (size.isEmpty()) return false;
    QImage own = widget->grab().toImage();
    if (own.isNull()) return false;
    // On a scaled screen the picture comes at device pixels; the result is the window's size.
    if (own.size() != size) own = own.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    picture = own.convertToFormat(QImage::Format_ARGB32);
    xcb_connection_t* c = X11Connection();
    const uint64_t x11 = GetWindowX11Id(h);
    if (!c || !x11) return true;
    int left = 0, top = 0;
    if (!ToRoot(c, static_cast<xcb_window_t>(x11), left, top)) return true;
    TGeometry root;
    if (!Geometry(c, X11RootWindow(), root)) return true;
    QPainter painter(&picture);
    TCapture capture{c, &painter, QRect(-left, -top, root.width, root.height)};
    DrawForeignChildren(capture, static_cast<xcb_window_t>(x11), QPoint(0, 0), QRect(QPoint(0, 0), size), 0);
    return true;
}

// --- A window of ours inside a window of another process -----------------------------

namespace EmbeddedWindow {

namespace {

// The X11 window of a windowed control of ours; XCB_WINDOW_NONE otherwise.
xcb_window_t OwnX11(HWND h) {
    if (!FindControl(h)) return XCB_WINDOW_NONE;
    return static_cast<xcb_window_t>(GetWindowX11Id(h));
}

} // namespace

bool GetBounds(HWND own, TRect& bounds) {
    xcb_connection_t* c = X11Connection();
    const xcb_window_t w = OwnX11(own);
    TGeometry g;
    if (!c || w == XCB_WINDOW_NONE || !Geometry(c, w, g)) return false;
    bounds = Bounds(g.x, g.y, g.width, g.height);
    return true;
}

bool SetWindowPos(HWND own, int x, int y, int cx, int cy, UINT flags) {
    xcb_connection_t* c = X11Connection();
    const xcb_window_t w = OwnX11(own);
    if (!c || w == XCB_WINDOW_NONE) return false;
    uint16_t mask = 0;
    uint32_t values[4];
    PlaceAndSize(x, y, cx, cy, flags, mask, values);
    bool ok = true;
    if (mask) ok = Checked(c, xcb_configure_window_checked(c, w, mask, values));
    if (flags & SWP_SHOWWINDOW) ok = Checked(c, xcb_map_window_checked(c, w)) && ok;
    return ok;
}

int WatchDestroyed(HWND own, std::function<void()> handler) {
    const xcb_window_t w = OwnX11(own);
    if (w == XCB_WINDOW_NONE || !X11Connection() || !handler) return 0;
    // Qt selects the structure of its top-level windows, so the server
    // reports the destruction of this one to this process.
    auto pending = std::make_shared<std::function<void()>>(std::move(handler));
    return AddX11EventHandler([w, pending](const xcb_generic_event_t& e) {
        if ((e.response_type & 0x7F) != XCB_DESTROY_NOTIFY || !*pending) return false;
        if (reinterpret_cast<const xcb_destroy_notify_event_t&>(e).window != w) return false;
        // Once; the handler may unwatch, which frees this lambda, so it runs from a copy.
        const std::function<void()> run = std::exchange(*pending, nullptr);
        run();
        return false;
    });
}

void UnwatchDestroyed(int id) {
    if (id) RemoveX11EventHandler(id);
}

bool SetFocus(HWND own) {
    xcb_connection_t* c = X11Connection();
    const xcb_window_t w = OwnX11(own);
    if (!c || w == XCB_WINDOW_NONE) return false;
    return Checked(c, xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_PARENT, w, XCB_CURRENT_TIME));
}

} // namespace EmbeddedWindow

// --- Windows of other processes ----------------------------------------------------------

namespace ForeignWindow {

bool SetWindowPos(HWND h, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
    xcb_connection_t* c = X11Connection();
    const xcb_window_t w = ForeignX11(h);
    if (!c || w == XCB_WINDOW_NONE) return false;
    uint16_t mask = 0;
    uint32_t values[7];
    int n = PlaceAndSize(x, y, cx, cy, flags, mask, values);
    if (!(flags & SWP_NOZORDER)) {
        const uint64_t sibling = insertAfter == HWND_TOP || insertAfter == HWND_BOTTOM ||
                                         insertAfter == HWND_TOPMOST || insertAfter == HWND_NOTOPMOST
                                     ? 0
                                     : GetWindowX11Id(insertAfter);
        if (sibling) {
            // After insertAfter in the system's order: just below it.
            mask |= XCB_CONFIG_WINDOW_SIBLING;
            values[n++] = static_cast<uint32_t>(sibling);
        }
        mask |= XCB_CONFIG_WINDOW_STACK_MODE;
        values[n++] = insertAfter == HWND_BOTTOM || sibling ? XCB_STACK_MODE_BELOW : XCB_STACK_MODE_ABOVE;
    }
    bool ok = true;
    if (mask) ok = Checked(c, xcb_configure_window_checked(c, w, mask, values));
    if (flags & SWP_HIDEWINDOW) ok = Checked(c, xcb_unmap_window_checked(c, w)) && ok;
    if (flags & SWP_SHOWWINDOW) ok = Checked(c, xcb_map_window_checked(c, w)) && ok;
    return ok;
}

bool MoveWindow(HWND h, int x, int y, int width, int height) {
    return SetWindowPos(h, 0, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

bool ShowWindow(HWND h, int command) {
    xcb_connection_t* c = X11Connection();
    const xcb_window_t w = ForeignX11(h);
    if (!c || w == XCB_WINDOW_NONE) return false;
    const int state = MapState(c, w);
    if (state < 0) return false;
    if (command == SW_HIDE)
        xcb_unmap_window(c, w);
    else
        xcb_map_window(c, w);
    xcb_flush(c);
    return state != XCB_MAP_STATE_UNMAPPED;
}

bool IsWindowVisible(HWND h) {
    xcb_connection_t* c = X11Connection();
    const xcb_window_t w = ForeignX11(h);
    return c && w != XCB_WINDOW_NONE && MapState(c, w) == XCB_MAP_STATE_VIEWABLE;
}

bool GetWindowRect(HWND h, TRect& rect) {
    xcb_connection_t* c = X11Connection();
    const xcb_window_t w = ForeignX11(h);
    TGeometry g;
    int x = 0, y = 0;
    if (!c || w == XCB_WINDOW_NONE || !Geometry(c, w, g) || !ToRoot(c, w, x, y)) return false;
    rect = Bounds(x, y, g.width, g.height);
    return true;
}

bool GetClientRect(HWND h, TRect& rect) {
    xcb_connection_t* c = X11Connection();
    const xcb_window_t w = ForeignX11(h);
    TGeometry g;
    if (!c || w == XCB_WINDOW_NONE || !Geometry(c, w, g)) return false;
    rect = Bounds(0, 0, g.width, g.height);
    return true;
}

bool SetFocus(HWND h) {
    xcb_connection_t* c = X11Connection();
    const xcb_window_t w = ForeignX11(h);
    if (!c || w == XCB_WINDOW_NONE) return false;
    return Checked(c, xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_PARENT, w, XCB_CURRENT_TIME));
}

} // namespace ForeignWindow

} // namespace Platform
