// The Flash control of this system: a Flash movie played by the pinned
// Ruffle player inside a web view. The view, its page, the Ruffle files and
// the movie bytes all come from one custom scheme served by this process
// (never from file: or the network), in one off-the-record web profile
// shared by every player of the process. The page cannot be navigated away
// and opens no windows; what the movie sends with FSCommand reaches the
// owner through OnFSCommand.
//
// A header free of Qt's own (whose keyword macros clash with the system's
// names); everything runs on the main thread, with a QApplication.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Vcl/Messages.h"

class QWidget;

namespace Platform {

// Registers the scheme the Flash players are served from, and prepares the
// web engine as PrepareWebEngine does. Web schemes can only be
// registered before the QApplication exists, so every program and test
// program that may show a Flash movie calls this first thing in main (or
// from a static initialiser). Calling it again does nothing.
void RegisterFlashSchemes();
// True once RegisterFlashSchemes ran.
bool FlashSchemesRegistered();

// What a player answers when the Ruffle files are not where the build puts them.
inline constexpr const char* kFlashNoPlayerFiles = "no pinned Ruffle files";

// The folder of the Ruffle files: "Flash/ruffle/" in the program folder
// unless tests point it elsewhere (an empty string restores it). With "/".
std::string FlashPlayerDir();
void SetFlashPlayerDirForTesting(const std::string& dir);
// "" when the folder holds the player (ruffle.js and its .wasm), else kFlashNoPlayerFiles.
std::string FlashPlayerMissing();

// The movie's scale modes, numbered as the Flash control numbers them.
enum TFlashScaleMode {
    fsmShowAll = 0,  // the whole movie, proportions kept
    fsmNoBorder = 1, // fills the view, proportions kept, edges cut
    fsmExactFit = 2, // fills the view, stretched
    fsmNoScale = 3   // the movie's own size
};

// The player's states in the Flash control's numbers.
constexpr int kFlashReadyLoading = 0;
constexpr int kFlashReadyComplete = 4;

// How many web views the Flash players of this process hold now.
int FlashViewCount();

class TFlashPlayer {
public:
    // Makes the web view, as a child filling Host, and starts loading the
    // player page. Raises Exception(kFlashNoPlayerFiles) when the Ruffle
    // files are missing, and Exception when the schemes were not
    // registered before the application.
    explicit TFlashPlayer(QWidget* Host);
    ~TFlashPlayer();
    TFlashPlayer(const TFlashPlayer&) = delete;
    TFlashPlayer& operator=(const TFlashPlayer&) = delete;

    // Puts the movie in (the old one goes); it plays once Play is called.
    // An empty movie unloads. The page loads it as soon as it is ready.
    void LoadMovie(std::vector<uint8_t> Movie);
    bool HasMovie() const;
    void Play();
    void Stop();
    // What was asked last: Play until Stop or a new movie.
    bool Playing() const;

    // A change of the scale mode while a movie is in reloads it with the new mode.
    void SetScaleMode(TFlashScaleMode Mode);
    TFlashScaleMode ScaleMode() const;
    // Transparent: what lies under the view shows where the movie draws
    // nothing (no stage background). Otherwise the view is filled with the
    // movie's stage colour (the background colour, RGB, until the movie
    // names one). Turning transparent after an opaque page was shown makes
    // the page anew, and the movie loads again.
    void SetTransparent(bool Value);
    bool Transparent() const;
    void SetBackgroundColor(uint32_t Rgb);
    // The sound switch: the page is muted while it is off.
    void SetSoundOn(bool Value);
    bool SoundOn() const;
    // The network switch: while it is off, every request of the page to
    // anything but the player's own scheme is blocked.
    void SetNetworkOn(bool Value);
    bool NetworkOn() const;

    // The page and Ruffle are loaded, and the movie (when there is one) has
    // reported its size: what tests and owners wait for.
    bool PageReady() const;
    bool MovieReady() const;

    // Hands a window message to the movie, as a windowless object takes it
    // from its site: mouse messages ($0200-$020A; coordinates in the view,
    // the wheel's on the screen) and key messages ($0100-$0109). False when
    // no movie is in or the player takes no such message. For a view inside
    // a windowless control, which Qt hands no input of its own.
    bool OnWindowMessage(UINT Msg, WPARAM WParam, LPARAM LParam, LRESULT& Result);

    // The web view (a QWebEngineView), for owners that grab it or reach its
    // page; it may be made anew (a change to transparent), so do not keep it.
    QWidget* View() const;
    // Shows or hides the view (shown at first).
    void SetVisible(bool Value);
    bool Visible() const;

    std::function<void(const std::string& Command, const std::string& Args)> OnFSCommand;
    // kFlashReadyLoading when a movie starts loading, kFlashReadyComplete once it is in.
    std::function<void(int State)> OnReadyStateChange;
    // 0 at the start of a movie's load, 100 once it is in.
    std::function<void(int Percent)> OnProgress;
    // A movie that failed to load or a player that failed: its message.
    std::function<void(const std::string& Message)> OnError;

    class TImpl;

private:
    std::unique_ptr<TImpl> FImpl;
};

} // namespace Platform
