#include "Platform/Vcl/Forms.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <QApplication>
#include <QCursor>
#include <QEventLoop>
#include <QFontMetrics>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QTimer>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Sync.h"
#include "Platform/Base/Thread.h"
#include "Platform/Gdip/Icons.h"
#include "Platform/Vcl/ControlWidget.h"
#include "Platform/Win/Messages.h"

namespace Platform {

namespace {

constexpr int kDefaultFormWidth = 320;
constexpr int kDefaultFormHeight = 240;
// Tests move the fake tick clock without telling the loop, so while timers
// exist the pump looks at them again at least this often.
constexpr uint32_t kTimerRecheckMs = 50;
// Posted messages handled after one round of ProcessMessages before the pump
// yields to Qt again.
constexpr int kMaxExtraPumpMessages = 1000;
// Widgets a Tab walks through before it gives up.
constexpr int kMaxFocusChain = 10000;
// The monitor when Qt knows no screen.
constexpr TRect kFallbackScreen(0, 0, 1024, 768);
// Which OpenGL integration Qt's X11 platform takes, and the one that loads no driver.
constexpr const char* kXcbGlIntegrationEnv = "QT_XCB_GL_INTEGRATION";
constexpr const char* kXcbNoGlIntegration = "none";

TRect ToTRect(const QRect& r) {
    return Bounds(r.x(), r.y(), r.width(), r.height());
}

TMonitor MonitorOf(QScreen* screen, int index) {
    TMonitor m;
    m.MonitorNum = index;
    if (!screen) {
        m.Primary = true;
        m.BoundsRect = kFallbackScreen;
        m.WorkareaRect = kFallbackScreen;
        return m;
    }
    m.Primary = screen == QGuiApplication::primaryScreen();
    m.BoundsRect = ToTRect(screen->geometry());
    m.WorkareaRect = ToTRect(screen->availableGeometry());
    return m;
}

int ScreenIndex(QScreen* screen) {
    const QList<QScreen*> screens = QGuiApplication::screens();
    const auto i = screens.indexOf(screen);
    return i < 0 ? 0 : static_cast<int>(i);
}

void ApplicationPostRoutine() {
    Application().ShutDown();
}

} // namespace

std::string PrepareQtPlatform() {
    const char* chosen = std::getenv("QT_QPA_PLATFORM");
    if (chosen && *chosen) return {};
    const char* display = std::getenv("DISPLAY");
    if (display && *display) {
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        return {};
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland && *wayland)
        return "a Wayland session without X11 (DISPLAY) cannot hold our windows; they are made off screen";
    return "no display (DISPLAY is not set): the windows are made off screen";
}

std::string EmbeddingPlatformError() {
    const char* chosen = std::getenv("QT_QPA_PLATFORM");
    const std::string platform = chosen ? chosen : "";
    if (platform.rfind("wayland", 0) == 0)
        return "QT_QPA_PLATFORM=" + platform +
               " makes Wayland windows, which cannot hold the windows of our other programs; run with "
               "QT_QPA_PLATFORM=xcb (XWayland) instead";
    if (!platform.empty()) return {};
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland && *wayland)
        return "this is a Wayland session (WAYLAND_DISPLAY is set), whose windows cannot hold the windows of "
               "our other programs; run with QT_QPA_PLATFORM=xcb to use X11 windows (XWayland), or "
               "QT_QPA_PLATFORM=offscreen to run without windows";
    return {};
}

namespace {
// The application window's timers of the hints, and the hint window's layout.
constexpr uintptr_t kHintShowTimer = 1;
constexpr uintptr_t kHintHideTimer = 2;
constexpr int kHintMaxWidth = 400;
constexpr int kHintPadding = 3;
constexpr int kHintCursorGap = 20;
} // namespace

TGuiApplication::TGuiApplication(const char* programName, bool embedsWindows, TGuiDrawing drawing)
    : FName(programName && *programName ? programName : "lodra") {
    if (embedsWindows)
        if (const std::string error = EmbeddingPlatformError(); !error.empty()) throw Exception(error);
    FNote = PrepareQtPlatform();
    FArgv[0] = FName.data();
    // The X11 platform takes its OpenGL integration as it starts; "none"
    // loads no driver. The variable is set only while Qt starts (and only
    // when the environment names no integration of its own), so that the
    // programs this one starts find the environment it was given.
    const char* integration = std::getenv(kXcbGlIntegrationEnv);
    const bool withoutGl = drawing == TGuiDrawing::gdRasterOnly && !(integration && *integration);
    if (withoutGl) setenv(kXcbGlIntegrationEnv, kXcbNoGlIntegration, 1);
    FApp = new QApplication(FArgc, FArgv);
    if (withoutGl) unsetenv(kXcbGlIntegrationEnv);
    Application().Initialize();
}

