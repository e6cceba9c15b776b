#include "uFlashMgr.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Tick.h"
#include "Platform/Flash/MovieProcesses.h"
#include "Platform/Vcl/Dialogs.h"
#include "Platform/Vcl/ForeignWindows.h"
#include "Platform/Vcl/Messages.h"
#include "Platform/Vcl/WinApi.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/Processes.h"
#include "uCmdLineParser.h"
#include "uCopyDataMessages.h"
#include "uGlobalFunc.h"
#include "uProgramEntry.h"
#include "uQXLog.h"

namespace {

// A host that does not answer a code within this time is taken as hung; the
// client goes on without its answer.
constexpr uint32_t HostSendTimeoutMs = PeerSendTimeoutMs;
// A host that is ended before it reported its window, and the hosts left at
// the manager's end, get this long to go after SIGTERM.
constexpr uint32_t HostEndGraceMs = 1000;
// At the manager's end the hosts have been told to close (100); they get
// this long to end by themselves (a web engine takes a moment to shut down)
// before the rest of the job is ended.
constexpr uint32_t HostCloseWaitMs = 5000;

class TRealFlashHostSystem : public IFlashHostSystem {
public:
    explicit TRealFlashHostSystem(std::function<Platform::HWND()> MainFormWindow)
        : FMainFormWindow(std::move(MainFormWindow)) {}

    bool LaunchHost(const std::string& ArgumentText, pid_t& Pid, uint64_t& StartTime) override {
        const std::string program =
            Platform::ProgramDir() + Platform::NativeProgramName(FlashHostProgramName);
        Platform::TProcessOptions options;
        options.suspended = true;
        // A client that ends however it ends takes its hosts with it.
        options.endWithParent = true;
        // The text travels in the environment: every user can read command lines.
        options.extraEnv.emplace_back(ArgumentTextEnv, ArgumentText);
        Platform::TProcessInfo info;
        if (!Platform::CreateProcess({program}, options, info)) return false;
        if (!FJob.AssignProcess(info.pid)) {
            // Never let run what the job does not hold: the held child ends
            // without running the program once its start pipe closes.
            const int e = errno ? errno : ESRCH;
            Platform::CloseProcessInfo(info);
            WriteLog(
                Platform::Format("Flash host %d could not join the job; ended", static_cast<int>(info.pid)));
            errno = e;
            return false;
        }
        if (!Platform::ResumeProcess(info)) {
            const int e = errno;
            Platform::CloseProcessInfo(info);
            errno = e;
            return false;
        }
        Platform::CloseProcessInfo(info);
        Pid = info.pid;
        StartTime = info.startTime;
        return true;
    }

    void EndHost(pid_t Pid, uint64_t StartTime) override {
        if (!FJob.TerminateProcess(Pid, StartTime, HostEndGraceMs))
            WriteLog(Platform::Format("Flash host %d did not end", static_cast<int>(Pid)));
    }

    void StopHostMovie(pid_t Pid, uint64_t StartTime, bool Stop) override {
        // Only what is below this host in the job now, each by the start time
        // it was listed with: a pid that was reused meanwhile gets nothing.
        for (const Platform::TJob::TJobProcess& p : FJob.DescendantsOf(Pid, StartTime)) {
            if (!Platform::IsWebEngineRenderer(p.pid)) continue;
            Platform::SignalProcess(p.pid, p.startTime, Stop ? SIGSTOP : SIGCONT);
        }
    }

    bool IsJobProcess(pid_t Pid) override { return FJob.Contains(Pid); }

    void ShowHostWindow(Platform::HWND Wnd, bool Show) override {
        Platform::ShowWindow(Wnd, Show ? Platform::SW_SHOW : Platform::SW_HIDE);
    }
    void SetHostParent(Platform::HWND Wnd, Platform::HWND Parent) override {
        Platform::SetParent(Wnd, Parent);
    }
    bool IsHostWindowVisible(Platform::HWND Wnd) override { return Platform::IsWindowVisible(Wnd); }
    void FocusHostWindow(Platform::HWND Wnd) override { Platform::SetFocus(Wnd); }

