#include "ufmGameFlash.h"

#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Vcl/Graphics.h"
#include "uGlobalFuncUI.h"
#include "uPexButton.h"
#include "uPexControls.h"
#include "uPexImage.h"
#include "uQXLog.h"

using namespace Platform;

namespace {
// Four states side by side in the pause image.
constexpr int kPauseImageStates = 4;
} // namespace

IFlashGameHost::~IFlashGameHost() = default;

TfmGameFlash::TfmGameFlash(TComponent* AOwner, const std::string& GameName, int64_t GameID,
                           TGameFlashServices Services)
    : TFrame(AOwner), FGameName(GameName), FGameID(GameID), FServices(std::move(Services)) {
    SetBounds(0, 0, GameFlashWidth, GameFlashHeight);
    FRedirector = new TMessageRedirector(this);
    FRedirector->SetCommonName("Frame");
    FRedirector->SetAttached(this);

    imgBack = new TPexImage(this);
    imgBack->SetName("imgBack");
    imgBack->SetParent(this);
    imgBack->SetStretch(true);
    imgBack->SetAlign(alClient);
    imgBack->SetVisible(false);

    btnPause = new TPexButton(this);
    btnPause->SetName("btnPause");
    btnPause->SetParent(this);
    btnPause->SetCursor(crHandPoint);
    btnPause->SetSkinEnabled(false);
    btnPause->SetVisible(false);
    btnPause->OnClick = [this](TObject*) {
        if (FServices.ResumeClicked) FServices.ResumeClicked(FGameID);
    };

    OnResize = [this](TObject*) {
        SendBounds();
        PlacePauseButton();
    };
}

TfmGameFlash::~TfmGameFlash() {
    OnModeChange = nullptr;
    // The application object knows whether it runs; it closes nothing otherwise.
    FHost.reset();
    if (FServices.CloseGame) FServices.CloseGame(FGameID);
    // The overlay shows images the frame owns: they go after the controls.
    imgBack->Animator().SetImage(nullptr);
    btnPause->SetImage(nullptr);
    Destroying();
}

IFlashGameHost* TfmGameFlash::Host() {
    if (!FHost && FServices.FindHost) FHost = FServices.FindHost(FGameID);
    return FHost.get();
}

void TfmGameFlash::SendBounds() {
    if (IFlashGameHost* host = Host()) host->SetBounds(Rect(0, 0, Width(), Height()));
}

void TfmGameFlash::MoveTo(TWinControl* Panel) {
    FReparenting = true;
    // The frame's own window moves with it, so the host's window inside it
    // stays where it is on the X server: it is never made again.
    SetParent(Panel);
    Host();
    FReparenting = false;
    SetAlign(alClient);
    Show();
}

bool TfmGameFlash::IsPaused() {
    IFlashGameHost* host = Host();
    return host && host->Paused();
}

int TfmGameFlash::GetScaleMode() {
    IFlashGameHost* host = Host();
    return host ? host->AspectMode() : 0;
}

int TfmGameFlash::SetScaleMode(int Mode) {
    IFlashGameHost* host = Host();
    if (!host) return Mode;
    if (Mode < 0 || Mode > 2) return host->AspectMode();
    return host->SetAspectMode(static_cast<uint8_t>(Mode));
}

void TfmGameFlash::SetSound(bool On) {
    if (IFlashGameHost* host = Host(); host && !host->Paused()) host->SetSound(On);
    FMuted = !On;
}

void TfmGameFlash::Pause() {
    IFlashGameHost* host = Host();
    if (!host) return;
    imgBack->Hide();
    // The image shows the old picture until it is given the new one.
    imgBack->Animator().SetImage(nullptr);
    // The game's last picture, dimmed, stands in for the host window.
    std::unique_ptr<TBitmap> shot = HandleAllocated() || Parent() ? CaptureWindow(Handle()) : nullptr;
    if (shot) {
        FPausePicture = std::make_unique<TGPBitmap>(shot->Image());
    } else {
        FPausePicture = std::make_unique<TGPBitmap>(std::max(1, Width()), std::max(1, Height()));
    }
    {
        TGPGraphics g(*FPausePicture);
        g.FillRectangle(TGPSolidBrush(PauseShade), TGPRect(0, 0, static_cast<int>(FPausePicture->GetWidth()),
                                                           static_cast<int>(FPausePicture->GetHeight())));
    }
    imgBack->Animator().SetImage(FPausePicture.get());
    imgBack->SetAlign(alClient);
    imgBack->BringToFront();
    imgBack->Show();
    PlacePauseButton();
    if (!host->Paused()) host->Pause();
}

void TfmGameFlash::PlacePauseButton() {
    TGPImage* source = FServices.PauseImage ? FServices.PauseImage() : nullptr;
    if (!source) return;
    btnPause->SetImage(nullptr);
    FPauseImage = source->Clone();
    btnPause->SetImage(FPauseImage.get());
    int w = PauseButtonSize, h = PauseButtonSize;
    if (FPauseImage && FPauseImage->GetWidth() > 0) {
        w = static_cast<int>(FPauseImage->GetWidth()) / kPauseImageStates;
        h = static_cast<int>(FPauseImage->GetHeight());
    }
    btnPause->SetBounds((Width() - w) / 2, (Height() - h) / 2, w, h);
    btnPause->BringToFront();
    // Only a paused game shows its button: a running host covers the frame.
    btnPause->SetVisible(imgBack->Visible());
}

void TfmGameFlash::Resume() {
    imgBack->Hide();
    btnPause->Hide();
    IFlashGameHost* host = Host();
    if (!host) return;
    host->ReapplyScale();
    SetSound(!FMuted);
    SendBounds();
}

void TfmGameFlash::Reload() {
    IFlashGameHost* host = Host();
    if (host) {
        host->Reload();
        SetSound(!FMuted);
    }
    imgBack->Hide();
    btnPause->Hide();
    SendBounds();
}

void TfmGameFlash::Focus() {
    if (IFlashGameHost* host = Host(); host && !host->Paused()) host->Focus();
}

void TfmGameFlash::SetFullScreenState(bool Value) {
    if (!OnModeChange) return;
    FIsFullScreen = Value;
    OnModeChange(this, 0, Value, FGameID);
}

void TfmGameFlash::SetDetachedState(bool Value) {
    if (!OnModeChange) return;
    FIsDetached = Value;
    OnModeChange(this, 1, Value, FGameID);
}
