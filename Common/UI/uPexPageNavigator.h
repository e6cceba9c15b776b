// The windowless page navigator: a bar of page numbers between a previous
// and a next arrow, sized to its content about its centre. The page buttons
// shown are a window of PageCount pages around the current one.
#pragma once

#include <vector>

#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Gdip/GdipImage.h"
#include "Platform/Vcl/Controls.h"
#include "uPexControls.h"

// Parts HitTest reports (0 or more: a page index).
constexpr int kNavHitNone = -1;
constexpr int kNavHitPrev = -2;
constexpr int kNavHitNext = -3;

class TPexPageNavigator : public TPexControl {
public:
    explicit TPexPageNavigator(Platform::TComponent* AOwner);

    void Paint(Platform::TGPGraphics& G) override;
    void AdjustSize() override;
    void Loaded() override;

    // Clamps the three (PageCount to 1..TotalPage, Index to 0..TotalPage-1);
    // on an index change the previous index is kept and OnPageIndexChanged
    // raised; then the control re-sizes and repaints.
    void SetPage(int Index, int PageCount, int TotalPage);
    // The part under the point (control coordinates). Only after the first re-size.
    int HitTest(int X, int Y) const;
    // The skin's images, owned by the skin manager's cache.
    Platform::TGPImage* BtnImage() const { return FBtnImage; }
    Platform::TGPImage* PageBack() const { return FPageBack; }

    int Margin() const { return FMargin; }
    // Values below 0 are ignored.
    void SetMargin(int Value);
    int Spacing() const { return FSpacing; }
    // Values below 1 are ignored.
    void SetSpacing(int Value);
    int PageCount() const { return FPageCount; }
    void SetPageCount(int Value) { SetPage(FPageIndex, Value, FTotalPage); }
    int PageIndex() const { return FPageIndex; }
    void SetPageIndex(int Value) { SetPage(Value, FPageCount, FTotalPage); }
    int TotalPage() const { return FTotalPage; }
    void SetTotalPage(int Value) { SetPage(FPageIndex, FPageCount, Value); }
    // The index before the last change (the owner picks the slide direction by it).
    int PrevPageIndex() const { return FPrevPageIndex; }
    // The pages shown (-1 before the first re-size).
    int FirstPage() const { return FFirstPage; }
    int LastPage() const { return FLastPage; }
    int HotPart() const { return FHotPart; }
    int PressedPart() const { return FPressedPart; }
    // The width of a page button as measured by the last re-size (0 outside the shown pages).
    int PageButtonWidth(int Page) const;
    // The cells the arrows were drawn with at the last paint (0 normal,
    // 1 hot, 2 down, 3 disabled); -1 when drawn without the arrow image.
    int PrevArrowCell() const { return FPrevArrowCell; }
    int NextArrowCell() const { return FNextArrowCell; }

    Platform::TNotifyEvent OnPageIndexChanged;

protected:
    void MouseDown(Platform::TMouseButton Button, Platform::TShiftState Shift, int X, int Y) override;
    void MouseMove(Platform::TShiftState Shift, int X, int Y) override;
    void MouseUp(Platform::TMouseButton Button, Platform::TShiftState Shift, int X, int Y) override;

private:
    void SkinChanged(Platform::TMessage& Message);
    void ComputeRange();
    int PrevArrowWidth() const;
    int NextArrowWidth() const;
    int ArrowCellWidth() const;
    void DrawButtonBack(Platform::TGPGraphics& G, const Platform::TGPRect& R, int Cell, bool Pressed,
                        bool Hot);

    int FMargin = 5;
    int FSpacing = 6;
    int FPageCount = 5;
    int FPageIndex = 0;
    int FTotalPage = 10;
    int FPrevPageIndex = 0;
    int FFirstPage = -1;
    int FLastPage = -1;
    std::vector<int> FPageWidths; // of FFirstPage..FLastPage
    int FHotPart = kNavHitNone;
    int FPressedPart = kNavHitNone;
    Platform::TGPImage* FBtnImage = nullptr; // owned by the skin manager
    Platform::TGPImage* FPageBack = nullptr; // owned by the skin manager
    Platform::ARGB FFontColor = 0xFF000000;
    Platform::ARGB FHotColors[4] = {0xFFB96645, 0xFFFFFDEC, 0xFFFFD842, 0xFFFFFFFF};
    Platform::ARGB FDownColors[4] = {0xFF7B6645, 0xFFB2855C, 0xFFEA8240, 0xFFFFAE03};
    int FPrevArrowCell = -1;
    int FNextArrowCell = -1;
};
