// The skinned form frame on the offscreen platform: the border's hit test
// and cursors, the frameless style, sizing with snapping and the skin
// image's minimum, dragging by the client area with snapping, group moves
// and the group query (through test handlers: no window fills the group
// events), the skin's margins, position and caption layout, the window
// region from the image's transparent corners, the background, Escape and
// the close button, the schema answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QTest>
#include <QWidget>

#include "Platform/Base/Exceptions.h"
#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Gdip/GdipImage.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Vcl/WinApi.h"
#include "support/TempDir.h"
#include "support/VclTestApp.h"
#include "uPexForm.h"
#include "uPexSkins.h"

using namespace Platform;
using VclTest::QtLoopUntil;

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

constexpr ARGB kBody = 0xFF208040;
constexpr ARGB kClear = 0x00000000;

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A W x H image in the body colour whose listed pixels are fully transparent.
void WriteImage(const std::string& path, int w, int h, const std::vector<TPoint>& clear = {}) {
    TGPBitmap bmp(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            bmp.SetPixel(x, y, kBody);
    for (const TPoint& p : clear)
        bmp.SetPixel(p.X, p.Y, kClear);
    ASSERT_EQ(bmp.Save(path, "image/png"), Ok);
}

std::unique_ptr<TForm> ShownForm(int x, int y, int w, int h) {
    auto form = std::make_unique<TForm>(nullptr);
    form->SetBorderStyle(bsNone);
    form->SetBounds(x, y, w, h);
    form->Show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(form->Widget()));
    return form;
}

LRESULT HitAt(TForm& form, int x, int y) {
    return form.Perform(WM_NCHITTEST, 0, PointToLParam(form.ClientToScreen(TPoint(x, y))));
}

class PexFormTest : public ::testing::Test {
protected:
    void TearDown() override { FreeSkinManager(); }

    // A default skin whose common "TPexForm" element has these attributes;
    // "back.png" is an 8 x 8 image with transparent corner pixels (see
    // kCorners), "plain.png" 40 x 30 without, "close.png" four 10 x 10 cells.
    TSkinManager* Skin(const std::string& attributes) {
        const std::string path = dir / "skin";
        std::filesystem::create_directories(path);
        WriteText(path + "/SkinResDef.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<skin version=\"1\" "
                                            "SkinID=\"1\"><Common><TPexForm " +
                                                attributes + "/></Common></skin>");
        WriteImage(path + "/back.png", 8, 8, kCorners);
        WriteImage(path + "/plain.png", 40, 30);
        WriteImage(path + "/close.png", 40, 10);
        TSkinManager* manager = SkinManager();
        manager->SetDefaultSkin("Lodra", path);
        return manager;
    }

    // A shown form of these bounds with a frame attached before it showed.
    TPexForm* Framed(std::unique_ptr<TForm>& form, int x, int y, int w, int h) {
        form = std::make_unique<TForm>(nullptr);
        form->SetBounds(x, y, w, h);
        auto* frame = new TPexForm(form.get());
        frame->SetAttached(form.get());
        form->Show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(form->Widget()));
        return frame;
    }

    // Left press at the client point, moves to the client points (each
    // relative to where the form is by then), release.
    static void Drag(TForm& form, TPoint press, const std::vector<TPoint>& moves) {
        form.Perform(WM_LBUTTONDOWN, MK_LBUTTON, PointToLParam(press));
        for (const TPoint& m : moves)
            form.Perform(WM_MOUSEMOVE, MK_LBUTTON, PointToLParam(m));
        form.Perform(WM_LBUTTONUP, 0, PointToLParam(moves.empty() ? press : moves.back()));
    }

    // Drags the form so that its top-left would land on (left, top) without snapping.
    static void DragTo(TForm& form, int left, int top) {
        const TPoint press(20, 20);
        Drag(form, press, {TPoint(press.X + left - form.Left(), press.Y + top - form.Top())});
    }

    const std::vector<TPoint> kCorners{{0, 0}, {1, 0}, {0, 1}, {7, 0}, {7, 7}};
    testsupport::TempDir dir;
};

} // namespace

// --- Geometry --------------------------------------------------------------------------------

TEST(PexFormEdges, EdgeContactTellsWhichSideTouchesWithinTheDistance) {
    const TRect b = Rect(100, 100, 200, 200);
    struct Case {
        TRect a;
        int d;
        int contact;
    } const cases[] = {
        {Rect(200, 150, 250, 180), 0, 1},  // right of B, touching
        {Rect(209, 150, 250, 180), 10, 1}, // right of B, 9 px off
        {Rect(211, 150, 250, 180), 10, 0}, // 11 px off
        {Rect(50, 120, 100, 130), 0, 2},   // left of B
        {Rect(120, 200, 180, 260), 0, 3},  // below B
        {Rect(120, 40, 180, 95), 10, 4},   // above B, 5 px off
        {Rect(200, 200, 250, 250), 0, 0},  // corner to corner: the sides do not overlap
        {Rect(201, 150, 250, 180), 0, 0},  // one pixel apart is no contact at 0
        {Rect(120, 120, 180, 180), 0, 0},  // inside
    };
    for (const Case& c : cases)
        EXPECT_EQ(EdgeContact(c.a, b, c.d), c.contact) << c.a.Left << "," << c.a.Top << " d " << c.d;
}

