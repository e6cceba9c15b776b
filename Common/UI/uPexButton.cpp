#include "uPexButton.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "Platform/Base/Exceptions.h"
#include "Platform/Vcl/Controls.h"
#include "uPexGraphic.h"
#include "uPexSkins.h"
#include "uQXFileUtils.h"

using namespace Platform;

namespace {

constexpr const char* kKeyForceOrignalImage = "ForceOrignalImage";
constexpr const char* kKeyImage = "Image";
constexpr const char* kKeyFontColor = "FontColor";
constexpr const char* kKeyFontName = "FontName";
constexpr const char* kKeyFontSize = "FontSize";
constexpr const char* kKeyImageCount = "ImageCount";

constexpr int kDefaultWidth = 100;
constexpr int kDefaultHeight = 20;
// Cells of a push button's strip, and of a check or radio button's.
constexpr int kButtonCells = 4;
constexpr int kCheckCells = 8;
constexpr int kCheckedCellOffset = 4;
constexpr int kDisabledCell = 3;
// The caption's padding in an auto-sized button.
constexpr int kCaptionPaddingY = 4;
constexpr int kCheckCaptionPaddingX = 6;
constexpr int kCheckCaptionPaddingY = 4;
// The drawn box of a check or radio button without an image.
constexpr int kBoxSide = 13;
constexpr int kBoxMinHeight = 19;
constexpr int kBoxCaptionGap = 14 - kBoxSide;
constexpr int kCheckDiagonalInset = 2;
constexpr int kRadioDotInset = 5;
constexpr ARGB kBoxBorder = 0xFF000000;
constexpr ARGB kBoxFill = 0xFFFFFFFF;

constexpr const char* SGroupWithoutIndex = "uPexButton: PM_GROUPCHANGED without a group index";

int CeilToInt(float v) {
    return static_cast<int>(std::ceil(v));
}

bool KeyDown(int vk) {
    return (GetKeyState(vk) & 0x8000) != 0;
}

} // namespace

// --- TPexButtonControl -------------------------------------------------------------------------

TPexButtonControl::TPexButtonControl(TComponent* AOwner) : TPexControl(AOwner) {
    SetControlStyle(TControlStyle{csCaptureMouse});
    FPixelHitTest = true;
    SetBounds(Left(), Top(), kDefaultWidth, kDefaultHeight);
    SetAutoSize(true);

    SetMessageHandler(PM_SKINCHANGED, [this](TMessage& m) {
        if (m.LParam != 0) FImage = nullptr;
        if (std::unique_ptr<TSkinItem> item = FindControlSkinItem(this, m)) ReadSkin(*item);
    });
    const TWndMethod schema = MessageHandler(PM_SKINSCHEMA);
    SetMessageHandler(PM_SKINSCHEMA, [schema](TMessage& m) {
        schema(m);
        auto* query = reinterpret_cast<TSkinSchemaQuery*>(m.WParam);
        if (!query || !query->Keys) return;
        for (const char* key : {kKeyImage, kKeyFontColor, kKeyFontName, kKeyFontSize, kKeyForceOrignalImage})
            query->Keys->push_back(key);
    });
    SetMessageHandler(PM_GROUPCHANGED, [this](TMessage& m) {
        if (m.WParam == 0) throw EAssertionFailed(SGroupWithoutIndex);
        auto* sender = reinterpret_cast<TPexButtonControl*>(m.LParam);
        if (static_cast<int>(m.WParam) != FGroupIndex || !sender || sender == this) return;
        FAllowAllUp = sender->FAllowAllUp;
        if (!FAllowAllUp && FChecked && sender->FChecked) {
            FChecked = false;
            Invalidate();
        }
    });
    const TWndMethod leave = MessageHandler(CM_MOUSELEAVE);
    SetMessageHandler(CM_MOUSELEAVE, [this, leave](TMessage& m) {
        leave(m);
        SetState(dsNormal);
    });
    SetMessageHandler(CM_TEXTCHANGED, [this](TMessage&) {
        Invalidate();
        AdjustSize();
    });
    SetMessageHandler(CM_FONTCHANGED, [this](TMessage&) { AdjustSize(); });
    SetMessageHandler(CM_DIALOGKEY, [this](TMessage& m) {
        const bool onlyAlt = KeyDown(VK_MENU) && !KeyDown(VK_SHIFT) && !KeyDown(VK_CONTROL);
        if (!onlyAlt || !WideIsAccel(static_cast<uint32_t>(m.WParam), ShownCaption())) return;
        if (!Visible() || !Enabled() || !Parent() || !Parent()->Showing()) return;
        Click();
        m.Result = 1;
    });
}

