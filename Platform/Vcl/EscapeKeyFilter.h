// TEscapeKeyFilter: the Escape key typed in any window of the program, seen
// by the program before the window that has the keyboard gets it. The
// client's main window (to leave full screen), the player's frame and pages
// (to close the full-screen window) and the Flash host's form (to hand the
// key on to the client) each keep one while they live.
//
// A press reaches its window first, then the focused widget, then that
// widget's parents while none takes it: the filter sees every one of those
// deliveries and calls OnEscape once, at the first. The next press counts
// again, also when the toolkit hands it over in the same event object (it
// does, for presses that follow each other). What differs between the
// programs is in the options.
#pragma once

#include <functional>
#include <memory>

namespace Platform {

struct TEscapeKeyOptions {
    // Whether a press that the key's auto-repeat makes (the key held down)
    // counts as a press of its own.
    bool AutoRepeat = false;
};

// Handled: the key goes no further (its window and widgets never see it);
// it is false on entry.
using TEscapeKeyEvent = std::function<void(bool& Handled)>;

class TEscapeKeyFilter {
public:
    // Installs itself on the running application (none: it sees nothing).
    TEscapeKeyFilter(const TEscapeKeyOptions& Options, TEscapeKeyEvent OnEscape);
    ~TEscapeKeyFilter();
    TEscapeKeyFilter(const TEscapeKeyFilter&) = delete;
    TEscapeKeyFilter& operator=(const TEscapeKeyFilter&) = delete;

private:
    class TFilter;
    std::unique_ptr<TFilter> FFilter;
};

} // namespace Platform