int TGuiApplication::Run() {
    return Application().Run();
}

TGuiApplication::~TGuiApplication() {
    // The forms go while Qt is whole: Qt's own post routines (the web
    // engine's among them, which ends the engine) run before any routine
    // registered earlier, so web views that a form still held would be torn
    // down on an engine that is gone. The post routine remains for
    // programs that delete the QApplication themselves.
    Application().ShutDown();
    delete FApp;
}

// --- TCustomForm --------------------------------------------------------------------------

// Hears of every form's Destroying(), which the destructor of a derived
// form makes first (and Release and the application's shut-down make before
// they free a form), so OnDestroy runs while the derived form is whole.
class TFormWatcher : public TComponent {
public:
    TFormWatcher() : TComponent(nullptr) {}

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override {
        if (Operation != opRemove) return;
        if (auto* form = dynamic_cast<TCustomForm*>(AComponent)) form->FormDestroying();
    }
};

namespace {
TFormWatcher& FormWatcher() {
    static auto* watcher = new TFormWatcher(); // never freed: forms may outlive static destruction
    return *watcher;
}
} // namespace

TCustomForm::TCustomForm(TComponent* AOwner) : TWinControl(AOwner, TKind::TopLevel) {
    SetVisible(false);
    SetBounds(0, 0, kDefaultFormWidth, kDefaultFormHeight);
    Screen().FForms.push_back(this);
    RegisterFormHandlers();
    FreeNotification(&FormWatcher());
}

TCustomForm::~TCustomForm() {
    Destroying();
    FormDestroying();
    if (FModalLoop) FModalLoop->quit();
    auto& forms = Screen().FForms;
    forms.erase(std::remove(forms.begin(), forms.end(), this), forms.end());
    if (Application().MainForm() == this) Application().SetMainForm(nullptr);
}

void TCustomForm::AfterConstruction() {
    if (FCreated || IsDestroying()) return;
    FCreated = true;
    DoCreate();
}

void TCustomForm::DoCreate() {
    if (!OnCreate) return;
    try {
        OnCreate(this);
    } catch (...) {
        Application().HandleException(std::current_exception());
    }
}

void TCustomForm::DoDestroy() {
    if (!OnDestroy) return;
    try {
        OnDestroy(this);
    } catch (...) {
        Application().HandleException(std::current_exception());
    }
}

void TCustomForm::FormDestroying() {
    if (FDestroyed) return;
    FDestroyed = true;
    DoDestroy();
    // Nothing posted or sent to the form's handle reaches it from here on.
    DestroyHandle();
}

