// The base classes of the skinned controls on the offscreen platform: the
// per-pixel hit test, the transparent redirected frame, painting with
// windowless children and what lies behind a transparent window, the skin
// broadcast and its base handling (position, anchors, hiding, forwarding,
// auto-size), the redirector's chain of window procedures and its painting
// from the skin, and the size compensation.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <QTest>

#include "Platform/Base/Exceptions.h"
#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Vcl/Controls.h"
#include "Platform/Vcl/Forms.h"
#include "support/TempDir.h"
#include "support/VclTestApp.h"
#include "uPexControls.h"
#include "uPexSkins.h"

using namespace Platform;

// Fontconfig keeps part of the configuration it parses when Qt first loads
// the font list; that is the system library's, not ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

constexpr ARGB kRed = 0xFFFF0000;
constexpr ARGB kGreen = 0xFF00FF00;
constexpr ARGB kBlue = 0xFF0000FF;
constexpr UINT kProbe = 0x0400 + 77;

ARGB PixelOf(TDC& dc, int x, int y) {
    return static_cast<ARGB>(dc.Bitmap()->pixel(x, y));
}

// A distinct opaque colour for each pixel of a 3 x 3 image.
ARGB Cell(int x, int y) {
    return MakeColor(static_cast<uint8_t>(40 + 80 * x), static_cast<uint8_t>(40 + 80 * y), 0x80);
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

void WriteGridImage(const std::string& path) {
    TGPBitmap bmp(3, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            bmp.SetPixel(x, y, Cell(x, y));
    ASSERT_EQ(bmp.Save(path, "image/png"), Ok);
}

// Records who saw the messages of one number, through their WindowProc.
void Watch(TControl* c, const std::string& who, UINT msg, std::vector<std::string>& log) {
    const TWndMethod inherited = c->WindowProc;
    c->WindowProc = [=, &log](TMessage& m) {
        if (m.Msg == msg) log.push_back(who);
        inherited(m);
    };
}

// Paints its left half opaque red and leaves the right half transparent.
class THalfPainted : public TPexControl {
public:
    using TPexControl::TPexControl;
    void Paint(TGPGraphics& G) override {
        G.FillRectangle(TGPSolidBrush(kRed),
                        TGPRectF(0, 0, static_cast<float>(Width() / 2), static_cast<float>(Height())));
    }
};

// Fills far beyond its bounds; the paint must be clipped to them.
class TFloodPex : public TPexControl {
public:
    TFloodPex(TComponent* owner, ARGB colour) : TPexControl(owner), FColour(colour) {}
    void Paint(TGPGraphics& G) override {
        ++paints;
        G.FillRectangle(TGPSolidBrush(FColour), TGPRectF(-1000, -1000, 3000, 3000));
    }
    int paints = 0;

private:
    ARGB FColour;
};

// A windowless control of the class library: paints blue through the DC, far beyond its bounds.
class TBluePlain : public TControl {
public:
    explicit TBluePlain(TComponent* owner) : TControl(owner) {
        SetMessageHandler(WM_PAINT, [](TMessage& m) {
            reinterpret_cast<TDC*>(m.WParam)->FillRect(Rect(-100, -100, 1000, 1000), RGB(0, 0, 255));
        });
    }
};

class TTestPanel : public TPexWinControl {
public:
    explicit TTestPanel(TComponent* owner, ARGB colour = 0) : TPexWinControl(owner), FColour(colour) {}
    using TPexWinControl::SetTransparent;
    void Paint(TGPGraphics& G) override {
        ++paints;
        if (FColour) G.FillRectangle(TGPSolidBrush(FColour), TGPRectF(0, 0, 3000, 3000));
    }
    void Invalidate() override {
        ++invalidations;
        TPexWinControl::Invalidate();
    }
    int paints = 0;
    int invalidations = 0;

private:
    ARGB FColour;
};

// A non-visual component that takes skin messages.
class TSkinListener : public TComponent, public TMessageTarget {
public:
    explicit TSkinListener(TComponent* owner) : TComponent(owner) {
        SetMessageHandler(PM_SKINCHANGED, [this](TMessage&) { ++changes; });
    }
    int changes = 0;
};

// Wants a fixed size whenever it may size itself.
template <class Base> class TAutoSized : public Base {
public:
    explicit TAutoSized(TComponent* owner) : Base(owner) {}

protected:
    bool CanAutoSize(int& w, int& h) override {
        w = 77;
        h = 33;
        return true;
    }
};

// Counts the messages it sees in its own WindowProc.
class TCountingRedirector : public TMessageRedirector {
public:
    using TMessageRedirector::TMessageRedirector;
    void WindowProc(TMessage& Message) override {
        if (Message.Msg == kProbe) ++probes;
        TMessageRedirector::WindowProc(Message);
    }
    int probes = 0;
};

class PexControlsTest : public ::testing::Test {
protected:
    void TearDown() override { FreeSkinManager(); }

    // A folder skin of that id and body, with the 3 x 3 "grid.png".
    std::string MakeSkin(const std::string& folder, int id, const std::string& body) {
        const std::string path = dir / folder;
        std::filesystem::create_directory(path);
        WriteText(path + "/SkinResDef.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<skin version=\"1\" SkinID=\"" +
                      std::to_string(id) + "\">" + body + "</skin>");
        WriteGridImage(path + "/grid.png");
        return path;
    }

    TSkinManager* Manager(const std::string& body) {
        TSkinManager* manager = SkinManager();
        manager->SetDefaultSkin("Lodra", MakeSkin("default", 1, body));
        return manager;
    }

    testsupport::TempDir dir;
};

// A shown borderless form for mouse tests.
std::unique_ptr<TForm> ShownForm(int w, int h) {
    auto form = std::make_unique<TForm>(nullptr);
    form->SetBorderStyle(bsNone);
    form->SetBounds(100, 100, w, h);
    form->Show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(form->Widget()));
    return form;
}

} // namespace