const std::string& TPexButtonControl::ShownCaption() const {
    return FWideCaption.empty() ? Caption() : FWideCaption;
}

void TPexButtonControl::ReadSkin(TSkinItem& Item) {
    bool force = false;
    FForceOrignalImage = Item.GetBool(kKeyForceOrignalImage, force) && force;
    TGPImage* image = nullptr;
    FImage = Item.GetImage(kKeyImage, image, FForceOrignalImage) ? image : nullptr;
    ARGB colour = 0;
    FFontColor = Item.GetColor(kKeyFontColor, colour) ? colour : 0;
    ApplySkinFont(Font(), Item);
}

void TPexButtonControl::SetImage(TGPImage* Image) {
    FImage = Image;
    Invalidate();
}

void TPexButtonControl::SetFontColor(ARGB Value) {
    if (Value == FFontColor) return;
    FFontColor = Value;
    Invalidate();
}

void TPexButtonControl::SetWideCaption(const std::string& Text) {
    if (Text == FWideCaption) return;
    FWideCaption = Text;
    Invalidate();
}

void TPexButtonControl::SetGroupIndex(int Value) {
    if (Value == FGroupIndex) return;
    FGroupIndex = Value;
    BroadcastGroup();
}

void TPexButtonControl::SetChecked(bool Value) {
    if (Value == FChecked) return;
    if (FChecked && FGroupIndex != 0 && !FAllowAllUp) return;
    FChecked = Value;
    Invalidate();
    BroadcastGroup();
}

void TPexButtonControl::BroadcastGroup() {
    if (FGroupIndex == 0 || !Parent()) return;
    TMessage m{PM_GROUPCHANGED, static_cast<WPARAM>(FGroupIndex), reinterpret_cast<LPARAM>(this), 0};
    Parent()->Broadcast(m);
}

void TPexButtonControl::SetState(TDirectState Value) {
    if (Value == FState) return;
    FState = Value;
    Invalidate();
}

void TPexButtonControl::Click() {
    TPexControl::Click();
}

void TPexButtonControl::MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) {
    TPexControl::MouseDown(Button, Shift, X, Y);
    if (Button != mbLeft || !Enabled()) return;
    FPressed = true;
    FState = dsDown;
    Invalidate();
}

void TPexButtonControl::MouseMove(TShiftState Shift, int X, int Y) {
    TPexControl::MouseMove(Shift, X, Y);
    if (!ClientRect().Contains(TPoint(X, Y))) return;
    SetState(FPressed ? dsDown : dsHot);
}

void TPexButtonControl::MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y) {
    TPexControl::MouseUp(Button, Shift, X, Y);
    if (Button != mbLeft || !FPressed) return;
    FPressed = false;
    FState = dsHot;
    Invalidate();
    if (!ClientRect().Contains(TPoint(X, Y))) return;
    if (FGroupIndex != 0) SetChecked(!FChecked);
    Click();
}

void TPexButtonControl::AdjustSize() {
    if (ControlState().Contains(csReadingState) || Align() != alNone || !AutoSize()) return;
    int height = 0;
    if (FImage) {
        height = static_cast<int>(FImage->GetHeight());
    } else if (!ShownCaption().empty()) {
        TGPSizeF size;
        MeasureText(Font(), ShownCaption(), nullptr, size, INT_MAX, 0);
        height = CeilToInt(size.Height) + kCaptionPaddingY;
    } else {
        height = kDefaultHeight;
    }
    if (height == Height()) return;
    SetBounds(Left(), Top() + (Height() - height) / 2, Width(), height);
}

int TPexButtonControl::StateCell() const {
    if (!Enabled()) return kDisabledCell;
    if (FState == dsHot) return 1;
    if (FState == dsDown) return 2;
    return 0;
}

