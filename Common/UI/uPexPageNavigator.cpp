#include "uPexPageNavigator.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "Platform/Base/Exceptions.h"
#include "Platform/Gdip/Gdi.h"
#include "uPexGraphic.h"
#include "uPexSkins.h"

using namespace Platform;

namespace {

constexpr const char* kNavigatorKeyBtnImage = "BtnImage";
constexpr const char* kNavigatorKeyFontColor = "FontColor";
constexpr const char* kKeyHotColors = "HotColors";
constexpr const char* kKeyDownColors = "DownColors";
constexpr const char* kKeyPageBack = "PageBack";

// Both images hold four cells side by side.
constexpr int kImageCells = 4;
constexpr int kCellNormal = 0;
constexpr int kNavigatorCellHot = 1;
constexpr int kNavigatorCellDown = 2;
constexpr int kNavigatorCellDisabled = 3;
// Border and three gradient stops.
constexpr int kColourHigh = 3;

constexpr const char* kPrevText = "<";
constexpr const char* kNextText = ">";
constexpr const char* kHeightText = "H";

int TextHeight(const TFont& Font, const std::string& Text) {
    TGPSizeF size;
    MeasureText(Font, Text, nullptr, size, 10000, 0);
    return static_cast<int>(std::ceil(size.Height));
}

} // namespace

TPexPageNavigator::TPexPageNavigator(TComponent* AOwner) : TPexControl(AOwner) {
    SetControlStyle(TControlStyle{csCaptureMouse, csClickEvents});
    SetMessageHandler(PM_SKINCHANGED, [this](TMessage& m) { SkinChanged(m); });
    const TWndMethod schema = MessageHandler(PM_SKINSCHEMA);
    SetMessageHandler(PM_SKINSCHEMA, [schema](TMessage& m) {
        schema(m);
        auto* query = reinterpret_cast<TSkinSchemaQuery*>(m.WParam);
        if (!query || !query->Keys) return;
        for (const char* key :
             {kNavigatorKeyBtnImage, kNavigatorKeyFontColor, kKeyHotColors, kKeyDownColors, kKeyPageBack})
            query->Keys->push_back(key);
    });
    const TWndMethod leave = MessageHandler(CM_MOUSELEAVE);
    SetMessageHandler(CM_MOUSELEAVE, [this, leave](TMessage& m) {
        leave(m);
        FHotPart = kNavHitNone;
        FPressedPart = kNavHitNone;
        Invalidate();
    });
    SetAutoSize(true);
}

void TPexPageNavigator::SkinChanged(TMessage& Message) {
    // A full skin change frees the images of the manager's cache, and the
    // new skin may have no element for this control.
    if (Message.LParam != 0) FBtnImage = FPageBack = nullptr;
    std::unique_ptr<TSkinItem> item = FindControlSkinItem(this, Message);
    if (!item) return;
    TGPImage* image = nullptr;
    FBtnImage = item->GetImage(kNavigatorKeyBtnImage, image) ? image : nullptr;
    FPageBack = item->GetImage(kKeyPageBack, image) ? image : nullptr;
    ARGB colour = 0;
    if (item->GetColor(kNavigatorKeyFontColor, colour)) FFontColor = colour;
    item->GetColors(kKeyHotColors, FHotColors, false, kColourHigh);
    item->GetColors(kKeyDownColors, FDownColors, false, kColourHigh);
    AdjustSize();
    Invalidate();
}

void TPexPageNavigator::Loaded() {
    TPexControl::Loaded();
    AdjustSize();
}

void TPexPageNavigator::SetMargin(int Value) {
    if (Value < 0 || Value == FMargin) return;
    FMargin = Value;
    AdjustSize();
    Invalidate();
}

void TPexPageNavigator::SetSpacing(int Value) {
    if (Value <= 0 || Value == FSpacing) return;
    FSpacing = Value;
    AdjustSize();
    Invalidate();
}

void TPexPageNavigator::SetPage(int Index, int PageCount, int TotalPage) {
    if (PageCount < 1) PageCount = 1;
    if (PageCount > TotalPage) PageCount = TotalPage;
    if (Index < 0) Index = 0;
    if (Index > TotalPage - 1) Index = TotalPage - 1;
    if (Index == FPageIndex && PageCount == FPageCount && TotalPage == FTotalPage) return;
    FTotalPage = TotalPage;
    FPageCount = PageCount;
    if (Index != FPageIndex) {
        FPrevPageIndex = FPageIndex;
        FPageIndex = Index;
        if (OnPageIndexChanged) OnPageIndexChanged(this);
    }
    AdjustSize();
    Invalidate();
}