    void Send(Platform::HWND Wnd, Platform::HWND Sender, uintptr_t Code, const void* Data,
              uint32_t Size) override {
        SendCopyData(Wnd, Sender, Code, Size, Data, HostSendTimeoutMs);
    }

    void ReportStartError(int Error) override {
        const Platform::HWND owner = FMainFormWindow ? FMainFormWindow() : 0;
        Platform::MessageBox(owner, Platform::SysErrorMessage(Error), FlashStartErrorCaption,
                             Platform::MB_OK | Platform::MB_ICONERROR);
    }

    void EndAll() override {
        if (FJob.WaitAllEnded(HostCloseWaitMs)) return;
        if (!FJob.TerminateAll(HostEndGraceMs)) WriteLog("Flash hosts were left running at exit");
    }

private:
    std::function<Platform::HWND()> FMainFormWindow;
    Platform::TJob FJob;
};

} // namespace

std::unique_ptr<IFlashHostSystem> CreateFlashHostSystem(std::function<Platform::HWND()> MainFormWindow) {
    return std::make_unique<TRealFlashHostSystem>(std::move(MainFormWindow));
}

// --------------------------------------------------------------------------- TFlashGameInfo

TFlashGameInfo::TFlashGameInfo(TFlashGameManager* Manager, int64_t GameID, const std::string& MoviePath,
                               Platform::HWND ParentWindow, int BestWidth, int BestHeight)
    : FManager(Manager), FGameID(GameID), FMoviePath(MoviePath), FParentWindow(ParentWindow),
      FBestWidth(BestWidth), FBestHeight(BestHeight) {}

TFlashGameInfo::~TFlashGameInfo() {
    try {
        Close();
    } catch (const std::exception& e) {
        WriteLog(std::string("TFlashGameInfo: ") + e.what());
    }
}

void TFlashGameInfo::Send(uintptr_t Code, const void* Data, uint32_t Size) {
    if (!FManager || FHostForm == 0) return;
    // Codes about the game's place go out in the name of the frame, the others
    // in the manager's.
    const bool fromFrame = Code == fcReload || Code == fcSetBounds || Code == fcPause || Code == fcResume;
    FManager->System().Send(FHostForm, fromFrame ? FParentWindow : FManager->Window(), Code, Data, Size);
}

uint8_t TFlashGameInfo::SetAspectMode(uint8_t Mode) {
    if (Mode <= FlashAspectMax) {
        FAspectMode = Mode;
        SendScaleMode(Mode);
    }
    return FAspectMode;
}

void TFlashGameInfo::SendScaleMode(uint8_t Mode) {
    if (FPaused) return;
    const int32_t scale = (Mode == 1 || Mode == 2) ? static_cast<int32_t>(Mode) + 1 : FlashScaleShowAll;
    Send(fcScaleMode, &scale, sizeof scale);
}

void TFlashGameInfo::SetSound(bool On) {
    if (FPaused) return;
    Send(On ? fcSoundOn : fcSoundOff);
}

void TFlashGameInfo::SetBounds(const Platform::TRect& Rect) {
    if (FPaused) return;
    const int32_t rect[4] = {static_cast<int32_t>(Rect.Left), static_cast<int32_t>(Rect.Top),
                             static_cast<int32_t>(Rect.Right), static_cast<int32_t>(Rect.Bottom)};
    Send(fcSetBounds, rect, sizeof rect);
}

void TFlashGameInfo::Reload() {
    if (FPaused) ResumeFlashGameHost();
    Send(fcReload);
}

void TFlashGameInfo::ReapplyScale() {
    if (FPaused) ResumeFlashGameHost();
    SendScaleMode(FAspectMode);
}

void TFlashGameInfo::Focus() {
    if (FPaused || !FManager || FHostForm == 0) return;
    IFlashHostSystem& system = FManager->System();
    if (system.IsHostWindowVisible(FHostForm)) system.FocusHostWindow(FHostForm);
}