void TPexButtonControl::DrawImage(TGPGraphics& G) {
    if (!FImage) {
        const ARGB colours[] = {kBoxBorder, kBoxFill};
        FillGradientRect(G, MakeRectF(0, 0, static_cast<float>(Width()), static_cast<float>(Height())),
                         colours, LinearGradientModeVertical, 1);
        return;
    }
    const int imageW = static_cast<int>(FImage->GetWidth()), imageH = static_cast<int>(FImage->GetHeight());
    const int cellW = imageW / kButtonCells;
    const int srcX = StateCell() * cellW;
    DrawNineGridImage(G, *FImage, srcX, 0, cellW, imageH, srcX + imageW / (2 * kButtonCells), imageH, 0, 0,
                      Width(), Height());
}

void TPexButtonControl::DrawCaption(TGPGraphics& G, float X, TStringAlignment Align) {
    const std::string& caption = ShownCaption();
    if (caption.empty()) return;
    DrawTextGP(G, MakeRectF(X, 0, static_cast<float>(Width()) - X, static_cast<float>(Height())), Font(),
               Align, StringTrimmingNone, caption, FFontColor);
}

void TPexButtonControl::Paint(TGPGraphics& G) {
    DrawImage(G);
    DrawCaption(G, 0, StringAlignmentCenter);
    if (OnPaint) OnPaint(this, G, FState);
}

// --- TPexButton --------------------------------------------------------------------------------

TPexButton::TPexButton(TComponent* AOwner) : TPexButtonControl(AOwner) {
    const TWndMethod dialogKey = MessageHandler(CM_DIALOGKEY);
    SetMessageHandler(CM_DIALOGKEY, [this, dialogKey](TMessage& m) {
        const bool noShift = !KeyDown(VK_SHIFT) && !KeyDown(VK_CONTROL) && !KeyDown(VK_MENU);
        if (noShift && ((m.WParam == VK_RETURN && FDefault) || (m.WParam == VK_ESCAPE && FCancel))) {
            Click();
            m.Result = 1;
            return;
        }
        dialogKey(m);
    });
}

void TPexButton::SetDefault(bool Value) {
    if (Value == FDefault) return;
    FDefault = Value;
    if (Value) FCancel = false;
    Invalidate();
}

void TPexButton::SetCancel(bool Value) {
    if (Value == FCancel) return;
    FCancel = Value;
    if (Value) FDefault = false;
    Invalidate();
}

// --- TPexMultiButton ---------------------------------------------------------------------------

TPexMultiButton::TPexMultiButton(TComponent* AOwner) : TPexButton(AOwner) {
    const TWndMethod skin = MessageHandler(PM_SKINCHANGED);
    SetMessageHandler(PM_SKINCHANGED, [this, skin](TMessage& m) {
        skin(m);
        std::unique_ptr<TSkinItem> item = FindControlSkinItem(this, m);
        if (!item) return;
        int count = 0;
        FImageCount = item->GetInteger(kKeyImageCount, count) && count > 0 ? count : 1;
        if (FImageIndex >= FImageCount) FImageIndex = 0;
    });
    const TWndMethod schema = MessageHandler(PM_SKINSCHEMA);
    SetMessageHandler(PM_SKINSCHEMA, [schema](TMessage& m) {
        schema(m);
        auto* query = reinterpret_cast<TSkinSchemaQuery*>(m.WParam);
        if (query && query->Keys) query->Keys->push_back(kKeyImageCount);
    });
}

void TPexMultiButton::SetImageCount(int Value) {
    // A strip of no images would divide by zero.
    FImageCount = std::max(1, Value);
    if (FImageIndex >= FImageCount) FImageIndex = 0;
    Invalidate();
}

void TPexMultiButton::SetImageIndex(int Index) {
    if (Index < 0 || Index >= FImageCount || Index == FImageIndex) return;
    FImageIndex = Index;
    Invalidate();
}

void TPexMultiButton::DrawImage(TGPGraphics& G) {
    if (!FImage) {
        TPexButton::DrawImage(G);
        return;
    }
    const int imageW = static_cast<int>(FImage->GetWidth()) / FImageCount;
    const int imageH = static_cast<int>(FImage->GetHeight());
    const int cellW = imageW / kButtonCells;
    const int srcX = imageW * FImageIndex + StateCell() * cellW;
    DrawNineGridImage(G, *FImage, srcX, 0, cellW, imageH, srcX + imageW / (2 * kButtonCells), imageH, 0, 0,
                      Width(), Height());
}

