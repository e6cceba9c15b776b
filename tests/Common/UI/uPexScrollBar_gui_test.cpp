// The skinned scroll bar and header on the offscreen platform: the range
// rule, the geometry of the parts (MulDiv rounding, the thumb's limits), the
// wheel at the ends, auto-repeat on the fake tick clock (also across the
// wraps of the tick count), thumb dragging, and the header's widths and
// sort clicks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Tick.h"
#include "Platform/Vcl/Forms.h"
#include "support/VclTestApp.h"
#include "uPexHead.h"
#include "uPexScrollBar.h"

using namespace Platform;

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

struct TSpan {
    int start = -1, length = -1;
    bool operator==(const TSpan&) const = default;
};

std::ostream& operator<<(std::ostream& os, const TSpan& s) {
    return os << "(" << s.start << ", " << s.length << ")";
}

TSpan Span(const TPexScrollBar& bar, TScrollBarPart part) {
    TSpan s;
    if (!bar.PartSpan(part, s.start, s.length)) return {};
    return s;
}

} // namespace

TEST(PexScrollBarGeometry, PartsFollowTheRangeWithMulDivRounding) {
    TForm form(nullptr);
    const struct {
        int length, min, max, page, pos;
        TSpan up, down, pageUp, thumb, pageDown;
    } rows[] = {
        // MulDiv(10, 166, 100) = 17 (16.6 rounded, not truncated to 16).
        {200, 0, 100, 10, 0, {0, 17}, {183, 17}, {17, 0}, {17, 17}, {34, 149}},
        // MulDiv(45, 149, 90) = 74.5, halves away from zero.
        {200, 0, 100, 10, 45, {0, 17}, {183, 17}, {17, 75}, {92, 17}, {109, 74}},
        {200, 0, 100, 10, 90, {0, 17}, {183, 17}, {17, 149}, {166, 17}, {183, 0}},
        // A thumb below 8 pixels becomes 8.
        {200, 0, 1000, 10, 0, {0, 17}, {183, 17}, {17, 0}, {17, 8}, {25, 158}},
        // The offset counts from Min.
        {200, 50, 150, 10, 50, {0, 17}, {183, 17}, {17, 0}, {17, 17}, {34, 149}},
        // A track of 6 pixels: the 8-pixel thumb would leave it; it fills it.
        {40, 0, 100, 99, 1, {0, 17}, {23, 17}, {17, 0}, {17, 6}, {23, 0}},
        // Too short for two buttons: only the two halves.
        {30, 0, 100, 10, 0, {0, 15}, {15, 15}, {}, {}, {}},
        // Nothing to scroll: buttons only.
        {200, 0, 100, 100, 0, {0, 17}, {183, 17}, {}, {}, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message()
                     << r.length << " " << r.min << ".." << r.max << " page " << r.page << " pos " << r.pos);
        TPexScrollBar bar(nullptr);
        bar.SetParent(&form);
        bar.SetAutoVisible(false);
        bar.SetBounds(0, 0, 17, r.length);
        bar.Apply(r.min, r.max, false, r.pos, r.page);
        EXPECT_EQ(Span(bar, spUp), r.up);
        EXPECT_EQ(Span(bar, spDown), r.down);
        EXPECT_EQ(Span(bar, spPageUp), r.pageUp);
        EXPECT_EQ(Span(bar, spThumb), r.thumb);
        EXPECT_EQ(Span(bar, spPageDown), r.pageDown);
    }
}

TEST(PexScrollBarGeometry, AHorizontalBarMeasuresAlongItsWidthAndKeepsItsThickness) {
    TForm form(nullptr);
    TPexScrollBar bar(nullptr);
    bar.SetParent(&form);
    bar.SetKind(sbHorizontal);
    bar.SetBounds(0, 0, 200, 50);
    EXPECT_EQ(bar.Height(), 17);
    EXPECT_EQ(bar.Width(), 200);
    EXPECT_EQ(bar.HitTest(190, 5), spDown);
    EXPECT_EQ(bar.HitTest(20, 5), spThumb);
    EXPECT_EQ(bar.HitTest(100, 5), spPageDown);
    EXPECT_EQ(bar.HitTest(100, 40), spNone) << "outside the bar";
}

