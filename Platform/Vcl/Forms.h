// Forms, frames, the application object and the screen.
//
// TApplication pumps the main thread's layer queue from Qt's event loop (a
// socket notifier on the queue's event descriptor and a timer armed for its
// next timer), so hidden message windows, timers and tasks queued for the
// main thread keep working while Qt runs; a quit request on the layer queue
// ends the application's loop. Forms close through WM_CLOSE (Close,
// OnCloseQuery, OnClose), show modally in a nested loop, and free themselves
// later with Release.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Vcl/Controls.h"

class QEventLoop;
class QObject;

namespace Platform {

enum TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };
enum TFormStyle { fsNormal, fsMDIChild, fsMDIForm, fsStayOnTop };
enum TPosition {
    poDesigned,
    poDefault,
    poDefaultPosOnly,
    poDefaultSizeOnly,
    poScreenCenter,
    poDesktopCenter,
    poMainFormCenter,
    poOwnerFormCenter
};
enum TWindowState { wsNormal, wsMinimized, wsMaximized };
enum TCloseAction { caNone, caHide, caFree, caMinimize };

using TModalResult = int;
constexpr TModalResult mrNone = 0;
constexpr TModalResult mrOk = 1;
constexpr TModalResult mrCancel = 2;
constexpr TModalResult mrAbort = 3;
constexpr TModalResult mrRetry = 4;
constexpr TModalResult mrIgnore = 5;
constexpr TModalResult mrYes = 6;
constexpr TModalResult mrNo = 7;
constexpr TModalResult mrClose = 8;

using TCloseEvent = std::function<void(TObject* Sender, TCloseAction& Action)>;
using TCloseQueryEvent = std::function<void(TObject* Sender, bool& CanClose)>;

class TCustomForm : public TWinControl {
public:
    explicit TCustomForm(TComponent* AOwner);
    ~TCustomForm() override;

    TFormBorderStyle BorderStyle() const { return FBorderStyle; }
    void SetBorderStyle(TFormBorderStyle value);
    TFormStyle FormStyle() const { return FFormStyle; }
    void SetFormStyle(TFormStyle value);
    TPosition Position() const { return FPosition; }
    void SetPosition(TPosition value) { FPosition = value; }
    TWindowState WindowState() const;
    void SetWindowState(TWindowState value);
    bool KeyPreview() const { return FKeyPreview; }
    void SetKeyPreview(bool value) { FKeyPreview = value; }
    // Whole-window opacity (AlphaBlend with AlphaBlendValue 0..255).
    bool AlphaBlend() const { return FAlphaBlend; }
    void SetAlphaBlend(bool value);
    uint8_t AlphaBlendValue() const { return FAlphaBlendValue; }
    void SetAlphaBlendValue(uint8_t value);

    // Showing a form places it by Position the first time, makes its
    // window (handle) and raises OnShow; hiding raises OnHide.
    void SetVisible(bool value) override;
    bool Active() const;
    TControl* ActiveControl() const { return FActiveControl; }
    void SetActiveControl(TControl* control);

    // Runs until ModalResult is set (or the application ends) and returns it.
    // Raises for a form that is visible already.
    TModalResult ShowModal();
    bool IsModal() const { return FModalLevel > 0; }
    TModalResult ModalResult() const { return FModalResult; }
    void SetModalResult(TModalResult value);
    // OnCloseQuery, then OnClose with caHide (the main form ends the
    // application, caFree releases the form, caMinimize minimises it).
    void Close();
    bool CloseQuery();
    // Frees the form once the messages already queued for it are handled.
    void Release();

    TNotifyEvent OnShow;
    TNotifyEvent OnHide;
    TNotifyEvent OnActivate;
    TNotifyEvent OnDeactivate;
    TNotifyEvent OnCreate;
    TNotifyEvent OnDestroy;
    TCloseEvent OnClose;
    TCloseQueryEvent OnCloseQuery;

protected:
    void CreateParams(TCreateParams& Params) override;
    virtual void DoShow();
    virtual void DoHide();
    virtual void DoClose(TCloseAction& Action);
    virtual void Activate();
    virtual void Deactivate();

private:
    void RegisterFormHandlers();
    void PlaceOnFirstShow();

