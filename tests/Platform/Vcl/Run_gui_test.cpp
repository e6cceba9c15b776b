// Application.Run ends when a quit request arrives on the layer queue (in a
// program of its own: the application stays terminated afterwards).
#include <gtest/gtest.h>

#include <QTimer>

#include "Platform/Vcl/Forms.h"
#include "Platform/Win/Messages.h"
#include "support/VclTestApp.h"

using namespace Platform;

TEST(ApplicationRunTest, AQuitRequestOnTheLayerQueueEndsRunWithItsCode) {
    TApplication& app = Application();
    auto* main = app.CreateForm<TForm>();
    EXPECT_EQ(app.MainForm(), main);
    auto* second = app.CreateForm<TForm>();
    EXPECT_EQ(app.MainForm(), main);
    bool shown = false;
    main->OnShow = [&](TObject*) { shown = true; };
    QTimer::singleShot(0, [] { PostQuitMessage(3); });
    EXPECT_EQ(app.Run(), 3);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(app.Terminated());
    EXPECT_FALSE(second->Visible());
}