// --- Border, style, cursors -------------------------------------------------------------------

TEST_F(PexFormTest, TheBorderHitTestGivesFivePixelEdgesAndCornersOnlyWhileSizingIsAllowed) {
    std::unique_ptr<TForm> form;
    TPexForm* frame = Framed(form, 100, 100, 200, 150);
    struct Case {
        int x, y;
        LRESULT sizing; // CanSize on
        LRESULT fixed;  // CanSize off
    } const cases[] = {
        {0, 0, HTTOPLEFT, HTCLIENT},      {4, 4, HTTOPLEFT, HTCLIENT},
        {5, 5, HTCLIENT, HTCLIENT},       {195, 0, HTTOPRIGHT, HTCLIENT},
        {194, 0, HTTOP, HTCLIENT},        {199, 149, HTBOTTOMRIGHT, HTCLIENT},
        {0, 145, HTBOTTOMLEFT, HTCLIENT}, {100, 147, HTBOTTOM, HTCLIENT},
        {4, 75, HTLEFT, HTCLIENT},        {5, 75, HTCLIENT, HTCLIENT},
        {196, 75, HTRIGHT, HTCLIENT},     {200, 75, HTNOWHERE, HTNOWHERE},
        {-1, 75, HTNOWHERE, HTNOWHERE},   {100, 150, HTNOWHERE, HTNOWHERE},
    };
    for (bool canSize : {true, false}) {
        frame->SetCanSize(canSize);
        for (const Case& c : cases)
            EXPECT_EQ(HitAt(*form, c.x, c.y), canSize ? c.sizing : c.fixed)
                << c.x << "," << c.y << " CanSize " << canSize;
    }
}

TEST_F(PexFormTest, AFormWithoutAWindowAnswersNowhere) {
    TForm form(nullptr);
    form.SetBounds(0, 0, 100, 100);
    auto* frame = new TPexForm(&form);
    frame->SetAttached(&form);
    EXPECT_EQ(form.Perform(WM_NCHITTEST, 0, PointToLParam(TPoint(2, 2))), HTNOWHERE);
    EXPECT_FALSE(form.HandleAllocated());
}

TEST_F(PexFormTest, TheFrameMakesTheFormFramelessWithSystemMenuAndBoxes) {
    std::unique_ptr<TForm> form;
    Framed(form, 100, 100, 200, 150);
    const uint32_t style = form->WindowStyle();
    EXPECT_EQ(style & WS_CAPTION, 0u);
    EXPECT_EQ(style & WS_THICKFRAME, 0u);
    EXPECT_EQ(style & (WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_CLIPCHILDREN | WS_CLIPSIBLINGS),
              WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_CLIPCHILDREN | WS_CLIPSIBLINGS);
    EXPECT_TRUE(form->Widget()->windowFlags() & Qt::FramelessWindowHint);
    // No keyboard system menu; other commands go on.
    EXPECT_EQ(form->Perform(WM_SYSCOMMAND, SC_KEYMENU, 0), 0);
    EXPECT_EQ(form->Perform(WM_NCPAINT, 0, 0), 0);
}

TEST_F(PexFormTest, SizingCursorsAnswerOnTheBorderOnlyWhileSizingIsAllowed) {
    std::unique_ptr<TForm> form;
    TPexForm* frame = Framed(form, 100, 100, 200, 150);
    const HWND h = form->Handle();
    for (LRESULT ht = HTLEFT; ht <= HTBOTTOMRIGHT; ++ht)
        EXPECT_EQ(form->Perform(WM_SETCURSOR, h, MAKELPARAM(static_cast<int>(ht), WM_MOUSEMOVE)), 1) << ht;
    frame->SetCanSize(false);
    EXPECT_EQ(HitAt(*form, 0, 0), HTCLIENT);
}

TEST_F(PexFormTest, AMaximisedFormNeitherSizesNorMoves) {
    std::unique_ptr<TForm> form;
    TPexForm* frame = Framed(form, 100, 100, 200, 150);
    EXPECT_TRUE(frame->CanMove());
    EXPECT_TRUE(frame->CanSize());
    form->SetWindowState(wsMaximized);
    ASSERT_TRUE(QtLoopUntil([&] { return IsZoomed(form->Handle()); }));
    EXPECT_FALSE(frame->CanMove());
    EXPECT_FALSE(frame->CanSize());
    EXPECT_EQ(HitAt(*form, 0, 0), HTCLIENT);
    const TRect before = form->BoundsRect();
    Drag(*form, TPoint(50, 50), {TPoint(90, 90)});
    EXPECT_FALSE(frame->Dragging());
    EXPECT_EQ(form->BoundsRect(), before);
    form->SetWindowState(wsNormal);
    ASSERT_TRUE(QtLoopUntil([&] { return !IsZoomed(form->Handle()); }));
    EXPECT_TRUE(frame->CanMove());
    EXPECT_TRUE(frame->CanSize());
}

TEST_F(PexFormTest, OnlyFormsCanBeAttached) {
    TForm form(nullptr);
    auto* panel = new TWinControl(&form);
    auto* frame = new TPexForm(&form);
    EXPECT_THROW(frame->SetAttached(panel), EAssertionFailed);
    EXPECT_EQ(frame->Attached(), nullptr);
    frame->SetAttached(&form);
    EXPECT_EQ(frame->Attached(), &form);
    // The caption parts live on the form, behind its own controls.
    ASSERT_NE(frame->SysClose(), nullptr);
    EXPECT_EQ(frame->SysClose()->Parent(), &form);
    frame->SetAttached(nullptr);
    EXPECT_EQ(frame->SysClose()->Parent(), nullptr);
}