void TCustomForm::RegisterFormHandlers() {
    SetMessageHandler(WM_CLOSE, [this](TMessage&) { Close(); });
    // The session may end when the form may close.
    SetMessageHandler(WM_QUERYENDSESSION, [this](TMessage& m) { m.Result = CloseQuery() ? 1 : 0; });
    SetMessageHandler(WM_ACTIVATE, [this](TMessage& m) {
        Perform(LOWORD(m.WParam) == WA_INACTIVE ? CM_DEACTIVATE : CM_ACTIVATE);
    });
    SetMessageHandler(CM_ACTIVATE, [this](TMessage&) { Activate(); });
    SetMessageHandler(CM_DEACTIVATE, [this](TMessage&) { Deactivate(); });
    SetMessageHandler(CM_RELEASE, [this](TMessage&) {
        // Freed from Qt's loop, once the handling of this message is over.
        QPointer<QWidget> alive(Widget());
        QMetaObject::invokeMethod(
            qApp,
            [alive, this] {
                if (!alive) return;
                Destroying();
                delete this;
            },
            Qt::QueuedConnection);
    });
    auto dialogKey = MessageHandler(CM_DIALOGKEY);
    SetMessageHandler(CM_DIALOGKEY, [this, dialogKey](TMessage& m) {
        dialogKey(m);
        if (m.Result != 0 || m.WParam != VK_TAB) return;
        // Tab moves the focus to the next control that takes it by Tab.
        const bool back = (QGuiApplication::queryKeyboardModifiers() & Qt::ShiftModifier) != 0;
        QWidget* start = Widget()->focusWidget() ? Widget()->focusWidget() : Widget();
        QWidget* w = start;
        for (int i = 0; i < kMaxFocusChain; ++i) {
            w = back ? w->previousInFocusChain() : w->nextInFocusChain();
            if (!w || w == start) break;
            if (w->window() == Widget() && (w->focusPolicy() & Qt::TabFocus) && w->isVisible() &&
                w->isEnabled()) {
                w->setFocus(back ? Qt::BacktabFocusReason : Qt::TabFocusReason);
                m.Result = 1;
                return;
            }
        }
    });
    auto posChanging = MessageHandler(WM_WINDOWPOSCHANGING);
    SetMessageHandler(WM_WINDOWPOSCHANGING, [this, posChanging](TMessage& m) {
        posChanging(m);
        auto* wp = reinterpret_cast<WINDOWPOS*>(m.LParam);
        if (!wp || Parent() || (wp->flags & SWP_NOSIZE)) return;
        MINMAXINFO info;
        info.ptMaxSize = {Screen().Width(), Screen().Height()};
        Perform(WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
        if (info.ptMinTrackSize.X > 0) wp->cx = std::max(wp->cx, info.ptMinTrackSize.X);
        if (info.ptMinTrackSize.Y > 0) wp->cy = std::max(wp->cy, info.ptMinTrackSize.Y);
        if (info.ptMaxTrackSize.X > 0) wp->cx = std::min(wp->cx, info.ptMaxTrackSize.X);
        if (info.ptMaxTrackSize.Y > 0) wp->cy = std::min(wp->cy, info.ptMaxTrackSize.Y);
    });
    auto size = MessageHandler(WM_SIZE);
    SetMessageHandler(WM_SIZE, [this, size](TMessage& m) {
        FWindowState = m.WParam == SIZE_MAXIMIZED   ? wsMaximized
                       : m.WParam == SIZE_MINIMIZED ? wsMinimized
                                                    : wsNormal;
        size(m);
    });
}

void TCustomForm::CreateParams(TCreateParams& Params) {
    TWinControl::CreateParams(Params);
    if (Parent()) return;
    const uint32_t visible = Params.Style & WS_VISIBLE;
    switch (FBorderStyle) {
    case bsNone:
        Params.Style = WS_POPUP | WS_CLIPCHILDREN;
        break;
    case bsSingle:
        Params.Style = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_CLIPCHILDREN;
        break;
    case bsSizeable:
        Params.Style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
        break;
    case bsDialog:
        Params.Style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
        break;
    case bsToolWindow:
        Params.Style = WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
        Params.ExStyle |= WS_EX_TOOLWINDOW;
        break;
    case bsSizeToolWin:
        Params.Style = WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_CLIPCHILDREN;
        Params.ExStyle |= WS_EX_TOOLWINDOW;
        break;
    }
    Params.Style |= visible;
    if (FFormStyle == fsStayOnTop) Params.ExStyle |= WS_EX_TOPMOST;
}

void TCustomForm::SetBorderStyle(TFormBorderStyle value) {
    if (value == FBorderStyle) return;
    FBorderStyle = value;
    RecreateWnd();
}

void TCustomForm::SetFormStyle(TFormStyle value) {
    if (value == FFormStyle) return;
    FFormStyle = value;
    RecreateWnd();
}

TWindowState TCustomForm::WindowState() const {
    if (!Widget()->isVisible()) return FWindowState;
    if (Widget()->isMinimized()) return wsMinimized;
    if (Widget()->isMaximized()) return wsMaximized;
    return wsNormal;
}

void TCustomForm::SetWindowState(TWindowState value) {
    FWindowState = value;
    if (!Widget()->isVisible() || Parent()) return;
    switch (value) {
    case wsMinimized:
        Widget()->showMinimized();
        break;
    case wsMaximized:
        ShowMaximizedPlaced();
        break;
    case wsNormal:
        ShowNormalPlaced();
        break;
    }
}

void TCustomForm::SetAlphaBlend(bool value) {
    FAlphaBlend = value;
    Widget()->setWindowOpacity(value ? FAlphaBlendValue / 255.0 : 1.0);
}

void TCustomForm::SetAlphaBlendValue(uint8_t value) {
    FAlphaBlendValue = value;
    if (FAlphaBlend) Widget()->setWindowOpacity(value / 255.0);
}

void TCustomForm::PlaceOnFirstShow() {
    if (FPlaced) return;
    FPlaced = true;
    TRect area;
    switch (FPosition) {
    case poScreenCenter:
    case poDesktopCenter:
        area = Screen().WorkAreaRect();
        break;
    case poMainFormCenter:
    case poOwnerFormCenter: {
        auto* other =
            FPosition == poMainFormCenter ? Application().MainForm() : dynamic_cast<TCustomForm*>(Owner());
        area = other && other != this && other->Visible() ? other->BoundsRect() : Screen().WorkAreaRect();
        break;
    }
    default:
        return;
    }
    SetBounds(area.Left + (area.Width() - Width()) / 2, area.Top + (area.Height() - Height()) / 2, Width(),
              Height());
}

void TCustomForm::SetVisible(bool value) {
    if (Parent()) {
        TWinControl::SetVisible(value);
        return;
    }
    const bool was = Visible();
    TWinControl::SetVisible(value);
    if (value) {
        AfterConstruction();
        HandleNeeded();
        PlaceOnFirstShow();
        QWidget* w = Widget();
        if (!w->isVisible()) {
            switch (FWindowState) {
            case wsMaximized:
                w->showMaximized();
                break;
            case wsMinimized:
                w->showMinimized();
                break;
            default:
                w->show();
                break;
            }
        }
        if (!was) DoShow();
    } else {
        if (was) DoHide();
        Widget()->hide();
    }
}

bool TCustomForm::Active() const {
    return Widget()->isActiveWindow();
}

void TCustomForm::SetActiveControl(TControl* control) {
    FActiveControl = control;
    if (auto* w = dynamic_cast<TWinControl*>(control); w && w->CanFocus()) w->SetFocus();
}

void TCustomForm::DoShow() {
    if (OnShow) OnShow(this);
}

void TCustomForm::DoHide() {
    if (OnHide) OnHide(this);
}

void TCustomForm::DoClose(TCloseAction& Action) {
    if (OnClose) OnClose(this, Action);
}

void TCustomForm::Activate() {
    if (OnActivate) OnActivate(this);
}

void TCustomForm::Deactivate() {
    if (OnDeactivate) OnDeactivate(this);
}

bool TCustomForm::CloseQuery() {
    bool canClose = true;
    if (OnCloseQuery) OnCloseQuery(this, canClose);
    return canClose;
}

void TCustomForm::Close() {
    if (IsModal()) {
        SetModalResult(mrCancel);
        return;
    }
    if (!CloseQuery()) return;
    TCloseAction action = caHide;
    DoClose(action);
    if (action == caNone) return;
    if (Application().MainForm() == this) {
        Application().Terminate();
        return;
    }
    switch (action) {
    case caHide:
        Hide();
        break;
    case caMinimize:
        SetWindowState(wsMinimized);
        break;
    case caFree:
        Release();
        break;
    default:
        break;
    }
}

void TCustomForm::Release() {
    PostMessage(Handle(), CM_RELEASE, 0, 0);
}

void TCustomForm::SetModalResult(TModalResult value) {
    FModalResult = value;
    if (FModalLoop) FModalLoop->quit();
}

TModalResult TCustomForm::ShowModal() {
    if (Visible() || IsModal()) throw Exception("Cannot make a visible window modal");
    ++FModalLevel;
    FModalResult = mrNone;
    Widget()->setWindowModality(Qt::ApplicationModal);
    QPointer<QWidget> alive(Widget());
    auto finish = [&] {
        if (!alive) return;
        Hide();
        Widget()->setWindowModality(Qt::NonModal);
        --FModalLevel;
    };
    try {
        Show();
        for (;;) {
            if (!alive) return mrCancel;
            if (Application().Terminated()) {
                if (FModalResult == mrNone) FModalResult = mrCancel;
                break;
            }
            if (FModalResult != mrNone) {
                TCloseAction action = CloseQuery() ? caHide : caNone;
                if (action != caNone) DoClose(action);
                if (action != caNone) break;
                FModalResult = mrNone;
            }
            QEventLoop loop;
            FModalLoop = &loop;
            loop.exec();
            if (alive) FModalLoop = nullptr;
        }
    } catch (...) {
        if (alive) FModalLoop = nullptr;
        finish();
        throw;
    }
    const TModalResult result = FModalResult;
    finish();
    return result;
}

// --- TFrame ------------------------------------------------------------------------------------

TFrame::TFrame(TComponent* AOwner) : TWinControl(AOwner) {
    SetBounds(0, 0, kDefaultFormWidth, kDefaultFormHeight);
}

TCustomForm* GetParentForm(TControl* control) {
    if (!control) return nullptr;
    while (control->Parent())
        control = control->Parent();
    return dynamic_cast<TCustomForm*>(control);
}

// --- TApplication --------------------------------------------------------------------------------

// The Qt objects of the pump, and the lock that lets other threads' wake
// calls reach them only while they exist.
struct TApplication::TPump {
    std::mutex lock;
    QObject* host = nullptr;
    QSocketNotifier* notifier = nullptr;
    QTimer* timer = nullptr;
};

TApplication::TApplication(TComponent* AOwner) : TComponent(AOwner) {}

TApplication::~TApplication() {
    ShutDown();
}

TApplication& Application() {
    static TApplication* application = new TApplication(nullptr);
    return *application;
}

void TApplication::Initialize() {
    if (FPump || !QCoreApplication::instance() || !IsMainThread()) return;
    auto pump = std::make_shared<TPump>();
    pump->host = new QObject();
    pump->notifier = new QSocketNotifier(QueueEventFd(), QSocketNotifier::Read, pump->host);
    QObject::connect(pump->notifier, &QSocketNotifier::activated, pump->host, [this] { PumpLayerQueue(); });
    pump->timer = new QTimer(pump->host);
    pump->timer->setSingleShot(true);
    QObject::connect(pump->timer, &QTimer::timeout, pump->host, [this] { PumpLayerQueue(); });
    FPump = pump;
    std::weak_ptr<TPump> weak = pump;
    SetQueueWakeCallback([weak, this] {
        std::shared_ptr<TPump> p = weak.lock();
        if (!p) return;
        std::lock_guard<std::mutex> guard(p->lock);
        if (p->host)
            QMetaObject::invokeMethod(
                p->host, [this] { ArmTimer(); }, Qt::QueuedConnection);
    });
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        gui->setQuitOnLastWindowClosed(false);
        QObject::connect(gui, &QGuiApplication::commitDataRequest, pump->host,
                         [this](QSessionManager& manager) {
                             if (!QueryEndSession()) manager.cancel();
                         });
    }
    static bool postRoutine = false;
    if (!postRoutine) {
        qAddPostRoutine(&ApplicationPostRoutine);
        postRoutine = true;
    }
    ArmTimer();
}

