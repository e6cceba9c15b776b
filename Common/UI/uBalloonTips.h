// The balloon tip: a drawn speech balloon (a translucent rounded box with a
// pointed tail, an optional title band, wrapped body text and a close
// button) in a non-activating pop-up window whose tail tip points at a
// screen position next to an owner window. It follows the owner when the
// owner moves or is resized (through an event filter on the owner's widget)
// and closes itself after a time. One balloon exists at a time, through
// ShowBalloonTip and HideBalloonTip.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Gdip/GdipTypes.h"
#include "Platform/Vcl/Graphics.h"
#include "Platform/Vcl/VclTypes.h"
#include "Platform/Win/WinTypes.h"

class QWidget;

// Where the tail sits, and so where the balloon stands from its tip.
constexpr int kTailBottomLeft = 0;
constexpr int kTailBottomRight = 1;
constexpr int kTailTopLeft = 2;
constexpr int kTailTopRight = 3;
constexpr int kTailLeft = 4;
constexpr int kTailRight = 5;

// Options: follow the owner's width changes, its height changes.
constexpr int kBalloonFollowWidth = 4;
constexpr int kBalloonFollowHeight = 8;

// The picture of the close button, in the program folder.
inline constexpr const char* kTipsCloseBtnImage = "Images/TipsCloseBtn.png";

class TBalloonTips {
public:
    TBalloonTips();
    // Closes the balloon (its window goes at once).
    ~TBalloonTips();
    TBalloonTips(const TBalloonTips&) = delete;
    TBalloonTips& operator=(const TBalloonTips&) = delete;

    // Shows the balloon with its tail tip at (X, Y) (screen) next to Owner,
    // a windowed control of this process that it follows (0, or a handle
    // that names no such window: not followed). A window of this object that
    // is still open is closed first.
    void Show(int X, int Y, Platform::HWND Owner);
    // Closes the window (the owner is no longer followed); the object stays.
    void Close();
    // Whether the balloon window exists (it may close by itself: timer, click, owner gone).
    bool WindowOpen() const;
    // The balloon window while it exists, for the layer and tests.
    QWidget* Window() const;

    // Whether the window is shaped (no compositing manager runs) rather than translucent.
    bool Shaped() const;

    // The content size (W, H) as measured from the text, title and margins.
    Platform::TSize MeasureContent() const;
    // The content size for a body text that measures TextWidth x TextHeight.
    static Platform::TSize ContentSizeFor(float TextWidth, float TextHeight, bool HasTitle,
                                          const Platform::TRect& InnerMargins, int TitleHeight,
                                          int MinContentWidth);

    // --- What the balloon shows (set before Show).
    const std::string& Title() const { return FTitle; }
    void SetTitle(const std::string& Value) { FTitle = Value; }
    // The body, split into lines at CR, LF or CR LF.
    const std::vector<std::string>& Lines() const { return FLines; }
    void SetText(const std::string& Value);
    std::string Text() const;
    // Milliseconds; 0 or less: the balloon stays.
    int AutoCloseTime() const { return FAutoCloseTime; }
    void SetAutoCloseTime(int Value) { FAutoCloseTime = Value; }
    int TailPosition() const { return FTailPosition; }
    void SetTailPosition(int Value) { FTailPosition = Value; }
    int Options() const { return FOptions; }
    void SetOptions(int Value) { FOptions = Value; }
    int MaxTextWidth() const { return FMaxTextWidth; }
    void SetMaxTextWidth(int Value) { FMaxTextWidth = Value; }
    bool ShowCloseButton() const { return FShowCloseButton; }
    void SetShowCloseButton(bool Value) { FShowCloseButton = Value; }
    Platform::ARGB BackColor() const { return FBackColor; }
    void SetBackColor(Platform::ARGB Value) { FBackColor = Value; }
    Platform::ARGB BorderColor() const { return FBorderColor; }
    void SetBorderColor(Platform::ARGB Value) { FBorderColor = Value; }
    Platform::ARGB TitleTextColor() const { return FTitleTextColor; }
    void SetTitleTextColor(Platform::ARGB Value) { FTitleTextColor = Value; }
    Platform::ARGB TitleBackColor() const { return FTitleBackColor; }
    void SetTitleBackColor(Platform::ARGB Value) { FTitleBackColor = Value; }
    Platform::ARGB BodyTextColor() const { return FBodyTextColor; }
    void SetBodyTextColor(Platform::ARGB Value) { FBodyTextColor = Value; }
    // Left, top, right, bottom: between the balloon's edge and the body.
    const Platform::TRect& OuterMargins() const { return FOuterMargins; }
    void SetOuterMargins(const Platform::TRect& Value) { FOuterMargins = Value; }
    // Left, top, right, bottom: around the text inside the body.
    const Platform::TRect& InnerMargins() const { return FInnerMargins; }
    void SetInnerMargins(const Platform::TRect& Value) { FInnerMargins = Value; }
    int TailOffset() const { return FTailOffset; }
    void SetTailOffset(int Value) { FTailOffset = Value; }
    int TailWidth() const { return FTailWidth; }
    void SetTailWidth(int Value) { FTailWidth = Value; }
    int TailHeight() const { return FTailHeight; }
    void SetTailHeight(int Value) { FTailHeight = Value; }
    int TitleHeight() const { return FTitleHeight; }
    void SetTitleHeight(int Value) { FTitleHeight = Value; }
    int MinContentWidth() const { return FMinContentWidth; }
    void SetMinContentWidth(int Value) { FMinContentWidth = Value; }
    const Platform::TFont& TitleFont() const { return FTitleFont; }
    Platform::TFont& TitleFont() { return FTitleFont; }
    const Platform::TFont& BodyFont() const { return FBodyFont; }
    Platform::TFont& BodyFont() { return FBodyFont; }