// --- Sizing ----------------------------------------------------------------------------------

TEST_F(PexFormTest, SizingSnapsTheMovingEdgesToGroupFormsWithinTenPixels) {
    std::unique_ptr<TForm> form;
    TPexForm* frame = Framed(form, 100, 100, 200, 150); // right 300, bottom 250
    auto right = ShownForm(400, 100, 100, 150);         // its left edge at 400
    auto below = ShownForm(100, 260, 200, 100);         // its top edge at 260
    int queries = 0;
    frame->OnGetGroupForm = [&](TObject* sender, std::vector<TWinControl*>& forms) {
        EXPECT_EQ(sender, frame);
        ++queries;
        forms.push_back(right.get());
        forms.push_back(below.get());
    };
    // A border press without a held button fills the snap list and ends at once.
    form->Perform(WM_NCLBUTTONDOWN, static_cast<WPARAM>(HTRIGHT),
                  PointToLParam(form->ClientToScreen(TPoint(198, 70))));
    EXPECT_EQ(queries, 1);
    ASSERT_EQ(frame->SnapForms().size(), 2u);
    struct Case {
        WPARAM edge;
        TRect proposed;
        TRect result;
    } const cases[] = {
        {WMSZ_RIGHT, Rect(100, 100, 391, 250), Rect(100, 100, 400, 250)},    // 9 px: onto its left edge
        {WMSZ_RIGHT, Rect(100, 100, 389, 250), Rect(100, 100, 389, 250)},    // 11 px: stays
        {WMSZ_TOPRIGHT, Rect(100, 106, 393, 250), Rect(100, 100, 400, 250)}, // and the tops align
        {WMSZ_BOTTOM, Rect(100, 100, 300, 252), Rect(100, 100, 300, 260)},   // onto the top of the one below
        {WMSZ_BOTTOM, Rect(100, 100, 300, 248), Rect(100, 100, 300, 248)},   // 12 px: stays
        {WMSZ_BOTTOMRIGHT, Rect(100, 100, 295, 255), Rect(100, 100, 300, 260)}, // right aligned with it
    };
    for (const Case& c : cases) {
        TRect r = c.proposed;
        EXPECT_EQ(form->Perform(WM_SIZING, c.edge, reinterpret_cast<LPARAM>(&r)), 1);
        EXPECT_EQ(r, c.result) << "edge " << c.edge << " right " << c.proposed.Right;
    }
}

TEST_F(PexFormTest, SizingNeverGoesBelowTheSkinImage) {
    TSkinManager* manager = Skin("Image=\"plain.png\" SeperateX=\"10\" SeperateY=\"10\"");
    std::unique_ptr<TForm> form;
    TPexForm* frame = Framed(form, 100, 100, 200, 150);
    ApplySkinToRedirector(frame, manager, true);
    ASSERT_NE(frame->Image(), nullptr);
    struct Case {
        WPARAM edge;
        TRect proposed;
        TRect result;
    } const cases[] = {
        {WMSZ_RIGHT, Rect(100, 100, 120, 250), Rect(100, 100, 140, 250)},
        {WMSZ_LEFT, Rect(280, 100, 300, 250), Rect(260, 100, 300, 250)},
        {WMSZ_TOP, Rect(100, 240, 300, 250), Rect(100, 220, 300, 250)},
        {WMSZ_BOTTOMLEFT, Rect(290, 100, 300, 105), Rect(260, 100, 300, 130)},
        {WMSZ_RIGHT, Rect(100, 100, 160, 250), Rect(100, 100, 160, 250)}, // wide enough
    };
    for (const Case& c : cases) {
        TRect r = c.proposed;
        form->Perform(WM_SIZING, c.edge, reinterpret_cast<LPARAM>(&r));
        EXPECT_EQ(r, c.result) << "edge " << c.edge;
    }
}

TEST_F(PexFormTest, DraggingTheBorderSizesTheFormDownToTheImageOnly) {
    TSkinManager* manager = Skin("Image=\"plain.png\" SeperateX=\"10\" SeperateY=\"10\"");
    std::unique_ptr<TForm> form;
    TPexForm* frame = Framed(form, 100, 100, 200, 150);
    ApplySkinToRedirector(frame, manager, true);
    ASSERT_EQ(form->BoundsRect(), Bounds(100, 100, 200, 150));
    QWidget* w = form->Widget();
    // The sizing loop runs inside the press; the moves and the release come while it runs.
    QTest::mouseMove(w, QPoint(198, 75));
    QTimer::singleShot(0, [w] {
        QTest::mouseMove(w, QPoint(150, 75));
        QTest::mouseMove(w, QPoint(10, 75));
        QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(10, 75));
    });
    QTest::mousePress(w, Qt::LeftButton, {}, QPoint(198, 75));
    EXPECT_EQ(form->BoundsRect(), Bounds(100, 100, 40, 150));
}

// --- Dragging --------------------------------------------------------------------------------

