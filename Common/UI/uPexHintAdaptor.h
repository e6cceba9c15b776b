// TPexHintAdaptor: shows a custom control as a pop-up hint and hides it
// again on outside activity (a click elsewhere, a focus or activation
// change), or once the cursor has left it when asked to.
#pragma once

#include <functional>
#include <memory>

#include "Platform/Vcl/AppEvnts.h"
#include "Platform/Vcl/Controls.h"
#include "Platform/Vcl/ExtCtrls.h"

class TPexHintAdaptor : public Platform::TObject {
public:
    TPexHintAdaptor();
    ~TPexHintAdaptor() override;

    // Takes the control (which the adaptor frees when it hides it) and shows it.
    void ShowControl(Platform::TWinControl* Control);
    // A control is held and visible.
    bool IsShowing() const;
    // Hides the control at once, or (WhenLeft) once the cursor has left it.
    void RequestHide(bool WhenLeft);
    // The check timer of a hide that waits for the cursor to leave.
    Platform::TTimer& CheckTimer() { return *FTimer; }

    // Called with the control when it is hidden.
    std::function<void(Platform::TWinControl* Control)> OnHide;

protected:
    // A message to the shown control: true when it goes on to the control.
    virtual bool HandleControlMessage(Platform::TMessage& Msg);
    virtual void HideControl();

private:
    bool ControlWindowExists() const;
    void ApplicationMessage(Platform::MSG& Msg, bool& Handled);
    void Check();

    Platform::TWinControl* FControl = nullptr;
    Platform::TWndMethod FSavedWindowProc;
    std::unique_ptr<Platform::TTimer> FTimer;
    Platform::HWND FUtility = 0;
    std::unique_ptr<Platform::TApplicationEvents> FEvents;
};

constexpr uint32_t kHintAdaptorCheckMs = 200;
