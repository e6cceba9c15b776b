// The window and display helpers on forms of the control library, and the
// folder pickers worked by a driver in place of the user (offscreen).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <QApplication>
#include <QFileDialog>
#include <QTest>

#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Vcl/Dialogs.h"
#include "Platform/Vcl/Forms.h"
#include "support/TempDir.h"
#include "support/VclTestApp.h"
#include "uGlobalFuncUI.h"

using namespace Platform;

namespace {

// Qt's file dialog keeps its history in the user's configuration: keep it in
// a folder of the test's own (set before the application is made).
testsupport::TempDir& ConfigHome() {
    static testsupport::TempDir dir;
    return dir;
}
const bool gConfigHomeSet = [] { return setenv("XDG_CONFIG_HOME", ConfigHome().Path().c_str(), 1) == 0; }();

constexpr ARGB kMarkColour = 0xFF00FF00;

// A windowless control that fills itself green through GDI+.
class TMark : public TControl {
public:
    explicit TMark(TComponent* owner) : TControl(owner) {
        SetMessageHandler(WM_PAINT, [this](TMessage& m) {
            TGPGraphics g(*reinterpret_cast<TDC*>(m.WParam));
            g.FillRectangle(TGPSolidBrush(kMarkColour), 0, 0, static_cast<float>(Width()),
                            static_cast<float>(Height()));
        });
    }
};

// A red form with the green mark at (10, 10) to (30, 30).
class TMarkedForm : public TForm {
public:
    TMarkedForm() : TForm(nullptr) {
        SetBorderStyle(bsNone);
        SetBounds(0, 0, 90, 70);
        SetColor(clRed);
        auto* mark = new TMark(this);
        mark->SetBounds(10, 10, 20, 20);
        mark->SetParent(this);
    }
};

QRgb Rgb(TBitmap& bitmap, int x, int y) {
    return bitmap.Image().pixel(x, y) & 0xFFFFFF;
}

} // namespace

TEST(WindowHelpers, CaptureWindowGivesTheWindowAsItPaintsItself) {
    TMarkedForm form;
    form.Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.Widget()));
    const auto bitmap = CaptureWindow(form.Handle());
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(bitmap->Width(), form.Width());
    EXPECT_EQ(bitmap->Height(), form.Height());
    EXPECT_EQ(bitmap->PixelFormat(), pf32bit);
    EXPECT_EQ(Rgb(*bitmap, 2, 2), 0xFF0000u);
    EXPECT_EQ(Rgb(*bitmap, 15, 15), 0x00FF00u);
    EXPECT_EQ(Rgb(*bitmap, 29, 29), 0x00FF00u);
    EXPECT_EQ(Rgb(*bitmap, 30, 30), 0xFF0000u);
    EXPECT_EQ(Rgb(*bitmap, 89, 69), 0xFF0000u);

    EXPECT_EQ(CaptureWindow(0), nullptr);
    EXPECT_EQ(CaptureWindow(0x7FFFFFF0), nullptr);
    TForm empty(nullptr);
    empty.SetBounds(0, 0, 0, 0);
    EXPECT_EQ(CaptureWindow(empty.Handle()), nullptr);
}

TEST(WindowHelpers, ForceForegroundWindowActivatesTheWindowUnlessTheProgramIsInFront) {
    TMarkedForm first, second;
    first.Show();
    second.Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(second.Widget()));

    // Nothing of the program in front: the window is raised and activated.
    QApplication::setActiveWindow(nullptr);
    ASSERT_EQ(QApplication::activeWindow(), nullptr);
    EXPECT_TRUE(ForceForegroundWindow(first.Handle()));
    EXPECT_EQ(QApplication::activeWindow(), first.Widget());

    // The program holds the front already: true, and the active window stays.
    QApplication::setActiveWindow(second.Widget());
    EXPECT_TRUE(ForceForegroundWindow(first.Handle()));
    EXPECT_EQ(QApplication::activeWindow(), second.Widget());

    EXPECT_FALSE(ForceForegroundWindow(0));
    EXPECT_FALSE(ForceForegroundWindow(0x7FFFFFF0));
}

TEST(WindowHelpers, DesktopIconsAreUnknownAndTheMenuFontHasAName) {
    TRect rect(1, 2, 3, 4);
    EXPECT_FALSE(GetDesktopIconRect("/home/user/Desktop/Game.desktop", rect));
    EXPECT_EQ(rect, TRect(1, 2, 3, 4));
    EXPECT_FALSE(GetMenuFontName().empty());
}

// --- Folder pickers ----------------------------------------------------------

class FolderPicker : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir / "games/sub");
        SetMessageBoxHandler([this](const TMessageBoxRequest& r) {
            boxes.push_back(r);
            return IDOK;
        });
    }
    void TearDown() override {
        SetFolderPickerDriver(nullptr);
        SetMessageBoxHandler(nullptr);
    }

    testsupport::TempDir dir;
    std::vector<TMessageBoxRequest> boxes;
};

