#include "Platform/Vcl/ExtCtrls.h"

#include "Platform/Vcl/Forms.h"
#include "Platform/Win/Messages.h"

namespace Platform {

namespace {

constexpr uintptr_t kTimerId = 1;

} // namespace

TTimer::TTimer(TComponent* AOwner) : TComponent(AOwner) {}

TTimer::~TTimer() {
    Destroying();
    if (FWindow) {
        if (FRunning) KillTimer(FWindow, kTimerId);
        DeallocateHWnd(FWindow);
    }
}

void TTimer::SetEnabled(bool value) {
    if (value == FEnabled) return;
    FEnabled = value;
    UpdateTimer();
}

void TTimer::SetInterval(uint32_t value) {
    if (value == FInterval) return;
    FInterval = value;
    UpdateTimer();
}

void TTimer::SetOnTimer(TNotifyEvent handler) {
    FOnTimer = std::move(handler);
    UpdateTimer();
}

void TTimer::UpdateTimer() {
    if (FRunning) {
        KillTimer(FWindow, kTimerId);
        FRunning = false;
    }
    if (!FEnabled || FInterval == 0 || !FOnTimer) return;
    if (!FWindow) {
        FWindow = AllocateHWnd([this](UINT msg, WPARAM wParam, LPARAM) -> LRESULT {
            if (msg == WM_TIMER && wParam == kTimerId) {
                try {
                    Timer();
                } catch (...) {
                    Application().HandleException(std::current_exception());
                }
            }
            return 0;
        });
    }
    FRunning = SetTimer(FWindow, kTimerId, FInterval);
}

void TTimer::Timer() {
    if (FEnabled && FOnTimer) FOnTimer(this);
}

} // namespace Platform