void TApplication::ShutDown() {
    for (;;) {
        std::vector<TComponent*> owned = Components();
        if (owned.empty()) break;
        // A form hears of its end while it is whole (OnDestroy).
        if (auto* form = dynamic_cast<TCustomForm*>(owned.back())) form->Destroying();
        delete owned.back();
    }
    FMainForm = nullptr;
    if (!FPump) return;
    SetQueueWakeCallback({});
    QObject* host;
    {
        std::lock_guard<std::mutex> guard(FPump->lock);
        host = FPump->host;
        FPump->host = nullptr;
    }
    delete host;
    FPump.reset();
}

void TApplication::ArmTimer() {
    if (!FPump || !FPump->timer) return;
    const uint32_t due = QueueNextTimerDue();
    if (due == INFINITE)
        FPump->timer->stop();
    else
        FPump->timer->start(static_cast<int>(std::min(due, kTimerRecheckMs)));
}

void TApplication::PumpLayerQueue() {
    Platform::ProcessMessages();
    // ProcessMessages leaves a quit request for the loop: here the loop is Qt's.
    for (int i = 0; i < kMaxExtraPumpMessages && (GetQueueStatus() & QS_POSTMESSAGE); ++i) {
        MSG msg;
        if (!PeekMessage(msg, true)) break;
        if (msg.message == WM_QUIT) {
            Terminate(static_cast<int>(msg.wParam));
            break;
        }
        DispatchMessage(msg);
    }
    ArmTimer();
}