TEST_F(FolderPicker, OkGivesTheFolderShownOrTypedWithATrailingSlash) {
    const std::string games = dir / "games";
    struct TCase {
        const char* name;
        std::function<void(TFolderPicker&)> choose;
        std::string expected;
    };
    const std::vector<TCase> cases = {
        {"the folder shown", [&](TFolderPicker& p) { p.OpenFolder(games); }, games + "/"},
        {"a relative path typed",
         [&](TFolderPicker& p) {
             p.OpenFolder(dir.Path());
             p.TypePath("games/sub");
         },
         games + "/sub/"},
        {"a full path typed", [&](TFolderPicker& p) { p.TypePath(games + "/"); }, games + "/"},
    };
    for (const TCase& c : cases) {
        bool modal = false, canMake = false;
        SetFolderPickerDriver([&](TFolderPicker& p) {
            modal = qobject_cast<QFileDialog*>(QApplication::activeModalWidget()) != nullptr;
            canMake = p.CanMakeFolder();
            c.choose(p);
            p.PressOk();
        });
        std::string folder;
        EXPECT_TRUE(BrowseForFolder("请选择保存路径：", "", folder, 0, true)) << c.name;
        EXPECT_EQ(folder, c.expected) << c.name;
        EXPECT_TRUE(modal) << c.name;
        EXPECT_TRUE(canMake) << c.name;
    }
    EXPECT_TRUE(boxes.empty()) << (boxes.empty() ? "" : boxes[0].Text);
}

TEST_F(FolderPicker, StartsInAnExistingFolderAndCancelKeepsIt) {
    const std::string start = dir / "games/";
    std::string shown;
    SetFolderPickerDriver([&](TFolderPicker& p) {
        shown = p.CurrentFolder();
        p.Cancel();
    });
    std::string folder = start;
    EXPECT_FALSE(BrowseForFolder("t", "", folder, 0, true));
    EXPECT_EQ(shown, dir / "games");
    EXPECT_EQ(folder, start);

    // A driver that leaves the picker open does not leave the caller waiting.
    SetFolderPickerDriver([](TFolderPicker&) {});
    EXPECT_FALSE(BrowseForFolder("t", "", folder, 0, true));
    EXPECT_EQ(folder, start);
}

TEST_F(FolderPicker, AStartFolderThatIsNoFolderIsCleared) {
    std::string shown;
    SetFolderPickerDriver([&](TFolderPicker& p) {
        shown = p.CurrentFolder();
        p.Cancel();
    });
    std::string folder = dir / "missing/";
    EXPECT_FALSE(WideSelectDirectory("t", "", folder, 0, kBrowseForFolderFlags));
    EXPECT_EQ(folder, "");
    EXPECT_NE(shown, dir / "missing");
}

TEST_F(FolderPicker, AnInvalidTypedPathIsRefusedWithTheSystemsMessage) {
    const std::string missing = dir / "nowhere";
    bool openAfterRefusal = false;
    SetFolderPickerDriver([&](TFolderPicker& p) {
        p.TypePath(missing);
        p.PressOk();
        openAfterRefusal = p.IsOpen();
        p.TypePath(dir / "games");
        p.PressOk();
    });
    std::string folder;
    EXPECT_TRUE(BrowseForFolder("请选择保存路径：", "", folder, 0, true));
    EXPECT_TRUE(openAfterRefusal);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text, "\"" + missing + "\" 是无效的路径");
    EXPECT_EQ(boxes[0].Flags & MB_TYPEMASK, MB_OK);
    EXPECT_EQ(folder, dir / "games/");
}

TEST_F(FolderPicker, TheRootIsWhereItStartsAndItDoesNotGoAbove) {
    const std::string root = dir / "games";
    std::string started, afterUp;
    bool canMake = true;
    SetFolderPickerDriver([&](TFolderPicker& p) {
        started = p.CurrentFolder();
        p.OpenFolder(dir.Path());
        afterUp = p.CurrentFolder();
        canMake = p.CanMakeFolder();
        p.PressOk();
    });
    std::string folder;
    EXPECT_TRUE(BrowseForFolder("t", root, folder, 0, false));
    EXPECT_EQ(started, root);
    EXPECT_EQ(afterUp, root);
    EXPECT_FALSE(canMake);
    EXPECT_EQ(folder, root + "/");
}

TEST_F(FolderPicker, WithoutADriverNothingIsShownWhereThereIsNoDisplay) {
    std::string folder = dir / "games/";
    EXPECT_FALSE(BrowseForFolder("t", "", folder, 0, true));
    EXPECT_EQ(folder, dir / "games/");
}
