// PopupTip and a quit request: the request ends the wait and stays for the
// program's own loop. It ends this test program's application, so it has a
// program of its own.
#include <gtest/gtest.h>

#include <QTimer>

#include "Platform/Vcl/Forms.h"
#include "Platform/Win/Messages.h"
#include "support/VclTestApp.h"
#include "uPexHintWindow.h"

using namespace Platform;

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

TEST(PopupTipQuit, AQuitRequestEndsTheWaitAndIsPassedOn) {
    InitializeHintWindow();
    QTimer::singleShot(0, [] { PostQuitMessage(3); });
    QTimer safety;
    QObject::connect(&safety, &QTimer::timeout, [] { GlobalToolTip().Hide(); });
    safety.start(5000);
    EXPECT_FALSE(PopupTip(20, 20, "tip", "", 0, ttStopIcon, 0));
    EXPECT_TRUE(Application().Terminated());
    EXPECT_EQ(Application().ExitCode(), 3);
    FinalizeHintWindow();
}
