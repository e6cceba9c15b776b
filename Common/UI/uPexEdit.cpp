#include "uPexEdit.h"

#include "Platform/Gdip/Rounding.h"
#include "uPexSkins.h"

using namespace Platform;

namespace {

// The keys in the order PM_SKINSCHEMA lists them.
constexpr const char* kEditKeyFontColor = "FontColor";
constexpr const char* kEditKeyBorderColor = "BorderColor";
constexpr const char* kEditKeyBackColor = "BackColor";
constexpr const char* kKeyDisableColor = "DisableColor";
constexpr const char* kKeyReadOnlyColor = "ReadOnlyColor";
constexpr const char* kEditKeyFontName = "FontName";
constexpr const char* kEditKeyFontSize = "FontSize";

constexpr int kEditPointsPerInch = 72;
constexpr int kEditBorderWidth = 1;

} // namespace

TPexEdit::TPexEdit(TComponent* AOwner) : TCustomEdit(AOwner) {
    Font().SetPixelsPerInch(kSkinFontPixelsPerInch);
    SetMessageHandler(PM_SKINCHANGED, [this](TMessage& m) { SkinChanged(m); });
    SetMessageHandler(PM_SKINSCHEMA, [this](TMessage& m) {
        auto* query = reinterpret_cast<TSkinSchemaQuery*>(m.WParam);
        if (!query) return;
        query->Name = Name();
        query->ClassName = ClassName();
        if (query->Keys)
            for (const char* key :
                 {kEditKeyFontColor, kEditKeyBorderColor, kEditKeyBackColor, kKeyDisableColor,
                  kKeyReadOnlyColor, kEditKeyFontName, kEditKeyFontSize}) {
                // A transparent edit has no background of its own.
                if (FTransparent && key == kEditKeyBackColor) continue;
                query->Keys->push_back(key);
            }
        m.Result = FSkinEnabled ? 1 : 0;
    });
    const TWndMethod command = MessageHandler(CN_COMMAND);
    SetMessageHandler(CN_COMMAND, [this, command](TMessage& m) {
        const uint16_t code = HIWORD(m.WParam);
        if (code == EN_KILLFOCUS || code == EN_UPDATE) InvalidateSelf();
        command(m);
    });
    auto back = [this](TMessage& m) {
        if (!m.WParam || !ParentShowing()) return;
        PaintBack(*reinterpret_cast<TDC*>(m.WParam));
    };
    SetMessageHandler(CN_CTLCOLOREDIT, back);
    SetMessageHandler(CN_CTLCOLORSTATIC, back);
    SetMessageHandler(WM_NCPAINT, [this](TMessage& m) {
        if (!m.WParam || !ParentShowing()) return;
        PaintBorder(*reinterpret_cast<TDC*>(m.WParam));
    });
    const TWndMethod erase = MessageHandler(WM_ERASEBKGND);
    SetMessageHandler(WM_ERASEBKGND, [this, erase](TMessage& m) {
        if (BorderStyle() != bsNone && GetAlpha(FBackColor) != 0)
            erase(m);
        else
            m.Result = 1;
    });
}

bool TPexEdit::ParentShowing() const {
    return Parent() && Parent()->Showing();
}

void TPexEdit::InvalidateSelf() {
    if (HandleAllocated())
        InvalidateTransparent(Handle());
    else
        Invalidate();
}

void TPexEdit::WndProc(TMessage& Message) {
    if (Message.Msg == PM_SKINCHANGED) {
        if (!FSkinEnabled) return;
        Dispatch(Message);
        ApplySkinToControl(this, Message);
        if (HandleAllocated()) InvalidateTransparent(Handle());
        return;
    }
    if (Message.Msg == PM_SKINSCHEMA && !FSkinEnabled) return;
    TCustomEdit::WndProc(Message);
}

void TPexEdit::CreateParams(TCreateParams& Params) {
    TCustomEdit::CreateParams(Params);
    Params.Style &= ~ES_ALIGNMASK;
    Params.Style |= FTextAlign == taRightJustify ? ES_RIGHT : FTextAlign == taCenter ? ES_CENTER : ES_LEFT;
    if (FTransparent) Params.ExStyle = WS_EX_TRANSPARENT;
}

