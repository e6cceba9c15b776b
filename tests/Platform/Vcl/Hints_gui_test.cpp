// Hints on the tick clock: the mouse resting on a control with a hint shows
// its short part after HintPause, OnShowHint may change or refuse it, it
// hides after HintHidePause or when the mouse goes to a control without a
// hint; ActivateHint shows at once and CancelHint hides. Run near the wrap
// of the 32-bit tick count too.
#include <gtest/gtest.h>

#include <QTest>
#include <QWidget>

#include "Platform/Base/Tick.h"
#include "Platform/Vcl/Controls.h"
#include "Platform/Vcl/Forms.h"
#include "support/VclTestApp.h"

using namespace Platform;

namespace {

class THintFixture : public ::testing::TestWithParam<uint64_t> {
protected:
    void SetUp() override {
        clock = std::make_unique<TScopedFakeClock>(GetParam());
        form = new TForm(nullptr);
        form->SetBounds(0, 0, 300, 200);
        tipped = new TWinControl(form);
        tipped->SetParent(form);
        tipped->SetBounds(10, 10, 100, 50);
        tipped->SetHint("Short|The long text");
        tipped->SetShowHint(true);
        plain = new TWinControl(form);
        plain->SetParent(form);
        plain->SetBounds(150, 10, 100, 50);
        form->Show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form->Widget()));
        Application().ProcessMessages();
    }
    void TearDown() override {
        Application().CancelHint();
        Application().OnShowHint = nullptr;
        delete form;
        clock.reset();
    }
    void Advance(uint32_t ms) {
        clock->clock.Advance(ms);
        Application().ProcessMessages();
    }
    // The mouse comes from an empty spot of the form onto the control (Qt
    // drops a move to where the mouse already is).
    void Hover(TWinControl* control, int x) {
        QTest::mouseMove(form->Widget(), QPoint(290, 190));
        QTest::mouseMove(control->Widget(), QPoint(x, 20));
        Application().ProcessMessages();
    }
    std::string Shown() const {
        return Application().HintShowing() ? Application().HintWindow()->Caption() : std::string();
    }
    std::unique_ptr<TScopedFakeClock> clock;
    TForm* form = nullptr;
    TWinControl* tipped = nullptr;
    TWinControl* plain = nullptr;
};

TEST_P(THintFixture, AHintShowsAfterItsPauseAndHidesAfterItsHidePause) {
    Hover(tipped, 20);
    Advance(static_cast<uint32_t>(Application().HintPause) - 1);
    EXPECT_EQ(Shown(), "");
    Advance(1);
    EXPECT_EQ(Shown(), "Short");
    Advance(static_cast<uint32_t>(Application().HintHidePause) - 1);
    EXPECT_EQ(Shown(), "Short");
    Advance(1);
    EXPECT_EQ(Shown(), "");
}

TEST_P(THintFixture, OnShowHintChangesOrRefusesAndLeavingHides) {
    bool allow = true;
    Application().OnShowHint = [&](std::string& HintStr, bool& CanShow, THintInfo& Info) {
        EXPECT_EQ(Info.HintControl, tipped);
        HintStr = "Changed";
        CanShow = allow;
    };
    Hover(tipped, 20);
    Advance(static_cast<uint32_t>(Application().HintPause));
    EXPECT_EQ(Shown(), "Changed");
    // A control without a hint: the hint goes at once.
    QTest::mouseMove(plain->Widget(), QPoint(20, 20));
    Application().ProcessMessages();
    EXPECT_EQ(Shown(), "");
    EXPECT_FALSE(Application().HintShowing());

    allow = false;
    Hover(tipped, 30);
    Advance(static_cast<uint32_t>(Application().HintPause));
    EXPECT_EQ(Shown(), "");
}

TEST_P(THintFixture, ActivateHintShowsAtOnceAndCancelHintHides) {
    Application().ActivateHint(tipped->ClientToScreen(TPoint(5, 5)));
    EXPECT_EQ(Shown(), "Short");
    Application().CancelHint();
    EXPECT_EQ(Shown(), "");
    // Nothing waits after a cancel.
    Advance(static_cast<uint32_t>(Application().HintPause) * 2);
    EXPECT_EQ(Shown(), "");
    Application().ActivateHint(plain->ClientToScreen(TPoint(5, 5)));
    EXPECT_EQ(Shown(), "");
}

INSTANTIATE_TEST_SUITE_P(TickClock, THintFixture,
                         ::testing::Values(uint64_t{1000}, (uint64_t{1} << 31) - 700,
                                           (uint64_t{1} << 32) - 700));

} // namespace
