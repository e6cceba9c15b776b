// The web pop-up: a small skinned tool window that shows one page (the
// advertising pop-up). It is placed outside the desktop until its page has
// loaded, so that a page that fails is never seen; 3000 ms after the page
// loaded it moves into the bottom right corner of the work area, and it
// closes after its show time. At most one exists; it never takes the focus.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/Vcl/ExtCtrls.h"
#include "Platform/Vcl/Forms.h"

class TfmWeb;
class TPexForm;

constexpr const char* WebPopupCaption = "提示";
// How long after its page has loaded the pop-up moves into view.
constexpr uint32_t WebPopupMoveDelayMs = 3000;
// How far outside the desktop it waits for its page.
constexpr int WebPopupOutsideGap = 10;
constexpr const char* WebPopupCommonName = "Frame";

class TfrmWebPopup : public Platform::TForm {
public:
    explicit TfrmWebPopup(Platform::TComponent* AOwner);
    ~TfrmWebPopup() override;

    // Places the pop-up outside the desktop at the page size plus its
    // paddings, shows it on top without activating it and loads Address.
    void Popup(const std::string& Address, int Width, int Height, uint32_t ShowTimeMs);

    TfmWeb* Web() const { return FWeb; }
    TPexForm* PexForm() const { return FPexForm; }
    Platform::TTimer* tmr1 = nullptr;
    uint32_t ShowTime() const { return FShowTime; }
    // Whether it has moved into view.
    bool Moved() const { return FPhase == TPhase::Shown; }

protected:
    void CreateParams(Platform::TCreateParams& Params) override;

private:
    enum class TPhase { Loading, Waiting, Shown };
    void PageLoaded(bool Failed);
    void tmr1Timer();
    void MoveIntoView();

    TfmWeb* FWeb = nullptr;
    TPexForm* FPexForm = nullptr;
    uint32_t FShowTime = 0;
    TPhase FPhase = TPhase::Loading;
};

// Shows Address in the pop-up (made when there is none), Width x Height,
// closed ShowTimeMs after it moved into view (0: not by itself).
void ShowWebPopup(const std::string& Address, int Width, int Height, uint32_t ShowTimeMs);
// Frees the pop-up when there is one (later, from the loop; safe during its own close).
void CloseWebPopup();
// The pop-up, or nullptr.
TfrmWebPopup* WebPopup();
