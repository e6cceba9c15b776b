#include "NBGame/ufrmRoGame.h"

#include <csignal>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <vector>

#include <QCursor>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Tick.h"
#include "Platform/Flash/FlashPlayer.h"
#include "Platform/Flash/MovieProcesses.h"
#include "Platform/Gdip/Gdi.h"
#include "Platform/Gdip/Rounding.h"
#include "Platform/Vcl/ExtCtrls.h"
#include "Platform/Vcl/ForeignWindows.h"
#include "Platform/Vcl/Graphics.h"
#include "Platform/Vcl/WinApi.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/Processes.h"
#include "uFlashHostCodes.h"
#include "uGlobalFunc.h"
#include "uQXExceptionLog.h"
#include "uQXLog.h"

namespace NBGame {

using namespace Platform;

namespace {

constexpr uint32_t BoundsSize = 16;
constexpr uint32_t ScaleModeSize = 4;
// The lParam of a first press of Escape: repeat count 1, scan code 1.
constexpr uint32_t EscapeKeyLParam = 0x00010001;

int32_t ReadInt32(const void* Data, uint32_t Offset) {
    int32_t v = 0;
    std::memcpy(&v, static_cast<const uint8_t*>(Data) + Offset, sizeof v);
    return v;
}

void Guarded(const char* What, const std::function<void()>& Fn) {
    try {
        Fn();
    } catch (const std::exception& e) {
        WriteLog(std::string("TfrmRoGame: ") + What + ": " + ExceptionClassName(e) + ": " + e.what());
        ReportException(e);
    }
}

// What runs below this process and may have been stopped by the client: the
// engine's renderers go on, so that they can end with the host.
void ContinueOwnRenderers() {
    TJob job;
    const pid_t self = getpid();
    if (!job.AssignProcess(self)) return;
    for (const TJob::TJobProcess& p : job.DescendantsOf(self, ProcessStartTime(self))) {
        if (IsWebEngineRenderer(p.pid)) SignalProcess(p.pid, p.startTime, SIGCONT);
    }
}

} // namespace

// --------------------------------------------------------------------------- layout

void FitProportions(int BW, int BH, int& W, int& H) {
    if (static_cast<double>(H) / BH >= static_cast<double>(W) / BW)
        H = MulDiv(BH, W, BW);
    else
        W = MulDiv(BW, H, BH);
}

TRect LayoutMovieRect(int FormW, int FormH, int BestW, int BestH, int32_t ScaleMode) {
    if (ScaleMode == ScaleShowAll && FormW > 0 && FormH > 0 && BestW > 0 && BestH > 0) {
        int w = FormW, h = FormH;
        FitProportions(BestW, BestH, w, h);
        const int left = (FormW - w) / 2, top = (FormH - h) / 2;
        return Rect(left, top, left + w, top + h);
    }
    if (ScaleMode == ScaleNoScale) {
        const int left = (FormW - BestW) / 2, top = (FormH - BestH) / 2;
        return Rect(left, top, left + BestW, top + BestH);
    }
    return Rect(0, 0, FormW, FormH);
}

// --------------------------------------------------------------------------- TShockwaveFlashHelper

TShockwaveFlashHelper::TShockwaveFlashHelper(TComponent* AOwner) : TWinControl(AOwner) {
    SetColor(clBlack);
    SetTabStop(true);
}

TShockwaveFlashHelper::~TShockwaveFlashHelper() {
    AllowDestroyHandle = true;
    // The view goes before the widget it lies in.
    FPlayer.reset();
    Destroying();
    DestroyHandle();
}

void TShockwaveFlashHelper::DestroyWnd() {
    if (AllowDestroyHandle) TWinControl::DestroyWnd();
}

void TShockwaveFlashHelper::EnsurePlayer() {
    if (FPlayer || FPlayerFailed) return;
    try {
        FPlayer = std::make_unique<TFlashPlayer>(Widget());
        FPlayer->SetScaleMode(static_cast<TFlashScaleMode>(FScaleMode));
        FPlayer->SetSoundOn(SoundOn.load());
        FPlayer->SetNetworkOn(NetworkOn.load());
        FPlayer->OnError = [](const std::string& Message) {
            WriteLog("NBGame: the movie failed: " + Message);
        };
    } catch (const std::exception& e) {
        FPlayerFailed = true;
        WriteLog(std::string("NBGame: no Flash player: ") + e.what());
    }
}

bool TShockwaveFlashHelper::SetMovie(const std::string& Path) {
    FMovie = Path;
    EnsurePlayer();
    if (!FPlayer) return false;
    if (Path.empty()) {
        FPlayer->LoadMovie({});
        return true;
    }
    std::ifstream in(Path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) bytes.clear();
    if (bytes.empty()) {
        WriteLog("NBGame: the movie cannot be read: " + Path);
        FPlayer->LoadMovie({});
        return false;
    }
    FPlayer->LoadMovie(std::move(bytes));
    return true;
}

void TShockwaveFlashHelper::SetScaleMode(int32_t Mode) {
    if (Mode < fsmShowAll || Mode > fsmNoScale) Mode = fsmShowAll;
    FScaleMode = Mode;
    if (FPlayer) FPlayer->SetScaleMode(static_cast<TFlashScaleMode>(Mode));
}

void TShockwaveFlashHelper::KeepPageVisible() {
    // Inside another process's window Qt never sees its own window exposed,
    // and the engine would take the page for hidden: no frames would be
    // drawn. The page is visible while the control shows.
    if (!FPlayer) return;
    if (auto* view = qobject_cast<QWebEngineView*>(FPlayer->View()))
        if (QWebEnginePage* page = view->page()) {
            page->setLifecycleState(QWebEnginePage::LifecycleState::Active);
            page->setVisible(Visible());
        }
}

void TShockwaveFlashHelper::Play() {
    EnsurePlayer();
    if (FPlayer) FPlayer->Play();
}

void TShockwaveFlashHelper::SetSoundOn(bool On) {
    if (FPlayer) FPlayer->SetSoundOn(On);
}

void TShockwaveFlashHelper::SetNetworkOn(bool On) {
    if (FPlayer) FPlayer->SetNetworkOn(On);
}

// --------------------------------------------------------------------------- TFlashThread

TFlashThread::TFlashThread(TWinControl* Panel) : FPanel(Panel), FControl(new TShockwaveFlashHelper(nullptr)) {
    FControl->SetScaleMode(ScaleShowAll);
    FQueue = AllocateHWnd([this](UINT Msg, WPARAM W, LPARAM) { return Handle(Msg, W); });
}

TFlashThread::~TFlashThread() {
    DeallocateHWnd(FQueue);
    FControl->AllowDestroyHandle = true;
    FControl->SetParent(nullptr);
    delete FControl;
}

void TFlashThread::SetMovie(const std::string& Path) {
    FPath = Path;
    FControl->AllowDestroyHandle = false;
    FControl->SetParent(FPanel);
    FControl->AllowDestroyHandle = true;
    FControl->SetVisible(false);
    FControl->SetMovie(Path);
    FControl->SetEmbedMovie(false);
}

void TFlashThread::StartFlashThread() {
    if (FStarted) return;
    FStarted = true;
    AttachFlash();
    // The thread's body: play, then scale mode 0.
    FControl->Play();
}

void TFlashThread::AttachFlash() {
    FControl->AllowDestroyHandle = false;
    FControl->SetParent(FPanel);
    FControl->SetAlign(alClient);
    FControl->SetVisible(true);
    if (FControl->CanFocus()) FControl->SetFocus();
    FControl->AllowDestroyHandle = true;
    FControl->KeepPageVisible();
}

void TFlashThread::DetachFlash() {
    FControl->AllowDestroyHandle = false;
    FControl->SetVisible(false);
    FControl->SetParent(nullptr);
    FControl->AllowDestroyHandle = true;
}

void TFlashThread::PostMessage(UINT Msg, WPARAM WParam) {
    Platform::PostMessage(FQueue, Msg, WParam, 0);
}

LRESULT TFlashThread::Handle(UINT Msg, WPARAM WParam) {
    Guarded("Flash thread", [&] {
        switch (Msg) {
        case fmReload: {
            const int32_t scale = FControl->ScaleMode();
            FControl->SetMovie(std::string());
            FControl->SetMovie(FPath);
            FControl->SetEmbedMovie(false);
            FControl->Play();
            FControl->SetScaleMode(scale);
            return;
        }
        case fmSetScaleMode:
            FControl->SetScaleMode(static_cast<int32_t>(WParam));
            return;
        case fmFocus:
            if (FControl->Visible() && FControl->CanFocus()) FControl->SetFocus();
            return;
        default:
            return;
        }
    });
    return 0;
}

// --------------------------------------------------------------------------- TfrmRoGame

TfrmRoGame::TfrmRoGame(TComponent* AOwner, const THostArguments& Arguments)
    : TForm(AOwner), FArguments(Arguments) {
    SetName(RoGameFormName);
    SetBorderStyle(bsNone);
    SetCaption(RoGameCaption);
    SetColor(clBlack);
    SetDoubleBuffered(true);
    SetBounds(0, 0, RoGameClientWidth, RoGameClientHeight);
    if (FArguments.Parent) SetWindowExStyle(WS_EX_TOOLWINDOW);

    pnlMain = new TWinControl(this);
    pnlMain->SetName("pnlMain");
    pnlMain->SetParent(this);
    pnlMain->SetColor(clBlack);
    pnlMain->SetAlign(alClient);

    tmrKillSelf = new TTimer(this);
    tmrKillSelf->SetInterval(KillSelfIntervalMs);
    tmrKillSelf->SetEnabled(false);
    tmrKillSelf->SetOnTimer([this](TObject*) { KillSelfTimer(); });

    SetMessageHandler(WM_COPYDATA, [this](TMessage& m) { CopyData(m); });
    // The movie's panel is not erased under the movie; the bands around a
    // movie kept to its proportions are the form's black (nothing else
    // paints them: they would show the toolkit's grey).
    SetMessageHandler(WM_ERASEBKGND, [this](TMessage& m) {
        m.Result = 1;
        if (!m.WParam || !pnlMain) return;
        auto& dc = *reinterpret_cast<TDC*>(m.WParam);
        const int saved = dc.SaveDC();
        const TRect movie = pnlMain->BoundsRect();
        dc.ExcludeClipRect(movie.Left, movie.Top, movie.Right, movie.Bottom);
        // What is to be painted, not the form's own idea of its size, which
        // is wrong while it lies in another process's window.
        TRect box;
        dc.GetClipBox(box);
        dc.FillRect(box, ColorToRGB(Color()));
        dc.RestoreDC(saved);
    });
    auto setFocus = MessageHandler(WM_SETFOCUS);
    SetMessageHandler(WM_SETFOCUS, [this, setFocus](TMessage& m) {
        if (setFocus) setFocus(m);
        if (FFlashThread) FFlashThread->PostMessage(fmFocus, 0);
    });
    OnResize = [this](TObject*) { LayoutMovie(); };
    OnCreate = [this](TObject*) { Guarded("create", [&] { FormCreate(); }); };
    OnShow = [this](TObject*) { Guarded("first show", [&] { FormShow(); }); };
    OnClose = [this](TObject*, TCloseAction&) { FClosing = true; };
    OnDestroy = [this](TObject*) { FormDestroy(); };
}

TfrmRoGame::~TfrmRoGame() {
    Destroying();
}

void TfrmRoGame::CreateWnd() {
    TForm::CreateWnd();
    AllowWindowMessage(Handle(), WM_COPYDATA);
}

void TfrmRoGame::FormCreate() {
    // Codes count only from the process that owns the parent window (the
    // client); without a parent, from the owner of the callback window.
    const HWND owner = FArguments.Parent ? FArguments.Parent : FArguments.Callback;
    if (owner) GetWindowThreadProcessId(owner, &FClientPid);
    NetworkOn = FArguments.EnableNet;

    FFlashThread = std::make_unique<TFlashThread>(pnlMain);
    FFlashThread->SetMovie(FArguments.PathFile);
    FScaleMode = ScaleShowAll;
    // Every key-down of Escape goes to the client, a held key's repeats
    // too. The filter sees the key before its target: the web view hands
    // its keys to its focus proxy, and the engine's renderer would take
    // Escape for the movie alone.
    TEscapeKeyOptions escape;
    escape.AutoRepeat = true;
    FKeyFilter = std::make_unique<TEscapeKeyFilter>(
        escape, [this](bool&) { Guarded("escape", [&] { SendEscape(); }); });
    // The movie's view is in place before the form's window is made: a
    // view that comes later makes Qt create the window anew (for its GL
    // surface), and the new X window would not be the one in the client's frame.
    FFlashThread->StartFlashThread();
    // The window is reported once it is the X window the client will move.
    if (FArguments.Parent) Embed();
    const int64_t id = FArguments.GameID;
    if (IsWindow(FArguments.Callback))
        SendCopyData(FArguments.Callback, Handle(), fcHostWindow, sizeof id, &id, HostSendTimeoutMs);
}

void TfrmRoGame::Embed() {
    TRect parent;
    if (!GetClientRect(FArguments.Parent, parent)) parent = Rect(0, 0, RoGameClientWidth, RoGameClientHeight);
    SetParentWindow(FArguments.Parent);
    HandleNeeded();
    // The X server knows where this window is inside the client's; Qt's
    // own idea of it is wrong once the parent is another process's window.
    EmbeddedWindow::SetWindowPos(Handle(), 0, 0, parent.Width(), parent.Height(), 0);
    Show();
    EmbeddedWindow::SetWindowPos(Handle(), 0, 0, parent.Width(), parent.Height(), SWP_SHOWWINDOW);
    // The client's window holds this one: when it goes, however it goes,
    // the X server destroys this window with it, and the host ends.
    FDestroyWatch = EmbeddedWindow::WatchDestroyed(Handle(), [] { Application().Terminate(); });
    // A form shown while it is being created raises no OnShow.
    if (!FFirstShown) FormShow();
    FFlashThread->Control()->KeepPageVisible();
}

void TfrmRoGame::FormShow() {
    if (FFirstShown) return;
    FFirstShown = true;
    tmrKillSelf->SetEnabled(true);
    if (FArguments.Parent) {
        TRect parent;
        if (GetClientRect(FArguments.Parent, parent))
            EmbeddedWindow::SetWindowPos(Handle(), 0, 0, parent.Width(), parent.Height(), 0);
    }
    FFlashThread->StartFlashThread();
    LayoutMovie();
}

void TfrmRoGame::FormDestroy() {
    FClosing = true;
    FKeyFilter.reset();
    tmrKillSelf->SetEnabled(false);
    EmbeddedWindow::UnwatchDestroyed(FDestroyWatch);
    FDestroyWatch = 0;
    // The client may have stopped the movie's processes; they must run to end.
    ContinueOwnRenderers();
    FFlashThread.reset();
}

void TfrmRoGame::KillSelfTimer() {
    if (FArguments.Parent && !IsWindow(FArguments.Parent)) {
        Close();
        return;
    }
    // Qt takes the window inside the client's for hidden whenever the X
    // server moves it; the movie must go on drawing.
    if (FFlashThread) FFlashThread->Control()->KeepPageVisible();
}

void TfrmRoGame::LayoutMovie() {
    if (!pnlMain) return;
    TRect bounds;
    // An embedded form's size is the X server's.
    if (!FArguments.Parent || !HandleAllocated() || !EmbeddedWindow::GetBounds(Handle(), bounds))
        bounds = Rect(0, 0, Width(), Height());
    const TRect r = LayoutMovieRect(bounds.Width(), bounds.Height(), FArguments.BestWidth,
                                    FArguments.BestHeight, FScaleMode);
    if (FScaleMode == ScaleShowAll || FScaleMode == ScaleNoScale) {
        pnlMain->SetAlign(alNone);
        pnlMain->SetBounds(r.Left, r.Top, r.Width(), r.Height());
    } else {
        pnlMain->SetAlign(alClient);
    }
}

void TfrmRoGame::CopyData(TMessage& Message) {
    const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(Message.LParam);
    if (!cds || FClosing) return;
    if (FClientPid == 0 || GetMessageSenderProcessId() != FClientPid) return;
    Guarded("copied data", [&] {
        if (TakeCode(cds->dwData, cds->lpData, cds->cbData)) Message.Result = CodeTaken;
    });
}

bool TfrmRoGame::TakeCode(uintptr_t Code, const void* Data, uint32_t Size) {
    switch (Code) {
    case fcClose:
        Close();
        return true;
    case fcReload:
        FFlashThread->PostMessage(fmReload, 0);
        return true;
    case fcSetBounds: {
        if (Size < BoundsSize || !Data) return false;
        const int left = ReadInt32(Data, 0), top = ReadInt32(Data, 4);
        const int right = ReadInt32(Data, 8), bottom = ReadInt32(Data, 12);
        if (FArguments.Parent)
            EmbeddedWindow::SetWindowPos(Handle(), left, top, right - left, bottom - top, 0);
        else
            SetBounds(left, top, right - left, bottom - top);
        return true;
    }
    case fcSoundOn:
    case fcSoundOff:
        SoundOn = Code == fcSoundOn;
        FFlashThread->Control()->SetSoundOn(SoundOn);
        return true;
    case fcScaleMode:
        if (Size < ScaleModeSize || !Data) return false;
        FScaleMode = ReadInt32(Data, 0);
        FFlashThread->PostMessage(fmSetScaleMode, static_cast<WPARAM>(static_cast<uint32_t>(FScaleMode)));
        LayoutMovie();
        return true;
    case fcPause:
        FFlashThread->DetachFlash();
        return true;
    case fcResume:
        FFlashThread->AttachFlash();
        return true;
    case fcNetworkOn:
    case fcNetworkOff:
        NetworkOn = Code == fcNetworkOn;
        FFlashThread->Control()->SetNetworkOn(NetworkOn);
        return true;
    default:
        return false;
    }
}

void TfrmRoGame::SendEscape() {
    if (FClosing || !IsWindow(FArguments.Callback)) return;
    const QPoint point = QCursor::pos();
    const TFlashKeyRecord record{Handle(),       WM_KEYDOWN,         VK_ESCAPE,         EscapeKeyLParam,
                                 GetTickCount(), int32_t(point.x()), int32_t(point.y())};
    SendCopyData(FArguments.Callback, Handle(), fcEscapeKey, sizeof record, &record, HostSendTimeoutMs);
}

} // namespace NBGame