// --- Hit tests -------------------------------------------------------------------------------

TEST(PexHitTest, ATransparentPixelLetsTheClickThroughToTheControlUnderneath) {
    std::vector<std::string> log; // outlives the form, whose window procedures write to it
    auto form = ShownForm(200, 100);
    auto* below = new TControl(form.get());
    below->SetBounds(10, 10, 100, 50);
    below->SetParent(form.get());
    auto* pex = new THalfPainted(form.get());
    pex->SetBounds(10, 10, 100, 50);
    pex->SetParent(form.get());
    Watch(below, "below", WM_LBUTTONDOWN, log);
    Watch(pex, "pex", WM_LBUTTONDOWN, log);
    Watch(form.get(), "form", WM_LBUTTONDOWN, log);
    struct Case {
        bool pixelHitTest;
        QPoint at;
        std::string who;
    } const cases[] = {
        {true, QPoint(20, 20), "pex"},   // opaque half
        {true, QPoint(90, 20), "below"}, // transparent half
        {false, QPoint(90, 20), "pex"},  // the whole rectangle hits
        {true, QPoint(150, 20), "form"}, // outside both
    };
    for (const Case& c : cases) {
        pex->SetPixelHitTest(c.pixelHitTest);
        log.clear();
        QTest::mouseClick(form->Widget(), Qt::LeftButton, {}, c.at);
        EXPECT_EQ(log, std::vector<std::string>{c.who}) << c.at.x() << " " << c.pixelHitTest;
    }
}

