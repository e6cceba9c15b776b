// The base object of the system's non-visual classes: when it goes away it
// takes itself out of every notifier and removes its thread-manager tasks,
// so that no handler or task runs on it after it is freed.
#pragma once

#include <atomic>

#include "Platform/Base/Component.h"
#include "Platform/Win/WinTypes.h"

class TQXObject : public Platform::TObject {
public:
    TQXObject() = default;
    // BeginDestroy(), then releases the message window when one was allocated.
    ~TQXObject() override;

    // The first step of destruction, which a derived class calls first in its
    // own destructor: C++ destroys the derived members before ~TQXObject
    // runs, and the handlers and tasks that BeginDestroy waits for must still
    // find them. It marks the object as being destroyed (new tasks are
    // refused from then on), unregisters it from every notifier, then removes
    // its tasks and waits for the ones that run. Idempotent.
    void BeginDestroy();
    bool Destroying() const { return FDestroying.load(); }

protected:
    // A message window that a descendant may allocate; 0 until then. 0 and -1
    // mean none.
    Platform::HWND FWindowHandle = 0;

private:
    std::atomic<bool> FDestroying{false};
};