bool TApplication::QueryEndSession() {
    // A form that goes while it is asked leaves the list at once.
    std::vector<QPointer<QWidget>> widgets;
    std::vector<TCustomForm*> forms;
    for (int i = 0; i < Screen().FormCount(); ++i)
        if (TCustomForm* form = Screen().Forms(i); !form->IsDestroying()) {
            forms.push_back(form);
            widgets.emplace_back(form->Widget());
        }
    bool ends = true;
    for (size_t i = 0; i < forms.size() && ends; ++i)
        if (widgets[i] && forms[i]->Perform(WM_QUERYENDSESSION) == 0) ends = false;
    if (ends && FHandle && SendMessage(FHandle, WM_QUERYENDSESSION, 0, 0) == 0) ends = false;
    for (size_t i = 0; i < forms.size(); ++i)
        if (widgets[i]) forms[i]->Perform(WM_ENDSESSION, ends ? 1 : 0);
    if (FHandle) SendMessage(FHandle, WM_ENDSESSION, ends ? 1 : 0, 0);
    return ends;
}

int TApplication::Run() {
    Initialize();
    if (!QCoreApplication::instance()) throw Exception("Application.Run needs a QApplication");
    if (FTerminated) return FExitCode;
    if (ShowMainForm && FMainForm) FMainForm->Show();
    if (FTerminated) return FExitCode;
    FRunning = true;
    const int rc = QCoreApplication::exec();
    FRunning = false;
    if (!FTerminated) {
        FTerminated = true;
        FExitCode = rc;
    }
    return FExitCode;
}

