// The Flash game hosts of the client: one process of the host program
// (NBGame) per Flash game, its window a child of the game's frame, driven by
// copied-data codes. TFlashGameManager owns the hosts and their job object;
// a TFlashGameInfo stands for one host. Main thread only.
//
// Pausing works from outside: the host window is hidden and made top-level,
// then the host's movie processes (the web engine's renderers under the
// host) are stopped; the host's own threads keep answering, so it still takes
// 109 and puts the movie back. Everything the manager does to processes and
// windows goes through IFlashHostSystem, so that tests can put a recording
// host in its place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "Platform/Gdip/GdiTypes.h"
#include "Platform/Win/WinTypes.h"
#include "uFlashHostCodes.h"

namespace Platform {
class TJob;
}


// Scale modes of the host (105) and the client's aspect modes they come from.
constexpr int32_t FlashScaleShowAll = 0;  // aspect 0: the game's proportions
constexpr int32_t FlashScaleExactFit = 2; // aspect 1: stretched
constexpr int32_t FlashScaleNoScale = 3;  // aspect 2: the game's own size
constexpr uint8_t FlashAspectMax = 2;

// The host's argument text ("name" is passed but never read by the host).
constexpr const char* FlashHostGameName = "GameName";
constexpr const char* FlashStartErrorCaption = "错误";

class TFlashGameManager;

// What the manager does to host processes and windows. The real one starts
// NBGame, keeps its processes in one job and works on the X windows; tests
// record the calls.
class IFlashHostSystem {
public:
    virtual ~IFlashHostSystem() = default;
    // Starts the host held before it runs, joins it to the job and lets it
    // run. False (errno set) when it did not start; a host that could not join
    // the job is ended and counts as not started.
    virtual bool LaunchHost(const std::string& ArgumentText, pid_t& Pid, uint64_t& StartTime) = 0;
    // Ends a host (and what it started) through the job; nothing for a
    // process that is no longer the one started then.
    virtual void EndHost(pid_t Pid, uint64_t StartTime) = 0;
    // Stops (Stop) or continues the movie processes of the host: processes
    // of the job below it that run the engine's renderer.
    virtual void StopHostMovie(pid_t Pid, uint64_t StartTime, bool Stop) = 0;
    // Whether the process that sent a message belongs to the job.
    virtual bool IsJobProcess(pid_t Pid) = 0;
    // Window operations on the host's form window.
    virtual void ShowHostWindow(Platform::HWND Wnd, bool Show) = 0;
    virtual void SetHostParent(Platform::HWND Wnd, Platform::HWND Parent) = 0;
    virtual bool IsHostWindowVisible(Platform::HWND Wnd) = 0;
    virtual void FocusHostWindow(Platform::HWND Wnd) = 0;
    // Sends a code with its payload to the host's form window.
    virtual void Send(Platform::HWND Wnd, Platform::HWND Sender, uintptr_t Code, const void* Data,
                      uint32_t Size) = 0;
    // Tells the user that a host did not start (errno text).
    virtual void ReportStartError(int Error) = 0;
    // Ends every process that is left in the job (at the manager's end).
    virtual void EndAll() = 0;
};

// The real system: NBGame of the program folder, one job, the layer's windows.
// MainFormWindow owns the error box (0: none).
std::unique_ptr<IFlashHostSystem> CreateFlashHostSystem(std::function<Platform::HWND()> MainFormWindow = {});

class TFlashGameInfo {
public:
    TFlashGameInfo(TFlashGameManager* Manager, int64_t GameID, const std::string& MoviePath,
                   Platform::HWND ParentWindow, int BestWidth, int BestHeight);
    // Closes the game (Close).
    ~TFlashGameInfo();
    TFlashGameInfo(const TFlashGameInfo&) = delete;
    TFlashGameInfo& operator=(const TFlashGameInfo&) = delete;

    // Modes 0 to 2 are stored and sent; others are ignored. The stored mode.
    uint8_t SetAspectMode(uint8_t Mode);
    // Unless paused: 105 with 0 for mode 0, Mode + 1 for 1 and 2, else 0.
    void SendScaleMode(uint8_t Mode);
    // Unless paused: 103 or 104.
    void SetSound(bool On);
    // Unless paused: 102 with the rectangle (in the parent's client coordinates).
    void SetBounds(const Platform::TRect& Rect);
    // Resumes first when paused; then 101.
    void Reload();
    // Resumes first when paused; then the stored scale mode.
    void ReapplyScale();
    // Unless paused, when the host window is visible: it takes the keyboard focus.
    void Focus();
    void PauseFlashGameHost();
    void ResumeFlashGameHost();
    // Resumes when paused, sends 100 and reports the play time once. A host
    // that never reported its window is ended through the job.
    void Close();
    // Starts the host (at creation by the manager).
    void LaunchFlashGameHost();

