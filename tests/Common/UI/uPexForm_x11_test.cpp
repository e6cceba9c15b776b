// The skinned form frame on a real X server (the test's own Xvfb, no window
// manager), driven by the pointer through XTest as a user would drive it:
// dragging the client area moves the X window; the border sizes it through
// the frame's own sizing loop, snapping to a group form and stopping at the
// skin image's size; the image's transparent corners are cut out of the
// window on the screen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QCursor>
#include <QTimer>
#include <QWidget>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "Platform/Gdip/GdipImage.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Vcl/X11Events.h"
#include "support/TempDir.h"
#include "support/XvfbDisplay.h"
#include "uPexForm.h"
#include "uPexSkins.h"

using namespace Platform;
using testsupport::X11LoopUntil;

// Fontconfig and the session bus that Qt's X11 platform opens keep memory
// of their own past the end; that is the system libraries', not ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}

namespace {

const auto* const gX11 = ::testing::AddGlobalTestEnvironment(new testsupport::TX11Environment("pexform"));

constexpr ARGB kBody = 0xFF208040;

// The pointer, through XTest on a connection of its own.
class TPointer {
public:
    TPointer() : FConnection(xcb_connect(nullptr, nullptr)) {
        FRoot = xcb_setup_roots_iterator(xcb_get_setup(FConnection)).data->root;
    }
    ~TPointer() { xcb_disconnect(FConnection); }
    TPointer(const TPointer&) = delete;
    TPointer& operator=(const TPointer&) = delete;

    void Move(int x, int y) {
        xcb_test_fake_input(FConnection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, FRoot,
                            static_cast<int16_t>(x), static_cast<int16_t>(y), 0);
        xcb_flush(FConnection);
    }
    void Button(bool down) {
        xcb_test_fake_input(FConnection, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME,
                            XCB_NONE, 0, 0, 0);
        xcb_flush(FConnection);
    }

private:
    xcb_connection_t* FConnection;
    xcb_window_t FRoot = 0;
};

// The X window's place and size on the screen.
TRect XGeometry(QWidget* w) {
    xcb_connection_t* c = X11Connection();
    const auto window = static_cast<xcb_window_t>(w->winId());
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    xcb_translate_coordinates_reply_t* t = xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, window, X11RootWindow(), 0, 0), nullptr);
    TRect r;
    if (g && t) r = Bounds(t->dst_x, t->dst_y, g->width, g->height);
    std::free(g);
    std::free(t);
    return r;
}

// The RGB of a screen pixel.
uint32_t ScreenPixel(int x, int y) {
    xcb_connection_t* c = X11Connection();
    xcb_get_image_reply_t* image =
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, X11RootWindow(),
                                          static_cast<int16_t>(x), static_cast<int16_t>(y), 1, 1, ~0u),
                            nullptr);
    uint32_t pixel = 0;
    if (image && xcb_get_image_data_length(image) >= 4) {
        const uint8_t* d = xcb_get_image_data(image);
        pixel = static_cast<uint32_t>(d[0]) | (static_cast<uint32_t>(d[1]) << 8) |
                (static_cast<uint32_t>(d[2]) << 16);
    }
    std::free(image);
    return pixel;
}

void WriteImage(const std::string& path, int w, int h, const std::vector<TPoint>& clear = {}) {
    TGPBitmap bmp(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            bmp.SetPixel(x, y, kBody);
    for (const TPoint& p : clear)
        bmp.SetPixel(p.X, p.Y, 0);
    ASSERT_EQ(bmp.Save(path, "image/png"), Ok);
}

class PexFormX11Test : public ::testing::Test {
protected:
    void TearDown() override {
        forms.clear();
        FreeSkinManager();
    }

    TSkinManager* Skin(const std::string& attributes) {
        const std::string path = dir / "skin";
        std::filesystem::create_directories(path);
        std::ofstream(path + "/SkinResDef.xml", std::ios::binary)
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<skin version=\"1\" "
               "SkinID=\"1\"><Common><TPexForm "
            << attributes << "/></Common></skin>";
        WriteImage(path + "/back.png", 8, 8, {{0, 0}, {1, 0}, {0, 1}, {7, 0}, {7, 7}});
        WriteImage(path + "/plain.png", 40, 30);
        TSkinManager* manager = SkinManager();
        manager->SetDefaultSkin("Lodra", path);
        return manager;
    }

    TForm* Shown(int x, int y, int w, int h, TPexForm** frame = nullptr) {
        auto form = std::make_unique<TForm>(nullptr);
        form->SetBorderStyle(bsNone);
        form->SetBounds(x, y, w, h);
        if (frame) {
            *frame = new TPexForm(form.get());
            (*frame)->SetAttached(form.get());
        }
        form->Show();
        TForm* raw = form.get();
        forms.push_back(std::move(form));
        EXPECT_TRUE(X11LoopUntil([&] { return XGeometry(raw->Widget()) == Bounds(x, y, w, h); }));
        return raw;
    }

    testsupport::TempDir dir;
    std::vector<std::unique_ptr<TForm>> forms;
};

} // namespace