void TFlashGameInfo::PauseFlashGameHost() {
    if (FPaused || !FManager) return;
    IFlashHostSystem& system = FManager->System();
    if (FHostForm != 0) {
        system.ShowHostWindow(FHostForm, false);
        system.SetHostParent(FHostForm, 0);
        // 108 reaches the host before its movie stands still.
        Send(fcPause);
    }
    FPaused = true;
    if (FHostProcessID != 0) system.StopHostMovie(FHostProcessID, FHostStartTime, true);
}

void TFlashGameInfo::ResumeFlashGameHost() {
    if (!FPaused || !FManager) return;
    IFlashHostSystem& system = FManager->System();
    FPaused = false;
    if (FHostProcessID != 0) system.StopHostMovie(FHostProcessID, FHostStartTime, false);
    if (FHostForm != 0) {
        Send(fcResume);
        system.SetHostParent(FHostForm, FParentWindow);
        system.ShowHostWindow(FHostForm, true);
    }
}

void TFlashGameInfo::Close() {
    if (!FManager || FClosed) return;
    if (FHostForm == 0) {
        // A host that never reported its window cannot be told to close; it
        // would run on unseen, so the job ends it. No play time is reported.
        if (FHostProcessID != 0) {
            FManager->System().EndHost(FHostProcessID, FHostStartTime);
            FClosed = true;
        }
        return;
    }
    if (FPaused) ResumeFlashGameHost();
    Send(fcClose);
    FClosed = true;
    if (!FPlayReported && FManager->OnGameClosed) {
        FPlayReported = true;
        FManager->OnGameClosed(this, Platform::GetTickCount() - FStartTick, FGameID);
    }
}

void TFlashGameInfo::LaunchFlashGameHost() {
    if (!FManager) return;
    TCmdLineParser args;
    args.SetInt64("id", FGameID);
    args.SetString("name", FlashHostGameName);
    if (!args.SetString("pathfile", FMoviePath)) {
        WriteLog("LaunchFlashGameHost: the movie path cannot travel: " + FMoviePath);
        FManager->System().ReportStartError(EINVAL);
        return;
    }
    args.SetInt64("parent", FParentWindow);
    args.SetInt64("callback", FManager->Window());
    args.SetInt64("BestWidth", FBestWidth);
    args.SetInt64("BestHeight", FBestHeight);
    args.SetBool("IsEnableNet", !FManager->NetworkDisabled());
    std::string text;
    args.BuildText(text);

    pid_t pid = 0;
    uint64_t start = 0;
    errno = 0;
    if (!FManager->System().LaunchHost(text, pid, start)) {
        const int error = errno ? errno : ECHILD;
        WriteLog("LaunchFlashGameHost: the host did not start: " + Platform::SysErrorMessage(error));
        FManager->System().ReportStartError(error);
        return;
    }
    FHostProcessID = pid;
    FHostStartTime = start;
    FStartTick = Platform::GetTickCount();
    FPlayReported = false;
    FClosed = false;
    WriteLog(Platform::Format("Started the Flash host (process %d) for game %lld", static_cast<int>(pid),
                              static_cast<long long>(FGameID)));
}

// --------------------------------------------------------------------------- TFlashGameManager

TFlashGameManager::TFlashGameManager(std::unique_ptr<IFlashHostSystem> System,
                                     std::function<bool()> DisableNet)
    : FSystem(System ? std::move(System) : CreateFlashHostSystem()), FDisableNet(std::move(DisableNet)) {
    FWindow = Platform::AllocateHWnd(
        [this](Platform::UINT Msg, Platform::WPARAM W, Platform::LPARAM L) { return WndProc(Msg, W, L); });
    Platform::AllowWindowMessage(FWindow, Platform::WM_COPYDATA);
}

TFlashGameManager::~TFlashGameManager() {
    CloseAllGames();
    Platform::DeallocateHWnd(FWindow);
    try {
        FSystem->EndAll();
    } catch (const std::exception& e) {
        WriteLog(std::string("TFlashGameManager: ") + e.what());
    }
}