// --- TPexCheckButton ---------------------------------------------------------------------------

void MakeSelfToggling(TPexCheckButton* Box) {
    int group = 1;
    if (TWinControl* parent = Box->Parent())
        for (int i = 0; i < parent->ControlCount(); ++i)
            if (auto* other = dynamic_cast<TPexButtonControl*>(parent->Controls(i)); other && other != Box)
                group = std::max(group, other->GroupIndex() + 1);
    Box->SetGroupIndex(group);
}

TPexCheckButton::TPexCheckButton(TComponent* AOwner) : TPexButtonControl(AOwner) {
    FPixelHitTest = false;
    FAllowAllUp = true;
    AdjustSize();
}

void TPexCheckButton::AdjustSize() {
    if (ControlState().Contains(csReadingState) || Align() != alNone || !AutoSize()) return;
    float w = 0, h = 0;
    if (!ShownCaption().empty()) {
        TGPSizeF size;
        MeasureText(Font(), ShownCaption(), nullptr, size, INT_MAX, 0);
        w = size.Width + kCheckCaptionPaddingX;
        h = size.Height + kCheckCaptionPaddingY;
    }
    if (FImage) {
        w += static_cast<float>(FImage->GetWidth() / kCheckCells);
        h = std::max(h, static_cast<float>(FImage->GetHeight()));
    } else {
        w += kBoxSide + kBoxCaptionGap;
        h = std::max(h, static_cast<float>(kBoxMinHeight));
    }
    const int width = CeilToInt(w), height = CeilToInt(h);
    if (width == Width() && height == Height()) return;
    SetBounds(Left(), Top() + (Height() - height) / 2, width, height);
}

int TPexCheckButton::DrawBox(TGPGraphics& G) {
    if (FImage) {
        const int cellW = static_cast<int>(FImage->GetWidth()) / kCheckCells;
        const int imageH = static_cast<int>(FImage->GetHeight());
        const int cell = (FChecked ? kCheckedCellOffset : 0) + StateCell();
        G.DrawImage(FImage, 0, static_cast<float>((Height() - imageH) / 2), static_cast<float>(cell * cellW),
                    0, static_cast<float>(cellW), static_cast<float>(imageH), UnitPixel);
        return cellW;
    }
    const float top = static_cast<float>((Height() - kBoxSide) / 2);
    const TGPPen pen(FFontColor, 1);
    G.DrawRectangle(pen, 0, top, kBoxSide, kBoxSide);
    if (FChecked) {
        constexpr float a = kCheckDiagonalInset, b = kBoxSide - kCheckDiagonalInset;
        G.DrawLine(pen, a, top + a, b, top + b);
        G.DrawLine(pen, a, top + b, b, top + a);
    }
    return kBoxSide;
}

void TPexCheckButton::Paint(TGPGraphics& G) {
    const int box = DrawBox(G);
    DrawCaption(G, static_cast<float>(box), StringAlignmentNear);
    if (OnPaint) OnPaint(this, G, FState);
}

// --- TPexRadioButton ---------------------------------------------------------------------------

TPexRadioButton::TPexRadioButton(TComponent* AOwner) : TPexCheckButton(AOwner) {
    FAllowAllUp = false;
}

void TPexRadioButton::Paint(TGPGraphics& G) {
    if (FImage) {
        const int box = DrawBox(G);
        DrawCaption(G, static_cast<float>(box), StringAlignmentNear);
        return;
    }
    const float top = static_cast<float>((Height() - kBoxSide) / 2);
    const TGPPen pen(FFontColor, 1);
    G.DrawEllipse(pen, TGPRectF(0, top, kBoxSide, kBoxSide));
    if (FChecked) {
        constexpr float side = kBoxSide - 2 * kRadioDotInset;
        G.FillEllipse(TGPSolidBrush(FFontColor), TGPRectF(kRadioDotInset, top + kRadioDotInset, side, side));
    }
    DrawCaption(G, kBoxSide, StringAlignmentNear);
}