    // --- Geometry of the shown balloon.
    // Screen rectangle of the window.
    const Platform::TRect& WindowRect() const { return FWindowRect; }
    // In window coordinates.
    const Platform::TRect& BodyRect() const { return FBodyRect; }
    // In window coordinates; empty when the close button's picture does not load.
    const Platform::TRect& CloseButtonRect() const { return FCloseRect; }
    // The balloon's top-left relative to the owner's client origin.
    const Platform::TPoint& Anchor() const { return FAnchor; }
    Platform::HWND Owner() const { return FOwner; }

    // The window rectangle (screen) of a balloon of Content size whose tail
    // tip lies at (X, Y), and its body rectangle (window coordinates).
    static void Layout(const Platform::TSize& Content, int X, int Y, int TailPosition,
                       const Platform::TRect& OuterMargins, int TailOffset, int TailHeight,
                       Platform::TRect& WindowRect, Platform::TRect& BodyRect);

private:
    class TWindow;
    class TOwnerFilter;
    friend class TWindow;
    friend class TOwnerFilter;

    void DrawPicture();
    void OwnerChanged(bool Resized);
    void WindowGone();
    void Click(const Platform::TPoint& Pos);
    // Hides the window now and closes it once the caller's handler is over.
    void PostClose();

    std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
    bool FClosing = false;
    std::unique_ptr<TWindow> FWindow;
    std::unique_ptr<TOwnerFilter> FOwnerFilter;
    Platform::HWND FOwner = 0;
    std::string FTitle;
    std::vector<std::string> FLines;
    int FAutoCloseTime = 0;
    int FTailPosition = kTailBottomLeft;
    Platform::TRect FOuterMargins{3, 3, 3, 3};
    Platform::TRect FInnerMargins{3, 3, 3, 3};
    int FTailOffset = 20;
    int FTailWidth = 20;
    int FTailHeight = 20;
    Platform::ARGB FBackColor = 0xAAFCFE84;
    Platform::ARGB FBorderColor = 0xFF000000;
    int FTitleHeight = 22;
    Platform::ARGB FTitleBackColor = 0xAA232244;
    Platform::ARGB FTitleTextColor = 0xFFFFFFFF;
    Platform::TFont FTitleFont;
    Platform::TFont FBodyFont;
    Platform::ARGB FBodyTextColor = 0xFE111111;
    int FMinContentWidth = 200;
    int FMaxTextWidth = 400;
    bool FShowCloseButton = true;
    int FOptions = 3;
    Platform::TRect FWindowRect;
    Platform::TRect FBodyRect;
    Platform::TRect FCloseRect;
    Platform::TPoint FAnchor;
    // The owner's client size when last seen.
    Platform::TSize FOwnerClientSize;
};

// Frees the current balloon and shows a new one with these values (the
// others keep the object's defaults).
void ShowBalloonTip(int X, int Y, Platform::HWND Owner, int TailPosition, const std::string& Text,
                    const std::string& Title, int Options = 3, int AutoCloseTime = 0, int MaxTextWidth = 400,
                    Platform::ARGB BackColor = 0xAAFCFE84, Platform::ARGB TitleTextColor = 0xFFFFFFFF,
                    Platform::ARGB TitleBackColor = 0xAA232244);
// Frees the current balloon, if any.
void HideBalloonTip();
// The current balloon (nullptr when none).
TBalloonTips* CurrentBalloonTip();