TFlashGameInfo* TFlashGameManager::StartGame(const std::string& MoviePath, Platform::HWND ParentWnd,
                                             int BestWidth, int BestHeight, int64_t GameID) {
    FGames.push_back(
        std::make_unique<TFlashGameInfo>(this, GameID, MoviePath, ParentWnd, BestWidth, BestHeight));
    TFlashGameInfo* game = FGames.back().get();
    game->LaunchFlashGameHost();
    return game;
}

TFlashGameInfo* TFlashGameManager::FindGame(int64_t GameID) const {
    for (const auto& g : FGames)
        if (g->GameID() == GameID) return g.get();
    return nullptr;
}

void TFlashGameManager::SetGameBounds(const Platform::TRect& Rect, int64_t GameID) {
    if (TFlashGameInfo* game = FindGame(GameID)) game->SetBounds(Rect);
}

void TFlashGameManager::SetGameWindow(Platform::HWND Wnd, int64_t GameID) {
    if (TFlashGameInfo* game = FindGame(GameID)) game->SetHostForm(Wnd);
}

void TFlashGameManager::CloseGame(int64_t GameID) {
    auto it =
        std::find_if(FGames.begin(), FGames.end(), [&](const auto& g) { return g->GameID() == GameID; });
    if (it == FGames.end()) return;
    // Out of the list before it is closed: the close may re-enter the manager.
    std::unique_ptr<TFlashGameInfo> game = std::move(*it);
    FGames.erase(it);
    game->Close();
}

void TFlashGameManager::CloseAllGames() {
    while (!FGames.empty()) {
        std::unique_ptr<TFlashGameInfo> game = std::move(FGames.back());
        FGames.pop_back();
        game.reset();
    }
}

void TFlashGameManager::HandleCopyData(pid_t SenderPid, Platform::HWND SenderWnd, uintptr_t Code,
                                       const void* Data, uint32_t Size) {
    if (Code != fcHostWindow && Code != fcEscapeKey) return;
    // Only the hosts this manager started (and what runs below them) may
    // name a host window or hand on keys.
    if (SenderPid <= 0 || !FSystem->IsJobProcess(SenderPid)) {
        WriteLog(Platform::Format("Flash manager: code %u from process %d dropped",
                                  static_cast<unsigned>(Code), static_cast<int>(SenderPid)));
        return;
    }
    if (Code == fcHostWindow) {
        if (Size != sizeof(int64_t) || !Data || SenderWnd == 0) return;
        int64_t id = 0;
        std::memcpy(&id, Data, sizeof id);
        // The game of that id whose host sent it; a second host of the same
        // game must not take the first one's record.
        for (const auto& g : FGames)
            if (g->GameID() == id && g->HostProcessID() == SenderPid) {
                g->SetHostForm(SenderWnd);
                return;
            }
        return;
    }
    if (Size != FlashKeyRecordSize || !Data) return;
    TFlashKeyRecord record;
    std::memcpy(&record, Data, sizeof record);
    // Keys only: a record naming another message (WM_CLOSE would end the
    // manager's window) is not the host's to hand on.
    if (record.Message != Platform::WM_KEYDOWN) return;
    Platform::PostMessage(FWindow, record.Message, record.WParam,
                          static_cast<Platform::LPARAM>(record.LParam));
}

Platform::LRESULT TFlashGameManager::WndProc(Platform::UINT Msg, Platform::WPARAM WParam,
                                             Platform::LPARAM LParam) {
    if (Msg == Platform::WM_COPYDATA) {
        const auto* block = reinterpret_cast<const Platform::COPYDATASTRUCT*>(LParam);
        if (block)
            HandleCopyData(Platform::GetMessageSenderProcessId(), static_cast<Platform::HWND>(WParam),
                           block->dwData, block->lpData, block->cbData);
        return 0;
    }
    if (Msg == Platform::WM_KEYDOWN && OnHostKey) {
        OnHostKey(Msg, WParam, LParam);
        return 0;
    }
    return Platform::DefWindowProc(FWindow, Msg, WParam, LParam);
}