void TApplication::Terminate(int exitCode) {
    FTerminated = true;
    FExitCode = exitCode;
    if (QCoreApplication::instance()) QCoreApplication::exit(exitCode);
}

void TApplication::ProcessMessages() {
    PumpLayerQueue();
    if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents);
    PumpLayerQueue();
}

void TApplication::HandleMessage() {
    if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    PumpLayerQueue();
}

void TApplication::HandleException(std::exception_ptr exception) {
    if (!exception) return;
    try {
        try {
            std::rethrow_exception(exception);
        } catch (const std::exception& e) {
            if (!OnException) throw;
            OnException(this, e);
        } catch (...) {
            if (!OnException) throw;
            OnException(this, Exception("Unknown exception"));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", ExceptionClassName(e).c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, "Unknown exception\n");
    }
}

void TApplication::Notification(TComponent* AComponent, TOperation Operation) {
    TComponent::Notification(AComponent, Operation);
    if (Operation == opRemove && AComponent == FMainForm) FMainForm = nullptr;
    if (Operation == opRemove && AComponent == FHintWindow) FHintWindow = nullptr;
    if (Operation == opRemove && AComponent == FHintControl) {
        FHintControl = nullptr;
        if (FHandle) KillTimer(FHandle, kHintShowTimer);
    }
}

HWND TApplication::Handle() {
    if (!FHandle)
        FHandle = AllocateHWnd([this](UINT msg, WPARAM w, LPARAM) -> LRESULT {
            if (msg == WM_TIMER) HintTimer(w);
            return msg == WM_QUERYENDSESSION ? 1 : 0;
        });
    return FHandle;
}

void TApplication::Minimize() {
    if (!FMainForm || IsMinimized()) return;
    FMainForm->Widget()->showMinimized();
    if (OnMinimize) OnMinimize(this);
}

void TApplication::Restore() {
    if (!FMainForm || !IsMinimized()) return;
    FMainForm->Widget()->showNormal();
    if (OnRestore) OnRestore(this);
}

bool TApplication::IsMinimized() const {
    return FMainForm && FMainForm->Widget()->isMinimized();
}

void TApplication::BringToFront() {
    if (FMainForm) FMainForm->BringToFront();
}

bool TApplication::Active() const {
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

std::string TApplication::ExeName() const {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.string();
}

// --- Hints -----------------------------------------------------------------------------------------

std::string GetShortHint(const std::string& Hint) {
    const size_t bar = Hint.find('|');
    return bar == std::string::npos ? Hint : Hint.substr(0, bar);
}

std::string GetLongHint(const std::string& Hint) {
    const size_t bar = Hint.find('|');
    return bar == std::string::npos ? Hint : Hint.substr(bar + 1);
}

THintWindow::THintWindow(TComponent* AOwner) : TCustomForm(AOwner) {
    SetBorderStyle(bsNone);
    SetFormStyle(fsStayOnTop);
    SetColor(clInfoBk);
    Font().SetColor(clInfoText);
    Widget()->setAttribute(Qt::WA_ShowWithoutActivating, true);
    Widget()->setWindowFlag(Qt::ToolTip, true);
}

TRect THintWindow::CalcHintRect(int MaxWidth, const std::string& Hint) {
    const QFontMetrics metrics(Font().ToQFont());
    const QRect r = metrics.boundingRect(QRect(0, 0, std::max(MaxWidth, 1), 10000), Qt::TextWordWrap,
                                         QString::fromStdString(Hint));
    return Rect(0, 0, r.width() + 2 * kHintPadding + 2, r.height() + 2 * kHintPadding + 2);
}

void THintWindow::ActivateHint(const TRect& R, const std::string& Hint) {
    SetCaption(Hint);
    SetBounds(R.Left, R.Top, R.Width(), R.Height());
    Show();
    Invalidate();
}

void THintWindow::PaintWindow(TDC& DC) {
    QPainter& p = DC.Painter();
    p.save();
    const COLORREF text = ColorToRGB(Font().Color());
    p.setPen(QColor(static_cast<int>(text & 0xFF), static_cast<int>((text >> 8) & 0xFF),
                    static_cast<int>((text >> 16) & 0xFF)));
    p.setFont(Font().ToQFont());
    p.drawText(QRect(kHintPadding + 1, kHintPadding + 1, Width() - 2 * kHintPadding - 2,
                     Height() - 2 * kHintPadding - 2),
               Qt::TextWordWrap, QString::fromStdString(Caption()));
    p.restore();
}

bool TApplication::HintShowing() const {
    return FHintWindow && FHintWindow->Visible();
}

void TApplication::HintMouseMessage(TControl* Control) {
    TControl* with = nullptr;
    for (TControl* c = Control; c; c = c->Parent())
        if (!c->Hint().empty()) {
            with = c->ShowHint() ? c : nullptr;
            break;
        }
    if (with == FHintControl) return;
    const bool showing = HintShowing();
    CancelHint();
    if (!with || !ShowHint) return;
    FHintControl = with;
    FreeNotification(with);
    const int pause = showing ? HintShortPause : HintPause;
    SetTimer(Handle(), kHintShowTimer, static_cast<uint32_t>(std::max(pause, 1)));
}

void TApplication::ActivateHint(const TPoint& CursorPos) {
    CancelHint();
    TControl* control = FindControlAtPos(CursorPos);
    for (; control; control = control->Parent())
        if (!control->Hint().empty()) break;
    if (control) ShowHintFor(control, CursorPos);
}

void TApplication::CancelHint() {
    if (FHandle) {
        KillTimer(FHandle, kHintShowTimer);
        KillTimer(FHandle, kHintHideTimer);
    }
    if (FHintControl) RemoveFreeNotification(FHintControl);
    FHintControl = nullptr;
    if (FHintWindow) FHintWindow->ReleaseHandle();
}

void TApplication::HintTimer(uintptr_t id) {
    KillTimer(Handle(), id);
    if (id == kHintHideTimer) {
        if (FHintWindow) FHintWindow->ReleaseHandle();
        return;
    }
    if (id != kHintShowTimer || !FHintControl) return;
    TPoint cursor;
    const QPoint q = QCursor::pos();
    cursor = TPoint(q.x(), q.y());
    ShowHintFor(FHintControl, cursor);
}

void TApplication::ShowHintFor(TControl* control, const TPoint& cursor) {
    THintInfo info;
    info.HintControl = control;
    info.CursorPos = cursor;
    info.HintPos = TPoint(cursor.X, cursor.Y + kHintCursorGap);
    info.HintMaxWidth = kHintMaxWidth;
    info.HintStr = GetShortHint(control->Hint());
    bool canShow = true;
    std::string text = info.HintStr;
    if (OnShowHint) OnShowHint(text, canShow, info);
    if (!canShow || text.empty()) return;
    if (!FHintWindow) {
        FHintWindow = HintWindowClass ? HintWindowClass(this) : new THintWindow(this);
        FreeNotification(FHintWindow);
    }
    TRect r = FHintWindow->CalcHintRect(info.HintMaxWidth, text);
    r = Bounds(info.HintPos.X, info.HintPos.Y, r.Width(), r.Height());
    FHintWindow->ActivateHint(r, text);
    const int hide = info.HideTimeout > 0 ? info.HideTimeout : HintHidePause;
    if (hide > 0) SetTimer(Handle(), kHintHideTimer, static_cast<uint32_t>(hide));
}

namespace {
void ShowProgramIcon(const QImage& image) {
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) && !image.isNull())
        QGuiApplication::setWindowIcon(QIcon(QPixmap::fromImage(image)));
}
} // namespace