TEST_F(PexFormTest, DraggingTheClientAreaMovesTheForm) {
    std::unique_ptr<TForm> form;
    TPexForm* frame = Framed(form, 100, 100, 200, 150);
    QWidget* w = form->Widget();
    QTest::mousePress(w, Qt::LeftButton, {}, QPoint(50, 50));
    EXPECT_TRUE(frame->Dragging());
    QTest::mouseMove(w, QPoint(80, 70));
    QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(80, 70));
    EXPECT_FALSE(frame->Dragging());
    EXPECT_EQ(form->BoundsRect(), Bounds(130, 120, 200, 150));
    // The caption band's text lets the press through, so it drags too.
    TSkinManager* manager = Skin("BackColor=\"$FF336699\" Margins=\"1,28,1,1\" Caption=\"$FFFFFFFF\"");
    ApplySkinToRedirector(frame, manager, true);
    TPexSysCaption* caption = frame->SysCaption();
    ASSERT_TRUE(caption->Visible());
    const QPoint onCaption(caption->Left() + 20, caption->Top() + 10);
    const TRect before = form->BoundsRect();
    QTest::mousePress(w, Qt::LeftButton, {}, onCaption);
    QTest::mouseMove(w, onCaption + QPoint(-10, 5));
    QTest::mouseRelease(w, Qt::LeftButton, {}, onCaption + QPoint(-10, 5));
    EXPECT_EQ(form->BoundsRect(), OffsetRect(before, -10, 5));
}

TEST_F(PexFormTest, APressOnAWindowlessChildDoesNotDrag) {
    std::unique_ptr<TForm> form;
    TPexForm* frame = Framed(form, 100, 100, 200, 150);
    auto* child = new TControl(form.get());
    child->SetBounds(40, 40, 50, 50);
    child->SetParent(form.get());
    Drag(*form, TPoint(60, 60), {TPoint(90, 90)});
    EXPECT_FALSE(frame->Dragging());
    EXPECT_EQ(form->BoundsRect(), Bounds(100, 100, 200, 150));
    frame->SetCanMove(false);
    Drag(*form, TPoint(10, 10), {TPoint(90, 90)});
    EXPECT_EQ(form->BoundsRect(), Bounds(100, 100, 200, 150));
}

TEST_F(PexFormTest, DraggingSnapsToAGroupFormWithinTenPixelsAndAlignsItsEdges) {
    std::unique_ptr<TForm> form;
    TPexForm* frame = Framed(form, 500, 300, 150, 100);
    auto group = ShownForm(100, 100, 200, 100); // right edge 300, top 100, bottom 200
    frame->OnGetGroupForm = [&](TObject*, std::vector<TWinControl*>& forms) {
        forms.push_back(form.get()); // the form itself is dropped from its group
        forms.push_back(group.get());
    };
    struct Case {
        int left, top;
        TRect result;
    } const cases[] = {
        {309, 105, Bounds(300, 100, 150, 100)}, // 9 px right of it: left edge on its right edge, tops aligned
        {311, 105, Bounds(311, 105, 150, 100)}, // 11 px: no snap
        {291, 130, Bounds(300, 130, 150, 100)}, // overlapping by 9 px: snaps out; tops 30 apart stay
        {305, 95, Bounds(300, 100, 150, 100)},  // 5 px above its top: aligned
        {305, 108, Bounds(300, 100, 150, 100)}, // 8 px below its top: aligned
        {305, 192, Bounds(300, 192, 150, 100)}, // tops 92 apart, bottoms 92 apart: only the left edge moves
        {305, 205, Bounds(305, 205, 150, 100)}, // corner to corner: the sides do not overlap
        {-45, 150, Bounds(-50, 150, 150, 100)}, // left of it: right edge onto its left edge
        {150, 205, Bounds(150, 200, 150, 100)}, // below it: top onto its bottom, right edges aligned
        {105, 205, Bounds(100, 200, 150, 100)}, // and left edges aligned within ten
        {145, 195, Bounds(150, 200, 150, 100)}, // overlapping by 5 px from below: out, right edges aligned
    };
    for (const Case& c : cases) {
        form->SetBounds(500, 300, 150, 100);
        DragTo(*form, c.left, c.top);
        EXPECT_EQ(form->BoundsRect(), c.result) << c.left << "," << c.top;
        EXPECT_EQ(frame->SnapForms(), std::vector<TWinControl*>{group.get()});
    }
    // A hidden group form attracts nothing.
    group->Hide();
    form->SetBounds(500, 300, 150, 100);
    DragTo(*form, 309, 105);
    EXPECT_EQ(form->BoundsRect(), Bounds(309, 105, 150, 100));
}

