// How hints and short messages appear: TPexHintWindow, the application's
// hint window class, shows every hint of the class library through one
// process-wide TPexToolTip; PopupTip and PopupTipAtWindow show a balloon
// message and wait until it has gone (its interval, its close button, a
// click or a key, or a quit request, which they pass on).
//
// InitializeHintWindow makes the process-wide tool tip and hint adaptor and
// makes TPexHintWindow the application's hint window class (the program
// calls it once its Qt application exists); FinalizeHintWindow frees them.
#pragma once

#include <string>
#include <string_view>

#include "Platform/Vcl/Forms.h"
#include "uPexHintAdaptor.h"
#include "uPexToolTip.h"

class TPexHintWindow : public Platform::THintWindow {
public:
    explicit TPexHintWindow(Platform::TComponent* AOwner);

    Platform::TRect CalcHintRect(int MaxWidth, const std::string& Hint) override;
    // Shows the text through the global tool tip at Rect's top-left; the
    // same text at the same place shows once.
    void ActivateHint(const Platform::TRect& Rect, const std::string& Hint) override;
    // What the global tool tip answers, so that a tip of PopupTip is not
    // hidden by the hint timing.
    bool ShouldHideHint() const;

    // The settings of the hints it shows.
    bool Balloon = false;
    int Interval = 2000;
    bool Absolute = false;
    std::string Title;
    bool Center = false;
    bool Transparent = false;

private:
    Platform::TPoint FLastPos{-1, -1};
};

void InitializeHintWindow();
void FinalizeHintWindow();
// The process-wide tool tip and hint adaptor (made on first use when
// InitializeHintWindow has not run).
TPexToolTip& GlobalToolTip();
TPexHintAdaptor& GlobalHintAdaptor();
// Whether the local loop of PopupTip is running.
bool TipLoopRunning();

// PopupTip's flags: where the point is taken from and how the tip sits at it.
constexpr int kTipFlagCenter = 0x02;
constexpr int kTipFlagAbsolute = 0x80;

// Shows the balloon at (X, Y) and returns once it has gone. Returns false
// when a quit request ended the wait (the request stays for the program's
// own loop), so that a caller can leave at once.
bool PopupTip(int X, int Y, const std::string& Text, const std::string& Title, int Interval, TTipIcon Icon,
              int Flags);
// The same at the centre of the window; false also for a window that is gone.
bool PopupTipAtWindow(Platform::HWND Window, const std::string& Text, const std::string& Title, int Interval,
                      TTipIcon Icon, int Flags);

// A hint text as shown: a leading UTF-8 signature is dropped; bytes from an
// 8-bit source (a skin file or a server text read as such) are GBK, any
// other text is UTF-8 already.
std::string HintTextToUtf8(std::string_view Text, bool EightBitSource);
