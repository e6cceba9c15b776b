// The windowless skinned labels: TPexCustomLabel (caption, font and a string
// format of its own), TPexLabel (a caption in the skin's colour with an
// accelerator for a focus control) and TPexScrollLabel, the animated caption:
// a caption too long for its box scrolls back and forth, and a caption change
// can push the old text out upwards or cross-fade it with the new one,
// optionally glowing or with a shadow. Its timing follows GetTickCount.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Vcl/ExtCtrls.h"
#include "uPexControls.h"

class TPexCustomLabel : public TPexControl {
public:
    explicit TPexCustomLabel(Platform::TComponent* AOwner);
    ~TPexCustomLabel() override;

    // The writer of Caption: when it differs, store, repaint and size.
    virtual void SetCaption(const std::string& Text);
    void AdjustSize() override;

    const Platform::TGPStringFormat& StringFormat() const { return *FFormat; }
    Platform::TStringAlignment Alignment() const { return FFormat->GetAlignment(); }
    void SetAlignment(Platform::TStringAlignment Value);

protected:
    // The size the caption needs (before the padding of AdjustSize).
    virtual Platform::TGPSizeF CaptionSize();

    std::unique_ptr<Platform::TGPStringFormat> FFormat;
};

using TOnPaintEvent = std::function<void(Platform::TObject* Sender, Platform::TGPGraphics& G)>;

class TPexLabel : public TPexCustomLabel {
public:
    explicit TPexLabel(Platform::TComponent* AOwner);

    void Paint(Platform::TGPGraphics& G) override;

    uint8_t FontAlpha() const { return FFontAlpha; }
    // The alpha to FontAlpha, the colour to the font's Color.
    void SetFontColor(Platform::ARGB Colour);
    void SetLineAlignment(Platform::TStringAlignment Value);
    // Repaints when the prefix mode changes.
    void SetHotkeyPrefix(Platform::THotkeyPrefix Value);
    bool NoWrap() const { return FNoWrap; }
    void SetNoWrap(bool Value);
    Platform::TWinControl* FocusControl() const { return FFocusControl; }
    void SetFocusControl(Platform::TWinControl* Value);
    void Loaded() override;

    // Replaces the label's own drawing when assigned.
    TOnPaintEvent OnPaint;

protected:
    void Notification(Platform::TComponent* AComponent, Platform::TOperation Operation) override;

private:
    uint8_t FFontAlpha = 0xFF;
    bool FNoWrap = true;
    Platform::TWinControl* FFocusControl = nullptr;
};

class TPexScrollLabel : public TPexCustomLabel {
public:
    explicit TPexScrollLabel(Platform::TComponent* AOwner);
    ~TPexScrollLabel() override;

    void SetCaption(const std::string& Text) override;
    void Paint(Platform::TGPGraphics& G) override;

    // The caption's offsets at the current tick: X sideways, Y from 0 to
    // -Height while a new caption comes in, -Height at rest.
    Platform::TGPPointF CurrentOffset() const;
    // The offsets the last paint used.
    Platform::TGPPointF DrawnOffset() const { return FDrawnOffset; }
    int TextWidth() const { return FTextWidth; }
    Platform::TTimer& Timer() { return *FTimer; }
    const std::string& OldCaption() const { return FOldCaption; }

    bool AllowMouseEvent() const { return FAllowMouseEvent; }
    void SetAllowMouseEvent(bool Value) { FAllowMouseEvent = Value; }
    bool LightShow() const { return FLightShow; }
    void SetLightShow(bool Value);
    bool ShadowShow() const { return FShadowShow; }
    void SetShadowShow(bool Value);
    // Horizontal alignment and the anchor of the side scroll.
    void SetScrollAlignment(Platform::TStringAlignment Value);
    Platform::ARGB FontColor() const { return FFontColor; }
    void SetFontColor(Platform::ARGB Value);
    Platform::ARGB OldFontColor() const { return FOldFontColor; }
    Platform::ARGB LightColor() const { return FLightColor; }
    Platform::ARGB ShadowFontColor() const { return FShadowFontColor; }
    bool ScrollOnCaptionChange() const { return FScrollOnCaptionChange; }
    void SetScrollOnCaptionChange(bool Value) { FScrollOnCaptionChange = Value; }
    bool FadeOnCaptionChange() const { return FFadeOnCaptionChange; }
    void SetFadeOnCaptionChange(bool Value) { FFadeOnCaptionChange = Value; }
    bool HorizontalScroll() const { return FHorizontalScroll; }
    void SetHorizontalScroll(bool Value);

protected:
    Platform::TGPSizeF CaptionSize() override;
    void Resize() override;

private:
    bool ChangeAnimates() const { return FScrollOnCaptionChange || FFadeOnCaptionChange; }
    // Whether a new caption is still coming in at now (wrap-safe).
    bool ChangeRunning(uint32_t Now) const;
    uint32_t ChangeDuration() const;
    void UpdateScroll();
    void TimerTick();
    void DrawCaptionAt(Platform::TGPGraphics& G, const Platform::TGPFont& Font, const std::string& Text,
                       const Platform::TGPRectF& Rect, Platform::ARGB Colour, uint8_t Alpha);

    std::unique_ptr<Platform::TTimer> FTimer;
    std::string FOldCaption;
    Platform::ARGB FFontColor = 0xFF000000;
    Platform::ARGB FOldFontColor = 0xFF000000;
    Platform::ARGB FLightColor = 0xFF000000;
    Platform::ARGB FShadowFontColor = 0xFFFFFFFF;
    bool FForceOrignalColor = false;
    uint32_t FCaptionChangeTick = 0;
    uint32_t FScrollStartTick = 0;
    // Cleared once the change has run its course, so that a tick count that
    // wraps round long after never replays it.
    bool FChangePending = false;
    int FTextWidth = 0;
    Platform::TGPPointF FDrawnOffset;
    bool FAllowMouseEvent = true;
    bool FLightShow = false;
    bool FShadowShow = false;
    bool FScrollOnCaptionChange = false;
    bool FFadeOnCaptionChange = false;
    bool FHorizontalScroll = true;
};