TEST_F(PexFormTest, GroupMoveDragsTheTouchingChainAlongAndAHiddenFormBreaksIt) {
    std::unique_ptr<TForm> form;
    TPexForm* frame = Framed(form, 100, 100, 100, 100);
    auto second = ShownForm(200, 120, 100, 100); // touches the form's right edge
    auto third = ShownForm(300, 150, 100, 100);  // touches the second's right edge only
    auto apart = ShownForm(700, 100, 100, 100);  // touches nothing
    frame->SetGroupMove(true);
    frame->OnGetGroupForm = [&](TObject*, std::vector<TWinControl*>& forms) {
        forms = {third.get(), form.get(), apart.get(), second.get()};
    };
    Drag(*form, TPoint(50, 50), {TPoint(50, 90), TPoint(50, 60)}); // down by 40, then by 10 more
    EXPECT_EQ(form->BoundsRect(), Bounds(100, 150, 100, 100));
    EXPECT_EQ(second->BoundsRect(), Bounds(200, 170, 100, 100));
    EXPECT_EQ(third->BoundsRect(), Bounds(300, 200, 100, 100));
    EXPECT_EQ(apart->BoundsRect(), Bounds(700, 100, 100, 100));
    std::vector<TWinControl*> moving = frame->MovingForms();
    std::sort(moving.begin(), moving.end());
    std::vector<TWinControl*> expected{second.get(), third.get()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(moving, expected);
    EXPECT_EQ(frame->SnapForms(), std::vector<TWinControl*>{apart.get()});

    second->Hide();
    Drag(*form, TPoint(50, 50), {TPoint(50, 70)});
    EXPECT_EQ(form->BoundsRect(), Bounds(100, 170, 100, 100));
    EXPECT_EQ(second->BoundsRect(), Bounds(200, 170, 100, 100));
    EXPECT_EQ(third->BoundsRect(), Bounds(300, 200, 100, 100));
    EXPECT_TRUE(frame->MovingForms().empty());

    // Without GroupMove the touching forms only attract.
    second->Show();
    frame->SetGroupMove(false);
    Drag(*form, TPoint(50, 50), {TPoint(50, 30)});
    EXPECT_EQ(form->BoundsRect(), Bounds(100, 150, 100, 100));
    EXPECT_EQ(second->BoundsRect(), Bounds(200, 170, 100, 100));
}

TEST_F(PexFormTest, AGroupFormFreedDuringADragLeavesTheDrag) {
    std::unique_ptr<TForm> form;
    TPexForm* frame = Framed(form, 100, 100, 100, 100);
    auto moving = ShownForm(200, 100, 100, 100); // touches the form: moves with it
    auto attracting = ShownForm(600, 100, 100, 100);
    frame->SetGroupMove(true);
    TWinControl* group[] = {moving.get(), attracting.get()};
    frame->OnGetGroupForm = [&](TObject*, std::vector<TWinControl*>& forms) { forms.assign(group, group + 2); };
    form->Perform(WM_LBUTTONDOWN, MK_LBUTTON, PointToLParam(TPoint(50, 50)));
    form->Perform(WM_MOUSEMOVE, MK_LBUTTON, PointToLParam(TPoint(50, 60)));
    EXPECT_EQ(moving->BoundsRect(), Bounds(200, 110, 100, 100));
    ASSERT_EQ(frame->SnapForms().size(), 1u);
    moving.reset();
    attracting.reset();
    EXPECT_TRUE(frame->MovingForms().empty());
    EXPECT_TRUE(frame->SnapForms().empty());
    form->Perform(WM_MOUSEMOVE, MK_LBUTTON, PointToLParam(TPoint(50, 60)));
    form->Perform(WM_LBUTTONUP, 0, PointToLParam(TPoint(50, 60)));
    EXPECT_EQ(form->BoundsRect(), Bounds(100, 120, 100, 100));
}

TEST_F(PexFormTest, SnappedFormsTravelAlongAndOnDragingCanFreezeTheMove) {
    std::unique_ptr<TForm> form;
    TPexForm* frame = Framed(form, 100, 100, 100, 100);
    auto snapped = ShownForm(600, 600, 50, 50);
    frame->OnGetSnapedForm = [&](TObject*, std::vector<TWinControl*>& forms) {
        forms = {form.get(), snapped.get()};
    };
    bool allow = false;
    std::vector<std::pair<int, int>> offsets;
    frame->OnDraging = [&](TObject* sender, bool& canDrag, int xOff, int yOff) {
        EXPECT_EQ(sender, form.get());
        EXPECT_TRUE(canDrag);
        offsets.emplace_back(xOff, yOff);
        canDrag = allow;
    };
    Drag(*form, TPoint(10, 10), {TPoint(40, 30)});
    EXPECT_EQ(form->BoundsRect(), Bounds(100, 100, 100, 100));
    EXPECT_EQ(snapped->BoundsRect(), Bounds(600, 600, 50, 50));
    allow = true;
    Drag(*form, TPoint(10, 10), {TPoint(40, 30)});
    EXPECT_EQ(form->BoundsRect(), Bounds(130, 120, 100, 100));
    EXPECT_EQ(snapped->BoundsRect(), Bounds(630, 620, 50, 50));
    EXPECT_EQ(offsets, (std::vector<std::pair<int, int>>{{30, 20}, {30, 20}}));
}

TEST_F(PexFormTest, TheGroupQueryNamesTheFormAndTheGroupFormsThatTouchIt) {
    std::unique_ptr<TForm> form;
    TPexForm* frame = Framed(form, 100, 100, 100, 100);
    auto touching = ShownForm(200, 100, 100, 100);
    auto chained = ShownForm(300, 100, 100, 100); // touches only the one above
    auto hidden = ShownForm(100, 200, 100, 100);
    hidden->Hide();
    std::vector<HWND> handles;
    EXPECT_EQ(form->Perform(PM_GETGROUPWINDOWS, reinterpret_cast<WPARAM>(&handles)), 1);
    EXPECT_EQ(handles, std::vector<HWND>{form->Handle()});
    frame->OnGetGroupForm = [&](TObject*, std::vector<TWinControl*>& forms) {
        forms = {touching.get(), chained.get(), hidden.get()};
    };
    handles.clear();
    EXPECT_EQ(form->Perform(PM_GETGROUPWINDOWS, reinterpret_cast<WPARAM>(&handles)), 1);
    EXPECT_EQ(handles, (std::vector<HWND>{form->Handle(), touching->Handle()}));
    EXPECT_EQ(form->Perform(PM_GETGROUPWINDOWS, 0), 1);
}

// --- Skin --------------------------------------------------------------------------------------

TEST_F(PexFormTest, NewMarginsGrowTheFormAroundItsClientAreaAndLayTheCaptionOut) {
    TSkinManager* manager =
        Skin("Margins=\"2,30,3,4\" CloseImage=\"close.png\" Caption=\"$FFFFFFFF\" CaptionOffSet=\"6\"");
    std::unique_ptr<TForm> form;
    TPexForm* frame = Framed(form, 100, 100, 200, 150);
    auto* child = new TControl(form.get());
    child->SetBounds(10, 10, 20, 20);
    child->SetParent(form.get());
    std::vector<std::string> events;
    frame->OnSkinChanged = [&](TObject*, const TSkinItem* item, bool pos) {
        events.push_back(std::string("changed ") + (item ? "item " : "none ") + (pos ? "pos" : "paint"));
    };
    frame->OnSkinChangeAfter = [&](TObject*, const TSkinItem*, bool) { events.push_back("after"); };
    ApplySkinToRedirector(frame, manager, true);
    EXPECT_EQ(events, (std::vector<std::string>{"changed item pos", "after"}));
    EXPECT_EQ(form->BoundsRect(), Bounds(98, 70, 205, 184));
    EXPECT_EQ(child->BoundsRect(), Bounds(12, 40, 20, 20));
    EXPECT_EQ(form->Padding().Top(), 30);
    EXPECT_EQ(frame->SysClose()->BoundsRect(), Bounds(192, 10, 10, 10));
    EXPECT_EQ(frame->SysIcon()->BoundsRect(), Bounds(2, 7, 16, 16));
    EXPECT_EQ(frame->SysCaption()->BoundsRect(), Bounds(24, 0, 168, 30));
    EXPECT_EQ(frame->SysCaption()->TextColor(), 0xFFFFFFFFu);
    EXPECT_TRUE(form->Visible());
    EXPECT_TRUE(form->Widget()->isVisible());

    // The same margins again change nothing; without ExcludePadding new ones
    // leave the bounds alone.
    ApplySkinToRedirector(frame, manager, true);
    EXPECT_EQ(form->BoundsRect(), Bounds(98, 70, 205, 184));
    frame->SetExcludePadding(false);
    form->Padding().SetBounds(0, 0, 0, 0);
    ApplySkinToRedirector(frame, manager, true);
    EXPECT_EQ(form->BoundsRect(), Bounds(98, 70, 205, 184));
    EXPECT_EQ(form->Padding().Left(), 2);

    // Hiding a part gives its room to the caption.
    frame->SetShowClose(false);
    ApplySkinToRedirector(frame, manager, true);
    EXPECT_FALSE(frame->SysClose()->Visible());
    EXPECT_EQ(frame->SysCaption()->Width(), 178);
}

TEST_F(PexFormTest, TheSkinPositionIsAppliedThroughOnChangSkinPos) {
    TSkinManager* manager = Skin("Position=\"50,60,300,200\"");
    std::unique_ptr<TForm> form;
    TPexForm* frame = Framed(form, 100, 100, 200, 150);
    TGPRect seen;
    frame->OnChangSkinPos = [&](TObject* sender, TGPRect& pos) {
        EXPECT_EQ(sender, manager);
        seen = pos;
        pos.Width += 10;
    };
    ApplySkinToRedirector(frame, manager, true);
    EXPECT_EQ(seen.X, 50);
    EXPECT_EQ(seen.Y, 60);
    EXPECT_EQ(seen.Width, 300);
    EXPECT_EQ(seen.Height, 200);
    EXPECT_EQ(form->BoundsRect(), Bounds(50, 60, 310, 200));
    // A paint-only change leaves the position alone.
    form->SetBounds(10, 10, 200, 150);
    ApplySkinToRedirector(frame, manager, false);
    EXPECT_EQ(form->BoundsRect(), Bounds(10, 10, 200, 150));
}

TEST_F(PexFormTest, AnAbnormalSkinHidesTheCaptionPartsAndForbidsSizing) {
    TSkinManager* manager = Skin("Abnormal=\"1\" CloseImage=\"close.png\"");
    std::unique_ptr<TForm> form;
    TPexForm* frame = Framed(form, 100, 100, 200, 150);
    EXPECT_TRUE(frame->SysIcon()->Visible());
    ApplySkinToRedirector(frame, manager, true);
    EXPECT_TRUE(frame->Abnormal());
    EXPECT_FALSE(frame->CanSize());
    EXPECT_FALSE(frame->SysIcon()->Visible());
    EXPECT_FALSE(frame->SysClose()->Visible());
    EXPECT_FALSE(frame->SysCaption()->Visible());
    EXPECT_EQ(HitAt(*form, 0, 0), HTCLIENT);
}

TEST_F(PexFormTest, TheWindowRegionLeavesOutTheImagesTransparentCorners) {
    TSkinManager* manager = Skin("Image=\"back.png\" SeperateX=\"4\" SeperateY=\"4\"");
    std::unique_ptr<TForm> form;
    TPexForm* frame = Framed(form, 100, 100, 50, 40);
    frame->SetShowIcon(false); // the program's icon would cover the top-left corner
    ApplySkinToRedirector(frame, manager, true);
    QRegion mask = form->Widget()->mask();
    ASSERT_FALSE(mask.isEmpty());
    for (QPoint out : {QPoint(0, 0), QPoint(1, 0), QPoint(0, 1), QPoint(49, 0), QPoint(49, 39)})
        EXPECT_FALSE(mask.contains(out)) << out.x() << "," << out.y();
    for (QPoint in :
         {QPoint(2, 0), QPoint(1, 1), QPoint(48, 0), QPoint(0, 39), QPoint(48, 39), QPoint(25, 20)})
        EXPECT_TRUE(mask.contains(in)) << in.x() << "," << in.y();
    // The corners follow a new size.
    form->SetBounds(100, 100, 80, 60);
    mask = form->Widget()->mask();
    EXPECT_FALSE(mask.contains(QPoint(79, 0)));
    EXPECT_FALSE(mask.contains(QPoint(79, 59)));
    EXPECT_TRUE(mask.contains(QPoint(49, 0)));
    // The background is the image drawn at the form's size.
    const QImage shot = form->Widget()->grab().toImage();
    for (QPoint at : {QPoint(40, 30), QPoint(2, 0), QPoint(78, 1), QPoint(0, 59), QPoint(78, 58)})
        EXPECT_EQ(shot.pixel(at), static_cast<QRgb>(kBody)) << at.x() << "," << at.y();
    // An image without transparent corners takes the window region away.
    FreeSkinManager();
    manager = Skin("Image=\"plain.png\" SeperateX=\"10\" SeperateY=\"10\"");
    ApplySkinToRedirector(frame, manager, true);
    EXPECT_TRUE(form->Widget()->mask().isEmpty());
}

TEST_F(PexFormTest, WithoutAnImageTheBackColourFillsTheForm) {
    TSkinManager* manager = Skin("BackColor=\"$FF336699\"");
    std::unique_ptr<TForm> form;
    TPexForm* frame = Framed(form, 100, 100, 60, 40);
    ApplySkinToRedirector(frame, manager, true);
    EXPECT_EQ(frame->BackColor(), 0xFF336699u);
    const QImage shot = form->Widget()->grab().toImage();
    EXPECT_EQ(shot.pixel(30, 30), 0xFF336699u);
    EXPECT_TRUE(form->Widget()->mask().isEmpty());
}

TEST_F(PexFormTest, TheSchemaAnswerListsTheFramesKeys) {
    std::unique_ptr<TForm> form;
    TPexForm* frame = Framed(form, 100, 100, 60, 40);
    form->SetName("frmSample");
    frame->OnSaveSkinSchema = [](TObject*, std::vector<std::string>& keys) { keys.push_back("Extra"); };
    std::vector<std::string> keys;
    TSkinSchemaQuery query;
    query.Keys = &keys;
    query.Supported = true;
    TMessage message{PM_SKINSCHEMA, reinterpret_cast<WPARAM>(&query), 0, 0};
    frame->Dispatch(message);
    EXPECT_EQ(message.Result, 1);
    EXPECT_EQ(query.Name, "frmSample");
    EXPECT_EQ(query.ClassName, "TPexForm");
    EXPECT_FALSE(query.Supported);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"Image", "SeperateX", "SeperateY", "BackColor", "Margins", "Position",
                                        "CloseImage", "Icon", "Caption", "CaptionOffSet", "SeperateWidth",
                                        "SeperateHeight", "AllowHideWidget", "Extra"}));
    // The caption parts leave the schema to the frame.
    TSkinSchemaQuery part;
    EXPECT_EQ(frame->SysClose()->Perform(PM_SKINSCHEMA, reinterpret_cast<WPARAM>(&part), 0), 0);
}