TEST(PexHitTest, ATransparentRedirectedFrameTakesClicksOnlyOnItsWindowlessChildren) {
    std::vector<std::string> log;
    auto form = ShownForm(200, 100);
    auto* frame = new TFrame(form.get());
    frame->SetBounds(0, 0, 200, 100);
    frame->SetParent(form.get());
    auto* child = new TControl(frame);
    child->SetBounds(20, 20, 40, 30);
    child->SetParent(frame);
    auto* redirector = new TMessageRedirector(frame);
    redirector->SetAttached(frame);
    Watch(form.get(), "form", WM_LBUTTONDOWN, log);
    Watch(frame, "frame", WM_LBUTTONDOWN, log);
    Watch(child, "child", WM_LBUTTONDOWN, log);
    struct Case {
        bool transparent;
        QPoint at;
        std::string who;
    } const cases[] = {
        {true, QPoint(120, 60), "form"},
        {true, QPoint(30, 30), "child"},
        {false, QPoint(120, 60), "frame"},
    };
    for (const Case& c : cases) {
        redirector->SetTransparent(c.transparent);
        log.clear();
        QTest::mouseClick(frame->Widget(), Qt::LeftButton, {}, c.at);
        EXPECT_EQ(log, std::vector<std::string>{c.who}) << c.at.x() << " " << c.transparent;
    }
}

// --- Painting --------------------------------------------------------------------------------

TEST(PexPaint, WindowlessChildrenShareThePanelsGraphicsAndOpaqueOnesAreClippedOut) {
    TTestPanel panel(nullptr, kRed);
    panel.SetBounds(0, 0, 100, 60);
    auto* pex = new TFloodPex(&panel, kGreen);
    pex->SetBounds(10, 10, 20, 20);
    pex->SetParent(&panel);
    auto* hidden = new TFloodPex(&panel, kGreen);
    hidden->SetBounds(40, 40, 10, 10);
    hidden->SetVisible(false);
    hidden->SetParent(&panel);
    auto* plain = new TBluePlain(&panel);
    plain->SetBounds(40, 10, 20, 20);
    plain->SetParent(&panel);
    // Opaque and painting nothing: the panel must not paint below it either.
    auto* opaque = new TPexControl(&panel);
    opaque->SetBounds(70, 10, 20, 20);
    opaque->SetControlStyle(opaque->ControlStyle().Include(csOpaque));
    opaque->SetParent(&panel);

    TDC dc(100, 60);
    panel.PaintTo(dc, 0, 0);
    EXPECT_EQ(PixelOf(dc, 5, 5), kRed);
    EXPECT_EQ(PixelOf(dc, 10, 10), kGreen);
    EXPECT_EQ(PixelOf(dc, 29, 29), kGreen);
    EXPECT_EQ(PixelOf(dc, 30, 30), kRed); // the child's paint stops at its bounds
    EXPECT_EQ(PixelOf(dc, 45, 45), kRed);
    EXPECT_EQ(PixelOf(dc, 40, 10), kBlue);
    EXPECT_EQ(PixelOf(dc, 60, 20), kRed);
    EXPECT_EQ(GetAlpha(PixelOf(dc, 80, 20)), 0);
    EXPECT_EQ(PixelOf(dc, 95, 20), kRed);
    EXPECT_EQ(hidden->paints, 0);
    EXPECT_EQ(panel.paints, 1);

    // Covered all over by an opaque child, the panel's own painting is skipped.
    opaque->SetBounds(0, 0, 100, 60);
    opaque->SendToBack();
    TDC covered(100, 60);
    panel.PaintTo(covered, 0, 0);
    EXPECT_EQ(panel.paints, 1);
    EXPECT_EQ(PixelOf(covered, 10, 10), kGreen);
}

TEST(PexPaint, ATransparentPanelShowsItsParentAndTheWindowsBelowIt) {
    TForm form(nullptr);
    form.SetBorderStyle(bsNone);
    form.SetBounds(0, 0, 200, 100);
    form.SetColor(clRed);
    auto* below = new TWinControl(&form);
    below->SetBounds(0, 0, 50, 50);
    below->SetColor(clBlue);
    below->SetParent(&form);
    auto* panel = new TTestPanel(&form);
    panel->SetBounds(25, 25, 50, 50);
    panel->SetParent(&form);
    for (bool transparent : {true, false}) {
        panel->SetTransparent(transparent);
        TDC dc(50, 50);
        panel->PaintTo(dc, 0, 0);
        if (transparent) {
            EXPECT_EQ(PixelOf(dc, 5, 5), kBlue);  // the sibling below, at (25, 25) of the form
            EXPECT_EQ(PixelOf(dc, 30, 30), kRed); // the form's background
        } else {
            EXPECT_EQ(GetAlpha(PixelOf(dc, 5, 5)), 0);
            EXPECT_EQ(GetAlpha(PixelOf(dc, 30, 30)), 0);
        }
    }
}

