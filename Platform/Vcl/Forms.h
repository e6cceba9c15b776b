// Forms, frames, the application object and the screen.
//
// TApplication pumps the main thread's layer queue from Qt's event loop (a
// socket notifier on the queue's event descriptor and a timer armed for its
// next timer), so hidden message windows, timers and tasks queued for the
// main thread keep working while Qt runs; a quit request on the layer queue
// ends the application's loop. Forms close through WM_CLOSE (Close,
// OnCloseQuery, OnClose), show modally in a nested loop, and free themselves
// later with Release. What the window manager does to a form (close,
// minimise, maximise, restore) reaches it as WM_SYSCOMMAND first, whose
// default handling does it, so a form may refuse or redirect it; sizes pass
// WM_GETMINMAXINFO. OnCreate and OnDestroy run while the form is whole. The
// application also shows hints (THintWindow) on the tick clock.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Vcl/Controls.h"
#include "Platform/Vcl/GuiApplication.h"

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

    // Raises OnCreate, once: Application.CreateForm calls it when the form
    // is whole, and the first Show does when nobody did.
    void AfterConstruction();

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
    // OnCreate; OnDestroy while the form is still whole (when its
    // destructor starts with Destroying(), on Release, and when the
    // application frees its forms), then its window goes (DestroyWnd).
    virtual void DoCreate();
    virtual void DoDestroy();
    virtual void DoShow();
    virtual void DoHide();
    virtual void DoClose(TCloseAction& Action);
    virtual void Activate();
    virtual void Deactivate();

private:
    friend class TFormWatcher;
    void RegisterFormHandlers();
    void FormDestroying();
    void PlaceOnFirstShow();

    TFormBorderStyle FBorderStyle = bsSizeable;
    TFormStyle FFormStyle = fsNormal;
    TPosition FPosition = poDesigned;
    TWindowState FWindowState = wsNormal;
    bool FKeyPreview = false;
    bool FAlphaBlend = false;
    uint8_t FAlphaBlendValue = 255;
    bool FPlaced = false;
    bool FCreated = false;
    bool FDestroyed = false;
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

// The tool tip window: a frameless window on top that shows a hint's text
// without taking the focus. A program may give the application a class of
// its own (HintWindowClass) that paints differently.
class THintWindow : public TCustomForm {
public:
    explicit THintWindow(TComponent* AOwner);
    // The size the text needs, within MaxWidth (word-wrapped), at (0, 0).
    virtual TRect CalcHintRect(int MaxWidth, const std::string& Hint);
    // Shows the text in Rect (screen coordinates).
    virtual void ActivateHint(const TRect& Rect, const std::string& Hint);
    // Hides the window.
    void ReleaseHandle() { Hide(); }

protected:
    void PaintWindow(TDC& DC) override;
};

// What OnShowHint may change before a hint shows.
struct THintInfo {
    TControl* HintControl = nullptr;
    TPoint CursorPos; // screen coordinates
    TPoint HintPos;   // where the window's top-left goes (screen)
    int HintMaxWidth = 0;
    int HideTimeout = 0; // milliseconds; 0: Application.HintHidePause
    std::string HintStr;
};
using TShowHintEvent = std::function<void(std::string& HintStr, bool& CanShow, THintInfo& HintInfo)>;

// The part of a hint before '|' (the short hint), and the part after it.
std::string GetShortHint(const std::string& Hint);
std::string GetLongHint(const std::string& Hint);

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
        form->AfterConstruction();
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

    // The end of the desktop session: every form (and the application's
    // window) is asked with WM_QUERYENDSESSION; one answering 0 keeps the
    // session. Then each gets WM_ENDSESSION with wParam 1 when the session
    // ends, else 0. True when it ends. The session manager's request comes here.
    bool QueryEndSession();

    // A hidden window of the application (made on first use).
    HWND Handle();
    void Minimize();
    void Restore();
    bool IsMinimized() const;
    void BringToFront();
    bool Active() const;
    // The program file (the executable's path).
    std::string ExeName() const;
    // The program's icon: the icon file beside the program (its name with
    // ".png" or ".ico"), else the default program icon; the windows show it.
    // Setting another picture on it changes theirs too.
    TIcon& Icon();

    std::string Title;
    bool ShowMainForm = true;

    // --- Hints. The mouse resting on a control with ShowHint and a hint
    // shows it after HintPause (HintShortPause while another hint is up;
    // the tick clock counts), hides it after HintHidePause or when the
    // mouse leaves the control. OnShowHint may change or refuse it.
    bool ShowHint = true;
    int HintPause = 500;
    int HintHidePause = 2500;
    int HintShortPause = 50;
    TShowHintEvent OnShowHint;
    std::function<THintWindow*(TComponent* AOwner)> HintWindowClass;
    // Shows the hint of the control under the point (screen) at once.
    void ActivateHint(const TPoint& CursorPos);
    // Hides a shown hint and forgets a waiting one.
    void CancelHint();
    // The hint window (made on first use); nullptr before.
    THintWindow* HintWindow() const { return FHintWindow; }
    bool HintShowing() const;
    // For the layer: the mouse now rests on this control (nullptr: on none).
    void HintMouseMessage(TControl* Control);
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
    std::unique_ptr<TIcon> FIcon;
    void HintTimer(uintptr_t id);
    void ShowHintFor(TControl* control, const TPoint& cursor);
    TControl* FHintControl = nullptr;
    THintWindow* FHintWindow = nullptr;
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

// The maximised place of a window on the work area of its monitor, in the
// form WM_GETMINMAXINFO gives it (relative to the monitor's top-left corner).
void MaximizeOnWorkArea(TWinControl* Window, MINMAXINFO& Info);

TScreen& Screen();

} // namespace Platform
