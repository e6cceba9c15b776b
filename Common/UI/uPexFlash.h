// TPexFlashControl: a windowless skinned control that shows a Flash movie
// inside a skinned window. The movie plays in the layer's Flash player (a
// web view that lies over the control's area, transparent where the movie
// draws nothing, so the skin underneath shows through); the player is made
// only when a movie is first loaded or played, so that owners may keep a
// hidden control at no cost. Movies come from a resource of the program or
// from a file; compressed ("CWS") movies are inflated here first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Base/Classes.h"
#include "Platform/Flash/FlashPlayer.h"
#include "uFlashInfo.h"
#include "uPexControls.h"

using TFlashEvent = std::function<void(Platform::TObject* Sender, int IntValue)>;
using TFSCommandEvent =
    std::function<void(Platform::TObject* Sender, const std::string& Command, const std::string& Args)>;
using TFlashCallEvent = std::function<void(Platform::TObject* Sender, const std::string& Request)>;
using TFlashHitTest = std::function<void(Platform::TObject* Sender, int X, int Y, bool& IsMe)>;

class TPexFlashControl : public TPexControl {
public:
    explicit TPexFlashControl(Platform::TComponent* AOwner);
    ~TPexFlashControl() override;

    // Rect (control-independent, in the parent's client coordinates) is
    // invalidated in the parent, within the control's bounds; nullptr: the
    // whole parent. OnInvalidate, when assigned, is called instead.
    virtual void InvalidateRect(const Platform::TRect* Rect, bool Erase);
    // Rgn in the parent's client coordinates; nullptr: the whole parent.
    virtual void InvalidateRgn(const Platform::TRgn* Rgn, bool Erase);
    // Stops the movie and ends its in-place activity: the control shows
    // nothing until the movie is played again.
    virtual void StopMovie();

    // The player, made on the first call; nullptr when it cannot be made
    // (CreateError says why), and then it is not tried again.
    Platform::TFlashPlayer* GetFlashInterface();
    // From the resource NameOrFile of type ResType (ResType not empty; no
    // file is tried then) or from the file NameOrFile. Stops the movie
    // first. False when the resource or file is not there or no player can
    // be made; the player is made only when there are movie bytes to load.
    bool LoadMovie(const std::string& NameOrFile, const std::string& ResType);
    // The movie at the stream's position. False without a player or when
    // the bytes cannot be a movie (fewer than 8, a declared length below 8).
    // Raises uFlashInfo::EZDecompressionError for a corrupt "CWS" movie and
    // for one that claims more than kSwfMaxMovieLength, before inflating it.
    // The player is made only once the bytes are read.
    bool LoadMovieFromStream(Platform::TStream& Stream);
    // Scale "exact fit", transparent, then plays the loaded movie; nothing
    // while playing or before a movie was loaded (no player is made here).
    void PlayMovie();
    bool Playing() const;

    const TSWFHeader& MovieHeader() const { return FMovieHeader; }
    bool Windowless() const { return FWindowless; }
    bool CreateTried() const { return FCreateTried; }
    // Why the player could not be made ("no pinned Ruffle files", ...), else "".
    const std::string& CreateError() const { return FCreateError; }
    // Whether the control is in place: it shows its movie (from PlayMovie to StopMovie).
    bool InPlaceActive() const { return FInPlaceActive; }

    bool AllowKeyEvents() const { return FAllowKeyEvents; }
    void SetAllowKeyEvents(bool value) { FAllowKeyEvents = value; }
    // False also lets hit tests through the control.
    bool AllowMouseEvents() const { return FAllowMouseEvents; }
    void SetAllowMouseEvents(bool value) { FAllowMouseEvents = value; }

    TFlashEvent OnReadyStateChange;
    // Percent of the movie loaded.
    TFlashEvent OnProgress;
    TFSCommandEvent OnFSCommand;
    // Kept for owners; the player here has no call-out to its container
    // (a movie's ExternalInterface calls reach page script), so it never runs.
    TFlashCallEvent OnFlashCall;
    // Decides hit tests and which mouse messages reach the movie (X, Y in
    // the control's coordinates).
    TFlashHitTest OnHitTest;
    // Replaces the control's own invalidation.
    Platform::TNotifyEvent OnInvalidate;
    Platform::TKeyEvent OnKeyDown;
    Platform::TKeyPressEvent OnKeyPress;
    Platform::TKeyEvent OnKeyUp;

protected:
    void WndProc(Platform::TMessage& Message) override;
    void Paint(Platform::TGPGraphics& G) override;

private:
    void SetInPlaceActive(bool Value);
    void ApplyColor();
    bool OfferToPlayer(Platform::TMessage& Message);
    void KeyEvent(Platform::TMessage& Message);

    std::unique_ptr<Platform::TFlashPlayer> FPlayer;
    bool FCreateTried = false;
    std::string FCreateError;
    bool FWindowless = false;
    bool FInPlaceActive = false;
    bool FAllowKeyEvents = false;
    bool FAllowMouseEvents = false;
    TSWFHeader FMovieHeader;
};
