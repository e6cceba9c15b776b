// The application object's exit closes the windows that stand on their own
// beside the main window: the balloon tip, the advertising pop-up (a web
// page, on Qt WebEngine offscreen, served by the maker's simulator) and every
// download toast.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <QPointer>
#include <QWidget>

#include "Platform/Base/Paths.h"
#include "Platform/Vcl/Dialogs.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Web/WebEngine.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/Registry.h"
#include "Platform/Win/SharedMemory.h"
#include "support/MakerSim.h"
#include "support/TempDir.h"
#include "uBalloonTips.h"
#include "uGlobalManager.h"
#include "uPexSkins.h"
#include "uShareMem.h"
#include "ufrmDownCompleteNotify.h"
#include "ufrmWebPopup.h"

// Before the test environment makes the QApplication.
static const std::string gPrepared = Platform::PrepareWebEngine();

extern "C" const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libQt6WebEngineCore.so\n";
}

#include "support/InProcessIsolation.h"
#include "support/VclTestApp.h"

using namespace Platform;

namespace {

const auto* const gIsolation =
    ::testing::AddGlobalTestEnvironment(new testsupport::TInProcessIsolation("exit-gui"));

// Takes the quit request that the exit leaves, so that later loops see
// none; what else is queued is handled.
bool TakeQuitRequest() {
    MSG msg;
    bool quit = false;
    while (PeekMessage(msg, true)) {
        if (msg.message == WM_QUIT)
            quit = true;
        else
            DispatchMessage(msg);
    }
    return quit;
}

TEST(ApplicationExit, ClosesTheBalloonThePopupAndEveryToast) {
    ASSERT_EQ(gPrepared, "");
    lodratest::TMakerSim sim;
    ASSERT_TRUE(sim.Running());
    TGlobalManager* manager = GlobalManager();
    if (!SkinManager()->GetCurrentSkin())
        SkinManager()->SetDefaultSkin("Lodra", std::string(LODRA_SOURCE_DIR) + "/SkinRes");

    ShowBalloonTip(100, 100, 0, 0, "收藏成功", "提示");
    ShowWebPopup(sim.BaseUrl() + "/minihome/?version=1201", 300, 200, 0);
    ShowDownCompleteNotify(42, "赛道飞车", "/games/a.qx", "/games/", 0);
    ShowDownCompleteNotify(43, "B", "/games/b.qx", "/games/", 0);
    ASSERT_NE(CurrentBalloonTip(), nullptr);
    ASSERT_NE(WebPopup(), nullptr);
    ASSERT_EQ(DownCompleteNotifies().size(), 2u);
    const QPointer<QWidget> popup = WebPopup()->Widget();
    std::vector<QPointer<QWidget>> toasts;
    for (TfrmDownCompleteNotify* toast : DownCompleteNotifies())
        toasts.emplace_back(toast->Widget());

    manager->ExitApplication();
    EXPECT_TRUE(TakeQuitRequest()) << "the exit ends the message loop";
    EXPECT_EQ(CurrentBalloonTip(), nullptr);
    EXPECT_EQ(WebPopup(), nullptr);
    EXPECT_TRUE(DownCompleteNotifies().empty());
    for (const QPointer<QWidget>& toast : toasts)
        EXPECT_TRUE(toast.isNull()) << "a toast outlived the exit";
    // The pop-up goes from the loop, as a closed form does.
    EXPECT_TRUE(VclTest::QtLoopUntil([&] { return popup.isNull(); }));
    FreeGlobalManager();
}

} // namespace
