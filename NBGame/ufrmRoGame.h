// TfrmRoGame, the Flash game host's one form: a child window of the client's
// game frame (another process's X window) that plays the game's movie and
// obeys the client's copied-data codes (100 to 111), and reports its window
// (200) and the Escape key (201) to the client's Flash manager.
//
// The movie plays in the layer's Flash player, a web view: Qt's widgets live
// on the main thread, so TFlashThread keeps the interface of a Flash thread
// (SetMovie, AttachFlash, DetachFlash, its messages 1280 to 1282) but runs
// its work as queued calls on the main thread. The movie itself runs in the
// web engine's renderer processes, which the client stops to pause the game
// while this process goes on answering.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

#include "NBGame/uHostSwitches.h"
#include "Platform/Gdip/GdiTypes.h"
#include "Platform/Vcl/Controls.h"
#include "Platform/Vcl/EscapeKeyFilter.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Win/WinTypes.h"

namespace Platform {
class TFlashPlayer;
class TTimer;
} // namespace Platform

namespace NBGame {

constexpr const char* RoGameFormName = "frmRoGame";
constexpr const char* RoGameCaption = "frmRoGame";
constexpr int RoGameClientWidth = 718;
constexpr int RoGameClientHeight = 496;
// How often the form looks whether its parent window is still there.
constexpr uint32_t KillSelfIntervalMs = 1000;
// Sends to the client give up after this long: a hung client does not hang the host.
constexpr uint32_t HostSendTimeoutMs = 5000;
// What the form answers for a code it took.
constexpr Platform::LRESULT CodeTaken = 1;

// Messages of the Flash thread (wParam as given).
constexpr Platform::UINT fmReload = 1280;
constexpr Platform::UINT fmSetScaleMode = 1281;
constexpr Platform::UINT fmFocus = 1282;

// The movie's scale modes as the client sends them (105).
constexpr int32_t ScaleShowAll = 0;
constexpr int32_t ScaleExactFit = 2;
constexpr int32_t ScaleNoScale = 3;

// The largest W x H of proportions BW : BH inside W x H (all above 0).
void FitProportions(int BW, int BH, int& W, int& H);
// Where the movie's panel goes on a form of FormW x FormH: fitted and
// centred (mode 0, when all sizes are above 0), the best size centred
// (mode 3; the offsets may be negative), else the whole form.
Platform::TRect LayoutMovieRect(int FormW, int FormH, int BestW, int BestH, int32_t ScaleMode);

// The Flash control: a windowed control holding the layer's Flash player.
// Its window survives re-parenting; it is destroyed only while
// AllowDestroyHandle is set.
class TShockwaveFlashHelper : public Platform::TWinControl {
public:
    explicit TShockwaveFlashHelper(Platform::TComponent* AOwner);
    ~TShockwaveFlashHelper() override;

    bool AllowDestroyHandle = true;

    // The movie file: its bytes go into the player (an empty path unloads).
    // False when the file cannot be read.
    bool SetMovie(const std::string& Path);
    const std::string& Movie() const { return FMovie; }
    void SetScaleMode(int32_t Mode);
    int32_t ScaleMode() const { return FScaleMode; }
    // Kept for the callers: the movie always comes from its file here.
    void SetEmbedMovie(bool Value) { FEmbedMovie = Value; }
    bool EmbedMovie() const { return FEmbedMovie; }
    void Play();
    void SetSoundOn(bool On);
    void SetNetworkOn(bool On);
    // The page counts as visible while the control shows.
    void KeepPageVisible();
    // The player; nullptr when it could not be made (no Ruffle files).
    Platform::TFlashPlayer* Player() const { return FPlayer.get(); }

protected:
    void DestroyWnd() override;

private:
    void EnsurePlayer();

    std::unique_ptr<Platform::TFlashPlayer> FPlayer;
    std::string FMovie;
    int32_t FScaleMode = 0;
    bool FEmbedMovie = true;
    bool FPlayerFailed = false;
};

// The Flash thread's interface over queued calls on the main thread.
class TFlashThread {
public:
    // The control (no parent yet, scale mode 0) for Panel.
    explicit TFlashThread(Platform::TWinControl* Panel);
    ~TFlashThread();
    TFlashThread(const TFlashThread&) = delete;
    TFlashThread& operator=(const TFlashThread&) = delete;

    // Path stored; the control goes into the panel, hidden, with the movie.
    void SetMovie(const std::string& Path);
    // Once: AttachFlash, then the thread's work (Play) starts.
    void StartFlashThread();
    // Into the panel, client-aligned, shown and focused when it can be.
    void AttachFlash();
    // Hidden and out of the panel.
    void DetachFlash();
    // PostThreadMessage: the message is handled after what is queued now.
    void PostMessage(Platform::UINT Msg, Platform::WPARAM WParam);

    TShockwaveFlashHelper* Control() const { return FControl; }
    bool Started() const { return FStarted; }

private:
    Platform::LRESULT Handle(Platform::UINT Msg, Platform::WPARAM WParam);

    Platform::TWinControl* FPanel;
    TShockwaveFlashHelper* FControl;
    std::string FPath;
    Platform::HWND FQueue = 0;
    bool FStarted = false;
};

class TfrmRoGame : public Platform::TForm {
public:
    TfrmRoGame(Platform::TComponent* AOwner, const THostArguments& Arguments);
    ~TfrmRoGame() override;

    // Places the movie's panel for the form's size and the scale mode.
    void LayoutMovie();

    int32_t ScaleMode() const { return FScaleMode; }
    TFlashThread* FlashThread() const { return FFlashThread.get(); }
    const THostArguments& Arguments() const { return FArguments; }

    Platform::TWinControl* pnlMain = nullptr;
    Platform::TTimer* tmrKillSelf = nullptr;

protected:
    void CreateWnd() override;

private:
    void FormCreate();
    void FormShow();
    void FormDestroy();
    void CopyData(Platform::TMessage& Message);
    bool TakeCode(uintptr_t Code, const void* Data, uint32_t Size);
    void KillSelfTimer();
    void SendEscape();
    void Embed();

    THostArguments FArguments;
    std::unique_ptr<TFlashThread> FFlashThread;
    int32_t FScaleMode = 0;
    bool FFirstShown = false;
    bool FClosing = false;
    pid_t FClientPid = 0;
    int FDestroyWatch = 0;
    std::unique_ptr<Platform::TEscapeKeyFilter> FKeyFilter;
};

} // namespace NBGame
