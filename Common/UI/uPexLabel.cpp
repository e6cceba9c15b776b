#include "uPexLabel.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Tick.h"
#include "Platform/Gdip/Rounding.h"
#include "Platform/Vcl/Controls.h"
#include "uPexGraphic.h"
#include "uPexSkins.h"
#include "uQXFileUtils.h"

using namespace Platform;

namespace {

constexpr const char* kLabelKeyFontColor = "FontColor";
constexpr const char* kKeyLightColor = "LightColor";
constexpr const char* kKeyShadowFontColor = "ShadowFontColor";
constexpr const char* kLabelKeyForceOrignalColor = "ForceOrignalColor";
constexpr const char* kLabelKeyFontName = "FontName";
constexpr const char* kLabelKeyFontSize = "FontSize";

// An empty caption's auto size, and the padding around a measured one.
constexpr int kEmptyCaptionSide = 10;
constexpr int kCaptionPadX = 3;
constexpr int kCaptionPadY = 2;
// What the label's measure appends, so that the last letter's overhang fits.
constexpr const char* kLabelMeasureTail = "A";
constexpr const char* kScrollMeasureTail = "W";
constexpr int kLightExtraWidth = 6;

// The scroll label: its timer, one pixel per step, the rest at each end.
constexpr uint32_t kScrollTimerMs = 40;
constexpr uint32_t kMsPerPixel = 40;
constexpr uint32_t kScrollRestMs = 2000;
constexpr int kGlowRadius = 3;
constexpr uint8_t kOpaque = 0xFF;
constexpr ARGB kNoShadowColour = 0xFFFFFFFF; // -1

constexpr const char* SFontNot96 = "uPexLabel: the font is not at 96 pixels per inch";

ARGB WithAlpha(ARGB Colour, uint8_t Alpha) {
    return (Colour & 0x00FFFFFF) | (static_cast<ARGB>(Alpha) << 24);
}

int Ceil(float v) {
    return static_cast<int>(std::ceil(v));
}

bool AsciiOnly(const std::string& Text) {
    return std::all_of(Text.begin(), Text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Moves one edge of a resized box as the alignment keeps it: centred boxes
// keep their centre, far-aligned ones their far edge.
int AlignedStart(int Start, int OldLen, int NewLen, TStringAlignment Align) {
    if (Align == StringAlignmentCenter) return Start + (OldLen - NewLen) / 2;
    if (Align == StringAlignmentFar) return Start + OldLen - NewLen;
    return Start;
}

std::unique_ptr<TGPFont> LabelFont(const TFont& Font) {
    return CreateGPFont(Font.Name(), static_cast<uint8_t>(Font.Style().Bits()), UnitPixel,
                        static_cast<float>(-Font.Height()));
}

} // namespace

// --- TPexCustomLabel ---------------------------------------------------------------------------

TPexCustomLabel::TPexCustomLabel(TComponent* AOwner)
    : TPexControl(AOwner), FFormat(std::make_unique<TGPStringFormat>(GetDefaultStringFormat())) {
    FPixelHitTest = false;
    SetMessageHandler(PM_SKINCHANGED, [this](TMessage& m) {
        if (std::unique_ptr<TSkinItem> item = FindControlSkinItem(this, m)) ApplySkinFont(Font(), *item);
    });
    const TWndMethod schema = MessageHandler(PM_SKINSCHEMA);
    SetMessageHandler(PM_SKINSCHEMA, [schema](TMessage& m) {
        schema(m);
        auto* query = reinterpret_cast<TSkinSchemaQuery*>(m.WParam);
        if (!query || !query->Keys) return;
        for (const char* key : {kLabelKeyFontName, kLabelKeyFontSize})
            query->Keys->push_back(key);
    });
    SetMessageHandler(CM_FONTCHANGED, [this](TMessage&) { AdjustSize(); });
}

TPexCustomLabel::~TPexCustomLabel() = default;

void TPexCustomLabel::SetCaption(const std::string& Text) {
    if (Text == Caption()) return;
    TControl::SetCaption(Text);
    Invalidate();
    AdjustSize();
}

void TPexCustomLabel::SetAlignment(TStringAlignment Value) {
    if (Value == FFormat->GetAlignment()) return;
    FFormat->SetAlignment(Value);
    Invalidate();
}

TGPSizeF TPexCustomLabel::CaptionSize() {
    if (Caption().empty()) return TGPSizeF(kEmptyCaptionSide, kEmptyCaptionSide);
    TGPSizeF size;
    MeasureText(Font(), Caption() + kLabelMeasureTail, FFormat.get(), size, INT_MAX, 0);
    return TGPSizeF(static_cast<float>(Ceil(size.Width) + kCaptionPadX),
                    static_cast<float>(Ceil(size.Height) + kCaptionPadY));
}

void TPexCustomLabel::AdjustSize() {
    if (ControlState().Contains(csReadingState) || !AutoSize()) return;
    const TGPSizeF size = CaptionSize();
    const int w = static_cast<int>(size.Width), h = static_cast<int>(size.Height);
    if (w == Width() && h == Height()) return;
    SetBounds(AlignedStart(Left(), Width(), w, FFormat->GetAlignment()),
              AlignedStart(Top(), Height(), h, FFormat->GetLineAlignment()), w, h);
}

// --- TPexLabel ---------------------------------------------------------------------------------

TPexLabel::TPexLabel(TComponent* AOwner) : TPexCustomLabel(AOwner) {
    FFormat->SetLineAlignment(StringAlignmentCenter);
    FFormat->SetHotkeyPrefix(HotkeyPrefixShow);
    SetNoWrap(true);
    SetAutoSize(true);
    const TWndMethod skin = MessageHandler(PM_SKINCHANGED);
    SetMessageHandler(PM_SKINCHANGED, [this, skin](TMessage& m) {
        skin(m);
        std::unique_ptr<TSkinItem> item = FindControlSkinItem(this, m);
        ARGB colour = 0;
        if (item && item->GetColor(kLabelKeyFontColor, colour)) {
            FFontAlpha = GetAlpha(colour);
            ChangeFontQuietly(Font(), [colour](TFont& f) { f.SetColor(ARGBToColor(colour)); });
        }
    });
    const TWndMethod schema = MessageHandler(PM_SKINSCHEMA);
    SetMessageHandler(PM_SKINSCHEMA, [schema](TMessage& m) {
        schema(m);
        auto* query = reinterpret_cast<TSkinSchemaQuery*>(m.WParam);
        if (!query || !query->Keys) return;
        for (const char* key : {kLabelKeyFontColor, kKeyLightColor, kKeyShadowFontColor})
            query->Keys->push_back(key);
    });
    SetMessageHandler(CM_DIALOGCHAR, [this](TMessage& m) {
        if (!FFocusControl || !Enabled() || FFormat->GetHotkeyPrefix() != HotkeyPrefixShow) return;
        if (!WideIsAccel(static_cast<uint32_t>(m.WParam), Caption())) return;
        if (FFocusControl->CanFocus()) FFocusControl->SetFocus();
        m.Result = 1;
    });
}

void TPexLabel::SetFontColor(ARGB Colour) {
    FFontAlpha = GetAlpha(Colour);
    Font().SetColor(ARGBToColor(Colour));
    Invalidate();
}

void TPexLabel::SetLineAlignment(TStringAlignment Value) {
    if (Value == FFormat->GetLineAlignment()) return;
    FFormat->SetLineAlignment(Value);
    Invalidate();
}

void TPexLabel::SetHotkeyPrefix(THotkeyPrefix Value) {
    if (Value == FFormat->GetHotkeyPrefix()) return;
    FFormat->SetHotkeyPrefix(Value);
    Invalidate();
}

void TPexLabel::SetNoWrap(bool Value) {
    FNoWrap = Value;
    const TStringFormatFlags flags = FFormat->GetFormatFlags();
    FFormat->SetFormatFlags(Value ? flags | StringFormatFlagsNoWrap : flags & ~StringFormatFlagsNoWrap);
    Invalidate();
}

void TPexLabel::SetFocusControl(TWinControl* Value) {
    if (Value == FFocusControl) return;
    if (FFocusControl) RemoveFreeNotification(FFocusControl);
    FFocusControl = Value;
    if (Value) FreeNotification(Value);
}

void TPexLabel::Notification(TComponent* AComponent, TOperation Operation) {
    TPexCustomLabel::Notification(AComponent, Operation);
    if (Operation == opRemove && AComponent == FFocusControl) FFocusControl = nullptr;
}

void TPexLabel::Loaded() {
    TPexCustomLabel::Loaded();
    SetNoWrap(FNoWrap);
    const THotkeyPrefix prefix = FFormat->GetHotkeyPrefix();
    FFormat->SetHotkeyPrefix(prefix == HotkeyPrefixShow ? HotkeyPrefixNone : HotkeyPrefixShow);
    SetHotkeyPrefix(prefix);
}

void TPexLabel::Paint(TGPGraphics& G) {
    if (OnPaint) {
        OnPaint(this, G);
        return;
    }
    const uint8_t alpha = SkinEnabled() ? FFontAlpha : kOpaque;
    if (Caption().empty() || alpha == 0) return;
    const std::unique_ptr<TGPFont> font = LabelFont(Font());
    G.DrawString(Caption(), *font, MakeRectF(0, 0, static_cast<float>(Width()), static_cast<float>(Height())),
                 FFormat.get(), TGPSolidBrush(ColorToARGB(Font().Color(), alpha)));
}

// --- TPexScrollLabel ---------------------------------------------------------------------------

TPexScrollLabel::TPexScrollLabel(TComponent* AOwner)
    : TPexCustomLabel(AOwner), FTimer(std::make_unique<TTimer>(nullptr)) {
    FFormat->SetAlignment(StringAlignmentFar);
    FFormat->SetLineAlignment(StringAlignmentCenter);
    FFormat->SetHotkeyPrefix(HotkeyPrefixNone);
    FFormat->SetFormatFlags(FFormat->GetFormatFlags() | StringFormatFlagsNoWrap);
    FFormat->SetTrimming(StringTrimmingNone);
    FTimer->SetEnabled(false);
    FTimer->SetInterval(kScrollTimerMs);
    FTimer->SetOnTimer([this](TObject*) { TimerTick(); });
    const uint32_t now = GetTickCount();
    FCaptionChangeTick = FScrollStartTick = now;

    const TWndMethod skin = MessageHandler(PM_SKINCHANGED);
    SetMessageHandler(PM_SKINCHANGED, [this, skin](TMessage& m) {
        skin(m);
        std::unique_ptr<TSkinItem> item = FindControlSkinItem(this, m);
        if (!item) return;
        bool force = false;
        FForceOrignalColor = item->GetBool(kLabelKeyForceOrignalColor, force) && force;
        ARGB colour = 0;
        if (item->GetColor(kLabelKeyFontColor, colour, FForceOrignalColor)) FFontColor = colour;
        FLightColor = item->GetColor(kKeyLightColor, colour, FForceOrignalColor) ? colour : 0xFF000000;
        FShadowFontColor = kNoShadowColour;
        if (item->GetColor(kKeyShadowFontColor, colour, FForceOrignalColor)) FShadowFontColor = colour;
    });
    const TWndMethod schema = MessageHandler(PM_SKINSCHEMA);
    SetMessageHandler(PM_SKINSCHEMA, [schema](TMessage& m) {
        schema(m);
        auto* query = reinterpret_cast<TSkinSchemaQuery*>(m.WParam);
        if (!query || !query->Keys) return;
        for (const char* key :
             {kLabelKeyFontColor, kKeyLightColor, kKeyShadowFontColor, kLabelKeyForceOrignalColor})
            query->Keys->push_back(key);
    });
    const TWndMethod hitTest = MessageHandler(CM_HITTEST);
    SetMessageHandler(CM_HITTEST, [this, hitTest](TMessage& m) {
        if (FAllowMouseEvent)
            hitTest(m);
        else
            m.Result = 0;
    });
}

TPexScrollLabel::~TPexScrollLabel() {
    FTimer.reset();
}

uint32_t TPexScrollLabel::ChangeDuration() const {
    return static_cast<uint32_t>(std::max(0, Height())) * kMsPerPixel;
}

bool TPexScrollLabel::ChangeRunning(uint32_t Now) const {
    return FChangePending && ChangeAnimates() && TickElapsed(FCaptionChangeTick, Now) < ChangeDuration();
}

TGPPointF TPexScrollLabel::CurrentOffset() const {
    const uint32_t now = GetTickCount();
    const int h = Height();
    float y = static_cast<float>(-h);
    const bool running = ChangeRunning(now);
    if (running) y = -static_cast<float>(TickElapsed(FCaptionChangeTick, now) / kMsPerPixel);
    float x = 0;
    if (FTextWidth > Width() && FHorizontalScroll) {
        const uint32_t d = static_cast<uint32_t>(FTextWidth - Width());
        // The side scroll waits for a caption change to finish.
        const uint32_t wait = ChangeAnimates() && FChangePending ? ChangeDuration() : 0;
        const uint32_t sinceStart = TickElapsed(FScrollStartTick, now);
        uint32_t b = 0;
        if (sinceStart >= wait) {
            const uint64_t t = sinceStart - wait;
            const uint64_t period = uint64_t{d} * kMsPerPixel + kScrollRestMs;
            const uint64_t f = t % period;
            b = f <= kScrollRestMs ? 0 : static_cast<uint32_t>((f - kScrollRestMs) / kMsPerPixel);
            if ((t / period) % 2 == 1) b = d - b;
        }
        const TStringAlignment align = FFormat->GetAlignment();
        if (align == StringAlignmentNear)
            x = -static_cast<float>(b);
        else if (align == StringAlignmentCenter)
            x = -std::fabs(static_cast<float>(d) / 2 - static_cast<float>(b));
        else
            x = static_cast<float>(b) - static_cast<float>(d);
    }
    return TGPPointF(x, y);
}

TGPSizeF TPexScrollLabel::CaptionSize() {
    TGPSizeF size(kEmptyCaptionSide, kEmptyCaptionSide);
    if (!Caption().empty()) {
        TGPSizeF measured;
        MeasureText(Font(), Caption(), FFormat.get(), measured, INT_MAX, 0);
        size = TGPSizeF(static_cast<float>(Ceil(measured.Width) + kCaptionPadX),
                        static_cast<float>(Ceil(measured.Height) + kCaptionPadY));
    }
    if (!FOldCaption.empty() && ChangeAnimates()) {
        TGPSizeF old;
        MeasureText(Font(), FOldCaption, FFormat.get(), old, INT_MAX, 0);
        size.Width = std::max(size.Width, static_cast<float>(Ceil(old.Width) + kCaptionPadX));
        size.Height = std::max(size.Height, static_cast<float>(Ceil(old.Height) + kCaptionPadX));
    }
    return size;
}

void TPexScrollLabel::Resize() {
    TPexCustomLabel::Resize();
    UpdateScroll();
}

void TPexScrollLabel::UpdateScroll() {
    TGPSizeF size;
    const std::string text = AsciiOnly(Caption()) ? Caption() + kScrollMeasureTail : Caption();
    MeasureText(Font(), text, FFormat.get(), size, INT_MAX, 0);
    FTextWidth = Ceil(size.Width) + (FLightShow ? kLightExtraWidth : 0);
    const bool run = FTextWidth > Width() || ChangeRunning(GetTickCount());
    if (run != FTimer->Enabled()) {
        FTimer->SetEnabled(run);
        FDrawnOffset = TGPPointF();
    }
}

void TPexScrollLabel::SetCaption(const std::string& Text) {
    if (Text != Caption()) {
        FScrollStartTick = FCaptionChangeTick = GetTickCount();
        FChangePending = true;
        FOldCaption = Caption();
        TPexCustomLabel::SetCaption(Text);
        UpdateScroll();
    }
    FTimer->SetEnabled(true);
}

void TPexScrollLabel::TimerTick() {
    const uint32_t now = GetTickCount();
    if (FChangePending && !ChangeRunning(now) && TickElapsed(FCaptionChangeTick, now) >= ChangeDuration()) {
        // The change is over: from now on the side scroll counts from its
        // start alone, which the wait of the change is folded into.
        if (ChangeAnimates()) FScrollStartTick += ChangeDuration();
        FChangePending = false;
    }
    if (FTextWidth < Width() && !FChangePending) FTimer->SetEnabled(false);
    if (!Parent()) return;
    if (!Visible() || !Parent()->Visible()) return;
    const TGPPointF at = CurrentOffset();
    if (std::fabs(at.X - FDrawnOffset.X) >= 1 || std::fabs(at.Y - FDrawnOffset.Y) >= 1) Invalidate();
}

void TPexScrollLabel::SetLightShow(bool Value) {
    if (Value == FLightShow) return;
    FLightShow = Value;
    UpdateScroll();
    Invalidate();
}

void TPexScrollLabel::SetShadowShow(bool Value) {
    if (Value == FShadowShow) return;
    FShadowShow = Value;
    Invalidate();
}

void TPexScrollLabel::SetScrollAlignment(TStringAlignment Value) {
    if (Value == FFormat->GetAlignment()) return;
    FFormat->SetAlignment(Value);
    UpdateScroll();
    Invalidate();
}

void TPexScrollLabel::SetFontColor(ARGB Value) {
    FFontColor = FOldFontColor = Value;
    Invalidate();
}

void TPexScrollLabel::SetHorizontalScroll(bool Value) {
    if (Value == FHorizontalScroll) return;
    FHorizontalScroll = Value;
    FScrollStartTick = GetTickCount() - kScrollRestMs;
}

void TPexScrollLabel::DrawCaptionAt(TGPGraphics& G, const TGPFont& Font, const std::string& Text,
                                    const TGPRectF& Rect, ARGB Colour, uint8_t Alpha) {
    if (Text.empty()) return;
    if (FLightShow) {
        const std::unique_ptr<TBitmap> glow = CreateGlowTextBitmap(
            Text, this->Font(), ARGBToColor(FFontColor), ARGBToColor(FLightColor), kGlowRadius);
        if (!glow || glow->Width() == 0 || glow->Height() == 0) return;
        // The bitmap is premultiplied, ready for a blend with its own alpha.
        QImage pixels = glow->Image().copy();
        pixels.reinterpretAsFormat(QImage::Format_ARGB32_Premultiplied);
        const TGPBitmap bitmap(pixels);
        const float w = static_cast<float>(glow->Width()), h = static_cast<float>(glow->Height());
        float x = Rect.X, y = Rect.Y + (Rect.Height - h) / 2;
        if (FFormat->GetAlignment() == StringAlignmentCenter) x = Rect.X + (Rect.Width - w) / 2;
        if (FFormat->GetAlignment() == StringAlignmentFar) x = Rect.X + Rect.Width - w;
        if (FFormat->GetLineAlignment() == StringAlignmentNear) y = Rect.Y;
        if (FFormat->GetLineAlignment() == StringAlignmentFar) y = Rect.Y + Rect.Height - h;
        TColorMatrix matrix = TColorMatrix::Identity();
        matrix.m[3][3] = static_cast<float>(Alpha) / kOpaque;
        TGPImageAttributes attributes;
        attributes.SetColorMatrix(matrix);
        G.DrawImage(&bitmap, TGPRectF(x, y, w, h), 0, 0, w, h, UnitPixel, &attributes);
        return;
    }
    if (FShadowShow) {
        const TGPRectF shadow(Rect.X + 1, Rect.Y + 1, Rect.Width, Rect.Height);
        G.DrawString(Text, Font, shadow, FFormat.get(), TGPSolidBrush(WithAlpha(FShadowFontColor, Alpha)));
    }
    G.DrawString(Text, Font, Rect, FFormat.get(), TGPSolidBrush(WithAlpha(Colour, Alpha)));
}

void TPexScrollLabel::Paint(TGPGraphics& G) {
    if (Font().PixelsPerInch() != kSkinFontPixelsPerInch) throw EAssertionFailed(SFontNot96);
    const std::unique_ptr<TGPFont> font = LabelFont(Font());
    const TGPPointF at = CurrentOffset();
    FDrawnOffset = at;
    const float h = static_cast<float>(Height());
    const float w = static_cast<float>(std::max(FTextWidth, Width()));
    const bool oldShows = DelphiRound(at.Y) != -Height();
    if (FFadeOnCaptionChange) {
        const TGPRectF rect(at.X, 0, w, h);
        const auto alpha =
            h > 0
                ? static_cast<uint8_t>(std::clamp<int64_t>(DelphiRound((h + at.Y) * kOpaque / h), 0, kOpaque))
                : 0;
        if (oldShows) DrawCaptionAt(G, *font, FOldCaption, rect, FOldFontColor, alpha);
        DrawCaptionAt(G, *font, Caption(), rect, FFontColor, static_cast<uint8_t>(kOpaque - alpha));
        return;
    }
    TGPRectF rect(at.X, at.Y, w, h);
    if (oldShows) DrawCaptionAt(G, *font, FOldCaption, rect, FOldFontColor, GetAlpha(FOldFontColor));
    rect.Y += h;
    DrawCaptionAt(G, *font, Caption(), rect, FFontColor, GetAlpha(FFontColor));
}
