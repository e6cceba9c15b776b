#include "uPexHead.h"

#include <climits>
#include <cmath>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Text.h"
#include "Platform/Win/Messages.h"
#include "uPexGraphic.h"
#include "uPexSkins.h"

using namespace Platform;

namespace {

constexpr const char* kKeyColumnImage = "ColumnImage";
constexpr const char* kKeySortImage = "SortImage";
constexpr const char* kHeadKeyFontColor = "FontColor";
constexpr const char* kHeadKeyFontName = "FontName";
constexpr const char* kHeadKeyFontSize = "FontSize";

constexpr int kHeadDefaultHeight = 20;
constexpr int kFillWidth = -1;
constexpr int kUnreadableWidth = 100;
constexpr int kColumnCells = 4;
constexpr int kSortCells = 2;
constexpr int kSortGap = 2;
constexpr ARGB kFrameColour = 0xFF000000;

constexpr const char* SSecondFillingColumn = "uPexHead: only one column may fill the rest of the width";

} // namespace

TPexHeadControl::TPexHeadControl(TComponent* AOwner) : TPexControl(AOwner) {
    SetAutoSize(true);
    SetHeight(kHeadDefaultHeight);
    SetMessageHandler(PM_SKINCHANGED, [this](TMessage& m) {
        // A full skin change frees the images of the manager's cache, and
        // the new skin may have no element for this control.
        if (m.LParam != 0) FColumnImage = FSortImage = nullptr;
        std::unique_ptr<TSkinItem> item = FindControlSkinItem(this, m);
        if (!item) return;
        TGPImage* image = nullptr;
        FColumnImage = item->GetImage(kKeyColumnImage, image) ? image : nullptr;
        FSortImage = item->GetImage(kKeySortImage, image) ? image : nullptr;
        ARGB colour = 0;
        if (item->GetColor(kHeadKeyFontColor, colour))
            ChangeFontQuietly(Font(), [colour](TFont& f) { f.SetColor(ARGBToColor(colour)); });
        ApplySkinFont(Font(), *item);
    });
    const TWndMethod schema = MessageHandler(PM_SKINSCHEMA);
    SetMessageHandler(PM_SKINSCHEMA, [schema](TMessage& m) {
        schema(m);
        auto* query = reinterpret_cast<TSkinSchemaQuery*>(m.WParam);
        if (!query || !query->Keys) return;
        for (const char* key :
             {kKeyColumnImage, kKeySortImage, kHeadKeyFontColor, kHeadKeyFontName, kHeadKeyFontSize})
            query->Keys->push_back(key);
    });
    const TWndMethod leave = MessageHandler(CM_MOUSELEAVE);
    SetMessageHandler(CM_MOUSELEAVE, [this, leave](TMessage& m) {
        leave(m);
        FLastPoint = TPoint(-1, -1);
        FHotColumn = FPressedColumn = -1;
        Invalidate();
    });
}

void TPexHeadControl::SetColumns(const std::vector<std::string>& Lines) {
    FColumns = Lines;
    FInfos.clear();
    for (const std::string& line : FColumns) {
        TPexHeadInfo info;
        const size_t eq = line.find('=');
        info.Caption = eq == std::string::npos ? line : line.substr(0, eq);
        int64_t width = 0;
        info.Width = eq != std::string::npos && TryStrToInt64(line.substr(eq + 1), width) &&
                             width >= INT_MIN && width <= INT_MAX
                         ? static_cast<int>(width)
                         : kUnreadableWidth;
        FInfos.push_back(info);
    }
    FHotColumn = FPressedColumn = -1;
    FLastPoint = TPoint(-1, -1);
    if (FSortColumn >= ColumnCount()) FSortColumn = -1;
    Invalidate();
}

const TPexHeadInfo& TPexHeadControl::Column(int Index) const {
    if (Index < 0 || Index >= ColumnCount()) throw EListError(Format("List index out of bounds (%d)", Index));
    return FInfos[static_cast<size_t>(Index)];
}

int TPexHeadControl::GetColumnWidth(int Index) const {
    if (Index < 0 || Index >= ColumnCount()) return 0;
    const int own = FInfos[static_cast<size_t>(Index)].Width;
    if (own != kFillWidth) return own;
    int rest = ClientWidth();
    for (int i = 0; i < ColumnCount(); ++i) {
        if (i == Index) continue;
        const int w = FInfos[static_cast<size_t>(i)].Width;
        if (w < 0) throw EAssertionFailed(SSecondFillingColumn);
        rest -= w;
    }
    return rest;
}

int TPexHeadControl::HitTest(int X, int Y, TRect* ColumnRect) const {
    if (!ClientRect().Contains(TPoint(X, Y))) return -1;
    int left = 0;
    for (int i = 0; i < ColumnCount(); ++i) {
        const int w = GetColumnWidth(i);
        if (X >= left && X < left + w) {
            if (ColumnRect) *ColumnRect = Bounds(left, 0, w, ClientHeight());
            return i;
        }
        left += w;
    }
    return -1;
}

void TPexHeadControl::AdjustSize() {
    if (ControlState().Contains(csReadingState) || !AutoSize() || !FColumnImage) return;
    SetHeight(static_cast<int>(FColumnImage->GetHeight()));
}