// --- Escape and the close button ------------------------------------------------------------

TEST_F(PexFormTest, EscapeClosesTheFormThroughItsVisibleCloseButton) {
    TSkinManager* manager = Skin("Margins=\"1,26,1,1\" CloseImage=\"close.png\"");
    std::unique_ptr<TForm> form;
    TPexForm* frame = Framed(form, 100, 100, 200, 150);
    ApplySkinToRedirector(frame, manager, true);
    // Without a visible close button Escape does nothing.
    frame->SetShowClose(false);
    QTest::keyClick(form->Widget(), Qt::Key_Escape);
    for (int i = 0; i < 3; ++i)
        Application().ProcessMessages();
    EXPECT_TRUE(form->Visible());
    frame->SetShowClose(true);
    QTest::keyClick(form->Widget(), Qt::Key_Escape);
    EXPECT_TRUE(QtLoopUntil([&] { return !form->Visible(); }));
}

TEST_F(PexFormTest, EscapeEndsAModalDialog) {
    TSkinManager* manager = Skin("Margins=\"1,26,1,1\" CloseImage=\"close.png\"");
    TForm dialog(nullptr);
    dialog.SetBounds(100, 100, 200, 150);
    auto* frame = new TPexForm(&dialog);
    frame->SetAttached(&dialog);
    frame->SetCanSize(false);
    ApplySkinToRedirector(frame, manager, true);
    QTimer press;
    press.setSingleShot(true);
    QObject::connect(&press, &QTimer::timeout, [&] {
        if (QTest::qWaitForWindowExposed(dialog.Widget())) QTest::keyClick(dialog.Widget(), Qt::Key_Escape);
    });
    press.start(0);
    // A stuck dialog ends through the watchdog with a result the test refuses.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] { dialog.SetModalResult(mrAbort); });
    watchdog.start(10000);
    EXPECT_EQ(dialog.ShowModal(), mrCancel);
}