    TFormBorderStyle FBorderStyle = bsSizeable;
    TFormStyle FFormStyle = fsNormal;
    TPosition FPosition = poDesigned;
    TWindowState FWindowState = wsNormal;
    bool FKeyPreview = false;
    bool FAlphaBlend = false;
    uint8_t FAlphaBlendValue = 255;
    bool FPlaced = false;
    TControl* FActiveControl = nullptr;
    int FModalLevel = 0;
    TModalResult FModalResult = mrNone;
    QEventLoop* FModalLoop = nullptr;
};

class TForm : public TCustomForm {
public:
    using TCustomForm::TCustomForm;
};

// A windowed container placed inside a form.
class TFrame : public TWinControl {
public:
    explicit TFrame(TComponent* AOwner);
};
using TCustomFrame = TFrame;

// The nearest form the control lies in (the control itself when it is one).
TCustomForm* GetParentForm(TControl* control);

class TApplication : public TComponent {
public:
    explicit TApplication(TComponent* AOwner);
    ~TApplication() override;

    // Starts pumping the main thread's layer queue from Qt's loop (needs a
    // QApplication; called by the first control too). Once is enough.
    void Initialize();

    // A form owned by the application; the first one made becomes MainForm.
    template <class T> T* CreateForm() {
        T* form = new T(this);
        if (!FMainForm) FMainForm = form;
        return form;
    }
    TCustomForm* MainForm() const { return FMainForm; }
    void SetMainForm(TCustomForm* form) { FMainForm = form; }

    // Shows the main form (when ShowMainForm) and runs Qt's loop until
    // Terminate or a quit request; the exit code.
    int Run();
    void Terminate(int exitCode = 0);
    bool Terminated() const { return FTerminated; }
    int ExitCode() const { return FExitCode; }
    // Handles the Qt events and layer messages that are due, without waiting.
    void ProcessMessages();
    // Waits for the next event or message, then handles what is due.
    void HandleMessage();

    // Where exceptions from event handlers go: OnException, else a line on stderr.
    void HandleException(std::exception_ptr exception);
    std::function<void(TObject* Sender, const std::exception& E)> OnException;

    // A hidden window of the application (made on first use).
    HWND Handle();
    void Minimize();
    void Restore();
    bool IsMinimized() const;
    void BringToFront();
    bool Active() const;
    // The program file (the executable's path).
    std::string ExeName() const;

    std::string Title;
    bool ShowMainForm = true;
    int HintPause = 500;
    int HintHidePause = 2500;
    int HintShortPause = 50;
    TNotifyEvent OnMinimize;
    TNotifyEvent OnRestore;
    TNotifyEvent OnActivate;
    TNotifyEvent OnDeactivate;

    // For the layer: handles the layer queue now (what the pump runs).
    void PumpLayerQueue();
    // For the layer: frees the forms and stops pumping, before Qt goes.
    void ShutDown();

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;

private:
    struct TPump;
    void ArmTimer();

    std::shared_ptr<TPump> FPump;
    TCustomForm* FMainForm = nullptr;
    bool FTerminated = false;
    int FExitCode = 0;
    bool FRunning = false;
    HWND FHandle = 0;
};

// The application object of the process (made on first use, never freed).
TApplication& Application();

// A display of the desktop.
struct TMonitor {
    int MonitorNum = 0;
    bool Primary = false;
    TRect BoundsRect;
    TRect WorkareaRect;
    int Left() const { return BoundsRect.Left; }
    int Top() const { return BoundsRect.Top; }
    int Width() const { return BoundsRect.Width(); }
    int Height() const { return BoundsRect.Height(); }
};

class TScreen {
public:
    int Width() const;
    int Height() const;
    // Always 96: the layer lays everything out at 96 pixels per inch.
    int PixelsPerInch() const { return 96; }
    int MonitorCount() const;
    TMonitor Monitors(int index) const;
    TMonitor PrimaryMonitor() const;
    TMonitor MonitorFromPoint(const TPoint& point) const;
    TMonitor MonitorFromRect(const TRect& rect) const;
    TMonitor MonitorFromWindow(TWinControl* control) const;
    // The work area of the primary monitor, and the bounds of all monitors.
    TRect WorkAreaRect() const { return PrimaryMonitor().WorkareaRect; }
    TRect DesktopRect() const;
    int FormCount() const;
    TCustomForm* Forms(int index) const;
    TCustomForm* ActiveForm() const;
    // A cursor shown over every window while it is not crDefault.
    TCursor Cursor() const { return FCursor; }
    void SetCursor(TCursor cursor);

private:
    friend class TCustomForm;
    std::vector<TCustomForm*> FForms;
    TCursor FCursor = crDefault;
};

TScreen& Screen();

} // namespace Platform