TEST_F(PexFormX11Test, DraggingTheClientAreaMovesTheXWindow) {
    TPexForm* frame = nullptr;
    TForm* form = Shown(100, 100, 200, 150, &frame);
    TPointer pointer;
    pointer.Move(150, 150);
    ASSERT_TRUE(X11LoopUntil([] { return QCursor::pos() == QPoint(150, 150); }));
    pointer.Button(true);
    ASSERT_TRUE(X11LoopUntil([&] { return frame->Dragging(); }));
    pointer.Move(180, 170);
    EXPECT_TRUE(X11LoopUntil([&] { return form->BoundsRect() == Bounds(130, 120, 200, 150); }));
    pointer.Move(185, 160);
    EXPECT_TRUE(X11LoopUntil([&] { return form->BoundsRect() == Bounds(135, 110, 200, 150); }));
    pointer.Button(false);
    EXPECT_TRUE(X11LoopUntil([&] { return !frame->Dragging(); }));
    EXPECT_TRUE(X11LoopUntil([&] { return XGeometry(form->Widget()) == Bounds(135, 110, 200, 150); }))
        << "the X window follows";
}

TEST_F(PexFormX11Test, TheBorderSizesTheXWindowSnappingToTheGroupAndNotBelowTheImage) {
    TPexForm* frame = nullptr;
    TForm* form = Shown(100, 100, 200, 150, &frame);
    TForm* group = Shown(400, 100, 100, 150);
    TSkinManager* manager = Skin("Image=\"plain.png\" SeperateX=\"10\" SeperateY=\"10\"");
    ApplySkinToRedirector(frame, manager, true);
    ASSERT_TRUE(X11LoopUntil([&] { return XGeometry(form->Widget()) == Bounds(100, 100, 200, 150); }));
    TPointer pointer;
    // The sizing loop runs inside the border press: once the frame asks for
    // its group (at the press), the pointer goes on to toX and is let go.
    int toX = 0;
    frame->OnGetGroupForm = [&](TObject*, std::vector<TWinControl*>& forms) {
        forms.push_back(group);
        QTimer::singleShot(0, [&] {
            pointer.Move(toX, 175);
            pointer.Button(false);
        });
    };
    struct Case {
        int toX;
        TRect result;
    } const cases[] = {
        {395, Bounds(100, 100, 300, 150)}, // 5 px short of the group form: onto its left edge
        {350, Bounds(100, 100, 252, 150)}, // 48 px away: as dragged
        {110, Bounds(100, 100, 40, 150)},  // the image's width at least
    };
    for (const Case& c : cases) {
        toX = c.toX;
        const int edge = form->Left() + form->Width() - 2; // inside the 5-pixel border
        pointer.Move(edge, 175);
        ASSERT_TRUE(X11LoopUntil([&] { return QCursor::pos() == QPoint(edge, 175); }));
        pointer.Button(true);
        EXPECT_TRUE(X11LoopUntil([&] { return form->BoundsRect() == c.result; })) << c.toX;
        EXPECT_TRUE(X11LoopUntil([&] { return XGeometry(form->Widget()) == c.result; })) << c.toX;
        // The loop has ended with the release: nothing is grabbed any more.
        EXPECT_TRUE(X11LoopUntil([] { return QWidget::mouseGrabber() == nullptr; }));
    }
}

TEST_F(PexFormX11Test, TheImagesTransparentCornersAreCutOutOfTheWindow) {
    TPexForm* frame = nullptr;
    TForm* form = Shown(100, 100, 50, 40, &frame);
    frame->SetShowIcon(false); // the program's icon would cover the top-left corner
    TSkinManager* manager = Skin("Image=\"back.png\" SeperateX=\"4\" SeperateY=\"4\"");
    ApplySkinToRedirector(frame, manager, true);
    const uint32_t body = kBody & 0xFFFFFF;
    ASSERT_TRUE(X11LoopUntil([&] { return ScreenPixel(125, 120) == body && ScreenPixel(102, 100) == body; }))
        << std::hex << ScreenPixel(125, 120) << " " << ScreenPixel(102, 100);
    ASSERT_TRUE(X11LoopUntil([&] { return XGeometry(form->Widget()) == Bounds(100, 100, 50, 40); }));
    for (const TPoint p :
         {TPoint(100, 100), TPoint(101, 100), TPoint(100, 101), TPoint(149, 100), TPoint(149, 139)})
        EXPECT_NE(ScreenPixel(p.X, p.Y), body) << p.X << "," << p.Y;
    for (const TPoint p : {TPoint(101, 101), TPoint(148, 100), TPoint(100, 139), TPoint(148, 139)})
        EXPECT_EQ(ScreenPixel(p.X, p.Y), body) << p.X << "," << p.Y;
}
