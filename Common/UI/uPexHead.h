// The windowless skinned header: a row of column captions, one of which may
// fill the remaining width; a left click on a column asks whether it may
// sort and reports the sort column, whose direction toggles on each further
// click.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Gdip/GdipImage.h"
#include "uPexControls.h"

struct TPexHeadInfo {
    std::string Caption;
    int Width = 0; // -1: the rest of the header's width
};

using THeadColumnNotify = std::function<void(Platform::TObject* Sender, int AColumn)>;
using THeadColumnSortCheckEvent = std::function<void(Platform::TObject* Sender, int AColumn, bool& CanSort)>;
using TDrawHeadEvent = std::function<void(Platform::TObject* Sender, Platform::TGPGraphics& G,
                                          const Platform::TGPRect& ARect, int AColumn, TDirectState State)>;

class TPexHeadControl : public TPexControl {
public:
    explicit TPexHeadControl(Platform::TComponent* AOwner);

    void Paint(Platform::TGPGraphics& G) override;
    void AdjustSize() override;
    // Posts PM_CHILDLAYOUT to a parent with a window when the height changes.
    void SetBounds(int ALeft, int ATop, int AWidth, int AHeight) override;

    // Lines "caption=width"; a width that is no integer counts as 100.
    const std::vector<std::string>& Columns() const { return FColumns; }
    void SetColumns(const std::vector<std::string>& Lines);
    int ColumnCount() const { return static_cast<int>(FInfos.size()); }
    const TPexHeadInfo& Column(int Index) const;
    // 0 for an invalid index; a filling column gets what the others leave.
    int GetColumnWidth(int Index) const;
    // The column under the point and its rectangle; -1 for none.
    int HitTest(int X, int Y, Platform::TRect* ColumnRect = nullptr) const;

    int SortColumn() const { return FSortColumn; }
    bool Descending() const { return FDescending; }
    int HotColumn() const { return FHotColumn; }
    int PressedColumn() const { return FPressedColumn; }
    // Owned by the skin manager's cache.
    Platform::TGPImage* ColumnImage() const { return FColumnImage; }
    Platform::TGPImage* SortImage() const { return FSortImage; }

    THeadColumnNotify OnColumnSort;
    THeadColumnSortCheckEvent OnColumnSortCheck;
    TDrawHeadEvent OnDrawColumn;

protected:
    void MouseDown(Platform::TMouseButton Button, Platform::TShiftState Shift, int X, int Y) override;
    void MouseMove(Platform::TShiftState Shift, int X, int Y) override;
    void MouseUp(Platform::TMouseButton Button, Platform::TShiftState Shift, int X, int Y) override;

private:
    void DrawColumn(Platform::TGPGraphics& G, const Platform::TRect& R, int Index, TDirectState State,
                    bool Last);

    std::vector<std::string> FColumns;
    std::vector<TPexHeadInfo> FInfos;
    Platform::TGPImage* FColumnImage = nullptr;
    Platform::TGPImage* FSortImage = nullptr;
    Platform::TPoint FLastPoint{-1, -1};
    int FHotColumn = -1;
    int FPressedColumn = -1;
    int FSortColumn = -1;
    bool FDescending = false;
};