TEST_F(PexFormTest, ClickingTheCloseButtonClosesTheForm) {
    TSkinManager* manager = Skin("Margins=\"1,26,1,1\" CloseImage=\"close.png\"");
    std::unique_ptr<TForm> form;
    TPexForm* frame = Framed(form, 100, 100, 200, 150);
    ApplySkinToRedirector(frame, manager, true);
    TPexSysClose* close = frame->SysClose();
    // The form grew around the new margins to 202 wide.
    ASSERT_EQ(close->BoundsRect(), Bounds(191, 8, 10, 10));
    const QPoint at(close->Left() + 5, close->Top() + 5);
    QTest::mouseMove(form->Widget(), at);
    EXPECT_EQ(close->State(), 1);
    QTest::mousePress(form->Widget(), Qt::LeftButton, {}, at);
    EXPECT_EQ(close->State(), 2);
    EXPECT_TRUE(close->Pressed());
    EXPECT_FALSE(frame->Dragging()); // the button took the press
    QTest::mouseRelease(form->Widget(), Qt::LeftButton, {}, at);
    EXPECT_FALSE(close->Pressed());
    EXPECT_EQ(close->State(), 1);
    EXPECT_TRUE(QtLoopUntil([&] { return !form->Visible(); }));
}

TEST_F(PexFormTest, TheCloseButtonOfAModalFormInsideAnotherOneEndsOnlyThatForm) {
    TSkinManager* manager = Skin("Margins=\"1,26,1,1\" CloseImage=\"close.png\"");
    const std::unique_ptr<TForm> outer = ShownForm(50, 50, 400, 300);
    TForm dialog(outer.get());
    dialog.SetParent(outer.get());
    dialog.SetBounds(100, 80, 200, 150);
    auto* frame = new TPexForm(&dialog);
    frame->SetAttached(&dialog);
    frame->SetCanSize(false);
    ApplySkinToRedirector(frame, manager, true);
    ASSERT_FALSE(dialog.HandleAllocated());
    TPexSysClose* close = frame->SysClose();
    QTimer press;
    press.setSingleShot(true);
    QObject::connect(&press, &QTimer::timeout, [&] {
        QTest::mouseClick(dialog.Widget(), Qt::LeftButton, {}, QPoint(close->Left() + 5, close->Top() + 5));
    });
    press.start(0);
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] { dialog.SetModalResult(mrAbort); });
    watchdog.start(10000);
    EXPECT_EQ(dialog.ShowModal(), mrCancel);
    EXPECT_FALSE(dialog.Visible());
    Application().ProcessMessages();
    EXPECT_TRUE(outer->Visible()) << "the form it lies in stays";
}