TEST(PexPaint, OnScreenATransparentPanelShowsItsParentOnce) {
    // The host darkens the red form by half; the panel over it must show the
    // host's pixels as they are, not darkened a second time.
    auto form = ShownForm(120, 80);
    form->SetColor(clRed);
    auto* host = new TTestPanel(form.get(), 0x80000000);
    host->SetBounds(0, 0, 120, 80);
    host->SetParent(form.get());
    auto* panel = new TTestPanel(form.get());
    panel->SetTransparent(true);
    panel->SetBounds(40, 20, 40, 40);
    panel->SetParent(host);
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return panel->paints > 0; }));
    const QImage shot = form->Widget()->grab().toImage();
    const QRgb behind = shot.pixel(10, 10);
    EXPECT_NE(behind & 0xFFFFFF, 0xFF0000u);
    EXPECT_NE(behind & 0xFFFFFF, 0u);
    EXPECT_EQ(shot.pixel(60, 40), behind);
}

// --- Skin changes ------------------------------------------------------------------------------

TEST_F(PexControlsTest, TheBroadcastReachesRegisteredWindowsAndTheirPexChildren) {
    TSkinManager* manager = Manager(R"(
        <Common><Frame BackColor="$FF00FF00"/></Common>
        <Lodra>
          <frmMain Position="0,0,300,200" Margins="1,2,3,4">
            <btnA Position="10,20,30,40"/>
            <pnlB Position="50,10,100,80"><lblC Position="5,6,7,8"/></pnlB>
            <pnlOff Position="160,10,50,50"><lblD Position="1,1,5,5"/></pnlOff>
            <pnlPlain Position="220,10,50,50"><lblE Position="2,2,6,6"/></pnlPlain>
            <pnlFill Position="0,0,10,10"/>
          </frmMain>
          <frmSecond Position="5,5,120,90"/>
        </Lodra>)");
    TForm form(nullptr);
    form.SetName("frmMain");
    auto* redirector = new TMessageRedirector(&form);
    redirector->SetAttached(&form);
    auto make = [](auto* control, TWinControl* parent, const std::string& name) {
        control->SetName(name);
        control->SetBounds(0, 0, 1, 1);
        control->SetParent(parent);
        return control;
    };
    auto* btnA = make(new TPexControl(&form), &form, "btnA");
    auto* pnlB = make(new TTestPanel(&form), &form, "pnlB");
    auto* lblC = make(new TPexControl(&form), pnlB, "lblC");
    auto* pnlOff = make(new TTestPanel(&form), &form, "pnlOff");
    auto* lblD = make(new TPexControl(&form), pnlOff, "lblD");
    pnlOff->SetSkinEnabled(false);
    auto* pnlPlain = make(new TWinControl(&form), &form, "pnlPlain");
    auto* lblE = make(new TPexControl(&form), pnlPlain, "lblE");
    auto* pnlFill = make(new TTestPanel(&form), &form, "pnlFill");
    pnlFill->SetAlign(alClient);
    auto* listener = new TSkinListener(&form);
    auto* deafListener = new TSkinListener(pnlOff);
    TForm second(nullptr);
    second.SetName("frmSecond");
    TMessageRedirector secondRedirector(nullptr);
    secondRedirector.SetAttached(&second);

    // The padding comes before the window is positioned and realigned.
    const TRect fillBefore = pnlFill->BoundsRect();
    std::vector<std::string> order;
    redirector->OnSkinChanged = [&](TObject* sender, const TSkinItem* item, bool pos) {
        EXPECT_EQ(sender, manager);
        EXPECT_NE(item, nullptr);
        EXPECT_TRUE(pos);
        EXPECT_EQ(form.Padding().Left(), 1);
        EXPECT_EQ(form.Padding().Bottom(), 4);
        EXPECT_EQ(pnlFill->BoundsRect(), fillBefore);
        EXPECT_NE(btnA->BoundsRect(), Bounds(10, 20, 30, 40));
        order.push_back("changed");
    };
    redirector->OnSkinChangeAfter = [&](TObject*, const TSkinItem*, bool) {
        EXPECT_EQ(btnA->BoundsRect(), Bounds(10, 20, 30, 40));
        order.push_back("after");
    };
    manager->RegisterControl(&form, true);
    manager->RegisterControl(&second, true);

    EXPECT_EQ(order, (std::vector<std::string>{"changed", "after"}));
    EXPECT_EQ(form.BoundsRect(), Bounds(0, 0, 300, 200));
    EXPECT_EQ(second.BoundsRect(), Bounds(5, 5, 120, 90));
    EXPECT_EQ(btnA->BoundsRect(), Bounds(10, 20, 30, 40));
    EXPECT_EQ(pnlB->BoundsRect(), Bounds(50, 10, 100, 80));
    EXPECT_EQ(lblC->BoundsRect(), Bounds(5, 6, 7, 8));
    EXPECT_EQ(pnlFill->BoundsRect(), Bounds(1, 2, 296, 194)); // inside the margins
    EXPECT_EQ(listener->changes, 1);
    // Switched off: neither the panel nor what it holds takes the skin.
    EXPECT_EQ(pnlOff->BoundsRect(), Bounds(0, 0, 1, 1));
    EXPECT_EQ(lblD->BoundsRect(), Bounds(0, 0, 1, 1));
    EXPECT_EQ(deafListener->changes, 0);
    // A plain window without a redirector ignores the message; nothing below it gets it.
    EXPECT_EQ(pnlPlain->BoundsRect(), Bounds(0, 0, 1, 1));
    EXPECT_EQ(lblE->BoundsRect(), Bounds(0, 0, 1, 1));
    // The frame's colour falls back to the window's own, made opaque.
    EXPECT_EQ(redirector->BackColor(), ColorToARGB(form.Color(), 0xFF));
    EXPECT_EQ(secondRedirector.BackColor(), ColorToARGB(second.Color(), 0xFF));

    // Switched on again, the panel takes the next skin change with its children.
    redirector->OnSkinChanged = nullptr;
    redirector->OnSkinChangeAfter = nullptr;
    pnlOff->SetSkinEnabled(true);
    manager->SelectSkin(0, 0, 0, false, true);
    EXPECT_EQ(pnlOff->BoundsRect(), Bounds(160, 10, 50, 50));
    EXPECT_EQ(lblD->BoundsRect(), Bounds(1, 1, 5, 5));
    EXPECT_EQ(deafListener->changes, 1);
    EXPECT_EQ(listener->changes, 2);
}