TEST(PexScrollBarRange, TheRangeRuleRepairsAndTheSettersFilter) {
    std::vector<UINT> posted; // outlives the form, whose window procedure writes to it
    TForm form(nullptr);
    form.SetBounds(0, 0, 200, 200);
    const TWndMethod inherited = form.WindowProc;
    form.WindowProc = [&posted, inherited](TMessage& m) {
        if (m.Msg == 0xB80E) posted.push_back(m.Msg);
        inherited(m);
    };
    form.HandleNeeded();
    TPexScrollBar bar(nullptr);
    bar.SetParent(&form);
    int changes = 0;
    bar.OnChange = [&](TObject*) { ++changes; };
    bar.Apply(10, 5, true, 50, 3);
    EXPECT_EQ(bar.Max(), 11) << "Max follows a Min that is not below it";
    EXPECT_EQ(bar.Page(), 1);
    EXPECT_EQ(bar.Pos(), 10);
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(bar.Visible()) << "a page of the whole range leaves nothing to scroll";
    bar.Apply(0, 100, true, 0, 10);
    EXPECT_TRUE(bar.Visible());
    Application().ProcessMessages();
    EXPECT_EQ(posted.size(), 2u) << "each change of visibility tells the parent";
    posted.clear();
    changes = 0;
    bar.SetPos(150);
    EXPECT_EQ(bar.Pos(), 0) << "outside Min..Max: ignored";
    bar.SetPos(95);
    EXPECT_EQ(bar.Pos(), 90) << "inside: clamped to Max - Page";
    bar.SetPage(200);
    EXPECT_EQ(bar.Page(), 10) << "a page larger than the range is ignored";
    EXPECT_EQ(changes, 1);
    bar.SetSmallChange(0);
    EXPECT_EQ(bar.SmallChange(), 1);
    // A page of the whole range: nothing to scroll, the bar hides and tells its parent.
    bar.SetPage(100);
    EXPECT_FALSE(bar.Enabled());
    EXPECT_FALSE(bar.Visible());
    Application().ProcessMessages();
    EXPECT_EQ(posted.size(), 1u);
    EXPECT_EQ(bar.HitTest(5, 50), spNone);
    bar.SetPage(10);
    EXPECT_TRUE(bar.Visible());
}

TEST(PexScrollBarRange, AWheelStepPastAnEndStopsAtTheEnd) {
    TForm form(nullptr);
    TPexScrollBar bar(nullptr);
    bar.SetParent(&form);
    bar.Apply(0, 100, false, 88, 10);
    bar.Perform(WM_MOUSEWHEEL, MAKEWPARAM(0, -WHEEL_DELTA), 0);
    EXPECT_EQ(bar.Pos(), 90) << "3 lines down from 88 ends at Max - Page";
    bar.Perform(WM_MOUSEWHEEL, MAKEWPARAM(0, -WHEEL_DELTA), 0);
    EXPECT_EQ(bar.Pos(), 90);
    bar.SetPos(1);
    EXPECT_EQ(bar.Perform(WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), 0), 1) << "the wheel is handled";
    EXPECT_EQ(bar.Pos(), 0);
    bar.SetPos(50);
    bar.Perform(WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), 0);
    EXPECT_EQ(bar.Pos(), 47);
}

// --- Holding and dragging on the fake clock ----------------------------------------------------

namespace {

class ScrollBarPress : public ::testing::TestWithParam<uint64_t> {
protected:
    void SetUp() override {
        clock = std::make_unique<TScopedFakeClock>(GetParam());
        form = std::make_unique<TForm>(nullptr);
        bar = new TPexScrollBar(form.get());
        bar->SetParent(form.get());
        bar->SetBounds(0, 0, 17, 200);
        bar->Apply(0, 100, false, 0, 10);
    }
    void TearDown() override {
        form.reset();
        clock.reset();
    }
    void Advance(uint32_t ms) {
        clock->clock.Advance(ms);
        Application().ProcessMessages();
    }
    void Press(int y) { bar->Perform(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, y)); }
    void Move(int y) { bar->Perform(WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(5, y)); }
    void Release(int y) { bar->Perform(WM_LBUTTONUP, 0, MAKELPARAM(5, y)); }
    std::unique_ptr<TScopedFakeClock> clock;
    std::unique_ptr<TForm> form;
    TPexScrollBar* bar = nullptr;
};

} // namespace

TEST_P(ScrollBarPress, AHeldButtonRepeatsAfter400MsThenEvery60) {
    Press(190);
    EXPECT_EQ(bar->Pos(), 1) << "once at once";
    ASSERT_NE(bar->RepeatTimer(), nullptr);
    Advance(399);
    EXPECT_EQ(bar->Pos(), 1);
    Advance(1);
    EXPECT_EQ(bar->Pos(), 2);
    Advance(59);
    EXPECT_EQ(bar->Pos(), 2);
    Advance(1);
    EXPECT_EQ(bar->Pos(), 3);
    Advance(60);
    EXPECT_EQ(bar->Pos(), 4);
    Release(190);
    EXPECT_EQ(bar->RepeatTimer(), nullptr);
    Advance(1000);
    EXPECT_EQ(bar->Pos(), 4);
}