void TPexEdit::SetTextAlign(TAlignment Value) {
    if (Value == FTextAlign) return;
    FTextAlign = Value;
    // The alignment is a window style: the window is made anew with it.
    RecreateWnd();
    ApplyTextAlignment();
}

void TPexEdit::SetTransparent(bool Value) {
    if (Value == FTransparent) return;
    FTransparent = Value;
    const uint32_t ex = WindowExStyle();
    SetWindowExStyle(Value ? ex | WS_EX_TRANSPARENT : ex & ~WS_EX_TRANSPARENT);
    InvalidateSelf();
}

void TPexEdit::SetBorderColor(ARGB Value) {
    FBorderColor = Value;
    InvalidateSelf();
}

void TPexEdit::SetBackColor(ARGB Value) {
    FBackColor = Value;
    InvalidateSelf();
}

void TPexEdit::SetDisableColor(ARGB Value) {
    FDisableColor = Value;
    InvalidateSelf();
}

void TPexEdit::SetReadOnlyColor(ARGB Value) {
    FReadOnlyColor = Value;
    InvalidateSelf();
}

void TPexEdit::SkinChanged(TMessage& Message) {
    std::unique_ptr<TSkinItem> item = FindControlSkinItem(this, Message);
    if (!item) return;
    ARGB colour = 0;
    const TColor fontColour = item->GetColor(kEditKeyFontColor, colour) ? ARGBToColor(colour) : clWindowText;
    FBorderColor = item->GetColor(kEditKeyBorderColor, colour) ? colour : 0;
    if (item->GetColor(kEditKeyBackColor, colour)) {
        FBackColor = colour;
        SetColor(ARGBToColor(colour));
    } else {
        FBackColor = 0;
        SetColor(clWindow);
    }
    FDisableColor = item->GetColor(kKeyDisableColor, colour) ? colour : 0;
    FReadOnlyColor = item->GetColor(kKeyReadOnlyColor, colour) ? colour : 0;
    std::string name;
    if (!item->GetString(kEditKeyFontName, name)) name = kDefaultSkinFontName;
    int size = 0;
    if (!item->GetInteger(kEditKeyFontSize, size)) size = kDefaultSkinFontSize;
    Font().SetColor(fontColour);
    Font().SetName(name);
    Font().SetHeight(-MulDiv(size, kSkinFontPixelsPerInch, kEditPointsPerInch));
}

void TPexEdit::PaintBack(TDC& DC) {
    const TRect client(0, 0, ClientWidth(), ClientHeight());
    if (FTransparent) {
        const int saved = DC.SaveDC();
        const int border = BorderStyle() == bsNone ? 0 : kEditBorderWidth;
        DC.MoveWindowOrg(-border, -border);
        PaintParentBackground(this, &DC, false);
        DC.RestoreDC(saved);
    } else {
        // The disabled state shows "ReadOnlyColor" and the read-only state
        // "DisableColor": skins are written against this cross-over.
        COLORREF fill = ColorToRGB(Color());
        if (!Enabled() && GetAlpha(FReadOnlyColor) != 0)
            fill = SkinColourRef(FReadOnlyColor);
        else if (ReadOnly() && GetAlpha(FDisableColor) != 0)
            fill = SkinColourRef(FDisableColor);
        else if (GetAlpha(FBackColor) != 0)
            fill = SkinColourRef(FBackColor);
        DC.FillRect(client, fill);
    }
    DC.SetBkMode(TRANSPARENT);
    DC.SetTextColor(ColorToRGB(Font().Color()));
}

void TPexEdit::PaintBorder(TDC& DC) {
    if (!SkinManagerExists() || !SkinManager()->GetCurrentSkin()) return;
    const int border = BorderStyle() == bsNone ? 0 : kEditBorderWidth;
    const TRect window(0, 0, Width(), Height());
    const int saved = DC.SaveDC();
    DC.ExcludeClipRect(border, border, border + ClientWidth(), border + ClientHeight());
    if (!FTransparent)
        DC.FillRect(window, GetAlpha(FBackColor) != 0 ? SkinColourRef(FBackColor) : ColorToRGB(Color()));
    if (GetAlpha(FBorderColor) != 0) DC.FrameRect(window, SkinColourRef(FBorderColor));
    DC.RestoreDC(saved);
}
