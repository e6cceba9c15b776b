// TTimer: a component that raises OnTimer every Interval milliseconds, on
// the layer's timers (a hidden window of the thread that made it and
// WM_TIMER), so that it follows the tick clock and fires while that
// thread's queue is pumped (in GUI programs by the application's loop).
#pragma once

#include <cstdint>

#include "Platform/Base/Component.h"
#include "Platform/Vcl/VclTypes.h"
#include "Platform/Win/WinTypes.h"

namespace Platform {

class TTimer : public TComponent {
public:
    explicit TTimer(TComponent* AOwner);
    ~TTimer() override;

    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool value);
    // Milliseconds; 0 stops the timer.
    uint32_t Interval() const { return FInterval; }
    void SetInterval(uint32_t value);
    // Setting it (or clearing it) starts (or stops) the timer as Enabled says.
    void SetOnTimer(TNotifyEvent handler);
    const TNotifyEvent& OnTimer() const { return FOnTimer; }

protected:
    virtual void Timer();

private:
    void UpdateTimer();

    bool FEnabled = true;
    uint32_t FInterval = 1000;
    TNotifyEvent FOnTimer;
    HWND FWindow = 0;
    bool FRunning = false;
};

} // namespace Platform
