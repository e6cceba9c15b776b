#include "uPexComboBox.h"

#include <QComboBox>
#include <QLineEdit>

#include "Platform/Gdip/Rounding.h"
#include "Platform/Vcl/WinApi.h"
#include "uPexGraphic.h"
#include "uPexSkins.h"

using namespace Platform;

namespace {

// The keys in the order PM_SKINSCHEMA lists them.
constexpr const char* kKeyBtnImage = "BtnImage";
constexpr const char* kComboKeyFontColor = "FontColor";
constexpr const char* kKeyBorderColor = "BorderColor";
constexpr const char* kKeyBackColor = "BackColor";
constexpr const char* kComboKeyFontName = "FontName";
constexpr const char* kComboKeyFontSize = "FontSize";

constexpr int kComboDefaultWidth = 120;
constexpr int kComboDefaultHeight = 20;
constexpr int kComboDefaultItemHeight = 13;
constexpr int kPointsPerInch = 72;
// The button: 17 pixels wide at the right end, one pixel in from the edges.
constexpr int kButtonOffset = 18;
constexpr int kButtonWidth = 17;
constexpr int kComboButtonCells = 4;
constexpr int kCellHot = 1;
constexpr int kCellDown = 2;
constexpr int kCellDisabled = 3;
constexpr COLORREF kButtonFace = 0x00F0F0F0;
constexpr COLORREF kButtonHotFace = 0x00FBF1E5;
constexpr COLORREF kButtonDownFace = 0x00F7E4CC;
constexpr COLORREF kButtonEdge = 0x00A0A0A0;
constexpr COLORREF kArrow = 0x00404040;
constexpr COLORREF kArrowDisabled = 0x00A0A0A0;

} // namespace

TPexComboBox::TPexComboBox(TComponent* AOwner) : TCustomComboBox(AOwner) {
    Font().SetPixelsPerInch(kSkinFontPixelsPerInch);
    SetAutoComplete(false);
    SetControlStyle(ControlStyle().Exclude(csFixedHeight).Include(csOpaque));
    SetBounds(Left(), Top(), kComboDefaultWidth, kComboDefaultHeight);
    SetItemHeight(kComboDefaultItemHeight);
    SetMessageHandler(PM_SKINCHANGED, [this](TMessage& m) { SkinChanged(m); });
    SetMessageHandler(PM_SKINSCHEMA, [this](TMessage& m) {
        auto* query = reinterpret_cast<TSkinSchemaQuery*>(m.WParam);
        if (!query) return;
        query->Name = Name();
        query->ClassName = ClassName();
        if (query->Keys)
            for (const char* key : {kKeyBtnImage, kComboKeyFontColor, kKeyBorderColor, kKeyBackColor,
                                    kComboKeyFontName, kComboKeyFontSize}) {
                // A transparent box has no background of its own.
                if (FTransparent && key == kKeyBackColor) continue;
                query->Keys->push_back(key);
            }
        m.Result = FSkinEnabled ? 1 : 0;
    });
    SetMessageHandler(WM_ERASEBKGND, [](TMessage& m) { m.Result = 1; });
    SetMessageHandler(WM_PAINT, [this](TMessage& m) {
        if (m.WParam) PaintBox(*reinterpret_cast<TDC*>(m.WParam));
    });
    const TWndMethod command = MessageHandler(CN_COMMAND);
    SetMessageHandler(CN_COMMAND, [this, command](TMessage& m) {
        command(m);
        InvalidateSelf();
    });
    SetMessageHandler(CM_FONTCHANGED, [this, font = MessageHandler(CM_FONTCHANGED)](TMessage& m) {
        font(m);
        SetItemHeight(kComboDefaultItemHeight);
        RecreateWnd();
    });
}

void TPexComboBox::InvalidateSelf() {
    if (HandleAllocated())
        InvalidateTransparent(Handle());
    else
        Invalidate();
}

void TPexComboBox::CreateParams(TCreateParams& Params) {
    TCustomComboBox::CreateParams(Params);
    Params.Style |= WS_CLIPCHILDREN;
}

void TPexComboBox::WndProc(TMessage& Message) {
    if (Message.Msg == PM_SKINCHANGED) {
        if (!FSkinEnabled) return;
        Dispatch(Message);
        ApplySkinToControl(this, Message);
        if (HandleAllocated()) InvalidateTransparent(Handle());
        return;
    }
    TCustomComboBox::WndProc(Message);
}

void TPexComboBox::SetTransparent(bool Value) {
    if (Value == FTransparent) return;
    FTransparent = Value;
    InvalidateSelf();
}