TIcon& TApplication::Icon() {
    if (FIcon) return *FIcon;
    FIcon = std::make_unique<TIcon>();
    // The icon file beside the program, found as for any program file.
    std::unique_ptr<TIconImage> found = ExtractProgramIcon(ExeName());
    if (!found) found = DefaultProgramIcon();
    FIcon->SetImage(found->Image());
    ShowProgramIcon(FIcon->Image());
    FIcon->OnChange = [](TIcon* icon) { ShowProgramIcon(icon->Image()); };
    return *FIcon;
}

HICON LoadIcon(HINSTANCE, const std::string& name) {
    if (name != "MAINICON" && name != IDI_APPLICATION) return 0;
    return CreateIconFromImage(Application().Icon().Image());
}

void HandleControlException(std::exception_ptr exception) {
    Application().HandleException(exception);
}

// --- TScreen --------------------------------------------------------------------------------------

TScreen& Screen() {
    static TScreen* screen = new TScreen();
    return *screen;
}

int TScreen::Width() const {
    return PrimaryMonitor().Width();
}

int TScreen::Height() const {
    return PrimaryMonitor().Height();
}

int TScreen::MonitorCount() const {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return 1;
    return std::max(1, static_cast<int>(QGuiApplication::screens().size()));
}

TMonitor TScreen::Monitors(int index) const {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return MonitorOf(nullptr, 0);
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (index < 0 || index >= screens.size()) return MonitorOf(QGuiApplication::primaryScreen(), 0);
    return MonitorOf(screens[index], index);
}