TEST_P(ScrollBarPress, HoldingOnTheTrackPagesUntilTheThumbReachesTheCursor) {
    Press(120);
    EXPECT_EQ(bar->Pos(), 10);
    Advance(400);
    EXPECT_EQ(bar->Pos(), 20);
    for (int i = 0; i < 20; ++i)
        Advance(60);
    // The thumb now lies under the cursor at 120: thumb [17 + MulDiv(60, 149, 90), +17) = [116, 133).
    EXPECT_EQ(bar->Pos(), 60);
    EXPECT_EQ(bar->HitTest(5, 120), spThumb);
    Release(120);
}

TEST_P(ScrollBarPress, DraggingTheThumbGivesALivePositionAndCommitsOnRelease) {
    int changes = 0, committed = 0;
    bar->OnChange = [&](TObject*) { ++changes; };
    bar->OnDragChanged = [&](TObject*) { ++committed; };
    Press(20);
    EXPECT_TRUE(bar->Dragging());
    Move(20 + 149);
    EXPECT_EQ(bar->Pos(), 90) << "the whole track is the whole range";
    Move(20 + 74);
    EXPECT_EQ(bar->Pos(), 45);
    bar->Apply(0, 500, true, 0, 10);
    EXPECT_EQ(bar->Max(), 100) << "the range rule waits for the drag";
    EXPECT_GE(changes, 2);
    Release(20 + 74);
    EXPECT_FALSE(bar->Dragging());
    EXPECT_EQ(bar->Pos(), 45);
    EXPECT_EQ(committed, 1);
}

TEST_P(ScrollBarPress, AThumbThatFillsItsTrackDragsNowhere) {
    bar->SetBounds(0, 0, 17, 40);
    bar->Apply(0, 100, false, 0, 99);
    Press(20);
    ASSERT_TRUE(bar->Dragging());
    Move(35);
    EXPECT_EQ(bar->Pos(), 0);
    Release(35);
    EXPECT_EQ(bar->Pos(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ticks, ScrollBarPress,
                         ::testing::Values(1000, (uint64_t{1} << 31) - 200, (uint64_t{1} << 32) - 200));

// --- TPexHeadControl ---------------------------------------------------------------------------

TEST(PexHead, ColumnWidthsFillTheRestAndReadBadWidthsAs100) {
    TForm form(nullptr);
    TPexHeadControl head(nullptr);
    head.SetParent(&form);
    head.SetBounds(0, 0, 500, 20);
    head.SetColumns({"Name=200", "Size=-1"});
    EXPECT_EQ(head.GetColumnWidth(0), 200);
    EXPECT_EQ(head.GetColumnWidth(1), 300);
    EXPECT_EQ(head.GetColumnWidth(2), 0);
    EXPECT_EQ(head.GetColumnWidth(-1), 0);
    EXPECT_THROW(head.Column(2), EListError);
    head.SetColumns({"Name=abc", "Type", "Date=50"});
    EXPECT_EQ(head.GetColumnWidth(0), 100);
    EXPECT_EQ(head.GetColumnWidth(1), 100);
    EXPECT_EQ(head.Column(1).Caption, "Type");
    TRect r;
    EXPECT_EQ(head.HitTest(120, 5, &r), 1);
    EXPECT_EQ(r, Bounds(100, 0, 100, 20));
    EXPECT_EQ(head.HitTest(260, 5), -1);
    head.SetColumns({"A=-1", "B=-1"});
    EXPECT_THROW(head.GetColumnWidth(0), EAssertionFailed) << "one filling column only";
}

TEST(PexHead, ClicksReportTheSortColumnWithATogglingDirection) {
    TForm form(nullptr);
    TPexHeadControl head(nullptr);
    head.SetParent(&form);
    head.SetBounds(0, 0, 300, 20);
    head.SetColumns({"A=100", "B=100", "C=100"});
    std::vector<std::pair<int, bool>> sorts;
    head.OnColumnSort = [&](TObject*, int column) { sorts.emplace_back(column, head.Descending()); };
    head.OnColumnSortCheck = [](TObject*, int column, bool& can) { can = column != 2; };
    auto click = [&](int x) {
        head.Perform(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, 5));
        head.Perform(WM_LBUTTONUP, 0, MAKELPARAM(x, 5));
    };
    click(10);
    click(20);
    click(150);
    click(250);
    EXPECT_EQ(sorts, (std::vector<std::pair<int, bool>>{{0, false}, {0, true}, {1, false}}));
    EXPECT_EQ(head.SortColumn(), 1);
    EXPECT_EQ(head.PressedColumn(), -1);
    head.Perform(WM_MOUSEMOVE, 0, MAKELPARAM(150, 5));
    EXPECT_EQ(head.HotColumn(), 1);
    head.Perform(WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(50, 5));
    EXPECT_EQ(head.HotColumn(), 1) << "moves with a button held are ignored";
    head.Perform(CM_MOUSELEAVE);
    EXPECT_EQ(head.HotColumn(), -1);
}