void TPexComboBox::SkinChanged(TMessage& Message) {
    if (Message.LParam != 0) FBtnImage = nullptr;
    std::unique_ptr<TSkinItem> item = FindControlSkinItem(this, Message);
    if (!item) return;
    TGPImage* image = nullptr;
    FBtnImage = item->GetImage(kKeyBtnImage, image) ? image : nullptr;
    ARGB colour = 0;
    if (item->GetColor(kComboKeyFontColor, colour)) Font().SetColor(ARGBToColor(colour));
    if (item->GetColor(kKeyBorderColor, colour)) FBorderColor = colour;
    if (item->GetColor(kKeyBackColor, colour)) FBackColor = colour;
    std::string name;
    if (!item->GetString(kComboKeyFontName, name)) name = kDefaultSkinFontName;
    int size = 0;
    if (!item->GetInteger(kComboKeyFontSize, size)) size = kDefaultSkinFontSize;
    Font().SetName(name);
    Font().SetHeight(-MulDiv(size, kSkinFontPixelsPerInch, kPointsPerInch));
    SetListFrameColor(GetAlpha(FBorderColor) != 0 ? ARGBToColor(FBorderColor) : clNone);
}

TRect TPexComboBox::ButtonRect() const {
    return TRect(ClientWidth() - kButtonOffset, 1, ClientWidth() - kButtonOffset + kButtonWidth,
                 ClientHeight() - 1);
}

TRect TPexComboBox::EditPartRect() const {
    TRect r(3, 2, ClientWidth() - 3, ClientHeight() - 2);
    if (Style() != csSimple) r.Right = ButtonRect().Left - 3;
    r.Left += 1;
    return r;
}

bool TPexComboBox::ButtonHot() const {
    TPoint cursor;
    if (!GetCursorPos(cursor)) return false;
    if (FindControlAtPos(cursor) != this) return false;
    return ButtonRect().Contains(ScreenToClient(cursor));
}

void TPexComboBox::DrawButton(TDC& DC) {
    if (Style() == csSimple) return;
    const TRect r = ButtonRect();
    const int saved = DC.SaveDC();
    DC.IntersectClipRect(r.Left, r.Top, r.Right, r.Bottom);
    const bool hot = ButtonHot();
    if (FBtnImage) {
        const int cellW = static_cast<int>(FBtnImage->GetWidth()) / kComboButtonCells;
        const int h = static_cast<int>(FBtnImage->GetHeight());
        const int cell = !Enabled() ? kCellDisabled : hot && FPressed ? kCellDown : hot ? kCellHot : 0;
        const int srcX = cell * cellW;
        if (cellW > 0)
            AlphaDrawNineGridImage(DC, *FBtnImage, srcX, 0, cellW, h, srcX + cellW, h, r.Left, r.Top,
                                   r.Width(), r.Height());
    } else {
        // The desktop's scroll-down button: pushed while hot and pressed, lit while hot.
        const bool enabled = Enabled();
        DC.FillRect(r, !enabled          ? kButtonFace
                       : hot && FPressed ? kButtonDownFace
                       : hot             ? kButtonHotFace
                                         : kButtonFace);
        DC.FrameRect(r, kButtonEdge);
        const int cx = r.Left + r.Width() / 2, cy = r.Top + r.Height() / 2;
        for (int i = 0; i < 4; ++i)
            DC.FillRect(TRect(cx - 3 + i, cy - 1 + i, cx + 4 - i, cy + i), enabled ? kArrow : kArrowDisabled);
    }
    DC.RestoreDC(saved);
}

void TPexComboBox::PaintBox(TDC& DC) {
    const TRect client(0, 0, ClientWidth(), ClientHeight());
    if (FTransparent)
        PaintParentBackground(this, &DC, false);
    else
        DC.FillRect(client, GetAlpha(FBackColor) != 0 ? SkinColourRef(FBackColor) : ColorToRGB(Color()));
    if (GetAlpha(FBorderColor) != 0) DC.FrameRect(client, SkinColourRef(FBorderColor));
    DrawButton(DC);
    if (HasEditPart()) return; // the edit part paints itself over the box
    TRect text(1, 0, ButtonRect().Left, ClientHeight());
    text = TRect(text.Left + 2, text.Top + 3, text.Right - 2, text.Bottom - 3);
    const bool focused = Widget()->hasFocus() || (Combo() && Combo()->hasFocus());
    DC.SetBkMode(TRANSPARENT);
    DC.SelectFont(Font().LogFont());
    if (focused) {
        DC.FillRect(text, ColorToRGB(clHighlight));
        DC.FrameRect(text, ColorToRGB(clHighlightText));
        DC.SetTextColor(ColorToRGB(clHighlightText));
    } else {
        DC.SetTextColor(ColorToRGB(Font().Color()));
    }
    TRect line(text.Left + 1, text.Top, text.Right, text.Bottom);
    DC.DrawText(Text(), line, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
}

void TPexComboBox::MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) {
    if (Button == mbLeft) {
        FPressed = true;
        if (ButtonRect().Contains(TPoint(X, Y))) Widget()->repaint();
    }
    TCustomComboBox::MouseDown(Button, Shift, X, Y);
}

void TPexComboBox::MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y) {
    TCustomComboBox::MouseUp(Button, Shift, X, Y);
    if (Button != mbLeft) return;
    FPressed = false;
    Invalidate();
}

void TPexComboBox::MouseMove(TShiftState Shift, int X, int Y) {
    TCustomComboBox::MouseMove(Shift, X, Y);
    const TRect r = ButtonRect();
    const TPoint now(X, Y);
    if (r.Contains(now) != r.Contains(FLastMouse)) InvalidateSelf();
    FLastMouse = now;
}
