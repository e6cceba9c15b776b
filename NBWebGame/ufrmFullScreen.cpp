#include "NBWebGame/ufrmFullScreen.h"

#include <utility>

#include "Platform/Vcl/Messages.h"
#include "uPexButton.h"
#include "uPexForm.h"
#include "uPexPanel.h"

using namespace Platform;

namespace NBWebGame {

namespace {

constexpr int ToolButtonHeight = 26;
// The skin's look of the window, under its own name when the skin has one.
constexpr const char* FullScreenCommonName = "Frame";

} // namespace

TfrmFullScreen::TfrmFullScreen(TComponent* AOwner) : TForm(AOwner) {
    SetName("frmFullScreen");
    SetBorderStyle(bsNone);
    SetPosition(poDesigned);
    SetKeyPreview(true);

    pnlTools = new TPexPanel(this);
    pnlTools->SetName("pnlTools");
    pnlTools->SetParent(this);
    pnlTools->SetAlign(alBottom);
    pnlTools->SetHeight(FullScreenToolsHeight);
    pnlWeb = new TWinControl(this);
    pnlWeb->SetName("pnlWeb");
    pnlWeb->SetParent(this);
    pnlWeb->SetAlign(alClient);

    int left = FullScreenToolButtonGap;
    const int top = (FullScreenToolsHeight - ToolButtonHeight) / 2;
    const auto place = [&](auto* Button, const char* Name, const char* Caption) {
        Button->SetName(Name);
        Button->SetParent(pnlTools);
        Button->SetBounds(left, top, FullScreenToolButtonWidth, ToolButtonHeight);
        Button->SetWideCaption(Caption);
        Button->SetHint(Caption);
        Button->SetShowHint(true);
        left += FullScreenToolButtonWidth + FullScreenToolButtonGap;
    };
    btnFullScreen = new TPexCheckButton(this);
    place(btnFullScreen, "btnFullScreen", "退出全屏模式");
    btnFullScreen->SetChecked(true);
    btnFullScreen->OnClick = [this](TObject*) { Close(); };
    btnSnapshoot = new TPexButton(this);
    place(btnSnapshoot, "btnSnapshoot", "游戏截屏");
    btnFavorite = new TPexButton(this);
    place(btnFavorite, "btnFavorite", "收藏游戏");
    btnMute = new TPexCheckButton(this);
    place(btnMute, "btnMute", "游戏静音");
    btnRefresh = new TPexButton(this);
    place(btnRefresh, "btnRefresh", "刷新");

    OnKeyDown = [this](TObject*, uint16_t& Key, TShiftState) {
        if (Key == VK_ESCAPE) Close();
    };
    OnClose = [this](TObject*, TCloseAction& Action) {
        Action = caFree;
        // Once only, and the handler may forget this window meanwhile.
        const auto closing = std::move(OnClosing);
        OnClosing = nullptr;
        if (closing) closing(*this);
    };
    // The skinned frame carries the skin to the tool bar and its buttons.
    TPexForm* frame = AttachSkinnedFrame(this, FullScreenCommonName);
    frame->SetCanMove(false);
    frame->SetShowIcon(false);
    frame->SetShowClose(false);
    frame->SetShowCaption(false);
    frame->SetExcludePadding(false);
}

TfrmFullScreen::~TfrmFullScreen() {
    Destroying();
    if (OnGone) OnGone(*this);
}

} // namespace NBWebGame