// --- The default skin ----------------------------------------------------------------------

TEST_F(PexFormTest, TheDefaultSkinGivesTheClientsWindowsAFrameWithCaptionParts) {
    TSkinManager* manager = SkinManager();
    manager->SetDefaultSkin("Lodra", std::string(LODRA_SOURCE_DIR) + "/SkinRes");
    ASSERT_NE(manager->GetCurrentSkin(), nullptr);
    for (const char* name : {"frmMain", "frmOption"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<TForm> form;
        TPexForm* frame = Framed(form, 100, 100, 400, 300);
        form->SetName(name);
        form->SetCaption("Lodra");
        ApplySkinToRedirector(frame, manager, true);
        ASSERT_NE(frame->Image(), nullptr);
        const int band = form->Padding().Top();
        EXPECT_GT(band, kFormIconSize);
        // The close button sits in the band's right end, the icon at its left, the caption between.
        TPexSysClose* close = frame->SysClose();
        ASSERT_NE(close->Image(), nullptr);
        EXPECT_TRUE(close->Visible());
        EXPECT_EQ(close->Left() + close->Width(), form->Width() - form->Padding().Right());
        EXPECT_LE(close->Top() + close->Height(), band);
        EXPECT_NE(frame->SysIcon()->Image(), nullptr);
        EXPECT_EQ(frame->SysIcon()->Left(), form->Padding().Left());
        TPexSysCaption* caption = frame->SysCaption();
        EXPECT_NE(caption->TextColor() >> 24, 0u);
        EXPECT_EQ(caption->Height(), band);
        EXPECT_GE(caption->Left(), frame->SysIcon()->Left() + frame->SysIcon()->Width());
        EXPECT_EQ(caption->Left() + caption->Width(), close->Left());
        // The band and the body are painted from the image, the band differently from the body.
        const QImage shot = form->Widget()->grab().toImage();
        EXPECT_NE(shot.pixel(form->Width() / 2, band / 2), shot.pixel(form->Width() / 2, band + 40));
        EXPECT_EQ(qAlpha(shot.pixel(form->Width() / 2, band + 40)), 255);
    }
}