TEST_F(PexControlsTest, ASkinSwitchReappliesPositionHideAndAnchors) {
    TSkinManager* manager = Manager(R"(<Lodra><frmMain Position="0,0,300,200">
          <btnA Position="10,20,30,40"/>
          <pnlHide Position="100,20,30,40"/>
          <btnAligned Position="10,100,30,40"/>
        </frmMain></Lodra>)");
    const int second = manager->AddSkin(MakeSkin("second", 2, R"(<Lodra><frmMain Position="0,0,300,200">
          <btnA Position="15,25,35,45" Anchors="right,bottom"/>
          <pnlHide Position="100,20,30,40" Hide="1" Anchors="right"/>
          <btnAligned Anchors="right"/>
        </frmMain></Lodra>)"));
    ASSERT_EQ(second, 2);
    TForm form(nullptr);
    form.SetName("frmMain");
    TMessageRedirector redirector(nullptr);
    redirector.SetAttached(&form);
    auto* btnA = new TPexControl(&form);
    btnA->SetName("btnA");
    btnA->SetParent(&form);
    auto* pnlHide = new TTestPanel(&form);
    pnlHide->SetName("pnlHide");
    pnlHide->SetParent(&form);
    auto* btnAligned = new TPexControl(&form);
    btnAligned->SetName("btnAligned");
    btnAligned->SetParent(&form);
    btnAligned->SetAlign(alTop);
    manager->RegisterControl(&form, true);
    ASSERT_EQ(btnA->BoundsRect(), Bounds(10, 20, 30, 40));
    ASSERT_EQ(pnlHide->BoundsRect(), Bounds(100, 20, 30, 40));

    const int invalidations = pnlHide->invalidations;
    manager->SelectSkin(second, 0, 0, false, false);
    EXPECT_EQ(btnA->BoundsRect(), Bounds(15, 25, 35, 45));
    EXPECT_EQ(btnA->Anchors(), (TAnchors{akRight, akBottom}));
    EXPECT_EQ(btnAligned->Anchors(), (TAnchors{akLeft, akTop})); // aligned controls keep theirs
    EXPECT_EQ(pnlHide->BoundsRect(), Bounds(-1, -1, 0, 0));
    EXPECT_EQ(pnlHide->Anchors(), (TAnchors{akLeft, akTop}));
    EXPECT_TRUE(pnlHide->Visible());
    EXPECT_EQ(pnlHide->invalidations, invalidations);

    // A change of colours only repaints; positions stay.
    pnlHide->SetBounds(3, 3, 10, 10);
    manager->SelectSkin(second, 0, 0x00FF0000, true, false);
    EXPECT_EQ(pnlHide->BoundsRect(), Bounds(3, 3, 10, 10));
    EXPECT_EQ(pnlHide->invalidations, invalidations + 1);

    // Back to a skin without "Hide": the control comes back to its position.
    manager->SelectSkin(0, 0, 0, false, false);
    EXPECT_EQ(pnlHide->BoundsRect(), Bounds(100, 20, 30, 40));
}

TEST_F(PexControlsTest, AutoSizingControlsSizeThemselvesAfterTheSkin) {
    TSkinManager* manager = Manager(R"(<Lodra><frmMain>
          <lblAuto Position="10,10,20,20"/>
          <pnlAuto Position="40,10,20,20"/>
        </frmMain></Lodra>)");
    TForm form(nullptr);
    form.SetName("frmMain");
    TMessageRedirector redirector(nullptr);
    redirector.SetAttached(&form);
    auto* label = new TAutoSized<TPexControl>(&form);
    label->SetName("lblAuto");
    label->SetParent(&form);
    label->SetAutoSize(true);
    auto* panel = new TAutoSized<TPexWinControl>(&form);
    panel->SetName("pnlAuto");
    panel->SetParent(&form);
    panel->SetAutoSize(true);
    panel->HandleNeeded();
    std::vector<std::string> adjust;
    Watch(panel, "panel", PM_ADJUSTSIZE, adjust);
    manager->RegisterControl(&form, true);
    EXPECT_EQ(label->BoundsRect(), Bounds(10, 10, 77, 33));
    EXPECT_TRUE(adjust.empty()); // posted, not sent
    EXPECT_TRUE(VclTest::QtLoopUntil([&] { return !adjust.empty(); }));
    EXPECT_EQ(panel->BoundsRect(), Bounds(40, 10, 77, 33));
}

// --- The redirector ----------------------------------------------------------------------------

TEST(MessageRedirector, ASecondRedirectorReplacesTheFirstAndKeepsOneChain) {
    TForm form(nullptr);
    std::vector<std::string> log;
    Watch(&form, "form", kProbe, log);
    TCountingRedirector first(nullptr), second(nullptr);
    first.SetAttached(&form);
    second.SetAttached(&form);
    EXPECT_EQ(first.Attached(), nullptr);
    EXPECT_EQ(second.Attached(), &form);
    EXPECT_EQ(FindRedirector(&form), &second);
    form.Perform(kProbe);
    EXPECT_EQ(log.size(), 1u);
    EXPECT_EQ(first.probes, 0);
    EXPECT_EQ(second.probes, 1);
    // Detached, the window is back to its own procedure, not to the first redirector.
    second.SetAttached(nullptr);
    form.Perform(kProbe);
    EXPECT_EQ(log.size(), 2u);
    EXPECT_EQ(first.probes + second.probes, 1);
    EXPECT_EQ(FindRedirector(&form), nullptr);

    TTestPanel panel(nullptr);
    try {
        first.SetAttached(&panel);
        ADD_FAILURE() << "attached to a TPexWinControl";
    } catch (const EAssertionFailed& e) {
        EXPECT_STREQ(e.what(), "TMessageRedirector Can not attach to TPexWinControl.");
    }
    EXPECT_EQ(first.Attached(), nullptr);
}

TEST(MessageRedirector, DetachesWhenEitherSideGoesFirst) {
    // The window goes first: later messages to the redirector go nowhere.
    TCountingRedirector redirector(nullptr);
    {
        TForm form(nullptr);
        redirector.SetAttached(&form);
    }
    EXPECT_EQ(redirector.Attached(), nullptr);
    TMessage probe{kProbe, 0, 0, 0};
    redirector.WindowProc(probe);
    TMessage query{PM_GETREDIRECTOR, 0, 0, 0};
    redirector.WindowProc(query);
    EXPECT_EQ(query.Result, 0);

    // The redirector goes first: the window has its own procedure back.
    TForm form(nullptr);
    std::vector<std::string> log;
    Watch(&form, "form", kProbe, log);
    {
        TMessageRedirector shortLived(nullptr);
        shortLived.SetAttached(&form);
        EXPECT_EQ(FindRedirector(&form), &shortLived);
    }
    form.Perform(kProbe);
    EXPECT_EQ(log.size(), 1u);
    EXPECT_EQ(FindRedirector(&form), nullptr);
}

TEST_F(PexControlsTest, TheRedirectorPaintsItsImageOrColourFromTheSkin) {
    TSkinManager* manager = Manager(R"(
        <Common><Frame BackColor="$FF00FF00"/></Common>
        <Lodra>
          <frmImage Position="0,0,30,20" Image="grid.png" SeperateX="1" SeperateY="1"/>
          <frmColour Position="0,0,60,40" BackColor="$FF0000FF"/>
        </Lodra>)");
    TForm imageForm(nullptr);
    imageForm.SetName("frmImage");
    TMessageRedirector imageRedirector(nullptr);
    imageRedirector.SetAttached(&imageForm);
    // Made after the skin was applied: the redirector takes it directly.
    ApplySkinToRedirector(&imageRedirector, manager, true);
    ASSERT_NE(imageRedirector.Image(), nullptr);
    TDC image(30, 20);
    imageForm.PaintTo(image, 0, 0);
    EXPECT_EQ(PixelOf(image, 0, 0), Cell(0, 0));
    EXPECT_EQ(PixelOf(image, 29, 0), Cell(2, 0));
    EXPECT_EQ(PixelOf(image, 0, 19), Cell(0, 2));
    EXPECT_EQ(PixelOf(image, 29, 19), Cell(2, 2));
    EXPECT_EQ(PixelOf(image, 15, 10), Cell(1, 1)); // the stretched middle
    EXPECT_EQ(PixelOf(image, 1, 10), Cell(1, 1));
    EXPECT_EQ(PixelOf(image, 15, 0), Cell(1, 0));

    // Two frames without elements of their own take the common "Frame": one
    // fills with its colour, the transparent one shows the window behind it.
    TForm colourForm(nullptr);
    colourForm.SetName("frmColour");
    TMessageRedirector colourRedirector(nullptr);
    colourRedirector.SetAttached(&colourForm);
    auto* solid = new TFrame(&colourForm);
    solid->SetName("fraSolid");
    solid->SetParent(&colourForm);
    auto* solidRedirector = new TMessageRedirector(solid);
    solidRedirector->SetAttached(solid);
    auto* clear = new TFrame(&colourForm);
    clear->SetName("fraClear");
    clear->SetParent(&colourForm);
    auto* clearRedirector = new TMessageRedirector(clear);
    clearRedirector->SetTransparent(true);
    clearRedirector->SetAttached(clear);
    int painted = 0;
    clearRedirector->OnPaint = [&painted](TGPGraphics&) { ++painted; };
    manager->RegisterControl(&colourForm, true);
    solid->SetBounds(0, 0, 20, 20);
    clear->SetBounds(30, 0, 20, 20);
    EXPECT_EQ(clearRedirector->BackColor(), kGreen);
    TDC colour(60, 40);
    colourForm.PaintTo(colour, 0, 0);
    EXPECT_EQ(PixelOf(colour, 55, 30), kBlue);
    EXPECT_EQ(PixelOf(colour, 10, 10), kGreen);
    EXPECT_EQ(PixelOf(colour, 40, 10), kBlue);
    EXPECT_GE(painted, 1);
}

TEST(PexControls, ResizingByTheLeftOrTopEdgeKeepsTheOppositeEdgeUnderSizeLimits) {
    TForm form(nullptr);
    TPexControl windowless(&form);
    windowless.SetParent(&form);
    TTestPanel windowed(&form);
    windowed.SetParent(&form);
    struct Case {
        int minWidth, minHeight;
        TRect from;
        TRect asked;
        TRect expected;
    } const cases[] = {
        {50, 0, Bounds(80, 10, 60, 20), Bounds(100, 10, 40, 20), Bounds(90, 10, 50, 20)}, // left edge moves
        {50, 0, Bounds(80, 10, 60, 20), Bounds(80, 10, 40, 20), Bounds(80, 10, 50, 20)},  // right edge moves
        {0, 50, Bounds(10, 80, 20, 60), Bounds(10, 100, 20, 40), Bounds(10, 90, 20, 50)}, // top edge moves
        {50, 50, Bounds(10, 10, 60, 60), Bounds(20, 20, 55, 55), Bounds(20, 20, 55, 55)}, // within the limits
    };
    for (TControl* control : {static_cast<TControl*>(&windowless), static_cast<TControl*>(&windowed)}) {
        for (const Case& c : cases) {
            control->Constraints().SetMinWidth(0);
            control->Constraints().SetMinHeight(0);
            control->SetBoundsRect(c.from);
            control->Constraints().SetMinWidth(c.minWidth);
            control->Constraints().SetMinHeight(c.minHeight);
            control->SetBoundsRect(c.asked);
            EXPECT_EQ(control->BoundsRect(), c.expected) << control->ClassName() << " " << c.asked.Left;
        }
    }
}

TEST(PexControls, SchemaQueriesListTheKeysAndAreDroppedWhileSkinsAreOff) {
    TForm form(nullptr);
    form.SetName("frmMain");
    TMessageRedirector redirector(nullptr);
    redirector.SetCommonName("MainFrame");
    redirector.SetAttached(&form);
    std::vector<std::string> keys;
    TSkinSchemaQuery query;
    query.Keys = &keys;
    EXPECT_EQ(form.Perform(PM_SKINSCHEMA, reinterpret_cast<WPARAM>(&query)), 1);
    EXPECT_EQ(query.Name, "frmMain");
    EXPECT_EQ(query.ClassName, "MainFrame");
    EXPECT_TRUE(query.Supported);
    EXPECT_EQ(keys, (std::vector<std::string>{"Image", "SeperateX", "SeperateY", "BackColor", "Margins",
                                              "ForceOrignalImage", "ForceOrignalColor"}));

    TTestPanel panel(nullptr);
    panel.SetName(std::string(300, 'p'));
    TSkinSchemaQuery panelQuery;
    EXPECT_EQ(panel.Perform(PM_SKINSCHEMA, reinterpret_cast<WPARAM>(&panelQuery)), 1);
    EXPECT_EQ(panelQuery.Name.size(), 255u);
    EXPECT_EQ(panelQuery.ClassName, "TTestPanel");
    panel.SetSkinEnabled(false);
    TSkinSchemaQuery dropped;
    EXPECT_EQ(panel.Perform(PM_SKINSCHEMA, reinterpret_cast<WPARAM>(&dropped)), 0);
    EXPECT_FALSE(dropped.Supported);
}
