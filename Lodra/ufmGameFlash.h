// The frame a Flash game's host window is embedded in: in the game's tab of
// the main window or in its own game window. It drives the game's host
// (pause with a dimmed picture of the game and a play button over it,
// resume, reload, sound, scale, focus, bounds) and asks its owner to move
// the game into full screen or its own window (OnModeChange). Freeing the
// frame ends the game's host.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Gdip/GdipImage.h"
#include "Platform/Vcl/Forms.h"
#include "uMainWindowParts.h"

class TMessageRedirector;
class TPexButton;
class TPexImage;

constexpr int GameFlashWidth = 320;
constexpr int GameFlashHeight = 240;
// Without an image the button takes this size.
constexpr int PauseButtonSize = 100;
// The dimming laid over the paused game's picture.
constexpr Platform::ARGB PauseShade = 0x70000000;

// A game's host as the frame drives it. Every call on a host that has gone
// meanwhile does nothing.
class IFlashGameHost {
public:
    virtual ~IFlashGameHost();
    virtual bool Paused() = 0;
    virtual uint8_t AspectMode() = 0;
    // Modes 0..2 are taken; the mode in force comes back.
    virtual uint8_t SetAspectMode(uint8_t Mode) = 0;
    virtual void SetSound(bool On) = 0;
    virtual void SetBounds(const Platform::TRect& Bounds) = 0;
    // Resumes a paused host, then reloads the movie.
    virtual void Reload() = 0;
    // Resumes a paused host, then sends the scale mode in force.
    virtual void ReapplyScale() = 0;
    virtual void Focus() = 0;
    virtual void Pause() = 0;
    virtual void Resume() = 0;
};

// What the frame needs of the application object.
struct TGameFlashServices {
    // The game's host while the application runs (state 1), else nullptr.
    std::function<std::unique_ptr<IFlashGameHost>(int64_t GameID)> FindHost;
    // Ends the game's host (only while the application runs).
    std::function<void(int64_t GameID)> CloseGame;
    // The application's image "ImgPause", or nullptr.
    std::function<Platform::TGPImage*()> PauseImage;
    // The pause overlay's button was clicked.
    std::function<void(int64_t GameID)> ResumeClicked;
};

class TfmGameFlash : public Platform::TFrame {
public:
    TfmGameFlash(Platform::TComponent* AOwner, const std::string& GameName, int64_t GameID,
                 TGameFlashServices Services);
    ~TfmGameFlash() override;

    const std::string& GameName() const { return FGameName; }
    int64_t GameID() const { return FGameID; }
    Platform::TCustomForm* OwnerForm() const { return FOwnerForm; }
    void SetOwnerForm(Platform::TCustomForm* Form) { FOwnerForm = Form; }
    bool IsDetached() const { return FIsDetached; }
    bool Muted() const { return FMuted; }
    bool IsFullScreen() const { return FIsFullScreen; }
    bool Reparenting() const { return FReparenting; }
    // Bound by the main window to its DetachGameTab.
    TGameModeChangeEvent OnModeChange;

    // Into Panel (nullptr: no parent), keeping the frame's window and so the
    // host window inside it; client-aligned and shown.
    void MoveTo(Platform::TWinControl* Panel);
    bool IsPaused();
    int GetScaleMode();
    int SetScaleMode(int Mode);
    void SetSound(bool On);
    void Pause();
    void Resume();
    void Reload();
    void Focus();
    void SetFullScreenState(bool Value);
    void SetDetachedState(bool Value);

    TPexImage* BackImage() const { return imgBack; }
    TPexButton* PauseButton() const { return btnPause; }
    // The dimmed picture imgBack shows while paused (nullptr before a pause).
    Platform::TGPBitmap* PausePicture() const { return FPausePicture.get(); }

private:
    IFlashGameHost* Host();
    void PlacePauseButton();
    void SendBounds();

    std::string FGameName;
    int64_t FGameID = 0;
    TGameFlashServices FServices;
    std::unique_ptr<IFlashGameHost> FHost;
    Platform::TCustomForm* FOwnerForm = nullptr;
    bool FIsDetached = false;
    bool FMuted = false;
    bool FIsFullScreen = false;
    bool FReparenting = false;
    TPexImage* imgBack = nullptr;
    TPexButton* btnPause = nullptr;
    TMessageRedirector* FRedirector = nullptr;
    std::unique_ptr<Platform::TGPImage> FPauseImage; // the private clone of "ImgPause"
    std::unique_ptr<Platform::TGPBitmap> FPausePicture;
};
