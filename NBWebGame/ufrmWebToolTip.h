// The tip window the frame shows at its first show in a run, at the bottom
// right of its page area: a skinned picture with a close button and
// "下次不再提示". One at a time, owned by the application; it frees itself
// when closed.
#pragma once

#include <functional>

#include "Platform/Vcl/Forms.h"

class TPexButton;
class TPexCheckButton;
class TPexForm;

namespace NBWebGame {

constexpr int WebToolTipWidth = 267;
constexpr int WebToolTipHeight = 179;
// From this many shows on, closing the tip ends the tips.
constexpr int WebToolTipLastTime = 6;

class TfrmWebToolTip : public Platform::TForm {
public:
    explicit TfrmWebToolTip(Platform::TComponent* AOwner);
    ~TfrmWebToolTip() override;

    TPexButton* btnClose = nullptr;
    TPexCheckButton* btnNotTip = nullptr;
    TPexForm* PexForm = nullptr;

    // The close button was clicked: whether "下次不再提示" was ticked.
    std::function<void(bool NoMoreTips)> OnCloseClick;
};

// The tip window until it closes; nullptr before and after.
TfrmWebToolTip* WebToolTipWindow();

} // namespace NBWebGame
