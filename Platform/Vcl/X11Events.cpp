#include "Platform/Vcl/X11Events.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>

namespace Platform {

namespace {

class TX11Filter : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t" || !message) return false;
        const auto& event = *static_cast<const xcb_generic_event_t*>(message);
        // A handler may add or remove handlers.
        std::vector<TX11EventHandler> handlers;
        handlers.reserve(FHandlers.size());
        for (const auto& entry : FHandlers)
            handlers.push_back(entry.second);
        for (const TX11EventHandler& handler : handlers)
            if (handler(event)) return true;
        return false;
    }
    std::map<int, TX11EventHandler> FHandlers;
    int FNextId = 1;
};

// The filter lives as long as the Qt application that holds it.
std::unique_ptr<TX11Filter>& Filter() {
    static std::unique_ptr<TX11Filter> filter;
    return filter;
}

void DropFilter() {
    if (QCoreApplication* app = QCoreApplication::instance(); app && Filter())
        app->removeNativeEventFilter(Filter().get());
    Filter().reset();
}

} // namespace

xcb_connection_t* X11Connection() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) return nullptr;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_window_t X11RootWindow() {
    xcb_connection_t* c = X11Connection();
    if (!c) return XCB_WINDOW_NONE;
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    // Qt opens the display's default screen; our displays have one.
    return it.rem ? it.data->root : xcb_window_t{XCB_WINDOW_NONE};
}

int AddX11EventHandler(TX11EventHandler Handler) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || !Handler) return 0;
    if (!Filter()) {
        Filter() = std::make_unique<TX11Filter>();
        app->installNativeEventFilter(Filter().get());
        qAddPostRoutine(DropFilter);
    }
    const int id = Filter()->FNextId++;
    Filter()->FHandlers.emplace(id, std::move(Handler));
    return id;
}

void RemoveX11EventHandler(int Id) {
    if (Filter()) Filter()->FHandlers.erase(Id);
}

bool X11Sync() {
    xcb_connection_t* c = X11Connection();
    if (!c) return false;
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return true;
}

} // namespace Platform