TMonitor TScreen::PrimaryMonitor() const {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return MonitorOf(nullptr, 0);
    QScreen* primary = QGuiApplication::primaryScreen();
    return MonitorOf(primary, ScreenIndex(primary));
}

TMonitor TScreen::MonitorFromPoint(const TPoint& point) const {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return MonitorOf(nullptr, 0);
    QScreen* s = QGuiApplication::screenAt(QPoint(point.X, point.Y));
    if (!s) s = QGuiApplication::primaryScreen();
    return MonitorOf(s, ScreenIndex(s));
}

TMonitor TScreen::MonitorFromRect(const TRect& rect) const {
    TMonitor best = PrimaryMonitor();
    int bestArea = -1;
    for (int i = 0; i < MonitorCount(); ++i) {
        const TMonitor m = Monitors(i);
        TRect overlap;
        IntersectRect(overlap, m.BoundsRect, rect);
        const int area = overlap.Width() * overlap.Height();
        if (area > bestArea) {
            bestArea = area;
            best = m;
        }
    }
    return best;
}

void MaximizeOnWorkArea(TWinControl* Window, MINMAXINFO& Info) {
    const TMonitor monitor = Screen().MonitorFromWindow(Window);
    const TRect& work = monitor.WorkareaRect;
    Info.ptMaxPosition = TPoint(work.Left - monitor.Left(), work.Top - monitor.Top());
    Info.ptMaxSize = TPoint(work.Width(), work.Height());
}

TMonitor TScreen::MonitorFromWindow(TWinControl* control) const {
    if (!control || !control->Widget()->screen()) return PrimaryMonitor();
    QScreen* s = control->Widget()->screen();
    return MonitorOf(s, ScreenIndex(s));
}

TRect TScreen::DesktopRect() const {
    TRect all = Monitors(0).BoundsRect;
    for (int i = 1; i < MonitorCount(); ++i) {
        const TRect r = Monitors(i).BoundsRect;
        all = {std::min(all.Left, r.Left), std::min(all.Top, r.Top), std::max(all.Right, r.Right),
               std::max(all.Bottom, r.Bottom)};
    }
    return all;
}

int TScreen::FormCount() const {
    return static_cast<int>(FForms.size());
}

TCustomForm* TScreen::Forms(int index) const {
    return index >= 0 && index < FormCount() ? FForms[static_cast<size_t>(index)] : nullptr;
}

TCustomForm* TScreen::ActiveForm() const {
    for (TCustomForm* f : FForms)
        if (f->Active()) return f;
    return nullptr;
}

void TScreen::SetCursor(TCursor cursor) {
    if (cursor == FCursor) return;
    const bool had = FCursor != crDefault;
    FCursor = cursor;
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
    if (cursor == crDefault) {
        if (had) QGuiApplication::restoreOverrideCursor();
    } else if (had) {
        QGuiApplication::changeOverrideCursor(QCursor(CursorShapeOf(cursor)));
    } else {
        QGuiApplication::setOverrideCursor(QCursor(CursorShapeOf(cursor)));
    }
}

} // namespace Platform