void TPexHeadControl::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
    const int old = Height();
    TPexControl::SetBounds(ALeft, ATop, AWidth, AHeight);
    if (Height() != old && Parent() && Parent()->HandleAllocated())
        PostMessage(Parent()->Handle(), PM_CHILDLAYOUT, 0, 0);
}

void TPexHeadControl::MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) {
    TPexControl::MouseDown(Button, Shift, X, Y);
    FLastPoint = TPoint(X, Y);
    FHotColumn = HitTest(X, Y);
    if (Button != mbLeft) return;
    FPressedColumn = FHotColumn;
    Invalidate();
    const int column = FHotColumn;
    if (column < 0) return;
    bool canSort = true;
    if (OnColumnSortCheck) OnColumnSortCheck(this, column, canSort);
    if (!canSort) return;
    if (column == FSortColumn) {
        FDescending = !FDescending;
    } else {
        FSortColumn = column;
        FDescending = false;
    }
    if (OnColumnSort) OnColumnSort(this, column);
}

void TPexHeadControl::MouseMove(TShiftState Shift, int X, int Y) {
    TPexControl::MouseMove(Shift, X, Y);
    FLastPoint = TPoint(X, Y);
    const TShiftState held{ssShift, ssAlt, ssCtrl, ssLeft, ssRight, ssMiddle};
    if (!(Shift * held).Empty()) return;
    const int hot = HitTest(X, Y);
    if (hot == FHotColumn) return;
    FHotColumn = hot;
    Invalidate();
}

void TPexHeadControl::MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y) {
    TPexControl::MouseUp(Button, Shift, X, Y);
    if (Button != mbLeft) return;
    FLastPoint = TPoint(X, Y);
    FHotColumn = HitTest(X, Y);
    FPressedColumn = -1;
    Invalidate();
}

void TPexHeadControl::DrawColumn(TGPGraphics& G, const TRect& R, int Index, TDirectState State, bool Last) {
    const TPexHeadInfo& info = FInfos[static_cast<size_t>(Index)];
    if (FColumnImage) {
        if (State == dsHot || State == dsDown) {
            bool canSort = false;
            if (OnColumnSortCheck) {
                OnColumnSortCheck(this, Index, canSort);
                if (!canSort) State = dsNormal;
            }
        }
        const int cellW = static_cast<int>(FColumnImage->GetWidth()) / kColumnCells;
        const int h = static_cast<int>(FColumnImage->GetHeight());
        // Columns but the last leave out the cell's right edge, so that neighbours share one line.
        const int srcW = Last ? cellW : cellW - 1;
        const int srcX = static_cast<int>(State) * cellW;
        if (srcW > 0)
            DrawNineGridImage(G, *FColumnImage, srcX, 0, srcW, h, srcX + srcW / 2, h, R.Left, R.Top,
                              R.Width(), R.Height());
    } else {
        G.DrawRectangle(TGPPen(kFrameColour, 1),
                        MakeRectF(static_cast<float>(R.Left), static_cast<float>(R.Top),
                                  static_cast<float>(R.Width() - 1), static_cast<float>(R.Height() - 1)));
    }
    const TRect area(R.Left + 1, R.Top + 1, R.Right - 1, R.Bottom - 1);
    const bool sorted = Index == FSortColumn && FSortImage;
    const int sortW = sorted ? static_cast<int>(FSortImage->GetWidth()) / kSortCells : 0;
    const int captionW = MeasureTextWidth(Font(), info.Caption);
    const int blockW = captionW + (sorted ? sortW + kSortGap : 0);
    const int left = blockW <= area.Width() ? area.Left + (area.Width() - blockW) / 2 : area.Left;
    DrawTextGP(G,
               MakeRectF(static_cast<float>(left), static_cast<float>(area.Top),
                         static_cast<float>(area.Right - left), static_cast<float>(area.Height())),
               Font(), StringAlignmentNear, StringTrimmingNone, info.Caption, ColorToARGB(Font().Color()));
    if (sorted) {
        const int h = static_cast<int>(FSortImage->GetHeight());
        G.DrawImage(FSortImage, static_cast<float>(left + blockW - sortW),
                    static_cast<float>(R.Top + (R.Height() - h) / 2),
                    static_cast<float>((FDescending ? 1 : 0) * sortW), 0, static_cast<float>(sortW),
                    static_cast<float>(h), UnitPixel);
    }
}

void TPexHeadControl::Paint(TGPGraphics& G) {
    int left = 0;
    for (int i = 0; i < ColumnCount() && left < ClientWidth(); ++i) {
        const int w = GetColumnWidth(i);
        const TDirectState state = !Enabled()            ? dsDisable
                                   : i == FPressedColumn ? dsDown
                                   : i == FHotColumn     ? dsHot
                                                         : dsNormal;
        const TRect r = Bounds(left, 0, w, ClientHeight());
        if (OnDrawColumn)
            OnDrawColumn(this, G, TGPRect(r.Left, r.Top, r.Width(), r.Height()), i, state);
        else
            DrawColumn(G, r, i, state, i == ColumnCount() - 1);
        left += w;
    }
}