// --- Layout ----------------------------------------------------------------------------------

void TPexPageNavigator::ComputeRange() {
    const int half = FPageCount / 2;
    int first = FPageIndex - half, last = FPageIndex + half;
    if (FPageCount % 2 == 0) ++first;
    if (first < 0) {
        last -= first;
        first = 0;
    } else if (last > FTotalPage - 1) {
        first -= last - (FTotalPage - 1);
        last = FTotalPage - 1;
    }
    FFirstPage = first;
    FLastPage = last;
    FPageWidths.clear();
    for (int i = first; i <= last; ++i)
        FPageWidths.push_back(MeasureTextWidth(Font(), std::to_string(i + 1)) + 2 * FMargin);
}

void TPexPageNavigator::AdjustSize() {
    ComputeRange();
    if (!AutoSize()) return;
    int w = 0, h = 0;
    if (FPageCount >= 2) {
        for (int width : FPageWidths)
            w += width + FSpacing;
        if (FBtnImage)
            w += static_cast<int>(FBtnImage->GetWidth()) / 2 + FSpacing;
        else
            w += 2 * MeasureTextWidth(Font(), kPrevText) + FSpacing + 4 * FMargin;
        h = TextHeight(Font(), kHeightText) + FMargin;
    }
    if (w == Width() && h == Height()) return;
    // The centre stays where it was.
    SetBounds(Left() + (Width() - w) / 2, Top() + (Height() - h) / 2, w, h);
}

int TPexPageNavigator::ArrowCellWidth() const {
    return FBtnImage ? static_cast<int>(FBtnImage->GetWidth()) / kImageCells : 0;
}

int TPexPageNavigator::PrevArrowWidth() const {
    return FBtnImage ? ArrowCellWidth() : MeasureTextWidth(Font(), kPrevText) + 2 * FMargin;
}

int TPexPageNavigator::NextArrowWidth() const {
    return FBtnImage ? ArrowCellWidth() : MeasureTextWidth(Font(), kNextText) + 2 * FMargin;
}

int TPexPageNavigator::PageButtonWidth(int Page) const {
    if (FFirstPage < 0 || Page < FFirstPage || Page > FLastPage) return 0;
    return FPageWidths[static_cast<size_t>(Page - FFirstPage)];
}

int TPexPageNavigator::HitTest(int X, int Y) const {
    if (FFirstPage < 0) throw EAssertionFailed("TPexPageNavigator.HitTest: the shown pages are not computed");
    const int height = Height();
    if (X < 0 || Y < 0 || X >= Width() || Y >= height) return kNavHitNone;
    const int prev = PrevArrowWidth();
    if (X < prev) return kNavHitPrev;
    int x = prev + FSpacing;
    for (int page = FFirstPage; page <= FLastPage; ++page) {
        if (X < x) return kNavHitNone; // in the gap before the button
        const int w = PageButtonWidth(page);
        if (X < x + w) return page;
        x += w + FSpacing;
    }
    if (X >= x && X < x + NextArrowWidth()) return kNavHitNext;
    return kNavHitNone;
}

// --- Mouse -----------------------------------------------------------------------------------

void TPexPageNavigator::MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) {
    TPexControl::MouseDown(Button, Shift, X, Y);
    FPressedPart = HitTest(X, Y);
    if (FPressedPart != kNavHitNone) Invalidate();
}

void TPexPageNavigator::MouseMove(TShiftState Shift, int X, int Y) {
    TPexControl::MouseMove(Shift, X, Y);
    const int part = HitTest(X, Y);
    if (part == FHotPart) return;
    FHotPart = part;
    Invalidate();
}

void TPexPageNavigator::MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y) {
    const int part = HitTest(X, Y);
    const int pressed = FPressedPart;
    if (part == pressed && part != FPageIndex) {
        if (part == kNavHitNext)
            SetPage(FPageIndex + 1, FPageCount, FTotalPage);
        else if (part == kNavHitPrev)
            SetPage(FPageIndex - 1, FPageCount, FTotalPage);
        else if (part >= 0)
            SetPage(part, FPageCount, FTotalPage);
    }
    const bool hotChanged = part != FHotPart;
    FPressedPart = kNavHitNone;
    FHotPart = part;
    if (pressed != kNavHitNone || hotChanged) Invalidate();
    TPexControl::MouseUp(Button, Shift, X, Y);
}

// --- Painting --------------------------------------------------------------------------------

