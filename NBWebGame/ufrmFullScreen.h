// The full-screen window of the player's frame: a borderless window over
// the whole of the frame's monitor, with the current page's window moved
// into its page area and a tool bar at the bottom. Escape, or its first
// button, closes it; the page's window then goes back into its tab. It
// frees itself when closed.
#pragma once

#include <functional>

#include "Platform/Vcl/Forms.h"

class TPexButton;
class TPexCheckButton;
class TPexPanel;

namespace NBWebGame {

constexpr int FullScreenToolsHeight = 48;
// The tool bar's buttons, from its left edge.
constexpr int FullScreenToolButtonWidth = 96;
constexpr int FullScreenToolButtonGap = 8;

class TfrmFullScreen : public Platform::TForm {
public:
    explicit TfrmFullScreen(Platform::TComponent* AOwner);
    ~TfrmFullScreen() override;

    TPexPanel* pnlTools = nullptr;
    Platform::TWinControl* pnlWeb = nullptr;
    TPexCheckButton* btnFullScreen = nullptr;
    TPexButton* btnSnapshoot = nullptr;
    TPexButton* btnFavorite = nullptr;
    TPexCheckButton* btnMute = nullptr;
    TPexButton* btnRefresh = nullptr;

    // While the window closes (before it is freed): the page goes back.
    std::function<void(TfrmFullScreen& Window)> OnClosing;
    // When it is freed.
    std::function<void(TfrmFullScreen& Window)> OnGone;
};

} // namespace NBWebGame