    int64_t GameID() const { return FGameID; }
    const std::string& MoviePath() const { return FMoviePath; }
    Platform::HWND HostForm() const { return FHostForm; }
    void SetHostForm(Platform::HWND Wnd) { FHostForm = Wnd; }
    Platform::HWND ParentWindow() const { return FParentWindow; }
    bool Paused() const { return FPaused; }
    uint8_t AspectMode() const { return FAspectMode; }
    uint32_t StartTick() const { return FStartTick; }
    int BestWidth() const { return FBestWidth; }
    int BestHeight() const { return FBestHeight; }
    bool PlayReported() const { return FPlayReported; }
    pid_t HostProcessID() const { return FHostProcessID; }
    uint64_t HostStartTime() const { return FHostStartTime; }
    bool Launched() const { return FHostProcessID != 0; }

private:
    void Send(uintptr_t Code, const void* Data = nullptr, uint32_t Size = 0);

    TFlashGameManager* FManager;
    int64_t FGameID;
    std::string FMoviePath;
    Platform::HWND FHostForm = 0;
    Platform::HWND FParentWindow;
    bool FPaused = false;
    uint8_t FAspectMode = 0;
    uint32_t FStartTick = 0;
    int FBestWidth;
    int FBestHeight;
    bool FPlayReported = false;
    bool FClosed = false;
    pid_t FHostProcessID = 0;
    uint64_t FHostStartTime = 0;
};

class TFlashGameManager {
public:
    // System: the real one when nullptr. DisableNet: the general option that
    // keeps hosts off the network (read at each start).
    explicit TFlashGameManager(std::unique_ptr<IFlashHostSystem> System = nullptr,
                               std::function<bool()> DisableNet = {});
    // Closes every game, then ends what is left of the job.
    ~TFlashGameManager();
    TFlashGameManager(const TFlashGameManager&) = delete;
    TFlashGameManager& operator=(const TFlashGameManager&) = delete;

    // A new record (not paused, aspect 0, no host window yet), its host started.
    TFlashGameInfo* StartGame(const std::string& MoviePath, Platform::HWND ParentWnd, int BestWidth,
                              int BestHeight, int64_t GameID);
    // The first game with that id; nullptr when none.
    TFlashGameInfo* FindGame(int64_t GameID) const;
    void SetGameBounds(const Platform::TRect& Rect, int64_t GameID);
    void SetGameWindow(Platform::HWND Wnd, int64_t GameID);
    // Close of that game, then it is freed.
    void CloseGame(int64_t GameID);
    // From the last game to the first: freed (which closes it).
    void CloseAllGames();

    // Fired once per host when it is closed.
    std::function<void(TFlashGameInfo* Sender, uint32_t PlayMs, int64_t GameID)> OnGameClosed;
    // A key a host handed on (201: Escape in the movie), as it reaches the
    // manager's window after the post to itself: the client leaves full
    // screen with it.
    std::function<void(Platform::UINT Msg, Platform::WPARAM WParam, Platform::LPARAM LParam)> OnHostKey;

    // The hidden window every host reports to ("callback").
    Platform::HWND Window() const { return FWindow; }
    IFlashHostSystem& System() { return *FSystem; }
    bool NetworkDisabled() const { return FDisableNet ? FDisableNet() : true; }
    size_t GameCount() const { return FGames.size(); }

    // The window's handling of a copied-data block from SenderPid (the
    // layer's verified sender); public for the tests' recording host.
    void HandleCopyData(pid_t SenderPid, Platform::HWND SenderWnd, uintptr_t Code, const void* Data,
                        uint32_t Size);

private:
    Platform::LRESULT WndProc(Platform::UINT Msg, Platform::WPARAM WParam, Platform::LPARAM LParam);

    std::unique_ptr<IFlashHostSystem> FSystem;
    std::function<bool()> FDisableNet;
    Platform::HWND FWindow = 0;
    std::vector<std::unique_ptr<TFlashGameInfo>> FGames;
};