void TPexPageNavigator::DrawButtonBack(TGPGraphics& G, const TGPRect& R, int Cell, bool Pressed, bool Hot) {
    if (FPageBack) {
        const int cw = static_cast<int>(FPageBack->GetWidth()) / kImageCells;
        const int ch = static_cast<int>(FPageBack->GetHeight());
        if (cw > 0)
            DrawNineGridImage(G, *FPageBack, Cell * cw, 0, cw, ch, Cell * cw + cw / 2, ch / 2, R.X, R.Y,
                              R.Width, R.Height);
        return;
    }
    const ARGB* colours = Pressed ? FDownColors : Hot ? FHotColors : nullptr;
    if (colours) FillGradientRect(G, TGPRectF(R), colours, LinearGradientModeVertical, kColourHigh);
}

void TPexPageNavigator::Paint(TGPGraphics& G) {
    if (FFirstPage < 0 || Width() <= 0 || Height() <= 0) return;
    const int height = Height();
    const auto font = CreateGPFontFromFont(Font(), static_cast<uint8_t>(Font().Style().Bits()), 0);
    const TGPSolidBrush brush(FFontColor);
    TGPStringFormat format;
    format.SetAlignment(StringAlignmentCenter);
    const auto cellFor = [&](int part, bool disabled) {
        if (disabled) return kNavigatorCellDisabled;
        if (FPressedPart == part) return kNavigatorCellDown;
        if (FHotPart == part) return kNavigatorCellHot;
        return kCellNormal;
    };
    const auto drawText = [&](const std::string& text, int x, int w) {
        G.DrawString(text, *font,
                     TGPRectF(static_cast<float>(x), 0, static_cast<float>(w), static_cast<float>(height)),
                     &format, brush);
    };

    int x = 0;
    const int cw = ArrowCellWidth();
    const int ch = FBtnImage ? static_cast<int>(FBtnImage->GetHeight()) : 0;
    const int prev = PrevArrowWidth();
    if (FBtnImage) {
        FPrevArrowCell = cellFor(kNavHitPrev, FPageIndex == 0);
        G.DrawImage(FBtnImage, static_cast<float>(x), static_cast<float>((height - ch) / 2),
                    static_cast<float>(FPrevArrowCell * cw), 0.0f, static_cast<float>(cw),
                    static_cast<float>(ch), UnitPixel);
    } else {
        FPrevArrowCell = -1;
        const ARGB* colours = FPressedPart == kNavHitPrev ? FDownColors
                              : FHotPart == kNavHitPrev   ? FHotColors
                                                          : nullptr;
        if (colours)
            FillGradientRect(G, TGPRectF(0, 0, static_cast<float>(prev), static_cast<float>(height)), colours,
                             LinearGradientModeVertical, kColourHigh);
        drawText(kPrevText, x, prev);
    }
    x += prev + FSpacing;

    for (int page = FFirstPage; page <= FLastPage; ++page) {
        const int w = PageButtonWidth(page);
        const bool pressed = FPressedPart == page || page == FPageIndex;
        const bool hot = FHotPart == page;
        const int cell = pressed ? kNavigatorCellDown : hot ? kNavigatorCellHot : kCellNormal;
        DrawButtonBack(G, TGPRect(x, 0, w, height), cell, pressed, hot);
        drawText(std::to_string(page + 1), x, w);
        x += w + FSpacing;
    }

    const int next = NextArrowWidth();
    if (FBtnImage) {
        FNextArrowCell = cellFor(kNavHitNext, FPageIndex + 1 == FTotalPage);
        // The next arrow is the previous arrow's cell, mirrored.
        TGPBitmap cellBitmap(cw, ch);
        {
            TGPGraphics cg(cellBitmap);
            cg.DrawImage(FBtnImage, 0.0f, 0.0f, static_cast<float>(FNextArrowCell * cw), 0.0f,
                         static_cast<float>(cw), static_cast<float>(ch), UnitPixel);
        }
        const TGraphicsState state = G.Save();
        G.TranslateTransform(static_cast<float>(x + cw), static_cast<float>((height - ch) / 2));
        G.ScaleTransform(-1, 1);
        G.DrawImage(&cellBitmap, 0.0f, 0.0f);
        G.Restore(state);
    } else {
        FNextArrowCell = -1;
        const ARGB* colours = FPressedPart == kNavHitNext ? FDownColors
                              : FHotPart == kNavHitNext   ? FHotColors
                                                          : nullptr;
        if (colours)
            FillGradientRect(
                G, TGPRectF(static_cast<float>(x), 0, static_cast<float>(next), static_cast<float>(height)),
                colours, LinearGradientModeVertical, kColourHigh);
        drawText(kNextText, x, next);
    }
}
